// Bounds on GBNF grammars before they reach the native runtime: group nesting, elements and
// rules once repetitions are expanded, and chains of rules that reference each other at their
// leftmost position. The grammar is parsed by counting, never by building; a text that does not
// parse gives no finding (the runtime reports its own syntax errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::grammar_bounds {

inline constexpr size_t kMaxGroupDepth = 256;
inline constexpr uint64_t kMaxElements = 4194304;
inline constexpr uint64_t kMaxRules = 131072;
inline constexpr size_t kMaxLeftmostChain = 4096;
inline constexpr uint64_t kMaxLeftmostVisits = 32768;
inline constexpr uint64_t kMaxRepetition = 2000;

// The first bound exceeded, as a message; nothing when the grammar is within bounds (or does
// not parse).
std::optional<std::string> check_grammar(std::string_view grammar);
// The "grammar" of chat sampling metadata (JSON text) checked the same way.
std::optional<std::string> check_chat_metadata_grammar(std::string_view metadata);

namespace nesting {
std::optional<std::string> check_grammar_group_depth(std::string_view grammar);
}  // namespace nesting

namespace expansion {

// Why a parse step stopped: a syntax failure (no finding) or a bound's message.
struct Stop {
    bool syntax = true;
    std::string message;
};

using Step = std::expected<size_t, Stop>;

// One part of the item being parsed: a terminal with its element count, or a rule reference.
struct Part {
    bool reference = false;
    uint64_t elements = 0;  // terminals
    uint32_t rule = 0;      // references
};

// A finished alternative, summarised.
struct Alternative {
    uint64_t elements = 0;
    bool references = false;
    uint32_t highest_reference = 0;
    std::vector<uint32_t> leftmost;  // references before the first terminal, in order
};
using Rule = std::vector<Alternative>;

// An alternative while it is parsed: the folded summary and the last item held apart.
struct Sequence {
    Alternative summary;
    bool terminal_seen = false;
    std::vector<Part> item;
    bool has_item = false;
    uint64_t multiplier = 1;
    uint64_t max_multiplier = 1;  // of every item of the sequence
};

class Parser {
  public:
    explicit Parser(std::string_view text);

    Step parse_space(size_t pos, bool newlines) const;
    Step parse_char(size_t pos) const;
    uint32_t symbol_id(std::string_view name);
    std::expected<void, Stop> start_item(Sequence& sequence, std::vector<Part> parts,
                                         uint64_t multiplier);
    std::expected<size_t, Stop> parse_sequence(size_t pos, Sequence& sequence, bool nested);
    // Parses alternatives of `rule`; `max_multiplier` receives the largest repetition
    // multiplier inside them.
    Step parse_alternates(size_t pos, uint32_t rule, bool nested, uint64_t& max_multiplier);
    std::expected<void, Stop> repeat(Sequence& sequence, uint64_t min, bool has_max, uint64_t max);
    std::expected<void, Stop> add_rule(uint32_t rule, Rule alternatives);
    std::expected<void, Stop> finish();

    // The whole text, rule by rule.
    std::expected<void, Stop> parse();

  private:
    std::expected<void, Stop> add_elements(uint64_t n);
    void fold_item(Sequence& sequence);
    std::expected<void, Stop> leftmost_walk();

    std::string_view text_;
    std::map<std::string, uint32_t, std::less<>> symbols_;
    uint32_t generated_ = 0;
    std::vector<std::optional<Rule>> rules_;
    uint64_t elements_ = 0;
    uint64_t defined_ = 0;
};

std::optional<std::string> check_grammar_expansion(std::string_view grammar);

}  // namespace expansion

using expansion::check_grammar_expansion;
using nesting::check_grammar_group_depth;

}  // namespace corvel_serving::grammar_bounds
