// Structured events the native runtime reports while it works: validated fixed-size copies
// kept in bounded lock-free queues that never block the reporting thread.
#pragma once

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel_runtime::runtime_events {

inline constexpr uint32_t kMinRecordSize = 112;
inline constexpr uint32_t kTailRecordSize = 144;
inline constexpr uint64_t kMaxTextLength = 1048576;
inline constexpr size_t kTextCapacity = 256;

// A plain copy of one native event record, without pointers.
struct NativeEventRecord {
    uint32_t version = 0;
    uint32_t size = 0;
    std::array<uint8_t, 72> body{};  // bytes 8..79 of the native record
    uint32_t progress_unit = 0;
    uint32_t class_value2 = 0;
    uint32_t strict_class = 0;
    uint32_t value92 = 0;
    std::array<uint64_t, 4> tail{};
    uint8_t tail_mask = 0;
    bool truncated = false;
    uint16_t text_length = 0;
    std::array<char, kTextCapacity> text{};

    uint32_t class_value() const;
    uint32_t code() const;
    uint32_t emitter() const;
    std::string text_view() const { return std::string(text.data(), text_length); }

    // Validates and copies; the error names why the record was rejected.
    static error::Result<NativeEventRecord> from_raw_ptr(const corvel_native_event* event);
};

// Bounded multi-producer multi-consumer queue; push and pop never block or allocate.
class EventRecordQueue {
  public:
    explicit EventRecordQueue(size_t capacity);
    ~EventRecordQueue();
    EventRecordQueue(const EventRecordQueue&) = delete;
    EventRecordQueue& operator=(const EventRecordQueue&) = delete;

    bool try_push(const NativeEventRecord& record);
    std::optional<NativeEventRecord> try_pop();
    size_t capacity() const { return capacity_; }

  private:
    struct Cell {
        std::atomic<size_t> sequence;
        NativeEventRecord record;
    };
    size_t capacity_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> enqueue_{0};
    alignas(64) std::atomic<size_t> dequeue_{0};
};

}  // namespace corvel_runtime::runtime_events
