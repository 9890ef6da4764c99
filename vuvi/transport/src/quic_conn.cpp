// One QUIC connection over ngtcp2: its callbacks, the write loop, close and errors. Runs on
// the engine's strand except for the posting entry points at the top.
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic.hpp"

namespace tarnet_transport::detail::quic {

namespace aio = support::async;

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kSendBuffer = 4 * 1024 * 1024;
constexpr std::size_t kTakeChunk = 256 * 1024;
constexpr std::uint64_t kStreamWindow = 1024 * 1024;
constexpr std::uint64_t kConnWindow = 8 * 1024 * 1024;
constexpr int kMaxPacketsPerFlush = 256;

QConn* self_of(void* user_data) {
    return static_cast<QConn*>(user_data);
}

// Our connection ids never start with "TR": a short-header packet whose fixed bit the peer
// greased could otherwise look like a relay packet (0x20 "TR") on the shared socket.
void make_cid(std::uint8_t* p, std::size_t n) {
    do {
        random_bytes(p, n);
    } while (n >= 2 && p[0] == 'T' && p[1] == 'R');
}

std::string cid_key(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// ---- callbacks ---------------------------------------------------------------------------------

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
}

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
               void* user_data) {
    auto* c = self_of(user_data);
    auto e = c->engine.lock();
    if (!e) return NGTCP2_ERR_CALLBACK_FAILURE;
    make_cid(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, e->reset_secret.data(),
                                                     e->reset_secret.size(), cid)
        != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(cid->data, cid->datalen);
    c->cids.push_back(key);
    e->register_cid(key, std::static_pointer_cast<QConn>(c->shared_from_this()));
    return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = self_of(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    std::erase(c->cids, key);
    if (auto e = c->engine.lock()) e->unregister_cid(key);
    return 0;
}

QStream* stream_of(QConn* c, std::int64_t id) {
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : &it->second;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto* c = self_of(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // never granted; nothing to serve
    QStream qs;
    qs.core = std::make_shared<StreamCore>(id, c->weak_from_this(), kSendBuffer);
    qs.remote = true;
    auto core = qs.core;
    c->streams.emplace(id, std::move(qs));
    c->push_incoming(core);
    return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* c = self_of(user_data);
    auto* qs = stream_of(c, id);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (qs && (c->to_wake.empty() || c->to_wake.back() != qs->core)) c->to_wake.push_back(qs->core);
    if (!qs || !qs->core->deliver(support::Bytes(data, data + len), fin, false)) {
        // Nobody reads it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
    }
    return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
             void* user_data, void*) {
    auto* c = self_of(user_data);
    auto* qs = stream_of(c, id);
    if (!qs) return 0;
    std::uint64_t upto = offset + len;
    std::size_t released = 0;
    while (!qs->buf.empty() && qs->acked + qs->buf.front().size() <= upto) {
        qs->acked += qs->buf.front().size();
        released += qs->buf.front().size();
        qs->buf.pop_front();
    }
    bool done = qs->fin_sent && qs->acked == qs->end;
    if (released > 0 || done) qs->core->acknowledged(released, done);
    if (done && qs->pending_stop) {
        auto code = *qs->pending_stop;
        qs->pending_stop.reset();
        c->stop_reading(id, code);
    }
    return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                    std::uint64_t app_error_code, void* user_data, void*) {
    auto* c = self_of(user_data);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) {
        auto& qs = it->second;
        bool delivered = qs.fin_sent && qs.acked == qs.end;
        std::size_t rest = 0;
        for (auto& b : qs.buf)
            rest += b.size();
        if (!delivered && !qs.write_shut) {
            // The peer ended the stream before our half was through: it stopped reading.
            qs.core->deliver_stop(
                (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0);
        }
        qs.core->acknowledged(rest, delivered);
        {
            std::lock_guard lk(qs.core->m);
            // A closed stream that never saw its end was cut off by the peer's reset.
            if (!qs.core->rx_fin && !qs.core->rx_reset && !qs.core->rx_stopped)
                qs.core->rx_reset =
                    (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
        }
        qs.core->sig.bump();
        bool remote = qs.remote;
        c->streams.erase(it);
        c->writable.erase(id);
        if (remote && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
    if (auto* qs = stream_of(self_of(user_data), id)) qs->core->deliver_reset(code);
    return 0;
}

// ngtcp2 calls this for a stop made here (stop_reading has dealt with it), never for the
// peer's.
int cb_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
    return 0;
}

int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    auto* c = self_of(user_data);
    if (auto e = c->engine.lock()) c->try_open(*e);
    return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    self_of(user_data)->writable.insert(id);
    return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = self_of(user_data);
    c->handshake_done = true;
    if (auto a = negotiated_alpn(c->tls)) c->alpn = *a;
    if (c->check.verified) c->remote_id = *c->check.verified;
    if (!c->check.verified) {
        c->handshake_problem = "the peer proved no key";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->reply_pending = true;
    if (auto e = c->engine.lock()) ++e->core->handshakes;
    return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                       ngtcp2_path_validation_result res, void* user_data) {
    auto* c = self_of(user_data);
    c->migrating_to.reset();
    if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) c->last_paths_update = {};
    return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QConn*>(ref->user_data)->conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.stream_open = cb_stream_open;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stop_sending;
    cb.extend_max_local_streams_bidi = cb_extend_streams;
    cb.extend_max_stream_data = cb_extend_stream_data;
    cb.handshake_completed = cb_handshake_completed;
    cb.path_validation = cb_path_validation;
    return cb;
}

void debug_log(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void fill_settings(ngtcp2_settings& st, const EndpointConfig& cfg, const Addr& remote) {
    ngtcp2_settings_default(&st);
    static const bool debug = std::getenv("TARNET_TRANSPORT_TRACE") != nullptr;
    if (debug) st.log_printf = debug_log;
    st.initial_ts = now_ts();
    st.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshake_timeout.count());
    st.max_stream_window = 16 * 1024 * 1024;
    st.max_window = 32 * 1024 * 1024;
    (void)remote;
}

void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
    p.initial_max_streams_uni = 0;
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = kConnWindow;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count());
    p.active_connection_id_limit = 8;
    p.max_datagram_frame_size = 0;
}

ngtcp2_path make_path(const Addr& local, const Addr& remote) {
    ngtcp2_path p{};
    p.local.addr = const_cast<sockaddr*>(local.sa());
    p.local.addrlen = local.len;
    p.remote.addr = const_cast<sockaddr*>(remote.sa());
    p.remote.addrlen = remote.len;
    return p;
}

Addr addr_of(const ngtcp2_addr& a) {
    Addr r;
    std::memcpy(&r.ss, a.addr, a.addrlen);
    r.len = a.addrlen;
    return r;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------------

QConn::QConn(std::weak_ptr<Engine> e, EndpointId remote, std::string alpn_, bool server_)
    : ConnCore(remote, std::move(alpn_)), engine(std::move(e)), server(server_) {}

QConn::~QConn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

bool QConn::start_tls(Engine& e, const std::vector<std::string>& alpns) {
    auto s = new_session(server, *e.tls, alpns, &check);
    if (!s) {
        handshake_problem = s.error();
        return false;
    }
    tls = *s;
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return false;
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(tls, &conn_ref);
    return true;
}

void QConn::adopt(Engine& e, const ngtcp2_cid& scid) {
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    ngtcp2_conn_set_keep_alive_timeout(conn,
                                       static_cast<ngtcp2_duration>(e.cfg.keep_alive.count()));
    auto key = cid_key(scid.data, scid.datalen);
    cids.push_back(key);
    e.register_cid(key, std::static_pointer_cast<QConn>(shared_from_this()));
    timer = std::make_unique<asio::steady_timer>(e.ioc);
}

bool QConn::init_client(Engine& e, const Addr& local, const Addr& remote, std::size_t sock) {
    socket = sock;
    check.expected = expected_id;
    if (!start_tls(e, {alpn})) return false;
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    make_cid(scid.data, scid.datalen);
    auto path = make_path(local, remote);
    auto cb = make_callbacks(false);
    ngtcp2_settings st;
    fill_settings(st, e.cfg, remote);
    ngtcp2_transport_params params;
    fill_params(params, e.cfg);
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                               nullptr, this)
        != 0)
        return false;
    adopt(e, scid);
    return true;
}

bool QConn::init_server(Engine& e, const Addr& local, const Addr& remote, std::size_t sock,
                        const ngtcp2_pkt_hd& hd) {
    socket = sock;
    if (!start_tls(e, e.cfg.alpns)) return false;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    make_cid(scid.data, scid.datalen);
    auto path = make_path(local, remote);
    auto cb = make_callbacks(true);
    ngtcp2_settings st;
    fill_settings(st, e.cfg, remote);
    st.token = hd.token;
    ngtcp2_transport_params params;
    fill_params(params, e.cfg);
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(
        params.stateless_reset_token, e.reset_secret.data(), e.reset_secret.size(), &scid);
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params,
                               nullptr, this)
        != 0)
        return false;
    adopt(e, scid);
    // Packets may still carry the id the client made up for its first flight.
    auto odcid = cid_key(hd.dcid.data, hd.dcid.datalen);
    cids.push_back(odcid);
    e.register_cid(odcid, std::static_pointer_cast<QConn>(shared_from_this()));
    return true;
}

// ---- posting entry points ----------------------------------------------------------------------

void QConn::post_inbox() {
    auto e = engine.lock();
    if (!e) return;
    asio::post(e->ioc, [self = std::static_pointer_cast<QConn>(shared_from_this()), e] {
        self->drain_inbox(*e);
    });
}

#define QCONN_INBOX(body)                          \
    bool post = false;                             \
    {                                              \
        std::lock_guard lk(inbox_m);               \
        body;                                      \
        post = !std::exchange(inbox_posted, true); \
    }                                              \
    if (post) post_inbox();

void QConn::stream_written(const std::shared_ptr<StreamCore>& s) {
    QCONN_INBOX(inbox_written.insert(s->id));
}
void QConn::stream_finished(const std::shared_ptr<StreamCore>& s) {
    QCONN_INBOX(inbox_written.insert(s->id));
}
void QConn::stream_consumed(const std::shared_ptr<StreamCore>& s, std::size_t n) {
    QCONN_INBOX(inbox_consumed[s->id] += n);
}
void QConn::stream_reset(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
    QCONN_INBOX(inbox_reset.emplace_back(s->id, code));
}
void QConn::stream_stopped(const std::shared_ptr<StreamCore>& s, std::uint64_t code,
                           bool implicit) {
    QCONN_INBOX(inbox_stop.emplace_back(s->id, code, implicit));
}
void QConn::close(std::uint64_t code, std::string reason) {
    QCONN_INBOX(if (!inbox_close) inbox_close.emplace(code, std::move(reason)));
}
#undef QCONN_INBOX

aio::Task<Result<std::shared_ptr<StreamCore>>> QConn::open_bi() {
    auto [tx, rx] = aio::oneshot<Result<std::shared_ptr<StreamCore>>>();
    auto e = engine.lock();
    if (!e)
        co_return std::unexpected(make_error(Error::Kind::endpoint_closed, "the endpoint is gone"));
    auto self = std::static_pointer_cast<QConn>(shared_from_this());
    asio::post(e->ioc, [self, e, tx = std::move(tx)]() mutable {
        if (self->closed) {
            std::optional<Error> err;
            {
                std::lock_guard lk(self->m);
                err = self->error;
            }
            (void)tx.send(std::unexpected(
                err.value_or(make_error(Error::Kind::connection_lost, "the connection ended"))));
            return;
        }
        self->open_waiters.push_back(OpenWaiter{std::move(tx)});
        self->try_open(*e);
        self->flush(*e);
    });
    auto r = co_await rx.recv();
    if (!r) {
        if (r.error() == aio::AsyncError::cancelled) co_return std::unexpected(cancelled_error());
        co_return std::unexpected(make_error(Error::Kind::endpoint_closed, "the endpoint closed"));
    }
    co_return std::move(*r);
}

// ---- strand ------------------------------------------------------------------------------------

void QConn::drain_inbox(Engine& e) {
    std::set<std::int64_t> written;
    std::map<std::int64_t, std::size_t> consumed;
    std::vector<std::pair<std::int64_t, std::uint64_t>> resets;
    std::vector<std::tuple<std::int64_t, std::uint64_t, bool>> stops;
    std::optional<std::pair<std::uint64_t, std::string>> close_req;
    {
        std::lock_guard lk(inbox_m);
        inbox_posted = false;
        written.swap(inbox_written);
        consumed.swap(inbox_consumed);
        resets.swap(inbox_reset);
        stops.swap(inbox_stop);
        close_req.swap(inbox_close);
    }
    if (closed) return;
    for (auto id : written)
        writable.insert(id);
    for (auto [id, n] : consumed) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, n);
        ngtcp2_conn_extend_max_offset(conn, n);
    }
    for (auto [id, code] : resets) {
        std::optional<std::uint64_t> stop_after;
        if (auto* qs = stream_of(this, id)) {
            qs->write_shut = true;
            qs->buf.clear();
            writable.erase(id);
            stop_after = std::exchange(qs->pending_stop, std::nullopt);
        }
        ngtcp2_conn_shutdown_stream_write(conn, id, code);
        if (stop_after) ngtcp2_conn_shutdown_stream_read(conn, id, *stop_after);
    }
    if (!stops.empty()) {
        flush(e);  // what was written before the stop goes out first
        if (closed) return;
    }
    for (auto [id, code, implicit] : stops) {
        auto* qs = stream_of(this, id);
        if (implicit && qs && !qs->write_shut && !(qs->fin_sent && qs->acked == qs->end)) {
            // ngtcp2 ends the sending half along with the receiving one; a reader that was
            // merely dropped must not cut off what the writer still delivers.
            qs->pending_stop = code;
            continue;
        }
        stop_reading(id, code);
    }
    if (close_req) {
        if (close_req->first == 0 && close_req->second.empty() && !implicit_close) {
            // The handles are gone: let what was finished reach the peer first.
            implicit_close = true;
            bool pending = false;
            for (auto& [id, qs] : streams)
                if (!qs.write_shut && qs.acked < qs.end) pending = true;
            if (pending) {
                flush(e);
                return;
            }
        }
        close_now(e, close_req->first, close_req->second, true);
        return;
    }
    flush(e);
}

void QConn::stop_reading(std::int64_t id, std::uint64_t code) {
    // Stopping also ends this side's unfinished sending half, with a reset carrying the same
    // code. That is not only tidy: ngtcp2 tells an application nothing when a peer's
    // STOP_SENDING arrives, so the writer over there learns of the stop when its stream closes,
    // and the stream closes only once this half has ended too.
    // A finished half is left to deliver its end.
    if (auto* qs = stream_of(this, id); qs && !qs->write_shut) {
        bool finished = false;
        {
            std::lock_guard lk(qs->core->m);
            finished = qs->core->tx_finished || qs->core->tx_done;
        }
        if (!finished) {
            qs->write_shut = true;
            qs->pending_stop.reset();
            qs->buf.clear();
            writable.erase(id);
            qs->core->reset_locally();
            ngtcp2_conn_shutdown_stream_write(conn, id, code);
        }
    }
    ngtcp2_conn_shutdown_stream_read(conn, id, code);
}

void QConn::try_open(Engine&) {
    while (!open_waiters.empty() && !closed) {
        auto& w = open_waiters.front();
        if (w.tx.is_closed()) {
            open_waiters.pop_front();
            continue;
        }
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
        if (rv != 0) {
            (void)w.tx.send(
                std::unexpected(make_error(Error::Kind::connection_lost, ngtcp2_strerror(rv))));
            open_waiters.pop_front();
            continue;
        }
        QStream qs;
        qs.core = std::make_shared<StreamCore>(id, weak_from_this(), kSendBuffer);
        auto core = qs.core;
        streams.emplace(id, std::move(qs));
        if (!w.tx.send(core)) {
            streams.erase(id);
            ngtcp2_conn_shutdown_stream(conn, id, 0);
        }
        open_waiters.pop_front();
    }
}

void QConn::on_packet(Engine& e, const Addr& local, const Addr& remote,
                      std::span<const std::uint8_t> data) {
    if (closed) return;
    auto path = make_path(local, remote);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now_ts());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
        draining = true;
        finish_with(e, close_error_from_peer());
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
        finish_with(e, make_error(Error::Kind::connection_lost, "the connection was dropped"));
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert == 0) {
            int te = ngtcp2_conn_get_tls_error(conn);
            if (te < 0) alert = static_cast<std::uint8_t>(gnutls_error_to_alert(te, nullptr));
        }
        if (check.mismatch) alert = GNUTLS_A_BAD_CERTIFICATE;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (alert != 0)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        std::array<std::uint8_t, 1500> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info opi{};
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &opi, buf.data(), buf.size(),
                                                    &ccerr, now_ts());
        if (n > 0)
            e.send_packet(*this, addr_of(ps.path.remote),
                          e.socket_by_local(ps.path.local).value_or(socket),
                          std::span(buf.data(), static_cast<std::size_t>(n)));
        Error err;
        if (check.mismatch) {
            err = make_error(Error::Kind::identity_mismatch,
                             fmt::format("the peer proved key {} instead of {}",
                                         tarnet_membership::short_id(*check.verified),
                                         tarnet_membership::short_id(expected_id)));
        } else if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
            err = server ? make_error(
                      Error::Kind::no_application_protocol,
                      fmt::format("the peer offered none of {}", fmt::join(e.cfg.alpns, ", ")))
                         : make_error(Error::Kind::no_application_protocol,
                                      fmt::format("the peer does not speak {}", alpn));
        } else {
            std::string why = !check.problem.empty() ? check.problem
                              : !handshake_problem.empty()
                                  ? handshake_problem
                                  : std::string(alert ? gnutls_alert_get_name(
                                                    static_cast<gnutls_alert_description_t>(alert))
                                                      : ngtcp2_strerror(rv));
            err = make_error(Error::Kind::handshake_failed, why);
        }
        finish_with(e, err);
        return;
    }
    close_now(e, 0, ngtcp2_strerror(rv), false);
}

Error QConn::close_error_from_peer() {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            if (!handshake_done)
                return make_error(Error::Kind::handshake_failed, "the peer gave up the handshake");
            return make_error(Error::Kind::application_closed, reason, cc.error_code);
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return make_error(Error::Kind::timed_out, "the connection went silent");
        default:
            break;
    }
    if (cc.error_code == NGTCP2_CRYPTO_ERROR + GNUTLS_A_NO_APPLICATION_PROTOCOL)
        return make_error(Error::Kind::no_application_protocol,
                          server ? "the peer refused the agreed protocol"
                                 : fmt::format("the peer does not speak {}", alpn));
    if ((cc.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR)
        return make_error(Error::Kind::handshake_failed,
                          fmt::format("the peer refused the handshake ({})",
                                      gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(
                                          cc.error_code & 0xff))));
    if (cc.error_code == NGTCP2_APPLICATION_ERROR && !handshake_done)
        return make_error(Error::Kind::handshake_failed, "the peer gave up the handshake");
    return make_error(Error::Kind::connection_lost,
                      fmt::format("the peer ended the connection (transport error {:#x}{}{})",
                                  cc.error_code, reason.empty() ? "" : ": ", reason));
}

void QConn::flush(Engine& e, bool on_timer) {
    if (!to_wake.empty()) {
        auto wake = std::move(to_wake);
        to_wake.clear();
        std::sort(wake.begin(), wake.end());
        wake.erase(std::unique(wake.begin(), wake.end()), wake.end());
        for (auto& s : wake)
            s->sig.bump();
    }
    if (closed) return;
    // Only packets that ask for an acknowledgement count in flight: a bare ACK is no reply.
    std::uint64_t in_flight_before = 0;
    {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn, &st);
        in_flight_before = st.bytes_in_flight;
    }
    std::array<std::uint8_t, 64 * 1024> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto ts = now_ts();
    std::size_t max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    if (max > buf.size()) max = buf.size();
    int packets = 0;
    auto it = writable.begin();
    for (;;) {
        std::int64_t sid = -1;
        std::vector<ngtcp2_vec> vecs;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        QStream* qs = nullptr;
        while (it != writable.end()) {
            qs = stream_of(this, *it);
            if (!qs || qs->write_shut) {
                it = writable.erase(it);
                qs = nullptr;
                continue;
            }
            if (qs->sent == qs->end && !qs->fin_taken) {
                bool fin = false;
                auto more = qs->core->take_tx(kTakeChunk, fin);
                if (!more.empty()) {
                    qs->end += more.size();
                    qs->buf.push_back(std::move(more));
                }
                qs->fin_taken = fin;
            }
            if (qs->sent == qs->end && !(qs->fin_taken && !qs->fin_sent)) {
                it = writable.erase(it);
                qs = nullptr;
                continue;
            }
            break;
        }
        if (qs) {
            sid = *it;
            std::uint64_t off = qs->acked;
            for (auto& b : qs->buf) {
                std::uint64_t b_end = off + b.size();
                if (b_end > qs->sent) {
                    std::size_t skip =
                        qs->sent > off ? static_cast<std::size_t>(qs->sent - off) : 0;
                    vecs.push_back(ngtcp2_vec{b.data() + skip, b.size() - skip});
                    if (vecs.size() == 16) break;
                }
                off = b_end;
            }
            bool covers_end = true;
            {
                std::uint64_t total = qs->sent;
                for (auto& v : vecs)
                    total += v.len;
                covers_end = total == qs->end;
            }
            if (qs->fin_taken && covers_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        if (sid < 0) flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        ngtcp2_ssize ndatalen = -1;
        auto n =
            ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max, &ndatalen, flags, sid,
                                      vecs.empty() ? nullptr : vecs.data(), vecs.size(), ts);
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR
                || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (sid >= 0) it = writable.erase(it);
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (qs && ndatalen >= 0) {
                    qs->sent += static_cast<std::uint64_t>(ndatalen);
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && qs->sent == qs->end)
                        qs->fin_sent = true;
                }
                continue;  // the selection above takes more or lets the stream go
            }
            close_now(e, 0, ngtcp2_strerror(static_cast<int>(n)), false);
            return;
        }
        if (qs && ndatalen >= 0) {
            qs->sent += static_cast<std::uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && qs->sent == qs->end) qs->fin_sent = true;
        }
        if (n == 0) break;
        e.queue_packet(*this, addr_of(ps.path.remote),
                       e.socket_by_local(ps.path.local).value_or(socket),
                       std::span(buf.data(), static_cast<std::size_t>(n)));
        if (++packets >= kMaxPacketsPerFlush) {
            // Let other connections and the receive side run; continue right after.
            auto self = std::static_pointer_cast<QConn>(shared_from_this());
            auto eng = e.shared_from_this();
            asio::post(e.ioc, [self, eng] { self->flush(*eng); });
            break;
        }
        // Round robin: the next packet serves the next stream, so a bulk transfer never
        // holds back the small streams beside it.
        if (qs && it != writable.end()) ++it;
        if (it == writable.end()) it = writable.begin();
    }
    e.flush_batch();
    ngtcp2_conn_stat after;
    ngtcp2_conn_get_conn_stat(conn, &after);
    // ngtcp2 0.12 paces at the default initial RTT (333 ms) until it has measured one, which
    // holds whatever follows the first flight back by tens of milliseconds: the client's
    // Finished, ready as soon as the server's flight is read, would wait ~22 ms. The handshake
    // is a few packets that the amplification limit and the congestion window bound anyway;
    // pacing starts with the first RTT sample, and then covers what was sent before it too.
    if (after.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (reply_pending && after.bytes_in_flight > in_flight_before) {
        reply_pending = false;
        if (on_timer) ++e.core->handshake_replies_on_timer;
    }

    // Settle the handshake's waiters once it is done.
    if (handshake_done && !server && !connected.is_closed()) {
        (void)connected.send(std::static_pointer_cast<ConnCore>(shared_from_this()));
    }
    if (handshake_done && incoming) {
        incoming->settle(std::static_pointer_cast<ConnCore>(shared_from_this()));
        incoming.reset();
        if (e.pending_incoming > 0) --e.pending_incoming;
    }
    if (implicit_close) {
        bool pending = false;
        for (auto& [id, s] : streams)
            if (!s.write_shut && s.acked < s.end) pending = true;
        if (!pending) {
            close_now(e, 0, "", true);
            return;
        }
    }
    update_paths(e, false);
    arm_timer(e);
}

void QConn::arm_timer(Engine& e) {
    if (closed) return;
    auto expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == armed) return;  // already set for it: re-arming costs a system call
    armed = expiry;
    if (expiry == UINT64_MAX) {
        timer->cancel();
        return;
    }
    auto now = now_ts();
    auto delay =
        expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
    timer->expires_after(delay);
    std::weak_ptr<QConn> weak = std::static_pointer_cast<QConn>(shared_from_this());
    auto eng = e.weak_from_this();
    timer->async_wait([weak, eng](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        auto en = eng.lock();
        if (!self || !en || self->closed) return;
        self->armed = 0;
        int rv = ngtcp2_conn_handle_expiry(self->conn, now_ts());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            self->finish_with(
                *en, self->handshake_done
                         ? make_error(Error::Kind::timed_out, "the connection went silent")
                         : make_error(Error::Kind::unreachable, "no path to the peer answered"));
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            self->finish_with(
                *en, make_error(Error::Kind::unreachable, "no path to the peer answered in time"));
            return;
        }
        if (rv != 0) {
            self->close_now(*en, 0, ngtcp2_strerror(rv), false);
            return;
        }
        self->flush(*en, true);
    });
}

void QConn::close_now(Engine& e, std::uint64_t code, const std::string& reason, bool app) {
    if (closed) return;
    if (!draining && !ngtcp2_conn_is_in_closing_period(conn)
        && !ngtcp2_conn_is_in_draining_period(conn)) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        if (app)
            ngtcp2_connection_close_error_set_application_error(
                &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        else
            ngtcp2_connection_close_error_set_transport_error(
                &cc, NGTCP2_INTERNAL_ERROR, reinterpret_cast<const std::uint8_t*>(reason.data()),
                reason.size());
        std::array<std::uint8_t, 1500> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                    &cc, now_ts());
        if (n > 0) {
            auto pkt = std::span(buf.data(), static_cast<std::size_t>(n));
            auto remote = addr_of(ps.path.remote);
            auto sock = e.socket_by_local(ps.path.local).value_or(socket);
            // Twice: a close is never acknowledged, and one loss would leave the peer waiting
            // for its idle time-out.
            e.send_packet(*this, remote, sock, pkt);
            e.send_packet(*this, remote, sock, pkt);
        }
    }
    finish_with(e, app ? make_error(Error::Kind::locally_closed, reason, code)
                       : make_error(Error::Kind::connection_lost, reason));
}

void QConn::finish_with(Engine& e, const Error& err) {
    if (closed) return;
    closed = true;
    if (timer) timer->cancel();
    fail(err, all_stream_cores());
    for (auto& w : open_waiters)
        (void)w.tx.send(std::unexpected(err));
    open_waiters.clear();
    if (!connected.is_closed()) (void)connected.send(std::unexpected(err));
    if (incoming) {
        incoming->settle(std::unexpected(err));
        incoming.reset();
        if (e.pending_incoming > 0) --e.pending_incoming;
    }
    streams.clear();
    writable.clear();
    e.forget(std::static_pointer_cast<QConn>(shared_from_this()));
}

std::vector<std::shared_ptr<StreamCore>> QConn::all_stream_cores() const {
    std::vector<std::shared_ptr<StreamCore>> out;
    for (const auto& [id, qs] : streams)
        out.push_back(qs.core);
    return out;
}

bool QConn::on_relay_path() const {
    if (!conn) return false;
    return relay_index_of(addr_of(ngtcp2_conn_get_path(conn)->remote)).has_value();
}

void QConn::migrate(Engine& e, const Addr& local, const Addr& remote, std::size_t sock) {
    if (closed || server || !handshake_done || migrating_to) return;
    auto path = make_path(local, remote);
    if (ngtcp2_conn_initiate_migration(conn, &path, now_ts()) == 0) {
        migrating_to = remote;
        socket = sock;
        flush(e);
    }
}

void QConn::update_paths(Engine& e, bool force) {
    auto now = SteadyClock::now();
    if (!force && now - last_paths_update < std::chrono::milliseconds(200)) return;
    last_paths_update = now;
    std::vector<PathInfo> out;
    auto remote = addr_of(ngtcp2_conn_get_path(conn)->remote);
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    PathInfo cur;
    cur.selected = true;
    cur.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    if (auto ri = relay_index_of(remote)) {
        cur.kind = PathInfo::Kind::relay;
        if (*ri < e.relays.size()) cur.relay_url = e.relays[*ri].url;
        out.push_back(cur);
    } else {
        cur.kind = PathInfo::Kind::direct;
        cur.remote = remote.to_socket_addr();
        out.push_back(cur);
        if (relay && *relay < e.relays.size() && relay_peer) {
            PathInfo alt;
            alt.kind = PathInfo::Kind::relay;
            alt.relay_url = e.relays[*relay].url;
            out.push_back(alt);
        }
    }
    set_paths(std::move(out));
}

}  // namespace tarnet_transport::detail::quic
