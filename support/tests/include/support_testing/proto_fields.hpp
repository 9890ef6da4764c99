// Checks generated protobuf message tables against protoc's reading of the .proto file: every
// field gets a value derived from its own name or number, so protoc's text output shows whether
// the number in our table is the number of the field of that name. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/protobuf.hpp"
#include "support_testing/protoc.hpp"

namespace support_testing {

namespace pb = support::protobuf;
using pb::Kind;

template <class M>
void fill_all(M& m, int depth, std::vector<std::string>* expected);

template <Kind K, class T>
T value_for(std::uint32_t number, std::string_view name, int depth) {
    if constexpr (K == Kind::string) {
        return T(name);
    } else if constexpr (K == Kind::bytes) {
        return T(name.begin(), name.end());
    } else if constexpr (K == Kind::boolean) {
        return true;
    } else if constexpr (K == Kind::enumeration) {
        return static_cast<T>(1);
    } else if constexpr (K == Kind::message) {
        T inner{};
        if (depth < 2) fill_all(inner, depth + 1, nullptr);
        return inner;
    } else if constexpr (K == Kind::float32 || K == Kind::float64) {
        return static_cast<T>(number) + static_cast<T>(0.5);
    } else {
        return static_cast<T>(number);
    }
}

template <Kind K>
std::string text_for(std::uint32_t number, std::string_view name) {
    if constexpr (K == Kind::string || K == Kind::bytes) {
        return fmt::format("{}: \"{}\"", name, name);
    } else if constexpr (K == Kind::boolean) {
        return fmt::format("{}: true", name);
    } else if constexpr (K == Kind::enumeration) {
        return fmt::format("{}: ", name);  // printed by its enum name
    } else if constexpr (K == Kind::message) {
        return fmt::format("{} {{", name);
    } else if constexpr (K == Kind::float32 || K == Kind::float64) {
        return fmt::format("{}: {}.5", name, number);
    } else {
        return fmt::format("{}: {}", name, number);
    }
}

template <class T>
struct inner_of {
    using type = T;
};
template <class T>
struct inner_of<std::optional<T>> {
    using type = T;
};
template <class T>
struct inner_of<std::vector<T>> {
    using type = T;
};

template <std::uint32_t N, Kind K, class O, class Mem>
void fill_field(const pb::Field<N, K, O, Mem>& f, O& m, int depth, std::vector<std::string>* exp) {
    Mem& member = m.*(f.ptr);
    if constexpr (pb::detail::is_repeated<K, Mem>()) {
        member.push_back(value_for<K, typename Mem::value_type>(N, f.name, depth));
    } else if constexpr (pb::detail::is_optional<Mem>::value) {
        member = value_for<K, typename Mem::value_type>(N, f.name, depth);
    } else {
        member = value_for<K, Mem>(N, f.name, depth);
    }
    if (exp) exp->push_back(text_for<K>(N, f.name));
}

template <std::uint32_t N, Kind KK, Kind VK, class O, class Mem>
void fill_field(const pb::MapField<N, KK, VK, O, Mem>& f, O& m, int depth,
                std::vector<std::string>* exp) {
    (m.*(f.ptr))
        .emplace(value_for<KK, typename Mem::key_type>(N, f.name, depth),
                 value_for<VK, typename Mem::mapped_type>(N, f.name, depth));
    if (exp) exp->push_back(fmt::format("{} {{", f.name));
}

template <class O, class V, class A0, class... A>
void fill_field(const pb::Oneof<O, V, A0, A...>& f, O& m, int depth,
                std::vector<std::string>* exp) {
    const auto& first = std::get<0>(f.alts);
    (m.*(f.ptr))
        .template emplace<1>(
            value_for<A0::kind, std::variant_alternative_t<1, V>>(A0::number, first.name, depth));
    if (exp) exp->push_back(text_for<A0::kind>(A0::number, first.name));
}

template <class M>
void fill_all(M& m, int depth, std::vector<std::string>* expected) {
    std::apply([&](const auto&... f) { (fill_field(f, m, depth, expected), ...); },
               M::proto_fields());
}

// The parts one after another: hand-written expected encodings.
inline support::Bytes concat(std::initializer_list<support::Bytes> parts) {
    support::Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string text_of(const support::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Fills every field of `M`, checks that the encoding decodes to itself, that protoc reads every
// field under the name our table gives its number (`package` is the .proto file's package), and
// that protoc writes the very same bytes for what it read.
template <class M>
void check_against_protoc(std::string_view package, const std::filesystem::path& proto_dir,
                          std::string_view proto_file, std::string_view full_name) {
    SCOPED_TRACE(std::string(full_name));
    M m{};
    std::vector<std::string> expected;
    fill_all(m, 0, &expected);
    support::Bytes ours = pb::encode(m);

    // Every message encodes and decodes to itself.
    auto back = pb::decode<M>(ours);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == m);

    auto text = run_protoc(fmt::format("--decode={}.{}", package, full_name), proto_dir, proto_file,
                           text_of(ours));
    ASSERT_TRUE(text) << text.error();
    std::vector<std::string> top;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line != "}") top.push_back(line);
    }
    EXPECT_EQ(top.size(), expected.size()) << *text;  // no field unknown to protoc
    for (const auto& want : expected) {
        bool found = std::any_of(top.begin(), top.end(),
                                 [&](const std::string& l) { return l.rfind(want, 0) == 0; });
        EXPECT_TRUE(found) << "missing \"" << want << "\" in\n" << *text;
    }
    // protoc writes the same bytes for the same message: same numbers, types and order.
    auto again =
        run_protoc(fmt::format("--encode={}.{}", package, full_name), proto_dir, proto_file, *text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, text_of(ours));
}

}  // namespace support_testing
