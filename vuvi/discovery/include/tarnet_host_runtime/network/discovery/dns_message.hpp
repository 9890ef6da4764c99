// DNS messages as multicast DNS uses them: the header, questions and the records a DNS-SD
// service consists of (PTR, SRV, TXT, A, AAAA); other record types are kept as raw bytes.
// Decoding is bounds-checked throughout and refuses compression loops; encoding writes names
// uncompressed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnet_host_runtime::network::discovery::dns {

enum RecordType : std::uint16_t {
    kA = 1,
    kPtr = 12,
    kTxt = 16,
    kAaaa = 28,
    kSrv = 33,
    kAny = 255,
};
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct Question {
    std::string name;  // dotted, with the trailing "."
    std::uint16_t type = 0;
    std::uint16_t cls = kClassIn;
    bool unicast_response = false;  // the top bit of the class

    bool operator==(const Question&) const = default;
};

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    std::uint32_t ttl = 0;
    // PTR target, SRV target.
    std::string target;
    std::uint16_t priority = 0, weight = 0, port = 0;
    std::vector<std::string> txt;  // the TXT strings, each at most 255 bytes
    std::array<std::uint8_t, 4> a{};
    std::array<std::uint8_t, 16> aaaa{};
    std::vector<std::uint8_t> raw;  // rdata of other types

    bool operator==(const Record&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers, authorities, additionals;

    [[nodiscard]] bool is_response() const { return (flags & kFlagResponse) != 0; }
    bool operator==(const Message&) const = default;
};

// Fails when a name has an empty, over-long (63) or dotted label, or is longer than 255 bytes in
// wire form, or a TXT string exceeds 255 bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& message);
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

// DNS names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);
std::string lower_name(std::string_view name);

}  // namespace tarnet_host_runtime::network::discovery::dns
