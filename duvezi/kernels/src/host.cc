// The processor probe and bounded whole-file reads.
#include "zizir/kernels/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZIZIR_X86 1
#else
#define ZIZIR_X86 0
#endif

namespace zizir::detail::host {
namespace {

bool Bit(std::uint64_t word, int bit) {
    return ((word >> bit) & 1u) != 0;
}

CpuidWords ProbeCpuid() {
    CpuidWords w;
#if ZIZIR_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return w;
    w.max_leaf = a;
    if (w.max_leaf == 0) return w;
    __cpuid_count(1, 0, a, b, c, d);
    w.leaf1_ecx = c;
    // XGETBV faults unless the OS has enabled it (OSXSAVE).
    if (Bit(c, 27)) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    if (w.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7_ebx = b;
        w.leaf7_ecx = c;
    }
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u) {
        __cpuid(0x80000001u, a, b, c, d);
        w.ext1_ecx = c;
    }
#endif
    return w;
}

}  // namespace

CpuFeatures FeaturesFromCpuid(const CpuidWords& w) {
    CpuFeatures f;
    if (w.max_leaf == 0) return f;
    if (!Bit(w.leaf1_ecx, 27) || !Bit(w.leaf1_ecx, 28)) return f;
    if ((w.xcr0 & 0x6u) != 0x6u) return f;
    f.avx_state = true;
    f.fma = Bit(w.leaf1_ecx, 12);
    f.sse41 = Bit(w.leaf1_ecx, 19);
    f.sse42 = Bit(w.leaf1_ecx, 20);
    f.movbe = Bit(w.leaf1_ecx, 22);
    f.popcnt = Bit(w.leaf1_ecx, 23);
    f.f16c = Bit(w.leaf1_ecx, 29);
    f.lzcnt = Bit(w.ext1_ecx, 5);
    if (w.max_leaf < 7) return f;
    f.bmi1 = Bit(w.leaf7_ebx, 3);
    f.avx2 = Bit(w.leaf7_ebx, 5);
    f.bmi2 = Bit(w.leaf7_ebx, 8);
    const bool zmm_state = (w.xcr0 & 0xE6u) == 0xE6u;
    f.avx512 = zmm_state && Bit(w.leaf7_ebx, 16) && Bit(w.leaf7_ebx, 17) && Bit(w.leaf7_ebx, 30)
               && Bit(w.leaf7_ebx, 31);
    f.avx512cd = zmm_state && Bit(w.leaf7_ebx, 28);
    return f;
}

const CpuidWords& HostCpuid() {
    static const CpuidWords words = ProbeCpuid();
    return words;
}

const CpuFeatures& HostCpu() {
    static const CpuFeatures features = FeaturesFromCpuid(HostCpuid());
    return features;
}

const char* FileErrorText(FileError error) {
    switch (error) {
        case FileError::cannot_open:
            return "cannot open";
        case FileError::not_regular:
            return "not a regular file";
        case FileError::too_large:
            return "too large";
        case FileError::read_failed:
            return "read failed";
    }
    return "read failed";
}

std::expected<std::vector<std::uint8_t>, FileError> ReadRegularFile(const std::string& path,
                                                                    std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileError::cannot_open);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(FileError::cannot_open);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::not_regular);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(FileError::too_large);
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(FileError::read_failed);
        got += static_cast<std::uint64_t>(n);
    }
    return bytes;
}

}  // namespace zizir::detail::host
