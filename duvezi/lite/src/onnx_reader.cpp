// A single forward pass over the protobuf wire format of an ONNX model. Only the fields the
// networks read are copied; everything else is skipped by wire type.
#include "onnx_reader.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zizir::vessil {

namespace {

[[noreturn]] void Bad(const char* what) {
    throw std::runtime_error(std::string("vessil onnx: ") + what);
}

// A view of the bytes of one message.
struct Reader {
    const unsigned char* pos;
    const unsigned char* end;

    bool more() const { return pos < end; }

    std::uint64_t varint() {
        std::uint64_t v = 0;
        int shift = 0;
        while (true) {
            if (pos >= end) Bad("truncated varint");
            const unsigned char b = *pos++;
            if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
            if ((b & 0x80) == 0) return v;
        }
    }

    Reader sub() {
        const std::uint64_t len = varint();
        if (len > static_cast<std::uint64_t>(end - pos)) Bad("truncated field");
        Reader r{pos, pos + len};
        pos += len;
        return r;
    }

    // Passes the value of a field whose tag (with this wire type) was just read. A fixed-width
    // field that would run past the message ends the message.
    void skip(std::uint32_t wire) {
        switch (wire) {
            case 0:
                while (pos < end && (*pos & 0x80) != 0)
                    ++pos;
                if (pos >= end) Bad("truncated varint");
                ++pos;
                return;
            case 1:
                pos = end - pos < 8 ? end : pos + 8;
                return;
            case 2:
                sub();
                return;
            case 5:
                pos = end - pos < 4 ? end : pos + 4;
                return;
            default:
                Bad("bad wire type");
        }
    }

    std::string str() {
        Reader r = sub();
        return std::string(reinterpret_cast<const char*>(r.pos),
                           static_cast<std::size_t>(r.end - r.pos));
    }
};

// Appends one varint, or a packed run of them, to out.
template <class T>
void ReadInts(Reader& r, std::uint32_t wire, std::vector<T>& out) {
    if (wire == 2) {
        Reader p = r.sub();
        while (p.more())
            out.push_back(static_cast<T>(p.varint()));
    } else {
        out.push_back(static_cast<T>(r.varint()));
    }
}

float LeFloat(const unsigned char* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

OTensor ParseTensor(Reader r, std::string* name) {
    OTensor t;
    std::string raw;
    while (r.more()) {
        const std::uint64_t tag = r.varint();
        const std::uint32_t wire = tag & 7;
        const std::uint64_t field = tag >> 3;
        if (field == 1) {
            ReadInts(r, wire, t.dims);
        } else if (field == 2) {
            t.dtype = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.varint()));
        } else if (field == 4 && wire == 2) {
            Reader p = r.sub();
            while (p.end - p.pos >= 4) {
                t.fdata.push_back(LeFloat(p.pos));
                p.pos += 4;
            }
        } else if (field == 7 && wire == 2) {
            ReadInts(r, wire, t.idata);
        } else if (field == 8) {
            std::string s = r.str();
            if (name != nullptr) *name = std::move(s);
        } else if (field == 9) {
            raw = r.str();
        } else {
            r.skip(wire);
        }
    }
    if (!raw.empty()) {
        const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
        if (t.dtype == 1) {
            t.fdata.resize(raw.size() / 4);
            for (std::size_t i = 0; i < t.fdata.size(); ++i)
                t.fdata[i] = LeFloat(b + 4 * i);
        } else if (t.dtype == 7) {
            t.idata.resize(raw.size() / 8);
            for (std::size_t i = 0; i < t.idata.size(); ++i)
                std::memcpy(&t.idata[i], b + 8 * i, 8);
        } else if (t.dtype == 9) {
            for (unsigned char c : raw)
                t.idata.push_back(c != 0 ? 1 : 0);
        }
    }
    return t;
}

void ParseAttr(Reader r, ONode& node) {
    OAttr a;
    std::string name;
    while (r.more()) {
        const std::uint64_t tag = r.varint();
        const std::uint32_t wire = tag & 7;
        const std::uint64_t field = tag >> 3;
        if (field == 1) {
            name = r.str();
        } else if (field == 2 && wire == 5) {
            if (r.end - r.pos < 4) {
                r.pos = r.end;
            } else {
                a.f = LeFloat(r.pos);
                r.pos += 4;
            }
        } else if (field == 3) {
            a.i = static_cast<std::int64_t>(r.varint());
        } else if (field == 5) {
            a.t = ParseTensor(r.sub(), nullptr);
            a.has_t = true;
        } else if (field == 8) {
            ReadInts(r, wire, a.ints);
        } else {
            r.skip(wire);
        }
    }
    node.attrs[name] = std::move(a);
}

void ParseNode(Reader r, OModel& m) {
    ONode node;
    while (r.more()) {
        const std::uint64_t tag = r.varint();
        const std::uint32_t wire = tag & 7;
        const std::uint64_t field = tag >> 3;
        if (field == 1) {
            node.inputs.push_back(r.str());
        } else if (field == 2) {
            node.outputs.push_back(r.str());
        } else if (field == 4) {
            node.op = r.str();
        } else if (field == 5) {
            ParseAttr(r.sub(), node);
        } else {
            r.skip(wire);
        }
    }
    m.nodes.push_back(std::move(node));
}

void ParseGraph(Reader r, OModel& m) {
    while (r.more()) {
        const std::uint64_t tag = r.varint();
        const std::uint32_t wire = tag & 7;
        const std::uint64_t field = tag >> 3;
        if (field == 1) {
            ParseNode(r.sub(), m);
        } else if (field == 5) {
            std::string name;
            OTensor t = ParseTensor(r.sub(), &name);
            m.inits[name] = std::move(t);
        } else {
            r.skip(wire);
        }
    }
}

}  // namespace

OModel ParseOnnx(const std::string& bytes) {
    OModel m;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    Reader r{b, b + bytes.size()};
    while (r.more()) {
        const std::uint64_t tag = r.varint();
        const std::uint32_t wire = tag & 7;
        if ((tag >> 3) == 7) {
            ParseGraph(r.sub(), m);
        } else {
            r.skip(wire);
        }
    }
    return m;
}

OModel LoadOnnx(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("vessil onnx: cannot open " + path);
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        bytes.append(buf, n);
    // A directory opens but cannot be read: it is reported like a file that cannot be opened.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw std::runtime_error("vessil onnx: cannot open " + path);
    return ParseOnnx(bytes);
}

}  // namespace zizir::vessil
