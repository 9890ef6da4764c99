#include <corvel_serving/grammar_bounds.hpp>

#include <support/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvel_serving::grammar_bounds {

namespace nesting {

std::optional<std::string> check_grammar_group_depth(std::string_view g) {
    size_t depth = 0;
    // Skips to the byte that closes what starts at `i` (quote or bracket), honouring escapes.
    auto skip_quoted = [&](size_t i, char close) {
        for (++i; i < g.size(); ++i) {
            if (g[i] == '\\') {
                ++i;
            } else if (g[i] == close) {
                return i;
            }
        }
        return g.size();
    };
    for (size_t i = 0; i < g.size(); ++i) {
        switch (g[i]) {
            case '"':
                i = skip_quoted(i, '"');
                break;
            case '[':
                i = skip_quoted(i, ']');
                break;
            case '#':
                while (i < g.size() && g[i] != '\n' && g[i] != '\r')
                    ++i;
                break;
            case '<':
                while (i < g.size() && g[i] != '>')
                    ++i;
                break;
            case '(':
                if (++depth > kMaxGroupDepth)
                    return fmt::format("grammar nests groups more than {} levels deep",
                                       kMaxGroupDepth);
                break;
            case ')':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace nesting

namespace expansion {

namespace {

std::unexpected<Stop> syntax() {
    return std::unexpected(Stop{true, {}});
}
std::unexpected<Stop> bound(std::string message) {
    return std::unexpected(Stop{false, std::move(message)});
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t part_elements(const std::vector<Part>& parts) {
    uint64_t n = 0;
    for (const Part& p : parts)
        n += p.reference ? 1 : p.elements;
    return n;
}

// Saturating multiplication, for the repetition product.
uint64_t mul_sat(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

}  // namespace

Parser::Parser(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

std::expected<void, Stop> Parser::add_elements(uint64_t n) {
    elements_ = n > UINT64_MAX - elements_ ? UINT64_MAX : elements_ + n;
    if (elements_ > kMaxElements)
        return bound(fmt::format("grammar expands to more than {} elements", kMaxElements));
    return {};
}

Step Parser::parse_space(size_t pos, bool newlines) const {
    while (pos < text_.size()) {
        const char c = text_[pos];
        if (c == ' ' || c == '\t' || (newlines && (c == '\n' || c == '\r'))) {
            ++pos;
        } else if (c == '#') {
            while (pos < text_.size() && text_[pos] != '\n' && text_[pos] != '\r')
                ++pos;
        } else {
            break;
        }
    }
    return pos;
}

Step Parser::parse_char(size_t pos) const {
    if (pos >= text_.size()) return syntax();
    if (text_[pos] == '\\') {
        if (pos + 1 >= text_.size()) return syntax();
        const char e = text_[pos + 1];
        size_t digits = 0;
        switch (e) {
            case 'x':
                digits = 2;
                break;
            case 'u':
                digits = 4;
                break;
            case 'U':
                digits = 8;
                break;
            case 't':
            case 'r':
            case 'n':
            case '\\':
            case '"':
            case '[':
            case ']':
            case '-':
                return pos + 2;
            default:
                return syntax();
        }
        for (size_t k = 0; k < digits; ++k) {
            if (pos + 2 + k >= text_.size() || hex_value(text_[pos + 2 + k]) < 0) return syntax();
        }
        return pos + 2 + digits;
    }
    const auto lead = static_cast<unsigned char>(text_[pos]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    // A sequence cut short by the end of the text ends where the text ends.
    return std::min(pos + length, text_.size());
}

uint32_t Parser::symbol_id(std::string_view name) {
    if (auto it = symbols_.find(name); it != symbols_.end()) return it->second;
    const auto id = static_cast<uint32_t>(symbols_.size() + generated_);
    symbols_.emplace(std::string(name), id);
    return id;
}

void Parser::fold_item(Sequence& s) {
    if (!s.has_item) return;
    for (const Part& p : s.item) {
        if (p.reference) {
            s.summary.elements += 1;
            if (!s.summary.references || p.rule > s.summary.highest_reference)
                s.summary.highest_reference = p.rule;
            s.summary.references = true;
            if (!s.terminal_seen) s.summary.leftmost.push_back(p.rule);
        } else {
            s.summary.elements += p.elements;
            s.terminal_seen = true;
        }
    }
    s.max_multiplier = std::max(s.max_multiplier, s.multiplier);
    s.item.clear();
    s.has_item = false;
}

std::expected<void, Stop> Parser::start_item(Sequence& s, std::vector<Part> parts,
                                             uint64_t multiplier) {
    if (auto ok = add_elements(part_elements(parts)); !ok) return ok;
    fold_item(s);
    s.item = std::move(parts);
    s.has_item = true;
    s.multiplier = multiplier;
    return {};
}

std::expected<void, Stop> Parser::add_rule(uint32_t rule, Rule alternatives) {
    if (rules_.size() <= rule) rules_.resize(static_cast<size_t>(rule) + 1);
    if (!rules_[rule]) {
        if (++defined_ > kMaxRules)
            return bound(fmt::format("grammar expands to more than {} rules", kMaxRules));
    }
    rules_[rule] = std::move(alternatives);
    return {};
}

std::expected<void, Stop> Parser::repeat(Sequence& s, uint64_t min, bool has_max, uint64_t max) {
    if (!s.has_item) return syntax();
    // A maximum below the minimum asks for nothing meaningful; no allowed grammar writes one.
    if (has_max && max < min) return syntax();
    const uint64_t d = has_max && max != 0 ? max : std::max<uint64_t>(min, 1);
    if (mul_sat(s.multiplier, d) > kMaxRepetition) return syntax();
    const std::vector<Part> parts = std::move(s.item);
    const uint64_t l = part_elements(parts);
    s.item.clear();
    if (min >= 1) {
        if (auto ok = add_elements(mul_sat(l, min - 1)); !ok) return ok;
        for (uint64_t k = 0; k < min; ++k)
            s.item.insert(s.item.end(), parts.begin(), parts.end());
    } else {
        elements_ = l > elements_ ? 0 : elements_ - l;
    }
    const uint64_t copies = has_max ? max - min : 1;
    std::optional<uint32_t> last;
    for (uint64_t k = 0; k < copies; ++k) {
        const uint32_t id = static_cast<uint32_t>(symbols_.size() + generated_);
        ++generated_;
        Sequence first;
        first.item = parts;
        first.has_item = true;
        if (!has_max || k > 0) first.item.push_back(Part{true, 0, has_max ? *last : id});
        fold_item(first);
        if (auto ok = add_elements(first.summary.elements + 2); !ok) return ok;
        Rule rule{std::move(first.summary), Alternative{}};
        if (auto ok = add_rule(id, std::move(rule)); !ok) return ok;
        last = id;
    }
    if (last) {
        if (auto ok = add_elements(1); !ok) return ok;
        s.item.push_back(Part{true, 0, *last});
    }
    s.multiplier = mul_sat(s.multiplier, d);
    return {};
}

std::expected<size_t, Stop> Parser::parse_sequence(size_t pos, Sequence& s, bool nested) {
    auto space = [&](size_t p) { return *parse_space(p, nested); };
    auto read_count = [&](size_t& p) -> std::expected<uint64_t, Stop> {
        if (p >= text_.size() || !is_digit(text_[p])) return syntax();
        uint64_t n = 0;
        while (p < text_.size() && is_digit(text_[p])) {
            const uint64_t digit = static_cast<uint64_t>(text_[p] - '0');
            if (n > (UINT64_MAX - digit) / 10) return syntax();
            n = n * 10 + digit;
            ++p;
        }
        return n;
    };
    while (pos < text_.size()) {
        const char c = text_[pos];
        if (c == '"') {
            ++pos;
            uint64_t chars = 0;
            while (pos >= text_.size() || text_[pos] != '"') {
                auto next = parse_char(pos);
                if (!next) return std::unexpected(next.error());
                pos = *next;
                ++chars;
            }
            if (auto ok = start_item(s, {Part{false, chars, 0}}, 1); !ok)
                return std::unexpected(ok.error());
            pos = space(pos + 1);
        } else if (c == '[') {
            ++pos;
            if (pos < text_.size() && text_[pos] == '^') ++pos;
            uint64_t elements = 0;
            while (pos >= text_.size() || text_[pos] != ']') {
                auto next = parse_char(pos);
                if (!next) return std::unexpected(next.error());
                pos = *next;
                if (pos + 1 < text_.size() && text_[pos] == '-' && text_[pos + 1] != ']') {
                    auto end = parse_char(pos + 1);
                    if (!end) return std::unexpected(end.error());
                    pos = *end;
                    elements += 2;
                } else {
                    elements += 1;
                }
            }
            if (auto ok = start_item(s, {Part{false, elements, 0}}, 1); !ok)
                return std::unexpected(ok.error());
            pos = space(pos + 1);
        } else if (c == '<' || c == '!') {
            if (c == '!') {
                if (pos + 1 >= text_.size() || text_[pos + 1] != '<') return syntax();
                ++pos;
            }
            ++pos;  // past '<'
            if (pos < text_.size() && text_[pos] == '[') {
                ++pos;
                if (pos >= text_.size() || !is_digit(text_[pos])) return syntax();
                uint64_t id = 0;
                while (pos < text_.size() && is_digit(text_[pos])) {
                    id = id * 10 + static_cast<uint64_t>(text_[pos] - '0');
                    if (id > UINT32_MAX) return syntax();
                    ++pos;
                }
                if (pos + 1 >= text_.size() || text_[pos] != ']' || text_[pos + 1] != '>')
                    return syntax();
                pos += 2;
            } else {
                while (pos < text_.size() && text_[pos] != '>')
                    ++pos;
                if (pos >= text_.size()) return syntax();
                ++pos;
            }
            if (auto ok = start_item(s, {Part{false, 1, 0}}, 1); !ok)
                return std::unexpected(ok.error());
            pos = space(pos);
        } else if (is_word_char(c)) {
            size_t end = pos;
            while (end < text_.size() && is_word_char(text_[end]))
                ++end;
            const uint32_t id = symbol_id(text_.substr(pos, end - pos));
            if (auto ok = start_item(s, {Part{true, 0, id}}, 1); !ok)
                return std::unexpected(ok.error());
            pos = space(end);
        } else if (c == '(') {
            pos = *parse_space(pos + 1, true);
            const uint32_t id = static_cast<uint32_t>(symbols_.size() + generated_);
            ++generated_;
            uint64_t inner = 1;
            auto next = parse_alternates(pos, id, true, inner);
            if (!next) return next;
            pos = *next;
            if (pos >= text_.size() || text_[pos] != ')') return syntax();
            if (auto ok = start_item(s, {Part{true, 0, id}}, inner); !ok)
                return std::unexpected(ok.error());
            pos = space(pos + 1);
        } else if (c == '.') {
            if (auto ok = start_item(s, {Part{false, 1, 0}}, 1); !ok)
                return std::unexpected(ok.error());
            pos = space(pos + 1);
        } else if (c == '*' || c == '+' || c == '?') {
            const uint64_t min = c == '+' ? 1 : 0;
            if (auto ok = repeat(s, min, c == '?', 1); !ok) return std::unexpected(ok.error());
            pos = space(pos + 1);
        } else if (c == '{') {
            pos = space(pos + 1);
            auto m = read_count(pos);
            if (!m) return std::unexpected(m.error());
            if (*m > kMaxRepetition) return syntax();
            pos = space(pos);
            if (pos < text_.size() && text_[pos] == '}') {
                if (auto ok = repeat(s, *m, true, *m); !ok) return std::unexpected(ok.error());
            } else if (pos < text_.size() && text_[pos] == ',') {
                pos = space(pos + 1);
                if (pos < text_.size() && text_[pos] == '}') {
                    if (auto ok = repeat(s, *m, false, 0); !ok) return std::unexpected(ok.error());
                } else {
                    auto n = read_count(pos);
                    if (!n) return std::unexpected(n.error());
                    pos = space(pos);
                    if (pos >= text_.size() || text_[pos] != '}') return syntax();
                    const bool has_max = *n <= kMaxRepetition;
                    if (auto ok = repeat(s, *m, has_max, has_max ? *n : 0); !ok)
                        return std::unexpected(ok.error());
                }
            } else {
                return syntax();
            }
            pos = space(pos + 1);
        } else {
            break;
        }
    }
    fold_item(s);
    return pos;
}

Step Parser::parse_alternates(size_t pos, uint32_t rule, bool nested, uint64_t& max_multiplier) {
    Rule alternatives;
    Sequence first;
    auto next = parse_sequence(pos, first, nested);
    if (!next) return next;
    pos = *next;
    max_multiplier = std::max(max_multiplier, first.max_multiplier);
    alternatives.push_back(std::move(first.summary));
    while (pos < text_.size() && text_[pos] == '|') {
        pos = *parse_space(pos + 1, true);
        Sequence more;
        next = parse_sequence(pos, more, nested);
        if (!next) return next;
        pos = *next;
        max_multiplier = std::max(max_multiplier, more.max_multiplier);
        alternatives.push_back(std::move(more.summary));
    }
    if (auto ok = add_elements(alternatives.size()); !ok) return std::unexpected(ok.error());
    if (auto ok = add_rule(rule, std::move(alternatives)); !ok) return std::unexpected(ok.error());
    return pos;
}

std::expected<void, Stop> Parser::parse() {
    size_t pos = *parse_space(0, true);
    while (pos < text_.size()) {
        size_t end = pos;
        while (end < text_.size() && is_word_char(text_[end]))
            ++end;
        if (end == pos) return syntax();
        const uint32_t id = symbol_id(text_.substr(pos, end - pos));
        pos = *parse_space(end, false);
        if (text_.substr(pos, 3) != "::=") return syntax();
        pos = *parse_space(pos + 3, true);
        uint64_t multiplier = 1;
        auto next = parse_alternates(pos, id, false, multiplier);
        if (!next) return std::unexpected(next.error());
        pos = *next;
        if (pos < text_.size()) {
            if (text_[pos] == '\r') {
                pos += pos + 1 < text_.size() && text_[pos + 1] == '\n' ? 2 : 1;
            } else if (text_[pos] == '\n') {
                ++pos;
            } else {
                return syntax();
            }
        }
        pos = *parse_space(pos, true);
    }
    return finish();
}

std::expected<void, Stop> Parser::finish() {
    for (const auto& rule : rules_) {
        if (!rule) return syntax();
    }
    for (const auto& rule : rules_) {
        for (const Alternative& alt : *rule) {
            if (alt.references && alt.highest_reference >= rules_.size()) return syntax();
        }
    }
    const auto root = symbols_.find("root");
    if (root == symbols_.end()) return syntax();
    if (root->second >= rules_.size() || !rules_[root->second])
        return bound("grammar does not define its root rule");
    return leftmost_walk();
}

std::expected<void, Stop> Parser::leftmost_walk() {
    enum class Mark : uint8_t { Unvisited, InProgress, Finished };
    struct Frame {
        uint32_t rule;
        size_t alternative;
        size_t position;
        uint64_t visits;
        uint64_t depth;
    };
    const size_t n = rules_.size();
    std::vector<Mark> mark(n, Mark::Unvisited);
    std::vector<uint64_t> depth(n, 0), visits(n, 0);
    auto nullable = [&](uint32_t r) {
        return std::any_of(rules_[r]->begin(), rules_[r]->end(),
                           [](const Alternative& a) { return a.elements == 0; });
    };
    const std::string chain_message =
        fmt::format("grammar chains more than {} leftmost rule references", kMaxLeftmostChain);
    const std::string visits_message = fmt::format(
        "grammar's leftmost rule references need more than {} visits to check", kMaxLeftmostVisits);
    uint64_t total_visits = 0;
    std::vector<Frame> stack;
    for (uint32_t start = 0; start < n; ++start) {
        if (mark[start] != Mark::Unvisited) continue;
        stack.push_back(Frame{start, 0, 0, 1, 0});
        mark[start] = Mark::InProgress;
        while (!stack.empty()) {
            Frame& f = stack.back();
            const Rule& rule = *rules_[f.rule];
            // The next reference this frame follows, if any.
            std::optional<uint32_t> follow;
            while (f.alternative < rule.size()) {
                const auto& leftmost = rule[f.alternative].leftmost;
                if (f.position < leftmost.size()
                    && (f.position == 0 || nullable(leftmost[f.position - 1]))) {
                    follow = leftmost[f.position++];
                    break;
                }
                ++f.alternative;
                f.position = 0;
            }
            if (!follow) {
                const Frame done = f;
                stack.pop_back();
                mark[done.rule] = Mark::Finished;
                depth[done.rule] = done.depth + 1;
                visits[done.rule] = done.visits;
                if (stack.empty()) {
                    total_visits += done.visits;
                    if (total_visits > kMaxLeftmostVisits) return bound(visits_message);
                } else {
                    Frame& parent = stack.back();
                    parent.depth = std::max(parent.depth, depth[done.rule]);
                    parent.visits += done.visits;
                    if (parent.visits > kMaxLeftmostVisits) return bound(visits_message);
                }
                continue;
            }
            const uint32_t r = *follow;
            switch (mark[r]) {
                case Mark::InProgress:
                    return syntax();  // left recursion
                case Mark::Finished:
                    if (stack.size() + depth[r] > kMaxLeftmostChain) return bound(chain_message);
                    f.depth = std::max(f.depth, depth[r]);
                    f.visits += visits[r];
                    if (f.visits > kMaxLeftmostVisits) return bound(visits_message);
                    break;
                case Mark::Unvisited:
                    if (stack.size() == kMaxLeftmostChain) return bound(chain_message);
                    stack.push_back(Frame{r, 0, 0, 1, 0});
                    mark[r] = Mark::InProgress;
                    break;
            }
        }
    }
    return {};
}

std::optional<std::string> check_grammar_expansion(std::string_view grammar) {
    Parser parser(grammar);
    auto done = parser.parse();
    if (done || done.error().syntax) return std::nullopt;
    return std::move(done.error().message);
}

}  // namespace expansion

std::optional<std::string> check_grammar(std::string_view grammar) {
    if (auto finding = nesting::check_grammar_group_depth(grammar)) return finding;
    return expansion::check_grammar_expansion(grammar);
}

std::optional<std::string> check_chat_metadata_grammar(std::string_view metadata) {
    auto value = support::json::parse(metadata);
    if (!value)
        return fmt::format("chat sampling metadata is not valid JSON: {}",
                           value.error().to_string());
    if (!value->is_object()) return std::nullopt;
    const support::json::Value* grammar = value->find("grammar");
    if (grammar == nullptr || grammar->is_null()) return std::nullopt;
    if (!grammar->is_string())
        return std::string("chat sampling metadata grammar must be a string");
    if (grammar->as_string().empty()) return std::nullopt;
    return check_grammar(grammar->as_string());
}

}  // namespace corvel_serving::grammar_bounds
