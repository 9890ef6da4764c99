// The AVX2 and AVX-512 kernel tables and the choice between them. Only addresses are taken
// here, so this file is built for every processor.
#include "isa_tables.h"

#include "internal.h"
#include "zizir/kernels/host.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

const VectorKernels& Avx2Kernels() {
#define ZZ_VECTOR_ENTRY(Name, field) &Avx2##Name,
    static const VectorKernels table{"avx2", 8, ZZ_VECTOR_KERNELS(ZZ_VECTOR_ENTRY)};
#undef ZZ_VECTOR_ENTRY
    return table;
}

const VectorKernels& Avx512Kernels() {
#define ZZ_VECTOR_ENTRY(Name, field) &Avx512##Name,
    static const VectorKernels table{"avx512", 16, ZZ_VECTOR_KERNELS(ZZ_VECTOR_ENTRY)};
#undef ZZ_VECTOR_ENTRY
    return table;
}

const VectorKernels* ChosenVectorKernels() {
    static const VectorKernels* const chosen =
        HasAvx512() ? &Avx512Kernels() : (HasAvx2() ? &Avx2Kernels() : nullptr);
    return chosen;
}

const VectorKernels* ChosenVectorKernelsFor(std::uint64_t n) {
    if (HasAvx512() && n >= 16) return &Avx512Kernels();
    if (HasAvx2() && n >= 8) return &Avx2Kernels();
    return nullptr;
}

std::array<VectorTable, 2> AllVectorTables() {
    // The host's own answers: the kernels' rule without environment switches or forcing.
    const internal::IsaDecision own = internal::DecideIsa(host::HostCpu(), false, 0);
    return {VectorTable{&Avx2Kernels(), own.avx2}, VectorTable{&Avx512Kernels(), own.avx512}};
}

}  // namespace zizir::detail::kernels
