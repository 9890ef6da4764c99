// CPU kernels of the OCR engine: instruction-set choice, the worker pools, and the
// element-wise, normalisation, matrix, CTC, convolution and pooling kernels.
//
// Conventions shared by every kernel here:
// - tensors are contiguous float arrays in NCHW order owned by the caller; no kernel keeps a
//   pointer after it returns;
// - no kernel throws or reports an error: single-image kernels trust their caller's sizes,
//   batch kernels and fused blocks check sizes and pointers and return without writing, and
//   kernels that exist only for some shapes or hosts return whether they did the work;
// - any thread may call any kernel at any time, also several at once and from inside a pool
//   job (nested work then runs on the calling thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zizir::detail::kernels {

// ---------------------------------------------------------------------------------------------
// Instruction set and floating-point mode
// ---------------------------------------------------------------------------------------------

// What the host and the environment allow ("ZUZAR_FORCE_ISA", "ZUZAR_DISABLE_AVX512"); decided
// once per process. Forcing can only take away.
bool HasAvx512();
bool HasAvx2();

// True when the AVX-512 or AVX2 kernel set may be used on this host.
bool HostHasAvxDetStem();

struct IsaInfo {
    // On x86-64: 1, 1, 0, AVX2 in use, AVX-512 in use, 0.
    std::uint8_t flags[6];
    // "avx512", "avx2" or "scalar"; points to a constant string.
    const char* name;
    // Thread count of the kernel pool.
    std::int32_t threads;
};
IsaInfo QueryIsa();

// Sets flush-to-zero and denormals-are-zero on the calling thread; returns the previous MXCSR.
std::uint32_t EnableFlushDenormals();
// Writes back a value returned by EnableFlushDenormals (the whole register).
void RestoreFloatMode(std::uint32_t mode);

// ---------------------------------------------------------------------------------------------
// Parallel runtime
// ---------------------------------------------------------------------------------------------

// Thread count wanted for a pool ("ZUZAR_BENCH_THREADS" overrides); evaluated on each call.
int RequestedParallelism();
// Caps the pool threads that jobs started from the calling thread may use; 0 (or less) = no cap.
void SetInnerParallelismCap(int cap);
// How long a waiting thread spins before it blocks, in microseconds.
int ParallelSpinMicros();

// Calls body over disjoint half-open ranges covering [0, n) on the main pool, the overflow pool
// or inline (body(0, n) once) and returns when every call has finished. An exception thrown by
// body reaches the caller after all participants have stopped.
void ParallelForRange(int n, const std::function<void(int, int)>& body);

// Whether the platform BLAS takes an operation of `work` multiply-adds: work >= 4096 and
// "ZUZAR_DISABLE_ACCELERATE" not set (read once per process).
bool AccelerateEnabled(std::int64_t work);

// ---------------------------------------------------------------------------------------------
// Image input
// ---------------------------------------------------------------------------------------------

// Window of an interleaved 8-bit RGB image to three normalised planes (plane c takes byte 2 - c,
// value * scale[c] + shift[c]); writes only the first `width` floats of each output row.
void WriteIdentityRgbToNchw(float* out, const std::uint8_t* src, int width, int height,
                            int image_width, int crop_x, int crop_y, const float* scale,
                            const float* shift, int out_width);
// The same with a bilinear resize of the window to dst_width x dst_height.
void WriteBilinearRgbToNchw(float* out, const std::uint8_t* src, int image_width, int image_height,
                            int crop_x, int crop_y, int crop_width, int crop_height, int dst_width,
                            int dst_height, const float* scale, const float* shift, int out_width,
                            bool allow_parallel);

// ---------------------------------------------------------------------------------------------
// Element-wise kernels
// ---------------------------------------------------------------------------------------------

// a op b with a the left operand.
enum class BinaryOp : std::int32_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };

void Binary(float* out, const float* a, const float* b, std::uint64_t n, BinaryOp op);
// a[i] = a[i] op b[i]; nothing when a pointer is null or n is 0.
void BinaryInplace(float* a, const float* b, std::uint64_t n, BinaryOp op);
void BinaryScalar(float* out, const float* in, std::uint64_t n, float s, BinaryOp op,
                  bool scalar_on_left);
// out[i] = a[i / a_repeat] op b[i / b_repeat]; both repeats at least 1.
void BinaryBroadcast(float* out, const float* a, const float* b, std::uint64_t n,
                     std::uint64_t a_repeat, std::uint64_t b_repeat, BinaryOp op);
// a[i] = a[i] op b[(i / group) mod b_count]; nothing when b_count is 0.
void BinaryBroadcastRightInplace(float* a, const float* b, std::uint64_t n, std::uint64_t group,
                                 std::uint64_t b_count, BinaryOp op);
void ScaleShift(float* out, const float* in, std::uint64_t n, float scale, float shift);
// out[i] = min(max(in[i], lo), hi) in std::max/std::min terms: NaN passes through and lo > hi
// gives hi. out may equal in.
void Clip(float* out, const float* in, std::uint64_t n, float lo, float hi);
// y[i] += alpha * x[i].
void Axpy(float* y, const float* x, float alpha, std::uint64_t n);
void AddChannelBias(float* data, const float* bias, int N, int C, std::uint64_t HW);
// out[n][c][y][x] = add[n][c][y][x] + src[n][c][y / 2][x / 2] over the 2H x 2W planes.
void NearestResize2xAdd(float* out, const float* src, const float* add, int N, int C, int H, int W);
void WidenU8ToFloat(float* out, const std::uint8_t* in, std::uint64_t n);

// ---------------------------------------------------------------------------------------------
// Detector mask
// ---------------------------------------------------------------------------------------------

// mask = prob > threshold (1 or 0); with dilate each set pixel also sets its right, lower and
// lower-right neighbours. Nothing when a pointer is null or H or W is below 1.
void BuildDetectorMask(std::uint8_t* mask, const float* prob, int H, int W, float threshold,
                       bool dilate);

// ---------------------------------------------------------------------------------------------
// Activations (out may equal in)
// ---------------------------------------------------------------------------------------------

void Relu(float* out, const float* in, std::uint64_t n);
void Sigmoid(float* out, const float* in, std::uint64_t n);
void HardSigmoid(float* out, const float* in, std::uint64_t n, float alpha, float beta);
void Swish(float* out, const float* in, std::uint64_t n);
void HardSwish(float* out, const float* in, std::uint64_t n);
// GELU; approximate (tanh-like rational form) only when per_item >= 262144, "ZUZAR_APPROX_GELU"
// is set, "ZUZAR_DISABLE_APPROX_GELU_SIMD" is not, and the host has AVX2 or AVX-512.
void Gelu(float* out, const float* in, std::uint64_t n, std::uint64_t per_item);
void ExactGelu(float* out, const float* in, std::uint64_t n);
void Square(float* out, const float* in, std::uint64_t n);
bool ApproximateGeluEnabled();
bool ApproximateGeluSelected(std::uint64_t per_item);

// ---------------------------------------------------------------------------------------------
// Batch-norm fused kernels: y = x * scale[c] + shift[c], then the activation (and operand)
// ---------------------------------------------------------------------------------------------

void BatchNormAffine(float* out, const float* in, const float* scale, const float* shift, int n,
                     int c, std::uint64_t hw);
void BatchNormGelu(float* out, const float* in, const float* scale, const float* shift, int n,
                   int c, std::uint64_t hw);
void BatchNormSwish(float* out, const float* in, const float* scale, const float* shift, int n,
                    int c, std::uint64_t hw);
void BatchNormSwishBinary(float* out, const float* in, const float* scale, const float* shift,
                          const float* other, int n, int c, std::uint64_t hw, BinaryOp op);

// ---------------------------------------------------------------------------------------------
// Normalisation and squeeze-excitation
// ---------------------------------------------------------------------------------------------

void LayerNorm(float* out, const float* in, const float* gamma, const float* beta,
               std::uint64_t rows, std::uint64_t cols, float epsilon);
// out[p] = mean of plane p; nothing when plane is 0.
void SpatialMean(float* out, const float* in, std::uint64_t planes, std::uint64_t plane);
void SqueezeExcitationGateInplace(float* data, const float* w1, const float* b1, const float* w2,
                                  const float* b2, int N, int C, int Cr, std::uint64_t pixels,
                                  float alpha, float beta, bool residual);

// ---------------------------------------------------------------------------------------------
// Matrix multiply, softmax, CTC
// ---------------------------------------------------------------------------------------------

// c (m x n) = a (m x k) * b (k x n) + bias[j] per column; row-major; bias may be null.
void Gemm(float* c, const float* a, const float* b, const float* bias, int m, int n, int k);
// c += a * b; unchanged when m, n or k is not positive.
void GemmAccumulate(float* c, const float* a, const float* b, int m, int n, int k);

void SoftmaxRowsInplace(float* data, std::size_t rows, std::size_t cols);

// Greedy CTC reading of a rows x classes score matrix grouped in sequences of `steps` rows:
// label = first maximum; probability = softmax of that class when the step emits, else 0.
void CtcTop1(std::int32_t* labels, float* probs, const float* logits, std::uint64_t rows, int steps,
             int classes);
// The same on the calling thread with portable code only (reference form).
void CtcTop1Scalar(std::int32_t* labels, float* probs, const float* logits, std::uint64_t rows,
                   int steps, int classes);
// CTC top-1 of a * w + bias (a rows x depth, w depth x vocab) without storing the scores.
void GemmCtcTop1(std::int32_t* labels, float* probs, const float* a, const float* w,
                 const float* bias, int rows, int depth, int vocab, int steps);
// 32-column panel copy of a depth x vocab weight matrix, kept in a single-entry cache keyed by
// the address and shape.
std::shared_ptr<const std::vector<float>> PackedCtcB32(const float* w, int depth, int vocab);

// ---------------------------------------------------------------------------------------------
// Convolution
// ---------------------------------------------------------------------------------------------

// One image; out C_out x OH x OW, in C_in x H x W, weights [C_out][C_in][KH][KW]; taps outside
// the input read zero; bias may be null; relu clamps negatives to 0.
void Conv2d(float* out, const float* in, const float* weights, const float* bias, int C_in,
            int C_out, int H, int W, int OH, int OW, int KH, int KW, int SH, int SW, int PT, int PL,
            bool relu);
void Conv2dBatch(float* out, const float* in, const float* weights, const float* bias, int N,
                 int C_in, int C_out, int H, int W, int OH, int OW, int KH, int KW, int SH, int SW,
                 int PT, int PL, bool relu);
// dst[i] = src[2 i] for i < n.
void Im2colCopyStride2(float* dst, const float* src, int n);

// 1x1 convolutions of one image: y[o][p] = b[o] + sum_i W[o][i] x[i][p] (+ r[o][p]), then the
// activation. W is [C_out][C_in]; b may be null.
void PointwiseConv(float* y, const float* x, const float* W, const float* b, int C_out, int C_in,
                   std::uint64_t HW);
void PointwiseConvRelu(float* y, const float* x, const float* W, const float* b, int C_out,
                       int C_in, std::uint64_t HW);
void PointwiseConvHardSwish(float* y, const float* x, const float* W, const float* b, int C_out,
                            int C_in, std::uint64_t HW);
void PointwiseConvAdd(float* y, const float* x, const float* W, const float* b, const float* r,
                      int C_out, int C_in, std::uint64_t HW);
void PointwiseConvAddRelu(float* y, const float* x, const float* W, const float* b, const float* r,
                          int C_out, int C_in, std::uint64_t HW);
void PointwiseConvAddSwish(float* y, const float* x, const float* W, const float* b, const float* r,
                           int C_out, int C_in, std::uint64_t HW);

// Batch forms over N images sharing W and b; they validate their arguments.
void PointwiseConvBatch(float* y, const float* x, const float* W, const float* b, int N, int C_out,
                        int C_in, std::uint64_t HW);
void PointwiseConvReluBatch(float* y, const float* x, const float* W, const float* b, int N,
                            int C_out, int C_in, std::uint64_t HW);
void PointwiseConvHardSwishBatch(float* y, const float* x, const float* W, const float* b, int N,
                                 int C_out, int C_in, std::uint64_t HW);
void PointwiseConvAddBatch(float* y, const float* x, const float* W, const float* b, const float* r,
                           int N, int C_out, int C_in, std::uint64_t HW);
void PointwiseConvAddReluBatch(float* y, const float* x, const float* W, const float* b,
                               const float* r, int N, int C_out, int C_in, std::uint64_t HW);
void PointwiseConvAddSwishBatch(float* y, const float* x, const float* W, const float* b,
                                const float* r, int N, int C_out, int C_in, std::uint64_t HW);

// y[:, p] = x[:, p] + Wp * GELU(We * x[:, p] + be) + bp; We hidden x C, Wp C x hidden.
void ExpandGeluProjectAdd(float* y, const float* x, const float* We, const float* be,
                          const float* Wp, const float* bp, int C, int hidden, std::uint64_t HW);

// Convolution of one image whose input channels are the concatenation of `count` sources
// (source s holds channels[s] planes of H x W); weights [C_out][sum channels][KH][KW].
void ConcatChannelConv2d(float* out, const float* const* sources, const int* channels, int count,
                         const float* weights, const float* bias, int C_out, int H, int W, int OH,
                         int OW, int KH, int KW, int SH, int SW, int PT, int PL, bool relu);

// Detector stem from the normalised [1, 3, H, W] input: 3x3/2 conv, 2x2 max pool beside two
// 2x2 SAME_UPPER convs, concatenation, 3x3/2 conv. All four biases are required.
void DetStemFromNchw(float* out, const float* in, const float* w1, const float* b1, int C1,
                     const float* w2, const float* b2, int C2, const float* w3, const float* b3,
                     int C3, const float* w4, const float* b4, int C4, int H, int W, bool relu1,
                     bool relu2);
// The stem without its first convolution as one fused pass over pairs of output rows: from the
// 16-channel map (H >= 512, W >= 64) into 16 x ceil(H / 2) x ceil(W / 2); b3 may be null. False
// (nothing written) when the host, shape or switches do not allow it.
bool DetStemTail(float* out, const float* in, const float* w2a, const float* b2a, const float* w2b,
                 const float* b2b, const float* w3, const float* b3, int H, int W, bool relu);

// Activation codes of the transposed convolutions: 0 none, 1 ReLU, 2 sigmoid, others none.
enum ConvTransposeActivation : std::int32_t {
    kConvTransposeNone = 0,
    kConvTransposeRelu = 1,
    kConvTransposeSigmoid = 2,
};
// 2x2 stride-2 transposed convolution, weight [Cin][Cout][2][2], output Cout x 2H x 2W.
void ConvTranspose2x2(float* out, const float* in, const float* weight, const float* bias, int Cin,
                      int Cout, int H, int W, int activation);
void ConvTranspose2x2Batch(float* out, const float* in, const float* weight, const float* bias,
                           int N, int Cin, int Cout, int H, int W, int activation);
void ApplyConvTransposeAct(float* values, std::uint64_t n, int activation);
bool UseAvx512ConvTransposeTile4(int a, int b, int c);
// sigmoid(T2(ReLU(T1(x) + B1)) + B2); output Cout x 4H x 4W.
void ConvTranspose2x2Chain(float* out, const float* in, const float* W1, const float* B1,
                           const float* W2, const float* B2, int Cin, int Cmid, int Cout, int H,
                           int W);

// Depthwise convolution (weight [C][kH][kW]); no activation.
void DepthwiseConv(float* out, const float* in, const float* weight, const float* bias, int C,
                   int H, int W, int OH, int OW, int kH, int kW, int strideH, int strideW,
                   int padTop, int padLeft);
void DepthwiseConvBatch(float* out, const float* in, const float* weight, const float* bias, int N,
                        int C, int H, int W, int OH, int OW, int kH, int kW, int strideH,
                        int strideW, int padTop, int padLeft);

// Activation codes of the fused depthwise/pointwise blocks.
enum DwPwKernelActivation : std::int32_t {
    kDwPwNone = 0,
    kDwPwRelu = 1,
    kDwPwHardSwish = 2,
    kDwPwGelu = 3,
};
// act(pw * depthwise(in) + pwBias); true when it wrote the output, false (nothing written)
// when no fused kernel serves this shape and host.
bool DepthwisePointwiseConvFused(float* out, const float* in, const float* dwWeight,
                                 const float* dwBias, const float* pwWeight, const float* pwBias,
                                 int N, int C, int Cout, int H, int W, int kH, int kW, int strideH,
                                 int strideW, int padTop, int padLeft, int activation);
// depthwise3x3(relu?(pw * in + pwBias)) + dwBias; off unless "ZUZAR_ENABLE_POINTWISE_DEPTHWISE".
bool PointwiseDepthwiseConvFused(float* out, const float* in, const float* pwWeight,
                                 const float* pwBias, const float* dwWeight, const float* dwBias,
                                 int N, int Cin, int C, int H, int W, bool relu);
// d = depthwise(in); out = d + projectW * GELU(expandW * d + expandB) + projectB.
void DepthwiseExpandGeluProjectAdd(float* out, const float* in, const float* dwWeight,
                                   const float* dwBias, const float* expandWeight,
                                   const float* expandBias, const float* projectWeight,
                                   const float* projectBias, int N, int C, int hidden, int H, int W,
                                   int kH, int kW, int strideH, int strideW, int padTop,
                                   int padLeft);

// ---------------------------------------------------------------------------------------------
// Pooling (planes = N * C)
// ---------------------------------------------------------------------------------------------

// 2x2 maximum, stride 1, window clipped at the bottom and right edges; output H x W.
void MaxPool2x2Same(float* out, const float* in, std::uint64_t planes, int H, int W);
// 2x2 maximum, stride 1, no padding; output (H - 1) x (W - 1).
void MaxPool2x2Valid(float* out, const float* in, std::uint64_t planes, int H, int W);
// Mean of 3x2 windows at stride 3x2; output ((H - 3) / 3 + 1) x ((W - 2) / 2 + 1); out may be in.
void AveragePool3x2Valid(float* out, const float* in, std::uint64_t planes, int H, int W);
// Max pooling of any KH x KW window, stride and top and left padding into OH x OW planes; taps
// outside the image are left out, every output folds its taps as std::max from the lowest float.
void MaxPool(float* out, const float* in, std::uint64_t planes, int H, int W, int OH, int OW,
             int KH, int KW, int SH, int SW, int PT, int PL);

}  // namespace zizir::detail::kernels
