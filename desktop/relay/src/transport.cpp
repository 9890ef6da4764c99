#include "transport.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace relay::detail {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Everything below runs on the one I/O thread, so the state needs no lock.
struct ExchangeState : Abandon, std::enable_shared_from_this<ExchangeState> {
    explicit ExchangeState(net::io_context& ioc) : ioc(ioc) {}
    void abandon() override {
        net::post(ioc, [self = shared_from_this()] {
            self->abandoned = true;
            if (self->close) self->close();
        });
    }
    net::io_context& ioc;
    bool abandoned = false;
    std::function<void()> close;  // closes whatever the exchange is waiting on
};

WireFailure failure(WireFailure::Kind kind, std::string text = {}) {
    return WireFailure{kind, std::move(text)};
}

template <class Stream>
net::awaitable<WireResult> talk(Stream& stream, beast::tcp_stream& lowest, const WireRequest& req,
                                const std::string& user_agent, std::size_t limit,
                                const HeadHook& hook, Clock::time_point deadline) {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);

    http::request<http::string_body> out;
    out.method_string(req.method);
    out.target(req.url.target);
    out.version(11);
    std::string host = req.url.host;
    if (!req.url.default_port) host += ":" + std::to_string(req.url.port);
    out.set(http::field::host, host);
    out.set(http::field::user_agent, user_agent);
    for (const auto& [name, value] : req.headers)
        out.set(name, value);
    if (req.body) {
        out.body() = *req.body;
        out.prepare_payload();
    }
    out.keep_alive(false);

    lowest.expires_at(deadline);
    co_await http::async_write(stream, out, tok);
    if (ec) co_return std::unexpected(failure(WireFailure::Kind::unconfirmed));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    // The declared length is judged below, after the status has been looked at.
    parser.body_limit(boost::none);
    if (req.method == "HEAD") parser.skip(true);
    co_await http::async_read_header(stream, buffer, parser, tok);
    if (ec) co_return std::unexpected(failure(WireFailure::Kind::unconfirmed));

    WireReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    if (hook) {
        if (auto stop = hook(reply.status))
            co_return std::unexpected(failure(WireFailure::Kind::stopped, std::move(*stop)));
    }
    for (const auto& field : parser.get())
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (auto declared = parser.content_length(); declared && *declared > limit)
        co_return std::unexpected(failure(WireFailure::Kind::too_large));
    parser.body_limit(static_cast<std::uint64_t>(limit));
    co_await http::async_read(stream, buffer, parser, tok);
    if (ec == http::error::body_limit)
        co_return std::unexpected(failure(WireFailure::Kind::too_large));
    if (ec) co_return std::unexpected(failure(WireFailure::Kind::interrupted));
    reply.body = std::move(parser.get().body());
    co_return reply;
}

class AsioTransport final : public Transport {
  public:
    AsioTransport(ClientConfig config, std::string user_agent)
        : config_(std::move(config)),
          user_agent_(std::move(user_agent)),
          tls_(ssl::context::tls_client),
          guard_(net::make_work_guard(ioc_)) {}

    std::expected<void, std::string> init() {
        beast::error_code ec;
        tls_.set_default_verify_paths(ec);
        if (ec) return std::unexpected(ec.message());
        if (!config_.extra_ca_pem.empty()) {
            tls_.add_certificate_authority(net::buffer(config_.extra_ca_pem), ec);
            if (ec) return std::unexpected(ec.message());
        }
        tls_.set_verify_mode(ssl::verify_peer);
        tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                         | ssl::context::no_sslv3 | ssl::context::no_tlsv1
                         | ssl::context::no_tlsv1_1);
        thread_ = std::thread([this] { ioc_.run(); });
        return {};
    }

    ~AsioTransport() override {
        guard_.reset();
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

    const ClientConfig& config() const override { return config_; }

    std::shared_ptr<Abandon> start(WireRequest request, std::size_t limit, HeadHook hook,
                                   Completion done) override {
        auto state = std::make_shared<ExchangeState>(ioc_);
        net::co_spawn(ioc_, exchange(std::move(request), limit, std::move(hook), state),
                      [done = std::move(done)](std::exception_ptr error, WireResult result) {
                          if (error)
                              result = std::unexpected(failure(WireFailure::Kind::unconfirmed));
                          done(std::move(result));
                      });
        return state;
    }

  private:
    net::awaitable<WireResult> exchange(WireRequest req, std::size_t limit, HeadHook hook,
                                        std::shared_ptr<ExchangeState> state) {
        auto ex = co_await net::this_coro::executor;
        const auto now = Clock::now();
        const auto deadline = now + req.timeout;
        const auto connect_deadline = std::min(deadline, now + config_.connect_timeout);
        if (state->abandoned) co_return std::unexpected(failure(WireFailure::Kind::unconfirmed));
        // The closer refers to this frame's objects: it never outlives them.
        struct ClearCloser {
            ExchangeState& s;
            ~ClearCloser() { s.close = nullptr; }
        } clear_closer{*state};

        beast::error_code ec;
        auto tok = net::redirect_error(net::use_awaitable, ec);

        // Name resolution has no deadline of its own; the timer closes it.
        tcp::resolver resolver(ex);
        net::steady_timer resolve_timer(ex, connect_deadline);
        state->close = [&resolver] { resolver.cancel(); };
        resolve_timer.async_wait([&resolver](beast::error_code e) {
            if (!e) resolver.cancel();
        });
        auto endpoints = co_await resolver.async_resolve(std::string(req.url.bare_host()),
                                                         std::to_string(req.url.port), tok);
        resolve_timer.cancel();
        state->close = nullptr;
        if (ec || state->abandoned)
            co_return std::unexpected(failure(WireFailure::Kind::unconfirmed));

        const bool tls = req.url.scheme == "https";
        if (!tls) {
            beast::tcp_stream stream(ex);
            state->close = [&stream] { stream.socket().close(); };
            stream.expires_at(connect_deadline);
            co_await stream.async_connect(endpoints, tok);
            WireResult r = std::unexpected(failure(WireFailure::Kind::unconfirmed));
            if (!ec && !state->abandoned)
                r = co_await talk(stream, stream, req, user_agent_, limit, hook, deadline);
            state->close = nullptr;
            co_return r;
        }

        beast::ssl_stream<beast::tcp_stream> stream(ex, tls_);
        auto& lowest = beast::get_lowest_layer(stream);
        state->close = [&lowest] { lowest.socket().close(); };
        const std::string host(req.url.bare_host());
        boost::system::error_code address_ec;
        net::ip::make_address(host, address_ec);
        // Names go out as SNI; addresses are checked against the certificate as they are.
        if (address_ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(host));
        lowest.expires_at(connect_deadline);
        co_await lowest.async_connect(endpoints, tok);
        WireResult r = std::unexpected(failure(WireFailure::Kind::unconfirmed));
        if (!ec && !state->abandoned) {
            lowest.expires_at(deadline);
            co_await stream.async_handshake(ssl::stream_base::client, tok);
            if (!ec && !state->abandoned)
                r = co_await talk(stream, lowest, req, user_agent_, limit, hook, deadline);
        }
        state->close = nullptr;
        co_return r;
    }

    ClientConfig config_;
    std::string user_agent_;
    net::io_context ioc_;
    ssl::context tls_;
    net::executor_work_guard<net::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> Transport::create(ClientConfig config,
                                                                         std::string user_agent) {
    try {
        auto t = std::make_unique<AsioTransport>(std::move(config), std::move(user_agent));
        if (auto ok = t->init(); !ok) return std::unexpected(ok.error());
        return t;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace relay::detail
