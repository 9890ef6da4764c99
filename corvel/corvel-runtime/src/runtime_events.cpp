#include <corvel_runtime/runtime_events.hpp>

#include <algorithm>
#include <corvel_runtime/devices.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <cstring>
#include <mutex>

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

size_t event_kind_index(uint32_t code) {
    struct Range {
        uint32_t first, last;
    };
    static constexpr Range kRanges[] = {{1, 5},     {100, 104}, {200, 204},
                                        {300, 308}, {400, 404}, {500, 504}};
    size_t base = 0;
    for (const auto& r : kRanges) {
        if (code >= r.first && code <= r.last) return base + (code - r.first);
        base += r.last - r.first + 1;
    }
    return kUnknownEventKind;
}

RuntimeEvent to_event(const NativeEventRecord& r) {
    RuntimeEvent e;
    e.code = r.code();
    e.kind_index = event_kind_index(e.code);
    e.emitter_raw = r.emitter();
    e.emitter = e.emitter_raw == 0   ? RuntimeEventEmitterKind::Unknown
                : e.emitter_raw == 1 ? RuntimeEventEmitterKind::OpenThread
                : e.emitter_raw == 2 ? RuntimeEventEmitterKind::WorkerThread
                                     : RuntimeEventEmitterKind::Other;
    e.progress_unit_raw = r.progress_unit;
    e.progress_unit = r.progress_unit <= 4 ? static_cast<RuntimeEventProgressUnit>(r.progress_unit)
                                           : RuntimeEventProgressUnit::Unknown;
    e.class_raw = r.class_value();
    e.class_index = e.class_raw >= 1 && e.class_raw - 1 < 8 ? e.class_raw - 1 : 8;
    e.class2_raw = r.class_value2;
    e.class2_index = r.class_value2 < 8 ? r.class_value2 : 8;
    e.strict_class = r.strict_class;
    e.text = r.text_view();
    for (int i = 0; i < 4; ++i)
        if (r.tail_mask & (1u << i)) e.tail[i] = r.tail[i];
    e.version = r.version;
    e.size = r.size;
    e.value20 = body_u32(r.body, 20);
    std::memcpy(e.values24.data(), r.body.data() + 16, 48);
    std::memcpy(&e.value72, r.body.data() + 64, 8);
    e.value92 = r.value92;
    return e;
}

namespace {

struct ProcessState {
    EventRecordQueue queue{kProcessQueueCapacity};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<bool> installed{false};
    std::mutex install_mutex;
};

ProcessState& process_state() {
    static auto* state = new ProcessState();  // runtime threads may report until exit
    return *state;
}

}  // namespace

void runtime_reporter_trampoline(const corvel_native_event* event, void*) {
    auto& st = process_state();
    auto record = NativeEventRecord::from_raw_ptr(event);
    if (!record) {
        st.rejected.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!st.queue.try_push(*record)) st.dropped.fetch_add(1, std::memory_order_relaxed);
}

bool install_runtime_event_reporter() {
    const auto report = capability_probe::probe_capabilities();
    if ((report.enabled_features & CORVEL_FEATURE_RUNTIME_EVENT_REPORTER) == 0) return false;
    if (!corvel_ffi::dynamic::symbol_present("corvel_set_runtime_event_reporter")) return false;
    auto& st = process_state();
    std::lock_guard lock(st.install_mutex);
    corvel_runtime_event_reporter_v1 reporter{};
    reporter.version = 1;
    reporter.size = sizeof(reporter);
    reporter.callback = &runtime_reporter_trampoline;
    reporter.user_data = nullptr;
    const auto status = corvel_ffi::dynamic::corvel_set_runtime_event_reporter(&reporter);
    st.installed.store(status == CORVEL_OK);
    return st.installed.load();
}

bool runtime_event_reporter_installed() {
    return process_state().installed.load();
}

size_t drain_runtime_events(std::vector<NativeEventRecord>& out, size_t max) {
    size_t n = 0;
    while (n < max) {
        auto r = process_state().queue.try_pop();
        if (!r) break;
        out.push_back(*r);
        ++n;
    }
    return n;
}

uint64_t dropped_runtime_events() {
    return process_state().dropped.load();
}

uint64_t rejected_runtime_events() {
    return process_state().rejected.load();
}

}  // namespace corvel_runtime::runtime_events
