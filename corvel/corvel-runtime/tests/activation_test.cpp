#include <gtest/gtest.h>

#include <corvel_runtime/activation.hpp>

#include <support/json.hpp>

namespace {

using namespace corvel_runtime::activation;

ActivationPartDesc part(uint32_t type, uint32_t rank, int32_t axis, std::array<int64_t, 4> dims) {
    ActivationPartDesc p;
    p.ggml_type = type;
    p.rank = rank;
    p.token_axis = axis;
    p.dimensions = dims;
    return p;
}

ActivationBoundaryDesc boundary(std::vector<ActivationPartDesc> parts, uint32_t version = 2) {
    ActivationBoundaryDesc b;
    b.version = version;
    b.part_count = static_cast<uint32_t>(parts.size());
    for (size_t i = 0; i < parts.size() && i < kMaxParts; ++i)
        b.parts[i] = parts[i];
    return b;
}

TEST(ActivationBoundary, CommonChecksFailEveryOperation) {
    const struct {
        ActivationBoundaryDesc b;
        const char* error;
    } cases[] = {
        {boundary({part(0, 2, 1, {8, 1})}, 1),
         "unsupported activation boundary descriptor version 1"},
        {boundary({part(0, 2, 1, {8, 1})}, 3),
         "unsupported activation boundary descriptor version 3"},
        {boundary({}), "activation boundary part count is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.b.validate_transport_types().error().display(), c.error);
        EXPECT_EQ(c.b.payload_bytes_hint("output", 3).error().display(), c.error);
        EXPECT_EQ(c.b.primary_token_width("input").error().display(), c.error);
    }
    auto b = boundary({part(0, 2, 1, {8, 1})});
    b.part_count = 17;
    EXPECT_EQ(b.primary_token_width("input").error().display(),
              "activation boundary part count is invalid");
}

TEST(ActivationBoundary, TransportTypes) {
    const auto q8 = boundary({part(8, 2, 1, {16, 1})});
    EXPECT_EQ(q8.validate_transport_types().error().display(),
              "activation transport does not support ggml type 8");
    EXPECT_EQ(q8.payload_bytes_hint("output", 1).error().display(),
              "activation transport does not support ggml type 8");
    EXPECT_EQ(q8.primary_token_width("output").value(), 16);
    for (uint32_t t : {0u, 1u, 26u, 30u})
        EXPECT_TRUE(boundary({part(t, 1, 0, {1})}).validate_transport_types().has_value()) << t;
}

TEST(ActivationBoundary, PayloadHints) {
    const struct {
        const char* name;
        ActivationBoundaryDesc b;
        uint32_t tokens;
        std::optional<uint64_t> hint;
    } cases[] = {
        {"f16 width 4096", boundary({part(1, 2, 1, {4096, -1})}), 3, 24576},
        {"dynamic token extent", boundary({part(0, 2, 0, {-1, 4096})}), 2, 32768},
        {"dynamic other extent", boundary({part(0, 2, 1, {-1, 4096})}), 2, std::nullopt},
        {"two parts", boundary({part(0, 2, 1, {8, 1}), part(26, 2, 1, {2, 1})}), 5, 200},
        {"dynamic later part", boundary({part(0, 2, 1, {8, 1}), part(0, 3, 2, {4, -1, 1})}), 5,
         std::nullopt},
        {"zero tokens", boundary({part(30, 2, 1, {8, 1})}), 0, 0},
    };
    for (const auto& c : cases) {
        auto r = c.b.payload_bytes_hint("output", c.tokens);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.hint) << c.name;
    }
}

TEST(ActivationBoundary, PayloadHintErrors) {
    const struct {
        ActivationBoundaryDesc b;
        uint32_t tokens;
        const char* error;
    } cases[] = {
        {boundary({part(0, 2, -1, {8, 1})}), 1, "output activation part has an invalid token axis"},
        {boundary({part(0, 2, 2, {8, 1})}), 1, "output activation part has an invalid token axis"},
        {boundary({part(0, 5, 1, {8, 1})}), 1, "output activation part has an invalid token axis"},
        {boundary({part(0, 3, 2, {int64_t{1} << 40, int64_t{1} << 30, 1})}), 1 << 20,
         "activation element count overflow"},
        {boundary({part(0, 2, 1, {int64_t{1} << 62, 1})}), 1, "activation payload bytes overflow"},
        {boundary({part(1, 2, 1, {int64_t{1} << 62, 1}), part(1, 2, 1, {int64_t{1} << 62, 1})}), 1,
         "activation payload bytes overflow"},
    };
    for (const auto& c : cases) {
        auto r = c.b.payload_bytes_hint("output", c.tokens);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(ActivationBoundary, PrimaryTokenWidth) {
    const struct {
        ActivationBoundaryDesc b;
        std::optional<int32_t> width;
        const char* error;
    } cases[] = {
        {boundary({part(1, 2, 1, {4096, -1})}), 4096, nullptr},
        {boundary({part(1, 1, 0, {-1})}), 1, nullptr},
        {boundary({part(1, 3, 1, {0, -1, 7})}), 0, nullptr},
        {boundary({part(0, 2, 1, {2147483647, -1})}), 2147483647, nullptr},
        {boundary({part(0, 2, 1, {2147483648, -1})}), std::nullopt,
         "graph-observed output activation width exceeds i32"},
        {boundary({part(0, 2, -1, {8, 1})}), std::nullopt,
         "output primary activation part is not token-indexed"},
        {boundary({part(0, 2, 2, {8, 1})}), std::nullopt,
         "output primary activation part has an invalid rank or token axis"},
        {boundary({part(0, 2, 0, {-1, -1})}), std::nullopt,
         "output primary activation dimension is dynamic"},
        {boundary({part(0, 3, 0, {1, int64_t{1} << 40, int64_t{1} << 40})}), std::nullopt,
         "activation element count overflow"},
    };
    for (const auto& c : cases) {
        auto r = c.b.primary_token_width("output");
        if (c.width) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, *c.width);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(ActivationDesc, UsedPartsAndRawRoundTrip) {
    ActivationDesc d;
    d.version = 2;
    d.stage_index = 1;
    d.layer_start = 2;
    d.layer_end = 4;
    d.token_count = 3;
    d.frame_flags = 1;
    d.payload_bytes = 96;
    d.frontier_identity[31] = 9;
    d.part_count = 16;
    d.parts[15] = part(0, 2, 1, {8, 3});
    d.parts[15].identity[0] = 200;
    d.parts[15].payload_offset = 12;
    EXPECT_EQ(d.used_parts()->size(), 16u);
    const auto raw = d.as_raw();
    EXPECT_EQ(raw.reserved, 0u);
    EXPECT_EQ(raw.parts[15].identity[0], 200);
    EXPECT_EQ(ActivationDesc::from_raw(raw), d);
    d.part_count = 0;
    EXPECT_TRUE(d.used_parts()->empty());
    d.part_count = 17;
    EXPECT_EQ(d.used_parts().error().display(), "activation part count exceeds maximum");

    const auto empty = empty_output_desc();
    EXPECT_EQ(empty.version, 0u);
    EXPECT_EQ(empty.stage_index, -1);
    EXPECT_EQ(empty.part_count, 0u);
}

TEST(ActivationBoundary, JsonHasAllSixteenParts) {
    auto b = boundary({part(1, 2, 1, {4096, -1, 0, 0})});
    b.frontier_identity[0] = 255;
    b.parts[0].byte_strides = {2, 8192, 0, 0};
    const auto text = b.to_json();
    auto v = support::json::parse(text);
    ASSERT_TRUE(v.has_value());
    const auto& o = v->as_object();
    ASSERT_NE(o.find("parts"), nullptr);
    EXPECT_EQ(o.find("parts")->as_array().size(), 16u);
    EXPECT_EQ(o.find("frontier_identity")->as_array().size(), 32u);
    EXPECT_EQ(text.rfind("{\"version\":2,\"part_count\":1,\"frontier_identity\":[255,0,", 0), 0u);
    EXPECT_NE(text.find("\"dimensions\":[4096,-1,0,0],\"byte_strides\":[2,8192,0,0]"),
              std::string::npos);
    EXPECT_EQ(boundary_json(std::nullopt), "null");
    EXPECT_EQ(b.debug().rfind("ActivationBoundaryDesc { version: 2, part_count: 1, ", 0), 0u);
    EXPECT_EQ(ActivationBoundaryDesc::from_raw(b.as_raw()), b);
}

}  // namespace
