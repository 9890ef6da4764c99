// Access checks, scopes, label globs, accelerators and the CSP directive editing.
#include <webshell/acl.hpp>
#include <webshell/assets.hpp>
#include <webshell/menu.hpp>

#include <gtest/gtest.h>

using namespace webshell;
namespace json = support::json;

namespace {

CommandGrant grant(bool webview, std::string label, std::optional<std::uint64_t> scope = {}) {
    CommandGrant g;
    (webview ? g.webview_patterns : g.window_patterns).push_back(std::move(label));
    g.scope_id = scope;
    return g;
}

json::Value url(const char* pattern) {
    json::Value v = json::Value::object();
    v["url"] = pattern;
    return v;
}

// The shapes of the application's table: by web view label, by window label, both, repeated.
Authority authority() {
    AccessTable t;
    t.allowed["notification_show"] = {grant(true, "main")};
    t.allowed["clipboard_write_text"] = {grant(true, "huddle"), grant(true, "main")};
    t.allowed["huddle_window_watch"] = {grant(true, "huddle")};
    t.allowed["vuvi_compute_widget_status"] = {grant(false, "compute-widget")};
    t.allowed["plugin:window|close"] = {grant(false, "compute-widget"), grant(true, "main")};
    t.allowed["plugin:window|is_focused"] = {grant(true, "main"), grant(true, "main")};
    t.allowed["plugin:opener|open_url"] = {grant(true, "huddle", 1), grant(true, "main", 2)};
    t.command_scopes[1] = GrantScope{{url("https://*"), url("http://*")}, {}};
    t.command_scopes[2] =
        GrantScope{{url("https://*"), url("http://*")}, {url("http://blocked.example/*")}};
    CommandGrant remote;
    remote.local = false;
    remote.remote_url_pattern = "https://trusted.example/*";
    remote.webview_patterns = {"main"};
    t.allowed["remote_ok"] = {remote};
    t.denied["clipboard_write_text"] = {grant(true, "nobody")};
    return Authority(std::move(t));
}

}  // namespace

TEST(Acl, ChecksByLabelOriginAndKey) {
    Authority a = authority();
    struct Case {
        const char* key;
        const char* webview;
        const char* window;
        bool local;
        const char* url;
        int grants;  // -1: refused
    };
    const Case cases[] = {
        {"notification_show", "main", "main", true, "app://localhost/", 1},
        {"notification_show", "huddle", "huddle", true, "app://localhost/", -1},
        {"notification_show", "main", "compute-widget", true, "app://localhost/", 1},
        {"notification_show", "browser-1", "main", true, "app://localhost/", -1},
        {"huddle_window_watch", "main", "main", true, "app://localhost/", -1},
        {"huddle_window_watch", "huddle", "huddle", true, "app://localhost/", 1},
        {"vuvi_compute_widget_status", "anything", "compute-widget", true, "app://localhost/", 1},
        {"vuvi_compute_widget_status", "main", "main", true, "app://localhost/", -1},
        {"plugin:window|close", "huddle", "huddle", true, "app://localhost/", -1},
        {"plugin:window|close", "main", "main", true, "app://localhost/", 1},
        {"plugin:window|is_focused", "main", "main", true, "app://localhost/", 2},
        {"notification_show", "main", "main", false, "https://evil.example/", -1},
        {"remote_ok", "main", "main", false, "https://trusted.example/x", 1},
        {"remote_ok", "main", "main", false, "https://untrusted.example/x", -1},
        {"remote_ok", "main", "main", true, "app://localhost/", -1},
        {"Notification_show", "main", "main", true, "app://localhost/", -1},
        {"", "main", "main", true, "app://localhost/", -1},
        {channel_fetch_command.data(), "x", "y", false, "https://evil.example/", 0},
    };
    for (const auto& c : cases) {
        auto r = a.check(c.key, Caller{c.webview, c.window, c.local, c.url});
        if (c.grants < 0) {
            ASSERT_FALSE(r.has_value()) << c.key << " " << c.webview;
            EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
        } else {
            ASSERT_TRUE(r.has_value()) << c.key << " " << c.webview;
            EXPECT_EQ(static_cast<int>(r->size()), c.grants) << c.key;
        }
    }
    // Without an application manifest only shell commands are checked.
    AccessTable t;
    t.app_manifest = false;
    Authority shell_only(std::move(t));
    EXPECT_TRUE(shell_only.check("anything", Caller{"x", "x", false, ""}).has_value());
    EXPECT_FALSE(shell_only.check("plugin:window|close", Caller{"x", "x", true, ""}).has_value());
}

TEST(Acl, ScopesJoinInGrantOrder) {
    Authority a = authority();
    auto main = a.check("plugin:opener|open_url", Caller{"main", "main", true, ""});
    ASSERT_TRUE(main);
    auto s = a.scope("plugin:opener|open_url", *main);
    ASSERT_EQ(s.allow.size(), 2u);
    EXPECT_EQ(s.allow[0], url("https://*"));
    ASSERT_EQ(s.deny.size(), 1u);
    auto huddle = a.check("plugin:opener|open_url", Caller{"huddle", "huddle", true, ""});
    EXPECT_TRUE(a.scope("plugin:opener|open_url", *huddle).deny.empty());
}

TEST(Acl, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"*", "", true},
        {"https://*", "https://a/b", true},
        {"https://*", "http://a", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*.example", "a.b.example", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Menu, AcceleratorsParse) {
    auto a = parse_accelerator("CmdOrCtrl+Shift+W");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ctrl && a->shift && !a->alt);
    EXPECT_EQ(a->key, "W");
    auto tab = parse_accelerator("Ctrl+Tab");
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->key, "Tab");
    auto plus = parse_accelerator("Ctrl++");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->key, "+");
    EXPECT_FALSE(parse_accelerator("Hyper+W"));
    EXPECT_FALSE(parse_accelerator("Ctrl+"));
    // The default menu names its Window submenu so that items can be appended to it.
    Menu m = Menu::default_menu("App");
    ASSERT_NE(m.find(window_submenu_id), nullptr);
    EXPECT_EQ(m.find(window_submenu_id)->items.back().predefined, Predefined::close_window);
}

TEST(Csp, AddsSourcesToTheNamedDirective) {
    EXPECT_EQ(csp_add_sources("default-src 'self'; script-src 'self' blob:", "script-src",
                              {"'sha256-x'"}),
              "default-src 'self'; script-src 'self' blob: 'sha256-x'");
    // A missing directive starts from default-src, which it would otherwise fall back to.
    EXPECT_EQ(csp_add_sources("default-src 'self'; img-src data:", "style-src", {"'nonce-n'"}),
              "default-src 'self'; img-src data:; style-src 'self' 'nonce-n'");
    EXPECT_EQ(csp_add_sources("", "script-src", {"'a'"}), "script-src 'a'");
}

TEST(Assets, BrotliRoundTripAndCorruptInput) {
    std::string data(100000, 'a');
    for (std::size_t i = 0; i < data.size(); i += 7)
        data[i] = static_cast<char>(i);
    auto packed = brotli_compress(data);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), data.size());
    auto back = brotli_decompress(*packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    EXPECT_FALSE(brotli_decompress(packed->substr(0, packed->size() / 2)));
    EXPECT_FALSE(brotli_decompress("not brotli at all"));
}
