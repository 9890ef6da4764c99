#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Command summaries are short renderings of a command line in which every free value is
// replaced by "[REDACTED]". They are untrusted when read back, so only texts that match a
// closed whitelist of command shapes are accepted.
namespace tarnet_events::command_summary_grammar {

enum class LeadOption : unsigned char { Backend = 0, Mode = 1, None = 2 };

struct Descriptor {
    std::span<const std::string_view> path;
    std::span<const std::string_view> boolean_options;
    std::span<const std::string_view> value_options;
    std::span<const std::span<const std::string_view>> conflicts;
    LeadOption lead_option = LeadOption::None;
    bool allows_port = false;
};

// A summary that passed the grammar; holds the text unchanged.
class CliCommandSummary {
  public:
    static std::optional<CliCommandSummary> sanitize(std::string_view text);
    const std::string& as_str() const { return text_; }

  private:
    explicit CliCommandSummary(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

bool is_safe_summary(std::string_view text);
bool validate_descriptor(std::span<const std::string_view> tokens, const Descriptor& descriptor);
bool is_static_summary_token(std::string_view token);
bool is_boolean_option(std::string_view token);
bool is_redacted_marker(std::string_view token);
bool raw_option_is_allowed(std::span<const std::string_view> tokens, std::size_t position,
                           std::string_view option);

// The whole descriptor table, group by group.
std::span<const Descriptor> descriptors();

}  // namespace tarnet_events::command_summary_grammar
