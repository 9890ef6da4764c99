// Opening a model from a checkpoint source: a GGUF header image plus a callback that hands
// over each tensor as F32 values.
#include <gtest/gtest.h>

#include <cstring>

#include "gguf.hpp"
#include "test_support.hpp"

namespace {

using namespace corvel_ffi_test;
namespace gguf = corvel_standin::gguf;

struct SourceState {
    const gguf::File* file = nullptr;
    std::string fail_on;
    std::string error_text;
    int calls = 0;
};

corvel_status read_tensor(const char* name, float* dst, uint64_t count, const char** error_text,
                          void* user) {
    auto* st = static_cast<SourceState*>(user);
    ++st->calls;
    if (st->fail_on == name) {
        st->error_text = std::string("cannot read ") + name;
        *error_text = st->error_text.c_str();
        return CORVEL_MODEL_ERROR;
    }
    for (const auto& t : st->file->tensors()) {
        if (t.name == name && t.n_elements() == count && t.type == CORVEL_TYPE_F32) {
            std::memcpy(dst, st->file->tensor_data(t), count * 4);
            return CORVEL_OK;
        }
    }
    return CORVEL_INVALID_ARGUMENT;
}

struct Opened {
    corvel_status status;
    ModelPtr model;
    std::string message;
};

Opened open_source(SourceState& state, const std::vector<uint8_t>& header, int32_t file_type) {
    corvel_model_source_v1 src{};
    src.version = 1;
    src.size = sizeof src;
    src.read_tensor_f32 = read_tensor;
    src.user_data = &state;
    const auto cfg = config();
    corvel_model* m = nullptr;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_model_open_from_source(header.data(), header.size(), &src,
                                                                file_type, &cfg, &m, &e);
    auto r = corvel_ffi::check(st, e);
    return {st, ModelPtr(m), r ? "" : r.error().message};
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CheckpointSource, ConvertsTensorsFromTheCallbackAsTheFileWouldLoad) {
    load_standin();
    const std::string path = fixtures()["formats"]["f32"];
    auto file = gguf::File::open(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto bytes = read_bytes(path);
    SourceState state{file->get()};
    auto direct = open_model(path);
    const auto prompt =
        tokenize(direct.get(), "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n");
    const auto reference = generate(direct.get(), prompt, 6);

    auto preserved = open_source(state, bytes, -1);
    ASSERT_EQ(preserved.status, CORVEL_OK) << preserved.message;
    EXPECT_EQ(state.calls, static_cast<int>((*file)->tensors().size()));
    EXPECT_EQ(generate(preserved.model.get(), prompt, 6), reference);

    // Converting to Q8_0 changes the weights a little but the model still runs end to end.
    auto quantized = open_source(state, bytes, 7);
    ASSERT_EQ(quantized.status, CORVEL_OK) << quantized.message;
    EXPECT_EQ(generate(quantized.model.get(), prompt, 6).size(), 6u);
}

TEST(CheckpointSource, ReportsCallbackFailuresAndUnsupportedFileTypes) {
    load_standin();
    const std::string path = fixtures()["formats"]["f32"];
    auto file = gguf::File::open(path);
    ASSERT_TRUE(file.has_value());
    const auto bytes = read_bytes(path);
    SourceState state{file->get(), "blk.1.ffn_up.weight"};
    auto failed = open_source(state, bytes, 0);
    EXPECT_EQ(failed.status, CORVEL_MODEL_ERROR);
    EXPECT_EQ(failed.message,
              "reading tensor 'blk.1.ffn_up.weight' failed: cannot read blk.1.ffn_up.weight");
    EXPECT_EQ(failed.model, nullptr);
    SourceState ok{file->get()};
    auto unsupported = open_source(ok, bytes, 15);  // a K-quant this runtime does not write
    EXPECT_EQ(unsupported.status, CORVEL_UNSUPPORTED);
    EXPECT_EQ(ok.calls, 0);
    auto garbage = open_source(ok, std::vector<uint8_t>(64, 0x41), -1);
    EXPECT_EQ(garbage.status, CORVEL_MODEL_ERROR);
}

}  // namespace
