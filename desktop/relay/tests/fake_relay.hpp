// A small community relay of our own on the loopback interface, for the relay client's tests:
// it reads each request whole, records it, and answers with the bytes a script gives (so that
// broken and hostile answers can be written as easily as good ones). Plain HTTP or TLS with a
// certificate made for "127.0.0.1" and "localhost" by a test authority.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/host.hpp"
#include "support/json.hpp"
#include "support/nostr.hpp"

namespace relay::testing {

struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names, first value
    std::string body;
};

struct Reply {
    std::string bytes;  // written as they are, then the connection closes
    std::chrono::milliseconds delay{0};
};

using Script = std::function<Reply(const Seen&)>;

// Configures the process-wide relay client for tests (short time-outs: connect 2 s, exchange
// 1.5 s, model connections 4 s; the test authority trusted; user agent "Wendle/1.2.3").
void configure_test_client();

// "HTTP/1.1 <status> X" with a Content-Length and optional headers.
std::string http_reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// The PEM certificate of the test authority that signed the relay's certificate.
const std::string& test_authority_pem();

class FakeRelay {
  public:
    // Listens on `address` (a loopback address); the certificate names only 127.0.0.1 and
    // localhost.
    explicit FakeRelay(Script script, bool tls = false, std::string address = "127.0.0.1");
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "https://<address>:<port>" (or "http://..." without TLS).
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::vector<Seen> seen() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// What a community relay checks of an authorised request: the "Authorization" header holds
// "Nostr " and the Base64 of a signed kind-27235 event whose tags are "u" (`url`), "method",
// "payload" (the body's SHA-256, only with a body) and "nonce" (a version-4 UUID), in that
// order, made within the last minute. The error names the first fault.
std::expected<support::nostr::Event, std::string> check_authorization(const Seen& request,
                                                                      std::string_view url);

// A relay that keeps events: POST "/events" takes a signed event under a valid authorisation
// (401 "authentication required\n" without one, 403 "authorization denied\n" for a banned
// author, 400 for a bad event), POST "/query" answers every kept event as a JSON array, GET "/"
// answers its information document.
class EventStore {
  public:
    Reply handle(const Seen& request, std::string_view base_url);
    std::vector<std::string> banned;  // authors refused with 403
    [[nodiscard]] std::vector<support::json::Value> events() const;

  private:
    mutable std::mutex mutex_;
    std::vector<support::json::Value> events_;
};

// An identity host over an in-memory keyring holding the test key made from `n`.
struct TestIdentity {
    explicit TestIdentity(std::uint8_t n);
    ~TestIdentity();
    std::string home;
    std::shared_ptr<identity::IdentityHost> host;
    std::string viewer;
};

}  // namespace relay::testing
