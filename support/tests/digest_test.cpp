#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/testing/process.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

// Runs a shell command line and returns its standard output.
std::string run(const std::string& command) {
    return support::testing::run({"sh", "-c", command}).out;
}

std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Inputs around BLAKE3's chunk (1024) and block (64) sizes and SHA-256's block size.
const std::size_t kSizes[] = {0, 1, 55, 56, 64, 65, 1023, 1024, 1025, 4096, 100000};

class ToolDigest : public ::testing::Test {
  protected:
    support::testing::TempDir dir_{"support-digest"};
    std::filesystem::path file_ = dir_ / "data";
    std::string tool_hex(const std::string& tool, const std::string& data) {
        std::ofstream(file_, std::ios::binary) << data;
        std::string out = run(tool + " " + file_.string());
        return out.substr(0, 64);
    }
};

TEST_F(ToolDigest, Blake3MatchesB3sum) {
    for (std::size_t n : kSizes) {
        std::string data = random_text(n, static_cast<unsigned>(n));
        EXPECT_EQ(support::blake3_hex(data), tool_hex("b3sum --no-names", data)) << n;
        // Incremental in uneven pieces gives the same digest.
        support::Blake3 h;
        for (std::size_t i = 0; i < n; i += 7)
            h.update(std::string_view(data).substr(i, 7));
        EXPECT_EQ(support::hex_encode(h.finalize()), support::blake3_hex(data)) << n;
    }
}

TEST_F(ToolDigest, Sha256MatchesSha256sum) {
    for (std::size_t n : kSizes) {
        std::string data = random_text(n, static_cast<unsigned>(n + 1));
        EXPECT_EQ(support::sha256_hex(data), tool_hex("sha256sum", data)) << n;
        support::Sha256 h;
        for (std::size_t i = 0; i < n; i += 13)
            h.update(std::string_view(data).substr(i, 13));
        EXPECT_EQ(support::hex_encode(h.finish()), support::sha256_hex(data)) << n;
    }
}

TEST(Digest, Blake3KeyedAndXofMatchB3sum) {
    support::Digest32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string data = "keyed message";
    const support::testing::TempDir dir("support-b3key");
    const auto tmp = dir / "data";
    std::ofstream(tmp, std::ios::binary) << data;
    std::ofstream(tmp.string() + ".key", std::ios::binary)
        << std::string(reinterpret_cast<const char*>(key.data()), key.size());
    std::string expected =
        run("b3sum --no-names --keyed " + tmp.string() + " < " + tmp.string() + ".key");
    EXPECT_EQ(support::hex_encode(support::blake3_keyed(key, support::as_bytes(data))),
              expected.substr(0, 64));
    support::Blake3 keyed(key);
    keyed.update(data);
    EXPECT_EQ(keyed.finalize(), support::blake3_keyed(key, support::as_bytes(data)));

    std::string xof = run("b3sum --no-names --length 100 " + tmp.string());
    support::Blake3 h;
    h.update(data);
    std::array<std::uint8_t, 100> out{};
    h.finalize_xof(out);
    EXPECT_EQ(support::hex_encode(out), xof.substr(0, 200));
    // Seeking continues the same output stream.
    std::array<std::uint8_t, 10> tail{};
    h.finalize_xof(tail, 90);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.begin() + 90));
    // The first 32 bytes of the extended output are the digest.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, h.finalize().begin()));
    h.reset();
    EXPECT_EQ(h.finalize(), support::blake3(std::string_view()));
}

TEST(Digest, HmacSha256Rfc4231) {
    struct Case {
        std::string key, data, mac_hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block size is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::hex_encode(support::hmac_sha256(c.key, c.data)), c.mac_hex);
}

TEST(Digest, ConstantTimeEqual) {
    EXPECT_TRUE(support::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(support::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(support::constant_time_equal("abc", "ab"));
    EXPECT_TRUE(support::constant_time_equal("", ""));
}

}  // namespace
