// Processor features, the choice of kernel table and the choice of int8 block.
#include <cstdlib>
#include <cstring>

#include "kern.hpp"
#include "zizir/kernels/host.h"

namespace zizir::vessil {

namespace cpu {

// The processor is asked once per process for the whole OCR tree (the kernels component's
// probe); the lite engine keeps its own decisions on top of those answers.
Raw Probe() {
    const auto& w = ::zizir::detail::host::HostCpuid();
    Raw r;
    r.max_leaf = w.max_leaf;
    r.leaf1_ecx = w.leaf1_ecx;
    r.leaf7_ebx = w.leaf7_ebx;
    r.leaf7_ecx = w.leaf7_ecx;
    r.xcr0 = w.xcr0;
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
