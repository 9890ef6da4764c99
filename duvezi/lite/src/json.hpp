// The lite engine's JSON reader for "meta.json", the recogniser vocabularies and the UTF-8
// helpers that the decoders share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zizir::vessil {

// One JSON value; only the members of its kind are meaningful.
struct J {
    std::int32_t kind = 0;  // 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object
    double num = 0.0;
    bool b = false;
    std::string str;
    std::vector<J> arr;
    std::map<std::string, J> obj;

    // The member of that key; throws "meta.json: missing key <key>".
    const J& operator[](const std::string& key) const;
};

// Recursive-descent parser over one text; parse() reads one value and leaves pos after it.
struct JP {
    const std::string& src;
    std::uint64_t pos = 0;

    explicit JP(const std::string& text) : src(text) {}
    // The parser keeps a reference: a temporary text would be gone before it is read.
    explicit JP(std::string&&) = delete;
    J parse();
    [[noreturn]] void bad() const;
    std::uint32_t hex4();

  private:
    void ws();
    int depth_ = 0;
};

// Appends the UTF-8 form of a code point (no validity checks).
void Put32(std::string& out, std::uint32_t cp);
// Lenient UTF-8 decoding: never fails, one code point per sequence.
std::u32string Utf8To32(const std::string& s);

// A recogniser vocabulary: entry k is the text of label k + 1; label 0 is the CTC blank.
struct Vocab {
    std::vector<std::string> chars;
    std::vector<std::u32string> chars32;
    bool multi = false;
    std::int64_t space_id = -1;

    void Load(const std::string& doc);
    std::string Decode(const std::vector<std::int64_t>& ids) const;
};

}  // namespace zizir::vessil
