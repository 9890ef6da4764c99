// Reads a command's JSON arguments one after the other, as the shell's argument decoding does:
// the first failure sticks and error() holds the page-facing sentence
// ("invalid args `<key>` for command `<name>`: <reason>").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace identity::commands {

namespace json = support::json;

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view reason);

// Reads one argument; the first failure is the command's answer.
class Args {
  public:
    Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

    template <class T>
    std::optional<T> required(std::string_view key) {
        return required_with<T>(key, [](const json::Value& v) { return json::decode<T>(v); });
    }
    // Absent and null both give the default.
    template <class T>
    std::optional<std::optional<T>> optional(std::string_view key) {
        const json::Value* v = args_.find(key);
        if (v == nullptr || v->is_null()) return std::optional<T>();
        auto got = decode<T>(key, *v);
        if (!got) return std::nullopt;
        return std::optional<T>(std::move(*got));
    }
    // Reads with `read` (json::Result<T>(const json::Value&)).
    template <class T, class F>
    std::optional<T> required_with(std::string_view key, F&& read) {
        const json::Value* v = args_.find(key);
        if (v == nullptr) {
            fail(key,
                 "command " + std::string(command_) + " missing required key " + std::string(key));
            return std::nullopt;
        }
        auto r = read(*v);
        if (!r) {
            fail(key, r.error().message);
            return std::nullopt;
        }
        return std::move(*r);
    }
    [[nodiscard]] bool failed() const { return !error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    template <class T>
    std::optional<T> decode(std::string_view key, const json::Value& v) {
        auto r = json::decode<T>(v);
        if (!r) {
            fail(key, r.error().message);
            return std::nullopt;
        }
        return std::move(*r);
    }
    void fail(std::string_view key, std::string_view reason) {
        if (error_.empty()) error_ = invalid_argument(command_, key, reason);
    }

    std::string_view command_;
    const json::Value& args_;
    std::string error_;
};

}  // namespace identity::commands
