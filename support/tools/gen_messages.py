#!/usr/bin/env python3
"""Writes the C++ message structs and field tables of a .proto file for support::protobuf.

Reads the proto3 subset our protocol files use (package, enum, message, optional, repeated,
map, oneof, reserved; no nesting, no imports) and prints one header. One generator serves every
protocol of the repository (the vuvi wire protocol, the stage-control messages). Usage:
    gen_messages.py FILE.proto NAMESPACE OUTPUT.hpp    write the header
    gen_messages.py --check FILE.proto NAMESPACE OUTPUT.hpp    fail when OUTPUT is stale
"""
import re
import subprocess
import sys

SCALARS = {
    "int32": ("std::int32_t", "int32"),
    "int64": ("std::int64_t", "int64"),
    "uint32": ("std::uint32_t", "uint32"),
    "uint64": ("std::uint64_t", "uint64"),
    "sint32": ("std::int32_t", "sint32"),
    "sint64": ("std::int64_t", "sint64"),
    "fixed32": ("std::uint32_t", "fixed32"),
    "fixed64": ("std::uint64_t", "fixed64"),
    "sfixed32": ("std::int32_t", "sfixed32"),
    "sfixed64": ("std::int64_t", "sfixed64"),
    "bool": ("bool", "boolean"),
    "float": ("float", "float32"),
    "double": ("double", "float64"),
    "string": ("std::string", "string"),
    "bytes": ("support::Bytes", "bytes"),
}
# Field and enumeration value names that would collide with C++ get a trailing underscore.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
    "class", "concept", "const", "consteval", "constexpr", "constinit", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or",
    "private", "protected", "public", "register", "requires", "return", "short", "signed",
    "sizeof", "static", "struct", "switch", "template", "this", "throw", "true", "try",
    "typedef", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while",
    "xor",
}


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def parse(text):
    text = strip_comments(text)
    tokens = re.findall(r"[A-Za-z_][A-Za-z0-9_.]*|\d+|[{}=;<>,]", text)
    pos = 0
    enums, messages = [], []

    def take(expected=None):
        nonlocal pos
        tok = tokens[pos]
        if expected is not None and tok != expected:
            raise SystemExit(f"expected {expected!r}, found {tok!r} near token {pos}")
        pos += 1
        return tok

    def field(label):
        ftype = take()
        if ftype == "map":
            take("<")
            key = take()
            take(",")
            value = take()
            take(">")
            name = take()
            take("=")
            number = int(take())
            take(";")
            return {"label": "map", "key": key, "type": value, "name": name, "number": number}
        name = take()
        take("=")
        number = int(take())
        take(";")
        return {"label": label, "type": ftype, "name": name, "number": number}

    while pos < len(tokens):
        tok = take()
        if tok in ("syntax", "package"):
            while take() != ";":
                pass
        elif tok == "enum":
            name = take()
            take("{")
            values = []
            while tokens[pos] != "}":
                vname = take()
                take("=")
                values.append((vname, int(take())))
                take(";")
            take("}")
            enums.append({"name": name, "values": values})
        elif tok == "message":
            name = take()
            take("{")
            items = []
            while tokens[pos] != "}":
                if tokens[pos] == "reserved":
                    while take() != ";":
                        pass
                elif tokens[pos] == "oneof":
                    take()
                    oname = take()
                    take("{")
                    alts = []
                    while tokens[pos] != "}":
                        alts.append(field("oneof"))
                    take("}")
                    items.append({"label": "oneof_group", "name": oname, "alts": alts})
                elif tokens[pos] in ("optional", "repeated"):
                    items.append(field(take()))
                else:
                    items.append(field("plain"))
            take("}")
            messages.append({"name": name, "items": items})
        else:
            raise SystemExit(f"unexpected {tok!r}")
    return enums, messages


def enum_value_name(enum_name, value):
    prefix = re.sub(r"(?<!^)(?=[A-Z])", "_", enum_name).upper() + "_"
    short = value[len(prefix):] if value.startswith(prefix) else value
    return cpp_name(short.lower())


def cpp_name(name):
    return name + "_" if name in CPP_KEYWORDS else name


def type_of(ftype, enum_names):
    if ftype in SCALARS:
        return SCALARS[ftype]
    if ftype in enum_names:
        return (ftype, "enumeration")
    return (ftype, "message")


def member_type(f, enum_names):
    cpp, kind = type_of(f["type"], enum_names)
    if f["label"] == "map":
        kcpp, _ = type_of(f["key"], enum_names)
        return f"std::map<{kcpp}, {cpp}>"
    if f["label"] == "repeated":
        return f"std::vector<{cpp}>"
    if f["label"] == "optional" or kind == "message":
        return f"std::optional<{cpp}>"
    return cpp


def default_init(f, enum_names):
    cpp, kind = type_of(f["type"], enum_names)
    if f["label"] in ("repeated", "map", "optional") or kind in ("message", "string", "bytes"):
        return ""
    if kind == "enumeration":
        return f" = {cpp}{{}}"
    if cpp == "bool":
        return " = false"
    return " = 0"


def generate(proto_path, namespace):
    with open(proto_path) as fh:
        enums, messages = parse(fh.read())
    enum_names = {e["name"] for e in enums}
    out = [
        f"// Generated from {proto_path.split('/')[-1]} by support/tools/gen_messages.py; do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <map>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <tuple>",
        "#include <variant>",
        "#include <vector>",
        "",
        '#include "support/protobuf.hpp"',
        "",
        f"namespace {namespace} {{",
        "",
    ]
    for e in enums:
        out.append(f"enum class {e['name']} : std::int32_t {{")
        for vname, number in e["values"]:
            out.append(f"    {enum_value_name(e['name'], vname)} = {number},")
        out.append("};")
        out.append("")
    for m in messages:
        name = m["name"]
        out.append(f"struct {name} {{")
        for item in m["items"]:
            if item["label"] == "oneof_group":
                types = ", ".join(type_of(a["type"], enum_names)[0] for a in item["alts"])
                out.append(f"    std::variant<std::monostate, {types}> {item['name']};")
                for i, a in enumerate(item["alts"]):
                    out.append(
                        f"    static constexpr std::size_t {item['name']}_{a['name']} = {i + 1};")
            else:
                out.append(f"    {member_type(item, enum_names)} {cpp_name(item['name'])}"
                           f"{default_init(item, enum_names)};")
        out.append("")
        out.append(f"    bool operator==(const {name}&) const = default;")
        out.append(f'    static constexpr std::string_view proto_name = "{name}";')
        out.append("    static constexpr auto proto_fields() {")
        entries = []
        for item in m["items"]:
            if item["label"] == "oneof_group":
                alts = ", ".join(
                    f'pb::alt<{a["number"]}, K::{type_of(a["type"], enum_names)[1]}>("{a["name"]}")'
                    for a in item["alts"])
                entries.append(f'pb::oneof("{item["name"]}", &{name}::{item["name"]}, {alts})')
            elif item["label"] == "map":
                _, kk = type_of(item["key"], enum_names)
                _, vk = type_of(item["type"], enum_names)
                entries.append(f'pb::map_field<{item["number"]}, K::{kk}, K::{vk}>'
                               f'("{item["name"]}", &{name}::{cpp_name(item["name"])})')
            else:
                _, kind = type_of(item["type"], enum_names)
                entries.append(f'pb::field<{item["number"]}, K::{kind}>'
                               f'("{item["name"]}", &{name}::{cpp_name(item["name"])})')
        if entries:
            out.append("        namespace pb = support::protobuf;")
            out.append("        using K = pb::Kind;")
            out.append("        return std::tuple{")
            for e in entries:
                out.append(f"            {e},")
            out.append("        };")
        else:
            out.append("        return std::tuple{};")
        out.append("    }")
        out.append("};")
        out.append("")
    out.append(f"}}  // namespace {namespace}")
    out.append("")
    # The repository's clang-format style, so that formatting the tree leaves the file alone.
    return subprocess.run(["clang-format", "--assume-filename=messages.hpp"],
                          input="\n".join(out), capture_output=True, text=True,
                          check=True, cwd=proto_path.rsplit("/", 1)[0] if "/" in proto_path
                          else ".").stdout


def main(argv):
    check = argv[1:2] == ["--check"]
    args = argv[2:] if check else argv[1:]
    if len(args) != 3:
        raise SystemExit(__doc__)
    proto, namespace, output = args
    text = generate(proto, namespace)
    if check:
        with open(output) as fh:
            if fh.read() != text:
                raise SystemExit(f"{output} is stale: run support/tools/gen_messages.py again")
        return
    with open(output, "w") as fh:
        fh.write(text)


if __name__ == "__main__":
    main(sys.argv)
