// The HTTP reader against loopback endpoints that misbehave: oversized and endless replies.
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "session.hpp"
#include "test_support.hpp"

namespace agent_command {
namespace {

using testing::FakeEndpoint;
using testing::json_reply;
using testing::Reply;
using testing::Request;

// One tools/list request against an endpoint that answers every request with `reply`.
Result<Json> ask(const Reply& reply,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000)) {
    FakeEndpoint ep([&](const Request&) { return reply; });
    auto session = Session::open(Connection{ep.url(), {}});
    EXPECT_TRUE(session);
    session->timeout = timeout;
    return session->rpc("tools/list", Json(Json::Object{}), false);
}

const std::string kHead = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
const std::string kBodyTooLarge = "reply body is larger than 32 MiB";
const std::string kHeadTooLarge = "reply head is larger than 64 KiB";

struct LimitCase {
    const char* name;
    Reply reply;
    std::string error;
};

// Every endpoint here would send without end (or announces more than the bound): the reply must
// be cut off at the bound with the HTTP client's error, not read until memory runs out.
TEST(HttpLimits, EndlessOrOversizedRepliesAreCutOffAtTheBound) {
    const std::string filler(64 * 1024, 'x');
    const std::vector<LimitCase> cases = {
        {"announced length far beyond the bound",
         {kHead + "content-length: 10000000000\r\n\r\n", false, filler},
         kBodyTooLarge},
        {"announced length one past the bound",
         {kHead + fmt::format("content-length: {}\r\n\r\n", kMaxBodyBytes + 1), false, filler},
         kBodyTooLarge},
        {"body until close that never closes",
         {kHead + "\r\n{\"result\":\"", false, filler},
         kBodyTooLarge},
        {"one chunk of a gigabyte", {kChunkedHead + "40000000\r\n", false, filler}, kBodyTooLarge},
        {"endless chunks",
         {kChunkedHead, false, fmt::format("{:x}\r\n{}\r\n", filler.size(), filler)},
         kBodyTooLarge},
        {"endless header lines",
         {kHead, false, "x-filler: 1\r\n"},
         "reply head has more than 100 header lines"},
        {"one endless header line", {kHead + "x-filler: ", false, filler}, kHeadTooLarge},
        {"endless status line", {"HTTP/1.1 200 OK", false, filler}, kHeadTooLarge},
        {"endless trailer section",
         {kChunkedHead + "0\r\n", false, "x-trailer: 1\r\n"},
         "reply trailer section has more than 100 header lines"},
        {"endless chunk size line",
         {kChunkedHead + "1;", false, filler},
         "chunk size line is too long"},
    };
    for (const auto& c : cases) {
        auto r = ask(c.reply);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::Http) << c.name;
    }
}

// A head of exactly 64 KiB (final empty line included) with exactly 100 fields is read; one byte
// or one field more is refused. Large legitimate bodies pass.
TEST(HttpLimits, RepliesUpToTheBoundsAreRead) {
    const std::string body = R"({"result":{"tools":[]}})";
    auto head_of = [&](std::size_t fields, std::size_t size) {
        std::string head = kHead + fmt::format("content-length: {}\r\n", body.size());
        for (std::size_t i = 1; i < fields; ++i)
            head += fmt::format("x-f{:03}: 1\r\n", i);
        // Pad the last field so that the head, its final CRLF included, has `size` bytes.
        head.insert(head.size() - 2, size - head.size() - 2, 'p');
        return head + "\r\n";
    };
    auto ok = ask(Reply{head_of(100, kMaxHeadBytes) + body});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(write_json(*ok), R"({"tools":[]})");

    auto too_long = ask(Reply{head_of(100, kMaxHeadBytes + 1) + body});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text, kHeadTooLarge);
    auto too_many = ask(Reply{head_of(101, 8 * 1024) + body});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().text, "reply head has more than 100 header lines");

    const std::string big = R"({"result":{"pad":")" + std::string(4 << 20, 'a') + R"("}})";
    for (const auto& reply :
         {json_reply(200, "OK", big), Reply{kHead + "\r\n" + big},
          Reply{kChunkedHead + fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n"}}) {
        auto r = ask(reply);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->get("pad")->string()->size(), 4u << 20);
    }
}

struct FramingCase {
    const char* name;
    std::string reply;  // whole reply
    std::string error;  // empty: the body must read as {"result":{"ok":true}}
};

TEST(HttpFraming, LengthsChunkSizesAndCodingsAreReadStrictly) {
    const std::string body = R"({"result":{"ok":true}})";
    const std::string length = std::to_string(body.size());
    auto with_length = [&](std::string_view fields) {
        return fmt::format("{}{}\r\n\r\n{}", kHead, fields, body);
    };
    // The body as one chunk whose size line is `size_line` (the hex size when empty).
    auto chunked = [&](std::string_view coding, std::string size_line = "") {
        if (size_line.empty()) size_line = fmt::format("{:x}", body.size());
        return fmt::format("{}transfer-encoding: {}\r\n\r\n{}\r\n{}\r\n0\r\n\r\n", kHead, coding,
                           size_line, body);
    };
    const std::string hex = fmt::format("{:X}", body.size());
    const std::vector<FramingCase> cases = {
        {"one length", with_length("content-length: " + length), ""},
        {"the same length twice",
         with_length("content-length: " + length + "\r\ncontent-length: " + length), ""},
        {"the same length listed twice", with_length("content-length: " + length + ", " + length),
         ""},
        {"conflicting length fields",
         with_length("content-length: " + length + "\r\ncontent-length: 5"),
         "conflicting content-length values"},
        {"conflicting length list", with_length("content-length: 5, " + length),
         "conflicting content-length values"},
        {"length that is not a number", with_length("content-length: 2x"),
         "invalid content-length parsed"},
        {"empty length", with_length("content-length: "), "invalid content-length parsed"},
        {"chunk size in capitals", chunked("chunked", hex), ""},
        {"chunk extensions", chunked("chunked", hex + ";name=value;flag"), ""},
        {"whitespace before chunk extensions", chunked("chunked", hex + " \t;name"), ""},
        {"chunk size in C notation", chunked("chunked", "0x" + hex), "invalid chunk size"},
        {"chunk size with a sign", chunked("chunked", "+" + hex), "invalid chunk size"},
        {"chunk size followed by other text", chunked("chunked", hex + " x"), "invalid chunk size"},
        {"chunk size followed by whitespace only", chunked("chunked", hex + " "),
         "invalid chunk size"},
        {"chunk size after whitespace", chunked("chunked", " " + hex), "invalid chunk size"},
        {"coding in capitals", chunked("Chunked"), ""},
        {"coding list with empty elements", chunked(" , chunked ,"), ""},
        {"chunked beside a content-length", chunked("chunked\r\ncontent-length: 3"), ""},
        {"coding that merely contains chunked", chunked("notchunked"),
         "unsupported transfer-encoding"},
        {"compressed, then chunked", chunked("gzip, chunked"), "unsupported transfer-encoding"},
        {"chunked twice", chunked("chunked, chunked"), "unsupported transfer-encoding"},
        {"codings over two fields", chunked("gzip\r\ntransfer-encoding: chunked"),
         "unsupported transfer-encoding"},
        {"empty coding list", chunked(" "), "unsupported transfer-encoding"},
    };
    for (const auto& c : cases) {
        auto r = ask(Reply{c.reply});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text;
            EXPECT_EQ(write_json(*r), R"({"ok":true})") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
            EXPECT_EQ(r.error().kind, ErrorKind::Http) << c.name;
        }
    }
}

struct DeadlineCase {
    const char* name;
    Reply reply;
};

// Endpoints that keep sending, fast or slowly, without ever completing a reply within the bounds
// in time: the request ends at its deadline with the time-out text, whatever is still arriving.
TEST(HttpDeadline, EndsTheExchangeWhileTheEndpointKeepsSending) {
    using std::chrono::milliseconds;
    // Sent in blocks of many pieces, so that the client always finds more waiting.
    auto block = [](std::string_view piece) {
        std::string out;
        while (out.size() < 64 * 1024)
            out += piece;
        return out;
    };
    const std::vector<DeadlineCase> cases = {
        {"endless interim replies at full speed",
         {"", false, block("HTTP/1.1 100 Continue\r\n\r\n")}},
        {"header lines trickling in", {kHead, false, "x-filler: 1\r\n", milliseconds(20)}},
        {"body bytes trickling in", {kHead + "\r\n", false, "a", milliseconds(2)}},
        {"one-byte chunks at full speed", {kChunkedHead, false, block("1\r\na\r\n")}},
    };
    for (const auto& c : cases) {
        auto r = ask(c.reply, milliseconds(300));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, "Wendle did not answer within a minute") << c.name;
    }
}

}  // namespace
}  // namespace agent_command
