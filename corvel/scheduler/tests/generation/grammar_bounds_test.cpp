// Grammar bounds: nesting, expansion, rule counts and leftmost chains.
#include <corvel_serving/grammar_bounds.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace gb = corvel_serving::grammar_bounds;

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(GrammarBounds, GroupDepth) {
    const auto nested = [](size_t n) {
        return "root ::= " + std::string(n, '(') + "\"a\"" + std::string(n, ')');
    };
    EXPECT_FALSE(gb::check_grammar_group_depth(nested(256)));
    EXPECT_EQ(gb::check_grammar_group_depth(nested(257)),
              "grammar nests groups more than 256 levels deep");
    const std::string opens(300, '(');
    for (const std::string& hidden :
         {"\"" + opens + "\"", "[" + opens + "]", "# " + opens + "\n", "<" + opens + ">",
          "\"\\\"" + opens + "\"", "[\\]" + opens + "]"})
        EXPECT_FALSE(gb::check_grammar_group_depth("root ::= " + hidden + " \"a\"")) << hidden;
    // A stray closing parenthesis never lowers the depth below zero.
    EXPECT_FALSE(gb::check_grammar_group_depth(")))" + nested(256)));
}

TEST(GrammarBounds, RepetitionAndElements) {
    EXPECT_FALSE(gb::check_grammar("root ::= \"a\"{2000}"));
    EXPECT_FALSE(gb::check_grammar("root ::= \"a\"{2001}"));  // a syntax failure, no finding
    EXPECT_FALSE(gb::check_grammar("root ::= (\"a\"{2000}){2000}"));
    EXPECT_FALSE(gb::check_grammar("root ::= \"a\"{5,2}"));
    EXPECT_FALSE(gb::check_grammar("root = \"a\""));  // not a grammar
    EXPECT_FALSE(gb::check_grammar("root ::= [a-z]+ (\",\" [a-z]+)* \"\\u00e9\" <[42]> !<tok> ."));
    EXPECT_EQ(gb::check_grammar("root ::= \"" + std::string(4194304, 'a') + "\""),
              "grammar expands to more than 4194304 elements");
    EXPECT_FALSE(gb::check_grammar("root ::= \"" + std::string(4194303, 'a') + "\""));
    // Copies of a 2100-character literal: 2100 × 2000 elements.
    EXPECT_EQ(gb::check_grammar("root ::= \"" + std::string(2100, 'a') + "\"{2000}"),
              "grammar expands to more than 4194304 elements");
    EXPECT_FALSE(gb::check_grammar("root ::= \"" + std::string(2000, 'a') + "\"{2000}"));
    // Optional copies each become a generated rule.
    std::string rules = "root ::= x0\n";
    for (int i = 0; i < 70; ++i)
        rules += "x" + std::to_string(i) + " ::= \"a\"{0,2000} x" + std::to_string(i + 1) + "\n";
    rules += "x70 ::= \"b\"\n";
    EXPECT_EQ(gb::check_grammar(rules), "grammar expands to more than 131072 rules");
}

TEST(GrammarBounds, LeftmostChains) {
    const auto chain = [](size_t rules) {
        std::string g = "root ::= r1\n";
        for (size_t i = 1; i + 1 < rules; ++i)
            g += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"x\"\n";
        g += "r" + std::to_string(rules - 1) + " ::= \"end\"\n";
        return g;
    };
    EXPECT_FALSE(gb::check_grammar(chain(4096)));
    EXPECT_EQ(gb::check_grammar(chain(4097)),
              "grammar chains more than 4096 leftmost rule references");
    // References after a terminal never join a leftmost chain.
    std::string after = "root ::= \"x\" r1\n";
    for (int i = 1; i < 5000; ++i)
        after += "r" + std::to_string(i) + " ::= \"x\" r" + std::to_string(i + 1) + "\n";
    after += "r5000 ::= \"end\"\n";
    EXPECT_FALSE(gb::check_grammar(after));
    EXPECT_FALSE(gb::check_grammar("root ::= root \"a\" | \"b\""));  // left recursion
    // A diamond: each level reaches the one below twice, so checking it needs about twice the
    // visits of the level below even though every rule is expanded once.
    const auto diamond = [](int levels) {
        std::string g = "root ::= d0\n";
        for (int i = 0; i < levels; ++i) {
            const auto n = std::to_string(i), next = std::to_string(i + 1);
            g += "d" + n + " ::= e" + n + " | f" + n + "\n";
            g += "e" + n + " ::= d" + next + "\nf" + n + " ::= d" + next + "\n";
        }
        return g + "d" + std::to_string(levels) + " ::= \"z\"\n";
    };
    EXPECT_FALSE(gb::check_grammar(diamond(13)));
    EXPECT_EQ(gb::check_grammar(diamond(14)),
              "grammar's leftmost rule references need more than 32768 visits to check");
    std::string fan = "root ::= " + repeat("n ", 40000) + "\"z\"\nn ::= \"\" | \"q\"\n";
    EXPECT_EQ(gb::check_grammar(fan),
              "grammar's leftmost rule references need more than 32768 visits to check");
}

TEST(GrammarBounds, ChatMetadata) {
    EXPECT_FALSE(gb::check_chat_metadata_grammar(R"({"format":"chatml"})"));
    EXPECT_FALSE(gb::check_chat_metadata_grammar(R"({"grammar":""})"));
    EXPECT_FALSE(gb::check_chat_metadata_grammar("[1]"));
    EXPECT_EQ(gb::check_chat_metadata_grammar(R"({"grammar":5})"),
              "chat sampling metadata grammar must be a string");
    EXPECT_EQ(gb::check_chat_metadata_grammar("{"),
              "chat sampling metadata is not valid JSON: EOF while parsing an object at line 1 "
              "column 1");
    const std::string deep = std::string(300, '(');
    EXPECT_EQ(gb::check_chat_metadata_grammar("{\"grammar\":\"root ::= " + deep + "\"}"),
              "grammar nests groups more than 256 levels deep");
}

}  // namespace
