// Internals shared by the JSON sources.
#pragma once

#include <cstring>
#include <new>
#include <string_view>

#include "support/json.hpp"

namespace support::json {
namespace detail {
// One allocation per heap string: the size followed by the bytes.
struct StrRep {
    std::size_t size;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    static StrRep* make(std::string_view s) {
        auto* r = static_cast<StrRep*>(::operator new(sizeof(StrRep) + s.size()));
        r->size = s.size();
        if (!s.empty()) std::memcpy(r->data(), s.data(), s.size());
        return r;
    }
    static void free(StrRep* r) noexcept { ::operator delete(r); }
};
}  // namespace detail
}  // namespace support::json
