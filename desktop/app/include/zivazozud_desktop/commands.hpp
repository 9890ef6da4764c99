// The command router and the main dispatcher: every command the web UI invokes by name, with
// its mode (run at once on the main thread, or as a task on the shell's workers), its argument
// keys and kinds, and its body. The table is one list; each subsystem plugs the bodies of its
// own commands into it, and until it does, a command answers that its feature is not in this
// build and that nothing changed.
#pragma once

#include <zivazozud_desktop/unavailable.hpp>

#include <webshell/app.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop::commands {

enum class Mode : std::uint8_t { sync, async };

// What one argument of a command is and how it is decoded.
enum class Kind : std::uint8_t {
    text,     // a JSON string
    boolean,  // true or false
    u16,      // non-negative integers of 16, 32 and 64 bits
    u32,
    u64,
    f64,           // any JSON number
    json,          // any JSON value
    texts,         // an array of strings
    jsons,         // an array of any values
    f32s,          // an array of numbers that fit a float
    text_map,      // an object of strings
    opt_text_map,  // an object of strings or nulls
    record,        // a record of the owning subsystem (its reader, or any value until it has one)
    channel,       // a channel the page created for this call
    window,        // the calling window (context, not sent by the page)
    webview,       // the calling web view (context, not sent by the page)
    raw,           // the raw request body and headers
};

using RecordReader =
    std::function<support::json::Result<support::json::Value>(const support::json::Value&)>;

struct Arg {
    std::string key;
    Kind kind = Kind::json;
    bool optional = false;
    RecordReader read;  // for records with a reader
};

// A row of the table.
struct Command {
    std::string_view name;
    Mode mode = Mode::async;
    // The subsystem whose body it is; none for the desktop shell's own commands.
    std::optional<Subsystem> owner;
    std::vector<Arg> args;
};

// One decoded call handed to a body; its reply answers the page.
class Call {
  public:
    Call(webshell::Invoke invoke, const Command& command)
        : invoke_(std::move(invoke)), command_(&command) {}

    [[nodiscard]] const Command& command() const { return *command_; }
    [[nodiscard]] webshell::App app() const { return invoke_.app(); }
    [[nodiscard]] webshell::Window window() const { return invoke_.window(); }
    [[nodiscard]] webshell::Webview webview() const { return invoke_.webview(); }
    [[nodiscard]] const webshell::Invoke& invoke() const { return invoke_; }
    [[nodiscard]] const webshell::Reply& reply() const { return invoke_.reply; }

    // Decoded arguments (present only after decoding succeeded).
    [[nodiscard]] const support::json::Value* value(std::string_view key) const;
    [[nodiscard]] std::string text(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> opt_text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::optional<bool> opt_boolean(std::string_view key) const;
    [[nodiscard]] std::uint64_t u64(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    [[nodiscard]] double f64(std::string_view key) const;
    [[nodiscard]] const support::json::Value& json(std::string_view key) const;
    [[nodiscard]] std::optional<webshell::Channel> channel(std::string_view key) const;
    // The raw body and headers of a raw-request command.
    [[nodiscard]] bool is_raw() const { return invoke_.is_raw(); }
    [[nodiscard]] const std::string& raw() const { return invoke_.raw(); }
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return invoke_.header(name);
    }

    // Answers.
    void ok(const support::json::Value& value = {}) const { invoke_.reply.json(value); }
    void fail(std::string_view text) const { invoke_.reply.error(text); }
    void bytes(std::string data) const { invoke_.reply.bytes(std::move(data)); }
    template <class T>
    void answer(const std::expected<T, std::string>& r) const {
        if (!r) return fail(r.error());
        if constexpr (std::is_void_v<T>) {
            ok();
        } else {
            ok(support::json::Value(*r));
        }
    }

    // Decodes the arguments in declaration order; the first failure answers the call and
    // returns false.
    bool decode();

  private:
    webshell::Invoke invoke_;
    const Command* command_;
    support::json::Value values_ = support::json::Value::object();
    std::map<std::string, webshell::Channel, std::less<>> channels_;
};

using Body = std::function<void(Call&)>;

// The main dispatcher's commands with their bodies.
class Table {
  public:
    // The application's commands (the main dispatcher's 220), every body answering that its
    // feature is not in this build until one is plugged in.
    Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    [[nodiscard]] std::span<const Command> rows() const { return rows_; }
    [[nodiscard]] const Command* find(std::string_view name) const;
    // Plugs a body in; a name that is not in the table is a programming error.
    void plug(std::string_view name, Body body);
    [[nodiscard]] bool plugged(std::string_view name) const;

    // The main dispatcher: false for a name it does not have (the shell then answers
    // "Command <name> not found"); otherwise decodes, runs and answers (sync at once, async as
    // a task, returning before any argument is decoded).
    bool dispatch(webshell::Invoke invoke) const;

  private:
    std::vector<Command> rows_;
    std::vector<Body> bodies_;  // by row
    std::map<std::string_view, std::size_t> index_;
};

using Handler = std::function<bool(webshell::Invoke)>;

// Sends names beginning "vuvi_compute_" to the first handler, "browser_" to the second, all
// others to the table.
bool route_invoke(webshell::Invoke invoke, const Handler& vuvi_compute, const Handler& browser,
                  const Table& table);

// The router installed as the shell's invoke handler.
webshell::InvokeHandler router(std::shared_ptr<const Table> table);

// The reply of a command that needs a service: the service, or an answered error.
template <class T>
std::shared_ptr<T> service(const Call& call, std::string_view name) {
    auto s = call.app().template state<T>();
    if (!s) call.fail("state not managed for " + std::string(name));
    return s;
}

}  // namespace zivazozud_desktop::commands
