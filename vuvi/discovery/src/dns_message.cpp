#include "tarnet_host_runtime/network/discovery/dns_message.hpp"

#include <fmt/format.h>

namespace tarnet_host_runtime::network::discovery::dns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
// A compressed name can take at most this many jumps; more means a loop or a hostile packet.
constexpr int kMaxJumps = 32;

class Writer {
  public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    std::expected<void, std::string> name(std::string_view n) {
        if (n == "." || n.empty()) {
            u8(0);
            return {};
        }
        if (n.back() == '.') n.remove_suffix(1);
        std::size_t wire = 1;
        while (!n.empty()) {
            auto dot = n.find('.');
            auto label = n.substr(0, dot);
            if (label.empty() || label.size() > kMaxLabel)
                return std::unexpected(fmt::format("invalid DNS label in name '{}'", n));
            wire += label.size() + 1;
            if (wire > kMaxName) return std::unexpected("DNS name too long");
            u8(static_cast<std::uint8_t>(label.size()));
            text(label);
            n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
        }
        u8(0);
        return {};
    }
    std::size_t size() const { return out_.size(); }
    void patch_u16(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

std::expected<void, std::string> write_record(Writer& w, const Record& r) {
    if (auto ok = w.name(r.name); !ok) return ok;
    w.u16(r.type);
    w.u16(static_cast<std::uint16_t>((r.cls & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
    w.u32(r.ttl);
    auto length_at = w.size();
    w.u16(0);
    auto start = w.size();
    switch (r.type) {
        case kA:
            w.bytes(r.a);
            break;
        case kAaaa:
            w.bytes(r.aaaa);
            break;
        case kPtr:
            if (auto ok = w.name(r.target); !ok) return ok;
            break;
        case kSrv:
            w.u16(r.priority);
            w.u16(r.weight);
            w.u16(r.port);
            if (auto ok = w.name(r.target); !ok) return ok;
            break;
        case kTxt:
            if (r.txt.empty()) w.u8(0);  // an empty TXT record is one empty string
            for (const auto& s : r.txt) {
                if (s.size() > 255) return std::unexpected("TXT string longer than 255 bytes");
                w.u8(static_cast<std::uint8_t>(s.size()));
                w.text(s);
            }
            break;
        default:
            w.bytes(r.raw);
    }
    auto length = w.size() - start;
    if (length > 0xFFFF) return std::unexpected("record data too long");
    w.patch_u16(length_at, static_cast<std::uint16_t>(length));
    return {};
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    bool u8(std::uint8_t& v) {
        if (pos_ + 1 > b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > b_.size()) return false;
        v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi = 0, lo = 0;
        if (!u16(hi) || !u16(lo)) return false;
        v = (std::uint32_t{hi} << 16) | lo;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > b_.size() - pos_) return false;
        out = b_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // A possibly compressed name at the current position; the position moves past the part of
    // the name that lies there (up to and including the first pointer).
    std::expected<std::string, std::string> name() {
        std::string out;
        std::size_t at = pos_;
        std::size_t wire = 1;
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (at >= b_.size()) return std::unexpected("name runs past the message");
            std::uint8_t len = b_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= b_.size()) return std::unexpected("name runs past the message");
                std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[at + 1];
                // Pointers only go backwards, so following them always ends.
                if (target >= at || ++jumps > kMaxJumps)
                    return std::unexpected("bad name compression pointer");
                if (!jumped) pos_ = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return std::unexpected("unsupported label type");
            if (len == 0) {
                if (!jumped) pos_ = at + 1;
                break;
            }
            if (at + 1 + len > b_.size()) return std::unexpected("label runs past the message");
            wire += len + 1u;
            if (wire > kMaxName) return std::unexpected("name too long");
            for (std::size_t i = 0; i < len; ++i) {
                char c = static_cast<char>(b_[at + 1 + i]);
                if (c == '.' || c == '\0') return std::unexpected("unsupported character in label");
                out.push_back(c);
            }
            out.push_back('.');
            at += 1 + len;
        }
        if (out.empty()) out = ".";
        return out;
    }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) { pos_ = p; }
    std::span<const std::uint8_t> all() const { return b_; }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

std::expected<Question, std::string> read_question(Reader& r) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    Question q;
    q.name = std::move(*name);
    std::uint16_t cls = 0;
    if (!r.u16(q.type) || !r.u16(cls)) return std::unexpected("truncated question");
    q.cls = cls & 0x7FFF;
    q.unicast_response = (cls & 0x8000) != 0;
    return q;
}

std::expected<Record, std::string> read_record(Reader& r) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    Record rec;
    rec.name = std::move(*name);
    std::uint16_t cls = 0, length = 0;
    if (!r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(length))
        return std::unexpected("truncated record");
    rec.cls = cls & 0x7FFF;
    rec.cache_flush = (cls & 0x8000) != 0;
    std::span<const std::uint8_t> data;
    auto start = r.pos();
    if (!r.bytes(length, data)) return std::unexpected("record data runs past the message");
    auto end = r.pos();
    auto bad = [&](std::string_view what) {
        return std::unexpected(fmt::format("malformed {} record {}", what, rec.name));
    };
    switch (rec.type) {
        case kA:
            if (data.size() != 4) return bad("A");
            std::copy(data.begin(), data.end(), rec.a.begin());
            break;
        case kAaaa:
            if (data.size() != 16) return bad("AAAA");
            std::copy(data.begin(), data.end(), rec.aaaa.begin());
            break;
        case kPtr:
        case kSrv: {
            // The target may point into the whole message, but must lie within the data.
            Reader inner(r.all().first(end));
            inner.seek(start);
            if (rec.type == kSrv
                && (!inner.u16(rec.priority) || !inner.u16(rec.weight) || !inner.u16(rec.port)))
                return bad("SRV");
            auto target = inner.name();
            if (!target) return std::unexpected(target.error());
            if (inner.pos() != end) return bad(rec.type == kSrv ? "SRV" : "PTR");
            rec.target = std::move(*target);
            break;
        }
        case kTxt: {
            // No data reads as what it means: one empty string (RFC 6763, 6.1).
            if (data.empty()) rec.txt.emplace_back();
            std::size_t i = 0;
            while (i < data.size()) {
                std::size_t n = data[i];
                if (i + 1 + n > data.size()) return bad("TXT");
                rec.txt.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), n);
                i += 1 + n;
            }
            break;
        }
        default:
            rec.raw.assign(data.begin(), data.end());
    }
    return rec;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
    auto count = [](std::size_t n) -> std::expected<std::uint16_t, std::string> {
        if (n > 0xFFFF) return std::unexpected("too many entries in one message");
        return static_cast<std::uint16_t>(n);
    };
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    for (auto n :
         {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
        auto c = count(n);
        if (!c) return std::unexpected(c.error());
        w.u16(*c);
    }
    for (const auto& q : m.questions) {
        if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>((q.cls & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& r : *section)
            if (auto ok = write_record(w, r); !ok) return std::unexpected(ok.error());
    return w.take();
}

std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Message m;
    std::uint16_t counts[4] = {};
    if (!r.u16(m.id) || !r.u16(m.flags)) return std::unexpected("truncated header");
    for (auto& c : counts)
        if (!r.u16(c)) return std::unexpected("truncated header");
    // Every entry takes at least five bytes, so counts beyond what is left are lies; checking
    // first keeps a forged count from reserving memory.
    std::size_t left = bytes.size() - r.pos();
    std::size_t claimed = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    if (claimed * 5 > left) return std::unexpected("entry counts exceed the message");
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        auto q = read_question(r);
        if (!q) return std::unexpected(q.error());
        m.questions.push_back(std::move(*q));
    }
    std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s)
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto rec = read_record(r);
            if (!rec) return std::unexpected(rec.error());
            sections[s]->push_back(std::move(*rec));
        }
    return m;
}

std::string lower_name(std::string_view name) {
    std::string out(name);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower_name(a) == lower_name(b);
}

}  // namespace tarnet_host_runtime::network::discovery::dns
