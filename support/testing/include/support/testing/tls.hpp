// TLS for tests: a test certificate authority with one server certificate for 127.0.0.1 and
// "localhost" (made once per process), and a TLS front that terminates TLS on a loopback port
// and pipes every connection to a plain loopback server, so a plain test server can be reached
// as "https://" or "wss://".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace support::testing {

struct TestTls {
    std::string authority_pem;  // trust this to accept `cert_pem`
    std::string cert_pem;       // 127.0.0.1 and localhost
    std::string key_pem;
};
const TestTls& test_tls();

class TlsFront {
  public:
    // Listens on 127.0.0.1 (ephemeral port) with the test certificate; each connection is piped
    // to 127.0.0.1:`backend_port`.
    static std::unique_ptr<TlsFront> start(std::uint16_t backend_port);
    ~TlsFront();
    [[nodiscard]] std::uint16_t port() const;

    struct Impl;

  private:
    explicit TlsFront(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace support::testing
