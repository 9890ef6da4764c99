// Frame shared by the compute programs: five storage buffers of floats at bindings 0 to 4 and
// the 44-byte parameter block. The driver form (ZIZIR_DRIVER_FORM) adds five element offsets
// after the block, because the device layer binds whole buffers and passes the byte offset
// each binding was given as a start index instead.

layout(std430, binding = 0) buffer InputA { float a[]; };
layout(std430, binding = 0) buffer InputAWords { uint a_words[]; };
layout(std430, binding = 1) buffer InputB { float b[]; };
layout(std430, binding = 2) buffer InputC { float c[]; };
layout(std430, binding = 3) buffer OutputD { float d[]; };
layout(std430, binding = 4) buffer ResidualE { float e[]; };

layout(push_constant) uniform Params {
    uint count;
    uint batches;
    uint operation0;
    uint operation1;
    uint operation2;
    uint operation3;
    uint steps;
    uint right_repeat;
    uint right_per_batch;
    uint right_batch_stride;
    uint mode;
#ifdef ZIZIR_DRIVER_FORM
    uint base0;
    uint base1;
    uint base2;
    uint base3;
    uint base4;
#endif
}
params;

#ifdef ZIZIR_DRIVER_FORM
#define BASE0 params.base0
#define BASE1 params.base1
#define BASE2 params.base2
#define BASE3 params.base3
#define BASE4 params.base4
#else
#define BASE0 0u
#define BASE1 0u
#define BASE2 0u
#define BASE3 0u
#define BASE4 0u
#endif

#define A(i) a[BASE0 + (i)]
#define B(i) b[BASE1 + (i)]
#define C(i) c[BASE2 + (i)]
#define D(i) d[BASE3 + (i)]
#define E(i) e[BASE4 + (i)]

float load_binding(uint which, uint i) {
    if (which == 0u) return A(i);
    if (which == 1u) return B(i);
    if (which == 2u) return C(i);
    if (which == 3u) return D(i);
    return E(i);
}

void store_binding(uint which, uint i, float v) {
    if (which == 0u) A(i) = v;
    else if (which == 1u) B(i) = v;
    else if (which == 2u) C(i) = v;
    else if (which == 3u) D(i) = v;
    else E(i) = v;
}

float sigmoid_of(float v) {
    precise float den = 1.0 + exp(-v);
    return 1.0 / den;
}

// Chebyshev-fitted complementary error function (Numerical Recipes), evaluated in float.
float erf_fp32(float x) {
    precise float z = abs(x);
    precise float t = 1.0 / (1.0 + 0.5 * z);
    precise float p = 0.17087277;
    p = -0.82215223 + t * p;
    p = 1.48851587 + t * p;
    p = -1.13520398 + t * p;
    p = 0.27886807 + t * p;
    p = -0.18628806 + t * p;
    p = 0.09678418 + t * p;
    p = 0.37409196 + t * p;
    p = 1.00002368 + t * p;
    p = -1.26551223 + t * p;
    precise float r = t * exp(-z * z + p);
    precise float y = 1.0 - r;
    return x > 0.0 ? y : (x < 0.0 ? -y : 0.0);
}

float exact_gelu(float v) {
    precise float half_v = 0.5 * v;
    precise float r = half_v * (1.0 + erf_fp32(v * 0.70710677));
    return r;
}
