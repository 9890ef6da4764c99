// Reads arbitrary bytes as a GGUF file, as a header image and as a model: every outcome is a
// value or an error, never a crash, a read outside the file or an allocation the file's size
// does not justify (run with -malloc_limit_mb to hold that).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "gguf.hpp"
#include "model.hpp"

namespace {

// The reader maps a file by path; an anonymous memory file gives it one without touching
// the disk.
int memory_file() {
    static const int fd = ::memfd_create("gguf-fuzz", MFD_CLOEXEC);
    return fd;
}

void check_tensors(const corvel_standin::gguf::File& f, size_t size, bool with_data) {
    for (const auto& t : f.tensors()) {
        const uint64_t bytes = t.n_bytes();
        if (bytes == 0 || t.n_elements() == 0) std::abort();
        if (!with_data) continue;
        const uint8_t* p = f.tensor_data(t);
        // Touch the first and last byte so the sanitizer sees any read past the mapping.
        volatile uint8_t sink = p[0];
        sink = p[bytes - 1];
        (void)sink;
        if (bytes > size) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using corvel_standin::gguf::File;
    if (auto header = File::parse_header(data, size)) check_tensors(**header, size, false);

    const int fd = memory_file();
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto file = File::open(path);
    if (!file) return 0;
    check_tensors(**file, size, true);
    // The model loader sizes its tables from the metadata: the whole model and a stage.
    for (int32_t end : {0, 1}) {
        corvel_standin::ModelConfig config;
        config.layer_end = end;
        config.ctx_size = 8;
        (void)corvel_standin::Model::load({path}, config);
    }
    return 0;
}
