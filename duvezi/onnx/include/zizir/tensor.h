// Host tensor of the OCR model runtime and its per-thread buffer pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zizir::detail {

// Allocator whose value-construction leaves floats unwritten, so buffers can grow
// without a zero fill (operators overwrite every element they request).
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using FloatBuffer = std::vector<float, DefaultInitAllocator<float>>;

// Offers a buffer's storage to the calling thread's pool; may leave it untouched.
void RecycleActivation(FloatBuffer& data);
// A buffer of exactly n floats whose contents are unspecified.
FloatBuffer PooledActivation(std::size_t n);
// Sets the length to n without writing new elements; grows to exactly n when needed.
void ResizeUninitialized(FloatBuffer& data, std::size_t n);

struct Tensor {
    std::vector<std::int64_t> shape;
    FloatBuffer data;

    Tensor() = default;
    Tensor(std::vector<std::int64_t> s, FloatBuffer d) : shape(std::move(s)), data(std::move(d)) {}
    Tensor(std::vector<std::int64_t> s, const std::vector<float>& d)
        : shape(std::move(s)), data(d.begin(), d.end()) {}
    // Zero-filled tensor of the given shape.
    explicit Tensor(std::vector<std::int64_t> s);
    Tensor(const Tensor& other) : shape(other.shape), data(other.data) {}
    Tensor(Tensor&& other) noexcept : shape(std::move(other.shape)), data(std::move(other.data)) {}
    Tensor& operator=(const Tensor& other) {
        if (this != &other) {
            shape = other.shape;
            data = other.data;
        }
        return *this;
    }
    Tensor& operator=(Tensor&& other) noexcept;
    ~Tensor();

    std::size_t size() const { return data.size(); }
};

// A deep copy whose storage comes from the activation pool (capacity may exceed length).
Tensor PooledCopy(const Tensor& x);
// A tensor of that shape whose values are unspecified (pool storage); callers write them all.
Tensor PooledTensor(std::vector<std::int64_t> shape);

// The error exit of the loader and the executor: throws std::runtime_error with the
// text "zuzar ONNX: " + message.
[[noreturn]] void Fail(const std::string& message);

// Element count of a shape; fails with "invalid tensor shape" on a negative extent or
// a product beyond 64 bits.
std::uint64_t Elements(const std::vector<std::int64_t>& shape);

// Fails with "tensor values do not match shape " + the shape when the tensor does not hold
// exactly the values its shape counts; operators that index an operand through its shape call
// it before reading.
void RequireValues(const Tensor& t);

// "2,3,4," form used inside messages.
std::string ShapeDump(const std::vector<std::int64_t>& shape);

}  // namespace zizir::detail
