// Decodes arbitrary bytes as a message using every kind of field. Whatever decodes must
// re-encode to bytes that decode to the same message and encode to themselves again; every
// failure must carry the decoder's prefix.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support_testing/codec_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pb = support::protobuf;
    using support_testing::codec::All;
    using support_testing::codec::Chain;
    std::span<const std::uint8_t> in(data, size);

    auto m = pb::decode<All>(in);
    if (!m) {
        if (m.error().message().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
    } else {
        auto once = pb::encode(*m);
        if (once.size() != pb::encoded_len(*m)) std::abort();
        auto again = pb::decode<All>(once);
        if (!again) std::abort();
        // NaN doubles compare unequal, so compare encodings.
        if (pb::encode(*again) != once) std::abort();
    }

    auto c = pb::decode<Chain>(in);
    if (c) {
        auto once = pb::encode(*c);
        auto again = pb::decode<Chain>(once);
        if (!again || !(*again == *c)) std::abort();
    }
    return 0;
}
