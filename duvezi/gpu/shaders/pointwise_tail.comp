#version 450
#extension GL_GOOGLE_include_directive : require
// Pointwise tail: a plain 1x1 convolution with bias and no activation, four outputs per
// invocation; the compiler may fuse each multiply-add.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "common.glsl"

void main() {
    uint plane = params.right_repeat, in_ch = params.right_per_batch,
         out_ch = params.right_batch_stride;
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || index >= params.count || plane == 0u || in_ch == 0u ||
        out_ch == 0u)
        return;
    for (uint k = 0u; k < 4u && index + k < params.count; ++k) {
        uint o = (index + k) / plane, s = (index + k) % plane;
        if (o >= out_ch) return;
        float v = C(o);
        for (uint i = 0u; i < in_ch; ++i)
            v += A(batch * in_ch * plane + i * plane + s) * B(o * in_ch + i);
        D(batch * params.count + index + k) = v;
    }
}
