#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvel_inference_api/lifecycle.hpp"

namespace {
using namespace corvel_inference_api::lifecycle;

using Values = std::vector<std::string_view>;

TEST(RequestIdentity, RequestIdFromTheFirstHeaderValue) {
    struct Case {
        Values values;
        const char* expected;  // nullptr: a fresh id
    };
    const Case cases[] = {
        {{"3F2504E0-4F89-11D3-9A0C-0305E82C3301"}, "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{"3f2504e04f8911d39a0c0305e82c3301"}, "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"}, "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{"urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301"}, "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
         "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{"abc"}, nullptr},
        {{""}, nullptr},
        {{"3f2504e0-4f89-11d3-9a0c-0305e82c33\xC3\xA9"}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        auto id = request_id_from_headers_or_generate(c.values);
        auto header = request_id_response_header(id);
        EXPECT_EQ(header.name, "x-request-id");
        if (c.expected) {
            EXPECT_EQ(header.value, c.expected);
        } else {
            ASSERT_EQ(header.value.size(), 36u);
            EXPECT_EQ(header.value[14], '4') << "a fresh id is version 4";
            EXPECT_NE(request_id_from_headers_or_generate(c.values), id);
        }
    }
}

TEST(RequestIdentity, ClientNonceAcceptance) {
    const std::string v1 = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const std::string v4_upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
    const std::string v4 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::string wrong_variant = "67e55044-10b1-426f-c247-bb680e5fe0c8";
    struct Case {
        Values values;
        bool kept;
    };
    const Case cases[] = {
        {{v4_upper}, true}, {{v4}, true},
        {{v1}, false},      {{wrong_variant}, false},
        {{v4, v4}, false},  {{}, false},
        {{"nonce"}, false}, {{"67e55044-10b1-426f-9247-bb680e5fe0c\x80"}, false},
    };
    for (const auto& c : cases) {
        auto nonce = client_nonce_from_headers_or_generate(c.values);
        if (c.kept) {
            EXPECT_EQ(nonce, (ClientNonceHeaders{v4, std::nullopt}));
            EXPECT_EQ(nonce.headers().size(), 1u);
        } else {
            EXPECT_EQ(nonce.origin, "frontend");
            EXPECT_TRUE(parse_client_nonce(nonce.nonce)) << "a fresh nonce is itself acceptable";
            EXPECT_NE(nonce.nonce, v4);
            auto headers = nonce.headers();
            ASSERT_EQ(headers.size(), 2u);
            EXPECT_EQ(headers[1].name, "x-capsule-nonce-origin");
            EXPECT_EQ(headers[1].value, "frontend");
        }
    }
    EXPECT_TRUE(parse_request_id(v1));
    EXPECT_FALSE(parse_client_nonce(v1));
    EXPECT_EQ(client_closed_request_status(), 499);
}

}  // namespace
