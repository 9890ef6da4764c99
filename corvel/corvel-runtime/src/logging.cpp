#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/native.hpp>
#include <corvel_runtime/parser_policy.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include "support/text.hpp"
#include "support/utf8.hpp"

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

}  // namespace

struct NativeLogReceiver::Channel {
    std::mutex mutex;
    std::deque<NativeLogEvent> events;
    bool sender_alive = true;
    bool receiver_alive = true;
};

namespace {

struct ConsumerSlot {
    std::mutex mutex;
    bool ever_registered = false;
    std::shared_ptr<NativeLogReceiver::Channel> sender;
};

ConsumerSlot& consumer_slot() {
    static auto* slot = new ConsumerSlot();
    return *slot;
}

struct AggregatorSlot {
    std::mutex mutex;
    NativeLogAggregator aggregator;
};

AggregatorSlot& aggregator_slot() {
    static auto* slot = new AggregatorSlot();
    return *slot;
}

void close_sender(std::shared_ptr<NativeLogReceiver::Channel>& sender) {
    // The slot's reference may be the last one once the receiver is gone: hold it here until
    // the channel's lock has been released, so the channel is freed after its mutex.
    const auto channel = std::move(sender);
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    channel->sender_alive = false;
}

// Sends without blocking; events for a receiver that is gone are dropped.
void send(std::vector<NativeLogEvent>& events, std::optional<uint8_t> filter_mask) {
    auto& slot = consumer_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.sender) return;
    std::lock_guard channel_lock(slot.sender->mutex);
    if (!slot.sender->receiver_alive) return;
    for (auto& e : events) {
        if (filter_mask) {
            const auto bit = parser_policy::category_mask(e.category);
            if (!bit || (*bit & *filter_mask) == 0) continue;
        }
        slot.sender->events.push_back(std::move(e));
    }
}

}  // namespace

NativeLogReceiver::~NativeLogReceiver() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->events.clear();
}

std::optional<NativeLogEvent> NativeLogReceiver::try_recv() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->events.empty()) return std::nullopt;
    auto e = std::move(channel_->events.front());
    channel_->events.pop_front();
    return e;
}

bool NativeLogReceiver::finished() const {
    std::lock_guard lock(channel_->mutex);
    return !channel_->sender_alive && channel_->events.empty();
}

NativeLogReceiver register_filtered_native_logs() {
    auto channel = std::make_shared<NativeLogReceiver::Channel>();
    {
        auto& slot = consumer_slot();
        std::lock_guard lock(slot.mutex);
        close_sender(slot.sender);
        slot.sender = channel;
        slot.ever_registered = true;
    }
    {
        auto& agg = aggregator_slot();
        std::lock_guard lock(agg.mutex);
        agg.aggregator.reset();
    }
    return NativeLogReceiver(std::move(channel));
}

void unregister_filtered_native_logs() {
    {
        auto& slot = consumer_slot();
        std::lock_guard lock(slot.mutex);
        close_sender(slot.sender);
    }
    auto& agg = aggregator_slot();
    std::lock_guard lock(agg.mutex);
    agg.aggregator.reset();
}

void set_filtered_native_logs_enabled(bool enabled) {
    parser_policy::configure_native_log_parser({enabled ? parser_policy::kFullMask : uint8_t{0}});
}

std::optional<MeasuredNativeBuffers> measured_native_buffers() {
    auto& agg = aggregator_slot();
    std::lock_guard lock(agg.mutex);
    MeasuredNativeBuffers m;
    const auto sum = [](const std::map<std::string, double>& map) -> std::optional<double> {
        if (map.empty()) return std::nullopt;
        double total = 0;
        for (const auto& [k, v] : map)
            total += v;
        return total;
    };
    m.compute_mib = sum(agg.aggregator.measured_compute_mib());
    m.kv_mib = sum(agg.aggregator.measured_kv_mib());
    m.cpu_buffer_seen = agg.aggregator.cpu_buffer_seen();
    return m;
}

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
        const std::string text = support::utf8::lossy(bytes);
        const auto trimmed = support::trim_ascii_white_space(text);
        if (!trimmed.empty()) native::record_native_error_line(std::string(trimmed));
    }
    {
        auto& slot = file_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.writer) slot.writer->write(bytes);
    }
    const uint8_t mask = parser_policy::native_log_forwarding_mask();
    if (mask == 0 || !support::utf8::is_valid(bytes)) return;
    std::vector<NativeLogEvent> events;
    {
        auto& agg = aggregator_slot();
        std::lock_guard lock(agg.mutex);
        events = agg.aggregator.process_line(support::trim_ascii_white_space(bytes));
    }
    send(events, mask);
}

void discard_native_log(int32_t, const char*, void*) {}

error::Result<void> redirect_native_logs_to_file(const std::filesystem::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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

void write_native_log_note_with_mask(std::string_view note, uint8_t mask) {
    const std::string sanitized = sanitize_native_log_note(note);
    {
        auto& slot = file_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.writer) {
            slot.writer->write("tarnet: " + sanitized + "\n");
            slot.writer->flush();
        }
    }
    if ((mask & parser_policy::native_log_forwarding_mask()) == 0) return;
    std::vector<NativeLogEvent> events{{"tarnet: " + sanitized, {}, "model"}};
    send(events, std::nullopt);
}

void enable_verbose_native_logs() {
    ::setenv("GGML_LLAMA_LOG_LEVEL", "4", 1);
}

void disable_verbose_native_logs() {
    ::unsetenv("GGML_LLAMA_LOG_LEVEL");
}

}  // namespace corvel_runtime::logging
