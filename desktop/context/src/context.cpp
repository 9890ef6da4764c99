// The application configuration and the assembly of the generated context.
#include <zivazozud_desktop/app_context.hpp>

#include <array>
#include <cmath>
#include <cstdlib>

namespace zivazozud_desktop::app_context {

namespace json = support::json;

namespace {

// The release-signing public key of the deployment (Base64 of a minisign public-key text).
constexpr std::string_view updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IERBNkJCQjhFNDYxQzdENTUKUldSVmZSeEdq"
    "cnRyMm4yWG9zN2tnK3I0aHhrbGY4bDNibWN1NVlZT2x1UnJrVm1tMlp3VWl3a2oK";

std::string join(std::initializer_list<std::string_view> parts, std::string_view sep) {
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::string content_security_policy() {
    using namespace deployment;
    // The HTTP forms of the shell's IPC scheme and of the media scheme, for web views that
    // reach custom schemes over HTTP.
    constexpr std::string_view ipc_http = "http://ipc.localhost";
    constexpr std::string_view media_http = "http://wendle-media.localhost";
    std::string connect =
        join({"connect-src", "'self'", "ipc:", ipc_http, code_api, media_cdn_1, media_cdn_2,
              auth_service, "https://localhost:3445", "wss:", "wendle-media:", media_http},
             " ");
    std::string media = join({"media-src", "'self'", "blob:", media_cdn_3,
                              "wendle-media:", media_http, "http://127.0.0.1:*", code_web,
                              code_user_images, code_private_images, code_assets, code_objects},
                             " ");
    return join(
        {"default-src 'self'", "script-src 'self' blob: 'wasm-unsafe-eval'", connect,
         "style-src 'self' 'unsafe-inline'",
         "img-src 'self' data: blob: https: wendle-media: http://wendle-media.localhost", media},
        "; ");
}

MainWindow main_window() {
    MainWindow w;
    webshell::WindowConfig& c = w.shell;
    c.label = "main";
    c.url = "index.html";
    c.title = "VORLA Vozu";
    c.width = 1200;
    c.height = 800;
    c.min_width = 480;
    c.min_height = 400;
    c.center = false;
    c.resizable = c.maximizable = c.minimizable = c.closable = true;
    c.decorations = true;
    c.transparent = true;
    c.visible = false;
    c.focused = true;
    c.fullscreen = c.maximized = c.always_on_top = c.skip_taskbar = false;
    c.create = true;
    c.incognito = false;
    return w;
}

// A 32 x 32 RGBA mark: a filled disc in the brand colour with a light ring, on transparency.
const std::array<std::uint8_t, 32 * 32 * 4>& window_icon() {
    static const auto pixels = [] {
        std::array<std::uint8_t, 32 * 32 * 4> p{};
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                double d = std::hypot(x + 0.5 - 16.0, y + 0.5 - 16.0);
                std::uint8_t* px = &p[static_cast<std::size_t>((y * 32 + x) * 4)];
                if (d <= 15.0) {
                    bool ring = d > 11.0 && d <= 13.0;
                    px[0] = ring ? 0xF1 : 0x1D;
                    px[1] = ring ? 0xF1 : 0x6F;
                    px[2] = ring ? 0xF2 : 0xD8;
                    px[3] = 0xFF;
                }
            }
        }
        return p;
    }();
    return pixels;
}

}  // namespace

webshell::Context GeneratedContext::into_shell() {
    webshell::Context c;
    c.config.product_name = config.product_name;
    c.config.identifier = config.identifier;
    c.config.version = config.version;
    c.config.windows = {config.main_window.shell};
    c.config.csp.policy = config.security.csp;
    c.config.csp.modify = config.security.modify_csp;
    c.config.plugins = config.plugins;
    c.assets = assets;
    c.authority = webshell::Authority(std::move(access));
    access = {};
    return c;
}

GeneratedContext inner(std::shared_ptr<const webshell::AssetProvider> assets) {
    GeneratedContext g;
    ApplicationConfig& c = g.config;
    c.main_window = main_window();
    c.security.csp = content_security_policy();
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.plugins = json::Value::object();
    json::Value deep = json::Value::object();
    deep["desktop"]["schemes"] = json::Value::array({"zivazozud-desktop"});
    c.plugins["deep-link"] = deep;
    json::Value updater(json::Object::ordered({}));
    updater["endpoints"] = json::Value::array({std::string(deployment::update_endpoint)});
    updater["pubkey"] = std::string(updater_pubkey);
    c.plugins["updater"] = updater;

    auto version = support::SemVer::parse(c.version);
    if (!version) std::abort();  // a constant of the build
    g.package.version = *version;
    g.default_window_icon = window_icon();
    g.manifests = permission_manifests();
    g.access = resolved_access_table();
    g.assets = std::move(assets);
    return g;
}

}  // namespace zivazozud_desktop::app_context
