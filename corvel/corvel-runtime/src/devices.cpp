#include <corvel_runtime/devices.hpp>
#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/native.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <fmt/format.h>
#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace corvel_runtime::devices {

namespace dyn = corvel_ffi::dynamic;

std::optional<std::string> c_string_optional(const char* text) {
    if (text == nullptr) return std::nullopt;
    auto s = support::utf8::lossy(text);
    if (s.empty()) return std::nullopt;
    return s;
}

error::Result<std::vector<BackendDevice>> backend_devices() {
    size_t count = 0;
    corvel_error* err = nullptr;
    auto st = dyn::corvel_backend_device_count(&count, &err);
    ZZ_RETURN_IF_ERROR(native::ensure_ok(st, err));
    std::vector<BackendDevice> out;
    for (size_t i = 0; i < count; ++i) {
        corvel_backend_device raw{};
        st = dyn::corvel_backend_device_at(i, &raw, &err);
        ZZ_RETURN_IF_ERROR(native::ensure_ok(st, err));
        if (raw.name == nullptr) return error::fail("backend device name is null");
        BackendDevice d;
        d.name = support::utf8::lossy(raw.name);
        d.description = c_string_optional(raw.description);
        d.device_id = c_string_optional(raw.device_id);
        d.memory_free = raw.memory_free;
        d.memory_total = raw.memory_total;
        d.device_type = static_cast<uint8_t>(raw.device_type & 0xFF);
        d.extra = raw.extra;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace corvel_runtime::devices

namespace corvel_runtime::capability_probe {

CapabilityReport build_capability_report(uint64_t bits,
                                         const std::function<bool(std::string_view)>& present) {
    CapabilityReport report;
    const uint64_t reserved = bits & ~((uint64_t{1} << 43) - 1);
    if (reserved != 0)
        report.notes.push_back(fmt::format(
            "corvel capability probe: reserved/unknown feature bits set: {:#x}", reserved));
    for (const auto& f : feature_families()) {
        const uint64_t bit = uint64_t{1} << f.bit;
        if ((bits & bit) == 0) continue;
        bool all = true;
        for (const auto s : f.symbols)
            all = all && present(s);
        if (all) {
            report.enabled_features |= bit;
        } else {
            report.notes.push_back(fmt::format(
                "corvel capability probe: family '{}' advertised feature bit {:#x} but a required "
                "symbol is missing; disabling this family only",
                f.name, bit));
        }
    }
    return report;
}

CapabilityReport probe_capabilities() {
    namespace dyn = corvel_ffi::dynamic;
    if (!dyn::native_runtime_loaded()) return {};
    const auto fn = dyn::corvel_abi_features_optional();
    if (!fn) return {};
    auto report = build_capability_report((*fn)(), [](std::string_view name) {
        return dyn::symbol_present(std::string(name).c_str());
    });
    for (const auto& note : report.notes)
        logging::write_native_log_note_with_mask(note, logging::kMaskModel);
    return report;
}

}  // namespace corvel_runtime::capability_probe

namespace corvel_runtime::ngram {

namespace dyn = corvel_ffi::dynamic;

error::Result<Cache> Cache::create(size_t ngram_min, size_t ngram_max) {
    if (ngram_min < 1 || ngram_min > ngram_max)
        return error::fail("cache N-gram proposer requires 0 < ngram_min <= ngram_max");
    if (ngram_max > 4)
        return error::fail("cache N-gram proposer ngram_max " + std::to_string(ngram_max)
                           + " exceeds llama.cpp limit 4");
    corvel_ngram_cache* handle = nullptr;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_ngram_cache_create(static_cast<uint16_t>(ngram_min),
                                                   static_cast<uint16_t>(ngram_max), &handle, &err);
    if (auto ok = native::ensure_ok(st, err); !ok) {
        if (handle != nullptr) dyn::corvel_ngram_cache_free(handle);
        return std::unexpected(ok.error());
    }
    if (handle == nullptr) return error::fail("llama.cpp created a null N-gram cache");
    return Cache(handle);
}

Cache& Cache::operator=(Cache&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dyn::corvel_ngram_cache_free(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Cache::~Cache() {
    if (handle_ != nullptr) dyn::corvel_ngram_cache_free(handle_);
}

error::Result<void> Cache::append(std::span<const int32_t> tokens) {
    if (tokens.empty()) return {};
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_ngram_cache_append(handle_, tokens.data(), tokens.size(), &err);
    return native::ensure_ok(st, err);
}

error::Result<void> Cache::reset(std::span<const int32_t> tokens) {
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_ngram_cache_reset(handle_, tokens.data(), tokens.size(), &err);
    return native::ensure_ok(st, err);
}

error::Result<std::vector<int32_t>> Cache::draft_after(std::span<const int32_t> context,
                                                       size_t limit) {
    if (limit == 0) return std::vector<int32_t>{};
    if (limit > 65535) return error::fail("cache N-gram draft limit exceeds limit");
    std::vector<int32_t> out(limit, 0);
    size_t written = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_ngram_cache_draft(handle_, context.data(), context.size(),
                                                  static_cast<uint16_t>(limit), out.data(),
                                                  out.size(), &written, &err);
    ZZ_RETURN_IF_ERROR(native::ensure_ok(st, err));
    if (written > limit)
        return error::fail("llama.cpp cache N-gram proposer exceeded its requested draft limit");
    out.resize(written);
    return out;
}

}  // namespace corvel_runtime::ngram
