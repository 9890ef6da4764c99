#include "corvel_guardrails/content.hpp"

#include <gtest/gtest.h>

namespace {
using corvel_guardrails::content::strip_tag_pairs;
using corvel_guardrails::content::strip_thinking_blocks;

TEST(StripThinking, BlocksNestAndUnclosedOnesTakeTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"  plain text \n", "plain text"},
        {"<think>plan</think>Answer", "Answer"},
        {"  <think>plan</think>Answer  ", "Answer"},
        {"Hello <think>x</think> world", "Hello  world"},
        {"<think>a<think>b</think>c</think>d", "d"},
        {"<think>a<think>b</think>c", ""},
        {"answer <think> partial", "answer"},
        {"reasoning</think>answer", "reasoning</think>answer"},
        {"[THINK]x[/THINK]y", "y"},
        {"<think>[THINK]x</think>y", "y"},
        {"[THINK]<think>x[/THINK]y", ""},
        {"<THINK>x</THINK>y", "<THINK>x</THINK>y"},
        {"a<think>1</think>b<think>2</think>c", "abc"},
        {"x[think]y[/think]", "x[think]y[/think]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_thinking_blocks(c.in), c.out) << c.in;
}

TEST(StripThinking, TagPairsKeepWhiteSpaceAndStrayCloses) {
    EXPECT_EQ(strip_tag_pairs(" a <b>x</b> c ", "<b>", "</b>"), " a  c ");
    EXPECT_EQ(strip_tag_pairs("</b>a<b>b</b></b>", "<b>", "</b>"), "</b>a</b>");
}

}  // namespace
