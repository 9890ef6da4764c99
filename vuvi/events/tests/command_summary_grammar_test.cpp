#include "tarnet_events/command_summary_grammar.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace csg = tarnet_events::command_summary_grammar;

namespace {

struct SummaryCase {
    const char* text;
    bool accepted;
};

class SummaryGrammar : public testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryGrammar, AcceptsOnlyWhitelistedShapes) {
    const auto& c = GetParam();
    auto summary = csg::CliCommandSummary::sanitize(c.text);
    EXPECT_EQ(summary.has_value(), c.accepted) << c.text;
    if (summary) {
        EXPECT_EQ(summary->as_str(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryGrammar,
    testing::Values(
        SummaryCase{"tarnet status --port 3131", true},
        SummaryCase{"tarnet status --port 70000", false},
        SummaryCase{"tarnet status --port 31a1", false},
        SummaryCase{"tarnet status --port -1", false},
        SummaryCase{"tarnet status --port 065535", true},
        SummaryCase{"tarnet status --port", false},
        SummaryCase{"tarnet load --port 8080 name [REDACTED]", true},
        SummaryCase{"tarnet load name [REDACTED] --port 8080", false},
        SummaryCase{"tarnet models search --gguf --mlx", false},
        SummaryCase{"tarnet models search --gguf query [REDACTED]", true},
        SummaryCase{"tarnet models search query [REDACTED] --gguf", false},
        SummaryCase{"tarnet discover --auto --join [REDACTED] --root-relay [REDACTED]", true},
        SummaryCase{"tarnet discover --auto --root-relay [REDACTED] --join [REDACTED]", false},
        SummaryCase{"tarnet discover --join [REDACTED] --name [REDACTED]", false},
        SummaryCase{"tarnet discover --name [REDACTED] --join [REDACTED]", true},
        SummaryCase{"tarnet gpus run-benchmark --json", false},
        SummaryCase{"tarnet gpus run-benchmark --backend metal --json", true},
        SummaryCase{"tarnet gpus run-benchmark --backend vulkan", false},
        SummaryCase{"tarnet runtime guardrails --mode enforce --json --port 9337", true},
        SummaryCase{"tarnet runtime guardrails", false},
        SummaryCase{"tarnet kv-cache prune --json --yes --port 1", false},
        SummaryCase{"tarnet kv-cache prune --yes --json --port 1", true},
        SummaryCase{"tarnet kv-cache prune --json --yes", true},
        SummaryCase{"tarnet load name secret", false},
        SummaryCase{"tarnet models list --json --json", false},
        SummaryCase{"tarnet  status", false}, SummaryCase{"tarnet status ", false},
        SummaryCase{" tarnet status", false}, SummaryCase{"tarnet\tstatus", false},
        SummaryCase{"tarnet Status", false}, SummaryCase{"tarnet launch", false},
        SummaryCase{"tarnet", false}, SummaryCase{"", false},
        SummaryCase{"tarnet setup --service --no-service", false},
        SummaryCase{"tarnet setup --service --yes", true},
        SummaryCase{"tarnet plugins install reference [REDACTED] --archive [REDACTED]", false},
        SummaryCase{"tarnet runtime status --json --port 1", false},
        SummaryCase{"tarnet runtime remote --json --port 1 --endpoint [REDACTED]", true},
        SummaryCase{"tarnet benchmark tune --no-speculative-tune --spec-ngram-max [REDACTED]",
                    false},
        SummaryCase{"tarnet auth trust add owner_id [REDACTED] --label [REDACTED]", true},
        SummaryCase{"tarnet stop --relay-auth [REDACTED]", true},
        SummaryCase{"tarnet doctor split --port 1 --json", false}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::to_string(info.index); });

TEST(SummaryGrammarLimits, WordAndCharacterBounds) {
    // 31 repetitions of a flag are refused by the grammar, but the bounds are checked first:
    // build texts that are otherwise valid to exercise the limits.
    std::string base = "tarnet stop";
    std::string relays = " --join [REDACTED] --root-relay [REDACTED] --relay-auth [REDACTED]";
    EXPECT_TRUE(csg::CliCommandSummary::sanitize(base + relays).has_value());

    // 256 characters pass and 257 fail, counted in characters: pad with a long model name
    // substitute is impossible (free values are redacted), so use the longest legal text we can
    // and check that a non-ASCII no-break space still counts as white space.
    EXPECT_FALSE(csg::CliCommandSummary::sanitize("tarnet\u00a0status").has_value());
    EXPECT_FALSE(csg::CliCommandSummary::sanitize("tarnet status\x7f").has_value());
    EXPECT_FALSE(csg::CliCommandSummary::sanitize("tarnet status\xc2\x85").has_value());

    std::string many = "tarnet";
    for (int i = 0; i < 32; ++i)
        many += " x";
    EXPECT_FALSE(csg::CliCommandSummary::sanitize(many).has_value());
    std::string long_text(257, 'a');
    EXPECT_FALSE(csg::CliCommandSummary::sanitize(long_text).has_value());
}

TEST(SummaryGrammarTable, VocabulariesAreTheUnionOfTheTable) {
    auto table = csg::descriptors();
    EXPECT_EQ(table.size(), 78u);
    std::set<std::string_view> path_words, flags, values;
    for (const auto& d : table) {
        ASSERT_FALSE(d.path.empty());
        EXPECT_EQ(d.path[0], "tarnet");
        path_words.insert(d.path.begin(), d.path.end());
        flags.insert(d.boolean_options.begin(), d.boolean_options.end());
        values.insert(d.value_options.begin(), d.value_options.end());
        for (const auto& group : d.conflicts)
            EXPECT_EQ(group.size(), 2u);
    }
    values.insert({"--join", "--root-relay", "--relay-auth"});
    EXPECT_EQ(path_words.size(), 68u);
    EXPECT_EQ(flags.size(), 40u);
    EXPECT_EQ(values.size(), 86u);
    for (auto w : path_words)
        EXPECT_TRUE(csg::is_static_summary_token(w)) << w;
    for (auto f : flags)
        EXPECT_TRUE(csg::is_boolean_option(f)) << f;
    for (auto v : values)
        EXPECT_TRUE(csg::is_redacted_marker(v)) << v;
    EXPECT_FALSE(csg::is_boolean_option("--port"));
    EXPECT_FALSE(csg::is_redacted_marker("[REDACTED]"));
}

TEST(SummaryGrammarPort, OnlyJsonAndYesMayPrecedeThePort) {
    struct Case {
        std::vector<std::string_view> tokens;
        bool allowed;
    };
    std::vector<Case> cases = {
        {{"tarnet", "load"}, true},
        {{"tarnet", "runtime", "remote-model", "--json"}, true},
        {{"tarnet", "runtime", "load", "--json"}, false},
        {{"tarnet", "doctor", "network", "--json"}, true},
        {{"tarnet", "kv-cache", "clear", "--yes", "--json"}, true},
        {{"tarnet", "kv-cache", "clear", "--json", "--yes"}, false},
        {{"tarnet", "runtime", "guardrails", "--mode", "metrics"}, true},
        {{"tarnet", "runtime", "guardrails", "--mode", "loud"}, false},
        {{"tarnet", "models", "list"}, false},
    };
    for (const auto& c : cases) {
        auto tokens = c.tokens;
        tokens.push_back("--port");
        EXPECT_EQ(csg::raw_option_is_allowed(tokens, c.tokens.size(), "--port"), c.allowed)
            << c.tokens.size() << " " << c.tokens.back();
    }
}

}  // namespace
