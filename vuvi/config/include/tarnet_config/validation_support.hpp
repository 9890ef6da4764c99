// Value checks shared by every configuration section; each returns no finding or one
// diagnostic classified against the built-in settings schema.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/semver.hpp"
#include "tarnet_config/diagnostic.hpp"
#include "tarnet_config/model.hpp"

namespace tarnet_config::validation_support {

using diagnostic::ConfigDiagnostic;
using OptDiag = std::optional<ConfigDiagnostic>;

// Classifies the finding against the built-in schema (code, source, canonical path).
ConfigDiagnostic validation_diagnostic(std::string_view path, std::string message);
OptDiag built_in_support_diagnostic(std::string_view path, std::string message);

OptDiag validate_allowed(std::string_view value, const std::vector<std::string_view>& allowed,
                         std::string_view path);
OptDiag validate_non_empty(std::string_view value, std::string_view path);
OptDiag validate_string_list(const std::vector<std::string>& values, std::string_view path);
OptDiag validate_bool_or_auto(const std::optional<model::BoolOrAuto>& value, std::string_view path);
OptDiag validate_optional_kv_cache_type(const std::optional<std::string>& value,
                                        std::string_view path);
OptDiag validate_path_chars(std::string_view value, std::string_view path);
OptDiag validate_optional_path(const std::optional<std::string>& value, std::string_view path);
OptDiag validate_safe_reference(std::string_view value, std::string_view path);
OptDiag validate_hf_pair(const std::optional<std::string>& repo,
                         const std::optional<std::string>& file, std::string_view repo_path,
                         std::string_view file_path);
OptDiag validate_model_identifier(const std::optional<std::string>& value, std::string_view path,
                                  bool legacy_local_path);
OptDiag validate_probability(std::optional<double> value, std::string_view path);
OptDiag validate_positive_f64(std::optional<double> value, std::string_view path);
OptDiag validate_non_negative_f64(std::optional<double> value, std::string_view path);
OptDiag validate_optional_u32_range(std::optional<std::uint32_t> value, std::string_view path,
                                    std::uint32_t min, std::uint32_t max);
OptDiag validate_optional_positive_u64(std::optional<std::uint64_t> value, std::string_view path);
OptDiag validate_optional_http_url(const std::optional<std::string>& value, std::string_view path);
OptDiag validate_release_signer_key_shape(std::string_view key, std::string_view path);

// Semantic Versioning 2.0.0 (the support library's parser).
using SemVer = support::SemVer;
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence with build metadata ignored.
std::strong_ordering version_precedence_cmp(const SemVer& a, const SemVer& b);

// An absolute URL as the WHATWG URL standard parses it (the parts the checks need).
struct ParsedUrl {
    std::string scheme;  // lower case
    std::string username, password;
    std::string host;
    std::optional<std::uint16_t> port;
    bool has_query = false;
    bool has_fragment = false;
};
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace tarnet_config::validation_support
