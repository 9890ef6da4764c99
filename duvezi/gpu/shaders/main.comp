#version 450
#extension GL_GOOGLE_include_directive : require
// The main compute program: every device operator dispatches one of its modes, chosen by the
// low 16 bits of the mode word. Products and sums of accumulations are `precise` so that the
// results do not depend on whether the compiler would fuse multiply-adds.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "common.glsl"

shared float wg_lo[4096];
shared float wg_hi[4096];

uint g_mode;

const float kLowest = -3.4028235e38;

float apply_binary_scalar(float l, float r, uint op) {
    precise float v;
    if (op == 0u) v = l + r;
    else if (op == 1u) v = l - r;
    else if (op == 2u) v = l * r;
    else v = l / r;
    return v;
}

float chain_value(float l, float r) {
    float v = apply_binary_scalar(l, r, params.operation0);
    if (params.steps > 1u) v = apply_binary_scalar(v, r, params.operation1);
    if (params.steps > 2u) v = apply_binary_scalar(v, r, params.operation2);
    if (params.steps > 3u) v = apply_binary_scalar(v, r, params.operation3);
    return v;
}

void ctc_store_best(uint lane, uint value) { wg_lo[256u + lane] = uintBitsToFloat(value); }
uint ctc_load_best(uint lane) { return floatBitsToUint(wg_lo[256u + lane]); }

// ---- element-wise ----

void mode_binary_inplace() {
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (index >= params.count || batch >= params.batches) return;
    uint offset = batch * params.count + index;
    uint rhs_base = params.right_batch_stride == 0u ? 0u : batch * params.right_batch_stride;
    uint rr = params.right_repeat;
    if (rr == 1u && index + 4u <= params.count) {
        for (uint j = 0u; j < 4u; ++j) A(offset + j) = chain_value(A(offset + j), B(offset + j));
    } else if (rr >= 4u && index + 4u <= params.count && (index % rr) + 4u <= rr) {
        float r = B(rhs_base + index / rr);
        for (uint j = 0u; j < 4u; ++j) A(offset + j) = chain_value(A(offset + j), r);
    } else {
        for (uint j = 0u; j < 4u; ++j) {
            if (index + j >= params.count) break;
            float r = rr == 1u ? B(offset + j) : B(rhs_base + (index + j) / rr);
            A(offset + j) = chain_value(A(offset + j), r);
        }
    }
}

// Per-channel affine of the host-pointer operators: v * scale + shift, then (modes 2 and 8)
// Swish, then (mode 8) the binary operation with the second tensor in D.
void mode_host_channel_affine(uint low) {
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (index >= params.count || batch >= params.batches) return;
    uint offset = batch * params.count + index;
    uint base = params.right_batch_stride == 0u ? 0u : batch * params.right_batch_stride;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint k = base + (index + j) / params.right_repeat;
        precise float scaled = A(offset + j) * B(k);
        precise float v = scaled + C(k);
        if (low != 1u) {
            precise float den = 1.0 + exp(-v);
            v = v / den;
        }
        if (low == 8u) v = apply_binary_scalar(v, D(offset + j), params.operation0);
        A(offset + j) = v;
    }
}

float unary_value(float v, uint op, float alpha, float beta) {
    precise float r;
    if (op == 0u) r = max(v, 0.0);
    else if (op == 1u) r = sigmoid_of(v);
    else if (op == 2u) r = v * sigmoid_of(v);
    else if (op == 3u) r = clamp(alpha * v + beta, 0.0, 1.0);
    else if (op == 4u) r = v * clamp(alpha * v + beta, 0.0, 1.0);
    else if (op == 5u) r = exact_gelu(v);
    else if (op == 6u) r = sqrt(v);
    else r = v * v;
    return r;
}

void mode_unary_inplace() {
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || index >= params.count) return;
    float alpha = uintBitsToFloat(params.operation1);
    float beta = uintBitsToFloat(params.operation2);
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint i = batch * params.count + index + j;
        A(i) = unary_value(A(i), params.operation0, alpha, beta);
    }
}

void mode_channel_affine(uint kind) {
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || index >= params.count || params.right_repeat == 0u ||
        params.right_per_batch == 0u)
        return;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint ch = (index + j) / params.right_repeat;
        uint i = batch * params.count + index + j;
        precise float v = A(i) * B(ch) + C(ch);
        if (kind == 45u) v = v * sigmoid_of(v);
        if (kind == 66u) v = v * clamp(v / 6.0 + 0.5, 0.0, 1.0);
        A(i) = v;
    }
}

void mode_binary_broadcast() {
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || index >= params.count || params.right_repeat == 0u ||
        params.right_per_batch == 0u)
        return;
    uint rhs_base = params.right_batch_stride == 0u ? 0u : batch * params.right_batch_stride;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint i = batch * params.count + index + j;
        D(i) = apply_binary_scalar(A(i), B(rhs_base + (index + j) / params.right_repeat),
                                   params.operation0);
    }
}

void mode_concat_axis() {
    uint l0 = params.operation0, l1 = params.operation1, l2 = params.operation2,
         l3 = params.operation3;
    uint outer = params.steps, inner = params.right_repeat;
    uint total_axis = l0 + l1 + l2 + l3;
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= params.count || outer == 0u || inner == 0u || total_axis == 0u ||
        params.count != outer * total_axis * inner)
        return;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint dst = index + j;
        uint group = dst / (total_axis * inner);
        uint local_index = dst - group * total_axis * inner;
        uint axis = local_index / inner;
        uint within = local_index - axis * inner;
        float v;
        if (axis < l0) v = A((group * l0 + axis) * inner + within);
        else if (axis < l0 + l1) v = B((group * l1 + axis - l0) * inner + within);
        else if (axis < l0 + l1 + l2) v = C((group * l2 + axis - l0 - l1) * inner + within);
        else v = E((group * l3 + axis - l0 - l1 - l2) * inner + within);
        D(dst) = v;
    }
}

void mode_nearest_upsample() {
    uint ch = params.operation0, h = params.operation1, w = params.operation2;
    uint sh = params.operation3, sw = params.steps;
    uint index = gl_GlobalInvocationID.x * 4u;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || index >= params.count || ch == 0u || h == 0u || w == 0u ||
        sh == 0u || sw == 0u)
        return;
    uint plane = (h * sh) * (w * sw);
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint o = index + j;
        uint channel = o / plane;
        uint rest = o - channel * plane;
        uint oy = rest / (w * sw);
        uint ox = rest - oy * (w * sw);
        D(batch * params.count + o) = A((batch * ch + channel) * h * w + (oy / sh) * w + ox / sw);
    }
}

void mode_flat_copy() {
    uint index = gl_GlobalInvocationID.x * 4u;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) D(index + j) = A(index + j);
}

// ---- image front end ----

uint rgb_byte(uint i) { return (a_words[BASE0 + (i >> 2)] >> (8u * (i & 3u))) & 0xFFu; }

void mode_rgb_resize(uint which) {
    uint source_w = params.operation0, source_h = params.operation1;
    uint left = params.operation2, top = params.operation3;
    uint region_w = params.steps, region_h = params.right_repeat;
    uint out_w = params.right_per_batch, out_h = params.right_batch_stride;
    uint content_w = g_mode >> 16;
    if (content_w == 0u || content_w > out_w) content_w = out_w;
    uint plane = out_w * out_h;
    uint index = gl_GlobalInvocationID.x * 4u;
    uint image = gl_GlobalInvocationID.y;
    if (image >= params.batches || index >= params.count || source_w == 0u || source_h == 0u ||
        region_w == 0u || region_h == 0u || out_w == 0u || out_h == 0u ||
        params.count != 3u * plane)
        return;
    uint source_base = image * source_w * source_h * 3u;
    uint output_base = image * params.count;
    bool custom = (g_mode & 0x8000u) != 0u;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint o = index + j;
        uint ch = o / plane;
        uint s = o - ch * plane;
        uint oy = s / out_w;
        uint ox = s - oy * out_w;
        if (ox >= content_w) {
            D(output_base + o) = 0.0;
            continue;
        }
        precise float fx = ((float(ox) + 0.5) * float(region_w)) / float(content_w) - 0.5;
        precise float fy = ((float(oy) + 0.5) * float(region_h)) / float(out_h) - 0.5;
        int x_floor = int(floor(fx));
        int y_floor = int(floor(fy));
        int x0 = clamp(x_floor, 0, int(region_w) - 1);
        int y0 = clamp(y_floor, 0, int(region_h) - 1);
        int x1 = min(x0 + 1, int(region_w) - 1);
        int y1 = min(y0 + 1, int(region_h) - 1);
        precise float dx = fx - float(x_floor);
        precise float dy = fy - float(y_floor);
        uint row0 = (top + uint(y0)) * source_w + left;
        uint row1 = (top + uint(y1)) * source_w + left;
        uint channel_byte = 2u - ch;
        float s00 = float(rgb_byte(source_base + (row0 + uint(x0)) * 3u + channel_byte));
        float s01 = float(rgb_byte(source_base + (row0 + uint(x1)) * 3u + channel_byte));
        float s10 = float(rgb_byte(source_base + (row1 + uint(x0)) * 3u + channel_byte));
        float s11 = float(rgb_byte(source_base + (row1 + uint(x1)) * 3u + channel_byte));
        precise float upper = s00 * (1.0 - dx) + s01 * dx;
        precise float lower = s10 * (1.0 - dx) + s11 * dx;
        precise float v = upper * (1.0 - dy) + lower * dy;
        float sample_value = float(clamp(int(v + 0.5), 0, 255));
        float scale, offset;
        if (custom) {
            scale = E(2u * ch);
            offset = E(2u * ch + 1u);
        } else if (which == 47u) {
            scale = 0.00784313772;
            offset = -1.0;
        } else {
            scale = ch == 0u ? 0.0171247534 : (ch == 1u ? 0.0175070036 : 0.0174291935);
            offset = ch == 0u ? -2.11790395 : (ch == 1u ? -2.03571439 : -1.80444443);
        }
        precise float r = sample_value * scale + offset;
        D(output_base + o) = r;
    }
}

// ---- detection post-processing ----

void mode_threshold_mask() {
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= params.count) return;
    float threshold = uintBitsToFloat(params.operation0);
    for (uint j = 0u; j < 4u && index + j < params.count; ++j)
        D(index + j) = A(index + j) > threshold ? 1.0 : 0.0;
}

bool box_before(uint r, uint q) {
    float ry = C(1u + 5u * r + 1u), qy = C(1u + 5u * q + 1u);
    float rx = C(1u + 5u * r), qx = C(1u + 5u * q);
    return abs(ry - qy) < 10.0 ? rx < qx : ry < qy;
}

void mode_db_postprocess() {
    if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u) return;
    uint H = params.right_repeat, W = params.right_per_batch;
    uint page_w = params.operation3, page_h = params.steps;
    uint capacity = params.right_batch_stride;
    uint total = params.count;
    if (H == 0u || W == 0u || page_w == 0u || page_h == 0u || total != H * W || capacity == 0u)
        return;
    float threshold = uintBitsToFloat(params.operation0);
    float box_threshold = uintBitsToFloat(params.operation1);
    float unclip = uintBitsToFloat(params.operation2);
    bool dilate = params.batches == 2u;
    for (uint i = 0u; i < total; ++i) {
        bool on = A(i) > threshold;
        if (!on && dilate) {
            uint x = i % W, y = i / W;
            if (x > 0u && A(i - 1u) > threshold) on = true;
            if (y > 0u && A(i - W) > threshold) on = true;
            if (x > 0u && y > 0u && A(i - W - 1u) > threshold) on = true;
        }
        B(i) = on ? 1.0 : 0.0;
    }
    uint stored = 0u;
    for (uint start = 0u; start < total; ++start) {
        if (B(start) != 1.0) continue;
        B(start) = 2.0;
        B(total) = float(start);
        uint head = 0u, tail = 1u;
        uint min_x = W, max_x = 0u, min_y = H, max_y = 0u;
        while (head < tail) {
            uint idx = uint(B(total + head));
            head++;
            B(idx) = 3.0;
            uint x = idx % W, y = idx / W;
            min_x = min(min_x, x);
            max_x = max(max_x, x);
            min_y = min(min_y, y);
            max_y = max(max_y, y);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    int nx = int(x) + dx, ny = int(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= int(W) || ny >= int(H)) continue;
                    uint n = uint(ny) * W + uint(nx);
                    if (B(n) == 1.0) {
                        B(n) = 2.0;
                        B(total + tail) = float(n);
                        tail++;
                    }
                }
            }
        }
        for (uint q = 0u; q < tail; ++q) B(uint(B(total + q))) = 0.0;
        uint bw = max_x - min_x + 1u, bh = max_y - min_y + 1u;
        if (min(bw, bh) < 3u) continue;
        precise float sum = 0.0;
        for (uint y = min_y; y <= max_y; ++y)
            for (uint x = min_x; x <= max_x; ++x) sum = sum + A(y * W + x);
        precise float score = sum / float(bw * bh);
        if (score < box_threshold) continue;
        precise float expand =
            ((unclip * float(bw)) * float(bh)) / (2.0 * (float(bw) + float(bh)));
        precise float x0 = float(min_x) - expand;
        precise float x1 = float(max_x) + expand;
        precise float y0 = float(min_y) - expand;
        precise float y1 = float(max_y) + expand;
        if (min(x1 - x0, y1 - y0) < 5.0 || stored >= capacity) continue;
        uint base = 1u + 5u * stored;
        precise float sx0 = (x0 * float(page_w)) / float(W);
        precise float sy0 = (y0 * float(page_h)) / float(H);
        precise float sx1 = (x1 * float(page_w)) / float(W);
        precise float sy1 = (y1 * float(page_h)) / float(H);
        C(base) = sx0;
        C(base + 1u) = sy0;
        C(base + 2u) = sx1;
        C(base + 3u) = sy1;
        C(base + 4u) = score;
        stored++;
    }
    // Reading order by insertion sort; the comparison is not transitive, so this exact
    // procedure defines the order. Position `stored` (past the records) holds the moving one.
    for (uint i = 1u; i < stored; ++i) {
        float moving[5];
        for (uint f = 0u; f < 5u; ++f) moving[f] = C(1u + 5u * i + f);
        uint j = i;
        while (j > 0u) {
            float qy = C(1u + 5u * (j - 1u) + 1u), qx = C(1u + 5u * (j - 1u));
            bool before = abs(moving[1] - qy) < 10.0 ? moving[0] < qx : moving[1] < qy;
            if (!before) break;
            for (uint f = 0u; f < 5u; ++f) C(1u + 5u * j + f) = C(1u + 5u * (j - 1u) + f);
            j--;
        }
        for (uint f = 0u; f < 5u; ++f) C(1u + 5u * j + f) = moving[f];
    }
    C(0u) = float(stored);
}

// ---- CTC top-1 ----

void mode_ctc_top1() {
    uint rows = params.operation0, classes = params.operation1;
    bool softmax = (g_mode & 0x80000000u) != 0u;
    bool swapped = (g_mode & 0x20000000u) != 0u;
    if ((g_mode & 0x40000000u) != 0u) {
        uint g = gl_WorkGroupID.x;
        uint l = gl_LocalInvocationID.x;
        if (g >= rows || classes == 0u) return;
        uint in_binding = swapped ? 3u : 0u;
        uint out_binding = swapped ? 0u : 3u;
        float best = kLowest;
        uint best_index = 0xFFFFFFFFu;
        for (uint cl = l; cl < classes; cl += 256u) {
            float v = load_binding(in_binding, g * classes + cl);
            if (v > best || (v == best && cl < best_index)) {
                best = v;
                best_index = cl;
            }
        }
        wg_lo[l] = best;
        ctc_store_best(l, best_index);
        barrier();
        for (uint width = 128u; width >= 1u; width >>= 1) {
            if (l < width) {
                float other = wg_lo[l + width];
                uint other_index = ctc_load_best(l + width);
                if (other > wg_lo[l] || (other == wg_lo[l] && other_index < ctc_load_best(l))) {
                    wg_lo[l] = other;
                    ctc_store_best(l, other_index);
                }
            }
            barrier();
        }
        if (!softmax) {
            if (l == 0u) {
                store_binding(out_binding, g, float(ctc_load_best(0u)));
                E(g) = wg_lo[0];
            }
            return;
        }
        float m = wg_lo[0];
        precise float s = 0.0;
        for (uint cl = l; cl < classes; cl += 256u)
            s = s + exp(load_binding(in_binding, g * classes + cl) - m);
        wg_hi[l] = s;
        barrier();
        for (uint width = 128u; width >= 1u; width >>= 1) {
            if (l < width) {
                precise float t = wg_hi[l] + wg_hi[l + width];
                wg_hi[l] = t;
            }
            barrier();
        }
        if (l == 0u) {
            store_binding(out_binding, g, float(ctc_load_best(0u)));
            E(g) = 1.0 / wg_hi[0];
        }
        return;
    }
    uint r = gl_GlobalInvocationID.x;
    if (r >= rows || classes == 0u) return;
    uint best_index = 0u;
    float best = A(r * classes);
    for (uint cl = 1u; cl < classes; ++cl) {
        float v = A(r * classes + cl);
        if (v > best) {
            best = v;
            best_index = cl;
        }
    }
    D(r) = float(best_index);
    if (softmax) {
        precise float s = 0.0;
        for (uint cl = 0u; cl < classes; ++cl) s = s + exp(A(r * classes + cl) - best);
        E(r) = 1.0 / s;
    } else {
        E(r) = best;
    }
}

// ---- rows, layout, reductions ----

void layer_norm_row(uint r, uint w) {
    float eps = uintBitsToFloat(params.operation2);
    uint base = r * w;
    precise float sum = 0.0;
    for (uint i = 0u; i < w; ++i) sum = sum + A(base + i);
    precise float mean = sum / float(w);
    precise float var_sum = 0.0;
    for (uint i = 0u; i < w; ++i) {
        precise float dv = A(base + i) - mean;
        var_sum = var_sum + dv * dv;
    }
    precise float variance = var_sum / float(w);
    precise float den = sqrt(variance + eps);
    for (uint i = 0u; i < w; ++i) {
        precise float v = ((A(base + i) - mean) / den) * B(i) + C(i);
        A(base + i) = v;
    }
}

void mode_layer_norm_rows() {
    uint w = params.operation1;
    if (w == 0u) return;
    if (params.operation3 != 0u) {
        uint r = gl_GlobalInvocationID.x;
        if (r >= params.operation0) return;
        layer_norm_row(r, w);
    } else {
        uint r = gl_WorkGroupID.x;
        if (r >= params.operation0 || gl_LocalInvocationID.x != 0u) return;
        layer_norm_row(r, w);
    }
}

void softmax_stats(uint base, uint w, out float m, out float inv) {
    m = A(base);
    for (uint i = 1u; i < w; ++i) m = max(m, A(base + i));
    precise float s = 0.0;
    for (uint i = 0u; i < w; ++i) s = s + exp(A(base + i) - m);
    inv = 1.0 / s;
}

void mode_softmax_rows() {
    uint w = params.operation1;
    if (w == 0u) return;
    if (params.operation3 != 0u) {
        uint r = gl_GlobalInvocationID.x;
        if (r >= params.operation0) return;
        float m, inv;
        softmax_stats(r * w, w, m, inv);
        for (uint i = 0u; i < w; ++i) {
            precise float v = exp(A(r * w + i) - m) * inv;
            A(r * w + i) = v;
        }
        return;
    }
    uint r = gl_WorkGroupID.x;
    uint l = gl_LocalInvocationID.x;
    if (r >= params.operation0) return;
    if (l == 0u) {
        float m, inv;
        softmax_stats(r * w, w, m, inv);
        wg_lo[0] = m;
        wg_lo[1] = inv;
    }
    barrier();
    float m = wg_lo[0], inv = wg_lo[1];
    for (uint i = l; i < w; i += 256u) {
        precise float v = exp(A(r * w + i) - m) * inv;
        A(r * w + i) = v;
    }
}

void mode_transpose4d() {
    uint dims[4] = uint[4](params.operation0, params.operation1, params.operation2,
                           params.operation3);
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= params.count || dims[0] == 0u || dims[1] == 0u || dims[2] == 0u ||
        dims[3] == 0u)
        return;
    uint perm[4];
    uint out_shape[4];
    for (uint k = 0u; k < 4u; ++k) {
        perm[k] = (params.steps >> (2u * k)) & 3u;
        out_shape[k] = dims[perm[k]];
    }
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint rest = index + j;
        uint coord[4];
        for (int k = 3; k >= 0; --k) {
            coord[k] = rest % out_shape[k];
            rest /= out_shape[k];
        }
        uint in_coord[4];
        for (uint k = 0u; k < 4u; ++k) in_coord[perm[k]] = coord[k];
        D(index + j) =
            A(((in_coord[0] * dims[1] + in_coord[1]) * dims[2] + in_coord[2]) * dims[3] +
              in_coord[3]);
    }
}

void mode_qkv_split() {
    uint n_count = params.operation0, t_count = params.operation1, h_count = params.operation2,
         d_count = params.operation3;
    if (n_count == 0u || t_count == 0u || h_count == 0u || d_count == 0u) return;
    uint total = n_count * t_count * h_count * d_count;
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= total) return;
    for (uint j = 0u; j < 4u && index + j < total; ++j) {
        uint i = index + j;
        uint f = i % d_count;
        uint r = i / d_count;
        uint t = r % t_count;
        r /= t_count;
        uint h = r % h_count;
        uint n = r / h_count;
        uint source = (((n * t_count + t) * 3u) * h_count + h) * d_count + f;
        uint target = ((n * h_count + h) * t_count + t) * d_count + f;
        D(target) = A(source);
        E(target) = A(source + h_count * d_count);
        C(target) = A(source + 2u * h_count * d_count);
    }
}

void mode_spatial_mean() {
    uint planes = params.operation0, plane_size = params.operation1;
    bool masked = params.operation3 == 1u;
    if (params.operation2 == 1u) {
        uint g = gl_WorkGroupID.x;
        uint l = gl_LocalInvocationID.x;
        if (g >= planes || plane_size == 0u) return;
        precise float s = 0.0;
        for (uint i = l; i < plane_size; i += 256u) s = s + A(g * plane_size + i);
        wg_lo[l] = s;
        barrier();
        for (uint width = 128u; width >= 1u; width >>= 1) {
            if (l < width) {
                precise float t = wg_lo[l] + wg_lo[l + width];
                wg_lo[l] = t;
            }
            barrier();
        }
        if (l == 0u) {
            precise float divisor =
                masked ? B(g / params.steps) * float(params.right_repeat) : float(plane_size);
            D(g) = wg_lo[0] / divisor;
        }
        return;
    }
    uint g = gl_GlobalInvocationID.x;
    if (g >= planes || plane_size == 0u) return;
    precise float s = 0.0;
    for (uint i = 0u; i < plane_size; ++i) s = s + A(g * plane_size + i);
    precise float divisor =
        masked ? B(g / params.steps) * float(params.right_repeat) : float(plane_size);
    D(g) = s / divisor;
}

void mode_mask_width() {
    uint w = params.operation0, per_batch = params.operation1, min_w = params.operation2;
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= params.count || w == 0u || per_batch == 0u || w <= min_w) return;
    uint span = w - min_w;
    for (uint j = 0u; j < 4u && index + j < params.count; ++j) {
        uint row = (index + j) / span;
        uint i = row * w + min_w + (index + j - row * span);
        if (float(i % w) >= B(i / per_batch)) D(i) = 0.0;
    }
}

// ---- pointwise convolutions ----

float pointwise_epilogue(float v, uint m, bool tiled) {
    float alpha = uintBitsToFloat(params.operation0);
    float beta = uintBitsToFloat(params.operation1);
    precise float r = v;
    if (m == 4u || m == 6u) r = max(r, 0.0);
    if (m == 7u || m == 9u) {
        if (tiled) r = r * sigmoid_of(r);
        else r = r / (1.0 + exp(-r));
    }
    if (m == 10u) r = sigmoid_of(r);
    if (m == 11u) r = tiled ? clamp(r * alpha + beta, 0.0, 1.0) : clamp(alpha * r + beta, 0.0, 1.0);
    if (m == 12u)
        r = tiled ? r * clamp(r * alpha + beta, 0.0, 1.0) : r * clamp(alpha * r + beta, 0.0, 1.0);
    if (m == 55u) r = exact_gelu(r);
    return r;
}

void mode_pointwise(uint m) {
    uint in_ch = params.right_per_batch, plane = params.right_repeat,
         out_ch = params.right_batch_stride;
    bool residual = m == 5u || m == 6u || m == 9u;
    uint batch = gl_WorkGroupID.y;
    if (in_ch == 0u || plane == 0u || out_ch == 0u) return;
    if (in_ch <= 1024u) {
        uint gpc = (plane + 255u) / 256u;
        uint block = gl_WorkGroupID.x / gpc;
        uint spatial_block = gl_WorkGroupID.x % gpc;
        uint first = 4u * block;
        uint l = gl_LocalInvocationID.x;
        for (uint idx = l; idx < 4u * in_ch; idx += 256u) {
            uint o = first + idx / in_ch;
            if (o < out_ch) wg_lo[idx] = B(o * in_ch + idx % in_ch);
        }
        barrier();
        uint lane = l / 64u;
        uint o = first + lane;
        uint s = 256u * spatial_block + 4u * (l % 64u);
        if (o >= out_ch || s >= plane || batch >= params.batches) return;
        uint in_base = batch * in_ch * plane;
        uint out_index = batch * params.count + o * plane + s;
        uint n = min(4u, plane - s);
        for (uint k = 0u; k < n; ++k) {
            precise float acc = C(o);
            for (uint i = 0u; i < in_ch; ++i)
                acc = acc + A(in_base + i * plane + s + k) * wg_lo[lane * in_ch + i];
            precise float v = acc;
            if (residual) v = v + E(out_index + k);
            D(out_index + k) = pointwise_epilogue(v, m, true);
        }
        return;
    }
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= params.count || batch >= params.batches) return;
    uint in_base = batch * in_ch * plane;
    for (uint k = 0u; k < 4u && index + k < params.count; ++k) {
        uint o = (index + k) / plane;
        uint s = (index + k) % plane;
        uint out_index = batch * params.count + index + k;
        precise float acc = C(o);
        if (residual) acc = acc + E(out_index);
        for (uint i = 0u; i < in_ch; ++i) acc = acc + A(in_base + i * plane + s) * B(o * in_ch + i);
        D(out_index) = pointwise_epilogue(acc, m, false);
    }
}

void mode_expand_gelu_project_add() {
    uint channels = params.operation0, hidden = params.operation1, plane = params.operation2;
    uint batch = gl_WorkGroupID.y;
    if (channels == 0u || hidden == 0u || plane == 0u || hidden > 256u ||
        batch >= params.batches)
        return;
    uint tile = min(16u, 4096u / hidden);
    uint tiles = (plane + tile - 1u) / tile;
    if (gl_WorkGroupID.x >= tiles) return;
    uint p0 = gl_WorkGroupID.x * tile;
    uint n = min(tile, plane - p0);
    uint l = gl_LocalInvocationID.x;
    uint base = batch * channels * plane;
    for (uint task = l; task < hidden * n; task += 256u) {
        uint h = task / n, t = task % n;
        precise float acc = C(h);
        for (uint i = 0u; i < channels; ++i)
            acc = acc + A(base + i * plane + p0 + t) * B(h * channels + i);
        wg_hi[h * tile + t] = exact_gelu(acc);
    }
    barrier();
    for (uint task = l; task < channels * n; task += 256u) {
        uint o = task / n, t = task % n;
        precise float acc = C(hidden + o);
        for (uint h = 0u; h < hidden; ++h) acc = acc + wg_hi[h * tile + t] * E(o * hidden + h);
        acc = acc + A(base + o * plane + p0 + t);
        D(base + o * plane + p0 + t) = acc;
    }
}

// ---- depthwise convolutions ----

float depthwise_sum(uint in_base, uint ch, uint oy, uint ox, uint pad_top, uint pad_left,
                    bool filter_shared) {
    uint kh = params.operation0, kw = params.operation1;
    uint sh = params.operation2, sw = params.operation3;
    uint in_h = params.right_repeat, in_w = params.right_per_batch;
    precise float v = C(ch);
    int y0 = int(oy * sh) - int(pad_top);
    int x0 = int(ox * sw) - int(pad_left);
    for (uint ky = 0u; ky < kh; ++ky) {
        int y = y0 + int(ky);
        if (y < 0 || y >= int(in_h)) continue;
        for (uint kx = 0u; kx < kw; ++kx) {
            int x = x0 + int(kx);
            if (x < 0 || x >= int(in_w)) continue;
            float w = filter_shared ? wg_lo[ky * kw + kx] : B((ch * kh + ky) * kw + kx);
            v = v + A(in_base + (ch * in_h + uint(y)) * in_w + uint(x)) * w;
        }
    }
    return v;
}

void mode_depthwise(uint m) {
    uint kh = params.operation0, kw = params.operation1;
    uint sh = params.operation2, sw = params.operation3;
    uint out_w = params.steps, in_h = params.right_repeat, in_w = params.right_per_batch,
         out_h = params.right_batch_stride;
    uint pad_top = (g_mode >> 16) & 0xFFu, pad_left = (g_mode >> 24) & 0xFFu;
    uint batch = gl_WorkGroupID.y;
    if (batch >= params.batches || kh == 0u || kw == 0u || sh == 0u || sw == 0u ||
        out_w == 0u || in_h == 0u || in_w == 0u || out_h == 0u)
        return;
    uint plane = out_h * out_w;
    uint channels = params.count / plane;
    uint in_base = batch * channels * in_h * in_w;
    if (plane >= 1024u) {
        uint groups_per_channel = (plane + 1023u) / 1024u;
        uint ch = gl_WorkGroupID.x / groups_per_channel;
        if (ch >= channels) return;
        bool shared_filter = kh * kw <= 256u;
        if (shared_filter) {
            for (uint i = gl_LocalInvocationID.x; i < kh * kw; i += 256u)
                wg_lo[i] = B(ch * kh * kw + i);
            barrier();
        }
        uint first = 1024u * (gl_WorkGroupID.x % groups_per_channel) + 4u * gl_LocalInvocationID.x;
        for (uint k = 0u; k < 4u; ++k) {
            uint pos = first + k;
            if (pos >= plane) break;
            float v = depthwise_sum(in_base, ch, pos / out_w, pos % out_w, pad_top, pad_left,
                                    shared_filter);
            precise float r = v;
            if (m == 20u) r = max(r, 0.0);
            if (m == 21u) r = r / (1.0 + exp(-r));
            if (m == 22u) r = r * clamp(r / 6.0 + 0.5, 0.0, 1.0);
            D(batch * params.count + ch * plane + pos) = r;
        }
        return;
    }
    uint index = gl_GlobalInvocationID.x * 4u;
    for (uint k = 0u; k < 4u; ++k) {
        uint o = index + k;
        if (o >= params.count) break;
        uint ch = o / plane, pos = o % plane;
        float v = depthwise_sum(in_base, ch, pos / out_w, pos % out_w, pad_top, pad_left, false);
        precise float r = v;
        if (m == 20u) r = max(r, 0.0);
        if (m == 21u) r = r / (1.0 + exp(-r));
        if (m == 22u) r = r * clamp(r / 6.0 + 0.5, 0.0, 1.0);
        D(batch * params.count + o) = r;
    }
}

void mode_depthwise_scalar(uint m) {
    uint kh = params.operation0, kw = params.operation1;
    uint sh = params.operation2, sw = params.operation3;
    uint out_w = params.steps, in_h = params.right_repeat, in_w = params.right_per_batch,
         out_h = params.right_batch_stride;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || kh == 0u || kw == 0u || sh == 0u || sw == 0u ||
        out_w == 0u || in_h == 0u || in_w == 0u || out_h == 0u)
        return;
    uint plane = out_h * out_w;
    uint pad_top, pad_left, channel_begin;
    if (m == 53u) {
        pad_top = 1u;
        pad_left = 1u;
        channel_begin = g_mode >> 16;
    } else {
        pad_top = (g_mode >> 16) & 0xFFu;
        pad_left = (g_mode >> 24) & 0xFFu;
        channel_begin = 0u;
    }
    uint index = gl_GlobalInvocationID.x + channel_begin * plane;
    if (index >= params.count) return;
    uint channels = params.count / plane;
    uint in_base = batch * channels * in_h * in_w;
    uint ch = index / plane, pos = index % plane;
    D(batch * params.count + index) =
        depthwise_sum(in_base, ch, pos / out_w, pos % out_w, pad_top, pad_left, false);
}

void mode_depthwise3x3_pointwise(uint m) {
    uint channels = params.operation0, height = params.operation1, width = params.operation2,
         out_ch = params.operation3;
    uint batch = gl_WorkGroupID.y;
    if (channels == 0u || height == 0u || width == 0u || out_ch == 0u || channels > 256u ||
        batch >= params.batches)
        return;
    uint plane = height * width;
    uint tile = min(16u, 4096u / channels);
    if (gl_WorkGroupID.x >= (plane + tile - 1u) / tile) return;
    uint p0 = tile * gl_WorkGroupID.x;
    uint n = min(tile, plane - p0);
    uint l = gl_LocalInvocationID.x;
    uint in_base = batch * channels * plane;
    for (uint task = l; task < channels * n; task += 256u) {
        uint i = task / n, t = task % n;
        uint y = (p0 + t) / width, x = (p0 + t) % width;
        precise float acc = C(i);
        for (uint ky = 0u; ky < 3u; ++ky) {
            int yy = int(y) - 1 + int(ky);
            if (yy < 0 || yy >= int(height)) continue;
            for (uint kx = 0u; kx < 3u; ++kx) {
                int xx = int(x) - 1 + int(kx);
                if (xx < 0 || xx >= int(width)) continue;
                acc = acc + A(in_base + i * plane + uint(yy) * width + uint(xx)) *
                                B(9u * i + 3u * ky + kx);
            }
        }
        wg_hi[i * tile + t] = acc;
    }
    barrier();
    for (uint task = l; task < out_ch * n; task += 256u) {
        uint o = task / n, t = task % n;
        precise float acc = C(channels + o);
        for (uint i = 0u; i < channels; ++i) acc = acc + wg_hi[i * tile + t] * E(o * channels + i);
        float r = m == 63u ? exact_gelu(acc) : acc;
        D(batch * out_ch * plane + o * plane + p0 + t) = r;
    }
}

// ---- full convolutions ----

float conv_epilogue(float v, uint m) {
    precise float r = v;
    if (m == 15u || m == 51u) r = max(r, 0.0);
    if (m == 26u) r = r * sigmoid_of(r);
    if (m == 27u) r = sigmoid_of(r);
    if (m == 28u) r = r * clamp(r / 6.0 + 0.5, 0.0, 1.0);
    return r;
}

void mode_conv2d(uint m) {
    uint in_ch = params.operation0, in_h = params.operation1, in_w = params.operation2,
         out_h = params.operation3, out_w = params.steps;
    uint kh = params.right_repeat, kw = params.right_per_batch, stride = params.right_batch_stride;
    uint pad_top = (g_mode >> 16) & 0xFFu, pad_left = (g_mode >> 24) & 0xFFu;
    bool swapped = (g_mode & 0x8000u) != 0u;
    uint src = swapped ? 3u : 0u, dst = swapped ? 0u : 3u;
    uint batch = gl_WorkGroupID.y;
    if (batch >= params.batches || in_ch == 0u || in_h == 0u || in_w == 0u || out_h == 0u ||
        out_w == 0u || kh == 0u || kw == 0u || stride == 0u)
        return;
    uint plane = out_h * out_w;
    uint out_ch = params.count / plane;
    uint filter_len = in_ch * kh * kw;
    uint in_base = batch * in_ch * in_h * in_w;
    uint groups_per_block = (plane + 1023u) / 1024u;
    bool three = kh == 3u && kw == 3u;
    uint per_block = (three && 4u * filter_len <= 4096u) ? 4u : 1u;
    bool tiled = filter_len <= 4096u && plane >= 2048u && stride == 1u &&
                 gl_NumWorkGroups.x == groups_per_block * ((out_ch + per_block - 1u) / per_block);
    if (tiled) {
        uint block = gl_WorkGroupID.x / groups_per_block;
        uint oc = block * per_block;
        for (uint i = gl_LocalInvocationID.x; i < per_block * filter_len; i += 256u) {
            uint q = i / filter_len;
            wg_lo[i] = oc + q < out_ch ? B((oc + q) * filter_len + i % filter_len) : 0.0;
        }
        barrier();
        if (oc >= out_ch) return;
        bool interior_pads = three && pad_top == 1u && pad_left == 1u;
        uint first = 1024u * (gl_WorkGroupID.x % groups_per_block) + 4u * gl_LocalInvocationID.x;
        for (uint k = 0u; k < 4u; ++k) {
            uint pos = first + k;
            if (pos >= plane) break;
            uint oy = pos / out_w, ox = pos % out_w;
            precise float acc[4];
            for (uint q = 0u; q < 4u; ++q)
                acc[q] = (q < per_block && oc + q < out_ch) ? C(oc + q) : 0.0;
            if (interior_pads && oy > 0u && ox > 0u && oy + 1u < in_h && ox + 1u < in_w) {
                for (uint i = 0u; i < in_ch; ++i) {
                    uint base = in_base + (i * in_h + oy - 1u) * in_w + ox - 1u;
                    float win[9];
                    for (uint t = 0u; t < 9u; ++t)
                        win[t] = load_binding(src, base + (t / 3u) * in_w + t % 3u);
                    for (uint q = 0u; q < per_block; ++q) {
                        uint wb = q * filter_len + i * 9u;
                        precise float s = win[0] * wg_lo[wb];
                        for (uint t = 1u; t < 9u; ++t) s = s + win[t] * wg_lo[wb + t];
                        acc[q] = acc[q] + s;
                    }
                }
            } else {
                for (uint i = 0u; i < in_ch; ++i)
                    for (uint ky = 0u; ky < kh; ++ky) {
                        int y = int(oy) - int(pad_top) + int(ky);
                        if (y < 0 || y >= int(in_h)) continue;
                        for (uint kx = 0u; kx < kw; ++kx) {
                            int x = int(ox) - int(pad_left) + int(kx);
                            if (x < 0 || x >= int(in_w)) continue;
                            float v =
                                load_binding(src, in_base + (i * in_h + uint(y)) * in_w + uint(x));
                            for (uint q = 0u; q < per_block; ++q)
                                acc[q] = acc[q] + v * wg_lo[q * filter_len + (i * kh + ky) * kw + kx];
                        }
                    }
            }
            for (uint q = 0u; q < per_block; ++q)
                if (oc + q < out_ch)
                    store_binding(dst, batch * params.count + (oc + q) * plane + pos,
                                  conv_epilogue(acc[q], m));
        }
        return;
    }
    uint index = gl_GlobalInvocationID.x * 4u;
    for (uint k = 0u; k < 4u; ++k) {
        uint o = index + k;
        if (o >= params.count) break;
        uint oc = o / plane, pos = o % plane;
        uint oy = pos / out_w, ox = pos % out_w;
        precise float acc = C(oc);
        for (uint i = 0u; i < in_ch; ++i)
            for (uint ky = 0u; ky < kh; ++ky) {
                int y = int(oy * stride) - int(pad_top) + int(ky);
                if (y < 0 || y >= int(in_h)) continue;
                for (uint kx = 0u; kx < kw; ++kx) {
                    int x = int(ox * stride) - int(pad_left) + int(kx);
                    if (x < 0 || x >= int(in_w)) continue;
                    acc = acc + load_binding(src, in_base + (i * in_h + uint(y)) * in_w + uint(x)) *
                                    B(oc * filter_len + (i * kh + ky) * kw + kx);
                }
            }
        store_binding(dst, batch * params.count + o, conv_epilogue(acc, m));
    }
}

void mode_conv3x3_spatial(uint m) {
    uint in_ch = params.operation0, in_h = params.operation1, in_w = params.operation2,
         out_h = params.operation3, out_w = params.steps;
    uint stride = params.right_batch_stride;
    uint pad_top = (g_mode >> 16) & 0xFFu, pad_left = (g_mode >> 24) & 0xFFu;
    bool swapped = (g_mode & 0x8000u) != 0u;
    uint src = swapped ? 3u : 0u, dst = swapped ? 0u : 3u;
    uint batch = gl_WorkGroupID.y;
    if (batch >= params.batches || in_ch == 0u || in_h == 0u || in_w == 0u || out_h == 0u ||
        out_w == 0u || (stride != 1u && stride != 2u))
        return;
    uint plane = out_h * out_w;
    uint out_ch = params.count / plane;
    uint tiles_x = (out_w + 15u) / 16u, tiles_y = (out_h + 15u) / 16u;
    uint block = gl_WorkGroupID.x / (tiles_x * tiles_y);
    uint tile = gl_WorkGroupID.x % (tiles_x * tiles_y);
    uint tx = tile % tiles_x, ty = tile / tiles_x;
    uint oc0 = 4u * block;
    if (oc0 >= out_ch) return;
    uint l = gl_LocalInvocationID.x;
    uint side = 16u * stride + 2u;
    uint halo = side * side;
    int origin_y = int(16u * ty * stride) - int(pad_top);
    int origin_x = int(16u * tx * stride) - int(pad_left);
    uint filters = 4u * in_ch * 9u;
    uint in_base = batch * in_ch * in_h * in_w;
    uint oy = 16u * ty + l / 16u, ox = 16u * tx + l % 16u;
    bool inside = oy < out_h && ox < out_w;
    uint wy = (l / 16u) * stride, wx = (l % 16u) * stride;
    precise float acc[4];
    for (uint q = 0u; q < 4u; ++q) acc[q] = oc0 + q < out_ch ? C(oc0 + q) : 0.0;
    if (in_ch <= 3u && halo * in_ch <= 4096u) {
        for (uint i = l; i < filters; i += 256u) {
            uint q = i / (in_ch * 9u);
            wg_hi[i] = oc0 + q < out_ch ? B((oc0 + q) * in_ch * 9u + i % (in_ch * 9u)) : 0.0;
        }
        for (uint i = l; i < halo * in_ch; i += 256u) {
            uint ch = i / halo, r = i % halo;
            int y = origin_y + int(r / side), x = origin_x + int(r % side);
            wg_lo[i] = (y >= 0 && y < int(in_h) && x >= 0 && x < int(in_w))
                           ? load_binding(src, in_base + (ch * in_h + uint(y)) * in_w + uint(x))
                           : 0.0;
        }
        barrier();
        if (inside) {
            for (uint i = 0u; i < in_ch; ++i) {
                float win[9];
                for (uint t = 0u; t < 9u; ++t)
                    win[t] = wg_lo[i * halo + (wy + t / 3u) * side + wx + t % 3u];
                for (uint q = 0u; q < 4u; ++q) {
                    if (oc0 + q >= out_ch) break;
                    uint wb = (q * in_ch + i) * 9u;
                    precise float s = win[0] * wg_hi[wb];
                    for (uint t = 1u; t < 9u; ++t) s = s + win[t] * wg_hi[wb + t];
                    acc[q] = acc[q] + s;
                }
            }
        }
    } else {
        bool filters_shared = filters <= 4096u;
        if (filters_shared) {
            for (uint i = l; i < filters; i += 256u) {
                uint q = i / (in_ch * 9u);
                wg_lo[i] = oc0 + q < out_ch ? B((oc0 + q) * in_ch * 9u + i % (in_ch * 9u)) : 0.0;
            }
        }
        uint chunk = min(in_ch, 4096u / halo);
        for (uint c0 = 0u; c0 < in_ch; c0 += chunk) {
            uint cn = min(chunk, in_ch - c0);
            barrier();
            for (uint i = l; i < halo * cn; i += 256u) {
                uint ch = c0 + i / halo, r = i % halo;
                int y = origin_y + int(r / side), x = origin_x + int(r % side);
                wg_hi[i] = (y >= 0 && y < int(in_h) && x >= 0 && x < int(in_w))
                               ? load_binding(src, in_base + (ch * in_h + uint(y)) * in_w + uint(x))
                               : 0.0;
            }
            barrier();
            if (inside) {
                for (uint ci = 0u; ci < cn; ++ci) {
                    uint i = c0 + ci;
                    float win[9];
                    for (uint t = 0u; t < 9u; ++t)
                        win[t] = wg_hi[ci * halo + (wy + t / 3u) * side + wx + t % 3u];
                    for (uint q = 0u; q < 4u; ++q) {
                        if (oc0 + q >= out_ch) break;
                        uint wb = (q * in_ch + i) * 9u;
                        float w0 = filters_shared ? wg_lo[wb] : B((oc0 + q) * in_ch * 9u + i * 9u);
                        precise float s = win[0] * w0;
                        for (uint t = 1u; t < 9u; ++t) {
                            float wt = filters_shared ? wg_lo[wb + t]
                                                      : B((oc0 + q) * in_ch * 9u + i * 9u + t);
                            s = s + win[t] * wt;
                        }
                        acc[q] = acc[q] + s;
                    }
                }
            }
        }
    }
    if (!inside) return;
    for (uint q = 0u; q < 4u; ++q) {
        if (oc0 + q >= out_ch) break;
        store_binding(dst, batch * params.count + (oc0 + q) * plane + oy * out_w + ox,
                      conv_epilogue(acc[q], m));
    }
}

float transpose_activation(float v) {
    uint act = g_mode >> 16;
    if (act == 1u) return max(v, 0.0);
    if (act == 2u) return sigmoid_of(v);
    return v;
}

void mode_conv_transpose2x2(uint m) {
    uint in_ch = params.operation0, out_ch = params.operation1, in_h = params.operation2,
         in_w = params.operation3;
    uint batch = gl_WorkGroupID.y;
    if (batch >= params.batches || in_ch == 0u || out_ch == 0u || in_h == 0u || in_w == 0u)
        return;
    uint out_w = 2u * in_w, out_plane = 4u * in_h * in_w, in_plane = in_h * in_w;
    uint in_base = batch * in_ch * in_plane;
    if (m == 17u) {
        uint groups_per_channel = (out_plane + 1023u) / 1024u;
        uint oc = gl_WorkGroupID.x / groups_per_channel;
        bool valid = oc < out_ch && in_ch <= 1024u;
        for (uint i = gl_LocalInvocationID.x; i < 4u * in_ch && i < 4096u; i += 256u)
            wg_lo[i] = valid ? B(((i / 4u) * out_ch + oc) * 4u + i % 4u) : 0.0;
        barrier();
        if (!valid) return;
        uint first = 1024u * (gl_WorkGroupID.x % groups_per_channel) + 4u * gl_LocalInvocationID.x;
        for (uint k = 0u; k < 4u; ++k) {
            uint pos = first + k;
            if (pos >= out_plane) break;
            uint oy = pos / out_w, ox = pos % out_w;
            uint tap = 2u * (oy % 2u) + ox % 2u;
            precise float acc = C(oc);
            for (uint i = 0u; i < in_ch; ++i)
                acc = acc + A(in_base + i * in_plane + (oy / 2u) * in_w + ox / 2u) *
                                wg_lo[i * 4u + tap];
            D(batch * params.count + oc * out_plane + pos) = transpose_activation(acc);
        }
        return;
    }
    uint index = gl_GlobalInvocationID.x * 4u;
    for (uint k = 0u; k < 4u; ++k) {
        uint o = index + k;
        if (o >= params.count) break;
        uint oc = o / out_plane, pos = o % out_plane;
        uint oy = pos / out_w, ox = pos % out_w;
        uint tap = 2u * (oy % 2u) + ox % 2u;
        precise float acc = C(oc);
        for (uint i = 0u; i < in_ch; ++i)
            acc = acc + A(in_base + i * in_plane + (oy / 2u) * in_w + ox / 2u) *
                            B((i * out_ch + oc) * 4u + tap);
        D(batch * params.count + o) = transpose_activation(acc);
    }
}

void mode_conv_transpose2x2_chain() {
    uint in_ch = params.operation0, mid = params.operation1, in_h = params.operation2,
         in_w = params.operation3, out_ch = params.steps;
    uint batch = gl_GlobalInvocationID.y;
    if (batch >= params.batches || in_ch == 0u || mid == 0u || in_h == 0u || in_w == 0u ||
        out_ch == 0u)
        return;
    uint out_w = 4u * in_w, out_plane = 16u * in_h * in_w, in_plane = in_h * in_w;
    uint in_base = batch * in_ch * in_plane;
    uint index = gl_GlobalInvocationID.x * 4u;
    for (uint k = 0u; k < 4u; ++k) {
        uint o = index + k;
        if (o >= params.count) break;
        uint oc = o / out_plane, pos = o % out_plane;
        uint oy = pos / out_w, ox = pos % out_w;
        uint source = (oy / 4u) * in_w + ox / 4u;
        uint first_tap = ((oy / 2u) % 2u) * 2u + (ox / 2u) % 2u;
        uint second_tap = (oy % 2u) * 2u + ox % 2u;
        precise float acc = E(4u * mid * out_ch + oc);
        for (uint mm = 0u; mm < mid; ++mm) {
            precise float cell = C(mm);
            for (uint i = 0u; i < in_ch; ++i)
                cell = cell + A(in_base + i * in_plane + source) * B((i * mid + mm) * 4u + first_tap);
            cell = max(cell, 0.0);
            acc = acc + cell * E((mm * out_ch + oc) * 4u + second_tap);
        }
        D(batch * params.count + o) = sigmoid_of(acc);
    }
}

void mode_nearest_resize2x_add() {
    uint in_h = params.right_repeat, in_w = params.right_per_batch;
    uint batch = gl_GlobalInvocationID.y;
    uint index = gl_GlobalInvocationID.x * 4u;
    if (batch >= params.batches || in_h == 0u || in_w == 0u || params.right_batch_stride == 0u)
        return;
    uint out_w = 2u * in_w, out_plane = 4u * in_h * in_w;
    for (uint k = 0u; k < 4u; ++k) {
        uint o = index + k;
        if (o >= params.count) break;
        uint ch = o / out_plane, pos = o % out_plane;
        uint oy = pos / out_w, ox = pos % out_w;
        uint i = batch * params.count + o;
        precise float v =
            A((batch * params.right_batch_stride + ch) * in_h * in_w + (oy / 2u) * in_w + ox / 2u) +
            E(i);
        D(i) = v;
    }
}

void mode_pool2d(bool from_e) {
    uint stride_h = (g_mode >> 16) & 0xFFu, stride_w = (g_mode >> 24) & 0xFFu;
    bool average = (params.operation0 & 1u) != 0u;
    uint pad_top = (params.operation0 >> 8) & 0xFFu, pad_left = (params.operation0 >> 16) & 0xFFu;
    uint channels = params.operation1, in_h = params.operation2, in_w = params.operation3;
    uint out_h = params.steps, out_w = params.right_repeat;
    uint kh = params.right_per_batch, kw = params.right_batch_stride;
    uint batch = gl_GlobalInvocationID.y;
    uint index = gl_GlobalInvocationID.x * 4u;
    if (batch >= params.batches || stride_h == 0u || stride_w == 0u || channels == 0u ||
        in_h == 0u || in_w == 0u || out_h == 0u || out_w == 0u || kh == 0u || kw == 0u)
        return;
    uint out_plane = out_h * out_w;
    for (uint k = 0u; k < 4u; ++k) {
        uint o = index + k;
        if (o >= params.count) break;
        uint ch = o / out_plane, pos = o % out_plane;
        int y0 = int((pos / out_w) * stride_h) - int(pad_top);
        int x0 = int((pos % out_w) * stride_w) - int(pad_left);
        precise float r = average ? 0.0 : kLowest;
        uint taps = 0u;
        uint base = (batch * channels + ch) * in_h * in_w;
        for (uint ky = 0u; ky < kh; ++ky) {
            int y = y0 + int(ky);
            if (y < 0 || y >= int(in_h)) continue;
            for (uint kx = 0u; kx < kw; ++kx) {
                int x = x0 + int(kx);
                if (x < 0 || x >= int(in_w)) continue;
                uint at = base + uint(y) * in_w + uint(x);
                float v = from_e ? E(at) : A(at);
                if (average) r = r + v;
                else r = max(r, v);
                taps++;
            }
        }
        if (average) r = taps > 0u ? r / float(taps) : 0.0;
        D(batch * params.count + o) = r;
    }
}

// ---- matrix products ----

float gemm_a(uint r, uint k, uint depth, uint lda) {
    return lda == 0u ? A(r * depth + k) : A(k * lda + r);
}

void mode_gemm(uint m) {
    uint rows = params.operation0, depth = params.operation1, cols = params.operation2;
    uint lda = params.right_repeat;
    uint index = gl_GlobalInvocationID.x * 4u;
    if (index >= params.count || rows == 0u || depth == 0u || cols == 0u) return;
    for (uint k = 0u; k < 4u && index + k < params.count; ++k) {
        uint r = (index + k) / cols, n = (index + k) % cols;
        precise float v = params.operation3 != 0u ? C(n) : 0.0;
        for (uint kk = 0u; kk < depth; ++kk) v = v + gemm_a(r, kk, depth, lda) * B(kk * cols + n);
        if (m == 23u) v = v * sigmoid_of(v);
        D(r * cols + n) = v;
    }
}

// Tile of 8 rows x 128 columns per workgroup; operand bases for the batched form.
void gemm_tile(uint a_base, uint b_base, uint d_base, uint z, bool row_major_only, bool swish,
               bool bias) {
    uint rows = params.operation0, depth = params.operation1, cols = params.operation2;
    uint lda = row_major_only ? 0u : params.right_repeat;
    uint l = gl_LocalInvocationID.x;
    uint row = 8u * gl_WorkGroupID.y + l / 32u;
    uint col = 128u * gl_WorkGroupID.x + 4u * (l % 32u);
    bool live = row < rows && col < cols;
    precise float acc[4];
    for (uint q = 0u; q < 4u; ++q) acc[q] = (live && bias && col + q < cols) ? C(col + q) : 0.0;
    for (uint k0 = 0u; k0 < depth; k0 += 16u) {
        if (l < 128u) {
            uint rr = l / 16u, kk = l % 16u;
            uint gr = 8u * gl_WorkGroupID.y + rr, gk = k0 + kk;
            wg_lo[2048u + 16u * rr + kk] =
                (gr < rows && gk < depth)
                    ? (lda == 0u ? A(a_base + gr * depth + gk) : A(a_base + gk * lda + gr))
                    : 0.0;
        }
        for (uint i = l; i < 2048u; i += 256u) {
            uint kk = i / 128u, cc = i % 128u;
            uint gk = k0 + kk, gc = 128u * gl_WorkGroupID.x + cc;
            wg_lo[128u * kk + cc] = (gk < depth && gc < cols) ? B(b_base + gk * cols + gc) : 0.0;
        }
        barrier();
        uint kn = min(16u, depth - k0);
        for (uint kk = 0u; kk < kn; ++kk) {
            float av = wg_lo[2048u + 16u * (l / 32u) + kk];
            for (uint q = 0u; q < 4u; ++q)
                acc[q] = acc[q] + wg_lo[128u * kk + 4u * (l % 32u) + q] * av;
        }
        barrier();
    }
    if (!live) return;
    for (uint q = 0u; q < 4u; ++q) {
        if (col + q >= cols) break;
        float v = acc[q];
        if (swish) v = v * sigmoid_of(v);
        D(d_base + row * cols + col + q) = v;
    }
}

void mode_batched_gemm() {
    uint rows = params.operation0, depth = params.operation1, cols = params.operation2;
    uint variant = params.operation3;
    uint mtx = variant == 2u ? gl_WorkGroupID.z : gl_GlobalInvocationID.y;
    if (mtx >= params.batches || rows == 0u || depth == 0u || cols == 0u) return;
    uint a_base = mtx * rows * depth, b_base = mtx * depth * cols, d_base = mtx * rows * cols;
    if (variant == 2u) {
        gemm_tile(a_base, b_base, d_base, mtx, true, false, false);
        return;
    }
    if (variant == 1u) {
        uint task = gl_GlobalInvocationID.x;
        uint c4 = (cols + 3u) / 4u;
        uint r = task / c4, col = 4u * (task % c4);
        if (r >= rows || col >= cols) return;
        uint remain = min(4u, cols - col);
        for (uint j = 0u; j < remain; ++j) {
            precise float v = 0.0;
            for (uint k = 0u; k < depth; ++k)
                v = v + A(a_base + r * depth + k) * B(b_base + k * cols + col + j);
            D(d_base + r * cols + col + j) = v;
        }
        return;
    }
    uint index = gl_GlobalInvocationID.x * 4u;
    for (uint j = 0u; j < 4u && index + j < rows * cols; ++j) {
        uint r = (index + j) / cols, n = (index + j) % cols;
        precise float v = 0.0;
        for (uint k = 0u; k < depth; ++k) v = v + A(a_base + r * depth + k) * B(b_base + k * cols + n);
        D(d_base + r * cols + n) = v;
    }
}

float gemm_ctc_logit(uint row, uint cl, uint depth, uint classes) {
    precise float v = params.operation3 != 0u ? C(cl) : 0.0;
    for (uint k = 0u; k < depth; ++k) v = v + A(row * depth + k) * B(k * classes + cl);
    return v;
}

void mode_gemm_ctc_top1() {
    uint rows = params.operation0, depth = params.operation1, classes = params.operation2;
    uint row = gl_WorkGroupID.x, l = gl_LocalInvocationID.x;
    if (row >= rows || depth == 0u || classes == 0u) return;
    float best = kLowest;
    uint best_index = 0xFFFFFFFFu;
    for (uint cl = l; cl < classes; cl += 256u) {
        float v = gemm_ctc_logit(row, cl, depth, classes);
        if (v > best || (v == best && cl < best_index)) {
            best = v;
            best_index = cl;
        }
    }
    wg_lo[l] = best;
    ctc_store_best(l, best_index);
    barrier();
    for (uint width = 128u; width >= 1u; width >>= 1) {
        if (l < width) {
            float other = wg_lo[l + width];
            uint other_index = ctc_load_best(l + width);
            if (other > wg_lo[l] || (other == wg_lo[l] && other_index < ctc_load_best(l))) {
                wg_lo[l] = other;
                ctc_store_best(l, other_index);
            }
        }
        barrier();
    }
    float m = wg_lo[0];
    precise float s = 0.0;
    for (uint cl = l; cl < classes; cl += 256u) s = s + exp(gemm_ctc_logit(row, cl, depth, classes) - m);
    wg_hi[l] = s;
    barrier();
    for (uint width = 128u; width >= 1u; width >>= 1) {
        if (l < width) {
            precise float t = wg_hi[l] + wg_hi[l + width];
            wg_hi[l] = t;
        }
        barrier();
    }
    if (l == 0u) {
        D(row) = float(ctc_load_best(0u));
        E(row) = 1.0 / wg_hi[0];
    }
}

void main() {
    g_mode = params.mode;
#ifdef ZIZIR_MODE_REWRITTEN
    // A pipeline made for one mode sees its low 16 bits as a constant, so the compiler keeps
    // only that mode's code.
    uint low = zizir_has_fixed_mode ? zizir_fixed_mode : (g_mode & 0xFFFFu);
#else
    uint low = g_mode & 0xFFFFu;
#endif
    uint low15 = low & 0x7FFFu;
    if (g_mode == 58u) mode_expand_gelu_project_add();
    else if (g_mode == 62u || g_mode == 63u) mode_depthwise3x3_pointwise(g_mode);
    else if (g_mode == 39u) mode_batched_gemm();
    else if (low == 3u || low == 4u || low == 5u || low == 6u || low == 7u || low == 9u ||
             low == 10u || low == 11u || low == 12u || low == 55u)
        mode_pointwise(low);
    else if (low == 13u || low == 20u || low == 21u || low == 22u) mode_depthwise(low);
    else if (low15 == 14u || low15 == 15u || low15 == 26u || low15 == 27u || low15 == 28u)
        mode_conv2d(low15);
    else if (low15 == 50u || low15 == 51u) mode_conv3x3_spatial(low15);
    else if (low == 16u || low == 17u) mode_conv_transpose2x2(low);
    else if (low == 67u) mode_conv_transpose2x2_chain();
    else if (low == 18u) mode_nearest_resize2x_add();
    else if (low == 19u || low == 23u) mode_gemm(low);
    else if (low == 24u || low == 25u) gemm_tile(0u, 0u, 0u, 0u, false, low == 25u,
                                                 params.operation3 != 0u);
    else if (low == 65u) mode_gemm_ctc_top1();
    else if (low == 32u) mode_unary_inplace();
    else if (low == 33u || low == 45u || low == 66u) mode_channel_affine(low);
    else if (low == 34u) mode_layer_norm_rows();
    else if (low == 35u) mode_softmax_rows();
    else if (low == 36u) mode_transpose4d();
    else if (low == 37u) mode_spatial_mean();
    else if (low == 38u) mode_qkv_split();
    else if (low == 40u) mode_pool2d(false);
    else if (low == 57u) mode_pool2d(true);
    else if (low == 41u) mode_binary_broadcast();
    else if (low == 42u) mode_concat_axis();
    else if (low == 43u) mode_nearest_upsample();
    else if (low == 44u) mode_flat_copy();
    else if (low15 == 46u || low15 == 47u) mode_rgb_resize(low15);
    else if (low == 48u) mode_ctc_top1();
    else if (low == 49u) mode_threshold_mask();
    else if (low == 52u || low == 53u) mode_depthwise_scalar(low);
    else if (low == 54u) mode_db_postprocess();
    else if (low == 69u) mode_mask_width();
    else if (low == 1u || low == 2u || low == 8u) mode_host_channel_affine(low);
    else mode_binary_inplace();
}
