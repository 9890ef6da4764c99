// Dialog plugin: message, save and open panels as commands. The page's alert() and confirm()
// are already native dialogs of the web view (the GTK back end answers WebKit's own requests).
#include "core/core.hpp"

#include <webshell/plugins.hpp>

namespace webshell::plugins {

namespace json = support::json;

namespace {

std::vector<FileFilter> read_filters(const json::Value& v) {
    std::vector<FileFilter> out;
    if (const auto* arr = v.get_array()) {
        for (const auto& f : *arr) {
            FileFilter filter;
            filter.name = std::string(f["name"].get_string().value_or(""));
            if (const auto* ex = f["extensions"].get_array()) {
                for (const auto& e : *ex) {
                    if (auto s = e.get_string()) filter.extensions.emplace_back(*s);
                }
            }
            out.push_back(std::move(filter));
        }
    }
    return out;
}

json::Value path_json(const Result<std::optional<std::filesystem::path>>& r) {
    return *r ? json::Value((*r)->string()) : json::Value();
}

}  // namespace

Plugin dialog() {
    Plugin p;
    p.name = "dialog";
    p.command = [](Invoke& inv) {
        Args a(inv);
        App app = inv.app();
        Reply reply = inv.reply;
        if (inv.command == "message") {
            auto title = a.optional<std::string>("title");
            auto message = a.required<std::string>("message");
            auto kind = a.optional<std::string>("kind");
            auto buttons = a.optional<std::string>("buttons");
            if (a.reply_if_failed()) return true;
            MessageDialog d;
            d.title = title->value_or("");
            d.text = *message;
            std::string k = kind->value_or("info");
            d.kind = k == "error"     ? MessageDialog::Kind::error
                     : k == "warning" ? MessageDialog::Kind::warning
                                      : MessageDialog::Kind::info;
            std::string b = buttons->value_or("Ok");
            d.buttons = b == "OkCancel" ? MessageDialog::Buttons::ok_cancel
                        : b == "YesNo"  ? MessageDialog::Buttons::yes_no
                                        : MessageDialog::Buttons::ok;
            app.spawn([app, d, reply] {
                auto r = app.message(d);
                if (!r) return reply.error(std::string_view(r.error()));
                reply.json(*r);
            });
            return true;
        }
        if (inv.command == "save" || inv.command == "open") {
            auto title = a.optional<std::string>("title");
            auto start = a.optional<std::string>("defaultPath");
            auto directory = a.optional<bool>("directory");
            if (a.reply_if_failed()) return true;
            FileDialog d;
            d.title = title->value_or("");
            if (*start) d.start = **start;
            d.filters = read_filters(inv.json()["filters"]);
            bool save = inv.command == "save";
            bool folder = directory->value_or(false);
            app.spawn([app, d, reply, save, folder] {
                auto r = save ? app.save_file(d) : folder ? app.pick_folder(d) : app.pick_file(d);
                if (!r) return reply.error(std::string_view(r.error()));
                reply.json(path_json(r));
            });
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace webshell::plugins
