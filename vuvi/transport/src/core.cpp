#include "core.hpp"

#include <fmt/format.h>

namespace tarnet_transport::detail {

namespace {
std::atomic<std::uint64_t> g_next_stable_id{1};
}

Error make_error(Error::Kind kind, std::string message, std::uint64_t code) {
    return Error{kind, code, std::move(message)};
}

Error cancelled_error() {
    return make_error(Error::Kind::cancelled, "the wait was cancelled");
}

// ---- StreamCore ------------------------------------------------------------------------------

bool StreamCore::deliver(support::Bytes bytes, bool fin, bool notify) {
    {
        std::lock_guard lk(m);
        if (rx_stopped || rx_reset) return false;
        if (!bytes.empty()) {
            rx_buffered += bytes.size();
            rx.push_back(std::move(bytes));
        }
        if (fin) rx_fin = true;
    }
    if (notify) sig.bump();
    return true;
}

void StreamCore::deliver_reset(std::uint64_t code) {
    {
        std::lock_guard lk(m);
        // Everything arrived already: the data is complete, the late reset changes nothing.
        if (rx_fin) return;
        rx_reset = code;
        rx.clear();
        rx_front = 0;
        rx_buffered = 0;
    }
    sig.bump();
}

void StreamCore::deliver_stop(std::uint64_t code) {
    {
        std::lock_guard lk(m);
        if (tx_done) return;
        tx_stopped = code;
        tx.clear();
    }
    sig.bump();
}

void StreamCore::acknowledged(std::size_t n, bool all_done) {
    {
        std::lock_guard lk(m);
        tx_buffered = n > tx_buffered ? 0 : tx_buffered - n;
        if (all_done) tx_done = true;
    }
    sig.bump();
}

void StreamCore::reset_locally() {
    {
        std::lock_guard lk(m);
        if (tx_reset || tx_done) return;
        tx_reset = true;
        tx.clear();
        tx_buffered = 0;
    }
    sig.bump();
}

void StreamCore::fail(const Error& e) {
    {
        std::lock_guard lk(m);
        if (!conn_error) conn_error = e;
    }
    sig.bump();
}

support::Bytes StreamCore::take_tx(std::size_t max, bool& fin) {
    support::Bytes out;
    std::lock_guard lk(m);
    fin = false;
    if (tx_reset || tx_stopped) return out;
    while (!tx.empty() && out.size() < max) {
        auto& front = tx.front();
        std::size_t want = max - out.size();
        if (out.empty() && front.size() <= want) {
            out = std::move(front);
            tx.pop_front();
            continue;
        }
        std::size_t n = std::min(want, front.size());
        out.insert(out.end(), front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == front.size()) {
            tx.pop_front();
        } else {
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    fin = tx_finished && tx.empty();
    return out;
}

// ---- ConnCore --------------------------------------------------------------------------------

ConnCore::ConnCore(EndpointId remote, std::string alpn)
    : remote_id(remote), alpn(std::move(alpn)), stable_id(g_next_stable_id.fetch_add(1)) {}

void ConnCore::push_incoming(std::shared_ptr<StreamCore> s) {
    {
        std::lock_guard lk(m);
        if (error) return;
        accept_queue.push_back(std::move(s));
    }
    sig.bump();
}

void ConnCore::fail(const Error& e, const std::vector<std::shared_ptr<StreamCore>>& streams) {
    {
        std::lock_guard lk(m);
        if (!error) error = e;
        accept_queue.clear();
        for (auto& p : paths)
            p.selected = false;
    }
    for (const auto& s : streams)
        s->fail(e);
    sig.bump();
}

void ConnCore::set_paths(std::vector<PathInfo> p) {
    std::lock_guard lk(m);
    paths = std::move(p);
}

// ---- EndpointCore ----------------------------------------------------------------------------

EndpointCore::EndpointCore(EndpointId id_)
    : id(id_),
      addr(aio::watch<EndpointAddr>(EndpointAddr{id_, {}})),
      online(aio::watch<bool>(false)),
      report(aio::watch<std::optional<NetReport>>(std::nullopt)) {}

void EndpointCore::push_incoming(std::shared_ptr<IncomingCore> in) {
    {
        std::lock_guard lk(m);
        if (closing) return;
        incoming.push_back(std::move(in));
    }
    sig.bump();
}

}  // namespace tarnet_transport::detail
