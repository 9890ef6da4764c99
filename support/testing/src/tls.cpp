#include "support/testing/tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace support::testing {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

template <class Write>
std::string pem_with(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca,
                long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
}

}  // namespace

const TestTls& test_tls() {
    static const TestTls made = [] {
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* ca = make_cert(ca_key, ca_key, nullptr, "test authority", true, 1);
        X509* leaf = make_cert(key, ca_key, ca, "127.0.0.1", false, 2);
        TestTls t{pem_with([&](BIO* b) { PEM_write_bio_X509(b, ca); }),
                  pem_with([&](BIO* b) { PEM_write_bio_X509(b, leaf); }), pem_with([&](BIO* b) {
                      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                  })};
        X509_free(leaf);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca_key);
        return t;
    }();
    return made;
}

// One thread runs the front's I/O; each accepted connection handshakes, connects to the
// backend and pipes both ways until either side ends.
struct TlsFront::Impl {
    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::uint16_t backend = 0;
    std::thread thread;

    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket s, ssl::context& c, net::io_context& io)
            : tls(std::move(s), c), plain(io) {}
        ssl::stream<tcp::socket> tls;
        tcp::socket plain;
        std::array<char, 16384> up{}, down{};

        void close() {
            boost::system::error_code ignored;
            tls.lowest_layer().close(ignored);
            plain.close(ignored);
        }
        void pump_up() {  // TLS client to the backend
            auto self = shared_from_this();
            tls.async_read_some(net::buffer(up), [self](auto ec, std::size_t n) {
                if (ec) return self->close();
                net::async_write(self->plain, net::buffer(self->up.data(), n),
                                 [self](auto wec, std::size_t) {
                                     if (wec) return self->close();
                                     self->pump_up();
                                 });
            });
        }
        void pump_down() {  // the backend to the TLS client
            auto self = shared_from_this();
            plain.async_read_some(net::buffer(down), [self](auto ec, std::size_t n) {
                if (ec) return self->close();
                net::async_write(self->tls, net::buffer(self->down.data(), n),
                                 [self](auto wec, std::size_t) {
                                     if (wec) return self->close();
                                     self->pump_down();
                                 });
            });
        }
    };

    void accept() {
        acceptor.async_accept([this](auto ec, tcp::socket s) {
            if (ec) return;
            auto session = std::make_shared<Session>(std::move(s), ctx, ioc);
            session->tls.async_handshake(ssl::stream_base::server, [this, session](auto hec) {
                if (hec) return session->close();
                session->plain.async_connect(
                    tcp::endpoint(net::ip::make_address("127.0.0.1"), backend),
                    [session](auto cec) {
                        if (cec) return session->close();
                        session->pump_up();
                        session->pump_down();
                    });
            });
            accept();
        });
    }
};

TlsFront::TlsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TlsFront> TlsFront::start(std::uint16_t backend_port) {
    auto impl = std::make_unique<Impl>();
    impl->backend = backend_port;
    impl->ctx.use_certificate_chain(net::buffer(test_tls().cert_pem));
    impl->ctx.use_private_key(net::buffer(test_tls().key_pem), ssl::context::pem);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->accept();
    impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
    return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::~TlsFront() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TlsFront::port() const {
    return impl_->acceptor.local_endpoint().port();
}

}  // namespace support::testing
