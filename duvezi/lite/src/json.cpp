// meta.json reader, vocabulary loading and label decoding.
#include "json.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

#include "unicode_tables.hpp"

namespace zizir::vessil {

const J& J::operator[](const std::string& key) const {
    const auto it = obj.find(key);
    if (it == obj.end()) throw std::runtime_error("meta.json: missing key " + key);
    return it->second;
}

void JP::bad() const {
    throw std::runtime_error("meta.json: parse error at " + std::to_string(pos));
}

void JP::ws() {
    while (pos < src.size()) {
        const char c = src[pos];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos;
    }
}

std::uint32_t JP::hex4() {
    if (src.size() - pos < 4) bad();
    const std::string digits = src.substr(pos, 4);
    const std::uint64_t at = pos;
    pos += 4;
    try {
        // The usual string-to-unsigned conversion: white space, a sign and a 0x prefix are
        // accepted, and it stops at the first character that is not a hexadecimal digit.
        return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("meta.json: invalid code point escape at "
                                    + std::to_string(at));
    }
}

namespace {

// Deeper documents are refused instead of exhausting the stack (the folder's own files nest
// three levels).
constexpr int kMaxDepth = 512;

double ReadNumber(const std::string& run) {
    // The longest leading decimal number of the run: an optional sign, digits with an optional
    // full stop, an optional exponent; the rest of the run is ignored.
    const char* b = run.data();
    const char* e = b + run.size();
    bool neg = false;
    if (b < e && (*b == '+' || *b == '-')) {
        neg = *b == '-';
        ++b;
    }
    if (b == e || *b == '+' || *b == '-') return 0.0;
    double v = 0.0;
    const auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return 0.0;
    return neg ? -v : v;
}

}  // namespace

J JP::parse() {
    ws();
    if (pos >= src.size()) bad();
    J out;
    const char c = src[pos];
    if (c == '"') {
        out.kind = 3;
        ++pos;
        while (pos < src.size() && src[pos] != '"') {
            const char ch = src[pos++];
            if (ch != '\\') {
                out.str.push_back(ch);
                continue;
            }
            if (pos >= src.size()) break;
            const char esc = src[pos++];
            switch (esc) {
                case 'b':
                    out.str.push_back('\b');
                    break;
                case 'f':
                    out.str.push_back('\f');
                    break;
                case 'n':
                    out.str.push_back('\n');
                    break;
                case 'r':
                    out.str.push_back('\r');
                    break;
                case 't':
                    out.str.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && src.size() - pos >= 2 && src[pos] == '\\'
                        && src[pos + 1] == 'u') {
                        pos += 2;
                        const std::uint32_t lo = hex4();
                        cp = cp * 1024 + lo - 56613888u;
                    }
                    Put32(out.str, cp);
                    break;
                }
                default:
                    out.str.push_back(esc);
            }
        }
        if (pos < src.size()) ++pos;
        return out;
    }
    if ((c == '[' || c == '{') && depth_ >= kMaxDepth)
        throw std::runtime_error("meta.json: nesting too deep at " + std::to_string(pos));
    struct Nest {
        int& d;
        explicit Nest(int& depth) : d(depth) { ++d; }
        ~Nest() { --d; }
    } nest(depth_);
    if (c == '[') {
        out.kind = 4;
        ++pos;
        ws();
        if (pos < src.size() && src[pos] == ']') {
            ++pos;
            return out;
        }
        while (true) {
            out.arr.push_back(parse());
            ws();
            if (pos >= src.size()) bad();
            const char sep = src[pos++];
            if (sep == ',') continue;
            if (sep == ']') return out;
            bad();
        }
    }
    if (c == '{') {
        out.kind = 5;
        ++pos;
        ws();
        if (pos < src.size() && src[pos] == '}') {
            ++pos;
            return out;
        }
        while (true) {
            ws();
            J key = parse();
            if (key.kind != 3) bad();
            ws();
            if (pos >= src.size()) bad();
            if (src[pos++] != ':') bad();
            J value = parse();
            out.obj[key.str] = std::move(value);
            ws();
            if (pos >= src.size()) bad();
            const char sep = src[pos++];
            if (sep == ',') continue;
            if (sep == '}') return out;
            bad();
        }
    }
    auto literal = [&](const char* word) {
        const std::size_t n = std::char_traits<char>::length(word);
        return src.size() - pos >= n && src.compare(pos, n, word) == 0;
    };
    if (literal("true")) {
        out.kind = 1;
        out.b = true;
        pos += 4;
        return out;
    }
    if (literal("false")) {
        out.kind = 1;
        pos += 5;
        return out;
    }
    if (literal("null")) {
        pos += 4;
        return out;
    }
    const std::uint64_t start = pos;
    while (pos < src.size()) {
        const char d = src[pos];
        if ((d >= '0' && d <= '9') || d == '+' || d == '-' || d == '.' || d == 'e' || d == 'E') {
            ++pos;
        } else {
            break;
        }
    }
    if (pos == start) bad();
    out.kind = 2;
    out.num = ReadNumber(src.substr(start, pos - start));
    return out;
}

void Put32(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string Utf8To32(const std::string& s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t v;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            v = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            v = b & 0x0F;
        } else {
            len = 4;
            v = b & 0x07;
        }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            v = v * 64 + (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(v);
        i += len;
    }
    return out;
}

void Vocab::Load(const std::string& doc) {
    JP p(doc);
    const J root = p.parse();
    if (const auto it = root.obj.find("blank"); it != root.obj.end()) {
        if (!(it->second.num == 0.0))
            throw std::runtime_error("only blank=0 vocabularies are supported");
    }
    const J& list = root["chars"];
    for (const J& e : list.arr) {
        chars.push_back(e.str);
        chars32.push_back(Utf8To32(e.str));
        if (chars32.back().size() >= 2) multi = true;
        if (e.str == " " && space_id < 0) space_id = static_cast<std::int64_t>(chars.size());
    }
}

std::string Vocab::Decode(const std::vector<std::int64_t>& ids) const {
    std::string out;
    const std::u32string* prev = nullptr;
    const auto n = static_cast<std::int64_t>(chars32.size());
    for (const std::int64_t id : ids) {
        if (id < 1 || id > n) continue;
        const std::u32string& cur = chars32[static_cast<std::size_t>(id - 1)];
        if (multi && prev != nullptr && prev->size() >= 3 && (*prev)[0] == U'\\' && !cur.empty()
            && IsAlpha(cur[0])) {
            bool letters = true;
            for (std::size_t k = 1; k < prev->size() && letters; ++k)
                letters = IsAlpha((*prev)[k]);
            if (letters) out.push_back(' ');
        }
        for (const char32_t c : cur)
            Put32(out, static_cast<std::uint32_t>(c));
        prev = &cur;
    }
    return out;
}

}  // namespace zizir::vessil
