#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/testing/env.hpp"
#include "support/testing/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_events/audit/audit.hpp"
#include "tarnet_events/audit/sanitization.hpp"

namespace json = support::json;
namespace fs = std::filesystem;
namespace san = tarnet_events::audit::sanitization;
using namespace tarnet_events::audit;

namespace {

using support::testing::ScopedEnv;

TEST(AuditText, RedactsTrimsAndBounds) {
    ScopedEnv home("HOME", "/home/alice");
    ScopedEnv profile("USERPROFILE", nullptr);
    struct Case {
        std::string in;
        bool redact;
        std::string out;
    };
    const std::string k1024(1024, 'k');
    const Case cases[] = {
        {"Authorization: BEARER abc", true, "[REDACTED]"},
        {"Authorization: BEARER abc", false, "Authorization: BEARER abc"},
        {"my_password=x", true, "my_password=x"},
        {"password=x", true, "[REDACTED]"},
        {"x password: y", true, "[REDACTED]"},
        {"key ghp_abcdef", true, "[REDACTED]"},
        {"/home/alice/models/x.gguf", false, "~/models/x.gguf"},
        {"a\tb\nc\x7f"
         "d\xc2\x85"
         "e",
         false, "abcde"},
        {k1024, false, k1024},
        {k1024 + "k", false, std::string(1009, 'k') + "... [TRUNCATED]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(san::sanitize_audit_text(c.in, c.redact), c.out) << c.in;

    std::string wide;
    for (int i = 0; i < 1025; ++i)
        wide += "\xc3\xa9";
    auto cut = san::sanitize_audit_text(wide, false);
    EXPECT_TRUE(cut.ends_with("... [TRUNCATED]"));
    EXPECT_EQ(cut.size(), 1009u * 2 + 15);

    ScopedEnv one("HOME", "a");
    EXPECT_EQ(san::sanitize_audit_text("banana", false), "b~n~n~");
}

TEST(AuditText, ControlCharactersCannotHideTheHomeDirectory) {
    ScopedEnv profile("USERPROFILE", nullptr);
    struct Case {
        const char* home;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/home/tester", "/home/te\tster/.ssh/id", "~/.ssh/id"},
        {"/home/tester", "open /home/tester\x7f/x and /home/\x1btester/y", "open ~/x and ~/y"},
        {"/home/tester", "/home/te\xc2\x85ster", "~"},
        // A home directory that holds a control character itself is matched without it.
        {"/home/te\nster", "/home/tester/a and /home/te\nster/b", "~/a and ~/b"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        for (bool redact : {false, true}) {
            auto out = san::sanitize_audit_text(c.in, redact);
            EXPECT_EQ(out, c.out) << c.in;
            EXPECT_EQ(out.find("tester"), std::string::npos) << out;
        }
    }
}

TEST(AuditKeys, SensitiveAndInviteTokenKeys) {
    for (const char* k : {"api_key", "monkey", "author", "X-Auth", "Certificate", "REFRESH_TOKEN",
                          "\xc3\x84PI_KEY"})
        EXPECT_TRUE(san::is_sensitive_key(k)) << k;
    for (const char* k : {"request_id", "model", "peer"})
        EXPECT_FALSE(san::is_sensitive_key(k)) << k;
    for (const char* k : {"invite_token", "inviteToken", "vuvi-invite-token"})
        EXPECT_TRUE(san::is_invite_token_key(k)) << k;
    EXPECT_FALSE(san::is_invite_token_key("invite"));
    EXPECT_EQ(san::sanitize_audit_key("api_key"), "[REDACTED]");
    EXPECT_EQ(san::sanitize_audit_key("invite_token"), "invite_token");
    EXPECT_EQ(san::sanitize_audit_key("model"), "model");
}

TEST(AuditMetadata, SanitisesWithBudgetDepthAndCollisions) {
    san::detail::Metadata m;
    m["request_id"] = json::Value("r-1");
    m["api_key"] = json::Value("secret");
    m["password"] = json::Value(3);
    m["invite_token"] = json::Value("Bearer keep-me");
    m["vuvi_invite_token"] = json::parse(R"({"a":1})").value();
    auto out = san::detail::sanitize_metadata(m);
    EXPECT_EQ(out["request_id"], json::Value("r-1"));
    EXPECT_EQ(out["[REDACTED]"], json::Value("[REDACTED]"));
    EXPECT_EQ(out["[REDACTED]#2"], json::Value("[REDACTED]"));
    EXPECT_EQ(out["invite_token"], json::Value("Bearer keep-me"));
    EXPECT_EQ(out["vuvi_invite_token"], json::Value("[REDACTED]"));
    EXPECT_EQ(out.size(), 5u);

    san::detail::Metadata big;
    for (int i = 0; i < 300; ++i) {
        std::string key = std::to_string(i);
        big["k" + std::string(3 - key.size(), '0') + key] = json::Value(i);
    }
    auto kept = san::detail::sanitize_metadata(big);
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.begin()->first, "k000");
    EXPECT_EQ(kept.rbegin()->first, "k255");

    // Containers eight levels below the metadata are cut.
    json::Value deep = json::Value(true);
    for (int i = 0; i < 9; ++i) {
        json::Value wrap = json::Value::object();
        wrap["n"] = std::move(deep);
        deep = std::move(wrap);
    }
    san::detail::Metadata nested;
    nested["d"] = deep;
    auto cut = san::detail::sanitize_metadata(nested);
    const json::Value* v = &cut["d"];
    int levels = 0;
    while (v->is_object()) {
        v = &(*v)["n"];
        ++levels;
    }
    EXPECT_EQ(levels, 7);
    EXPECT_EQ(*v, json::Value("[TRUNCATED]"));
}

TEST(AuditDetailJson, ParsesOrReplaces) {
    EXPECT_EQ(san::detail::SanitizedAuditDetailJson::sanitize("not json").as_str(),
              "\"[REDACTED]\"");
    std::string big = "\"" + std::string(262143, 'a') + "\"";
    EXPECT_EQ(san::detail::SanitizedAuditDetailJson::sanitize(big).as_str(), "\"[TRUNCATED]\"");
    EXPECT_EQ(
        san::detail::SanitizedAuditDetailJson::sanitize(R"({"token": "t", "n": [1, null, true]})")
            .as_str(),
        R"({"[REDACTED]":"[REDACTED]","n":[1,null,true]})");
    EXPECT_EQ(san::SanitizedAuditScalar::sanitize("basic abc").as_str(), "[REDACTED]");
}

class AuditFiles : public testing::Test {
  protected:
    void TearDown() override { set_audit_sink(nullptr); }
    support::testing::TempDir tmp{"audit-test"};
    const fs::path dir = tmp.path();
};

TEST_F(AuditFiles, JsonLineShape) {
    auto e = audit_events::model_access(std::nullopt, "org/model", "route", true)
                 .with_metadata("request_id", json::Value("abc"));
    e.timestamp =
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'500'000'000));
    auto line = e.to_json_line().value();
    EXPECT_NE(
        line.find(
            R"("timestamp":"1970-01-01T00:00:01.500Z","category":"model_access","action":"model_route","resource":"org/model","actor":"unknown","outcome":"success","level":"info","correlation_id":null,"metadata":{"request_id":"abc"}})"),
        std::string::npos)
        << line;
    auto plain =
        AuditEvent::create(AuditCategory::System, "x", AuditOutcome::Error, AuditLevel::Error);
    plain.timestamp =
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'000'001'000));
    auto parsed = json::parse(plain.to_json_line().value()).value();
    EXPECT_EQ(parsed.as_object().size(), 9u);
    EXPECT_EQ(parsed["timestamp"], json::Value("1970-01-01T00:00:01.000001Z"));
    auto failed = audit_events::model_access(std::string("bob"), "m", "load", false);
    EXPECT_EQ(failed.outcome, AuditOutcome::Failure);
    EXPECT_EQ(failed.level, AuditLevel::Warn);
}

TEST_F(AuditFiles, RotatesKeepingTheNewestLines) {
    auto path = dir / "logs" / "audit.jsonl";
    auto sink = FileAuditSink::create({path, 10, 3, AuditLevel::Info});
    ASSERT_TRUE(sink.has_value()) << sink.error().message;
    EXPECT_EQ(support::testing::mode_of(dir / "logs"), 0700u);
    EXPECT_EQ(support::testing::mode_of(path), 0600u);
    for (const char* action : {"first", "second", "third", "fourth"}) {
        auto r = (*sink)->emit_audit(AuditEvent::create(AuditCategory::System, action,
                                                        AuditOutcome::Success, AuditLevel::Info));
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    EXPECT_NE(support::testing::read_file(path).find("fourth"), std::string::npos);
    EXPECT_NE(support::testing::read_file(rotated_path(path, 1)).find("third"), std::string::npos);
    EXPECT_NE(support::testing::read_file(rotated_path(path, 2)).find("second"), std::string::npos);
    EXPECT_FALSE(fs::exists(rotated_path(path, 3)));
    auto active = support::testing::read_file(path);
    EXPECT_EQ(std::count(active.begin(), active.end(), '\n'), 1);
}

TEST_F(AuditFiles, SingleFileRotationAndExistingOversizedFile) {
    auto path = dir / "a.jsonl";
    {
        std::ofstream out(path);
        out << std::string(50, 'x') << "\n";
    }
    ::chmod(path.c_str(), 0644);
    auto sink = FileAuditSink::create({path, 20, 1, AuditLevel::Info});
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(support::testing::mode_of(path), 0600u);
    ASSERT_TRUE((*sink)->emit_audit(
        AuditEvent::create(AuditCategory::System, "one", AuditOutcome::Success, AuditLevel::Info)));
    EXPECT_EQ(support::testing::read_file(path).find("xxxx"), std::string::npos);
    EXPECT_FALSE(fs::exists(rotated_path(path, 1)));
}

TEST_F(AuditFiles, RefusesLinksAndZeroLimits) {
    EXPECT_EQ(FileAuditSink::create({dir / "a", 0, 1, AuditLevel::Info}).error().message,
              "audit rotation limits must be non-zero");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(FileAuditSink::create({dir / "link" / "sub" / "a", 10, 2, AuditLevel::Info})
                  .error()
                  .message,
              "audit directory path must not traverse a link or reparse point");
    EXPECT_EQ(FileAuditSink::create({dir / "link" / "a", 10, 2, AuditLevel::Info}).error().message,
              "audit directory path must not traverse a link or reparse point");
    fs::create_symlink(dir / "elsewhere", dir / "file");
    EXPECT_EQ(FileAuditSink::create({dir / "file", 10, 2, AuditLevel::Info}).error().message,
              "audit path must not be a symbolic link or reparse point");
    fs::create_symlink(dir / "elsewhere", dir / "rot.1");
    EXPECT_EQ(FileAuditSink::create({dir / "rot", 10, 2, AuditLevel::Info}).error().message,
              "audit path must not be a symbolic link or reparse point");
    { std::ofstream(dir / "plain") << "x"; }
    auto notdir = FileAuditSink::create({dir / "plain" / "a", 10, 2, AuditLevel::Info});
    EXPECT_EQ(notdir.error().message, "audit directory path contains a non-directory");
    EXPECT_EQ(notdir.error().code, std::make_error_code(std::errc::not_a_directory));
}

TEST_F(AuditFiles, ProcessWideEmissionFiltersAndRedacts) {
    auto path = dir / "audit.jsonl";
    auto sink = FileAuditSink::create({path, 1 << 20, 2, AuditLevel::Warn});
    ASSERT_TRUE(sink);
    EXPECT_TRUE(
        emit_audit(audit_events::model_access({}, "m", "route", true)).has_value());  // no sink yet
    set_audit_sink(*sink);
    EXPECT_TRUE(audit_enabled());
    EXPECT_TRUE(emit_audit(audit_events::model_access({}, "quiet", "route", true)).has_value());
    auto loud = audit_events::model_access(std::string("password=hunter2"), "loud", "route", false)
                    .with_metadata("api_key", json::Value("k"));
    EXPECT_TRUE(emit_audit(std::move(loud)).has_value());
    auto text = support::testing::read_file(path);
    EXPECT_EQ(text.find("quiet"), std::string::npos);
    EXPECT_NE(text.find("loud"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find(R"("metadata":{"[REDACTED]":"[REDACTED]"})"), std::string::npos);
}

}  // namespace
