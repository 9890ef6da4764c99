#include "tarnet_events/audit/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/propagate.hpp"
#include "support/time.hpp"
#include "tarnet_events/audit/sanitization.hpp"
#include "tarnet_events/logging/identifiers.hpp"

namespace tarnet_events::audit {
namespace json = support::json;
namespace fs = std::filesystem;
using logging::identifiers::random_uuid_v4;
using logging::identifiers::uuid_text;

namespace {

AuditIoError os_error(int err, std::string_view what) {
    return AuditIoError{std::error_code(err, std::generic_category()),
                        fmt::format("{}: {}", what, support::errno_text(err))};
}

AuditIoError kind_error(std::errc kind, std::string message) {
    return AuditIoError{std::make_error_code(kind), std::move(message)};
}

struct Holder {
    std::shared_mutex lock;
    std::shared_ptr<AuditSink> sink;
};
Holder& holder() {
    static Holder h;
    return h;
}

std::expected<struct stat, int> lstat_path(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
}

std::expected<bool, AuditIoError> path_exists(const fs::path& p) {
    auto st = lstat_path(p);
    if (st) return true;
    if (st.error() == ENOENT) return false;
    return std::unexpected(os_error(st.error(), "inspect " + p.string()));
}

AuditResult set_mode(const fs::path& p, mode_t mode) {
    if (::chmod(p.c_str(), mode) != 0)
        return std::unexpected(os_error(errno, "set permissions of " + p.string()));
    return {};
}

// Creates missing directories one at a time (0700) and refuses any link on the way, apart
// from the system's own /var, /tmp and /etc links.
AuditResult prepare_directory(const fs::path& dir) {
    fs::path partial;
    for (const auto& component : dir) {
        partial /= component;
        if (partial == partial.root_path() && partial.has_root_directory()) continue;
        auto st = lstat_path(partial);
        if (!st) {
            if (st.error() != ENOENT)
                return std::unexpected(os_error(st.error(), "inspect " + partial.string()));
            if (::mkdir(partial.c_str(), 0777) != 0) {
                return std::unexpected(os_error(errno, "create directory " + partial.string()));
            }
            ZZ_RETURN_IF_ERROR(set_mode(partial, 0700));
            continue;
        }
        if (S_ISDIR(st->st_mode)) continue;
        if (S_ISLNK(st->st_mode)) {
            auto text = partial.string();
            if (text == "/var" || text == "/tmp" || text == "/etc") continue;
            return std::unexpected(
                kind_error(std::errc::invalid_argument,
                           "audit directory path must not traverse a link or reparse point"));
        }
        return std::unexpected(kind_error(std::errc::not_a_directory,
                                          "audit directory path contains a non-directory"));
    }
    ZZ_RETURN_IF_ERROR(reject_symlink(dir));
    return set_mode(dir, 0700);
}

std::expected<std::uint64_t, AuditIoError> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno, "read audit file length"));
    return static_cast<std::uint64_t>(st.st_size);
}

// The message of each step names that step; the system's own text follows it.
auto step_error(std::string_view what) {
    return [what](const support::IoError& e) { return os_error(e.os_code, what); };
}

}  // namespace

std::string_view to_text(AuditLevel v) {
    static constexpr std::array<std::string_view, 4> t = {"info", "warn", "error", "critical"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view to_text(AuditCategory v) {
    static constexpr std::array<std::string_view, 7> t = {
        "authentication", "authorization", "configuration", "vuvi_membership",
        "model_access",   "admin_action",  "system"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view to_text(AuditOutcome v) {
    static constexpr std::array<std::string_view, 4> t = {"success", "failure", "denied", "error"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view to_text(AuditFormat) {
    return "json_lines";
}

AuditEvent AuditEvent::create(AuditCategory category, std::string action, AuditOutcome outcome,
                              AuditLevel level) {
    AuditEvent e;
    e.event_id = random_uuid_v4();
    e.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    e.category = category;
    e.action = std::move(action);
    e.outcome = outcome;
    e.level = level;
    return e;
}

std::expected<std::string, std::string> AuditEvent::to_json_line() const {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("event_id", uuid_text(event_id))
        .member("timestamp", support::format_rfc3339(timestamp, support::Fraction::automatic))
        .member("category", to_text(category))
        .member("action", action)
        .member("resource", resource)
        .member("actor", actor)
        .member("outcome", to_text(outcome))
        .member("level", to_text(level))
        .key("correlation_id");
    if (correlation_id) {
        w.value(uuid_text(*correlation_id));
    } else {
        w.null();
    }
    if (!metadata.empty()) {
        w.key("metadata").begin_object();
        for (const auto& [key, value] : metadata)
            w.member(key, value);
        w.end_object();
    }
    w.member_if("error", error).end_object();
    return out;
}

AuditEvent AuditEvent::with_metadata(std::string key, json::Value value) && {
    metadata.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
}

namespace audit_events {
AuditEvent model_access(std::optional<std::string> actor, std::string model,
                        std::string_view action, bool success) {
    auto e = AuditEvent::create(AuditCategory::ModelAccess, "model_" + std::string(action),
                                success ? AuditOutcome::Success : AuditOutcome::Failure,
                                success ? AuditLevel::Info : AuditLevel::Warn);
    e.resource = std::move(model);
    e.actor = actor ? std::move(*actor) : std::string("unknown");
    return e;
}
}  // namespace audit_events

AuditEvent redact_secrets(AuditEvent event) {
    using sanitization::sanitize_audit_text;
    event.metadata = sanitization::detail::sanitize_metadata(std::move(event.metadata));
    event.action = sanitize_audit_text(event.action, true);
    if (event.resource) event.resource = sanitize_audit_text(*event.resource, true);
    if (event.actor) event.actor = sanitize_audit_text(*event.actor, true);
    if (event.error) event.error = sanitize_audit_text(*event.error, true);
    return event;
}

fs::path rotated_path(const fs::path& path, std::uint64_t index) {
    return fs::path(path.string() + "." + std::to_string(index));
}

AuditResult reject_symlink(const fs::path& path) {
    auto st = lstat_path(path);
    if (!st) {
        if (st.error() == ENOENT) return {};
        return std::unexpected(os_error(st.error(), "inspect " + path.string()));
    }
    if (S_ISLNK(st->st_mode)) {
        return std::unexpected(
            kind_error(std::errc::invalid_argument,
                       "audit path must not be a symbolic link or reparse point"));
    }
    return {};
}

std::expected<support::fs::UniqueFd, AuditIoError> open_private_append_file(const fs::path& path) {
    ZZ_RETURN_IF_ERROR(reject_symlink(path));
    support::fs::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(os_error(errno, "open audit file " + path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, "inspect audit file"));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            kind_error(std::errc::invalid_argument, "audit file must be a regular file"));
    if (::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(os_error(errno, "set audit file permissions"));
    return fd;
}

std::expected<std::shared_ptr<FileAuditSink>, AuditIoError> FileAuditSink::create(
    FileAuditSinkSettings settings) {
    if (settings.max_bytes == 0 || settings.max_files == 0) {
        return std::unexpected(
            kind_error(std::errc::invalid_argument, "audit rotation limits must be non-zero"));
    }
    auto parent = settings.path.parent_path();
    if (!parent.empty()) {
        ZZ_RETURN_IF_ERROR(prepare_directory(parent));
    }
    ZZ_RETURN_IF_ERROR(reject_symlink(settings.path));
    for (std::uint64_t i = 1; i < settings.max_files; ++i) {
        ZZ_RETURN_IF_ERROR(reject_symlink(rotated_path(settings.path, i)));
    }
    std::shared_ptr<FileAuditSink> sink(new FileAuditSink(std::move(settings)));
    ZZ_RETURN_IF_ERROR(sink->open_active());
    return sink;
}

FileAuditSink::~FileAuditSink() = default;

AuditResult FileAuditSink::open_active() {
    ZZ_ASSIGN_OR_RETURN(auto fd, open_private_append_file(settings_.path));
    ZZ_ASSIGN_OR_RETURN(size_, file_length(fd.get()));
    fd_ = std::move(fd);
    return {};
}

AuditResult FileAuditSink::rotate_if_needed() {
    if (size_ < settings_.max_bytes) return {};
    fd_.reset();
    const auto& path = settings_.path;
    if (settings_.max_files == 1) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(os_error(errno, "delete audit file"));
    } else {
        for (std::uint64_t i = 1; i < settings_.max_files; ++i) {
            ZZ_RETURN_IF_ERROR(reject_symlink(rotated_path(path, i)));
        }
        auto oldest = rotated_path(path, settings_.max_files - 1);
        ZZ_ASSIGN_OR_RETURN(bool exists, path_exists(oldest));
        if (exists && ::unlink(oldest.c_str()) != 0)
            return std::unexpected(os_error(errno, "delete " + oldest.string()));
        for (std::uint64_t j = settings_.max_files - 1; j >= 2; --j) {
            auto from = rotated_path(path, j - 1);
            ZZ_ASSIGN_OR_RETURN(bool from_exists, path_exists(from));
            if (from_exists) {
                if (::rename(from.c_str(), rotated_path(path, j).c_str()) != 0) {
                    return std::unexpected(os_error(errno, "rename " + from.string()));
                }
            }
        }
        if (::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0) {
            return std::unexpected(os_error(errno, "rename audit file"));
        }
    }
    return open_active();
}

AuditResult FileAuditSink::emit_audit(const AuditEvent& event) {
    auto line = event.to_json_line();
    if (!line) return std::unexpected(kind_error(std::errc::invalid_argument, line.error()));
    std::lock_guard guard(mutex_);
    if (!fd_) ZZ_RETURN_IF_ERROR(open_active());
    if (size_ >= settings_.max_bytes) ZZ_RETURN_IF_ERROR(rotate_if_needed());
    *line += '\n';
    ZZ_RETURN_IF_ERROR(support::fs::write_all(fd_.get(), *line), step_error("write audit file"));
    size_ += line->size();
    return {};
}

AuditResult FileAuditSink::flush() {
    std::lock_guard guard(mutex_);
    if (!fd_) return open_active();
    return {};
}

void set_audit_sink(std::shared_ptr<AuditSink> sink) {
    auto& h = holder();
    std::shared_ptr<AuditSink> previous;
    std::unique_lock guard(h.lock);
    previous = std::exchange(h.sink, std::move(sink));
}

std::shared_ptr<AuditSink> audit_sink() {
    auto& h = holder();
    std::shared_lock guard(h.lock);
    return h.sink;
}

bool audit_enabled() {
    return audit_sink() != nullptr;
}

AuditResult emit_audit(AuditEvent event) {
    auto redacted = redact_secrets(std::move(event));
    auto sink = audit_sink();
    if (!sink) return {};
    if (redacted.level < sink->min_level()) return {};
    return sink->emit_audit(redacted);
}

}  // namespace tarnet_events::audit
