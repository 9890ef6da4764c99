#pragma once

// The node's audit trail: security-relevant actions written as JSON lines to a private,
// size-rotated file through one process-wide sink.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fs.hpp"
#include "support/json.hpp"

namespace tarnet_events::audit {

enum class AuditLevel : std::uint8_t { Info, Warn, Error, Critical };
enum class AuditCategory : std::uint8_t {
    Authentication,
    Authorization,
    Configuration,
    VuviMembership,
    ModelAccess,
    AdminAction,
    System
};
enum class AuditOutcome : std::uint8_t { Success, Failure, Denied, Error };
enum class AuditFormat : std::uint8_t { JsonLines };

std::string_view to_text(AuditLevel v);
std::string_view to_text(AuditCategory v);
std::string_view to_text(AuditOutcome v);
std::string_view to_text(AuditFormat v);

// An I/O failure with the message of the failing step.
struct AuditIoError {
    std::error_code code;
    std::string message;
    std::string to_string() const { return message; }
};
using AuditResult = std::expected<void, AuditIoError>;

using Uuid = std::array<std::uint8_t, 16>;

struct AuditEvent {
    Uuid event_id{};
    std::chrono::sys_time<std::chrono::nanoseconds> timestamp{};
    AuditCategory category = AuditCategory::System;
    std::string action;
    std::optional<std::string> resource;
    std::optional<std::string> actor;
    AuditOutcome outcome = AuditOutcome::Success;
    AuditLevel level = AuditLevel::Info;
    std::optional<Uuid> correlation_id;
    std::map<std::string, support::json::Value> metadata;
    std::optional<std::string> error;

    // A fresh event id and the current time.
    static AuditEvent create(AuditCategory category, std::string action, AuditOutcome outcome,
                             AuditLevel level);
    // One compact JSON object, without the line end.
    std::expected<std::string, std::string> to_json_line() const;
    AuditEvent with_metadata(std::string key, support::json::Value value) &&;
};

namespace audit_events {
AuditEvent model_access(std::optional<std::string> actor, std::string model,
                        std::string_view action, bool success);
}  // namespace audit_events

// Applies the sanitisation rules to every text and the metadata of an event.
AuditEvent redact_secrets(AuditEvent event);

class AuditSink {
  public:
    virtual ~AuditSink() = default;
    virtual AuditResult emit_audit(const AuditEvent& event) = 0;
    virtual AuditResult flush() = 0;
    virtual AuditFormat format() const = 0;
    virtual AuditLevel min_level() const = 0;
};

struct FileAuditSinkSettings {
    std::filesystem::path path;
    std::uint64_t max_bytes = 0;
    std::uint64_t max_files = 0;
    AuditLevel min_level = AuditLevel::Info;
};

class FileAuditSink : public AuditSink {
  public:
    static std::expected<std::shared_ptr<FileAuditSink>, AuditIoError> create(
        FileAuditSinkSettings settings);
    ~FileAuditSink() override;

    AuditResult emit_audit(const AuditEvent& event) override;
    AuditResult flush() override;
    AuditFormat format() const override { return AuditFormat::JsonLines; }
    AuditLevel min_level() const override { return settings_.min_level; }

  private:
    explicit FileAuditSink(FileAuditSinkSettings settings) : settings_(std::move(settings)) {}
    AuditResult open_active();
    AuditResult rotate_if_needed();

    FileAuditSinkSettings settings_;
    std::mutex mutex_;
    std::uint64_t size_ = 0;
    support::fs::UniqueFd fd_;
};

std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t index);
AuditResult reject_symlink(const std::filesystem::path& path);
// An owner-only file opened for appending.
std::expected<support::fs::UniqueFd, AuditIoError> open_private_append_file(
    const std::filesystem::path& path);

void set_audit_sink(std::shared_ptr<AuditSink> sink);
std::shared_ptr<AuditSink> audit_sink();
bool audit_enabled();
AuditResult emit_audit(AuditEvent event);

}  // namespace tarnet_events::audit
