// Routing by name prefix, the exact-name dispatch of the main table, and argument decoding with
// the bridge's error texts.
#include <zivazozud_desktop/browser.hpp>
#include <zivazozud_desktop/commands.hpp>
#include <zivazozud_desktop/vuvi_compute.hpp>

#include <cstdio>
#include <cstdlib>

namespace zivazozud_desktop::commands {

namespace json = support::json;

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command)
           + "`: " + std::string(why);
}

// Decodes one value of a kind to its canonical JSON form, or the JSON reader's message.
json::Result<json::Value> decode_kind(const Arg& arg, const json::Value& v) {
    auto as_value = [](auto r) -> json::Result<json::Value> {
        if (!r) return std::unexpected(std::move(r.error()));
        return json::Value(*r);
    };
    switch (arg.kind) {
        case Kind::text:
            return as_value(json::decode<std::string>(v));
        case Kind::boolean:
            return as_value(json::decode<bool>(v));
        case Kind::u16:
            return as_value(json::decode<std::uint16_t>(v));
        case Kind::u32:
            return as_value(json::decode<std::uint32_t>(v));
        case Kind::u64:
            return as_value(json::decode<std::uint64_t>(v));
        case Kind::f64:
            return as_value(json::decode<double>(v));
        case Kind::texts: {
            auto r = json::decode<std::vector<std::string>>(v);
            if (!r) return std::unexpected(std::move(r.error()));
            return v;
        }
        case Kind::jsons:
            if (!v.is_array()) return std::unexpected(json::Error::invalid_type(v, "a sequence"));
            return v;
        case Kind::f32s: {
            auto r = json::decode<std::vector<float>>(v);
            if (!r) return std::unexpected(std::move(r.error()));
            return v;
        }
        case Kind::text_map: {
            auto r = json::decode<std::map<std::string, std::string>>(v);
            if (!r) return std::unexpected(std::move(r.error()));
            return v;
        }
        case Kind::opt_text_map: {
            auto r = json::decode<std::map<std::string, std::optional<std::string>>>(v);
            if (!r) return std::unexpected(std::move(r.error()));
            return v;
        }
        case Kind::record:
            if (arg.read) return arg.read(v);
            return v;
        case Kind::json:
        case Kind::channel:
        case Kind::window:
        case Kind::webview:
        case Kind::raw:
            return v;
    }
    return v;
}

bool starts_with_bytes(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- Call ------------------------------------------------------------------------------------

bool Call::decode() {
    const json::Value empty = json::Value::object();
    const json::Value& payload = invoke_.is_raw() ? empty : invoke_.json();
    for (const Arg& arg : command_->args) {
        switch (arg.kind) {
            case Kind::window:
            case Kind::webview:
            case Kind::raw:
                continue;  // context the shell supplies with the invoke
            case Kind::channel: {
                webshell::Args a(invoke_);
                if (arg.optional) {
                    auto ch = a.optional_channel(arg.key);
                    if (a.reply_if_failed()) return false;
                    if (ch && *ch) channels_.emplace(arg.key, **ch);
                } else {
                    auto ch = a.channel(arg.key);
                    if (a.reply_if_failed()) return false;
                    channels_.emplace(arg.key, *ch);
                }
                continue;
            }
            default:
                break;
        }
        const json::Value* v = payload.is_object() ? payload.find(arg.key) : nullptr;
        // A JSON value argument may be null; every other kind reads null as absent.
        bool absent = !v || (v->is_null() && !(arg.kind == Kind::json && !arg.optional));
        if (absent) {
            if (arg.optional) continue;
            fail(invalid_args(
                arg.key, command_->name,
                "command " + std::string(command_->name) + " missing required key " + arg.key));
            return false;
        }
        auto decoded = decode_kind(arg, *v);
        if (!decoded) {
            fail(invalid_args(arg.key, command_->name, decoded.error().message));
            return false;
        }
        values_.as_object().insert_or_assign(arg.key, std::move(*decoded));
    }
    return true;
}

const json::Value* Call::value(std::string_view key) const {
    return values_.find(key);
}
std::string Call::text(std::string_view key) const {
    const json::Value* v = value(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
std::optional<std::string> Call::opt_text(std::string_view key) const {
    const json::Value* v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}
bool Call::boolean(std::string_view key) const {
    return opt_boolean(key).value_or(false);
}
std::optional<bool> Call::opt_boolean(std::string_view key) const {
    const json::Value* v = value(key);
    return v ? v->get_bool() : std::nullopt;
}
std::uint64_t Call::u64(std::string_view key) const {
    return opt_u64(key).value_or(0);
}
std::optional<std::uint64_t> Call::opt_u64(std::string_view key) const {
    const json::Value* v = value(key);
    return v ? v->get_u64() : std::nullopt;
}
double Call::f64(std::string_view key) const {
    const json::Value* v = value(key);
    return v ? v->get_f64().value_or(0) : 0;
}
const json::Value& Call::json(std::string_view key) const {
    static const json::Value null;
    const json::Value* v = value(key);
    return v ? *v : null;
}
std::optional<webshell::Channel> Call::channel(std::string_view key) const {
    auto it = channels_.find(key);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
}

// ---- Table -----------------------------------------------------------------------------------

std::vector<Command> command_rows();  // command_table.cpp

Table::Table() : rows_(command_rows()) {
    bodies_.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!index_.emplace(rows_[i].name, i).second) {
            std::fprintf(stderr, "command %.*s listed twice\n",
                         static_cast<int>(rows_[i].name.size()), rows_[i].name.data());
            std::abort();
        }
    }
}

const Command* Table::find(std::string_view name) const {
    // Every name is 6 to 43 bytes long; others are not looked up.
    if (name.size() < 6 || name.size() > 43) return nullptr;
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &rows_[it->second];
}

void Table::plug(std::string_view name, Body body) {
    auto it = index_.find(name);
    if (it == index_.end()) {
        std::fprintf(stderr, "no command %.*s to plug a body into\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }
    bodies_[it->second] = std::move(body);
}

bool Table::plugged(std::string_view name) const {
    auto it = index_.find(name);
    return it != index_.end() && bodies_[it->second] != nullptr;
}

bool Table::dispatch(webshell::Invoke invoke) const {
    const Command* command = find(invoke.command);
    if (!command) return false;
    const Body& body = bodies_[static_cast<std::size_t>(command - rows_.data())];
    auto run = [command, &body](webshell::Invoke inv) {
        Call call(std::move(inv), *command);
        if (!call.decode()) return;
        if (body) {
            body(call);
        } else if (command->owner) {
            call.fail(unavailable(*command->owner));
        } else {
            call.fail("This command is not available in this build; nothing was changed.");
        }
    };
    if (command->mode == Mode::sync) {
        run(std::move(invoke));
        return true;
    }
    webshell::App app = invoke.app();
    app.spawn([run, inv = std::move(invoke)]() mutable { run(std::move(inv)); });
    return true;
}

// ---- router ----------------------------------------------------------------------------------

bool route_invoke(webshell::Invoke invoke, const Handler& vuvi_compute, const Handler& browser,
                  const Table& table) {
    if (starts_with_bytes(invoke.command, vuvi_compute::command_prefix))
        return vuvi_compute(std::move(invoke));
    if (starts_with_bytes(invoke.command, browser::command_prefix))
        return browser(std::move(invoke));
    return table.dispatch(std::move(invoke));
}

webshell::InvokeHandler router(std::shared_ptr<const Table> table) {
    Handler vuvi = vuvi_compute::commands;
    Handler browser = browser::commands;
    return [table = std::move(table), vuvi, browser](webshell::Invoke invoke) {
        return route_invoke(std::move(invoke), vuvi, browser, *table);
    };
}

}  // namespace zivazozud_desktop::commands
