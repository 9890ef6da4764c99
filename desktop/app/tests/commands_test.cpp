// The command router and the command table: routing by prefix, exact names, argument decoding
// with the bridge's texts, sync and async bodies, and every command reaching its body through
// the running application's access check.
#include "harness.hpp"

#include <zivazozud_desktop/commands.hpp>

#include <archive/archive.hpp>
#include <credential_store/memory_keychain.hpp>
#include <identity/identity.hpp>
#include <provider_keys/provider_keys.hpp>
#include <relay/agents.hpp>

#include <set>

namespace zd = zivazozud_desktop;
namespace json = support::json;
using namespace std::chrono_literals;

namespace {

// A call made without a running application: the reply is kept.
struct Captured {
    std::shared_ptr<std::promise<webshell::Response>> p =
        std::make_shared<std::promise<webshell::Response>>();
    std::future<webshell::Response> f = p->get_future();
    webshell::Invoke invoke(std::string name, json::Value body = json::Value::object()) {
        webshell::Invoke inv;
        inv.command = std::move(name);
        inv.body = std::move(body);
        auto promise = p;
        inv.reply =
            webshell::Reply([promise](webshell::Response r) { promise->set_value(std::move(r)); });
        return inv;
    }
    webshell::Response get() { return f.get(); }
};

// Arguments of the right kinds for a command (channels from the page).
json::Value valid_args(const zd::commands::Command& c, webshell::HeadlessPage& page) {
    using K = zd::commands::Kind;
    json::Value args = json::Value::object();
    for (const auto& a : c.args) {
        switch (a.kind) {
            case K::text:
                args[a.key] = "x";
                break;
            case K::boolean:
                args[a.key] = false;
                break;
            case K::u16:
            case K::u32:
            case K::u64:
                args[a.key] = 1;
                break;
            case K::f64:
                args[a.key] = 1.5;
                break;
            case K::json:
            case K::record:
                args[a.key] = json::Value::object();
                break;
            case K::texts:
            case K::jsons:
            case K::f32s:
                args[a.key] = json::Value::array();
                break;
            case K::text_map:
            case K::opt_text_map:
                args[a.key] = json::Value::object();
                break;
            case K::channel:
                args[a.key] = page.new_channel();
                break;
            case K::window:
            case K::webview:
            case K::raw:
                break;
        }
    }
    return args;
}

// The application's context on the headless back end with what `configure` adds, run on a
// thread of its own until dropped.
struct Headless {
    explicit Headless(const std::function<void(webshell::Builder&)>& configure) {
        webshell::Context ctx;
        ctx.config.identifier = "com.zivazozud.routertest";
        ctx.config.windows = {webshell::WindowConfig{}};
        ctx.assets = zd::app_context::embedded_assets();
        webshell::Builder b;
        b.backend(webshell::BackendKind::headless);
        configure(b);
        auto built = b.build(std::move(ctx));
        if (!built) {
            error = built.error();
            return;
        }
        app.emplace(std::move(*built));
        loop = std::thread([this] { app->run(); });
        while (!app->run_on_main_thread([] {}))
            std::this_thread::yield();
    }
    ~Headless() {
        if (!app) return;
        app->exit(0);
        loop.join();
    }
    webshell::HeadlessPage& page() { return *app->headless()->page("main"); }

    std::optional<webshell::App> app;
    std::thread loop;
    std::string error;
};

}  // namespace

TEST(CommandTable, TheRoutersNameExactlyTheApplicationsCommands) {
    zd::commands::Table table;
    ASSERT_EQ(table.rows().size(), 220u);
    std::size_t sync = 0;
    std::set<std::string> names;
    for (const auto& c : table.rows()) {
        EXPECT_GE(c.name.size(), 6u) << c.name;
        EXPECT_LE(c.name.size(), 43u) << c.name;
        EXPECT_FALSE(c.name.starts_with("vuvi_compute_") || c.name.starts_with("browser_"));
        if (c.mode == zd::commands::Mode::sync) ++sync;
        names.insert(std::string(c.name));
    }
    EXPECT_EQ(sync, 56u);
    // The prefix handlers know their families.
    std::set<std::string> manifest;
    for (auto c : zd::app_context::app_commands())
        manifest.insert(std::string(c));
    for (const auto& m : manifest) {
        if (m.starts_with("vuvi_compute_") || m.starts_with("browser_")) names.insert(m);
    }
    EXPECT_EQ(names, manifest);
}

TEST(CommandTable, EveryCommandOfThisBuildHasItsBody) {
    auto table = zd::run::command_table();
    for (const auto& c : table->rows()) {
        if (!c.owner) {
            EXPECT_TRUE(table->plugged(c.name)) << c.name;
        }
    }
}

TEST(Router, PrefixesDecideTheHandlerByBytes) {
    zd::commands::Table table;
    std::vector<std::string> seen;
    zd::commands::Handler vuvi = [&](webshell::Invoke inv) {
        seen.push_back("vuvi:" + inv.command);
        return false;
    };
    zd::commands::Handler browser = [&](webshell::Invoke inv) {
        seen.push_back("browser:" + inv.command);
        return false;
    };
    for (auto name : {"vuvi_compute_", "vuvi_compute", "browser_", "browser", "Decide", "",
                      "browser_status", "vuvi_compute_status"}) {
        Captured c;
        EXPECT_FALSE(zd::commands::route_invoke(c.invoke(name), vuvi, browser, table)) << name;
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"vuvi:vuvi_compute_", "browser:browser_",
                                        "browser:browser_status", "vuvi:vuvi_compute_status"}));
}

TEST(Router, DecodingFailuresNameTheFirstBadKey) {
    apptest::Running app(apptest::prepared());
    auto& page = app.page("main");
    struct Case {
        const char* name;
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"keep_awake_set", "{}",
         "invalid args `hold` for command `keep_awake_set`: command keep_awake_set missing "
         "required key hold"},
        {"keep_awake_set", R"({"hold":"yes"})",
         "invalid args `hold` for command `keep_awake_set`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"keep_awake_set", R"({"hold":null})",
         "invalid args `hold` for command `keep_awake_set`: command keep_awake_set missing "
         "required key hold"},
        {"library_save_begin", R"({"id":7,"name":"a","size":-1})",
         "invalid args `id` for command `library_save_begin`: invalid type: integer `7`, expected "
         "a string"},
        {"library_save_begin", R"({"id":"a","name":"b","size":-1})",
         "invalid args `size` for command `library_save_begin`: invalid value: integer `-1`, "
         "expected u64"},
        {"qr_code", R"({"value":"a","variant":"blue"})",
         "invalid args `variant` for command `qr_code`: unknown variant `blue`, expected `light` "
         "or `dark`"},
    };
    for (const auto& c : cases) {
        auto r = page.invoke(c.name, *json::parse(c.body));
        EXPECT_FALSE(r.ok) << c.body;
        EXPECT_EQ(r.json(), json::Value(c.error)) << c.body;
    }
    // No dialog was shown: the bodies never ran.
    EXPECT_TRUE(app.app().headless()->dialog_titles().empty());
}

TEST(Router, AnAsyncBodyRunsAsATaskAndDoesNotHoldUpOtherCalls) {
    apptest::home();
    auto table = std::make_shared<zd::commands::Table>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    // An async command whose body waits, and a sync one.
    table->plug("relay_http", [&](zd::commands::Call& c) {
        started = true;
        released.wait();
        c.ok("late");
    });
    table->plug("relay_http_cancel", [](zd::commands::Call& c) { c.ok("now"); });
    Headless app([table](webshell::Builder& b) {
        b.invoke_handler([table](webshell::Invoke inv) { return table->dispatch(std::move(inv)); });
    });
    ASSERT_TRUE(app.error.empty()) << app.error;
    auto& page = app.page();
    std::future<webshell::PageReply> slow = std::async(std::launch::async, [&] {
        return page.invoke("relay_http",
                           *json::parse(R"({"community":"c","path":"/","method":"GET"})"));
    });
    while (!started)
        std::this_thread::yield();
    auto quick = page.invoke("relay_http_cancel", *json::parse(R"({"id":"1"})"), {}, 5s);
    EXPECT_EQ(quick.json(), json::Value("now"));
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(slow.get().json(), json::Value("late"));
}

TEST(Router, EveryCommandReachesItsBodyWithItsKeys) {
    apptest::Running app(apptest::prepared());
    auto& main = app.page("main");
    auto& page = main;
    ASSERT_TRUE(main.invoke("huddle_window_open",
                            *json::parse(R"({"view":{},"actions":")" + main.new_channel() + "\"}"))
                    .ok);
    auto& huddle = app.page("huddle");
    auto access = zd::app_context::resolved_access_table();
    auto table = zd::run::command_table();
    std::size_t checked = 0;
    for (const auto& c : table->rows()) {
        if (!c.owner || table->plugged(c.name)) continue;
        const auto& grants = access.allowed.at(std::string(c.name));
        auto& page =
            grants.front().webview_patterns == std::vector<std::string>{"huddle"} ? huddle : main;
        bool raw = std::any_of(c.args.begin(), c.args.end(),
                               [](const auto& a) { return a.kind == zd::commands::Kind::raw; });
        auto r = raw ? page.invoke_raw(c.name, "bytes") : page.invoke(c.name, valid_args(c, page));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.json(), json::Value(zd::unavailable(*c.owner))) << c.name << ": " << r.body;
        ++checked;
    }
    EXPECT_GT(checked, 150u);
    // Names that differ in case or one byte are not found.
    for (auto name : {"Decide", "decidee", "qr_codes"}) {
        auto r = page.invoke(name, json::Value::object());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json(), json::Value(std::string("Command ") + name + " not allowed by ACL"));
    }
    // Optional keys may be left out: the body runs.
    auto pick = page.invoke("workspace_pick_folder", json::Value::object());
    EXPECT_EQ(pick.json(), json::Value(zd::unavailable(zd::Subsystem::plugins)));
    // A malformed value never reaches the body.
    auto pcm = page.invoke("huddle_pcm", *json::parse(R"({"id":"h","samples":"loud"})"));
    EXPECT_EQ(pcm.json().as_string(),
              "invalid args `samples` for command `huddle_pcm`: invalid type: string \"loud\", "
              "expected a sequence");
    // The prefix families answer through their handlers.
    auto status = page.invoke("vuvi_compute_status", json::Value::object());
    EXPECT_EQ(status.json(), json::Value(zd::unavailable(zd::Subsystem::vuvi_compute)));
    auto b = page.invoke("browser_status", json::Value::object());
    EXPECT_EQ(b.json(), json::Value(zd::unavailable(zd::Subsystem::browser)));
}

TEST(Router, RawCommandsReadHeadersAndRefuseJson) {
    apptest::Running app(apptest::prepared());
    auto& page = app.page("main");
    auto json_body = page.invoke(
        "library_save_chunk", json::Value::object(),
        {{"x-library-save", "6f3a1c2e-8f0b-4c7a-9e55-2b3c4d5e6f70"}, {"x-library-offset", "0"}});
    EXPECT_EQ(json_body.json(), json::Value("Expected file bytes"));
    auto no_save = page.invoke_raw("library_save_chunk", "abc", {{"x-library-offset", "0"}});
    EXPECT_EQ(no_save.json(), json::Value("Invalid library save"));
    auto expired = page.invoke_raw(
        "library_save_chunk", "abc",
        {{"X-Library-Save", "6f3a1c2e-8f0b-4c7a-9e55-2b3c4d5e6f70"}, {"x-library-offset", "+0"}});
    EXPECT_EQ(expired.json(), json::Value("Library save expired"));
    auto bad_offset = page.invoke_raw(
        "library_save_chunk", "abc",
        {{"x-library-save", "6f3a1c2e-8f0b-4c7a-9e55-2b3c4d5e6f70"}, {"x-library-offset", "-1"}});
    EXPECT_EQ(bad_offset.json(), json::Value("Invalid library offset"));
}

TEST(Access, EachViewIsRefusedWhatIsNotItsOwn) {
    apptest::Running app(apptest::prepared());
    auto& main = app.page("main");
    // The huddle window and the compute widget are opened by their commands.
    auto opened = main.invoke("huddle_window_open", *json::parse(R"({"view":{}, "actions":")"
                                                                 + main.new_channel() + "\"}"));
    ASSERT_TRUE(opened.ok) << opened.body;
    auto widget = main.invoke("vuvi_compute_widget_open", json::Value::object());
    ASSERT_TRUE(widget.ok) << widget.body;
    auto& huddle = app.page("huddle");
    auto& compute = app.page("compute-widget");

    auto refused = huddle.invoke("notification_show", json::Value::object());
    EXPECT_EQ(refused.json(), json::Value("Command notification_show not allowed by ACL"));
    EXPECT_EQ(compute.invoke("notification_show", json::Value::object()).json(),
              json::Value("Command notification_show not allowed by ACL"));
    EXPECT_EQ(main.invoke("huddle_window_watch", json::Value::object()).json(),
              json::Value("Command huddle_window_watch not allowed by ACL"));
    auto watch = huddle.invoke("huddle_window_watch",
                               *json::parse(R"({"updates":")" + huddle.new_channel() + "\"}"));
    EXPECT_TRUE(watch.ok) << watch.body;
    auto status = compute.invoke("vuvi_compute_widget_status", json::Value::object());
    EXPECT_EQ(status.json(), json::Value(zd::unavailable(zd::Subsystem::vuvi_compute)));
    EXPECT_EQ(main.invoke("vuvi_compute_widget_status", json::Value::object()).json(),
              json::Value("Command vuvi_compute_widget_status not allowed by ACL"));
    // A page from outside the application's assets may call nothing.
    main.set_origin("https://example.com/");
    EXPECT_EQ(main.invoke("system_hour_cycle", json::Value::object()).json(),
              json::Value("Command system_hour_cycle not allowed by ACL"));
}

// The identity and relay commands reach their own bodies through the application's table, with
// the key owner registered by type over a keyring in memory; a command whose service is not
// built yet keeps its "not available" answer.
TEST(Router, IdentityAndRelayCommandsReachTheirBodies) {
    const std::filesystem::path& home = apptest::home();
    auto keychain = std::make_shared<credential_store::MemoryKeychain>();
    credential_store::Store items(keychain, [h = home.string()] { return h; });
    auto host = std::make_shared<identity::IdentityHost>(
        std::make_unique<identity::Identity>(std::make_unique<identity::OsStore>(items)));
    auto table = zd::run::command_table();
    Headless app([&](webshell::Builder& b) {
        b.manage(host)
            .manage(std::make_shared<archive::ArchiveHost>())
            .manage(std::make_shared<provider_keys::ClaudeKey>(
                std::make_shared<claude_key::OsKeyStore>(items)))
            .invoke_handler(zd::commands::router(table));
    });
    ASSERT_TRUE(app.error.empty()) << app.error;
    auto& page = app.page();
    auto call = [&](std::string_view name, const std::string& args = "{}") {
        return page.invoke(std::string(name), *json::parse(args), {}, 20s);
    };

    // Nothing saved: no viewer. Created: the same viewer is restored and the key is in the
    // keyring, exported as its nsec.
    auto none = call("identity_restore");
    ASSERT_TRUE(none.ok) << none.body;
    EXPECT_TRUE(none.json().is_null());
    auto created = call("identity_create");
    ASSERT_TRUE(created.ok) << created.body;
    ASSERT_TRUE(created.json().is_string());
    EXPECT_EQ(created.json().as_string().size(), 64u);
    auto restored = call("identity_restore");
    EXPECT_EQ(restored.json(), created.json());
    auto exported = call("identity_export");
    ASSERT_TRUE(exported.ok) << exported.body;
    EXPECT_TRUE(exported.json().as_string().starts_with("nsec1"));
    EXPECT_EQ(keychain->get(credential_store::kIdentityService, credential_store::kHumanAccount),
              std::optional<std::string>(exported.json().as_string()));
    // A second key is refused while one exists; a malformed pasted key names its fault.
    auto again = call("identity_create");
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.json(), json::Value(zd::unavailable(zd::Subsystem::identity)));
    auto bad = call("identity_import", R"({"nsec":"nsec1notakey"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.json(), json::Value(zd::unavailable(zd::Subsystem::identity)));

    // The relay signs with the created key under its policy and refuses what it does not admit.
    auto sig = call("relay_sign",
                    R"({"community":"https://relay.example","event":{"kind":9,"content":"hi",)"
                    R"("tags":[["h","room"]],"created_at":1750000000}})");
    ASSERT_TRUE(sig.ok) << sig.body;
    EXPECT_EQ(sig.json()["pubkey"], created.json()) << sig.body;
    EXPECT_EQ(sig.json()["sig"].as_string().size(), 128u);
    auto refused = call("relay_sign", R"({"community":"https://relay.example","event":{"kind":1,)"
                                      R"("content":"hi","tags":[],"created_at":1750000000}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json(),
              json::Value("This event is not supported by the packaged relay connection"));
    auto verified = call("relay_verify_signatures",
                         R"({"claims":[{"id":")" + std::string(64, '0') + R"(","pubkey":")"
                             + std::string(created.json().as_string()) + R"(","sig":")"
                             + std::string(128, '0') + R"("}]})");
    ASSERT_TRUE(verified.ok) << verified.body;
    EXPECT_EQ(verified.json(), *json::parse("[false]"));

    // An agent of this key is resolved for the community; an unconfirmed one is refused.
    const std::string agent(64, 'a');
    auto target = [&](bool confirmed) {
        return R"({"community":"https://relay.example","target":{"pubkey":")" + agent
               + R"(","owner":")" + std::string(created.json().as_string()) + R"(","confirmed":)"
               + (confirmed ? "true" : "false") + "}}";
    };
    auto resolved = call("relay_agent_resolve", target(true));
    ASSERT_TRUE(resolved.ok) << resolved.body;
    EXPECT_EQ(resolved.json()["relayUrl"], json::Value("wss://relay.example"));
    EXPECT_EQ(resolved.json()["owner"], created.json());
    auto unconfirmed = call("relay_agent_resolve", target(false));
    EXPECT_FALSE(unconfirmed.ok);
    EXPECT_EQ(unconfirmed.json(), json::Value(relay::kResolutionRequired));

    // No earlier build left communities in this home folder.
    auto legacy = call("legacy_communities");
    ASSERT_TRUE(legacy.ok) << legacy.body;
    EXPECT_EQ(legacy.json(), json::Value::array());

    // The provider key is checked before it is kept, and kept in the keyring.
    EXPECT_EQ(call("claude_api_key_status").json(), json::Value(false));
    auto wrong = call("claude_api_key_set", R"({"value":"not a key"})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.json(), json::Value(zd::unavailable(zd::Subsystem::identity)));
    const std::string key = "sk-ant-" + std::string(24, 'a');
    auto set = call("claude_api_key_set", R"({"value":")" + key + R"("})");
    ASSERT_TRUE(set.ok) << set.body;
    EXPECT_EQ(call("claude_api_key_status").json(), json::Value(true));
    EXPECT_EQ(keychain->get(claude_key::kService, claude_key::kAccount), std::optional(key));
    // The classifier's key store is not registered here: the body says so and changes nothing.
    auto ulmic = call("ulmic_classifier_status");
    EXPECT_FALSE(ulmic.ok);
    EXPECT_EQ(ulmic.json(), json::Value("state not managed for UlmicHost"));

    // The local archive answers the signed-in viewer only.
    auto settings = call("relay_archive", R"({"community":"https://relay.example","viewer":")"
                                              + std::string(created.json().as_string())
                                              + R"(","request":{"action":"settings"}})");
    ASSERT_TRUE(settings.ok) << settings.body;
    EXPECT_EQ(settings.json()["revision"], json::Value(0));
    EXPECT_EQ(settings.json()["location"], json::Value("device"));
    auto stranger =
        call("relay_archive", R"({"community":"https://relay.example","viewer":")"
                                  + std::string(64, 'e') + R"(","request":{"action":"settings"}})");
    EXPECT_FALSE(stranger.ok);
    EXPECT_EQ(stranger.json(), json::Value("Archive viewer changed"));
    // Erasing is available: neither the development broker nor a moved plugin home is set.
    EXPECT_TRUE(call("sign_out_wipe_refusal").json().is_null());

    // The generic relay request checks the community before anything goes out; reads can be
    // cancelled by id.
    auto http = call("relay_http", R"({"community":"c","path":"/","method":"GET"})");
    EXPECT_FALSE(http.ok);
    EXPECT_EQ(http.json(), json::Value(relay::kInvalidOrigin));
    EXPECT_TRUE(call("relay_http_cancel", R"({"id":"read-1"})").json().is_null());
    EXPECT_EQ(call("relay_http_cancel", R"({"id":"not ok"})").json(),
              json::Value(relay::commands::kInvalidRead));
}

// The sign-out command reaches its body with the running copy's sign-out state: its refusals
// are objects with a message, and nothing is recorded while another window holds the sign-in.
TEST(Router, SignOutRefusesWhileAnotherWindowHoldsTheSignIn) {
    apptest::home();
    auto paths = sign_out::Paths::resolve("com.zivazozud.routertest");
    ASSERT_TRUE(paths);
    auto instance = sign_out::boot(
        *paths, [](const std::filesystem::path&) { return sign_out::Outcome{}; },
        [] { return sign_out::Outcome{}; });
    ASSERT_TRUE(instance) << instance.error();
    auto table = zd::run::command_table();
    Headless app([&](webshell::Builder& b) {
        b.manage(*instance).invoke_handler(zd::commands::router(table));
    });
    ASSERT_TRUE(app.error.empty()) << app.error;
    auto call = [&](std::string_view name, const std::string& args) {
        return app.page().invoke(std::string(name), *json::parse(args), {}, 20s);
    };
    auto mixed = call("sign_out", R"({"wipe":false,"removeAgents":true})");
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(mixed.json(),
              *json::parse(R"({"message":"Removing agents is part of erasing this device"})"));

    auto other = sign_out::LockFile::open(paths->identity_lock);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->try_lock(sign_out::LockFile::Mode::shared), true);
    auto blocked = call("sign_out", R"({"wipe":false,"removeAgents":false})");
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.json()["message"],
              json::Value("Quit every other ZIVAZozud window using this sign-in, then sign out "
                          "again. Nothing was removed."));
    EXPECT_FALSE(std::filesystem::exists(paths->marker));
    EXPECT_FALSE((*instance)->signing_out());
}
