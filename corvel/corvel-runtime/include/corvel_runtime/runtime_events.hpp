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

enum class RuntimeEventEmitterKind : uint8_t { Unknown, OpenThread, WorkerThread, Other };
enum class RuntimeEventProgressUnit : uint8_t { None, Bytes, Items, Tensors, Steps, Unknown };

// Index of an event code in the known list (1..5, 100..104, 200..204, 300..308, 400..404,
// 500..504); 34 for any other code.
inline constexpr size_t kUnknownEventKind = 34;
size_t event_kind_index(uint32_t code);

struct RuntimeEvent {
    size_t kind_index = kUnknownEventKind;
    uint32_t code = 0;
    RuntimeEventEmitterKind emitter = RuntimeEventEmitterKind::Unknown;
    uint32_t emitter_raw = 0;
    RuntimeEventProgressUnit progress_unit = RuntimeEventProgressUnit::None;
    uint32_t progress_unit_raw = 0;
    uint32_t class_index = 0;  // class value minus one below 8, else 8
    uint32_t class_raw = 0;
    uint32_t class2_index = 0;  // second class value below 8, else 8
    uint32_t class2_raw = 0;
    uint32_t strict_class = 0;
    std::string text;
    std::array<std::optional<uint64_t>, 4> tail{};
    uint32_t version = 0;
    uint32_t size = 0;
    uint32_t value20 = 0;
    std::array<uint64_t, 6> values24{};
    uint64_t value72 = 0;
    uint32_t value92 = 0;
};

RuntimeEvent to_event(const NativeEventRecord& record);

// Process-wide reporter: records go into one queue of 1024 drained by host bring-up.
inline constexpr size_t kProcessQueueCapacity = 1024;
void runtime_reporter_trampoline(const corvel_native_event* event, void* user_data);
bool install_runtime_event_reporter();
bool runtime_event_reporter_installed();
size_t drain_runtime_events(std::vector<NativeEventRecord>& out, size_t max);
uint64_t dropped_runtime_events();
uint64_t rejected_runtime_events();

}  // namespace corvel_runtime::runtime_events
