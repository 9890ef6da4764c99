#include "tarnet_events/logging/replay.hpp"

#include <fmt/format.h>

namespace tarnet_events::logging::replay {
namespace json = support::json;

namespace {
constexpr std::array<std::string_view, 3> kTexts = {"requests", "operations", "system"};
constexpr std::size_t kMaxFrameBytes = 16384;
constexpr std::string_view kRecoveryEndpoint = "/api/logs/requests";

json::Result<ReplayChannel> from_name(const json::Value& v) {
    auto text = v.get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(v, "variant identifier").at(v));
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        if (kTexts[i] == *text) return static_cast<ReplayChannel>(i);
    }
    return std::unexpected(
        json::Error::unknown_variant(*text, {kTexts.begin(), kTexts.end()}).at(v));
}
}  // namespace

std::string_view text_form(ReplayChannel c) {
    return kTexts[position(c)];
}

void write_json(json::Writer& w, ReplayChannel c) {
    w.begin_object().member("type", text_form(c)).end_object();
}

std::string to_json(ReplayChannel c) {
    std::string out;
    json::Writer w(out);
    write_json(w, c);
    return out;
}

json::Value to_value(ReplayChannel c) {
    json::Value v = json::Value::object();
    v["type"] = json::Value(text_form(c));
    return v;
}

json::Result<ReplayChannel> read_json(const json::Value& v) {
    if (const auto* obj = v.get_object()) {
        const json::Value* tag = obj->find("type");
        if (!tag) return std::unexpected(json::Error::missing_field("type").at(v));
        return from_name(*tag);
    }
    if (const auto* items = v.get_array()) {
        if (items->empty()) return std::unexpected(json::Error::missing_field("type").at(v));
        auto channel = from_name((*items)[0]);
        if (channel && items->size() > 1) {
            return std::unexpected(json::Error::custom("invalid length "
                                                       + std::to_string(items->size() - 1)
                                                       + ", expected 0 elements in sequence")
                                       .at(v));
        }
        return channel;
    }
    return std::unexpected(
        json::Error::invalid_type(v, "internally tagged enum ReplayChannel").at(v));
}

std::optional<std::string> replay_gap_frame(std::string_view event_id, ReplayChannel channel,
                                            std::uint64_t from_sequence, std::uint64_t to_sequence,
                                            std::string_view recovery_endpoint,
                                            const std::optional<std::string>& recovery_cursor) {
    std::string data;
    json::Writer w(data);
    w.begin_object()
        .member("channel", text_form(channel))
        .member("fromSequence", from_sequence)
        .member("toSequence", to_sequence)
        .key("recovery")
        .begin_object()
        .member("endpoint", recovery_endpoint)
        .member_if("cursor", recovery_cursor)
        .end_object()
        .end_object();
    std::string frame = fmt::format("event: replay_gap\nid: {}\ndata: {}\n\n", event_id, data);
    if (frame.size() > kMaxFrameBytes) return std::nullopt;
    return frame;
}

std::vector<GapFrame> replay_gaps(const std::vector<ReplayChannel>& channels,
                                  const std::array<std::uint64_t, 3>& cursors,
                                  const std::array<std::uint64_t, 3>& floors,
                                  const std::array<std::uint64_t, 3>& event_sequences,
                                  const std::optional<std::string>& recovery_cursor) {
    std::vector<GapFrame> out;
    std::string event_id =
        fmt::format("v1:{}.{}.{}", event_sequences[0], event_sequences[1], event_sequences[2]);
    for (auto channel : channels) {
        auto c = cursors[position(channel)];
        auto f = floors[position(channel)];
        if (c >= f) continue;
        auto frame =
            replay_gap_frame(event_id, channel, c + 1, f, kRecoveryEndpoint, recovery_cursor);
        if (frame) out.push_back(GapFrame{channel, c + 1, f, std::move(*frame)});
    }
    return out;
}

}  // namespace tarnet_events::logging::replay
