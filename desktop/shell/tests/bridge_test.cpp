// The invoke bridge end to end on the headless back end: commands, replies, argument errors,
// access control, raw bodies, channels, events, assets, custom schemes and navigation.
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <support/digest.hpp>
#include <support/encoding.hpp>

using namespace std::chrono_literals;
using namespace shelltest;
namespace fs = std::filesystem;
namespace json = support::json;
using webshell::Args;
using webshell::Invoke;

namespace {

webshell::AccessTable table() {
    webshell::AccessTable t;
    for (const char* cmd :
         {"greet", "raw_echo", "ticker", "count", "ghost", "decode_two", "plugin:app|version",
          "plugin:window|set_size", "plugin:window|inner_size", "plugin:window|set_position",
          "plugin:window|outer_position", "plugin:window|is_maximized", "plugin:window|maximize"}) {
        t.allowed[cmd] = {webview_grant("main")};
    }
    t.allowed["plugin:event|listen"] = {webview_grant("main"), webview_grant("huddle")};
    t.allowed["huddle_only"] = {webview_grant("huddle")};
    return t;
}

struct Counter {
    std::atomic<int> n{0};
};

// The application's commands for these tests.
bool handler(Invoke inv) {
    if (inv.command == "greet" || inv.command == "huddle_only") {
        Args a(inv);
        auto name = a.required<std::string>("name");
        if (a.reply_if_failed()) return true;
        json::Value v = json::Value::object();
        v["greeting"] = "Hello, " + *name;
        v["from"] = inv.webview().label();
        inv.reply.json(v);
        return true;
    }
    if (inv.command == "decode_two") {
        Args a(inv);
        auto first = a.required<bool>("first");
        auto second = a.required<std::uint64_t>("second");
        auto third = a.optional<std::string>("third");
        if (a.reply_if_failed()) return true;
        inv.reply.json(third->has_value());
        (void)first;
        (void)second;
        return true;
    }
    if (inv.command == "raw_echo") {
        // Raw body, parameters in headers (matched without regard to case).
        auto offset = inv.header("x-chunk-offset");
        if (!inv.is_raw() || !offset)
            return inv.reply.error(std::string_view("expected a raw chunk")), true;
        inv.reply.bytes(std::string(*offset) + ":" + std::to_string(inv.raw().size()) + ":"
                        + inv.raw());
        return true;
    }
    if (inv.command == "ticker") {
        Args a(inv);
        auto ch = a.channel("onEvent");
        if (a.reply_if_failed()) return true;
        webshell::Reply reply = inv.reply;
        webshell::Channel channel = *ch;
        // Async body: answers first, then sends from a worker, one message larger than what
        // travels inline.
        inv.app().spawn([reply, channel] {
            reply.json(json::Value("started"));
            channel.send(json::Value(1));
            json::Value big = json::Value::object();
            big["n"] = 2;
            big["pad"] = std::string(40000, 'x');
            channel.send(big);
            channel.send(json::Value(3));
        });
        return true;
    }
    if (inv.command == "count") {
        auto c = inv.app().state<Counter>();
        inv.reply.json(++c->n);
        return true;
    }
    return false;  // "ghost" is granted but unknown
}

webshell::App build(webshell::Builder b = webshell::Builder()) {
    auto app = b.backend(webshell::BackendKind::headless)
                   .manage(std::make_shared<Counter>())
                   .invoke_handler(handler)
                   .build(test_context(table()));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return std::move(*app);
}

bool wait_for_page(Running& r, std::string_view label) {
    for (int i = 0; i < 500; ++i) {
        if (r.app().headless()->page(label)) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

json::Value args(std::initializer_list<json::Member> m) {
    json::Value v = json::Value::object();
    for (const auto& x : m)
        v[x.key] = x.value;
    return v;
}

}  // namespace

TEST(Bridge, AllowedCommandAnswersJsonAndStateIsFoundByType) {
    Running r(build());
    auto reply = r.page("main").invoke("greet", args({{"name", "Ada"}}));
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.json()["greeting"], json::Value("Hello, Ada"));
    EXPECT_EQ(reply.json()["from"], json::Value("main"));
    EXPECT_EQ(r.page("main").invoke("count", args({})).json(), json::Value(1));
    EXPECT_EQ(r.page("main").invoke("count", args({})).json(), json::Value(2));
    EXPECT_EQ(r.page("main").invoke("plugin:app|version", args({})).json(), json::Value("1.2.3"));
}

TEST(Bridge, RefusedCommandsGetTheAccessControlText) {
    Running r(build());
    struct Case {
        const char* webview;
        const char* command;
        std::optional<std::string> origin;
        const char* error;  // null: allowed
    };
    const Case cases[] = {
        {"huddle", "greet", {}, "Command greet not allowed by ACL"},
        {"main", "huddle_only", {}, "Command huddle_only not allowed by ACL"},
        {"huddle", "huddle_only", {}, nullptr},
        // Not in the table at all: refused before any handler sees it.
        {"main", "nope", {}, "Command nope not allowed by ACL"},
        // Granted, but no handler knows it.
        {"main", "ghost", {}, "Command ghost not found"},
        // Every grant is local: a page from elsewhere, even in the main web view, is refused.
        {"main", "greet", "https://evil.example/page", "Command greet not allowed by ACL"},
        // An opaque origin (a sandboxed frame or data: document inside the page) is not local.
        {"main", "greet", "null", "Command greet not allowed by ACL"},
        // The shell's own page with a port is not the shell's page.
        {"main", "greet", "app://localhost:8080/", "Command greet not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto& page = r.page(c.webview);
        if (c.origin) page.set_origin(*c.origin);
        auto reply = page.invoke(c.command, args({{"name", "x"}}));
        if (c.origin) page.set_origin("app://localhost/index.html");
        if (!c.error) {
            EXPECT_TRUE(reply.ok) << c.webview << " " << c.command << ": " << reply.body;
            continue;
        }
        EXPECT_FALSE(reply.ok) << c.webview << " " << c.command;
        EXPECT_EQ(reply.json(), json::Value(c.error)) << c.webview << " " << c.command;
    }
}

TEST(Bridge, ArgumentDecodingFailuresNameTheFirstBadKey) {
    Running r(build());
    auto& page = r.page("main");
    struct Case {
        json::Value args;
        const char* error;
    };
    const Case cases[] = {
        {args({}),
         "invalid args `first` for command `decode_two`: command decode_two missing required key "
         "first"},
        {args({{"first", "yes"}, {"second", -1}}),
         "invalid args `first` for command `decode_two`: invalid type: string \"yes\", expected a "
         "boolean"},
        {args({{"first", true}, {"second", -1}}),
         "invalid args `second` for command `decode_two`: invalid value: integer `-1`, expected "
         "u64"},
        {args({{"first", true}, {"second", 1}, {"third", 5}}),
         "invalid args `third` for command `decode_two`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        auto reply = page.invoke("decode_two", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json(), json::Value(c.error));
    }
    // A null optional is the same as a missing one.
    auto ok = page.invoke("decode_two", args({{"first", true}, {"second", 1}, {"third", nullptr}}));
    ASSERT_TRUE(ok.ok) << ok.body;
    EXPECT_EQ(ok.json(), json::Value(false));
}

TEST(Bridge, RawBodyCommandReadsItsHeadersAndAnswersBytes) {
    Running r(build());
    std::string chunk("a\0b\xff", 4);
    auto reply = r.page("main").invoke_raw("raw_echo", chunk, {{"X-Chunk-Offset", "4096"}});
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.content_type, "application/octet-stream");
    EXPECT_EQ(reply.body, "4096:4:" + chunk);
    // The router does not turn one payload kind into the other.
    auto json_call = r.page("main").invoke("raw_echo", args({}), {{"x-chunk-offset", "1"}});
    EXPECT_FALSE(json_call.ok);
    EXPECT_EQ(json_call.json(), json::Value("expected a raw chunk"));
}

TEST(Bridge, ChannelDeliversThreeMessagesInOrderAfterTheCallReturned) {
    Running r(build());
    auto& page = r.page("main");
    std::string ch = page.new_channel();
    auto reply = page.invoke("ticker", args({{"onEvent", ch}}));
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.json(), json::Value("started"));
    auto messages = page.channel_messages(ch, 3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], json::Value(1));
    EXPECT_EQ(messages[1]["n"], json::Value(2));  // pulled through the channel-data fetch
    EXPECT_EQ(messages[1]["pad"].as_string().size(), 40000u);
    EXPECT_EQ(messages[2], json::Value(3));
    // A channel argument that names no channel is an argument error.
    auto bad = page.invoke("ticker", args({{"onEvent", "not-a-channel"}}));
    EXPECT_EQ(bad.json(), json::Value("invalid args `onEvent` for command `ticker`: invalid type: "
                                      "string \"not-a-channel\", expected a channel reference"));
}

TEST(Bridge, EventReachesOnlyItsLabelAndBackendListeners) {
    Running r(build());
    std::atomic<int> backend_seen{0};
    r.app().listen("tick", [&](const webshell::Event&) { ++backend_seen; });
    ASSERT_TRUE(r.page("main").listen("tick").ok);
    ASSERT_TRUE(r.page("huddle").listen("tick").ok);
    ASSERT_TRUE(r.app().emit_to("huddle", "tick", json::Value(7)));
    auto huddle = r.page("huddle").events(1);
    ASSERT_EQ(huddle.size(), 1u);
    EXPECT_EQ(huddle[0].payload, json::Value(7));
    EXPECT_EQ(huddle[0].name, "tick");
    ASSERT_TRUE(r.app().emit("tick", json::Value(8)));
    auto main = r.page("main").events(1);
    ASSERT_EQ(main.size(), 1u) << "main must not have received the huddle's event";
    EXPECT_EQ(main[0].payload, json::Value(8));
    EXPECT_EQ(r.page("huddle").events(2).size(), 2u);
    EXPECT_EQ(backend_seen.load(), 2);
    // A new document forgets the old one's listeners.
    ASSERT_TRUE(r.page("huddle").navigate("app://localhost/about.html"));
    ASSERT_TRUE(r.app().emit("tick", json::Value(9)));
    EXPECT_EQ(r.page("main").events(2).size(), 2u);
    EXPECT_EQ(r.page("huddle").events(3, 200ms).size(), 2u);
}

TEST(Bridge, PagesAreServedInLookupOrderWithTheirPolicy) {
    Running r(build());
    auto& page = r.page("main");
    struct Case {
        const char* url;
        const char* served;  // text the served file contains
        const char* type;
    };
    const Case cases[] = {
        {"app://localhost/", "webshell probe", "text/html"},
        {"app://localhost/index.html", "webshell probe", "text/html"},
        {"app://localhost/about", "about page", "text/html"},
        {"app://localhost/docs", "docs index", "text/html"},
        {"app://localhost/docs/", "docs index", "text/html"},
        {"app://localhost/docs/extra.js", "plain file", "text/javascript"},
        {"app://localhost/conversations/42?tab=2", "webshell probe", "text/html"},
        {"app://localhost/missing.png", "webshell probe", "text/html"},
    };
    for (const auto& c : cases) {
        auto f = page.fetch(c.url);
        EXPECT_EQ(f.status, 200) << c.url;
        EXPECT_NE(f.body.find(c.served), std::string::npos) << c.url;
        EXPECT_EQ(f.header("content-type").value_or(""), c.type) << c.url;
        bool html = std::string_view(c.type) == "text/html";
        EXPECT_EQ(f.header("content-security-policy").has_value(), html) << c.url;
    }
    // The index page: script hashes for every script file, a fresh style nonce each time.
    auto a = page.fetch("app://localhost/");
    auto b = page.fetch("app://localhost/");
    std::string csp(*a.header("content-security-policy"));
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'self' 'nonce-"), std::string::npos) << csp;
    EXPECT_EQ(a.body.find("__WEBSHELL_STYLE_NONCE__"), std::string::npos);
    auto nonce = [](std::string_view policy) {
        auto p = policy.find("'nonce-");
        return std::string(policy.substr(p + 7, policy.find('\'', p + 7) - p - 7));
    };
    EXPECT_NE(a.body.find("nonce=\"" + nonce(csp) + "\""), std::string::npos);
    EXPECT_NE(nonce(csp), nonce(*b.header("content-security-policy")));
    // The docs page's inline script is allowed by its own hash.
    auto docs = page.fetch("app://localhost/docs/index.html");
    std::string docs_csp(*docs.header("content-security-policy"));
    auto digest = support::sha256(std::string_view("document.title = \"docs\";"));
    std::string inline_hash =
        "'sha256-"
        + support::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "'";
    EXPECT_NE(docs_csp.find(inline_hash), std::string::npos) << docs_csp;
    EXPECT_EQ(csp.find(inline_hash), std::string::npos) << "page hashes belong to their own page";
}

TEST(Bridge, AsynchronousSchemeStreamsItsResponse) {
    webshell::Builder b;
    b.register_asynchronous_uri_scheme_protocol(
        "media",
        [](const webshell::App& app, webshell::SchemeRequest req, webshell::Responder res) {
            auto range = webshell::find_header(req.headers, "range");
            app.spawn([res, range = std::string(range.value_or("none"))] {
                auto s = res.stream(206, {{"Content-Type", "audio/mpeg"}, {"X-Range", range}});
                for (int i = 0; i < 3; ++i)
                    s->write("chunk" + std::to_string(i) + ";");
                s->finish();
            });
        });
    Running r(build(b));
    auto f = r.page("main").fetch("media://localhost/track.mp3", "GET", {{"Range", "bytes=0-"}});
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.body, "chunk0;chunk1;chunk2;");
    EXPECT_EQ(f.header("x-range").value_or(""), "bytes=0-");
}

TEST(Bridge, NavigationHookAllowsOrDenies) {
    webshell::Plugin nav;
    nav.name = "app-navigation";
    std::vector<std::string> seen;
    nav.on_navigation = [&](const webshell::Webview& w, std::string_view url) {
        seen.push_back(w.label() + " " + std::string(url));
        return !url.starts_with("https://");
    };
    webshell::Builder b;
    b.plugin(nav);
    Running r(build(b));
    EXPECT_FALSE(r.page("main").navigate("https://example.com/"));
    EXPECT_TRUE(r.page("main").navigate("app://localhost/about.html"));
    EXPECT_EQ(*r.app().get_webview("main")->url(), "app://localhost/about.html");
    r.stop();
    EXPECT_EQ(seen, (std::vector<std::string>{"main https://example.com/",
                                              "main app://localhost/about.html"}));
}

TEST(Bridge, SecondStateOfOneTypeFailsTheBuild) {
    auto app = webshell::Builder()
                   .backend(webshell::BackendKind::headless)
                   .manage(std::make_shared<Counter>())
                   .manage(std::make_shared<Counter>())
                   .build(test_context());
    ASSERT_FALSE(app.has_value());
    EXPECT_NE(app.error().find("is already managed"), std::string::npos) << app.error();
}

TEST(Bridge, WindowCommandsWorkInBothUnits) {
    Running r(build());
    auto* h = r.app().headless();
    h->set_monitors({webshell::Monitor{"A", {0, 0}, {2880, 1800}, {{0, 50}, {2880, 1700}}, 2.0}},
                    0);
    auto& page = r.page("main");
    json::Value size = json::Value::object();
    size["Logical"] = args({{"width", 640}, {"height", 400}});
    ASSERT_TRUE(page.invoke("plugin:window|set_size", args({{"value", size}})).ok);
    EXPECT_EQ(page.invoke("plugin:window|inner_size", args({})).json(),
              args({{"width", 1280u}, {"height", 800u}}));
    json::Value pos = json::Value::object();
    pos["Physical"] = args({{"x", 100}, {"y", 60}});
    ASSERT_TRUE(page.invoke("plugin:window|set_position", args({{"value", pos}})).ok);
    EXPECT_EQ(page.invoke("plugin:window|outer_position", args({})).json(),
              args({{"x", 100}, {"y", 60}}));
    ASSERT_TRUE(page.invoke("plugin:window|maximize", args({})).ok);
    EXPECT_EQ(page.invoke("plugin:window|is_maximized", args({})).json(), json::Value(true));
    auto w = r.app().get_window("main");
    ASSERT_TRUE(w);
    auto m = w->current_monitor();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->work_area.position.y, 50);
}

TEST(Bridge, ClosingTheLastWindowEndsTheRunUnlessPrevented) {
    bool prevent = true;
    std::vector<webshell::RunEvent::Kind> events;
    auto app = build(webshell::Builder().on_window_event(
        [](const webshell::Window& w, const webshell::WindowEvent& e) {
            if (w.label() == "main" && e.kind == webshell::WindowEvent::Kind::close_requested) {
                (void)w.hide();
                e.prevent_close();
            }
        }));
    std::thread t([&] {
        app.run([&](const webshell::App&, const webshell::RunEvent& e) {
            events.push_back(e.kind);
            if (e.kind == webshell::RunEvent::Kind::exit_requested && !e.code && prevent) {
                prevent = false;
                e.prevent_exit();
            }
        });
    });
    while (!app.headless() || !app.get_window("main"))
        std::this_thread::sleep_for(1ms);
    auto* h = app.headless();
    ASSERT_TRUE(h->request_close("main"));
    EXPECT_TRUE(app.get_window("main").has_value());  // hidden, not closed
    EXPECT_FALSE(*app.get_window("main")->is_visible());
    ASSERT_TRUE(h->request_close("huddle"));
    ASSERT_TRUE(app.get_window("main")->destroy());  // the last window: exit requested, prevented
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(app.create_window(webshell::WindowConfig{}));
    ASSERT_TRUE(app.get_window("main")->destroy());  // requested again: ends
    t.join();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), webshell::RunEvent::Kind::ready);
    EXPECT_EQ(events.back(), webshell::RunEvent::Kind::exit);
}

TEST(Bridge, ChildWebviewGetsNoneOfItsWindowsGrantsAndScriptsAnswer) {
    Running r(build());
    webshell::WebviewConfig child;
    child.label = "browser-1";
    child.url = "about.html";
    child.incognito = true;
    child.position = {10, 40};
    child.size = {300, 200};
    auto wv = r.app().get_window("main")->add_child_webview(child);
    ASSERT_TRUE(wv) << wv.error();
    EXPECT_EQ(wv->window_label(), "main");
    ASSERT_TRUE(wait_for_page(r, "browser-1"));
    auto refused = r.page("browser-1").invoke("greet", args({{"name", "x"}}));
    EXPECT_EQ(refused.json(), json::Value("Command greet not allowed by ACL"));
    // Script evaluation with a result, answered by the page.
    r.page("main").on_eval([](std::string_view script) -> webshell::Result<std::string> {
        if (script == "document.title") return std::string("\"webshell probe\"");
        return webshell::fail("ReferenceError");
    });
    std::promise<webshell::Result<std::string>> p1, p2;
    ASSERT_TRUE(r.app().get_webview("main")->eval_with_result(
        "document.title", [&](webshell::Result<std::string> v) { p1.set_value(v); }));
    ASSERT_TRUE(r.app().get_webview("main")->eval_with_result(
        "nope()", [&](webshell::Result<std::string> v) { p2.set_value(v); }));
    EXPECT_EQ(*p1.get_future().get(), "\"webshell probe\"");
    EXPECT_EQ(p2.get_future().get().error(), "ReferenceError");
    ASSERT_TRUE(wv->close());
}

TEST(Bridge, MenuItemsReachTheHandlerAndReopenIsARunEvent) {
    std::vector<std::string> clicked;
    webshell::Builder b;
    b.menu([](const webshell::App& app) -> webshell::Result<webshell::Menu> {
         auto m = webshell::Menu::default_menu(app.config().product_name);
         m.find(webshell::window_submenu_id)
             ->items.push_back(webshell::MenuItem::item("next-tab", "Show Next Tab", "Ctrl+Tab"));
         return m;
     }).on_menu_event([&](const webshell::App&, const webshell::MenuEvent& e) {
        clicked.push_back(e.id);
    });
    auto app = build(b);
    std::vector<webshell::RunEvent::Kind> events;
    std::thread t([&] {
        app.run(
            [&](const webshell::App&, const webshell::RunEvent& e) { events.push_back(e.kind); });
    });
    while (!app.get_window("main"))
        std::this_thread::sleep_for(1ms);
    auto* h = app.headless();
    auto menu = h->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->find(webshell::window_submenu_id)->items.back().accelerator, "Ctrl+Tab");
    ASSERT_TRUE(h->activate_menu("next-tab"));
    h->reopen();
    app.exit(0);
    t.join();
    EXPECT_EQ(clicked, std::vector<std::string>{"next-tab"});
    EXPECT_NE(std::find(events.begin(), events.end(), webshell::RunEvent::Kind::reopen),
              events.end());
}

TEST(Bridge, ContextMenusMouseButtonsAndDownloadsGoThroughThePluginHooks) {
    fs::path dir = fs::temp_directory_path() / ("webshell-dl-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    webshell::Plugin p;
    p.name = "media-menu";
    p.on_context_menu = [](const webshell::Webview&, const webshell::ContextMenuTarget& t,
                           std::vector<webshell::ContextMenuItem>& items) {
        if (t.media_uri.empty()) return;
        std::erase_if(items, [](const webshell::ContextMenuItem& i) {
            return i.action == "open-media-in-new-window" || i.action == "copy-media-link";
        });
    };
    p.on_mouse_button = [](const webshell::Webview& w, unsigned button) {
        return w.label() == "main" && button == 8;
    };
    std::mutex mu;
    std::vector<std::string> done;
    auto done_count = [&] {
        std::lock_guard lock(mu);
        return done.size();
    };
    p.on_download = [&](const webshell::DownloadInfo& i) -> std::optional<fs::path> {
        if (i.status != 200 || i.suggested_name == "refused.bin") return std::nullopt;
        return dir / i.suggested_name;
    };
    p.on_download_done = [&](const webshell::DownloadInfo& i, const webshell::DownloadOutcome& o) {
        std::lock_guard lock(mu);
        done.push_back(i.suggested_name + (o.ok ? " ok" : " " + o.error));
    };
    webshell::Builder b;
    b.plugin(p).register_uri_scheme_protocol("media", [](const webshell::App&,
                                                         const webshell::SchemeRequest& r) {
        return webshell::SchemeResponse{200, {{"Content-Type", "audio/mpeg"}}, "bytes of " + r.url};
    });
    Running r(build(b));
    auto* h = r.app().headless();
    webshell::ContextMenuTarget media;
    media.media_uri = "media://localhost/a.mp3";
    auto kept = h->context_menu("main", media,
                                {"copy-media-link", "separator", "open-media-in-new-window",
                                 "separator", "download-media"});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].action, "separator");
    EXPECT_EQ(kept[2].action, "download-media");
    EXPECT_EQ(kept[2].index, 4u) << "entries keep their place in the native menu";
    EXPECT_EQ(h->context_menu("main", {}, {"copy-media-link", "copy"}).size(), 2u);
    EXPECT_TRUE(h->press_mouse_button("main", 8));
    EXPECT_FALSE(h->press_mouse_button("main", 9));
    EXPECT_FALSE(h->press_mouse_button("huddle", 8));

    auto main = *r.app().get_webview("main");
    ASSERT_TRUE(main.start_download("media://localhost/song.mp3"));
    for (int i = 0; i < 500 && done_count() < 1; ++i)
        std::this_thread::sleep_for(2ms);
    auto refused =
        h->download({"main", "media://localhost/refused.bin", "refused.bin", 200, 3}, "abc");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "cancelled");
    r.stop();
    EXPECT_EQ(done, (std::vector<std::string>{"song.mp3 ok", "refused.bin cancelled"}));
    std::ifstream in(dir / "song.mp3");
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, "bytes of media://localhost/song.mp3");
    EXPECT_FALSE(fs::exists(dir / "refused.bin"));
    fs::remove_all(dir);
}

TEST(Bridge, WebInspectorIsOffUntilEnabled) {
    Running r(build());
    auto main = *r.app().get_webview("main");
    EXPECT_FALSE(*main.devtools_enabled());
    EXPECT_FALSE(main.open_devtools());
    ASSERT_TRUE(main.set_devtools(true));
    EXPECT_TRUE(*main.devtools_enabled());
    EXPECT_TRUE(main.open_devtools());
}
