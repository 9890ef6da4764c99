// Reads the native runtime's model-load log one line at a time and turns it into progress,
// summary and one-line events, measuring the compute and KV buffers per device on the way.
#pragma once

#include <support/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_runtime::logging {

struct NativeLogEvent {
    std::string message;
    std::vector<std::pair<std::string, support::json::Value>> fields;
    std::string_view category;  // "backend", "model", "memory", "kv_cache", "tokenizer", "runtime"
};

struct ProgressTracker {
    std::optional<uint64_t> total;
    uint64_t done = 0;
    uint64_t next_percent = 0;

    static ProgressTracker start(uint64_t total) { return {total, 0, 10}; }
    std::vector<NativeLogEvent> advance(uint64_t amount, std::string_view category,
                                        std::string_view label, std::string_view unit);
};

struct ModelMetadataHighlights {
    std::optional<std::string> architecture, name, type, size, ctx, blocks, embed, ffn, heads,
        kv_heads, tokenizer, tokenizer_pre;
};

class NativeLogAggregator {
  public:
    std::vector<NativeLogEvent> process_line(std::string_view line);
    void reset() { *this = NativeLogAggregator(); }
    std::optional<NativeLogEvent> flush_tensor_group_summary();
    std::optional<NativeLogEvent> flush_layer_device_summary();
    void record_measured_buffer_size(std::string_view line);

    const std::map<std::string, double>& measured_compute_mib() const { return compute_mib_; }
    const std::map<std::string, double>& measured_kv_mib() const { return kv_mib_; }
    bool cpu_buffer_seen() const { return cpu_buffer_seen_; }
    const ModelMetadataHighlights& highlights() const { return highlights_; }
    const std::map<uint64_t, std::string>& layer_devices() const { return layer_devices_; }

  private:
    std::optional<NativeLogEvent> metadata_summary();
    ProgressTracker metadata_progress_, tensor_progress_, layer_progress_, kv_cache_progress_;
    std::vector<std::pair<std::string, uint64_t>> tensor_groups_;
    ModelMetadataHighlights highlights_;
    std::map<uint64_t, std::string> layer_devices_;
    std::set<uint64_t> kv_cache_layers_;
    std::map<std::string, double> compute_mib_;
    std::map<std::string, double> kv_mib_;
    bool layer_summary_emitted_ = false;
    bool metadata_pending_ = false;
    bool metadata_summary_emitted_ = false;
    bool tensor_groups_flushed_ = false;
    bool cpu_buffer_seen_ = false;
};

std::optional<NativeLogEvent> summarize_native_log_line(std::string_view line);
std::optional<std::string> buffer_size_device(std::string_view line);
std::vector<std::pair<std::string, support::json::Value>> buffer_size_params(std::string_view line);
std::optional<double> parse_buffer_size_mib(std::string_view line);
// A JSON unsigned integer when the whole text is a number, else a JSON string.
support::json::Value json_value_from_text(std::string_view text);

}  // namespace corvel_runtime::logging
