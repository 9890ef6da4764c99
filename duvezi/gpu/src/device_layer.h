// The device operations the in-process Vulkan subset is written against: a system default
// device with one queue, shared buffers, program libraries with per-mode pipelines, and
// command buffers with compute and copy encoders. This is the small set of Metal operations
// the driver needs, provided here on a real Vulkan device through the system loader (opened
// at run time, so a machine without Vulkan simply has no device).
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zizir::detail::mtl {

struct Device;

// A shared-storage buffer: host-visible, coherent memory that the device reads and writes.
struct Buffer {
    Device* device = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* contents = nullptr;
    std::uint64_t length = 0;
    ~Buffer();
};

// A compiled program (SPIR-V of the driver form) from which pipelines are made.
struct Library {
    Device* device = nullptr;
    VkShaderModule module = VK_NULL_HANDLE;
    ~Library();
};

struct PipelineState {
    Device* device = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::uint32_t max_total_threads = 0;
    ~PipelineState();
};

enum class CommandStatus : std::uint32_t {
    not_enqueued = 0,
    committed = 2,
    completed = 4,
    error = 5,
};

// One submission's worth of work, encoded as Metal would: compute encoders (concurrent or
// serial dispatch, explicit memory barriers) and copy encoders; encoders are ordered.
class CommandBuffer {
  public:
    explicit CommandBuffer(Device* device);
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    bool ok() const { return ok_; }
    void BeginCompute(bool concurrent);
    void SetPipeline(const PipelineState* state);
    void SetBuffer(const Buffer* buffer, std::uint64_t offset, std::uint32_t index);
    void SetBufferOffset(std::uint64_t offset, std::uint32_t index);
    void SetBytes(const void* bytes, std::uint32_t length);
    void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z);
    void MemoryBarrier();
    void BeginBlit();
    void Copy(const Buffer* src, std::uint64_t src_offset, const Buffer* dst,
              std::uint64_t dst_offset, std::uint64_t size);
    void EndEncoding();
    // Measures the device time of this command buffer (timestamps where the device has them,
    // else the host's view from commit to observed completion). Call before encoding.
    void EnableTiming();
    // Runs once, when completion is first observed (a wait, a status query or destruction).
    void SetCompletedHandler(std::function<void(CommandBuffer&)> handler);
    bool Commit();
    void WaitUntilCompleted();
    CommandStatus Status();
    // Seconds on one clock; both 0 until a timed buffer has completed.
    double GpuStartTime() const { return gpu_start_; }
    double GpuEndTime() const { return gpu_end_; }
    std::string ErrorText() const { return error_; }

  private:
    void Begin();
    void EncoderBoundary();
    void Finish(bool failed);
    Device* device_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    bool ok_ = false;
    bool begun_ = false;
    bool committed_ = false;
    bool finished_ = false;
    bool failed_ = false;
    bool serial_ = false;
    bool timed_ = false;
    VkQueryPool queries_ = VK_NULL_HANDLE;
    double host_commit_ = 0, gpu_start_ = 0, gpu_end_ = 0;
    std::function<void(CommandBuffer&)> completed_;
    bool encoders_before_ = false;
    const PipelineState* pipeline_ = nullptr;
    const PipelineState* bound_pipeline_ = nullptr;
    const Buffer* buffers_[5] = {};
    std::uint64_t offsets_[5] = {};
    unsigned char bytes_[64] = {};
    std::string error_;
};

// The system default device: the first Vulkan device with a compute queue and push
// descriptors, preferring a GPU over a CPU implementation; null when there is none.
Device* SystemDefaultDevice();
// Destroys the default device at process exit, once everything made on it is gone, so the
// device's own threads have ended before the process does.
void ShutdownSystemDefaultDevice();

bool HasUnifiedMemory(const Device* device);
std::string Name(const Device* device);
std::uint32_t VendorId(const Device* device);
std::uint64_t MaxThreadgroupMemoryLength(const Device* device);
void MaxThreadsPerThreadgroup(const Device* device, std::uint32_t out[3]);
std::uint64_t MaxBufferLength(const Device* device);
std::uint64_t RecommendedMaxWorkingSetSize(const Device* device);

std::shared_ptr<Buffer> NewBuffer(Device* device, std::uint64_t length);
std::shared_ptr<Library> NewLibrary(Device* device, const unsigned char* code, std::size_t bytes,
                                    std::string* error);
std::shared_ptr<PipelineState> NewPipeline(const Library& library,
                                           std::optional<std::uint32_t> fixed_mode,
                                           std::string* error);
std::shared_ptr<CommandBuffer> NewCommandBuffer(Device* device);

}  // namespace zizir::detail::mtl
