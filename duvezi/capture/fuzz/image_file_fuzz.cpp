// The verify-image loaders on arbitrary bytes: PNG, JPEG and binary PPM by their magic. Run
// with -malloc_limit_mb=256: no header may make a loader allocate more than the engine's
// largest image needs, and an accepted image is within the engine's limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "duvezi/ocr_bridge.hpp"
#include "duvezi/platform.hpp"

namespace {

// The loaders take a path (the PPM reader is the engine's file reader): one file per process.
const std::string& InputPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/duvezi-image-fuzz-"
               + std::to_string(::getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = InputPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    const auto image = duvezi::LoadImageFile(path);
    if (image) {
        const duvezi::Bitmap& b = *image;
        if (!duvezi::ImageSizeAccepted(b.width, b.height) || b.stride != 4 * b.width
            || b.bytes.size() != static_cast<std::size_t>(b.stride) * b.height)
            std::abort();
    }
    return 0;
}
