// The agent command program: launcher of agent processes and, inside an agent, its tool client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace agent_command {

// ---------------------------------------------------------------------------------------------
// Errors: one-line display text, with enough kind information for discovery to tell a vanished
// server (404 or a refused connection) from one that is only unreachable.
enum class ErrorKind { Message, Os, Json, Status, Http };

struct Error {
    ErrorKind kind = ErrorKind::Message;
    std::string text;
    int code = 0;       // errno for Os, HTTP status for Status
    std::string cause;  // innermost cause when it differs from the text (empty when none)

    static Error message(std::string text) { return Error{ErrorKind::Message, std::move(text)}; }
    static Error os(int err);
    static Error status(int http_status);
    const std::string& innermost() const { return cause.empty() ? text : cause; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Display text of an operating-system error number, "<reason> (os error N)".
std::string os_error_text(int err);
// Standard reason phrase of an HTTP status, "<unknown status code>" when there is none.
std::string_view reason_phrase(int status);

// ---------------------------------------------------------------------------------------------
// JSON values. Objects keep their members sorted by key (byte order), so every generic value this
// program writes lists members in ascending key order.
struct Json {
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v;

    Json() : v(nullptr) {}
    Json(std::nullptr_t) : v(nullptr) {}
    Json(bool b) : v(b) {}
    Json(int i) : v(static_cast<std::int64_t>(i)) {}
    Json(std::int64_t i) : v(i) {}
    Json(std::uint64_t u) : v(u) {}
    Json(double d) : v(d) {}
    Json(const char* s) : v(std::string(s)) {}
    Json(std::string s) : v(std::move(s)) {}
    Json(Array a) : v(std::move(a)) {}
    Json(Object o) : v(std::move(o)) {}

    bool is_object() const { return std::holds_alternative<Object>(v); }
    bool is_array() const { return std::holds_alternative<Array>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    // Member lookup on an object; null when this is not an object or has no such member.
    const Json* get(std::string_view key) const;
    bool operator==(const Json&) const = default;
};

// Parses exactly one JSON value surrounded by optional JSON whitespace. Error texts end with
// " at line L column C".
Result<Json> parse_json(std::string_view text);
// Compact JSON text, object members in ascending key order.
std::string write_json(const Json& value);
// A JSON string literal with standard escaping.
std::string json_quote(std::string_view s);

// ---------------------------------------------------------------------------------------------
// URLs, parsed after the WHATWG URL Standard far enough for loopback endpoints.
struct Url {
    std::string scheme;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> host;    // serialized host
    std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialize() const;
    // host[:port] as the serialization shows it.
    std::string host_and_port() const;
};
Result<Url> parse_url(std::string_view input);

// ---------------------------------------------------------------------------------------------
// The agent connection record.
struct Header {
    std::string name;
    std::string value;
};
struct Connection {
    std::string url;
    std::vector<Header> headers;
};
Result<Connection> read_connection(std::string_view text);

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
    // Bound on connect, probe, send and the whole reply.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};

    static Result<Session> open(Connection record);
    Result<std::string> connection() const;
    Result<Json> rpc(std::string_view method, const Json& params, bool notification);
    Result<int> launch(std::span<const std::string> command);
    Result<int> call(std::span<const std::string> words, std::ostream& out);
};

// ---------------------------------------------------------------------------------------------
// Loopback port ownership.
bool lsof_shows(std::string_view output, std::uint32_t uid, std::uint16_t server_port,
                std::uint16_t local_port);
// Confirms that a process of this effective user holds the server end of the loopback connection
// from local_port to server_port. Uses the open-files tool when it is installed at `tool`, else
// the system's socket table.
Result<void> serves_this_user(std::uint16_t server_port, std::uint16_t local_port,
                              std::chrono::steady_clock::time_point hard_deadline,
                              const std::string& tool = "/usr/sbin/lsof");

// ---------------------------------------------------------------------------------------------
// Advertised connections and discovery.
Result<std::string> private_directory(std::string_view name);
Result<int> advertise(std::string_view connection_text);
struct DiscoveryEntry {
    std::chrono::system_clock::time_point modified;
    std::string path;
};
Result<std::vector<DiscoveryEntry>> discovered();
Result<int> discover_and_run(std::optional<std::string> tool, std::span<const std::string> words,
                             std::ostream& out);

// ---------------------------------------------------------------------------------------------
// Tools.
struct ToolRequest {
    std::string name;
    Json arguments;
};
Result<ToolRequest> arguments(std::span<const std::string> words, const Json& tools);
Result<int> run(std::vector<std::pair<Session, Json>> listings, std::span<const std::string> words,
                std::ostream& out);

// ---------------------------------------------------------------------------------------------
// Attention-command leases.
std::string sha256_hex(std::string_view data);
namespace lifetime {
// Returns the lease descriptor, or -1 when no lease was asked for.
Result<int> watch();
}  // namespace lifetime

// ---------------------------------------------------------------------------------------------
// Entry.
bool short_name_mode(std::string_view argv0);
std::string usage_text(const std::vector<std::string>& args);
// Runs one mode and returns the process exit status (never returns for --shell on success).
int entry(const std::vector<std::string>& args);

}  // namespace agent_command
