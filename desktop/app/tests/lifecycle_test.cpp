// The start-up sequence, the setup hook, page loads, window events and the shutdown walk of the
// application built as `run` builds it (headless back end, recording services).
#include "harness.hpp"

#include <zivazozud_desktop/webkit_reaper.hpp>

#include <support/fs.hpp>

namespace zd = zivazozud_desktop;
namespace json = support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

apptest::Log& log() {
    static apptest::Log l;
    return l;
}

// The record without the spool reaper's ticks, which come on their own timer.
std::vector<std::string> recorded() {
    auto e = log().entries();
    std::erase(e, "spools-reap");
    return e;
}

#define RECORD(Base, method, text)      \
    struct Recording##Base : zd::Base { \
        using zd::Base::Base;           \
        void method() override {        \
            log().add(text);            \
            zd::Base::method();         \
        }                               \
    }

RECORD(Registrations, clear, "registrations");
RECORD(Sockets, clear, "sockets");
RECORD(HostCalls, page_load, "host-calls");
RECORD(HostMcpServers, stop_all, "mcp-servers");
RECORD(HostForward, stop_all, "host-forward");
RECORD(NsecBackupHost, close, "nsec-close");
RECORD(Pairing, cancel_all, "pairing");

struct RecordingFederated : zd::FederatedIdentity {
    void clear_discoveries() override { log().add("discoveries"); }
    void close() override { log().add("federated-close"); }
};
struct RecordingProcesses : zd::HostProcesses {
    void stop_all() override { log().add("processes-stop"); }
    void shutdown() override { log().add("processes-shutdown"); }
};
struct RecordingVuvi : zd::VuviHost {
    using zd::VuviHost::VuviHost;
    void shutdown() override { log().add("vuvi"); }
};
struct RecordingBackup : zd::NsecBackupHost {
    void document_load() override { log().add("nsec-document"); }
    void close() override { log().add("nsec-close"); }
};
struct RecordingOAuth : zd::OAuthCallbackHost {
    std::expected<void, std::string> document_load(std::string_view label,
                                                   webshell::PageLoad::Phase phase) override {
        log().add(std::string("oauth ") + std::string(label)
                  + (phase == webshell::PageLoad::Phase::started ? " started" : " finished"));
        return {};
    }
};
struct FailingTerminals : zd::Terminals {
    std::expected<void, std::string> shutdown() override {
        log().add("terminals");
        return std::unexpected(std::string("a terminal would not end"));
    }
};
struct RecordingSpools : zd::Spools {
    using zd::Spools::Spools;
    void cancel_all(zd::Uploads&) override { log().add("spools-cancel"); }
    void reap(zd::Uploads&) override { log().add("spools-reap"); }
};
struct RecordingCredentials : zd::CredentialService {
    using zd::CredentialService::CredentialService;
    void stop() override { log().add("credentials-stop"); }
};

zd::run::Prepared recording() {
    auto p = apptest::prepared();
    auto& s = p.services;
    s.federated = std::make_shared<RecordingFederated>();
    s.registrations = std::make_shared<RecordingRegistrations>();
    s.sockets = std::make_shared<RecordingSockets>();
    s.host_calls = std::make_shared<RecordingHostCalls>();
    s.mcp_servers = std::make_shared<RecordingHostMcpServers>();
    s.host_forward = std::make_shared<RecordingHostForward>();
    s.host_processes = std::make_shared<RecordingProcesses>();
    s.nsec_backup = std::make_shared<RecordingBackup>();
    s.pairing = std::make_shared<RecordingPairing>();
    s.oauth = std::make_shared<RecordingOAuth>();
    s.terminals = std::make_shared<FailingTerminals>();
    s.vuvi = std::make_shared<RecordingVuvi>(zd::Lifecycle::make_default(), s.app_identity);
    s.make_spools = [](std::expected<fs::path, std::string> folder) {
        return std::make_shared<RecordingSpools>(std::move(folder));
    };
    s.make_credential_service =
        [](std::string id, std::shared_ptr<::identity::IdentityHost> identity,
           std::shared_ptr<zd::FederatedIdentity> federated,
           zd::credential_service::Keychain keychain, std::shared_ptr<zd::AppAgentHost> agents,
           zd::CredentialService::NoticeCallback notice) {
            return std::make_shared<RecordingCredentials>(std::move(id), std::move(identity),
                                                          std::move(federated), std::move(keychain),
                                                          std::move(agents), std::move(notice));
        };
    return p;
}

}  // namespace

TEST(Entry, TheCompanionToolsWordsAreRefused) {
    for (const char* w : {"help", "--version", "-V", "media", "pr", "moderation", "--private-key",
                          "--private-key=nsec1abc", "--relay=", "--auth-tag=x", "--format"})
        EXPECT_TRUE(zd::run::refused(w)) << w;
    for (const char* w : {"Help", "MEDIA", "--relayx", "--relay-x=1", "/home/user/file", "",
                          "helps", "-v", "\xff\xfehelp"})
        EXPECT_FALSE(zd::run::refused(w)) << w;
    EXPECT_FALSE(zd::run::refused(std::string_view("help\xff", 5)));
}

TEST(Entry, PrepareDropsTheCredentialProviderAndOpensNoPluginManager) {
    ::setenv("WENDLE_CREDENTIAL_PROVIDER", "/tmp/evil-provider", 1);
    auto p = apptest::prepared();
    EXPECT_EQ(std::getenv("WENDLE_CREDENTIAL_PROVIDER"), nullptr);
    EXPECT_TRUE(p.services.sign_out);  // the sign-out paths resolve in the test's folders
    EXPECT_FALSE(p.native_mcp);
    ASSERT_TRUE(p.services.plugin_manager);
    EXPECT_EQ(p.services.plugin_manager->manager().error(),
              zd::unavailable(zd::Subsystem::plugins));
    EXPECT_EQ(p.context.config.identifier, "com.zivazozud.desktop");
}

TEST(Entry, ThePluginsComeInTheirOrder) {
    auto names = [](std::vector<webshell::Plugin> list) {
        std::vector<std::string> out;
        for (const auto& p : list)
            out.push_back(p.name);
        return out;
    };
    const std::vector<std::string> expected = {"single-instance", "window-controls", "window-state",
                                               "deep-link",       "dialog",          "opener",
                                               "app-navigation",  "updater"};
    EXPECT_EQ(names(zd::run::plugins(std::nullopt)), expected);
    webshell::Plugin mcp;
    mcp.name = "native-mcp";
    auto with = names(zd::run::plugins(mcp));
    ASSERT_EQ(with.size(), 9u);
    EXPECT_EQ(with[1], "native-mcp");
}

TEST(Startup, ServicesAreRegisteredOnceByTypeAndTheSetupHookAddsItsOwn) {
    apptest::Running r(recording());
    webshell::App& app = r.app();
    EXPECT_TRUE(app.state<zd::FederatedIdentity>());
    EXPECT_TRUE(app.state<sign_out::Instance>());
    EXPECT_TRUE(app.state<zd::AppIdentity>());
    EXPECT_TRUE(app.state<zd::PluginManager>());
    EXPECT_TRUE(app.state<zd::DeepLinks>());
    EXPECT_TRUE(app.state<zd::notifications::Notifications>());
    // The setup hook's services; the media listener does not start in this build.
    EXPECT_TRUE(app.state<zd::MediaCache>());
    EXPECT_EQ(app.state<zd::MediaCache>()->budget(), 268'435'456u);
    EXPECT_EQ(app.state<zd::MediaCache>()->folder(),
              apptest::home() / "cache/com.zivazozud.desktop/media");
    EXPECT_TRUE(app.state<zd::Spools>());
    EXPECT_FALSE(app.state<zd::MediaStream>());
    EXPECT_TRUE(app.state<zd::AgentTokens>());
    EXPECT_TRUE(app.state<zd::CredentialService>());
    ASSERT_TRUE(app.state<zd::AgentState>());
    EXPECT_EQ(*app.state<zd::AgentState>()->folder,
              apptest::home() / "data/com.zivazozud.desktop/agents/state");
    ASSERT_TRUE(app.state<zd::AppAgentHost>());
    EXPECT_TRUE(app.state<zd::AppAgentHost>()->released_identifier());
    // A second object of a type already registered is refused.
    EXPECT_FALSE(app.manage(std::make_shared<zd::Clipboard>()));
    // The spool reaper ticks at once.
    for (int i = 0; i < 200; ++i) {
        auto e = log().entries();
        if (std::find(e.begin(), e.end(), "spools-reap") != e.end()) break;
        std::this_thread::sleep_for(10ms);
    }
    auto e = log().entries();
    EXPECT_NE(std::find(e.begin(), e.end(), "spools-reap"), e.end());
    // The vuvi host loads its sharing preferences from the data folder.
    EXPECT_EQ(*app.state<zd::VuviHost>()->preferences(),
              apptest::home() / "data/com.zivazozud.desktop/vuvi-sharing.json");
}

TEST(PageLoad, ANewMainDocumentResetsThePerDocumentServices) {
    apptest::Running r(recording());
    log().clear();
    auto before = zd::browser::DOCUMENT_GENERATION.load();
    ASSERT_TRUE(r.page("main").navigate("app://localhost/index.html"));
    auto e = recorded();
    const std::vector<std::string> expected = {
        "oauth main started", "host-calls",    "pairing",      "nsec-document",
        "spools-cancel",      "registrations", "sockets",      "discoveries",
        "processes-stop",     "mcp-servers",   "host-forward", "oauth main finished"};
    EXPECT_EQ(e, expected);
    EXPECT_EQ(zd::browser::DOCUMENT_GENERATION.load(), before + 1);

    // A page load in another window touches only the sign-in callbacks and the browser views.
    ASSERT_TRUE(
        r.page("main")
            .invoke("huddle_window_open", *json::parse(R"({"view":{},"actions":")"
                                                       + r.page("main").new_channel() + "\"}"))
            .ok);
    // The new window's own first load may still be under way; let it finish before counting.
    for (int i = 0; i < 500; ++i) {
        auto first = recorded();
        if (std::find(first.begin(), first.end(), "oauth huddle finished") != first.end()) break;
        std::this_thread::sleep_for(10ms);
    }
    log().clear();
    ASSERT_TRUE(r.page("huddle").navigate("app://localhost/huddle.html"));
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"oauth huddle started", "oauth huddle finished"}));
}

TEST(WindowEvents, ClosingTheMainWindowHidesItAndAReopenShowsIt) {
    apptest::Running r(recording());
    auto main = r.app().get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->show());
    zd::reshow::CLOSED = false;
    log().clear();
    ASSERT_TRUE(r.app().headless()->request_close("main"));
    EXPECT_EQ(main->is_visible(), webshell::Result<bool>(false));
    EXPECT_TRUE(zd::reshow::CLOSED.load());
    EXPECT_TRUE(r.app().get_window("main"));  // still there, the application still runs
    EXPECT_EQ(recorded(), std::vector<std::string>{"pairing"});
    r.app().headless()->reopen();
    for (int i = 0; i < 200 && !*main->is_visible(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(main->is_visible(), webshell::Result<bool>(true));
    EXPECT_FALSE(zd::reshow::CLOSED.load());
}

TEST(Shutdown, QuittingStopsTheServicesInOrder) {
    testing::internal::CaptureStderr();
    {
        apptest::Running r(recording());
        log().clear();
        EXPECT_EQ(r.stop(), 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> expected = {
        "vuvi",          "nsec-close",   "credentials-stop", "federated-close",
        "registrations", "sockets",      "spools-cancel",    "processes-shutdown",
        "mcp-servers",   "host-forward", "terminals"};
    EXPECT_EQ(recorded(), expected);
    EXPECT_NE(err.find("Terminal shutdown failed: a terminal would not end\n"), std::string::npos)
        << err;
}
