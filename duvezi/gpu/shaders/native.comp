#version 450
#extension GL_GOOGLE_include_directive : require
// The driver's native matrix kernels. Each builds as its own program (KERNEL selects which):
// a workgroup of 128 invocations computes a 32 x 32 tile of the output matrix, staging 32 x 8
// weight and 8 x 32 input slices per depth step of 8. Invocation t owns column t mod 32 and
// rows 8 (t / 32) ... 8 (t / 32) + 7, accumulating from the bias in depth order.
//   KERNEL 0 pointwise_gemm, 1 pointwise_gemm_db (double-buffered staging),
//   KERNEL 2 conv3x3_gemm (any kernel size), KERNEL 3 rows_gemm.

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "common.glsl"

#if KERNEL == 1
shared float w_slice[2][32 * 8];
shared float x_slice[2][8 * 32];
#else
shared float w_slice[1][32 * 8];
shared float x_slice[1][8 * 32];
#endif

uint g_rows;     // output matrix rows (m)
uint g_columns;  // output matrix columns (p)
uint g_depth;
uint g_batch;

#if KERNEL == 2
uint cv_channels, cv_in_h, cv_in_w, cv_out_w, cv_stride, cv_kh, cv_kw, cv_pad_top, cv_pad_left;
bool cv_swapped;
#endif

float weight_at(uint m, uint k) {
    if (m >= g_rows || k >= g_depth) return 0.0;
#if KERNEL == 3
    return 0.0;
#else
    return B(m * g_depth + k);
#endif
}

float input_at(uint k, uint p) {
    if (k >= g_depth || p >= g_columns) return 0.0;
#if KERNEL == 0 || KERNEL == 1
    return A(g_batch * g_depth * g_columns + k * g_columns + p);
#elif KERNEL == 2
    uint taps = cv_kh * cv_kw;
    uint ic = k / taps, rem = k % taps;
    uint ky = rem / cv_kw, kx = rem % cv_kw;
    int y = int((p / cv_out_w) * cv_stride + ky) - int(cv_pad_top);
    int x = int((p % cv_out_w) * cv_stride + kx) - int(cv_pad_left);
    if (y < 0 || x < 0 || y >= int(cv_in_h) || x >= int(cv_in_w)) return 0.0;
    uint at = ((g_batch * cv_channels + ic) * cv_in_h + uint(y)) * cv_in_w + uint(x);
    return cv_swapped ? D(at) : A(at);
#else
    return 0.0;
#endif
}

#if KERNEL == 3
// rows_gemm: the left operand A (rows x depth) plays the weight role, B (depth x columns) the
// input role.
float rows_a(uint r, uint k) {
    if (r >= g_rows || k >= g_depth) return 0.0;
    uint lda = params.right_repeat;
    return lda == 0u ? A(r * g_depth + k) : A(k * lda + r);
}
float rows_b(uint k, uint n) {
    if (k >= g_depth || n >= g_columns) return 0.0;
    return B(k * g_columns + n);
}
#define STAGE_W(m, k) rows_a(m, k)
#define STAGE_X(k, p) rows_b(k, p)
#else
#define STAGE_W(m, k) weight_at(m, k)
#define STAGE_X(k, p) input_at(k, p)
#endif

void main() {
    uint t = gl_LocalInvocationID.x;
#if KERNEL == 0 || KERNEL == 1
    g_columns = params.right_repeat;
    g_depth = params.right_per_batch;
    g_rows = params.right_batch_stride;
    g_batch = gl_WorkGroupID.y;
#elif KERNEL == 2
    cv_channels = params.operation0;
    cv_in_h = params.operation1;
    cv_in_w = params.operation2;
    cv_out_w = params.steps;
    cv_stride = params.right_batch_stride;
    cv_kh = params.right_repeat;
    cv_kw = params.right_per_batch;
    cv_pad_top = (params.mode >> 16) & 0xFFu;
    cv_pad_left = (params.mode >> 24) & 0xFFu;
    cv_swapped = (params.mode & 0x8000u) != 0u;
    g_columns = params.operation3 * params.steps;
    g_depth = cv_channels * cv_kh * cv_kw;
    g_rows = g_columns == 0u ? 0u : params.count / g_columns;
    g_batch = gl_WorkGroupID.y;
#else
    g_rows = params.operation0;
    g_depth = params.operation1;
    g_columns = params.operation2;
    g_batch = 0u;
#endif
    uint tiles_across = (g_columns + 31u) / 32u;
    if (tiles_across == 0u) return;
    uint row0 = (gl_WorkGroupID.x / tiles_across) * 32u;
    uint col0 = (gl_WorkGroupID.x % tiles_across) * 32u;
    uint col = col0 + t % 32u;
    uint rbase = row0 + 8u * (t / 32u);

    precise float acc[8];
    for (uint i = 0u; i < 8u; ++i) {
        uint m = rbase + i;
#if KERNEL == 3
        acc[i] = (params.operation3 != 0u && m < g_rows && col < g_columns) ? C(col) : 0.0;
#else
        acc[i] = (m < g_rows && col < g_columns) ? C(m) : 0.0;
#endif
    }

    uint e0 = t, e1 = t + 128u;  // the two slice elements this invocation stages
#if KERNEL == 1
    float nw0 = STAGE_W(row0 + e0 / 8u, e0 % 8u), nw1 = STAGE_W(row0 + e1 / 8u, e1 % 8u);
    float nx0 = STAGE_X(e0 / 32u, col0 + e0 % 32u), nx1 = STAGE_X(e1 / 32u, col0 + e1 % 32u);
    w_slice[0][e0] = nw0;
    w_slice[0][e1] = nw1;
    x_slice[0][e0] = nx0;
    x_slice[0][e1] = nx1;
    barrier();
    uint cur = 0u;
    for (uint k0 = 0u; k0 < g_depth; k0 += 8u) {
        bool more = k0 + 8u < g_depth;
        if (more) {
            uint k1 = k0 + 8u;
            nw0 = STAGE_W(row0 + e0 / 8u, k1 + e0 % 8u);
            nw1 = STAGE_W(row0 + e1 / 8u, k1 + e1 % 8u);
            nx0 = STAGE_X(k1 + e0 / 32u, col0 + e0 % 32u);
            nx1 = STAGE_X(k1 + e1 / 32u, col0 + e1 % 32u);
        }
        for (uint kk = 0u; kk < 8u; ++kk) {
            float x = x_slice[cur][kk * 32u + t % 32u];
            for (uint i = 0u; i < 8u; ++i)
                acc[i] = acc[i] + w_slice[cur][(8u * (t / 32u) + i) * 8u + kk] * x;
        }
        if (more) {
            w_slice[1u - cur][e0] = nw0;
            w_slice[1u - cur][e1] = nw1;
            x_slice[1u - cur][e0] = nx0;
            x_slice[1u - cur][e1] = nx1;
        }
        barrier();
        cur = 1u - cur;
    }
#else
    for (uint k0 = 0u; k0 < g_depth; k0 += 8u) {
        w_slice[0][e0] = STAGE_W(row0 + e0 / 8u, k0 + e0 % 8u);
        w_slice[0][e1] = STAGE_W(row0 + e1 / 8u, k0 + e1 % 8u);
        x_slice[0][e0] = STAGE_X(k0 + e0 / 32u, col0 + e0 % 32u);
        x_slice[0][e1] = STAGE_X(k0 + e1 / 32u, col0 + e1 % 32u);
        barrier();
        for (uint kk = 0u; kk < 8u; ++kk) {
            float x = x_slice[0][kk * 32u + t % 32u];
            for (uint i = 0u; i < 8u; ++i)
                acc[i] = acc[i] + w_slice[0][(8u * (t / 32u) + i) * 8u + kk] * x;
        }
        barrier();
    }
#endif
    if (col >= g_columns) return;
#if KERNEL != 3
    if (g_batch >= params.batches) return;
#endif
    uint epi = params.mode & 0xFFFFu;
    for (uint i = 0u; i < 8u; ++i) {
        uint m = rbase + i;
        if (m >= g_rows) break;
        precise float v = acc[i];
#if KERNEL == 0 || KERNEL == 1
        uint index = g_batch * params.count + m * g_columns + col;
        float alpha = uintBitsToFloat(params.operation0), beta = uintBitsToFloat(params.operation1);
        if (epi == 5u || epi == 6u || epi == 9u) v = v + E(index);
        if (epi == 4u || epi == 6u) v = max(v, 0.0);
        if (epi == 7u || epi == 9u) v = v * sigmoid_of(v);
        if (epi == 10u) v = sigmoid_of(v);
        if (epi == 11u) v = clamp(alpha * v + beta, 0.0, 1.0);
        if (epi == 12u) v = v * clamp(alpha * v + beta, 0.0, 1.0);
        if (epi == 55u) v = exact_gelu(v);
        D(index) = v;
#elif KERNEL == 2
        uint e15 = params.mode & 0x7FFFu;
        if (e15 == 51u || e15 == 15u) v = max(v, 0.0);
        uint index = g_batch * params.count + m * g_columns + col;
        if (cv_swapped) A(index) = v;
        else D(index) = v;
#else
        if (epi == 25u) v = v * sigmoid_of(v);
        D(m * g_columns + col) = v;
#endif
    }
}
