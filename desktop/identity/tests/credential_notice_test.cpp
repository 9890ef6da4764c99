#include "identity/credential_notice.hpp"

#include <gtest/gtest.h>

namespace identity {
namespace {

namespace json = support::json;
namespace pairing = credential_service::pairing;

struct FakeMain : MainWindow {
    bool open = true;
    bool emits = true;
    int attention = 0;
    std::vector<std::pair<std::string, std::string>> events;
    bool exists() const override { return open; }
    bool request_attention() override {
        ++attention;
        return open;
    }
    bool emit(std::string_view event, const json::Value& payload) override {
        events.emplace_back(std::string(event), json::to_string(payload));
        return emits;
    }
};

TEST(CredentialNotice, EachNoticeBecomesOneMainWindowEvent) {
    FakeMain main;
    auto request = json::parse(R"({"id":"p1","tool":"cli"})");
    ASSERT_TRUE(request);
    credential_notice(main, pairing::Request{*request});
    credential_notice(main, pairing::Closed{"expired"});
    credential_notice(main, pairing::Changed{});
    EXPECT_EQ(main.attention, 1);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"credential-pair-request", R"({"id":"p1","tool":"cli"})"},
        {"credential-pair-closed", R"("expired")"},
        {"credential-pairings-changed", "null"},
    };
    EXPECT_EQ(main.events, want);
}

TEST(CredentialNotice, WithoutAMainWindowOnlyTheEventIsTried) {
    FakeMain main;
    main.open = false;
    main.emits = false;
    credential_notice(main, pairing::Request{json::Value::object()});
    EXPECT_EQ(main.attention, 0);
    ASSERT_EQ(main.events.size(), 1u);
    EXPECT_EQ(main.events[0].first, "credential-pair-request");
}

}  // namespace
}  // namespace identity
