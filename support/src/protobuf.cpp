#include "support/protobuf.hpp"

#include <fmt/format.h>

namespace support::protobuf {

namespace {

const char* wire_type_name(WireType wt) {
    switch (wt) {
        case WireType::varint:
            return "Varint";
        case WireType::sixty_four_bit:
            return "SixtyFourBit";
        case WireType::length_delimited:
            return "LengthDelimited";
        case WireType::start_group:
            return "StartGroup";
        case WireType::end_group:
            return "EndGroup";
        case WireType::thirty_two_bit:
            return "ThirtyTwoBit";
    }
    return "?";
}

}  // namespace

std::string DecodeError::message() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& e : path_) {
        out.append(e.message);
        out.push_back('.');
        out.append(e.field);
        out.append(": ");
    }
    out.append(description_);
    return out;
}

namespace detail {

DecodeError error(const char* description) {
    return DecodeError(description);
}

DecodeError wire_type_error(WireType actual, WireType expected) {
    return DecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                                   wire_type_name(expected)));
}

Result read_key(Reader& r, std::uint32_t& number, WireType& wt) {
    std::uint64_t key = 0;
    if (!read_varint(r, key)) return std::unexpected(error("invalid varint"));
    if (key > 0xffffffffu)
        return std::unexpected(DecodeError(fmt::format("invalid key value: {}", key)));
    auto w = static_cast<std::uint32_t>(key & 7);
    if (w > 5) return std::unexpected(DecodeError(fmt::format("invalid wire type value: {}", w)));
    number = static_cast<std::uint32_t>(key) >> 3;
    if (number < 1) return std::unexpected(error("invalid tag value: 0"));
    wt = static_cast<WireType>(w);
    return {};
}

Result skip_field(Reader& r, WireType wt, std::uint32_t number, int budget) {
    if (budget <= 0) return std::unexpected(error("recursion limit reached"));
    std::uint64_t len = 0;
    switch (wt) {
        case WireType::varint: {
            std::uint64_t ignored = 0;
            if (!read_varint(r, ignored)) return std::unexpected(error("invalid varint"));
            break;
        }
        case WireType::thirty_two_bit:
            len = 4;
            break;
        case WireType::sixty_four_bit:
            len = 8;
            break;
        case WireType::length_delimited:
            if (!read_varint(r, len)) return std::unexpected(error("invalid varint"));
            break;
        case WireType::start_group:
            for (;;) {
                std::uint32_t inner = 0;
                WireType iwt{};
                if (auto ok = read_key(r, inner, iwt); !ok) return ok;
                if (iwt == WireType::end_group) {
                    if (inner != number) return std::unexpected(error("unexpected end group tag"));
                    break;
                }
                if (auto ok = skip_field(r, iwt, inner, budget - 1); !ok) return ok;
            }
            break;
        case WireType::end_group:
            return std::unexpected(error("unexpected end group tag"));
    }
    if (len > r.remaining()) return std::unexpected(error("buffer underflow"));
    r.p += len;
    return {};
}

}  // namespace detail

}  // namespace support::protobuf
