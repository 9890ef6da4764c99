#include <corvel_runtime/checkpoint.hpp>

#include <array>
#include <initializer_list>
#include <string>

namespace corvel_runtime::checkpoint {

namespace {

struct Entry {
    CheckpointQuantization variant;
    std::string_view name;
    std::string_view display;
    std::initializer_list<std::string_view> texts;
    int32_t file_type;
    bool imatrix;
};

using Q = CheckpointQuantization;
const std::array<Entry, kCheckpointQuantizationCount>& table() {
    static const std::array<Entry, kCheckpointQuantizationCount> t{{
        {Q::Preserve, "Preserve", "preserve", {"NONE", "COPY", "DIRECT", "PRESERVE"}, -1, false},
        {Q::F32, "F32", "F32", {"F32"}, 0, false},
        {Q::F16, "F16", "F16", {"F16"}, 1, false},
        {Q::Bf16, "Bf16", "BF16", {"BF16"}, 32, false},
        {Q::Q1_0, "Q1_0", "Q1_0", {"Q10"}, 40, false},
        {Q::Q2_0, "Q2_0", "Q2_0", {"Q20"}, 41, false},
        {Q::Q4_0, "Q4_0", "Q4_0", {"Q40"}, 2, false},
        {Q::Q4_1, "Q4_1", "Q4_1", {"Q41"}, 3, false},
        {Q::Q5_0, "Q5_0", "Q5_0", {"Q50"}, 8, false},
        {Q::Q5_1, "Q5_1", "Q5_1", {"Q51"}, 9, false},
        {Q::IQ2XXS, "IQ2XXS", "IQ2_XXS", {"IQ2XXS"}, 19, true},
        {Q::IQ2XS, "IQ2XS", "IQ2_XS", {"IQ2XS"}, 20, true},
        {Q::IQ2S, "IQ2S", "IQ2_S", {"IQ2S"}, 28, true},
        {Q::IQ2M, "IQ2M", "IQ2_M", {"IQ2M"}, 29, true},
        {Q::IQ1S, "IQ1S", "IQ1_S", {"IQ1S"}, 24, true},
        {Q::IQ1M, "IQ1M", "IQ1_M", {"IQ1M"}, 31, true},
        {Q::TQ1_0, "TQ1_0", "TQ1_0", {"TQ10"}, 36, false},
        {Q::TQ2_0, "TQ2_0", "TQ2_0", {"TQ20"}, 37, false},
        {Q::Q2K, "Q2K", "Q2_K", {"Q2K"}, 10, false},
        {Q::Q2KS, "Q2KS", "Q2_K_S", {"Q2KS"}, 21, true},
        {Q::IQ3XS, "IQ3XS", "IQ3_XS", {"IQ3XS"}, 22, false},
        {Q::IQ3XXS, "IQ3XXS", "IQ3_XXS", {"IQ3XXS"}, 23, true},
        {Q::IQ3S, "IQ3S", "IQ3_S", {"IQ3S"}, 26, false},
        {Q::IQ3M, "IQ3M", "IQ3_M", {"IQ3M"}, 27, false},
        {Q::Q3KS, "Q3KS", "Q3_K_S", {"Q3KS"}, 11, false},
        {Q::Q3KM, "Q3KM", "Q3_K_M", {"Q3K", "Q3KM"}, 12, false},
        {Q::Q3KL, "Q3KL", "Q3_K_L", {"Q3KL"}, 13, false},
        {Q::IQ4NL, "IQ4NL", "IQ4_NL", {"IQ4NL"}, 25, false},
        {Q::IQ4XS, "IQ4XS", "IQ4_XS", {"IQ4XS"}, 30, false},
        {Q::Q4KS, "Q4KS", "Q4_K_S", {"Q4KS"}, 14, false},
        {Q::Q4KM, "Q4KM", "Q4_K_M", {"Q4K", "Q4KM"}, 15, false},
        {Q::Q5KS, "Q5KS", "Q5_K_S", {"Q5KS"}, 16, false},
        {Q::Q5KM, "Q5KM", "Q5_K_M", {"Q5K", "Q5KM"}, 17, false},
        {Q::Q6K, "Q6K", "Q6_K", {"Q6K"}, 18, false},
        {Q::Q8_0, "Q8_0", "Q8_0", {"Q80"}, 7, false},
        {Q::Mxfp4Moe, "Mxfp4Moe", "MXFP4_MOE", {"MXFP4MOE"}, 38, false},
    }};
    return t;
}

const Entry& entry(Q q) {
    return table()[static_cast<size_t>(q)];
}

}  // namespace

error::Result<CheckpointQuantization> parse_checkpoint_quantization(std::string_view text) {
    std::string norm;
    for (const char c : text) {
        if (c >= 'a' && c <= 'z')
            norm += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            norm += c;
    }
    for (const auto& e : table())
        for (const auto t : e.texts)
            if (t == norm) return e.variant;
    std::string list;
    for (const auto& e : table()) {
        if (!list.empty()) list += ", ";
        list += e.display;
    }
    return error::fail("unsupported direct checkpoint quantization " + error::debug_quote(text)
                       + "; valid values: " + list);
}

std::string_view variant_name(CheckpointQuantization q) {
    return entry(q).name;
}
std::string_view display_name(CheckpointQuantization q) {
    return entry(q).display;
}
int32_t file_type(CheckpointQuantization q) {
    return entry(q).file_type;
}
bool requires_imatrix(CheckpointQuantization q) {
    return entry(q).imatrix;
}

}  // namespace corvel_runtime::checkpoint
