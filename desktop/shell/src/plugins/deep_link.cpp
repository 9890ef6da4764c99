// Deep links: URLs of the configured schemes given at launch, and those of later launches
// (handed over by the single-instance plugin) as "deep-link://new-url" events. Registration
// writes a .desktop entry for this executable and makes it the scheme's default handler with
// xdg-mime.
#include "core/core.hpp"
#include "plugins/common.hpp"

#include <webshell/plugins.hpp>

#include <support/fs.hpp>

#include <cctype>
#include <fstream>

namespace webshell::plugins {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

struct DeepLinks {
    std::vector<std::string> schemes;
    std::mutex mu;
    std::vector<std::string> current;
};

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The arguments that are URLs of a configured scheme, their scheme written in lower case.
std::vector<std::string> links_in(const DeepLinks& d, const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        auto colon = a.find(':');
        if (colon == std::string::npos) continue;
        std::string scheme = lower(std::string_view(a).substr(0, colon));
        if (std::find(d.schemes.begin(), d.schemes.end(), scheme) == d.schemes.end()) continue;
        out.push_back(scheme + a.substr(colon));
    }
    return out;
}

std::string desktop_file_name(const App& app, std::string_view scheme) {
    return app.config().identifier + "-" + std::string(scheme) + "-handler.desktop";
}

// Quoting of an Exec= argument: double quotes with ", `, $ and \ escaped.
std::string exec_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Result<fs::path> executable() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return fs::path(image);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the executable's path could not be read: " + ec.message());
    return exe;
}

}  // namespace

Status deep_link_register(const App& app, std::string_view scheme) {
    if (!valid_scheme(scheme)) return fail("invalid URL scheme " + std::string(scheme));
    auto data = app.path().data_dir();
    if (!data) return fail(data.error());
    auto exe = executable();
    if (!exe) return fail(exe.error());
    fs::path dir = *data / "applications";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    std::string name = desktop_file_name(app, scheme);
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + app.config().product_name
                        + "\nExec=" + exec_quote(exe->string()) + " %u\nTerminal=false\n"
                        + "NoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme)
                        + ";\n";
    if (auto w = support::fs::write_atomic(dir / name, entry, 0644); !w)
        return fail(w.error().message);
    auto set = detail::run_capture(
        {"xdg-mime", "default", name, "x-scheme-handler/" + std::string(scheme)});
    if (!set) return fail(set.error());
    // Keeps the desktop's MIME cache current where the tool exists; its absence changes nothing.
    (void)detail::run_capture({"update-desktop-database", dir.string()});
    return {};
}

Result<bool> deep_link_is_registered(const App& app, std::string_view scheme) {
    if (!valid_scheme(scheme)) return fail("invalid URL scheme " + std::string(scheme));
    auto out = detail::run_capture(
        {"xdg-mime", "query", "default", "x-scheme-handler/" + std::string(scheme)});
    if (!out) return fail(out.error());
    std::string s = *out;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s == desktop_file_name(app, scheme);
}

Status deep_link_unregister(const App& app, std::string_view scheme) {
    if (!valid_scheme(scheme)) return fail("invalid URL scheme " + std::string(scheme));
    auto data = app.path().data_dir();
    if (!data) return fail(data.error());
    std::error_code ec;
    fs::remove(*data / "applications" / desktop_file_name(app, scheme), ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<std::vector<std::string>> deep_link_current(const App& app) {
    auto d = app.state<DeepLinks>();
    if (!d) return fail("the deep-link plugin is not installed");
    std::lock_guard lock(d->mu);
    return d->current;
}

Plugin deep_link() {
    Plugin p;
    p.name = "deep-link";
    p.setup = [](const App& app, const json::Value& settings) -> Status {
        auto d = std::make_shared<DeepLinks>();
        if (const auto* list = settings["desktop"]["schemes"].get_array()) {
            for (const auto& s : *list) {
                auto text = s.get_string();
                if (!text || !valid_scheme(*text)) return fail("invalid deep-link scheme");
                d->schemes.push_back(lower(*text));
            }
        }
        std::vector<std::string> args = app.args();
        if (!args.empty()) args.erase(args.begin());
        d->current = links_in(*d, args);
        if (auto r = app.manage(d); !r) return r;
        std::weak_ptr<DeepLinks> weak = d;
        app.listen("webshell://second-instance", [app, weak](const Event& e) {
            auto d = weak.lock();
            if (!d) return;
            std::vector<std::string> args;
            if (const auto* arr = e.payload["args"].get_array()) {
                for (std::size_t i = 1; i < arr->size(); ++i)
                    args.emplace_back((*arr)[i].get_string().value_or(""));
            }
            auto links = links_in(*d, args);
            if (links.empty()) return;
            {
                std::lock_guard lock(d->mu);
                d->current = links;
            }
            json::Value payload = json::Value::array();
            for (const auto& l : links)
                payload.as_array().push_back(l);
            (void)app.emit("deep-link://new-url", payload);
        });
        return {};
    };
    p.command = [](Invoke& inv) {
        Args a(inv);
        App app = inv.app();
        if (inv.command == "get_current") {
            auto r = deep_link_current(app);
            if (!r) return inv.reply.error(std::string_view(r.error())), true;
            if (r->empty()) return inv.reply.json(json::Value()), true;
            json::Value list = json::Value::array();
            for (const auto& l : *r)
                list.as_array().push_back(l);
            inv.reply.json(list);
            return true;
        }
        auto protocol = a.required<std::string>("protocol");
        if (a.reply_if_failed()) return true;
        if (inv.command == "register")
            return inv.reply.result(deep_link_register(app, *protocol)), true;
        if (inv.command == "unregister")
            return inv.reply.result(deep_link_unregister(app, *protocol)), true;
        if (inv.command == "is_registered")
            return inv.reply.result(deep_link_is_registered(app, *protocol)), true;
        return false;
    };
    return p;
}

}  // namespace webshell::plugins
