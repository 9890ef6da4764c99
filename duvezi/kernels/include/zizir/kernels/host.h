// What the OCR tree asks of its host below the kernels: the processor's features, probed once
// per process for every component (kernels, engine, image operations), and whole reads of
// the files the engine opens (models, dictionaries) with a size bound.
//
// Each component keeps its own decision on top of the probe: the kernels' ISA choice with its
// environment overrides, the argsort's feature set, the image operations' AVX2 test.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zizir::detail::host {

// Raw CPUID and XCR0 answers; kept apart from their meaning so decisions can be checked
// without the processor at hand.
struct CpuidWords {
    std::uint32_t max_leaf = 0;   // leaf 0 EAX
    std::uint32_t leaf1_ecx = 0;  // leaf 1 ECX
    std::uint32_t leaf7_ebx = 0;  // leaf 7 sub-leaf 0 EBX (0 when max_leaf < 7)
    std::uint64_t xcr0 = 0;       // XGETBV(0) (0 without OSXSAVE)
    std::uint32_t ext1_ecx = 0;   // leaf 0x80000001 ECX (0 when the leaf is missing)
    std::uint32_t leaf7_ecx = 0;  // leaf 7 sub-leaf 0 ECX (0 when max_leaf < 7)
};

// Named features. Every flag is false unless the processor has AVX and the operating system
// saves the SSE and AVX register state (OSXSAVE, AVX, XCR0 bits 1 and 2): none of our vector
// code runs without it.
struct CpuFeatures {
    bool avx_state = false;
    bool fma = false;
    bool sse41 = false;
    bool sse42 = false;
    bool movbe = false;
    bool popcnt = false;
    bool f16c = false;
    bool lzcnt = false;
    bool avx2 = false;
    bool bmi1 = false;
    bool bmi2 = false;
    // F, DQ, BW and VL together, with the OS saving opmask and the upper ZMM state (XCR0 0xE6).
    bool avx512 = false;
    bool avx512cd = false;
};

CpuFeatures FeaturesFromCpuid(const CpuidWords& words);

// The processor's answers, read once per process (thread-safe); later calls cost one load.
const CpuidWords& HostCpuid();
const CpuFeatures& HostCpu();

enum class FileError {
    cannot_open,  // missing, no permission, ...
    not_regular,  // a directory, device, FIFO or socket (a link is followed first)
    too_large,    // more bytes than the caller's bound
    read_failed,  // an I/O error or the file shrank while it was read
};
// "cannot open", "not a regular file", "too large", "read failed".
const char* FileErrorText(FileError error);

// The whole content of a regular file of at most max_bytes bytes. The size is taken from the
// open descriptor before anything is allocated, so a link to /dev/zero or a huge file costs
// nothing.
std::expected<std::vector<std::uint8_t>, FileError> ReadRegularFile(const std::string& path,
                                                                    std::uint64_t max_bytes);

}  // namespace zizir::detail::host
