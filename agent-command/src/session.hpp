// An opened connection record: the only handle through which the program talks to the desktop
// application. Its members are implemented where their concern lives: open and connection with
// the record, rpc with the MCP exchange, launch with agent launches, call with the tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "json.hpp"
#include "url.hpp"

namespace agent_command {

// Header map: lower-case name to one value, iterated in first-insertion order.
class HeaderMap {
  public:
    void insert(std::string name, std::string value);
    const std::string* find(std::string_view lower_name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

struct Session {
    HeaderMap headers;
    Url url;
    bool advertised = false;
    // Bound on connect, probe, send and the whole reply; only tests shorten it.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};

    static Result<Session> open(Connection record);
    // The record text of the session in its current state, headers learned from replies included.
    Result<std::string> connection() const;
    // One JSON-RPC message over its own loopback connection; the reply's result.
    Result<Json> rpc(std::string_view method, const Json& params, bool notification);
    // Runs an agent command under a session of its own and returns its exit status.
    Result<int> launch(std::span<const std::string> command);
    // Lists this session's tools and runs one tool request on it.
    Result<int> call(std::span<const std::string> words, std::ostream& out);
};

}  // namespace agent_command
