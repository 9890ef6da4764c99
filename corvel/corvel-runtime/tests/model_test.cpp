#include "runtime_test_support.hpp"

#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/native.hpp>
#include <corvel_runtime/session.hpp>

#include <fstream>
#include <sstream>

#include <support/json.hpp>

namespace {

using namespace corvel_runtime;
using corvel_runtime_test::fixture;
using native::StageModel;

const support::json::Value& fixtures() {
    static const support::json::Value v =
        *support::json::parse(support::testing::read_file(fixture("fixtures.json")));
    return v;
}
std::string fixture_path(std::string_view key) {
    return std::string(fixtures().as_object().find(key)->as_string());
}
std::string format_path(std::string_view format) {
    return std::string(
        fixtures().as_object().find("formats")->as_object().find(format)->as_string());
}

config::RuntimeConfig cfg(uint32_t start = 0, uint32_t end = 4) {
    config::RuntimeConfig c;
    c.layer_start = start;
    c.layer_end = end;
    c.ctx_size = 256;
    c.lane_count = 1;
    c.n_batch = 64;
    c.n_ubatch = 64;
    return c;
}

// Routes native log lines and notes into a fresh file for the length of a test.
struct NoteFile {
    support::testing::TempDir dir;
    std::filesystem::path path = dir.path() / "corvel-native.log";
    NoteFile() { EXPECT_TRUE(logging::redirect_native_logs_to_file(path).has_value()); }
    ~NoteFile() { logging::suppress_native_logs(); }
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        std::istringstream in(support::testing::read_file(path));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("tarnet: ", 0) == 0) out.push_back(line.substr(8));
        return out;
    }
};

class StageModelTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel_runtime_test::load_standin(); }
};

TEST_F(StageModelTest, OpenWritesBeginAndOutcomeNotes) {
    NoteFile log;
    const auto path = fixture_path("scripted");
    auto model = StageModel::open_path_with_optional_event_queue(path, cfg());
    ASSERT_TRUE(model.has_value()) << model.error().alternate();
    const auto notes = log.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "corvel_model_open begin path=" + path + " " + cfg().native_log_summary());
    EXPECT_EQ(notes[1], "corvel_model_open returned status=Ok");
    ASSERT_TRUE(model->memory_profile().has_value());
    EXPECT_EQ(model->memory_profile()->kind, native::ModelStateKind::Dense);
    EXPECT_TRUE(model->terminal_stage());
}

TEST_F(StageModelTest, FailedOpenCarriesTheRuntimeErrorLines) {
    NoteFile log;
    const auto path = fixture("tiny-00002-of-00003.gguf");  // a shard without the header keys
    auto model = StageModel::open_path_with_optional_event_queue(path, cfg());
    ASSERT_FALSE(model.has_value());
    const auto& e = model.error();
    EXPECT_EQ(e.display().rfind("ModelError: ", 0), 0u) << e.display();
    ASSERT_EQ(e.causes().size(), 1u) << e.alternate();
    EXPECT_NE(e.causes()[0].find("llama_model_load: error loading model"), std::string::npos);
    const auto notes = log.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1], "corvel_model_open returned status=ModelError error=" + e.alternate());
}

TEST_F(StageModelTest, ConversionFailuresStopBeforeTheNativeCall) {
    NoteFile log;
    struct Case {
        std::string path;
        config::RuntimeConfig config;
        std::string error;
    } cases[] = {
        {std::string("/models/a\0b.gguf", 16), cfg(), "model path contains an interior NUL byte"},
        {fixture_path("scripted"), cfg(3, 3), "layer_start must be less than layer_end"},
    };
    for (const auto& c : cases) {
        auto m = StageModel::open_path_with_optional_event_queue(c.path, c.config);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().display(), c.error);
    }
    for (const auto& n : log.notes())
        EXPECT_NE(n.find(" begin "), std::string::npos) << n;
    auto parts = StageModel::open_parts_with_optional_event_queue(
        {fixture_path("scripted"), std::string("x\0y", 3)}, cfg());
    EXPECT_EQ(parts.error().display(), "part path contains an interior NUL byte");
}

TEST_F(StageModelTest, OpenEventsReachTheQueue) {
    ASSERT_TRUE(native::model_open_events_supported());
    struct Case {
        std::string path;
        std::vector<uint32_t> codes;
        bool ok;
    } cases[] = {{format_path("f32"), {1, 2, 4}, true}, {fixture("missing.gguf"), {1, 5}, false}};
    for (const auto& c : cases) {
        NoteFile log;
        auto queue = native::ModelOpenEventQueue::create(7);
        auto m = StageModel::open_path_with_optional_event_queue(c.path, cfg(), queue);
        EXPECT_EQ(m.has_value(), c.ok) << c.path;
        std::vector<runtime_events::NativeEventRecord> records;
        EXPECT_EQ(queue->drain(records, 100), c.codes.size());
        std::vector<uint32_t> codes;
        for (const auto& r : records)
            codes.push_back(r.code());
        EXPECT_EQ(codes, c.codes) << c.path;
        EXPECT_EQ(queue->dropped(), 0u);
        EXPECT_EQ(queue->rejected(), 0u);
        EXPECT_EQ(log.notes().at(0).rfind("corvel_model_open_with_events begin path=", 0), 0u);
    }
}

TEST_F(StageModelTest, PartsOpenAndSafetensorsSources) {
    NoteFile log;
    std::vector<std::filesystem::path> shards;
    for (const auto& s : fixtures().as_object().find("shards")->as_array())
        shards.emplace_back(std::string(s.as_string()));
    auto m = StageModel::open_parts_with_optional_event_queue(shards, cfg());
    ASSERT_TRUE(m.has_value()) << m.error().alternate();
    EXPECT_EQ(log.notes().at(0).rfind("corvel_model_open_from_parts begin parts="
                                          + shards[0].string() + "," + shards[1].string() + ",",
                                      0),
              0u);

    for (const char* name : {"config.json", "model.safetensors"})
        std::ofstream(log.dir.path() / name) << "{}";
    auto queue = native::ModelOpenEventQueue::create(1);
    auto st = StageModel::open_path_with_optional_event_queue(log.dir.path(), cfg(), queue);
    ASSERT_FALSE(st.has_value());
    std::vector<runtime_events::NativeEventRecord> records;
    EXPECT_EQ(queue->drain(records, 10), 0u);
    EXPECT_EQ(log.notes().back(),
              "SafeTensors source loading does not yet emit native model-open events");
}

TEST_F(StageModelTest, BoundariesOfSlicesAndWholeModels) {
    auto whole = StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg()).value();
    EXPECT_FALSE(whole.input_activation_boundary().has_value());
    EXPECT_FALSE(whole.output_activation_boundary().has_value());
    auto first =
        StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg(0, 2)).value();
    auto second =
        StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg(2, 4)).value();
    const auto out = first.output_activation_boundary();
    const auto in = second.input_activation_boundary();
    ASSERT_TRUE(out && in);
    EXPECT_EQ(*out, *in);
    EXPECT_FALSE(first.input_activation_boundary().has_value());
    EXPECT_TRUE(out->validate_transport_types().has_value());
    const auto n_embd = fixtures().as_object().find("n_embd")->as_u64();
    EXPECT_EQ(out->primary_token_width("output").value(), static_cast<int32_t>(n_embd));
    EXPECT_EQ(out->payload_bytes_hint("output", 3).value(),
              std::optional<uint64_t>(3 * n_embd * 4));
}

TEST_F(StageModelTest, WorkloadEogAndSpeech) {
    struct Case {
        std::string path;
        native::ModelWorkload workload;
    } cases[] = {{format_path("f32"), native::ModelWorkload::CausalGeneration},
                 {fixture_path("embedding"), native::ModelWorkload::Embedding}};
    for (const auto& c : cases) {
        auto m = StageModel::open_path_with_optional_event_queue(c.path, cfg()).value();
        auto info = m.workload_info();
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->workload, c.workload);
        EXPECT_FALSE(m.supports_speech_synthesis());
    }
    auto m =
        StageModel::open_path_with_optional_event_queue(fixture_path("scripted"), cfg()).value();
    const auto eog = static_cast<int32_t>(fixtures().as_object().find("eog_token")->as_u64());
    EXPECT_EQ(m.token_is_eog(eog).value(), true);
    EXPECT_EQ(m.token_is_eog(eog - 100).value(), false);
    EXPECT_FALSE(m.token_is_eog(-5).has_value());
}

TEST_F(StageModelTest, ReaderKeepsTheModelAlive) {
    std::optional<native::StageModelReader> reader;
    {
        auto m = StageModel::open_path_with_optional_event_queue(fixture_path("scripted"), cfg())
                     .value();
        reader = m.reader();
    }
    auto ids = reader->tokenize("Hello", false);
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    EXPECT_EQ(reader->detokenize_bytes(*ids).value(), "Hello");
}

TEST(ModelOpenEventQueue, ValidatesAndBoundsRecords) {
    auto queue = native::ModelOpenEventQueue::create(3);
    corvel_native_event ev{};
    ev.version = 1;
    ev.size = 112;
    ev.code = 2;
    for (size_t i = 0; i < native::ModelOpenEventQueue::kCapacity + 1; ++i)
        native::model_open_event_trampoline(&ev, queue.get());
    EXPECT_EQ(queue->dropped(), 1u);
    struct Bad {
        uint32_t version, size, strict;
        uint64_t text_len;
    } bad[] = {{2, 112, 0, 0}, {1, 111, 0, 0}, {1, 112, 8, 0}, {1, 112, 0, 1048577}};
    for (const auto& b : bad) {
        corvel_native_event e{};
        e.version = b.version;
        e.size = b.size;
        e.strict_class = b.strict;
        e.text_len = b.text_len;
        native::model_open_event_trampoline(&e, queue.get());
    }
    native::model_open_event_trampoline(nullptr, queue.get());
    native::model_open_event_trampoline(&ev, nullptr);
    EXPECT_EQ(queue->rejected(), 5u);
    std::vector<runtime_events::NativeEventRecord> out;
    EXPECT_EQ(queue->drain(out, 10), 10u);
    EXPECT_EQ(queue->drain(out, 5000), native::ModelOpenEventQueue::kCapacity - 10);
    EXPECT_EQ(queue->drain(out, 10), 0u);
}

TEST(NativeEventRecord, CopiesTextAndTail) {
    const std::string text(300, 'x');
    corvel_native_event ev{};
    ev.version = 1;
    ev.size = 144;
    ev.code = 305;
    ev.strict_class = 7;
    ev.text = text.c_str();
    ev.text_len = text.size();
    ev.tail[3] = 99;
    auto r = runtime_events::NativeEventRecord::from_raw_ptr(&ev);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code(), 305u);
    EXPECT_EQ(r->text_length, 256u);
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->tail_mask, 0b1111);
    EXPECT_EQ(r->tail[3], 99u);
    ev.size = 112;
    auto short_record = runtime_events::NativeEventRecord::from_raw_ptr(&ev);
    EXPECT_EQ(short_record->tail_mask, 0);
    EXPECT_EQ(short_record->tail[3], 0u);
}

}  // namespace

namespace {

TEST(RuntimeEvent, ConversionOfCodesUnitsAndClasses) {
    const struct {
        uint32_t code;
        size_t index;
    } codes[] = {{1, 0}, {5, 4}, {100, 5}, {305, 20}, {308, 23}, {504, 33}, {205, 34}, {0, 34}};
    for (const auto& c : codes)
        EXPECT_EQ(runtime_events::event_kind_index(c.code), c.index) << c.code;

    corvel_native_event ev{};
    ev.version = 1;
    ev.size = 112;
    ev.code = 205;
    ev.emitter = 9;
    ev.progress_unit = 5;
    ev.class_value = 3;
    ev.class_value2 = 11;
    ev.value20 = 20;
    ev.values24[5] = 55;
    ev.value72 = 72;
    ev.value92 = 92;
    const auto e =
        runtime_events::to_event(runtime_events::NativeEventRecord::from_raw_ptr(&ev).value());
    EXPECT_EQ(e.kind_index, runtime_events::kUnknownEventKind);
    EXPECT_EQ(e.code, 205u);
    EXPECT_EQ(e.emitter, runtime_events::RuntimeEventEmitterKind::Other);
    EXPECT_EQ(e.emitter_raw, 9u);
    EXPECT_EQ(e.progress_unit, runtime_events::RuntimeEventProgressUnit::Unknown);
    EXPECT_EQ(e.progress_unit_raw, 5u);
    EXPECT_EQ(e.class_index, 2u);
    EXPECT_EQ(e.class2_index, 8u);
    EXPECT_EQ(e.value20, 20u);
    EXPECT_EQ(e.values24[5], 55u);
    EXPECT_EQ(e.value72, 72u);
    EXPECT_EQ(e.value92, 92u);
    EXPECT_FALSE(e.tail[0].has_value());
}

TEST_F(StageModelTest, ProcessReporterSeesModelOpens) {
    ASSERT_TRUE(runtime_events::install_runtime_event_reporter());
    EXPECT_TRUE(runtime_events::runtime_event_reporter_installed());
    std::vector<runtime_events::NativeEventRecord> stale;
    runtime_events::drain_runtime_events(stale, 100000);
    auto m = StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg());
    ASSERT_TRUE(m.has_value());
    std::vector<runtime_events::NativeEventRecord> records;
    runtime_events::drain_runtime_events(records, 100);
    std::vector<uint32_t> codes;
    for (const auto& r : records)
        codes.push_back(r.code());
    EXPECT_EQ(codes, (std::vector<uint32_t>{1, 2, 4}));
    corvel_ffi::dynamic::corvel_clear_runtime_event_reporter();
}

}  // namespace
