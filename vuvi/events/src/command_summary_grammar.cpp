#include "tarnet_events/command_summary_grammar.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace tarnet_events::command_summary_grammar {
namespace {

// One command shape per line: path | boolean options | value options | conflicts | other.
// Conflict groups are separated by ';' and their members by ','. "port" allows --port;
// "lead=--backend" / "lead=--mode" require the lead option.
constexpr std::string_view kTable =
    R"(tarnet setup|--yes --no-interactive --service --no-service --skip-runtime --verbose||--service,--no-service|
tarnet uninstall|--dry-run --yes --keep-cache --keep-service-files --purge-config --keep-config --json --verbose|--binary-path|--purge-config,--keep-config|
tarnet download|--draft|name||
tarnet update|--detect-flavor|--version --flavor|--flavor,--detect-flavor|
tarnet status||||port
tarnet load||name||port
tarnet unload||name||port
tarnet discover|--auto|--name --model --min-vram --region --relay||
tarnet rotate-key||||
tarnet marlo||--model||port
tarnet claude||--model||port
tarnet pi|--write|--model --host||
tarnet opencode|--write|--model --host||
tarnet stop||||
tarnet external-plugin||argv||
tarnet model-prepare|--dry-run --confirm --follow --json --list --update-script|source_repo --quant --target --model-id --flavor --timeout --tarnet-ref --status --logs --cancel||
tarnet gpus|--json|||
tarnet gpus detect|--json|||
tarnet gpus run-benchmark|--json|||lead=--backend
tarnet config validate|--json|--config-path||
tarnet analytics status|--json|||
tarnet analytics enable||||
tarnet analytics disable||||
tarnet doctor|--json|||
tarnet doctor split|--json|--model-ref --output-dir||port
tarnet doctor network|--json|||port
tarnet skills install|--all --dry-run --force|--agent|--agent,--all|
tarnet plugins install||reference --archive --name --version|reference,--archive|
tarnet plugins update||name||
tarnet plugins enable||name||
tarnet plugins disable||name||
tarnet plugins delete||name||
tarnet plugins info||name||
tarnet plugins search||query||
tarnet plugins list||||
tarnet plugins call||name||
tarnet models package|--experimental --dry-run --confirm --follow --list --update-script --json|source_repo --quant --target --model-id --flavor --timeout --tarnet-ref --status --logs --cancel||
tarnet models recommended|--json|||
tarnet models installed|--json|||
tarnet models cleanup|--yes --json|--unused-since||
tarnet models prune|--yes --json|||
tarnet models certify|--json --package-only|model --report-out --api-base --prompt --max-tokens||
tarnet models list|--json|||
tarnet models search|--gguf --mlx --catalog --json|query --limit --sort|--gguf,--mlx|
tarnet models show|--json|model||
tarnet models download|--draft --direct --json|model||
tarnet models updates|--all --check --json|repo||
tarnet models delete|--yes --json|model||
tarnet benchmark tune|--json --no-speculative-tune --apply --replace-existing --launch-args --debug-telemetry|--model --models --ctx-sizes --batch-sizes --ubatch-sizes --mmap-values --mlock-values --flash-attention --speculative-types --spec-draft-models --spec-draft-max-tokens --spec-draft-min-tokens --spec-ngram-min --spec-ngram-max --spec-draft-acceptance-threshold --spec-draft-split-probability --throughput-tolerance-pct --max-tokens --startup-timeout-secs --request-timeout-secs --prompt|--model,--models;--no-speculative-tune,--speculative-types;--no-speculative-tune,--spec-draft-models;--no-speculative-tune,--spec-draft-max-tokens;--no-speculative-tune,--spec-draft-min-tokens;--no-speculative-tune,--spec-draft-acceptance-threshold;--no-speculative-tune,--spec-draft-split-probability;--no-speculative-tune,--spec-ngram-min;--no-speculative-tune,--spec-ngram-max|
tarnet benchmark import-prompts||--source --limit --max-tokens --output||
tarnet runtime||||
tarnet runtime status||||port
tarnet runtime load||name||port
tarnet runtime unload||name||port
tarnet runtime guardrails|--json|||lead=--mode port
tarnet runtime bootstrap|--json|||port
tarnet runtime list|--available --installed --json|--manifest --bundle-dir --cache-dir|--available,--installed|
tarnet runtime install|--json|runtime_ref --manifest --bundle-dir --cache-dir||
tarnet runtime remove|--json|native_runtime_id --vuvi-version --cache-dir||
tarnet runtime prune|--active-only --json|--vuvi-version --cache-dir||
tarnet runtime remote|--json|--endpoint||port
tarnet runtime remote-model|--json|--endpoint --model --profile --instance-id|--model,--instance-id|port
tarnet runtime apply-config|--json|--endpoint --expected-revision --config||port
tarnet kv-cache status|--json|--endpoint||port
tarnet kv-cache prune|--yes --json|--target --model-identity --endpoint||port
tarnet kv-cache clear|--yes --json|--model-identity --endpoint||port
tarnet auth init|--force --no-passphrase --keychain|--owner-key|--no-passphrase,--keychain|
tarnet auth status||--owner-key --node-key --node-ownership --trust-store||
tarnet auth sign-node||--owner-key --node-key --out --hostname-hint --node-label --expires-in-hours||
tarnet auth renew-node||--owner-key --node-key --out --hostname-hint --node-label --expires-in-hours||
tarnet auth verify-node||--file --node-id --trust-store --verify-trust-policy||
tarnet auth rotate-node|--revoke-current|--owner-key --node-key --out --hostname-hint --node-label --expires-in-hours --reason --trust-store||
tarnet auth revoke-owner||owner_id --reason --trust-store||
tarnet auth revoke-node||--cert-id --node-id --reason --trust-store||
tarnet auth rotate-owner|--no-passphrase --force|--owner-key||
tarnet auth trust add||owner_id --label --trust-store||
tarnet auth trust remove||owner_id --trust-store||
tarnet auth trust list||--trust-store||
)";

constexpr std::array<std::string_view, 3> kRelayOptions = {"--join", "--root-relay",
                                                           "--relay-auth"};
constexpr std::array<std::string_view, 4> kBackends = {"metal", "cuda", "hip", "intel"};
constexpr std::array<std::string_view, 3> kGuardrailModes = {"disabled", "metrics", "enforce"};
constexpr std::string_view kRedacted = "[REDACTED]";

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto pos = text.find(sep);
        auto piece = text.substr(0, pos);
        if (!piece.empty()) out.push_back(piece);
        if (pos == std::string_view::npos) break;
        text.remove_prefix(pos + 1);
    }
    return out;
}

// Descriptors and vocabularies, built once from the table above. The deques keep every
// element at a stable address so the descriptors' spans stay valid.
struct Grammar {
    std::deque<std::vector<std::string_view>> words;
    std::deque<std::vector<std::span<const std::string_view>>> groups;
    std::vector<Descriptor> table;
    std::set<std::string_view, std::less<>> static_tokens;
    std::set<std::string_view, std::less<>> boolean_options;
    std::set<std::string_view, std::less<>> value_options;

    Grammar() {
        for (auto line : split(kTable, '\n')) {
            auto fields = std::vector<std::string_view>{};
            std::string_view rest = line;
            for (int i = 0; i < 4; ++i) {
                auto bar = rest.find('|');
                fields.push_back(rest.substr(0, bar));
                rest.remove_prefix(bar + 1);
            }
            fields.push_back(rest);
            Descriptor d;
            d.path = words.emplace_back(split(fields[0], ' '));
            d.boolean_options = words.emplace_back(split(fields[1], ' '));
            d.value_options = words.emplace_back(split(fields[2], ' '));
            auto& conflict_groups = groups.emplace_back();
            for (auto group : split(fields[3], ';')) {
                conflict_groups.push_back(words.emplace_back(split(group, ',')));
            }
            d.conflicts = conflict_groups;
            for (auto other : split(fields[4], ' ')) {
                if (other == "port") d.allows_port = true;
                if (other == "lead=--backend") d.lead_option = LeadOption::Backend;
                if (other == "lead=--mode") d.lead_option = LeadOption::Mode;
            }
            table.push_back(d);
            static_tokens.insert(d.path.begin(), d.path.end());
            boolean_options.insert(d.boolean_options.begin(), d.boolean_options.end());
            value_options.insert(d.value_options.begin(), d.value_options.end());
        }
        value_options.insert(kRelayOptions.begin(), kRelayOptions.end());
    }
};

const Grammar& grammar() {
    static const Grammar g;
    return g;
}

template <typename Range>
bool contains(const Range& range, std::string_view value) {
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

int relay_rank(std::string_view option) {
    for (std::size_t i = 0; i < kRelayOptions.size(); ++i) {
        if (kRelayOptions[i] == option) return static_cast<int>(i) + 1;
    }
    return 0;
}

bool is_port_number(std::string_view token) {
    if (token.empty()) return false;
    std::uint32_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

bool prefix_is(std::span<const std::string_view> tokens,
               std::initializer_list<std::string_view> words) {
    if (tokens.size() != words.size()) return false;
    return std::equal(words.begin(), words.end(), tokens.begin());
}

}  // namespace

std::span<const Descriptor> descriptors() {
    return grammar().table;
}

bool is_static_summary_token(std::string_view token) {
    return grammar().static_tokens.contains(token);
}
bool is_boolean_option(std::string_view token) {
    return grammar().boolean_options.contains(token);
}
bool is_redacted_marker(std::string_view token) {
    return grammar().value_options.contains(token);
}

bool raw_option_is_allowed(std::span<const std::string_view> tokens, std::size_t position,
                           std::string_view option) {
    if (option != "--port" || position > tokens.size() || position == 0) return false;
    if (tokens[0] != "tarnet") return false;
    auto before = tokens.subspan(1, position - 1);
    if (before.empty()) return false;
    auto first = before[0];
    if (before.size() == 1) {
        return contains(
            std::array<std::string_view, 5>{"load", "unload", "status", "marlo", "claude"}, first);
    }
    auto second = before[1];
    auto tail = before.subspan(2);
    if (first == "runtime") {
        if (contains(std::array<std::string_view, 3>{"load", "unload", "status"}, second))
            return tail.empty();
        if (contains(std::array<std::string_view, 4>{"remote", "bootstrap", "remote-model",
                                                     "apply-config"},
                     second)) {
            return tail.empty() || prefix_is(tail, {"--json"});
        }
        if (second == "guardrails") {
            if (tail.size() < 2 || tail[0] != "--mode" || !contains(kGuardrailModes, tail[1]))
                return false;
            auto flags = tail.subspan(2);
            return flags.empty() || prefix_is(flags, {"--json"});
        }
        return false;
    }
    if (first == "doctor" && (second == "split" || second == "network")) {
        return tail.empty() || prefix_is(tail, {"--json"});
    }
    if (first == "kv-cache" && second == "status")
        return tail.empty() || prefix_is(tail, {"--json"});
    if (first == "kv-cache" && (second == "prune" || second == "clear")) {
        return tail.empty() || prefix_is(tail, {"--yes"}) || prefix_is(tail, {"--json"})
               || prefix_is(tail, {"--yes", "--json"});
    }
    return false;
}

bool validate_descriptor(std::span<const std::string_view> tokens, const Descriptor& d) {
    if (tokens.size() < d.path.size()) return false;
    for (std::size_t i = 0; i < d.path.size(); ++i) {
        if (!is_static_summary_token(d.path[i]) || tokens[i] != d.path[i]) return false;
    }
    std::size_t i = d.path.size();
    if (d.lead_option != LeadOption::None) {
        if (i + 2 > tokens.size()) return false;
        if (d.lead_option == LeadOption::Backend) {
            if (tokens[i] != "--backend" || !contains(kBackends, tokens[i + 1])) return false;
        } else {
            if (tokens[i] != "--mode" || !contains(kGuardrailModes, tokens[i + 1])) return false;
        }
        i += 2;
    }

    enum class Phase { Flags, AfterPort, AfterValues } phase = Phase::Flags;
    std::set<std::string_view> accepted;
    bool port_seen = false;
    int last_relay_rank = 0;
    bool last_value_was_relay = false;
    while (i < tokens.size()) {
        auto token = tokens[i];
        if (is_boolean_option(token)) {
            if (phase != Phase::Flags || !contains(d.boolean_options, token)
                || accepted.contains(token)) {
                return false;
            }
            accepted.insert(token);
            i += 1;
        } else if (token == "--port") {
            if (phase == Phase::AfterValues || port_seen || !d.allows_port) return false;
            if (!raw_option_is_allowed(tokens, i, token)) return false;
            if (i + 1 >= tokens.size() || !is_port_number(tokens[i + 1])) return false;
            port_seen = true;
            phase = Phase::AfterPort;
            i += 2;
        } else if (is_redacted_marker(token)) {
            int rank = relay_rank(token);
            if (rank > 0) {
                if (rank <= last_relay_rank) return false;
            } else if (last_value_was_relay) {
                return false;
            }
            if (rank == 0 && !contains(d.value_options, token)) return false;
            if (accepted.contains(token)) return false;
            if (i + 1 >= tokens.size() || tokens[i + 1] != kRedacted) return false;
            accepted.insert(token);
            if (rank > 0) last_relay_rank = rank;
            last_value_was_relay = rank > 0;
            phase = Phase::AfterValues;
            i += 2;
        } else {
            return false;
        }
    }
    for (const auto& group : d.conflicts) {
        if (group.empty()) return false;
        bool one_missing = std::any_of(group.begin(), group.end(),
                                       [&](std::string_view m) { return !accepted.contains(m); });
        if (!one_missing) return false;
    }
    return true;
}

bool is_safe_summary(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (;;) {
        auto space = text.find(' ', start);
        auto token = text.substr(
            start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (token.empty()) return false;
        for (std::size_t i = 0; i < token.size();) {
            const auto d = support::utf8::decode_lossy(token, i);
            if (support::is_unicode_white_space(d.code_point)) return false;
            i += d.length;
        }
        tokens.push_back(token);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    for (const auto& d : descriptors()) {
        if (validate_descriptor(tokens, d)) return true;
    }
    return false;
}

std::optional<CliCommandSummary> CliCommandSummary::sanitize(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = support::utf8::decode_lossy(text, i);
        i += length;
        ++scalars;
        if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
        if (support::is_unicode_white_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    if (words < 1 || words > 32) return std::nullopt;
    if (text.empty() || scalars > 256) return std::nullopt;
    if (!is_safe_summary(text)) return std::nullopt;
    return CliCommandSummary(std::string(text));
}

}  // namespace tarnet_events::command_summary_grammar
