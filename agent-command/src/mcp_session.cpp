// The MCP exchange: one JSON-RPC message per loopback HTTP request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "http_client.hpp"
#include "port_ownership.hpp"
#include "session.hpp"

namespace agent_command {

Result<Json> Session::rpc(std::string_view method, const Json& params, bool notification) {
    Json::Object message;
    if (!notification) message["id"] = Json(1);
    message["jsonrpc"] = Json("2.0");
    message["method"] = Json(std::string(method));
    message["params"] = params;
    const std::string body = write_json(Json(std::move(message)));

    HeaderMap request_headers;
    request_headers.insert("host", url.host_and_port());
    request_headers.insert("content-type", "application/json");
    request_headers.insert("accept", "application/json, text/event-stream");
    for (const auto& [n, v] : headers.entries())
        request_headers.insert(n, v);
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.query) target += "?" + *url.query;
    std::string head = "POST " + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : request_headers.entries()) {
        if (n == "content-length") continue;
        head += n + ": " + v + "\r\n";
    }
    head += fmt::format("content-length: {}\r\n\r\n", body.size());

    const auto deadline = Clock::now() + timeout;
    const std::uint16_t port = url.port.value_or(80);
    auto fd = connect_loopback(port, deadline);
    if (!fd) return std::unexpected(fd.error());
    if (advertised) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
            return std::unexpected(Error::os(errno));
        auto probe = serves_this_user(port, ntohs(local.sin_port), deadline);
        if (!probe) return std::unexpected(probe.error());
        if (Clock::now() >= deadline) return std::unexpected(Error::timeout());
    }
    HttpStream conn(std::move(*fd), deadline);
    if (auto s = conn.send(head + body); !s) return std::unexpected(s.error());
    auto reply = conn.read_head();
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(Error::status(reply->status));
    if (const auto* sid = reply->header("mcp-session-id")) {
        headers.insert("mcp-session-id", *sid);
        headers.insert("mcp-protocol-version", std::string(kProtocolVersion));
    }
    auto text = conn.read_body(*reply);
    if (!text) return std::unexpected(text.error());

    if (text->empty()) return Json(Json::Object{});
    auto value = parse_json(*text);
    if (!value) return std::unexpected(value.error());
    if (const auto* err = value->get("error"))
        return std::unexpected(Error::message(write_json(*err)));
    if (const auto* result = value->get("result")) return *result;
    return std::unexpected(Error::message("Missing MCP result"));
}

}  // namespace agent_command
