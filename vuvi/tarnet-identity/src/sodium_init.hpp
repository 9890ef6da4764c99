#pragma once
#include <sodium.h>

#include <cstdlib>

namespace tarnet_identity::detail {
// The crypto library must be initialised once before its random generator is used.
inline void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) std::abort();
}
}  // namespace tarnet_identity::detail
