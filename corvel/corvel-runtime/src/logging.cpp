#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/native.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace corvel_runtime::logging {

namespace {

// Line-buffered appender: bytes collect in a small buffer that is flushed through the last
// line feed of every write, so a partial native line waits for its end.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    ~LineWriter() {
        flush();
        ::close(fd_);
    }

    void write(std::string_view bytes) {
        buffer_.append(bytes);
        const auto nl = buffer_.rfind('\n');
        if (nl != std::string::npos) {
            write_all(std::string_view(buffer_).substr(0, nl + 1));
            buffer_.erase(0, nl + 1);
        }
        if (buffer_.size() >= kCapacity) flush();
    }
    void flush() {
        write_all(buffer_);
        buffer_.clear();
    }

  private:
    static constexpr size_t kCapacity = 1024;
    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // write errors are ignored
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    int fd_;
    std::string buffer_;
};

struct FileSlot {
    std::mutex mutex;
    std::optional<LineWriter> writer;
};

FileSlot& file_slot() {
    static auto* slot = new FileSlot();  // never destroyed: runtime threads may still log
    return *slot;
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

void set_native_log_callback(ggml_log_callback callback) {
    namespace dyn = corvel_ffi::dynamic;
    if (!dyn::native_runtime_loaded()) return;
    dyn::llama_log_set(callback, nullptr);
    dyn::ggml_log_set(callback, nullptr);
    dyn::mtmd_helper_log_set(callback, nullptr);
}

void write_native_log(int32_t level, const char* line, void*) {
    if (line == nullptr) return;
    const std::string_view bytes(line, std::strlen(line));
    if (level == 4) {
        const std::string text = error::utf8_lossy(bytes);
        const auto trimmed = trim(text);
        if (!trimmed.empty()) native::record_native_error_line(std::string(trimmed));
    }
    auto& slot = file_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.writer) slot.writer->write(bytes);
}

void discard_native_log(int32_t, const char*, void*) {}

error::Result<void> redirect_native_logs_to_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(error::Error("open corvel native log file " + path.string())
                                   .with_cause(std::strerror(errno)));
    }
    {
        auto& slot = file_slot();
        std::lock_guard lock(slot.mutex);
        slot.writer.reset();
        slot.writer.emplace(fd);
    }
    set_native_log_callback(&write_native_log);
    return {};
}

void clear_native_log_output() {
    auto& slot = file_slot();
    std::lock_guard lock(slot.mutex);
    slot.writer.reset();
}

void suppress_native_logs() {
    clear_native_log_output();
    set_native_log_callback(&discard_native_log);
}

std::string sanitize_native_log_note(std::string_view note) {
    std::string out(note);
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

void write_native_log_note_with_mask(std::string_view note, uint8_t /*mask*/) {
    const std::string line = "tarnet: " + sanitize_native_log_note(note) + "\n";
    auto& slot = file_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.writer) {
        slot.writer->write(line);
        slot.writer->flush();
    }
}

void enable_verbose_native_logs() {
    ::setenv("GGML_LLAMA_LOG_LEVEL", "4", 1);
}

void disable_verbose_native_logs() {
    ::unsetenv("GGML_LLAMA_LOG_LEVEL");
}

}  // namespace corvel_runtime::logging
