#include "runtime_test_support.hpp"

#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/native.hpp>

#include "support/utf8.hpp"

#include <thread>

namespace {

using namespace corvel_runtime;
namespace dyn = corvel_ffi::dynamic;

// A real error object from the runtime: opening a file that does not exist.
corvel_error* runtime_error_object() {
    corvel_runtime_config cfg{};
    cfg.layer_end = 1;
    cfg.ctx_size = 16;
    cfg.lane_count = 1;
    corvel_model* model = nullptr;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_model_open("/nonexistent/model.gguf", &cfg, &model, &err);
    EXPECT_NE(st, CORVEL_OK);
    EXPECT_NE(err, nullptr);
    return err;
}

TEST(EnsureOk, ReleasesTheErrorObjectOnSuccessAndFailure) {
    corvel_runtime_test::load_standin();
    // Leak and double-free detection of the sanitized build checks the release.
    EXPECT_TRUE(native::ensure_ok(CORVEL_OK, runtime_error_object()).has_value());
    auto failed = native::ensure_ok(CORVEL_IO_ERROR, runtime_error_object());
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().native().has_value());
    EXPECT_EQ(failed.error().native()->status, CORVEL_IO_ERROR);
    EXPECT_FALSE(failed.error().native()->message.empty());
    EXPECT_EQ(failed.error().display().rfind("IoError: ", 0), 0u) << failed.error().display();
}

TEST(EnsureOk, StatusWithoutDetailHasReadableText) {
    const struct {
        corvel_status status;
        const char* text;
    } cases[] = {
        {CORVEL_INVALID_ARGUMENT, "InvalidArgument: native runtime returned no error detail"},
        {CORVEL_ERROR, "Error: native runtime returned no error detail"},
        {CORVEL_RUNTIME_ERROR, "RuntimeError: native runtime returned no error detail"},
    };
    for (const auto& c : cases) {
        auto r = native::ensure_ok(c.status, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(Utf8, InvalidBytesAreReplacedNotRejected) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::utf8::lossy(c.in), c.out) << c.in;
}

TEST(DebugQuote, EscapesLikeADebugPrint) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"q7", "\"q7\""},
        {"a\"b", "\"a\\\"b\""},
        {"line\nnext", "\"line\\nnext\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("x\0y", 3), "\"x\\0y\""},
        {"\x01", "\"\\u{1}\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error::debug_quote(c.in), c.out);
}

TEST(CStrings, InteriorNulIsRefusedWithTheLabel) {
    const struct {
        std::string text;
        const char* label;
        std::optional<std::string> error;
    } cases[] = {
        {"/models/a.gguf", "model path", std::nullopt},
        {"/models/\xff\xfe.gguf", "model path", std::nullopt},  // not UTF-8, still a path
        {std::string("/models/a\0b.gguf", 16), "model path",
         "model path contains an interior NUL byte"},
        {std::string("x\0", 2), "part path", "part path contains an interior NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = native::path_to_cstring(std::filesystem::path(c.text), c.label);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.text);
        }
    }
    EXPECT_FALSE(native::optional_c_string(std::nullopt, "x").value().has_value());
    EXPECT_EQ(native::optional_c_string(std::string("ok"), "x").value(), "ok");
    EXPECT_EQ(native::optional_c_string(std::string("a\0b", 3), "projector path").error().display(),
              "projector path contains an interior NUL byte");
}

TEST(CStrings, I32Range) {
    EXPECT_EQ(native::to_i32(2147483647u, "ctx_size").value(), 2147483647);
    EXPECT_EQ(native::to_i32(2147483648u, "ctx_size").error().display(), "ctx_size exceeds i32");
}

TEST(NativeErrorLines, FirstFourLinesBecomeTheCause) {
    native::clear_last_native_error();
    for (int i = 1; i <= 5; ++i)
        native::record_native_error_line("line " + std::to_string(i));
    auto e = native::with_last_native_error(error::Error("ModelError: open failed"));
    EXPECT_EQ(e.display(), "ModelError: open failed");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "line 1; line 2; line 3; line 4");
    EXPECT_EQ(e.alternate(), "ModelError: open failed: line 1; line 2; line 3; line 4");
    // The list was taken: a second call returns the error unchanged.
    auto again = native::with_last_native_error(error::Error("other").with_cause("deeper"));
    EXPECT_EQ(again.alternate(), "other: deeper");
}

TEST(NativeErrorLines, AreKeptPerThread) {
    native::clear_last_native_error();
    native::record_native_error_line("mine");
    std::thread([] { native::record_native_error_line("theirs"); }).join();
    EXPECT_EQ(native::with_last_native_error(error::Error("e")).causes().at(0), "mine");
}

TEST(NativeLogRouting, ErrorLinesAndFileWrites) {
    support::testing::TempDir dir;
    const auto file = dir.path() / "corvel-native.log";
    ASSERT_TRUE(logging::redirect_native_logs_to_file(file).has_value());
    native::clear_last_native_error();
    logging::write_native_log(4, nullptr, nullptr);
    logging::write_native_log(4, "  \t\n", nullptr);
    logging::write_native_log(2, "info line\n", nullptr);
    logging::write_native_log(4, "  failed to load \xff tensor \n", nullptr);
    logging::write_native_log_note_with_mask("two\r\nwords", logging::kMaskModel);
    logging::clear_native_log_output();
    logging::write_native_log_note_with_mask("after close", logging::kMaskModel);

    EXPECT_EQ(support::testing::read_file(file),
              "  \t\ninfo line\n  failed to load \xff tensor \ntarnet: two  words\n");
    auto e = native::with_last_native_error(error::Error("x"));
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "failed to load \xEF\xBF\xBD tensor");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(NativeLogRouting, RedirectingAgainMovesLaterLinesToTheNewFile) {
    support::testing::TempDir dir;
    ASSERT_TRUE(logging::redirect_native_logs_to_file(dir.path() / "a.log").has_value());
    logging::write_native_log(2, "partial ", nullptr);
    ASSERT_TRUE(logging::redirect_native_logs_to_file(dir.path() / "b.log").has_value());
    logging::write_native_log(2, "second\n", nullptr);
    logging::clear_native_log_output();
    EXPECT_EQ(support::testing::read_file(dir.path() / "a.log"), "partial ");
    EXPECT_EQ(support::testing::read_file(dir.path() / "b.log"), "second\n");
    // A symbolic link in place of the log file is refused rather than followed.
    std::filesystem::create_symlink(dir.path() / "target.log", dir.path() / "link.log");
    EXPECT_FALSE(logging::redirect_native_logs_to_file(dir.path() / "link.log").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target.log"));
    auto bad = logging::redirect_native_logs_to_file(dir.path() / "missing" / "c.log");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(),
              "open corvel native log file " + (dir.path() / "missing" / "c.log").string());
}

}  // namespace

namespace {

using namespace corvel_runtime;

std::vector<std::string> drain(logging::NativeLogReceiver& rx) {
    std::vector<std::string> out;
    while (auto e = rx.try_recv())
        out.push_back(std::string(e->category) + ": " + e->message);
    return out;
}

TEST(NativeLogForwarding, ParsedEventsAndNotesReachTheConsumer) {
    auto rx = logging::register_filtered_native_logs();
    logging::set_filtered_native_logs_enabled(false);
    logging::write_native_log(2, "llama_context:  Metal compute buffer size =  300.00 MiB\n",
                              nullptr);
    logging::write_native_log_note_with_mask("quiet", logging::kMaskModel);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_FALSE(logging::measured_native_buffers()->compute_mib.has_value());

    logging::set_filtered_native_logs_enabled(true);
    logging::write_native_log(2, "llama_context:  Metal compute buffer size =  300.00 MiB\n",
                              nullptr);
    logging::write_native_log(2, "llama_context: n_ubatch = 512\n", nullptr);  // no category bit
    logging::write_native_log(2, "init_tokenizer: \xff\n", nullptr);           // not UTF-8
    logging::write_native_log_note_with_mask("open\nmodel", logging::kMaskModel);
    logging::write_native_log_note_with_mask("other", 64);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{
                             "memory: llama_context:  Metal compute buffer size =  300.00 MiB",
                             "model: tarnet: open model"}));
    EXPECT_EQ(logging::measured_native_buffers()->compute_mib, std::optional<double>(300.0));

    auto second = logging::register_filtered_native_logs();
    EXPECT_TRUE(rx.finished());
    EXPECT_FALSE(logging::measured_native_buffers()->compute_mib.has_value());
    logging::unregister_filtered_native_logs();
    EXPECT_TRUE(second.finished());
    logging::set_filtered_native_logs_enabled(false);
}

// The shutdown order: the consumer stops forwarding (dropping its receiver), then the logs are
// unregistered or registered again. The slot then holds the channel's last reference, which
// must outlive the channel's lock; the sanitized build sees a use after free otherwise.
TEST(NativeLogForwarding, ClosingAChannelWhoseReceiverIsGoneIsSafe) {
    { auto rx = logging::register_filtered_native_logs(); }
    logging::unregister_filtered_native_logs();
    logging::unregister_filtered_native_logs();  // nothing left to close
    { auto rx = logging::register_filtered_native_logs(); }
    auto next = logging::register_filtered_native_logs();
    logging::set_filtered_native_logs_enabled(true);
    logging::write_native_log_note_with_mask("after", logging::kMaskModel);
    EXPECT_EQ(drain(next), (std::vector<std::string>{"model: tarnet: after"}));
    logging::unregister_filtered_native_logs();
    EXPECT_TRUE(next.finished());
    logging::set_filtered_native_logs_enabled(false);
}

}  // namespace
