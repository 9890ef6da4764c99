// Where the native runtime's log lines and the serving layer's one-line notes go: a private
// log file, and this thread's error lines for the error of a failed model open.
#pragma once

#include <corvel_runtime/error.hpp>
#include <corvel_runtime/log_parser.hpp>

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel_runtime::logging {

// Category bits of notes and parsed log events.
inline constexpr uint8_t kMaskBackend = 1;
inline constexpr uint8_t kMaskModel = 2;
inline constexpr uint8_t kMaskMemory = 4;
inline constexpr uint8_t kMaskKvCache = 8;
inline constexpr uint8_t kMaskTokenizer = 16;
inline constexpr uint8_t kMaskNote = 32;

// Registers `callback` with the runtime's base, tensor and multimodal log setters when a
// runtime is loaded; otherwise does nothing.
void set_native_log_callback(ggml_log_callback callback);

// The routing callback: error lines (level 4) are kept for this thread, and every line is
// appended byte for byte to the native log file when one is open.
void write_native_log(int32_t level, const char* line, void* user_data);
void discard_native_log(int32_t level, const char* line, void* user_data);

// Opens `path` for appending (created 0600), makes it the native log file and installs
// write_native_log with the runtime.
error::Result<void> redirect_native_logs_to_file(const std::filesystem::path& path);
void clear_native_log_output();
void suppress_native_logs();

// Carriage returns and line feeds become blanks: a note is always one line.
std::string sanitize_native_log_note(std::string_view note);
// Appends "tarnet: {note}" and a line feed to the native log file when one is open.
void write_native_log_note_with_mask(std::string_view note, uint8_t mask);

// Receiving end of the parsed events forwarded to one consumer.
class NativeLogReceiver {
  public:
    struct Channel;
    explicit NativeLogReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    NativeLogReceiver(NativeLogReceiver&&) noexcept = default;
    NativeLogReceiver& operator=(NativeLogReceiver&&) noexcept = default;
    ~NativeLogReceiver();
    // The next event, if one is waiting.
    std::optional<NativeLogEvent> try_recv();
    // True once the sender was dropped and every event sent before was received.
    bool finished() const;

  private:
    std::shared_ptr<Channel> channel_;
};

// Installs a new consumer (ending the previous one's queue) and resets the aggregator.
NativeLogReceiver register_filtered_native_logs();
void unregister_filtered_native_logs();
// Forwards every category (true) or none (false).
void set_filtered_native_logs_enabled(bool enabled);

struct MeasuredNativeBuffers {
    std::optional<double> compute_mib;
    std::optional<double> kv_mib;
    bool cpu_buffer_seen = false;
};
std::optional<MeasuredNativeBuffers> measured_native_buffers();

void enable_verbose_native_logs();
void disable_verbose_native_logs();

}  // namespace corvel_runtime::logging
