// Window state: size, position, maximized, visible, decorated and full-screen state of the
// tracked windows, kept in a JSON file in the application's configuration folder:
//   {"main": {"width":..,"height":..,"x":..,"y":..,"prev_x":..,"prev_y":..,
//             "maximized":..,"visible":..,"decorated":..,"fullscreen":..}}
// Sizes and positions are physical pixels; prev_x/prev_y hold the position before maximizing.
#include "core/core.hpp"

#include <webshell/plugins.hpp>

#include <support/fs.hpp>

#include <fstream>

namespace webshell::plugins {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

struct Saved {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
    bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

struct State {
    WindowStateOptions options;
    std::mutex mu;
    std::map<std::string, Saved> saved;               // the file's content, kept current
    std::map<std::string, PhysicalPosition> normal;   // last position while not maximized
    std::map<std::string, PhysicalSize> normal_size;  // last size while not maximized
};

bool tracked(const State& s, std::string_view label) {
    return s.options.labels.empty()
           || std::find(s.options.labels.begin(), s.options.labels.end(), label)
                  != s.options.labels.end();
}

Result<fs::path> file_path(const App& app, const State& s) {
    auto dir = app.path().app_config_dir();
    if (!dir) return fail(dir.error());
    return *dir / s.options.filename;
}

std::map<std::string, Saved> read_file(const fs::path& path) {
    std::map<std::string, Saved> out;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = json::parse(text);
    if (!v || !v->is_object()) return out;
    for (const auto& m : v->as_object()) {
        const json::Value& e = m.value;
        Saved s;
        auto u = [&](const char* k, std::uint32_t& f) {
            if (auto n = e[k].get_u64(); n && *n <= UINT32_MAX) f = static_cast<std::uint32_t>(*n);
        };
        auto i = [&](const char* k, std::int32_t& f) {
            if (auto n = e[k].get_i64(); n && *n >= INT32_MIN && *n <= INT32_MAX)
                f = static_cast<std::int32_t>(*n);
        };
        auto b = [&](const char* k, bool& f) {
            if (auto n = e[k].get_bool()) f = *n;
        };
        u("width", s.width);
        u("height", s.height);
        i("x", s.x);
        i("y", s.y);
        i("prev_x", s.prev_x);
        i("prev_y", s.prev_y);
        b("maximized", s.maximized);
        b("visible", s.visible);
        b("decorated", s.decorated);
        b("fullscreen", s.fullscreen);
        out[std::string(m.key)] = s;
    }
    return out;
}

std::string write_text(const std::map<std::string, Saved>& saved) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [label, s] : saved) {
        w.key(label).begin_object();
        w.member("width", s.width).member("height", s.height).member("x", s.x).member("y", s.y);
        w.member("prev_x", s.prev_x).member("prev_y", s.prev_y);
        w.member("maximized", s.maximized).member("visible", s.visible);
        w.member("decorated", s.decorated).member("fullscreen", s.fullscreen);
        w.end_object();
    }
    w.end_object();
    return out;
}

// Reads the window's present state into its entry (only the fields the flags name).
Status capture(State& s, const Window& w, std::uint32_t flags) {
    auto st_max = w.is_maximized();
    auto st_full = w.is_fullscreen();
    auto st_min = w.is_minimized();
    if (!st_max || !st_full || !st_min) return fail("window state unavailable");
    Saved& e = s.saved[w.label()];
    bool normal = !*st_max && !*st_full && !*st_min;
    if (flags & state_flags::maximized) e.maximized = *st_max;
    if (flags & state_flags::fullscreen) e.fullscreen = *st_full;
    if (flags & state_flags::visible) {
        if (auto v = w.is_visible()) e.visible = *v;
    }
    if (flags & state_flags::decorations) {
        if (auto d = w.is_decorated()) e.decorated = *d;
    }
    if (flags & state_flags::size) {
        // A maximized or full-screen window keeps the size it will return to.
        std::optional<PhysicalSize> size;
        if (normal) {
            if (auto now = w.inner_size()) size = *now;
        } else if (auto n = s.normal_size.find(w.label()); n != s.normal_size.end()) {
            size = n->second;
        }
        if (size && size->width && size->height) {
            if (normal) s.normal_size[w.label()] = *size;
            e.width = size->width;
            e.height = size->height;
        }
    }
    if (flags & state_flags::position) {
        auto pos = w.outer_position();
        if (pos && !*st_min) {
            if (normal) s.normal[w.label()] = *pos;
            e.x = pos->x;
            e.y = pos->y;
            auto n = s.normal.find(w.label());
            PhysicalPosition prev = n != s.normal.end() ? n->second : *pos;
            e.prev_x = prev.x;
            e.prev_y = prev.y;
        }
    }
    return {};
}

Status save(const App& app, State& s, std::uint32_t flags) {
    auto path = file_path(app, s);
    if (!path) return fail(path.error());
    std::lock_guard lock(s.mu);
    for (const auto& w : app.windows()) {
        if (tracked(s, w.label())) (void)capture(s, w, flags);
    }
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(ec.message());
    auto r = support::fs::write_atomic(*path, write_text(s.saved), 0644);
    if (!r) return fail(r.error().message);
    return {};
}

}  // namespace

std::string window_state_filename(const App& app) {
    auto s = app.state<State>();
    return s ? s->options.filename : ".window-state.json";
}

Status save_window_state(const App& app, std::uint32_t flags) {
    auto s = app.state<State>();
    if (!s) return fail("the window-state plugin is not installed");
    return save(app, *s, flags);
}

Status restore_state(const Window& w, std::uint32_t flags) {
    auto s = w.app().state<State>();
    if (!s) return fail("the window-state plugin is not installed");
    Saved e;
    {
        std::lock_guard lock(s->mu);
        auto it = s->saved.find(w.label());
        if (it == s->saved.end()) return {};
        e = it->second;
    }
    if ((flags & state_flags::size) && e.width && e.height) {
        if (auto r = w.set_size(Size::physical(e.width, e.height)); !r) return r;
    }
    if (flags & state_flags::position) {
        // Only a position that lies on an attached display comes back.
        std::int32_t x = e.maximized ? e.prev_x : e.x, y = e.maximized ? e.prev_y : e.y;
        auto m = w.available_monitors();
        bool on_screen = false;
        if (m) {
            for (const auto& mon : *m) {
                if (x >= mon.position.x && y >= mon.position.y
                    && x < mon.position.x + static_cast<std::int32_t>(mon.size.width)
                    && y < mon.position.y + static_cast<std::int32_t>(mon.size.height)) {
                    on_screen = true;
                }
            }
        }
        if (on_screen) {
            if (auto r = w.set_position(Position::physical(x, y)); !r) return r;
        }
    }
    if ((flags & state_flags::maximized) && e.maximized) {
        if (auto r = w.maximize(); !r) return r;
    }
    if ((flags & state_flags::fullscreen) && e.fullscreen) {
        if (auto r = w.set_fullscreen(true); !r) return r;
    }
    if (flags & state_flags::visible) {
        if (auto r = e.visible ? w.show() : w.hide(); !r) return r;
    }
    return {};
}

Plugin window_state(WindowStateOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    Plugin p;
    p.name = "window-state";
    p.setup = [state](const App& app, const json::Value&) -> Status {
        if (auto r = app.manage(state); !r) return r;
        if (auto path = file_path(app, *state)) state->saved = read_file(*path);
        return {};
    };
    p.ready = [state](const App& app) {
        for (const auto& w : app.windows()) {
            const auto& skip = state->options.skip_initial_restore;
            if (!tracked(*state, w.label())
                || std::find(skip.begin(), skip.end(), w.label()) != skip.end()) {
                continue;
            }
            if (auto r = restore_state(w, state->options.flags); !r) {
                std::fprintf(stderr, "Could not restore the state of window %s: %s\n",
                             w.label().c_str(), r.error().c_str());
            }
        }
    };
    p.on_window_event = [state](const Window& w, const WindowEvent& e) {
        if (!tracked(*state, w.label())) return;
        if (e.kind == WindowEvent::Kind::moved || e.kind == WindowEvent::Kind::resized) {
            std::lock_guard lock(state->mu);
            auto max = w.is_maximized();
            auto min = w.is_minimized();
            auto full = w.is_fullscreen();
            if (!max || !min || !full || *max || *min || *full) return;
            if (e.kind == WindowEvent::Kind::moved) {
                state->normal[w.label()] = e.position;
            } else {
                state->normal_size[w.label()] = e.size;
            }
        }
        if (e.kind == WindowEvent::Kind::close_requested) {
            std::lock_guard lock(state->mu);
            (void)capture(*state, w, state->options.flags);
        }
    };
    p.on_run_event = [state](const App& app, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::exit_requested) {
            if (auto r = save(app, *state, state->options.flags); !r) {
                std::fprintf(stderr, "Could not save the window state: %s\n", r.error().c_str());
            }
        }
    };
    p.command = [state](Invoke& inv) {
        Args a(inv);
        App app = inv.app();
        if (inv.command == "filename") return inv.reply.json(state->options.filename), true;
        if (inv.command == "save_window_state") {
            auto flags = a.required<std::uint32_t>("flags");
            if (a.reply_if_failed()) return true;
            inv.reply.result(save(app, *state, *flags));
            return true;
        }
        if (inv.command == "restore_state") {
            auto label = a.required<std::string>("label");
            auto flags = a.required<std::uint32_t>("flags");
            if (a.reply_if_failed()) return true;
            auto w = app.get_window(*label);
            if (!w)
                return inv.reply.error(std::string_view("window " + *label + " not found")), true;
            inv.reply.result(restore_state(*w, *flags));
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace webshell::plugins
