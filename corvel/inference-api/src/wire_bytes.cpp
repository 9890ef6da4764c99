#include "corvel_inference_api/wire_bytes.hpp"

#include <limits>

#include "json_util.hpp"
#include "support/encoding.hpp"

namespace corvel_inference_api::wire_bytes {

std::string_view incomplete_name(WireBytesIncomplete reason) {
    switch (reason) {
        case WireBytesIncomplete::Cancelled:
            return "cancelled";
        case WireBytesIncomplete::TransportError:
            return "transport_error";
        case WireBytesIncomplete::Timeout:
            return "timeout";
        case WireBytesIncomplete::InvalidFraming:
            return "invalid_framing";
        case WireBytesIncomplete::ObserverUnavailable:
            break;
    }
    return "observer_unavailable";
}

void WireBytesCommitment::write_json(json::Writer& w) const {
    w.begin_object().member("sha256", sha256).member("byte_count", byte_count).key("incomplete");
    if (incomplete) {
        w.value(incomplete_name(*incomplete));
    } else {
        w.null();
    }
    w.member("side_stream_complete", side_stream_complete).end_object();
}

std::string WireBytesCommitment::to_json() const {
    return detail::json_text(*this);
}

WireBytesTap::WireBytesTap(std::shared_ptr<WireBytesObserver> observer)
    : running_(Running{support::Sha256(), 0, std::move(observer), true}) {}

WireBytesTap::WireBytesTap(WireBytesTap&& other) noexcept
    : running_(std::move(other.running_)), finished_(std::move(other.finished_)) {
    // The moved-from tap must not report a cancellation of its own.
    other.running_.reset();
    if (!other.finished_) other.finished_ = WireBytesCommitment{};
}

WireBytesTap::~WireBytesTap() {
    if (running_ && !finished_) finish(WireBytesIncomplete::Cancelled);
}

void WireBytesTap::update(std::span<const std::uint8_t> bytes) {
    if (finished_ || !running_) return;
    Running& r = *running_;
    r.hash.update(bytes);
    if (r.observer && !r.observer->try_chunk(r.byte_count, bytes)) r.side_stream_complete = false;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    r.byte_count = bytes.size() > kMax - r.byte_count ? kMax : r.byte_count + bytes.size();
}

WireBytesCommitment WireBytesTap::finish(std::optional<WireBytesIncomplete> incomplete) {
    if (finished_) return *finished_;
    Running& r = *running_;
    auto digest = r.hash.finish();
    finished_ = WireBytesCommitment{support::hex_encode(digest), r.byte_count, incomplete,
                                    r.side_stream_complete};
    auto observer = std::move(r.observer);
    running_.reset();
    if (observer) observer->finish(*finished_);
    return *finished_;
}

WireBytesCommitment commit_wire_bytes(std::span<const std::uint8_t> bytes) {
    WireBytesTap tap;
    tap.update(bytes);
    return tap.finish();
}

ObservedBody::ObservedBody(std::shared_ptr<WireBytesObserver> observer, bool inner_is_end_stream)
    : tap_(std::move(observer)) {
    if (inner_is_end_stream) tap_.finish();
}

void ObservedBody::on_data(std::span<const std::uint8_t> bytes, bool inner_is_end_stream) {
    tap_.update(bytes);
    if (inner_is_end_stream) tap_.finish();
}

void ObservedBody::on_trailers(bool inner_is_end_stream) {
    if (inner_is_end_stream) tap_.finish();
}

void ObservedBody::on_end() {
    tap_.finish();
}

void ObservedBody::on_error() {
    tap_.finish(WireBytesIncomplete::TransportError);
}

ObservedBody observe_response_body(std::shared_ptr<WireBytesObserver> observer,
                                   bool inner_is_end_stream) {
    return ObservedBody(std::move(observer), inner_is_end_stream);
}

}  // namespace corvel_inference_api::wire_bytes
