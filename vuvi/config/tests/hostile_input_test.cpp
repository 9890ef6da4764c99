// Files and documents that a careless or hostile hand can put where the node reads its
// configuration: special files, huge files, deeply nested documents, values that would rewrite
// the saved file, and temporaries of saves that were killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/testing/process.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_config/model.hpp"
#include "tarnet_config/private_file.hpp"
#include "tarnet_config/store.hpp"
#include "tarnet_config/toml_io.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = tarnet_config::store;
namespace private_file = tarnet_config::private_file;
namespace toml_io = tarnet_config::toml_io;
using tarnet_config::model::VuviConfig;

using support::testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a read that must not block; a FIFO that it waits on is released so the test ends.
template <class F>
auto without_blocking(const fs::path& fifo, F read) {
    auto pending = std::async(std::launch::async, read);
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read blocked on " << fifo;
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    }
    return pending.get();
}

TEST(HostileConfigFile, SpecialAndOversizedFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    fs::path fifo = dir.path() / "config.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = without_blocking(fifo, [&] { return store::load_config(fifo); });
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().message, "Failed to read config " + fifo.string());
    EXPECT_EQ(from_fifo.error().cause, "config file must be a regular file");

    auto private_fifo =
        without_blocking(fifo, [&] { return private_file::read_private_file(fifo); });
    ASSERT_FALSE(private_fifo);
    EXPECT_EQ(private_fifo.error().kind, private_file::ErrorKind::InvalidInput);
    EXPECT_EQ(private_fifo.error().message, "private file must be a regular file");

    auto zero = store::load_config("/dev/zero");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "Failed to read config /dev/zero");
    EXPECT_EQ(zero.error().cause, "config file must be a regular file");

    fs::path big = dir.path() / "big.toml";
    std::string comment_line = "# " + std::string(1021, 'x') + "\n";  // 1024 bytes a line
    {
        std::ofstream out(big);
        for (std::size_t i = 0; i < store::kMaxConfigFileBytes / 1024; ++i)
            out << comment_line;
    }
    auto at_limit = store::load_config(big);
    EXPECT_TRUE(at_limit) << at_limit.error().render();
    std::ofstream(big, std::ios::app) << "\n";
    auto over = store::load_config(big);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().cause, "config file exceeds 1048576 bytes");
}

std::string repeat(std::string_view part, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += part;
    }
    return out;
}

TEST(HostileConfigDocument, DeepNestingIsRefusedBeforeAnythingRecurses) {
    struct Case {
        std::string name;
        std::string doc;
    };
    const std::size_t deep = 27000;  // a 55 KB dotted header
    const Case cases[] = {
        {"dotted header", "[" + repeat("a", deep, ".") + "]\nk = 1\n"},
        {"array of tables header", "[[" + repeat("a", deep, ".") + "]]\n"},
        {"dotted key", repeat("a", deep, ".") + " = 1\n"},
        {"quoted dotted key", repeat("\"a.b\"", deep, ".") + " = 1\n"},
        {"inline arrays", "x = " + repeat("[", deep) + repeat("]", deep) + "\n"},
        {"inline tables", "x = " + repeat("{a=", deep) + "1" + repeat("}", deep) + "\n"},
        {"multi-line arrays", "x = " + repeat("[\n# c\n", deep) + repeat("]", deep) + "\n"},
        {"header and inline together",
         "[" + repeat("a", 100, ".") + "]\nk = " + repeat("[", 40) + repeat("]", 40) + "\n"},
        {"unclosed", "x = " + repeat("[", deep) + "\n"},
        {"after a byte order mark", "\xEF\xBB\xBF[" + repeat("a", deep, ".") + "]\n"},
        // A line the check does not understand hides nothing after it.
        {"after a broken line", "= 1\nx = {\n[" + repeat("a", deep, ".") + "]\n"},
        {"after a multi-line string",
         "s = \"\"\"\n[x]\n\"\"\"\n" + repeat("a", deep, ".") + " = 1\n"},
    };
    for (const auto& c : cases) {
        auto r = store::parse_config_toml_structural(c.doc);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, "failed to parse config TOML") << c.name;
        ASSERT_TRUE(r.error().cause) << c.name;
        EXPECT_NE(r.error().cause->find("deeper than 128 levels"), std::string::npos)
            << c.name << ": " << *r.error().cause;
        EXPECT_TRUE(r.error().cause->starts_with("TOML parse error at line 1, column 1")
                    || r.error().cause->starts_with("TOML parse error at line "))
            << *r.error().cause;
    }
    // The limit itself: a value 128 levels down reads, one more level does not.
    auto at = [](std::size_t levels) { return "[" + repeat("t", levels - 1, ".") + "]\nk = 1\n"; };
    auto ok = store::parse_config_toml_structural(at(128));
    EXPECT_TRUE(ok) << ok.error().render();
    EXPECT_FALSE(store::parse_config_toml_structural(at(129)));
    EXPECT_TRUE(store::parse_config_toml_structural("x = " + repeat("[", 127) + repeat("]", 127)));
    EXPECT_FALSE(store::parse_config_toml_structural("x = " + repeat("[", 128) + repeat("]", 128)));
}

VuviConfig from_json(const std::string& json) {
    auto c = VuviConfig::from_json_text(json);
    EXPECT_TRUE(c) << json << ": " << (c ? "" : c.error().message);
    return c ? std::move(*c) : VuviConfig{};
}

TEST(HostileConfigValues, DateTimeTextsThatAreNotDateTimesAreRefused) {
    const char* hostile[] = {
        "1979-05-27\n[owner_control]\nbind = \"0.0.0.0:1\"",
        "1979-05-27 # comment",
        "1979-05-27\"",
        "not a date",
        "1979-13-01",
        "1979-02-30",
        "25:00:00",
        "",
        "1979-05-27T07:32:00Z]",
    };
    for (const char* text : hostile) {
        std::string json = std::string(R"({"stamp":{"$__toml_private_datetime":)")
                           + tarnet_config::json_text::escape(text) + "}}";
        auto c = VuviConfig::from_json_text(json);
        ASSERT_FALSE(c) << text;
        EXPECT_NE(c.error().message.find("expected a TOML date-time"), std::string::npos)
            << c.error().message;
    }
    // A programmatic date-time of the same kind cannot reach the file either.
    VuviConfig c;
    c.extra.emplace("stamp", tarnet_config::toml_value::Value(
                                 tarnet_config::toml_value::DateTime{"1979-05-27\nversion = 7"}));
    auto text = store::config_to_toml(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "toml serialization failed");
}

TEST(HostileConfigValues, EverySavedFileReadsBackToTheSameConfiguration) {
    const std::string cases[] = {
        R"({"stamp":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})",
        R"({"stamp":{"$__toml_private_datetime":"1979-05-27 07:32:00.999999-07:00"}})",
        R"({"stamp":{"$__toml_private_datetime":"1979-05-27t07:32:00"}})",
        R"({"stamp":{"$__toml_private_datetime":"07:32:00"}})",
        R"({"stamp":{"$__toml_private_datetime":"2000-02-29"}})",
        R"({"a\"]\n[evil]\nk":"v\"\n[evil]\n\u0000\u007f\u2028"})",
        R"({"t":{"x.y":{"=":[1,2.5,"s",{"$__toml_private_datetime":"1979-05-27"}]},"":true}})",
        R"({"rows":[{"a":1},{"b":{"c":[[]]}}],"inline":[[{"k":"v"}],[]]})",
        R"({"owner_control":{"bind":"127.0.0.1:1"},"zz":{"\n":"\"\"\"","'''":"'''"}})",
    };
    for (const auto& json : cases) {
        VuviConfig c = from_json(json);
        auto text = store::config_to_toml(c);
        ASSERT_TRUE(text) << json << ": " << text.error().render();
        auto back = store::parse_config_toml_structural(*text);
        ASSERT_TRUE(back) << json << "\n" << *text << "\n" << back.error().render();
        EXPECT_EQ(back->extra, c.extra) << *text;
        EXPECT_EQ(back->to_json_compact(), c.to_json_compact()) << *text;
        auto again = store::config_to_toml(*back);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *text) << "the saved form is stable";
    }
}

TEST(StaleTemporaries, ASaveRemovesTemporariesOfDeadWritersAndKeepsLiveOnes) {
    TempDir dir;
    fs::path target = dir.path() / "config.toml";
    // A writer that is gone: a child that has exited and been reaped.
    const pid_t dead = support::testing::exited_pid();
    // A writer that still runs: a child that sleeps until the test ends it.
    pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(live, 0);

    auto plant = [&](const std::string& name, std::chrono::minutes age) {
        fs::path p = dir.path() / name;
        std::ofstream(p) << "partial";
        auto when = fs::file_time_type::clock::now() - age;
        fs::last_write_time(p, when);
    };
    using std::chrono::minutes;
    const std::string dead_tmp = private_file::temp_file_name(target, dead, 17, 0);
    const std::string live_tmp = private_file::temp_file_name(target, live, 18, 0);
    const std::string live_old = private_file::temp_file_name(target, live, 19, 1);
    const std::string own_tmp = private_file::temp_file_name(target, ::getpid(), 20, 0);
    plant(dead_tmp, minutes(0));
    plant(live_tmp, minutes(0));
    plant(live_old, minutes(30));
    plant(own_tmp, minutes(0));
    // Names that are not our temporaries of this target stay whatever their age.
    plant(".config.toml.x.1.0.tmp", minutes(30));
    plant(".other.toml." + std::to_string(dead) + ".1.0.tmp", minutes(30));
    plant("config.toml." + std::to_string(dead) + ".1.0.tmp", minutes(30));

    store::ConfigStore s(target);
    ASSERT_TRUE(s.save(VuviConfig{}));
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);

    std::vector<std::string> expected = {".config.toml.x.1.0.tmp",
                                         ".other.toml." + std::to_string(dead) + ".1.0.tmp",
                                         "config.toml",
                                         "config.toml." + std::to_string(dead) + ".1.0.tmp",
                                         live_tmp,
                                         own_tmp};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);

    EXPECT_EQ(private_file::temp_file_writer(target, dead_tmp), static_cast<std::uint32_t>(dead));
    EXPECT_EQ(private_file::temp_file_writer(target, ".config.toml.1.2.tmp"), std::nullopt);
    EXPECT_EQ(private_file::temp_file_writer(target, ".config.toml.1.2.3.4.tmp"), std::nullopt);
}

TEST(StaleTemporaries, AWriterKilledMidSaveLosesNothingAndItsTemporaryGoesNextTime) {
    TempDir dir;
    fs::path target = dir.path() / "config.toml";
    VuviConfig first;
    first.extra.emplace("generation", tarnet_config::toml_value::Value(std::int64_t{1}));
    ASSERT_TRUE(store::ConfigStore(target).save(first));

    // The child creates its temporary exactly as a save does, writes part of the text and is
    // killed before its rename.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto tmp = private_file::create_private_temp(dir.path(), target);
        if (!tmp) ::_exit(1);
        (void)!::write(tmp->fd.get(), "generation = ", 13);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(names_in(dir.path()).size(), 2u) << "the killed save left its temporary";

    auto loaded = store::load_config(target);
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_EQ(loaded->extra.at("generation"), first.extra.at("generation"));

    VuviConfig second;
    second.extra.emplace("generation", tarnet_config::toml_value::Value(std::int64_t{2}));
    ASSERT_TRUE(store::ConfigStore(target).save(second));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

}  // namespace
