// The peer block store: expiry, who may change a block, the file across restarts and the
// handling of unreadable files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarnet_protocol/signing.hpp"
#include "vuvi/gossip/peer_blocks.hpp"

namespace vuvi::peer_blocks {
namespace {

namespace fs = std::filesystem;

PeerId peer(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return tarnet_protocol::ed25519_public_key(seed);
}

class PeerBlocksTest : public ::testing::Test {
  public:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path()
              / ("vuvi-blocks-" + std::to_string(::getpid()) + "-"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file_text() {
        std::ifstream in(dir / kFileName);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(PeerBlocksTest, BlockSurvivesRestartAndExpiresAfterSevenDays) {
    const std::uint64_t t = 1'700'000'000'000;
    {
        auto blocks = PeerBlocks::load_at(dir, t);
        auto choice = blocks.block(peer(1), BlockLength::SevenDays, Requester::operator_(),
                                   support::json::Value("slow"), t);
        ASSERT_TRUE(choice) << choice.error().message();
        EXPECT_EQ(choice->until_ms, t + kSevenDaysMs);
        ASSERT_TRUE(blocks.block(peer(2), BlockLength::UntilUndone, Requester::for_plugin("p"),
                                 std::nullopt, t));
    }
    // A fresh store on the same directory, as after a restart.
    auto again = PeerBlocks::load_at(dir, t + 1);
    EXPECT_FALSE(again.not_saved_reason());
    EXPECT_TRUE(again.is_blocked(peer(1), t + kSevenDaysMs - 1));
    EXPECT_FALSE(again.is_blocked(peer(1), t + kSevenDaysMs));
    EXPECT_TRUE(again.is_blocked(peer(2), t + 100 * kSevenDaysMs));
    EXPECT_FALSE(again.is_blocked(peer(3), t));
    auto snap = again.snapshot(t + kSevenDaysMs);
    EXPECT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap.begin()->second.requested_by.text(), "plugin:p");
    std::vector<PeerId> list{peer(3), peer(2), peer(1)};
    again.retain_unblocked(list, t);
    EXPECT_EQ(list, std::vector<PeerId>{peer(3)});
    // The next change drops the expired block from the file as well.
    ASSERT_TRUE(again.unblock(peer(2), Requester::for_plugin("p"), std::nullopt, t + kSevenDaysMs));
    EXPECT_EQ(file_text(), "{\n  \"blocks\": {}\n}");
}

TEST_F(PeerBlocksTest, OnlyTheOperatorOrTheSamePluginChangesABlock) {
    auto blocks = PeerBlocks::load_at(dir, 1);
    ASSERT_TRUE(blocks.block(peer(1), BlockLength::UntilUndone, Requester::for_plugin("a"), {}, 1));
    auto other = blocks.block(peer(1), BlockLength::UntilUndone, Requester::for_plugin("b"), {}, 2);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "only the operator or the plugin that requested this block can change it");
    EXPECT_FALSE(blocks.unblock(peer(1), Requester::for_plugin("b"), {}, 2));
    ASSERT_TRUE(blocks.block(peer(1), BlockLength::SevenDays, Requester::operator_(), {}, 3));
    EXPECT_FALSE(blocks.unblock(peer(1), Requester::for_plugin("a"), {}, 4));
    ASSERT_TRUE(blocks.unblock(peer(1), Requester::operator_(), {}, 4));
    auto gone = blocks.unblock(peer(1), Requester::operator_(), {}, 5);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "this peer is not blocked");
}

TEST_F(PeerBlocksTest, ReasonLimitIsFourKibibytesOfJson) {
    auto blocks = PeerBlocks::load_at(dir, 1);
    // A JSON string's compact text is the characters and two quotes.
    auto ok = blocks.block(peer(1), BlockLength::UntilUndone, Requester::operator_(),
                           support::json::Value(std::string(4094, 'x')), 1);
    EXPECT_TRUE(ok);
    auto big = blocks.block(peer(1), BlockLength::UntilUndone, Requester::operator_(),
                            support::json::Value(std::string(4095, 'x')), 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "reason must be at most 4096 bytes of JSON");
}

TEST_F(PeerBlocksTest, UnreadableFilesNeverStopTheNode) {
    struct Case {
        const char* name;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"not json", "{oops"},
             {"bare plugin", R"({"blocks":{"aa":{"blocked_at_ms":1,"requested_by":"plugin:"}}})"},
             {"unknown requester",
              R"({"blocks":{"aa":{"blocked_at_ms":1,"requested_by":"admin"}}})"},
             {"missing time", R"({"blocks":{"aa":{"requested_by":"operator"}}})"},
         }) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / kFileName) << c.text;
        auto blocks = PeerBlocks::load_at(dir, 42);
        EXPECT_TRUE(blocks.snapshot(0).empty()) << c.name;
        EXPECT_FALSE(blocks.not_saved_reason()) << c.name;
        EXPECT_TRUE(fs::exists(dir / "peer_blocks.json.corrupt-42")) << c.name;
        // The moved-aside store still persists new blocks.
        ASSERT_TRUE(
            blocks.block(peer(1), BlockLength::UntilUndone, Requester::operator_(), {}, 43));
        EXPECT_TRUE(PeerBlocks::load_at(dir, 44).is_blocked(peer(1), 44)) << c.name;
    }
    // A directory where the file should be: memory only, and the reason says so.
    fs::remove_all(dir);
    fs::create_directories(dir / kFileName);
    auto blocks = PeerBlocks::load_at(dir, 1);
    ASSERT_TRUE(blocks.not_saved_reason());
    EXPECT_NE(blocks.not_saved_reason()->find("could not be read"), std::string::npos);
    EXPECT_TRUE(blocks.block(peer(1), BlockLength::UntilUndone, Requester::operator_(), {}, 1));
    EXPECT_TRUE(blocks.is_blocked(peer(1), 2));
}

TEST(PeerKeys, ParsePeerAcceptsOnlyValidEndpointIds) {
    const std::string key = peer_key(peer(7));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(parse_peer("  " + key + "\n"), peer(7));
    std::string upper = key;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(parse_peer(upper), peer(7));
    EXPECT_FALSE(parse_peer(key.substr(1)));
    EXPECT_FALSE(parse_peer(key + "0"));
    EXPECT_FALSE(parse_peer(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace vuvi::peer_blocks
