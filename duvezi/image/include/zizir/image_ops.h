/* Image operations of the OCR engine: resize, affine warp, gray conversion, components. */
#ifndef ZIZIR_IMAGE_OPS_H
#define ZIZIR_IMAGE_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void zizir_img_set_threads(int requested);
void zizir_img_set_local_threads(int count);
int zizir_img_get_threads(void);
int zizir_img_resize_u8(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w,
                        int dst_h, int interpolation, int flags);
int zizir_img_warp_affine(const void* src, int src_w, int src_h, void* dst, int dst_w, int dst_h,
                          double border_value, const double* matrix, int pixel_type,
                          int border_mode, int unroll, int flags);
void zizir_img_rotation_matrix(int option, double* out, double cx, double cy, double angle,
                               double scale);
void zizir_img_rgb2gray(const uint8_t* src, int width, int height, int stride, uint8_t* dst);
int zizir_img_cc4(const uint8_t* mask, int width, int height, int32_t* labels, int32_t* stats,
                  int capacity);

#ifdef __cplusplus
}
#endif

#endif
