#include <corvel_runtime/runtime_events.hpp>

#include <algorithm>
#include <cstring>

namespace corvel_runtime::runtime_events {

namespace {
uint32_t body_u32(const std::array<uint8_t, 72>& body, size_t offset) {
    uint32_t v;
    std::memcpy(&v, body.data() + offset - 8, 4);
    return v;
}
}  // namespace

uint32_t NativeEventRecord::class_value() const {
    return body_u32(body, 8);
}
uint32_t NativeEventRecord::code() const {
    return body_u32(body, 12);
}
uint32_t NativeEventRecord::emitter() const {
    return body_u32(body, 16);
}

error::Result<NativeEventRecord> NativeEventRecord::from_raw_ptr(const corvel_native_event* event) {
    if (event == nullptr) return error::fail("native event record is null");
    if (event->size < kMinRecordSize)
        return error::fail("native event record size " + std::to_string(event->size) + " is below "
                           + std::to_string(kMinRecordSize));
    if (event->version != 1)
        return error::fail("unsupported native event record version "
                           + std::to_string(event->version));
    if (event->text_len > kMaxTextLength)
        return error::fail("native event text exceeds " + std::to_string(kMaxTextLength)
                           + " bytes");
    NativeEventRecord r;
    r.version = event->version;
    r.size = event->size;
    std::memcpy(r.body.data(), reinterpret_cast<const uint8_t*>(event) + 8, r.body.size());
    if (event->text != nullptr && event->text_len > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(event->text_len, kTextCapacity));
        std::memcpy(r.text.data(), event->text, n);
        r.text_length = static_cast<uint16_t>(n);
        r.truncated = n < event->text_len;
    }
    if (event->size >= kTailRecordSize) {
        for (int i = 0; i < 4; ++i)
            r.tail[i] = event->tail[i];
        r.tail_mask = 0b1111;
    }
    if (event->strict_class >= 8)
        return error::fail("native event strict class " + std::to_string(event->strict_class)
                           + " is out of range");
    r.progress_unit = event->progress_unit;
    r.class_value2 = event->class_value2;
    r.strict_class = event->strict_class;
    r.value92 = event->value92;
    return r;
}

EventRecordQueue::EventRecordQueue(size_t capacity)
    : capacity_(capacity), cells_(new Cell[capacity]) {
    for (size_t i = 0; i < capacity; ++i)
        cells_[i].sequence.store(i, std::memory_order_relaxed);
}

EventRecordQueue::~EventRecordQueue() = default;

// Sequence-numbered ring: a cell is free for position p when its sequence equals p, and full
// for a reader at p when it equals p + 1.
bool EventRecordQueue::try_push(const NativeEventRecord& record) {
    size_t pos = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos % capacity_];
        const size_t seq = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.record = record;
                cell.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;
        } else {
            pos = enqueue_.load(std::memory_order_relaxed);
        }
    }
}

std::optional<NativeEventRecord> EventRecordQueue::try_pop() {
    size_t pos = dequeue_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos % capacity_];
        const size_t seq = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (dequeue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                NativeEventRecord out = cell.record;
                cell.sequence.store(pos + capacity_, std::memory_order_release);
                return out;
            }
        } else if (diff < 0) {
            return std::nullopt;
        } else {
            pos = dequeue_.load(std::memory_order_relaxed);
        }
    }
}

}  // namespace corvel_runtime::runtime_events
