// The checks of the model sections: each returns no finding or its first finding, at the
// rendered path of the offending key under the section path it is given.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnet_config/diagnostic.hpp"
#include "tarnet_config/model.hpp"

namespace tarnet_config::model_validation {

using diagnostic::ConfigDiagnostic;
using OptDiag = std::optional<ConfigDiagnostic>;

OptDiag validate_request_defaults(const model::RequestDefaultsConfig& r, std::string_view path);

OptDiag validate_speculative(const model::SpeculativeConfig& s, std::string_view path);
OptDiag validate_speculative_proposer_controls(const model::SpeculativeConfig& s,
                                               std::string_view path);
OptDiag validate_verify_window_controls(const model::SpeculativeConfig& s, std::string_view path);

OptDiag validate_corvel(const model::CorvelConfig& c, std::string_view path);
OptDiag validate_advanced(const model::AdvancedConfig& a, std::string_view path);
OptDiag validate_multimodal(const model::MultimodalConfig& m, std::string_view path);
OptDiag validate_multimodal_pair(const model::HardwareConfig* hardware,
                                 const model::MultimodalConfig* multimodal,
                                 std::string_view hardware_path, std::string_view multimodal_path);

OptDiag validate_model_fit(const model::ModelFitConfig& f, std::string_view path);
OptDiag validate_prefix_cache(const model::PrefixCacheConfig& p, std::string_view path);

// Warnings for a model identifier given under the legacy key `draft_model_path`.
void collect_legacy_draft_model_path_warnings(const model::VuviConfig& config,
                                              std::vector<ConfigDiagnostic>& out);

namespace penalty_windows {
// Warnings for the legacy penalty window -1 of `repeat_last_n` and `dry.penalty_last_n`.
void collect_legacy_penalty_window_warnings(const model::VuviConfig& config,
                                            std::vector<ConfigDiagnostic>& out);
}  // namespace penalty_windows

namespace topology {
// The pairs (rendered path, message) of the defaults findings reported so far in one run.
using SeenSet = std::set<std::pair<std::string, std::string>>;
std::vector<ConfigDiagnostic> model_topology_diagnostics(const model::ModelConfigDefaults* defaults,
                                                         const model::ModelConfigEntry& entry,
                                                         std::string_view entry_path,
                                                         SeenSet& seen);
}  // namespace topology

}  // namespace tarnet_config::model_validation

namespace tarnet_config::hardware_validation {

using model_validation::OptDiag;

OptDiag validate_hardware(const model::HardwareConfig& h, std::string_view path, bool pinned);
OptDiag validate_throughput(const model::ThroughputConfig& t, std::string_view path);
// The device against `gpu.assignment`: pinned entries need a concrete device (their own or the
// fallback), and under "auto" no hardware table may name one nor an entry carry a legacy id.
OptDiag validate_gpu_assignment_constraints(const model::HardwareConfig* hardware,
                                            const std::optional<std::string>& fallback_device,
                                            const std::optional<std::string>& legacy_gpu_id,
                                            std::string_view path, bool pinned,
                                            bool require_device);

}  // namespace tarnet_config::hardware_validation
