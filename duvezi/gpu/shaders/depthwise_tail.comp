#version 450
#extension GL_GOOGLE_include_directive : require
// Depthwise tail: one workgroup of 128 invocations per channel, no activation. Invocations
// walk the channel's positions in steps of 128, so planes larger than a workgroup are covered.

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "common.glsl"

void main() {
    uint kh = params.operation0, kw = params.operation1;
    uint sh = params.operation2, sw = params.operation3;
    uint out_w = params.steps, in_h = params.right_repeat, in_w = params.right_per_batch,
         out_h = params.right_batch_stride;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || kh == 0u || kw == 0u || sh == 0u || sw == 0u ||
        out_w == 0u || in_h == 0u || in_w == 0u || out_h == 0u)
        return;
    uint plane = out_h * out_w;
    uint channels = params.count / plane;
    uint ch = gl_WorkGroupID.x;
    if (ch >= channels) return;
    uint pad_top = (params.mode >> 16) & 0xFFu, pad_left = (params.mode >> 24) & 0xFFu;
    uint in_base = (batch * channels + ch) * in_h * in_w;
    for (uint pos = gl_LocalInvocationID.x; pos < plane; pos += 128u) {
        uint oy = pos / out_w, ox = pos % out_w;
        int y0 = int(oy * sh) - int(pad_top);
        int x0 = int(ox * sw) - int(pad_left);
        float v = C(ch);
        for (uint ky = 0u; ky < kh; ++ky) {
            int y = y0 + int(ky);
            if (y < 0 || y >= int(in_h)) continue;
            for (uint kx = 0u; kx < kw; ++kx) {
                int x = x0 + int(kx);
                if (x < 0 || x >= int(in_w)) continue;
                v += A(in_base + uint(y) * in_w + uint(x)) * B((ch * kh + ky) * kw + kx);
            }
        }
        D(batch * params.count + ch * plane + pos) = v;
    }
}
