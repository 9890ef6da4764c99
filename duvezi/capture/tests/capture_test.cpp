#include <gtest/gtest.h>

#include <thread>

#include "duvezi/capture.hpp"
#include "duvezi/ocr_bridge.hpp"

namespace duvezi {
namespace {

TEST(CommandLine, IntervalsSignsZerosAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int seconds;
    };
    const std::vector<Case> cases = {
        {{"record", "5"}, true, 5},
        {{"record", "+5"}, true, 5},
        {{"record", "05"}, true, 5},
        {{"record", "1"}, true, 1},
        {{"record", "60"}, true, 60},
        {{"record", "0"}, false, 0},
        {{"record", "61"}, false, 0},
        {{"record", "-5"}, false, 0},
        {{"record", ""}, false, 0},
        {{"record", "5x"}, false, 0},
        {{"record", " 5"}, false, 0},
        {{"record", "+"}, false, 0},
        {{"record", "99999999999999999999"}, false, 0},
        {{"record", "5", "x"}, false, 0},
        {{"record"}, false, 0},
        {{}, false, 0},
        {{"watch", "5"}, false, 0},
        {{"verify-image"}, false, 0},
    };
    for (const auto& c : cases) {
        const auto cl = ParseCommandLine(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += "[" + a + "]";
        ASSERT_EQ(cl.has_value(), c.ok) << joined;
        if (c.ok) {
            EXPECT_EQ(cl->command, Command::record) << joined;
            EXPECT_EQ(cl->seconds, c.seconds) << joined;
        }
    }
    const auto v = ParseCommandLine({"verify-image", "shot.png"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->command, Command::verify_image);
    EXPECT_EQ(v->path, "shot.png");
}

TEST(Sampling, MessagingAppsUseTheFastIntervalAndExclusionsHold) {
    const std::pair<const char*, int> cases[] = {
        {"com.tencent.xinwechat", 200},      {"com.tencent.weworkmac", 200},
        {"com.bytedance.macos.feishu", 200}, {"com.alibaba.dingtalkmac", 200},
        {"com.dingtalk.mac", 200},           {"com.laiwang.dingtalk", 200},
        {"com.apple.notes", 5000},           {"", 5000},
        {"com.tencent.xinwechat2", 5000},
    };
    for (auto [id, ms] : cases)
        EXPECT_EQ(IntervalFor(id, 5), ms) << id;
    EXPECT_TRUE(IsExcludedApp("com.zivazozud.desktop"));
    EXPECT_TRUE(IsExcludedApp("com.apple.loginwindow"));
    EXPECT_FALSE(IsExcludedApp("com.apple.notes"));
}

TEST(Sampling, DueRules) {
    DueState s;
    EXPECT_TRUE(TickDue(s, 5000, 0));  // first tick is always due
    EXPECT_EQ(s.next_due_ms, 5000);
    EXPECT_FALSE(TickDue(s, 5000, 200));
    EXPECT_FALSE(TickDue(s, 5000, 4999));
    EXPECT_TRUE(TickDue(s, 200, 5000 - 1));  // switching to a messaging app is due at once
    EXPECT_EQ(s.next_due_ms, 4999 + 200);
    EXPECT_FALSE(TickDue(s, 200, 5100));
    EXPECT_TRUE(TickDue(s, 200, 5199));
    EXPECT_TRUE(TickDue(s, 5000, 5200));  // and back again
}

TEST(CaptureGeometry, ScalesToAtMost2400Pixels) {
    struct Case {
        double w, h;
        int W, H;
    };
    const Case cases[] = {{4000, 1000, 2400, 600}, {800, 600, 1200, 900}, {1600, 1600, 2400, 2400},
                          {0.5, 0.5, 1, 1},        {0, 300, 1, 450},      {1000.7, 10, 1501, 15}};
    for (const auto& c : cases) {
        const auto s = CaptureGeometry(c.w, c.h);
        EXPECT_EQ(s.width, c.W) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.H) << c.w << "x" << c.h;
    }
}

Bitmap Solid(int w, int h, std::uint8_t v) {
    Bitmap b;
    b.width = w;
    b.height = h;
    b.stride = 4 * w;
    b.bytes.assign(static_cast<std::size_t>(b.stride) * h, v);
    return b;
}

TEST(ChangeDetection, KeysAndThumbnails) {
    EXPECT_EQ(ChangeKey(739601, 4312, "Groceries"), "739601:4312Groceries");
    EXPECT_EQ(DayOrdinalFromCivil(1, 1, 1), 1);
    EXPECT_EQ(DayOrdinalFromCivil(1970, 1, 1), 719163);
    EXPECT_EQ(DayOrdinalFromCivil(2024, 3, 1) - DayOrdinalFromCivil(2024, 2, 28), 2);  // leap day

    const auto a = Thumbnail(Solid(300, 200, 10));
    EXPECT_EQ(a.size(), 6144u);
    auto marked = Solid(300, 200, 10);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x)
            marked.bytes[static_cast<std::size_t>(y) * marked.stride + 4 * x + 1] = 250;
    const auto b = Thumbnail(marked);
    EXPECT_NE(a, b);

    ChangeState state;
    EXPECT_FALSE(FrameUnchanged(state, "k", a));  // nothing seen yet
    state.key = "k";
    state.thumbnail = a;
    EXPECT_TRUE(FrameUnchanged(state, "k", a));
    EXPECT_FALSE(FrameUnchanged(state, "k2", a));
    EXPECT_FALSE(FrameUnchanged(state, "k", b));
    EXPECT_FALSE(FrameUnchanged(state, "k", std::nullopt));
    state.thumbnail.reset();  // after idle: the next frame counts as changed
    EXPECT_FALSE(FrameUnchanged(state, "k", a));
}

TEST(FrameQueue, DropsNewFramesWhenFull) {
    FrameQueue q(kQueueCapacity);
    for (int i = 0; i < 5; ++i) {
        Frame f;
        f.title = std::to_string(i);
        EXPECT_TRUE(q.Offer(f));
    }
    Frame extra;
    extra.title = "late";
    EXPECT_FALSE(q.Offer(extra));
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(q.Take()->title, "0");
    EXPECT_TRUE(q.Offer(extra));
    std::vector<std::string> seen;
    std::thread consumer([&] {
        while (auto f = q.Take())
            seen.push_back(f->title);
    });
    while (q.size() > 0)
        std::this_thread::yield();
    q.Close();
    consumer.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "late"}));
}

TEST(JsonLines, ReadyLineFrameRecordsAndEscaping) {
    EXPECT_EQ(ReadyLine(), "{\"ready\":true}\n");
    const std::pair<std::string, std::string> escapes[] = {
        {"plain", "\"plain\""},
        {"a/b", "\"a\\/b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"\xe4\xbd\xa0\xe5\xa5\xbd", "\"\xe4\xbd\xa0\xe5\xa5\xbd\""},
    };
    for (const auto& [in, out] : escapes)
        EXPECT_EQ(JsonString(in), out);

    Frame f;
    f.time = 1734567890.123;
    f.interval_ms = 200;
    f.app = "Notes";
    f.title = "Groceries/List";
    OcrLines ocr;
    ocr.lines = {"Milk", "Eggs 12"};
    ocr.boxes = {{24, 18, 80, 30}, {24, 60, 132, 30}};
    EXPECT_EQ(
        FrameRecord(f, ocr),
        "{\"time\":1734567890.123,\"seconds\":0.2,\"app\":\"Notes\",\"title\":\"Groceries\\/List\","
        "\"lines\":[\"Milk\",\"Eggs 12\"],\"boxes\":[[24,18,80,30],[24,60,132,30]]}\n");
    f.interval_ms = 5000;
    EXPECT_EQ(
        FrameRecord(f, OcrLines{}),
        "{\"time\":1734567890.123,\"seconds\":5,\"app\":\"Notes\",\"title\":\"Groceries\\/List\","
        "\"lines\":[],\"boxes\":[]}\n");
    EXPECT_EQ(VerifyRecord(OcrLines{}), "{\"lines\":[],\"boxes\":[]}\n");
}

TEST(OcrBridge, ReadRefusesBadGeometryBeforeTheEngine) {
    std::vector<std::uint8_t> px(64, 0);
    struct Case {
        std::int32_t w, h, stride;
    };
    const Case refused[] = {{0, 1, 0},
                            {1, 0, 4},
                            {8193, 1, 4 * 8193},
                            {1, 8193, 4},
                            {8192, 2198, 4 * 8192},
                            {6001, 3000, 4 * 6001},
                            {4, 4, 15},
                            {4, 4, -15}};
    for (const auto& c : refused)
        EXPECT_EQ(duvezi_ocr_read(nullptr, px.data(), c.w, c.h, c.stride), nullptr);
    EXPECT_EQ(duvezi_ocr_read(nullptr, nullptr, 4, 4, 16), nullptr);
    EXPECT_EQ(duvezi_ocr_count(nullptr), 0);
    duvezi_ocr_free(nullptr);
    duvezi_ocr_close(nullptr);
}

TEST(OcrBridge, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(SanitizeUtf8("ok \xe4\xbd\xa0"), "ok \xe4\xbd\xa0");
    EXPECT_EQ(SanitizeUtf8("a\xff"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(SanitizeUtf8("\xe4\xbd"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(SanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(OcrBridge, MissingModelsGiveTheLoadMessage) {
    try {
        DuveziOcr ocr("/nonexistent-model-folder");
        ADD_FAILURE();
    } catch (const DuveziOcrError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not load PP-OCRv6: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace duvezi
