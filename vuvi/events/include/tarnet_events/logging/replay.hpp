#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace tarnet_events::logging::replay {

// The channel on which a logged event is sequenced and replayed. Per-channel state is kept
// in this order and picked by position.
enum class ReplayChannel : std::uint8_t { Requests = 0, Operations = 1, System = 2 };

inline constexpr std::array<ReplayChannel, 3> kAllChannels = {
    ReplayChannel::Requests, ReplayChannel::Operations, ReplayChannel::System};

constexpr std::size_t position(ReplayChannel c) {
    return static_cast<std::size_t>(c);
}
std::string_view text_form(ReplayChannel c);

// {"type":"<text form>"}
void write_json(support::json::Writer& w, ReplayChannel c);
std::string to_json(ReplayChannel c);
support::json::Value to_value(ReplayChannel c);
support::json::Result<ReplayChannel> read_json(const support::json::Value& v);

// One replay-gap frame of the log event stream: the sequence numbers a resuming client
// missed on one channel.
struct GapFrame {
    ReplayChannel channel;
    std::uint64_t from_sequence;
    std::uint64_t to_sequence;
    std::string text;  // the server-sent-events frame
};

// Server-sent-events frame of a replay gap; nothing when it would exceed 16384 bytes.
std::optional<std::string> replay_gap_frame(std::string_view event_id, ReplayChannel channel,
                                            std::uint64_t from_sequence, std::uint64_t to_sequence,
                                            std::string_view recovery_endpoint,
                                            const std::optional<std::string>& recovery_cursor);

// Walks a resuming client's channels in list order and emits one gap frame for each channel
// whose cursor lies below the replay floor. Cursors, floors and the per-channel sequence numbers
// that make the frames' event id ("v1:<requests>.<operations>.<system>") are indexed by
// channel position.
std::vector<GapFrame> replay_gaps(const std::vector<ReplayChannel>& channels,
                                  const std::array<std::uint64_t, 3>& cursors,
                                  const std::array<std::uint64_t, 3>& floors,
                                  const std::array<std::uint64_t, 3>& event_sequences,
                                  const std::optional<std::string>& recovery_cursor);

}  // namespace tarnet_events::logging::replay
