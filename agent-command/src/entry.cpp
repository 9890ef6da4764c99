#include "entry.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "agent_command/agent_command.hpp"
#include "connection.hpp"
#include "discovery.hpp"
#include "error.hpp"
#include "lease.hpp"
#include "session.hpp"
#include "text.hpp"

namespace agent_command {

bool short_name_mode(std::string_view argv0) {
    while (argv0.size() > 1 && argv0.back() == '/')
        argv0.remove_suffix(1);
    auto slash = argv0.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    auto dot = name.rfind('.');
    std::string_view stem =
        (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return valid_utf8(stem) && stem == "wendle";
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string usage_text(const std::vector<std::string>& args) {
    std::string name;
    if (!args.empty()) {
        if (short_name_mode(args[0])) {
            name = "wendle";
        } else {
            auto decoded = decode_lossy(args[0]);
            name = std::any_of(decoded.begin(), decoded.end(), is_white_space) ? "'" + args[0] + "'"
                                                                               : args[0];
        }
    }
    return fmt::format(
        "Usage: {0} tools | {0} <tool> --field value | {0} call <tool> '<JSON object>'\n", name);
}

int report_failure(std::string_view text) noexcept {
    static constexpr std::string_view kPrefix = "Wendle agent command: ";
    std::cout.flush();
    std::fflush(stderr);
    // One write, so that the line is not torn by other writers; nothing here allocates, which
    // keeps the line available when memory ran out.
    iovec parts[] = {{const_cast<char*>(kPrefix.data()), kPrefix.size()},
                     {const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>("\n"), 1}};
    while (::writev(STDERR_FILENO, parts, 3) < 0 && errno == EINTR) {
    }
    return 1;
}

int entry(const std::vector<std::string>& args) {
    int lease = -1;
    auto finish = [&](const Result<int>& outcome) {
        int code = 0;
        if (outcome) {
            code = *outcome;
        } else {
            code = report_failure(outcome.error().text);
        }
        std::cout.flush();
        if (lease >= 0) ::close(lease);
        return code;
    };
    const std::string* mode = args.size() > 1 ? &args[1] : nullptr;
    if (mode != nullptr && *mode == "--launch") {
        auto w = lifetime::watch();
        if (!w) return finish(std::unexpected(w.error()));
        lease = *w;
    }
    if (mode != nullptr && *mode == "--shell") {
        std::vector<std::string> words = {"/bin/bash", "-p", "-c"};
        words.insert(words.end(), args.begin() + 2, args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv("/bin/bash", argv.data());
        return finish(std::unexpected(Error::os(errno)));
    }
    std::optional<std::string> connection_text;
    if (const char* c = std::getenv("WENDLE_AGENT_CONNECTION"); c != nullptr && valid_utf8(c))
        connection_text = c;
    const bool short_name = !args.empty() && short_name_mode(args[0]);
    if (mode == nullptr || *mode == "-h" || *mode == "--help") {
        std::cout << usage_text(args);
        return finish(0);
    }
    const Error need_connection = Error::message("An app-held agent connection is required");
    auto open_session = [&]() -> Result<Session> {
        auto record = read_connection(*connection_text);
        if (!record) return std::unexpected(record.error());
        return Session::open(std::move(*record));
    };
    if (!short_name && *mode == "--launch") {
        if (!connection_text) return finish(std::unexpected(need_connection));
        auto session = open_session();
        if (!session) return finish(std::unexpected(session.error()));
        return finish(session->launch(std::span(args).subspan(2)));
    }
    if (!short_name && *mode == "--advertise") {
        if (!connection_text) return finish(std::unexpected(need_connection));
        return finish(advertise(*connection_text));
    }
    auto words = std::span(args).subspan(1);
    if (connection_text) {
        auto session = open_session();
        if (!session) return finish(std::unexpected(session.error()));
        return finish(session->call(words, std::cout));
    }
    std::optional<std::string> tool;
    if (!(words.size() == 1 && words[0] == "tools")) {
        std::size_t at = words[0] == "call" ? 1 : 0;
        if (at < words.size()) tool = words[at];
    }
    return finish(discover_and_run(tool, words, std::cout));
}

}  // namespace agent_command
