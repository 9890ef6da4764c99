#include "platform.hpp"

#include <zivazozud_desktop/window_state.hpp>

#include <webshell/plugins.hpp>

#include <support/fs.hpp>
#include <support/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

namespace zivazozud_desktop::window_state {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::int32_t sat32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp(v, i32_min, i32_max));
}

std::uint32_t to_physical(double logical, double scale) {
    double v = std::round(logical * scale);  // halves away from zero
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(u32_max)) return static_cast<std::uint32_t>(u32_max);
    return static_cast<std::uint32_t>(v);
}

json::Result<SavedGeometry> read_geometry(const json::Value& v) {
    SavedGeometry g;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 10)
            return std::unexpected(json::Error::custom("invalid length " + std::to_string(a.size())
                                                       + ", expected 10 values"));
        auto u = [&](std::size_t i, std::uint32_t& f) -> json::Status {
            auto r = json::decode<std::uint32_t>(a[i]);
            if (!r) return std::unexpected(r.error());
            f = *r;
            return {};
        };
        auto s = [&](std::size_t i, std::int32_t& f) -> json::Status {
            auto r = json::decode<std::int32_t>(a[i]);
            if (!r) return std::unexpected(r.error());
            f = *r;
            return {};
        };
        auto b = [&](std::size_t i, bool& f) -> json::Status {
            auto r = json::decode<bool>(a[i]);
            if (!r) return std::unexpected(r.error());
            f = *r;
            return {};
        };
        for (auto st :
             {u(0, g.width), u(1, g.height), s(2, g.x), s(3, g.y), s(4, g.prev_x), s(5, g.prev_y),
              b(6, g.maximized), b(7, g.visible), b(8, g.decorated), b(9, g.fullscreen)})
            if (!st) return std::unexpected(st.error());
        return g;
    }
    json::ObjectReader r(v, "struct SavedGeometry", json::Unknown::allow);
    r.required("width", g.width)
        .required("height", g.height)
        .required("x", g.x)
        .required("y", g.y)
        .required("prev_x", g.prev_x)
        .required("prev_y", g.prev_y)
        .required("maximized", g.maximized)
        .required("visible", g.visible)
        .required("decorated", g.decorated)
        .required("fullscreen", g.fullscreen);
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    return g;
}

fs::path state_file(const webshell::App& app, const fs::path& dir) {
    return dir / webshell::plugins::window_state_filename(app);
}

std::optional<std::string> read_file(const fs::path& path) {
    auto r = support::fs::read_regular(path, 16u * 1024 * 1024);
    if (!r) return std::nullopt;
    return std::move(*r);
}

void print(std::string_view prefix, std::string_view error) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
                 static_cast<int>(error.size()), error.data());
}

}  // namespace

std::optional<SavedGeometry> saved_geometry(std::string_view bytes, std::string_view label) {
    auto v = json::parse(bytes);
    if (!v || !v->is_object()) return std::nullopt;
    std::optional<SavedGeometry> found;
    for (const auto& m : v->as_object()) {
        auto g = read_geometry(m.value);
        if (!g) return std::nullopt;  // any broken entry makes the whole file unreadable
        if (m.key == label) found = *g;
    }
    if (!found || found->width == 0 || found->height == 0) return std::nullopt;
    return found;
}

RestoreRequest restore_request(const SavedGeometry& g, std::int32_t dx, std::int32_t dy,
                               std::uint32_t min_visible_height, std::span<const WorkArea> areas,
                               const WorkArea& primary, double scale, const Sizing& sizing) {
    std::int32_t px = g.maximized ? g.prev_x : g.x;
    std::int32_t py = g.maximized ? g.prev_y : g.y;
    std::int32_t X = sat32(std::int64_t(px) + dx);
    std::int32_t Y = sat32(std::int64_t(py) + dy);

    std::uint32_t min_w = to_physical(sizing.min_width.value_or(0), scale);
    std::uint32_t min_h = to_physical(sizing.min_height.value_or(0), scale);
    bool too_small = g.width < min_w || g.height < min_h;
    std::uint32_t fallback_w = to_physical(sizing.width, scale);
    std::uint32_t fallback_h = to_physical(sizing.height, scale);

    std::uint32_t h = min_visible_height;
    std::int32_t right = sat32(std::int64_t(X) + g.width - (g.width == 0 ? 0 : 1));
    std::int32_t bottom = sat32(std::int64_t(Y) + h - (h == 0 ? 0 : 1));
    auto inside = [&](std::int32_t x, std::int32_t y) {
        for (const auto& a : areas) {
            if (a.x <= x && std::int64_t(x) < std::int64_t(a.x) + a.width && a.y <= y
                && std::int64_t(y) < std::int64_t(a.y) + a.height)
                return true;
        }
        return false;
    };
    bool visible = !areas.empty() && inside(X, Y) && inside(right, Y) && inside(X, bottom)
                   && inside(right, bottom);
    RestoreRequest r;
    r.scale = scale;
    if (visible && !(too_small && areas.size() == 1)) {
        r.x = sat32(std::int64_t(X) - dx);
        r.y = sat32(std::int64_t(Y) - dy);
        r.width = g.width;
        r.height = g.height;
        return r;
    }
    r.width = std::min(primary.width, too_small ? fallback_w : g.width);
    r.height = std::min(primary.height, too_small ? fallback_h : g.height);
    std::int32_t x = sat32(std::int64_t(primary.x) + (std::int64_t(primary.width) - r.width) / 2);
    r.x = sat32(std::int64_t(x) - dx);
    r.y = sat32(std::int64_t(primary.y) - dy);
    r.centred = true;
    return r;
}

webshell::Status restore_geometry_from(const webshell::Window& window,
                                       std::optional<std::string_view> bytes) {
    webshell::App app = window.app();
    auto dir = app.path().app_config_dir();
    if (!dir) return webshell::fail(dir.error());
    std::string owned;
    if (!bytes) {
        auto text = read_file(state_file(app, *dir));
        if (!text) return {};
        owned = std::move(*text);
        bytes = owned;
    }
    auto g = saved_geometry(*bytes, window.label());
    if (!g) return {};
    auto monitors = window.available_monitors();
    if (!monitors) return webshell::fail(monitors.error());
    if (monitors->empty()) return {};
    auto primary = window.primary_monitor();
    if (!primary) return webshell::fail(primary.error());
    const webshell::Monitor& p = *primary ? **primary : monitors->front();
    std::vector<WorkArea> areas;
    for (const auto& m : *monitors)
        areas.push_back({m.work_area.position.x, m.work_area.position.y, m.work_area.size.width,
                         m.work_area.size.height});
    auto outer = window.outer_position();
    if (!outer) return webshell::fail(outer.error());
    auto inner = window.inner_position();
    if (!inner) return webshell::fail(inner.error());
    auto scale = window.scale_factor();
    if (!scale) return webshell::fail(scale.error());
    std::int32_t dx = sat32(std::int64_t(inner->x) - outer->x);
    std::int32_t dy = sat32(std::int64_t(inner->y) - outer->y);
    double h = std::ceil(*scale * 48.0);
    std::uint32_t min_visible =
        h <= 0 ? 0 : (h >= double(u32_max) ? std::uint32_t(u32_max) : std::uint32_t(h));
    webshell::WindowConfig fallback;
    const webshell::WindowConfig* c = window.config();
    if (!c) c = &fallback;
    Sizing sizing{c->min_width, c->min_height, c->width, c->height};
    WorkArea primary_area{p.work_area.position.x, p.work_area.position.y, p.work_area.size.width,
                          p.work_area.size.height};
    auto r = restore_request(*g, dx, dy, min_visible, areas, primary_area, p.scale_factor, sizing);
    if (r.centred) {
        if (auto s =
                window.set_position(webshell::Position::logical_at(r.x / r.scale, r.y / r.scale));
            !s)
            return s;
        return window.set_size(webshell::Size::logical_of(r.width / r.scale, r.height / r.scale));
    }
    if (auto s = window.set_position(webshell::Position::physical(r.x, r.y)); !s) return s;
    return window.set_size(webshell::Size::physical(r.width, r.height));
}

std::expected<void, std::string> preserve_intro_geometry(const fs::path& path,
                                                         std::string_view bytes) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return {};
    if (!saved_geometry(bytes, "main"))
        return std::unexpected(std::string("Window geometry unavailable"));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(support::errno_text(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(support::errno_text(errno));
    return {};
}

webshell::Plugin builder() {
    webshell::plugins::WindowStateOptions o;
    o.labels = {"main"};
    o.flags = tracked_flags;
    o.skip_initial_restore = {"main"};
    return webshell::plugins::window_state(std::move(o));
}

void restore_main(const webshell::App& app) {
    auto window = app.get_window("main");
    if (!window) return;
    auto dir = app.path().app_config_dir();
    if (!dir) {
        print("Could not restore ZIVAZozud window: ", dir.error());
    } else {
        fs::path onboarding = *dir / onboarding_file;
        auto bytes = read_file(onboarding);
        std::optional<SavedGeometry> g =
            bytes ? saved_geometry(*bytes, window->label()) : std::nullopt;
        if (g) {
            webshell::Status s = window->set_fullscreen(false);
            if (s) s = window->unmaximize();
            if (s) s = restore_geometry_from(*window, std::string_view(*bytes));
            if (s) s = window->set_fullscreen(g->fullscreen);
            if (s && g->maximized) s = window->maximize();
            if (s) {
                std::error_code ec;
                fs::remove(onboarding, ec);
                if (ec) s = webshell::fail(ec.message());
            }
            if (!s) print("Could not restore ZIVAZozud window: ", s.error());
        } else {
            if (auto s = restore_geometry_from(*window, std::nullopt); !s)
                print("Could not restore ZIVAZozud window geometry: ", s.error());
            if (auto s = webshell::plugins::restore_state(*window, restored_flags); !s)
                print("Could not restore ZIVAZozud window: ", s.error());
        }
    }
    // The window is transparent; the web view is given the opaque colour of the appearance.
    auto view = app.get_webview("main");
    webshell::Status s = view ? view->with_native([](void* native) {
        platform::set_opaque_background(native, platform::prefers_dark());
    })
                              : webshell::fail("the main web view does not exist");
    if (!s) print("Could not set the ZIVAZozud window background: ", s.error());
}

std::expected<void, std::string> onboarding_preserve_window(const webshell::Window& window) {
    if (window.label() != "main") return std::unexpected(std::string("Main window required"));
    // (Animation behaviour and a clear background while the geometry is set aside have no
    // counterpart in GTK windows.)
    webshell::App app = window.app();
    auto dir = app.path().app_config_dir();
    if (!dir) return std::unexpected(dir.error());
    fs::path path = *dir / onboarding_file;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return {};
    if (auto s = webshell::plugins::save_window_state(app, tracked_flags); !s)
        return std::unexpected(s.error());
    auto bytes = support::fs::read_regular(state_file(app, *dir), 16u * 1024 * 1024);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    return preserve_intro_geometry(path, *bytes);
}

}  // namespace zivazozud_desktop::window_state
