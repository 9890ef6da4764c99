// The messages of tests/data/codec_test.proto, shared by the codec tests and its fuzzer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/protobuf.hpp"

namespace support_testing::codec {

namespace pb = support::protobuf;
using pb::Kind;
using support::Bytes;

enum class Color : std::int32_t { unspecified = 0, red = 1, green = 2 };

struct Inner {
    std::int32_t a = 0;
    std::string s;
    std::vector<Inner> children;

    bool operator==(const Inner&) const = default;
    static constexpr std::string_view proto_name = "Inner";
    static constexpr auto proto_fields() {
        return std::tuple{pb::field<1, Kind::int32>("a", &Inner::a),
                          pb::field<2, Kind::string>("s", &Inner::s),
                          pb::field<3, Kind::message>("children", &Inner::children)};
    }
};

struct All {
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t s32 = 0;
    std::int64_t s64 = 0;
    bool b = false;
    Color color = Color::unspecified;
    std::uint32_t f32 = 0;
    std::uint64_t f64 = 0;
    std::int32_t sf32 = 0;
    std::int64_t sf64 = 0;
    float fl = 0;
    double db = 0;
    std::string str;
    Bytes by;
    std::optional<Inner> inner;
    std::optional<std::int32_t> opt_i32;
    std::optional<std::string> opt_str;
    std::vector<std::int32_t> r_i32;
    std::vector<std::int64_t> r_s64;
    std::vector<std::uint32_t> r_f32;
    std::vector<double> r_db;
    std::vector<std::string> r_str;
    std::vector<Bytes> r_by;
    std::vector<Inner> r_inner;
    std::vector<Color> r_color;
    std::map<std::string, std::int32_t> m_si;
    std::map<std::uint32_t, Inner> m_ui;
    std::variant<std::monostate, std::string, Inner, std::uint64_t> choice;

    bool operator==(const All&) const = default;
    static constexpr std::string_view proto_name = "All";
    static constexpr auto proto_fields() {
        return std::tuple{
            pb::field<1, Kind::int32>("i32", &All::i32),
            pb::field<2, Kind::int64>("i64", &All::i64),
            pb::field<3, Kind::uint32>("u32", &All::u32),
            pb::field<4, Kind::uint64>("u64", &All::u64),
            pb::field<5, Kind::sint32>("s32", &All::s32),
            pb::field<6, Kind::sint64>("s64", &All::s64),
            pb::field<7, Kind::boolean>("b", &All::b),
            pb::field<8, Kind::enumeration>("color", &All::color),
            pb::field<9, Kind::fixed32>("f32", &All::f32),
            pb::field<10, Kind::fixed64>("f64", &All::f64),
            pb::field<11, Kind::sfixed32>("sf32", &All::sf32),
            pb::field<12, Kind::sfixed64>("sf64", &All::sf64),
            pb::field<13, Kind::float32>("fl", &All::fl),
            pb::field<14, Kind::float64>("db", &All::db),
            pb::field<15, Kind::string>("str", &All::str),
            pb::field<16, Kind::bytes>("by", &All::by),
            pb::field<17, Kind::message>("inner", &All::inner),
            pb::field<18, Kind::int32>("opt_i32", &All::opt_i32),
            pb::field<19, Kind::string>("opt_str", &All::opt_str),
            pb::field<20, Kind::int32>("r_i32", &All::r_i32),
            pb::field<21, Kind::sint64>("r_s64", &All::r_s64),
            pb::field<22, Kind::fixed32>("r_f32", &All::r_f32),
            pb::field<23, Kind::float64>("r_db", &All::r_db),
            pb::field<24, Kind::string>("r_str", &All::r_str),
            pb::field<25, Kind::bytes>("r_by", &All::r_by),
            pb::field<26, Kind::message>("r_inner", &All::r_inner),
            pb::field<27, Kind::enumeration>("r_color", &All::r_color),
            pb::map_field<28, Kind::string, Kind::int32>("m_si", &All::m_si),
            pb::map_field<29, Kind::uint32, Kind::message>("m_ui", &All::m_ui),
            pb::oneof("choice", &All::choice, pb::alt<30, Kind::string>("c_text"),
                      pb::alt<31, Kind::message>("c_inner"), pb::alt<32, Kind::uint64>("c_num")),
        };
    }
};

struct Chain {
    pb::Box<Chain> child;
    std::int32_t v = 0;

    bool operator==(const Chain&) const = default;
    static constexpr std::string_view proto_name = "Chain";
    static constexpr auto proto_fields() {
        return std::tuple{pb::field<1, Kind::message>("child", &Chain::child),
                          pb::field<2, Kind::int32>("v", &Chain::v)};
    }
};

}  // namespace support_testing::codec
