#include <zivazozud_desktop/app_context.hpp>

#include <support/digest.hpp>
#include <support/encoding.hpp>

#include <gtest/gtest.h>

#include <set>

namespace ctx = zivazozud_desktop::app_context;
namespace json = support::json;

namespace {
// The sources of one directive of a policy.
std::vector<std::string> directive(std::string_view policy, std::string_view name) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find("; ", start);
        std::string_view d =
            policy.substr(start, end == std::string_view::npos ? end : end - start);
        if (d.starts_with(std::string(name) + " ")) {
            std::size_t i = name.size() + 1;
            while (i < d.size()) {
                auto sp = d.find(' ', i);
                out.emplace_back(d.substr(i, sp == std::string_view::npos ? sp : sp - i));
                if (sp == std::string_view::npos) break;
                i = sp + 1;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return out;
}
}  // namespace

TEST(Context, TheConfigurationDescribesTheApplication) {
    auto g = ctx::inner(ctx::embedded_assets());
    const auto& c = g.config;
    EXPECT_EQ(c.product_name, "VORLA Vozu");
    EXPECT_EQ(c.main_binary_name, "ZIVAZozud");
    EXPECT_EQ(c.identifier, "com.zivazozud.desktop");
    EXPECT_EQ(g.package.version.to_string(), "1.1.1");
    EXPECT_EQ(g.package.authors, "");
    EXPECT_EQ(g.package.crate_name, "Wendle");
    EXPECT_EQ(g.default_window_icon.size(), 32u * 32u * 4u);
    EXPECT_FALSE(g.app_icon);

    const auto& w = c.main_window.shell;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "VORLA Vozu");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 480);
    EXPECT_EQ(w.min_height, 400);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.visible);  // the page shows it when it is ready
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.create);
    EXPECT_EQ(c.main_window.title_bar_style, "overlay");
    EXPECT_TRUE(c.main_window.hidden_title);
    EXPECT_EQ(c.main_window.traffic_light_position.x, 16);
    EXPECT_EQ(c.main_window.traffic_light_position.y, 24);

    ASSERT_TRUE(c.plugins.is_object());
    std::set<std::string> plugin_keys;
    for (const auto& m : c.plugins.as_object())
        plugin_keys.insert(m.key);
    EXPECT_EQ(plugin_keys, (std::set<std::string>{"deep-link", "updater"}));
    EXPECT_EQ(json::to_string(c.plugins["deep-link"]),
              R"({"desktop":{"schemes":["zivazozud-desktop"]}})");
    EXPECT_EQ(c.plugins["updater"]["endpoints"][0].as_string(), ctx::deployment::update_endpoint);
    EXPECT_TRUE(c.plugins["updater"]["endpoints"][0].as_string().ends_with(
        "/updates/desktop/stable/latest.json"));
    // The key: Base64 (152 characters) of a two-line minisign text of 114 bytes whose key line
    // holds 42 bytes (algorithm, key id, Ed25519 key).
    auto pubkey = c.plugins["updater"]["pubkey"].as_string();
    EXPECT_EQ(pubkey.size(), 152u);
    auto text = support::base64_decode(pubkey);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 114u);
    std::string key_text(text->begin(), text->end());
    auto nl = key_text.find('\n');
    auto key_line = support::base64_decode(key_text.substr(nl + 1, key_text.size() - nl - 2));
    ASSERT_TRUE(key_line);
    EXPECT_EQ(key_line->size(), 42u);
}

TEST(Context, ThePolicyKeepsScriptsLocalAndOpensImagesAndSecureSockets) {
    auto policy = ctx::inner(ctx::embedded_assets()).config.security.csp;
    EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(directive(policy, "script-src"),
              (std::vector<std::string>{"'self'", "blob:", "'wasm-unsafe-eval'"}));
    EXPECT_EQ(directive(policy, "style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    auto img = directive(policy, "img-src");
    EXPECT_NE(std::find(img.begin(), img.end(), "https:"), img.end());
    auto connect = directive(policy, "connect-src");
    EXPECT_NE(std::find(connect.begin(), connect.end(), "wss:"), connect.end());
    EXPECT_NE(std::find(connect.begin(), connect.end(), "ipc:"), connect.end());
    EXPECT_EQ(std::find(connect.begin(), connect.end(), "https:"), connect.end());
    auto media = directive(policy, "media-src");
    EXPECT_NE(std::find(media.begin(), media.end(), "http://127.0.0.1:*"), media.end());
    // Six directives, every outside origin HTTPS with a host and no path.
    EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 5);
    for (auto d : {"connect-src", "media-src"}) {
        for (const auto& s : directive(policy, d)) {
            if (!s.starts_with("https://")) continue;
            EXPECT_EQ(s.find('/', 8), std::string::npos) << s;
        }
    }
}

TEST(Context, TheEmbeddedUiServesItsThreePagesAndEveryRoute) {
    auto g = ctx::inner(ctx::embedded_assets());
    auto shell = g.into_shell();
    const webshell::AssetProvider& assets = *shell.assets;
    webshell::CspSettings csp{shell.config.csp.policy, true};
    auto index = webshell::serve_asset(assets, "/", csp);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "/index.html");
    for (auto id : {"id=\"wendle-launch\"", "id=\"root\" inert", "id=\"wendle-toast-root\" inert",
                    "/launch-init.js", "/appearance-init.js", "/onboarding-intro-init.js",
                    "lang=\"zh-CN\"", "<title>ZIVAZozud</title>"})
        EXPECT_NE(index->bytes.find(id), std::string::npos) << id;
    auto route = webshell::serve_asset(assets, "/communities/general/threads/42", csp);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->path, "/index.html");

    auto huddle = webshell::serve_asset(assets, "/huddle.html", csp);
    ASSERT_TRUE(huddle);
    EXPECT_NE(huddle->bytes.find("<title>语音通话 · ZIVAZozud</title>"), std::string::npos);
    EXPECT_NE(huddle->bytes.find("id=\"root\""), std::string::npos);

    auto widget = webshell::serve_asset(assets, "/compute-widget.html", csp);
    ASSERT_TRUE(widget);
    EXPECT_NE(widget->bytes.find("<title>计算资源 · ZIVAZozud</title>"), std::string::npos);
    EXPECT_NE(widget->bytes.find("id=\"display\" aria-label=\"Compute activity\""),
              std::string::npos);
    EXPECT_NE(widget->bytes.find(">Close widget</button>"), std::string::npos);
    // Its inline style gets a fresh nonce that the policy names.
    EXPECT_EQ(widget->bytes.find("__WEBSHELL_STYLE_NONCE__"), std::string::npos);
    ASSERT_TRUE(widget->csp);
    EXPECT_NE(widget->csp->find("'nonce-"), std::string::npos);

    // Every script file has its hash, every page gets them all and no page hash of its own.
    std::size_t scripts = 0;
    assets.iterate([&](std::string_view path, std::string_view) {
        if (path.ends_with(".js") || path.ends_with(".mjs")) ++scripts;
    });
    EXPECT_GE(scripts, 8u);
    for (auto page : {"/index.html", "/huddle.html", "/compute-widget.html"})
        EXPECT_EQ(assets.hashes(page).size(), scripts) << page;
    auto main_js = assets.get("/assets/main.js");
    ASSERT_TRUE(main_js);
    auto d = support::sha256(*main_js);
    std::string source =
        "sha256-" + support::base64_encode(std::span<const std::uint8_t>(d.data(), d.size()));
    EXPECT_NE(index->csp->find(source), std::string::npos);
}

TEST(Context, TheShellTakesTheAccessTableAsItsAuthority) {
    auto g = ctx::inner(ctx::embedded_assets());
    auto shell = g.into_shell();
    EXPECT_TRUE(shell.authority.enforced());
    EXPECT_EQ(shell.authority.table().allowed.size(), 265u);
    EXPECT_EQ(shell.config.identifier, "com.zivazozud.desktop");
    ASSERT_EQ(shell.config.windows.size(), 1u);
    EXPECT_EQ(shell.config.windows[0].label, "main");
}
