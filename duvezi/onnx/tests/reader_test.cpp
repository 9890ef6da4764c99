// The model reader: wire primitives, tensors, graph fields and the refusal messages.
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"
#include "zizir/graph.h"

namespace {

using namespace zizir::detail;
using namespace zztest;

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

std::string ModelError(const Bytes& b) {
    return ErrorOf([&] { (void)ReadModelBytes(b); });
}

std::string TensorError(const Bytes& b) {
    return ErrorOf([&] {
        std::string name;
        (void)ParseTensor(b, name);
    });
}

// A minimal valid graph (one Relu, one output) wrapped in field 7.
Bytes ValidGraph() {
    Bytes g;
    PutLen(g, 1, NodeProto("Relu", {"x"}, {"y"}));
    PutLen(g, 11, ValueInfo("x"));
    PutLen(g, 12, ValueInfo("y"));
    return g;
}

Bytes WithGraph(const Bytes& extra_graph_fields) {
    Bytes g = ValidGraph();
    g.insert(g.end(), extra_graph_fields.begin(), extra_graph_fields.end());
    Bytes m;
    PutLen(m, 7, g);
    return m;
}

struct MalformedCase {
    const char* what;
    Bytes bytes;
    const char* message;
};

Bytes Raw(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

std::vector<MalformedCase> MalformedModels() {
    std::vector<MalformedCase> cases;
    cases.push_back({"empty file", {}, "zuzar ONNX: model has no executable graph"});
    {
        Bytes g;
        PutLen(g, 5, FloatTensor("w", {1}, {1.0f}));
        PutLen(g, 12, ValueInfo("w"));
        Bytes m;
        PutLen(m, 7, g);
        cases.push_back(
            {"initialisers but no nodes", m, "zuzar ONNX: model has no executable graph"});
    }
    {
        Bytes g;
        PutLen(g, 1, NodeProto("Relu", {"x"}, {"y"}));
        Bytes m;
        PutLen(m, 7, g);
        cases.push_back({"no declared outputs", m, "zuzar ONNX: model has no executable graph"});
    }
    cases.push_back({"varint past the end", Raw({0x08, 0x80}), "zuzar ONNX: truncated protobuf"});
    cases.push_back({"eleven-byte varint",
                     Raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}),
                     "zuzar ONNX: protobuf varint overflow"});
    cases.push_back(
        {"length beyond message", Raw({0x3a, 0x05, 0x00}), "zuzar ONNX: truncated byte field"});
    cases.push_back(
        {"group wire type 3", Raw({0x1b}), "zuzar ONNX: unsupported protobuf wire type"});
    cases.push_back(
        {"group wire type 4", Raw({0x1c}), "zuzar ONNX: unsupported protobuf wire type"});
    cases.push_back({"wire type 6", Raw({0x1e}), "zuzar ONNX: unsupported protobuf wire type"});
    cases.push_back({"short fixed64", Raw({0x19, 1, 2, 3}), "zuzar ONNX: truncated fixed64"});
    cases.push_back({"short fixed32", Raw({0x1d, 1, 2}), "zuzar ONNX: truncated fixed32"});
    auto node_with_attr = [](const Bytes& attr_body) {
        Bytes a;
        PutStr(a, 1, "alpha");
        a.insert(a.end(), attr_body.begin(), attr_body.end());
        Bytes n;
        PutStr(n, 1, "x");
        PutStr(n, 2, "z");
        PutStr(n, 4, "Relu");
        PutLen(n, 5, a);
        Bytes g;
        PutLen(g, 1, n);
        return WithGraph(g);
    };
    {
        Bytes body;
        PutInt(body, 2, 5);  // f as a varint
        cases.push_back(
            {"float attribute as varint", node_with_attr(body), "zuzar ONNX: bad float attribute"});
    }
    {
        Bytes body;
        PutKey(body, 2, 5);
        body.push_back(1);
        cases.push_back(
            {"float attribute cut short", node_with_attr(body), "zuzar ONNX: truncated fixed32"});
    }
    {
        Bytes body;
        PutInt(body, 7, 3);
        cases.push_back(
            {"floats as varint", node_with_attr(body), "zuzar ONNX: bad floats attribute"});
    }
    {
        Bytes body;
        PutLen(body, 7, Raw({1, 2, 3, 4, 5}));
        cases.push_back({"packed floats of 5 bytes", node_with_attr(body),
                         "zuzar ONNX: malformed packed floats"});
    }
    {
        Bytes body;
        PutFixed32(body, 8, 1.0f);
        cases.push_back(
            {"ints as fixed32", node_with_attr(body), "zuzar ONNX: bad ints attribute"});
    }
    return cases;
}

TEST(ModelReader, RefusesMalformedFilesWithTheirMessage) {
    for (const auto& c : MalformedModels()) {
        EXPECT_EQ(ModelError(c.bytes), c.message) << c.what;
    }
}

TEST(ModelReader, MissingFileNamesThePath) {
    EXPECT_EQ(ErrorOf([] { (void)ParseModel("/nonexistent/dir/model.onnx"); }),
              "zuzar ONNX: cannot open /nonexistent/dir/model.onnx");
}

// A link to /dev/zero once read 4 GB before failing; devices, directories and files beyond any
// real model are refused from their metadata.
TEST(ModelReader, RefusesDevicesDirectoriesAndHugeFiles) {
    const std::string dir = TempDir();
    const std::string zero = dir + "/zero.onnx";
    std::filesystem::remove(zero);
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string huge = WriteFile("huge.onnx", {});
    std::filesystem::resize_file(huge, kMaxModelBytes + 1);
    const struct {
        std::string path, suffix;
    } cases[] = {
        {zero, ": not a regular file"}, {dir, ": not a regular file"}, {huge, ": too large"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { (void)ParseModel(c.path); }),
                  "zuzar ONNX: cannot open " + c.path + c.suffix);
    }
    std::filesystem::remove(huge);
}

TEST(ModelReader, TenByteVarintTakesOnlyTheLowBitOfTheLastByte) {
    struct Case {
        int last;
        std::uint64_t expected;
    } cases[] = {{0x01, 0x8000000000000000ULL | 0x7f}, {0x02, 0x7f}, {0x00, 0x7f}};
    for (const auto& c : cases) {
        Bytes b = Raw({0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
        b.push_back(static_cast<std::uint8_t>(c.last));
        Reader r{b.data(), b.size(), 0};
        EXPECT_EQ(r.Varint(), c.expected) << c.last;
        EXPECT_EQ(r.pos, 10u);
    }
}

TEST(ModelReader, PackedIntsReinterpretsAsSigned) {
    Bytes b;
    PutVarint(b, 3);
    PutVarint(b, static_cast<std::uint64_t>(-1));
    PutVarint(b, 300);
    EXPECT_EQ(PackedInts(b), (std::vector<std::int64_t>{3, -1, 300}));
    EXPECT_TRUE(PackedInts({}).empty());
}

struct TensorCase {
    const char* what;
    Bytes bytes;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
    const char* error;  // nullptr when it decodes
};

Bytes TensorWith(std::initializer_list<Bytes> fields) {
    return Cat(fields);
}
Bytes Dims(std::initializer_list<std::int64_t> d) {
    Bytes b;
    for (auto x : d)
        PutInt(b, 1, x);
    return b;
}
Bytes Type(int t) {
    Bytes b;
    PutInt(b, 2, t);
    return b;
}
Bytes RawData(std::size_t n, std::uint8_t fill = 0) {
    Bytes b;
    PutLen(b, 9, Bytes(n, fill));
    return b;
}
Bytes RawInt64(std::initializer_list<std::int64_t> v) {
    Bytes raw;
    for (auto x : v) {
        for (int i = 0; i < 8; ++i)
            raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(x) >> (8 * i)));
    }
    Bytes b;
    PutLen(b, 9, raw);
    return b;
}

std::vector<TensorCase> TensorCases() {
    std::vector<TensorCase> c;
    c.push_back({"float [2,3] with 24 raw bytes",
                 TensorWith({Dims({2, 3}), Type(1), RawData(24)}),
                 {2, 3},
                 std::vector<float>(6, 0.0f),
                 nullptr});
    c.push_back({"float raw of 25 bytes",
                 TensorWith({Dims({2, 3}), Type(1), RawData(25)}),
                 {},
                 {},
                 "zuzar ONNX: bad raw float data"});
    c.push_back({"float raw of 20 bytes",
                 TensorWith({Dims({2, 3}), Type(1), RawData(20)}),
                 {},
                 {},
                 "zuzar ONNX: initializer size mismatch"});
    c.push_back({"int64 shape vector",
                 TensorWith({Dims({4}), Type(7), RawInt64({1, 3, 48, -1})}),
                 {4},
                 {1, 3, 48, -1},
                 nullptr});
    c.push_back({"int64 maximum becomes 2^63",
                 TensorWith({Dims({1}), Type(7), RawInt64({INT64_MAX})}),
                 {1},
                 {9.223372036854775808e18f},
                 nullptr});
    {
        Bytes f;
        PutInt(f, 5, -1);  // ten-byte varint of -1 in int32_data
        c.push_back({"int32 data -1", TensorWith({Dims({1}), Type(6), f}), {1}, {-1.0f}, nullptr});
        c.push_back({"int64 through int32_data",
                     TensorWith({Dims({1}), Type(7), f}),
                     {1},
                     {-1.0f},
                     nullptr});
    }
    {
        Bytes f;
        PutFixed32(f, 4, 2.5f);
        c.push_back({"scalar with one float", TensorWith({Type(1), f}), {}, {2.5f}, nullptr});
    }
    c.push_back({"scalar without data",
                 TensorWith({Type(1)}),
                 {},
                 {},
                 "zuzar ONNX: initializer size mismatch"});
    c.push_back({"external data (no fields)",
                 TensorWith({Dims({3}), Type(1)}),
                 {},
                 {},
                 "zuzar ONNX: initializer size mismatch"});
    c.push_back({"external data with a zero extent",
                 TensorWith({Dims({3, 0}), Type(1)}),
                 {3, 0},
                 {},
                 nullptr});
    c.push_back({"float16",
                 TensorWith({Dims({1}), Type(10), RawData(2)}),
                 {},
                 {},
                 "zuzar ONNX: unsupported initializer data type 10"});
    c.push_back({"double",
                 TensorWith({Dims({1}), Type(11), RawData(8)}),
                 {},
                 {},
                 "zuzar ONNX: unsupported initializer data type 11"});
    c.push_back({"no data type",
                 TensorWith({Dims({1}), RawData(4)}),
                 {},
                 {},
                 "zuzar ONNX: unsupported initializer data type 0"});
    c.push_back({"int32 raw of 6 bytes",
                 TensorWith({Dims({1}), Type(6), RawData(6)}),
                 {},
                 {},
                 "zuzar ONNX: bad raw integer data"});
    c.push_back({"int64 raw of 12 bytes",
                 TensorWith({Dims({1}), Type(7), RawData(12)}),
                 {},
                 {},
                 "zuzar ONNX: bad raw integer data"});
    c.push_back({"negative extent",
                 TensorWith({Dims({-2}), Type(1)}),
                 {},
                 {},
                 "zuzar ONNX: invalid tensor shape"});
    c.push_back({"overflowing extents",
                 TensorWith({Dims({1LL << 40, 1LL << 40}), Type(1)}),
                 {},
                 {},
                 "zuzar ONNX: invalid tensor shape"});
    {
        Bytes f;
        PutFixed32(f, 1, 1.0f);
        c.push_back({"dims as fixed32", TensorWith({f}), {}, {}, "zuzar ONNX: bad tensor dims"});
    }
    {
        Bytes f;
        PutInt(f, 4, 1);
        c.push_back({"float data as varint",
                     TensorWith({Type(1), f}),
                     {},
                     {},
                     "zuzar ONNX: bad tensor float data"});
    }
    {
        Bytes f;
        PutLen(f, 4, Bytes(6, 0));
        c.push_back({"packed floats of 6 bytes",
                     TensorWith({Type(1), f}),
                     {},
                     {},
                     "zuzar ONNX: malformed packed floats"});
    }
    {
        Bytes f;
        PutKey(f, 4, 5);
        f.push_back(0);
        c.push_back({"float data cut short",
                     TensorWith({Type(1), f}),
                     {},
                     {},
                     "zuzar ONNX: truncated fixed32"});
    }
    {
        Bytes f;
        PutFixed32(f, 7, 1.0f);
        c.push_back({"int64 data as fixed32",
                     TensorWith({Type(7), f}),
                     {},
                     {},
                     "zuzar ONNX: bad tensor integer data"});
    }
    return c;
}

TEST(TensorDecoding, TableOfTensorProtos) {
    for (const auto& c : TensorCases()) {
        if (c.error) {
            EXPECT_EQ(TensorError(c.bytes), c.error) << c.what;
            continue;
        }
        std::string name = "unchanged";
        Tensor t = ParseTensor(c.bytes, name);
        EXPECT_EQ(t.shape, c.shape) << c.what;
        EXPECT_EQ(std::vector<float>(t.data.begin(), t.data.end()), c.values) << c.what;
        EXPECT_EQ(name, "unchanged") << c.what;
    }
}

TEST(ModelReader, GraphFieldsAndFirstWins) {
    Bytes g;
    PutLen(g, 1,
           NodeProto("Conv", {"X", "", "W"}, {"Y"}, "conv0",
                     {AttrI("axis", 1), AttrI("axis", 7), AttrS("auto_pad", "SAME_UPPER")}));
    PutLen(g, 5, FloatTensor("W", {1}, {3.0f}));
    PutLen(g, 5, FloatTensor("W", {2}, {4.0f, 5.0f}));
    PutLen(g, 11, ValueInfo("X"));
    PutLen(g, 12, ValueInfo("Y"));
    Bytes m;
    PutLen(m, 7, g);
    GraphData graph = ReadModelBytes(m);
    ASSERT_EQ(graph.nodes.size(), 1u);
    const Node& n = graph.nodes[0];
    EXPECT_EQ(n.inputs, (std::vector<std::string>{"X", "", "W"}));
    EXPECT_EQ(n.name, "conv0");
    EXPECT_EQ(n.attributes.at("axis").i, 1);
    EXPECT_EQ(n.attributes.at("auto_pad").s, "SAME_UPPER");
    EXPECT_EQ(graph.initializers.at("W").data.size(), 1u);
    EXPECT_EQ(graph.opset, 0);
}

TEST(ModelReader, OpsetImportsOnlyFromTheEmptyDomain) {
    struct Case {
        const char* domain;
        int version;
        int expected;
    } cases[] = {{"ai.onnx", 13, 0}, {"", 13, 13}, {"com.microsoft", 1, 0}};
    for (const auto& c : cases) {
        Bytes op;
        PutStr(op, 1, c.domain);
        PutInt(op, 2, c.version);
        Bytes m = WithGraph({});
        PutLen(m, 8, op);
        EXPECT_EQ(ReadModelBytes(m).opset, c.expected) << c.domain;
    }
}

TEST(ModelReader, TwoGraphFieldsAreMerged) {
    Bytes g2;
    PutLen(g2, 1, NodeProto("Sigmoid", {"y"}, {"z"}));
    PutLen(g2, 12, ValueInfo("z"));
    Bytes m = WithGraph({});
    PutLen(m, 7, g2);
    GraphData graph = ReadModelBytes(m);
    ASSERT_EQ(graph.nodes.size(), 2u);
    EXPECT_EQ(graph.nodes[1].op_type, "Sigmoid");
    EXPECT_EQ(graph.outputs, (std::vector<std::string>{"y", "z"}));
}

TEST(ModelReader, AttributeListsAcceptSingleAndPackedForms) {
    Bytes a;
    PutStr(a, 1, "vals");
    PutFixed32(a, 7, 1.5f);
    Bytes packed;
    for (float f : {2.0f, 3.0f}) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i)
            packed.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    PutLen(a, 7, packed);
    PutInt(a, 8, 4);
    Bytes pi;
    PutVarint(pi, 5);
    PutVarint(pi, static_cast<std::uint64_t>(-6));
    PutLen(a, 8, pi);
    Bytes n;
    PutStr(n, 1, "x");
    PutStr(n, 2, "y");
    PutStr(n, 4, "Relu");
    PutLen(n, 5, a);
    Bytes g;
    PutLen(g, 1, n);
    PutLen(g, 12, ValueInfo("y"));
    Bytes m;
    PutLen(m, 7, g);
    GraphData graph = ReadModelBytes(m);
    const Attribute& at = graph.nodes[0].attributes.at("vals");
    EXPECT_EQ(at.floats, (std::vector<float>{1.5f, 2.0f, 3.0f}));
    EXPECT_EQ(at.ints, (std::vector<std::int64_t>{4, 5, -6}));
}

// Byte-level mutations of a small valid model: each must load or fail with the reader's
// own error (under the sanitizers a stray read or write would abort the test).
TEST(ModelReader, MutatedModelsLoadOrFailCleanly) {
    GraphSpec spec;
    spec.nodes = {
        NodeProto("Conv", {"x", "w", "b"}, {"c"}, "conv", {AttrInts("pads", {1, 1, 1, 1})}),
        NodeProto("Constant", {}, {"k"}, "", {AttrT("value", FloatTensor("", {1}, {2.0f}))}),
        NodeProto("Mul", {"c", "k"}, {"m"}), NodeProto("Identity", {"m"}, {"i"}),
        NodeProto("Softmax", {"i"}, {"y"}, "", {AttrI("axis", 1)})};
    spec.initializers = {FloatTensor("w", {2, 1, 3, 3}, Pattern(18, 1)),
                         FloatTensor("b", {2}, {0.5f, -0.5f})};
    spec.inputs = {"x", "w"};
    spec.outputs = {"y"};
    const Bytes model = ModelProto(spec);
    ASSERT_NO_THROW(ReadModelBytes(model));
    std::uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int loaded = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes m = model;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = next() % m.size();
            switch (next() % 3) {
                case 0:
                    m[at] = static_cast<std::uint8_t>(next());
                    break;
                case 1:
                    m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    m.insert(m.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<std::uint8_t>(next()));
            }
            if (m.empty()) break;
        }
        try {
            GraphData g = ReadModelBytes(m);
            RunPassPipeline(g, "mutated");
            ++loaded;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("zuzar ONNX: ", 0), 0u) << e.what();
            ++refused;
        } catch (const std::bad_alloc&) {
            ++refused;  // a mutated length asked for more memory than there is
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

TEST(ModelReader, RealModelsLoad) {
    for (const char* file : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                             "ch_ppocr_mobile_v2.0_cls_infer.onnx"}) {
        const std::string path = ModelPath(file);
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "OCR models not in " << CacheDir() << " (run ./dev setup)";
        GraphData g = ParseModel(path);
        EXPECT_EQ(g.inputs, std::vector<std::string>{"x"}) << file;
        EXPECT_EQ(g.outputs.size(), 1u) << file;
        for (const Node& n : g.nodes) {
            EXPECT_NE(n.op_type, "Constant") << file;
            EXPECT_NE(n.op_type, "Identity") << file;
        }
    }
}

}  // namespace
