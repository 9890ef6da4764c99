#include "fake_relay.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "credential_store/memory_keychain.hpp"
#include "identity/identity.hpp"
#include "relay/client.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/random.hpp"
#include "support/testing/tls.hpp"

namespace relay::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
namespace json = support::json;
namespace nostr = support::nostr;

void configure_test_client() {
    static const bool done = [] {
        relay::set_user_agent("1.2.3");
        relay::ClientConfig config;
        config.connect_timeout = std::chrono::seconds(2);
        config.timeout = std::chrono::milliseconds(1500);
        config.model_connections_timeout = std::chrono::seconds(4);
        config.extra_ca_pem = test_authority_pem();
        return relay::configure_client(config);
    }();
    (void)done;
}

std::string http_reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

const std::string& test_authority_pem() {
    return support::testing::test_tls().authority_pem;
}

struct FakeRelay::Impl {
    Impl(Script s, bool tls_on, std::string addr)
        : script(std::move(s)),
          tls(tls_on),
          address(std::move(addr)),
          tls_ctx(ssl::context::tls_server),
          acceptor(ioc) {
        if (tls) {
            tls_ctx.use_certificate_chain(net::buffer(support::testing::test_tls().cert_pem));
            tls_ctx.use_private_key(net::buffer(support::testing::test_tls().key_pem),
                                    ssl::context::pem);
        }
        tcp::endpoint ep(net::ip::make_address(address), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        net::co_spawn(ioc, accept_loop(), net::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    ~Impl() {
        net::post(ioc, [this] {
            beast::error_code ec;
            acceptor.close(ec);
        });
        ioc.stop();
        thread.join();
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
            if (ec) co_return;
            net::co_spawn(ioc, serve(std::move(socket)), net::detached);
        }
    }

    template <class Stream>
    net::awaitable<void> answer(Stream& stream) {
        beast::error_code ec;
        auto tok = net::redirect_error(net::use_awaitable, ec);
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(8 * 1024 * 1024);
        co_await http::async_read(stream, buffer, parser, tok);
        if (ec) co_return;
        const auto& req = parser.get();
        Seen seen;
        seen.method = std::string(req.method_string());
        seen.target = std::string(req.target());
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers.emplace(name, std::string(f.value()));
        }
        seen.body = req.body();
        {
            std::lock_guard lock(mutex);
            requests.push_back(seen);
        }
        Reply reply = script(seen);
        if (reply.delay.count() > 0) {
            net::steady_timer timer(ioc, reply.delay);
            co_await timer.async_wait(tok);
        }
        co_await net::async_write(stream, net::buffer(reply.bytes), tok);
    }

    net::awaitable<void> serve(tcp::socket socket) {
        if (!tls) {
            co_await answer(socket);
            beast::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), tls_ctx);
        beast::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server,
                                        net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        co_await answer(stream);
        co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
    }

    Script script;
    bool tls;
    std::string address;
    net::io_context ioc;
    ssl::context tls_ctx;
    tcp::acceptor acceptor;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Seen> requests;
};

FakeRelay::FakeRelay(Script script, bool tls, std::string address)
    : impl_(std::make_unique<Impl>(std::move(script), tls, std::move(address))) {}
FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string FakeRelay::origin() const {
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->address + ":"
           + std::to_string(port());
}

std::vector<Seen> FakeRelay::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::expected<nostr::Event, std::string> check_authorization(const Seen& request,
                                                             std::string_view url) {
    auto header = request.headers.find("authorization");
    if (header == request.headers.end()) return std::unexpected("no authorization");
    if (!header->second.starts_with("Nostr ")) return std::unexpected("not a Nostr authorization");
    auto bytes = support::base64_decode(std::string_view(header->second).substr(6));
    if (!bytes) return std::unexpected("not Base64");
    auto doc = json::parse(support::as_text(*bytes));
    if (!doc) return std::unexpected("not JSON");
    auto event = nostr::read_event(*doc);
    if (!event) return std::unexpected("not an event: " + event.error());
    if (!nostr::verify_event(*event)) return std::unexpected("signature");
    if (event->kind != 27235) return std::unexpected("kind");
    if (!event->content.empty()) return std::unexpected("content");
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    if (event->created_at + 60 < now || event->created_at > now + 60)
        return std::unexpected("created_at");
    const auto& t = event->tags;
    const std::size_t want = request.body.empty() ? 3 : 4;
    if (t.size() != want) return std::unexpected("tag count");
    for (const auto& tag : t)
        if (tag.size() != 2) return std::unexpected("tag shape");
    if (t[0][0] != "u" || t[0][1] != url) return std::unexpected("u tag: " + t[0][1]);
    if (t[1][0] != "method" || t[1][1] != request.method) return std::unexpected("method tag");
    if (want == 4
        && (t[2][0] != "payload" || t[2][1] != support::hex_encode(support::sha256(request.body))))
        return std::unexpected("payload tag");
    const auto& nonce = t.back();
    auto uuid = support::Uuid::parse(nonce[1]);
    if (nonce[0] != "nonce" || !uuid || uuid->version() != 4 || uuid->to_string() != nonce[1])
        return std::unexpected("nonce tag");
    return event;
}

Reply EventStore::handle(const Seen& request, std::string_view base_url) {
    const std::string url = std::string(base_url) + request.target;
    if (request.method == "GET" && request.target == "/")
        return {http_reply(200, R"({"name":"loopback","supported_nips":[1,11,98]})",
                           {{"Content-Type", "application/nostr+json"}})};
    if (request.method != "POST") return {http_reply(405, "")};
    auto auth = check_authorization(request, url);
    if (!auth) return {http_reply(401, "authentication required\n")};
    for (const auto& b : banned)
        if (b == auth->pubkey) return {http_reply(403, "authorization denied\n")};
    if (request.target == "/query") {
        std::lock_guard lock(mutex_);
        return {http_reply(200, json::to_string(json::Value(json::Array(events_))),
                           {{"Content-Type", "application/json"}})};
    }
    if (request.target != "/events") return {http_reply(404, "")};
    auto doc = json::parse(request.body);
    if (!doc) return {http_reply(400, R"({"error":"invalid json"})")};
    auto event = nostr::read_event(*doc);
    if (!event || !nostr::verify_event(*event))
        return {http_reply(400, R"({"error":"invalid event"})")};
    if (event->pubkey != auth->pubkey) return {http_reply(403, "authorization denied\n")};
    std::lock_guard lock(mutex_);
    events_.push_back(nostr::to_json(*event));
    return {http_reply(200, R"({"ok":true})", {{"Content-Type", "application/json"}})};
}

std::vector<json::Value> EventStore::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

TestIdentity::TestIdentity(std::uint8_t n) {
    static std::atomic<int> counter{0};
    home = (std::filesystem::temp_directory_path()
            / ("relay-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
               .string();
    std::filesystem::create_directories(home);
    auto keychain = std::make_shared<credential_store::MemoryKeychain>();
    nostr::Key32 secret{};
    secret[0] = 0x5a;
    secret[31] = n;
    keychain->put(std::string(credential_store::kIdentityService),
                  std::string(credential_store::kHumanAccount), nostr::encode_nsec(secret));
    auto items = std::make_shared<credential_store::Store>(keychain, [h = home] { return h; });
    struct Owning : identity::OsStore {
        explicit Owning(std::shared_ptr<credential_store::Store> s)
            : identity::OsStore(*s), items(std::move(s)) {}
        std::shared_ptr<credential_store::Store> items;
    };
    host = std::make_shared<identity::IdentityHost>(
        std::make_unique<identity::Identity>(std::make_unique<Owning>(items)));
    viewer = support::hex_encode(*nostr::public_key(secret));
}

TestIdentity::~TestIdentity() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace relay::testing
