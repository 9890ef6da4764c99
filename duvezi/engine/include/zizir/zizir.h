/* C interface of the OCR engine. */
#ifndef ZIZIR_ZIZIR_H
#define ZIZIR_ZIZIR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZIZIR_MODEL_AUTO 0
#define ZIZIR_MODEL_ZUZAR 1
#define ZIZIR_MODEL_LITE 2
#define ZIZIR_TASK_DET 1
#define ZIZIR_TASK_REC 2
#define ZIZIR_TASK_CLS 4
#define ZIZIR_BACKEND_CPU 0
#define ZIZIR_BACKEND_GPU_ONLY 1
#define ZIZIR_BACKEND_HYBRID 2
#define ZIZIR_BACKEND_METAL 3

#define ZIZIR_OK 0
#define ZIZIR_ERR_ARGUMENT 1
#define ZIZIR_ERR_IO 3
#define ZIZIR_ERR_ENGINE 4
#define ZIZIR_ERR_NO_MEMORY 5
#define ZIZIR_ERR_UNSUPPORTED 6

typedef struct zizir_options {
    int32_t size;
    int32_t backend;
    float threshold;
    float box_threshold;
    float unclip_ratio;
    int32_t limit_side;
    int32_t rec_height;
    int32_t rec_max_width;
    int32_t rec_batch;
    int32_t reserved_a;
    int32_t threads;
    int32_t hybrid_rec_workers;
    int32_t batch_threads;
    int32_t worker_threads;
    int32_t det_batch_workers;
    int32_t limit_type;
    float det_mean[3];
    float det_std[3];
    float rec_mean[3];
    float rec_std[3];
    int32_t dilate;
    int32_t max_candidates;
    int32_t vulkan_device;
    int32_t rec_fast;
    int32_t model_type;
    int32_t use_cls;
    float cls_threshold;
    int32_t cls_batch;
    int32_t cls_height;
    int32_t cls_width;
    int32_t cls_center_crop;
    int32_t reserved_pad;
    const char* cls_model;
} zizir_options;

typedef struct zizir_image {
    int32_t width;
    int32_t height;
    uint8_t* pixels;
} zizir_image;

typedef struct zizir_line {
    char* text;
    float score;
    int32_t x, y, width, height;
    float quad[8];
    int32_t reserved;
} zizir_line;

typedef struct zizir_line_extra {
    int32_t cls_label;
    float cls_score;
    int32_t rec_steps;
    int32_t crop_width;
    int32_t crop_height;
    int32_t reserved_a;
    double batch_ratio;
    uint64_t char_count;
    int32_t* char_positions;
    float* char_scores;
    int32_t cls_rotated;
    int32_t reserved_b;
} zizir_line_extra;

typedef struct zizir_result {
    zizir_line* lines;
    uint64_t count;
} zizir_result;

typedef struct zizir_chars {
    int32_t rec_steps;
    int32_t crop_width;
    int32_t crop_height;
    int32_t reserved;
    double batch_ratio;
    uint64_t char_count;
    const int32_t* char_positions;
    const float* char_scores;
} zizir_chars;

typedef struct zizir_word {
    char* text;
    double score;
    float quad[8];
} zizir_word;

typedef struct zizir_words {
    zizir_word* words;
    uint64_t count;
} zizir_words;

typedef struct zizir_backend_info {
    int32_t available;
    int32_t ready;
    int32_t ready_again;
    char device_name[256];
    int32_t reserved;
    uint64_t generation;
} zizir_backend_info;

typedef struct zizir_cpu_info {
    int32_t flags[6];
    int32_t parallelism;
    char isa[16];
} zizir_cpu_info;

typedef struct zizir_ocr zizir_ocr;

typedef void (*zizir_rec_order_fn)(const double* ratios, uint64_t count, uint64_t* order,
                                   void* user);

void zizir_options_init(zizir_options* options);
void zizir_options_init_ex(zizir_options* options, size_t n);
zizir_ocr* zizir_create(const char* det_model, const char* rec_model, const char* dict_path,
                        const zizir_options* options);
void zizir_destroy(zizir_ocr* ocr);
int zizir_set_det_thresholds(zizir_ocr* ocr, float threshold, float box_threshold,
                             float unclip_ratio);
/* Detection settings measured for the detector file at det_model: when it is one of the
   detectors measured on our evaluation set, sets threshold, box_threshold and unclip_ratio of
   options to its values and *measured to 1; otherwise leaves options unchanged and sets
   *measured to 0. ZIZIR_ERR_ARGUMENT for a null argument. */
int zizir_options_for_detector(zizir_options* options, const char* det_model, int32_t* measured);
int zizir_set_rec_order(zizir_ocr* ocr, zizir_rec_order_fn fn, void* user);
int zizir_run(zizir_ocr* ocr, const zizir_image* image, int tasks, zizir_result* result);
int zizir_run_ex(zizir_ocr* ocr, const zizir_image* image, int tasks, zizir_result* result);
int zizir_recognize(zizir_ocr* ocr, const zizir_image* image, zizir_result* result);
int zizir_recognize_batch(zizir_ocr* ocr, const zizir_image* images, size_t count,
                          zizir_result* results);
int zizir_cls_loaded(const zizir_ocr* ocr);
int zizir_active_backend(const zizir_ocr* ocr);
const char* zizir_backend_note(const zizir_ocr* ocr);
const char* zizir_last_error(void);
void zizir_result_free(zizir_result* result);

int zizir_result_cls(const zizir_result* result, size_t index, int32_t* label, float* score);
int zizir_result_chars(const zizir_result* result, size_t index, zizir_chars* out);
int zizir_result_words(const zizir_result* result, size_t index, int per_char, zizir_words* out);
void zizir_words_free(zizir_words* words);
void zizir_argsort(const double* values, size_t count, uint64_t* out);
int zizir_argsort_isa(void);
int zizir_load_ppm(const char* path, zizir_image* out);
void zizir_image_free(zizir_image* image);
int zizir_resize_linear_rgb(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w,
                            int dst_h);
void zizir_query_backend_info(zizir_backend_info* out);
void zizir_query_cpu_info(zizir_cpu_info* out);
void zizir_request_vulkan_device(int32_t index);
int32_t zizir_vulkan_validation_error_count(void);
int zizir_metal_available(void);

#ifdef __cplusplus
}
#endif

#endif
