#include "tarnet_routing/targets.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>

#include "support/utf8.hpp"

namespace tarnet_routing {

std::uint16_t InferenceTarget::port() const {
    if (const auto* l = std::get_if<LocalT>(&value_)) return l->port;
    return 0;
}

EndpointId InferenceTarget::peer() const {
    if (const auto* r = std::get_if<RemoteT>(&value_)) return r->peer;
    return EndpointId{};
}

std::string InferenceTarget::debug_string() const {
    if (const auto* l = std::get_if<LocalT>(&value_)) return fmt::format("Local({})", l->port);
    if (const auto* r = std::get_if<RemoteT>(&value_)) {
        std::string hex;
        for (auto b : r->peer)
            hex += fmt::format("{:02x}", b);
        return fmt::format("Remote({})", hex);
    }
    return "None";
}

ModelTargets::ModelTargets() : next_index_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::vector<InferenceTarget> ModelTargets::candidates(const std::string& model) const {
    auto it = targets.find(model);
    if (it == targets.end()) return {};
    return it->second;
}

InferenceTarget ModelTargets::get(const std::string& model) const {
    auto it = targets.find(model);
    if (it == targets.end() || it->second.empty()) return InferenceTarget::none();
    std::uint64_t n = next_rotation();
    return it->second[n % it->second.size()];
}

std::uint64_t ModelTargets::next_rotation() const {
    return next_index_->fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t ModelTargets::rotation_value() const {
    return next_index_->load(std::memory_order_relaxed);
}

namespace {

std::uint64_t file_len(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec) return 0;
    if (!std::filesystem::is_directory(st)) {
        auto sz = std::filesystem::file_size(p, ec);
        return ec ? 0 : sz;
    }
    std::uint64_t total = 0;
    std::filesystem::directory_iterator it(p, ec);
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        auto est = std::filesystem::status(it->path(), ec2);
        if (ec2 || !std::filesystem::is_regular_file(est)) continue;
        auto sz = std::filesystem::file_size(it->path(), ec2);
        if (!ec2) total += sz;
    }
    return total;
}

std::optional<std::uint32_t> parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::uint64_t total_model_bytes(const std::filesystem::path& path) {
    const std::string text = support::utf8::lossy(path.native());
    static constexpr std::string_view kMarker = "-00001-of-";
    auto m = text.find(kMarker);
    if (m != std::string::npos) {
        auto g = text.find(".gguf", m + kMarker.size());
        if (g != std::string::npos) {
            auto count = parse_count(
                std::string_view(text).substr(m + kMarker.size(), g - (m + kMarker.size())));
            if (count) {
                if (*count == 0) return 0;
                const std::string stem = text.substr(0, m);
                const std::string tail = text.substr(g);
                std::uint64_t total = 0;
                for (std::uint32_t i = 1; i <= *count; ++i) {
                    std::string name = fmt::format("{}-{:05}-of-{:05}{}", stem, i, *count, tail);
                    std::error_code ec;
                    auto st = std::filesystem::status(name, ec);
                    if (ec || !std::filesystem::exists(st)) continue;
                    if (std::filesystem::is_directory(st)) continue;
                    auto sz = std::filesystem::file_size(name, ec);
                    if (!ec) total += sz;
                }
                return total;
            }
        }
    }
    return file_len(path);
}

}  // namespace tarnet_routing
