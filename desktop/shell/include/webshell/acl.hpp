// Per-command access control: which web view or window, from which origin, may invoke which
// command. Application commands are keyed by bare name, shell commands as
// "plugin:<area or plugin>|<command>".
#pragma once

#include <webshell/types.hpp>

#include <support/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

struct CommandGrant {
    // Local: pages the shell served from its embedded assets. Remote: pages whose URL matches
    // the pattern (a glob where '*' matches any run of characters).
    bool local = true;
    std::string remote_url_pattern;
    std::vector<std::string> window_patterns;   // globs over the hosting window's label
    std::vector<std::string> webview_patterns;  // globs over the invoking web view's label
    std::optional<std::uint64_t> scope_id;
};

struct GrantScope {
    std::vector<support::json::Value> allow;
    std::vector<support::json::Value> deny;
};

struct AccessTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, GrantScope> command_scopes;
    std::map<std::string, GrantScope> global_scopes;  // by manifest key (plugin or core area)
    // Set: application commands are checked like shell commands. Clear: only "plugin:" keys are.
    bool app_manifest = true;
};

// Who is invoking: labels of the web view and of its window, and the page's origin.
struct Caller {
    std::string webview_label;
    std::string window_label;
    bool local = false;
    std::string url;
};

// The shell's internal command through which pages pull a large channel message; never refused.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

class Authority {
  public:
    Authority() = default;
    explicit Authority(AccessTable table) : table_(std::move(table)), enforced_(true) {}
    // An authority that admits every call (tools and tests that need no access control).
    static Authority allow_all() { return Authority(); }

    // The matching grants in table order; an error with "Command <key> not allowed by ACL"
    // when the call is refused.
    [[nodiscard]] Result<std::vector<CommandGrant>> check(std::string_view key,
                                                          const Caller& caller) const;
    // Allow and deny values of the scopes of the given grants (command scopes in grant order,
    // then the global scope of the key's manifest).
    [[nodiscard]] GrantScope scope(std::string_view key,
                                   const std::vector<CommandGrant>& grants) const;
    [[nodiscard]] const AccessTable& table() const { return table_; }
    [[nodiscard]] bool enforced() const { return enforced_; }

  private:
    AccessTable table_;
    bool enforced_ = false;
};

// Glob match where '*' matches any run of characters (also empty); everything else is literal.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace webshell
