// Which bytes of a body actually crossed the wire: a SHA-256 digest and a count taken while the
// bytes stream past, and whether the stream ended cleanly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/digest.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::wire_bytes {
namespace json = support::json;

enum class WireBytesIncomplete : std::uint8_t {
    Cancelled,       // the tap was dropped before it was finished
    TransportError,  // the observed body yielded an error
    Timeout,
    InvalidFraming,
    ObserverUnavailable,
};

std::string_view incomplete_name(WireBytesIncomplete reason);  // "transport_error"

struct WireBytesCommitment {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t byte_count = 0;
    std::optional<WireBytesIncomplete> incomplete;
    bool side_stream_complete = true;

    bool operator==(const WireBytesCommitment&) const = default;
    // Every key always written, "incomplete" as null for a clean end.
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
};

// A party that watches one exchange; shared with the exchange's hooks, so it must tolerate calls
// from the task that streams the body.
class WireBytesObserver {
  public:
    virtual ~WireBytesObserver() = default;
    virtual std::vector<std::pair<std::string, std::string>> response_headers() { return {}; }
    virtual void response_status(std::uint16_t /*status*/) {}
    virtual void execution_outcome(std::string_view /*outcome*/) {}
    // `offset` is the byte count before the chunk; false once makes the side stream incomplete.
    virtual bool try_chunk(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual void finish(const WireBytesCommitment& commitment) = 0;
};

// Hashing counter. Dropping a running tap finishes it as cancelled, so an observer always
// receives exactly one commitment.
class WireBytesTap {
  public:
    explicit WireBytesTap(std::shared_ptr<WireBytesObserver> observer = nullptr);
    ~WireBytesTap();
    WireBytesTap(WireBytesTap&&) noexcept;
    WireBytesTap& operator=(WireBytesTap&&) = delete;
    WireBytesTap(const WireBytesTap&) = delete;
    WireBytesTap& operator=(const WireBytesTap&) = delete;

    // Nothing once finished.
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) { update(support::as_bytes(bytes)); }
    // The first call makes the commitment and tells the observer; later calls return a copy.
    WireBytesCommitment finish(std::optional<WireBytesIncomplete> incomplete = std::nullopt);
    [[nodiscard]] bool is_finished() const { return finished_.has_value(); }

  private:
    struct Running {
        support::Sha256 hash;
        std::uint64_t byte_count = 0;
        std::shared_ptr<WireBytesObserver> observer;
        bool side_stream_complete = true;
    };
    std::optional<Running> running_;
    std::optional<WireBytesCommitment> finished_;
};

// One complete buffer: no observer, a clean end.
WireBytesCommitment commit_wire_bytes(std::span<const std::uint8_t> bytes);
inline WireBytesCommitment commit_wire_bytes(std::string_view bytes) {
    return commit_wire_bytes(support::as_bytes(bytes));
}

// The tap of a response body as the server streams it. The server's body wrapper reports what
// polling the inner body gave; the frames themselves pass to the client unchanged.
class ObservedBody {
  public:
    ObservedBody(std::shared_ptr<WireBytesObserver> observer, bool inner_is_end_stream);

    // A data frame; `inner_is_end_stream` is what the inner body reports after it.
    void on_data(std::span<const std::uint8_t> bytes, bool inner_is_end_stream);
    void on_trailers(bool inner_is_end_stream);
    void on_end();
    void on_error();
    [[nodiscard]] bool is_finished() const { return tap_.is_finished(); }

  private:
    WireBytesTap tap_;
};

// Wraps a response body for `observer`; an inner body that already reports its end (an empty
// body) is committed at once as zero bytes.
ObservedBody observe_response_body(std::shared_ptr<WireBytesObserver> observer,
                                   bool inner_is_end_stream);

}  // namespace corvel_inference_api::wire_bytes
