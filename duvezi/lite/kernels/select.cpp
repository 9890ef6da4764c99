// Processor features, the choice of kernel table and the choice of int8 block.
#include <cpuid.h>

#include <cstdlib>
#include <cstring>

#include "kern.hpp"

namespace zizir::vessil {

namespace cpu {

// The only code that asks the processor; kept small so that it can be replaced by a shared
// probe without touching the decisions.
Raw Probe() {
    Raw r;
    unsigned a = 0, b = 0, c = 0, d = 0;
    r.max_leaf = static_cast<std::uint32_t>(__get_cpuid_max(0, nullptr));
    if (r.max_leaf < 1) return r;
    __cpuid(1, a, b, c, d);
    r.leaf1_ecx = c;
    if (r.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.leaf7_ebx = b;
        r.leaf7_ecx = c;
    }
    // XGETBV only exists when the operating system has turned on OSXSAVE.
    if ((r.leaf1_ecx & (1u << 27)) != 0) {
        std::uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        r.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    return r;
}

Features::Features(const Raw& raw) {
    if (raw.max_leaf < 7) return;
    const bool osxsave = (raw.leaf1_ecx & (1u << 27)) != 0;
    const bool avx = (raw.leaf1_ecx & (1u << 28)) != 0;
    if (!osxsave || !avx) return;
    const bool avx2 = (raw.leaf7_ebx & (1u << 5)) != 0;
    if (!avx2 || (raw.xcr0 & 0x6) != 0x6) return;
    avx2_fma = (raw.leaf1_ecx & (1u << 12)) != 0;
    if (!avx2_fma) return;
    avx512f = (raw.xcr0 & 0xE6) == 0xE6 && (raw.leaf7_ebx & (1u << 16)) != 0;
    const bool dq = (raw.leaf7_ebx & (1u << 17)) != 0;
    const bool bw = (raw.leaf7_ebx & (1u << 30)) != 0;
    const bool vl = (raw.leaf7_ebx & (1u << 31)) != 0;
    avx512_kern = avx512f && dq && bw && vl;
    avx512_vnni = avx512f && bw && (raw.leaf7_ecx & (1u << 11)) != 0;
}

namespace {
const Features& Get() {
    static const Features f(Probe());
    return f;
}
}  // namespace

bool Avx2Fma() {
    return Get().avx2_fma;
}
bool Avx512F() {
    return Get().avx512f;
}
bool Avx512Kern() {
    return Get().avx512_kern;
}
bool Avx512Vnni() {
    return Get().avx512_vnni;
}

}  // namespace cpu

const KernTable* KernNeon() {
    return nullptr;
}

const KernTable* SelectKernFor(const char* force, bool disable, bool a512, bool a2) {
    const char* s = force != nullptr ? force : "";
    const KernTable* fallback = a2 ? KernAvx2() : KernScalar();
    if (std::strcmp(s, "avx2") == 0) return fallback;
    if (std::strcmp(s, "scalar") == 0) return KernScalar();
    if (a512 && !disable && (*s == '\0' || std::strcmp(s, "avx512") == 0)) return KernAvx512();
    return fallback;
}

const KernTable* SelectKern() {
    const bool a512 = KernAvx512() != nullptr && cpu::Avx512Kern();
    const bool a2 = KernAvx2() != nullptr && cpu::Avx2Fma();
    return SelectKernFor(std::getenv("ZUZAR_FORCE_ISA"),
                         std::getenv("ZUZAR_DISABLE_AVX512") != nullptr, a512, a2);
}

bool NumpySimdExpLog() {
    static const bool on = cpu::Avx512F() || cpu::Avx2Fma();
    return on;
}

Int8Kern SelectInt8For(const char* isa, bool vnni, bool avx2) {
    const char* v = isa != nullptr ? isa : "";
    if (std::strcmp(v, "scalar") == 0) return {&BlockScalar, false, "int8-scalar"};
    if (std::strcmp(v, "avx2") != 0 && vnni) return {&BlockVnni, true, "int8-avx512vnni"};
    if (avx2) return {&BlockAvx2, false, "int8-avx2"};
    return {&BlockScalar, false, "int8-scalar"};
}

const Int8Kern& Select() {
    static const Int8Kern k =
        SelectInt8For(std::getenv("ZUZAR_VESSIL_INT8_ISA"), cpu::Avx512Vnni(), cpu::Avx2Fma());
    return k;
}

const char* Int8Isa() {
    return Select().name;
}

}  // namespace zizir::vessil
