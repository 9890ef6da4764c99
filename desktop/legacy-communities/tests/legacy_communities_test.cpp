#include "legacy_communities/legacy_communities.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace legacy_communities {
namespace {

namespace fs = std::filesystem;

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

struct Root : ::testing::Test {
    Root() {
        dir = fs::temp_directory_path()
              / ("legacy-communities-" + std::to_string(::getpid()) + "-"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Root() override { fs::remove_all(dir); }

    // A local-storage database at `relative` holding `value` (a blob, or text when `as_text`).
    void database(const fs::path& relative, std::optional<std::string> value, bool as_text = false,
                  bool with_table = true) {
        const fs::path path = dir / relative;
        fs::create_directories(path.parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        if (with_table) {
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE, value BLOB)",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        if (value) {
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(
                sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES ('wendle-communities', ?1)",
                                   -1, &st, nullptr),
                SQLITE_OK);
            if (as_text) {
                sqlite3_bind_text(st, 1, value->data(), static_cast<int>(value->size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_blob(st, 1, value->data(), static_cast<int>(value->size()),
                                  SQLITE_TRANSIENT);
            }
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
    std::string read_json() {
        auto r = read_all(dir);
        if (!r) return "error: " + r.error();
        support::json::Array out;
        for (const auto& s : *r)
            out.push_back(s.to_json());
        return support::json::to_string(support::json::Value(std::move(out)));
    }
    fs::path dir;
};

TEST_F(Root, ReadsUtf16AndUtf8ListsAndMergesThem) {
    database("a/localstorage.sqlite3",
             utf16le(R"([{"relayUrl":"wss://one"}])") + std::string("\0\0", 2));
    database("b/c/localstorage.sqlite3",
             R"([{"relayUrl":"wss://one"},{"relayUrl":"wss://one","pubkey":"k1"},)"
             R"({"relayUrl":"wss://one","pubkey":"k2"},{"relayUrl":"wss://two","pubkey":5},)"
             R"({"pubkey":"x"},7])");
    database("odd/localstorage.sqlite3", R"([{"relayUrl":"wss://odd"}] )");  // odd length, UTF-8
    database("obj/localstorage.sqlite3", R"({"relayUrl":"wss://not-a-list"})");
    database("none/localstorage.sqlite3", std::nullopt);
    database("bad/localstorage.sqlite3", "\xff\xfe\xfd");
    // Names that are not exactly the database's are not read.
    database("x/LocalStorage.sqlite3", std::nullopt, false, false);
    database("x/localstorage.sqlite3-wal", std::nullopt, false, false);
    fs::create_symlink(dir / "obj" / "localstorage.sqlite3", dir / "x" / "localstorage.sqlite3");

    const std::string got = read_json();
    for (const char* want :
         {R"({"relayUrl":"wss://one"})", R"({"relayUrl":"wss://one","pubkey":"k1"})",
          R"({"relayUrl":"wss://one","pubkey":"k2"})", R"({"relayUrl":"wss://two"})",
          R"({"relayUrl":"wss://odd"})"}) {
        EXPECT_NE(got.find(want), std::string::npos) << want << " in " << got;
    }
    auto all = read_all(dir);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u) << got;
}

TEST_F(Root, FailuresOfTheWholeCall) {
    EXPECT_EQ(read_json(), "[]");
    EXPECT_EQ(read_all(dir / "missing").value().size(), 0u);

    database("good/localstorage.sqlite3", R"([{"relayUrl":"wss://one"}])");
    database("text/localstorage.sqlite3", R"([{"relayUrl":"wss://t"}])", true);
    EXPECT_EQ(read_json(), "error: " + std::string(kCouldNotRead));
    fs::remove_all(dir / "text");
    database("notable/localstorage.sqlite3", std::nullopt, false, false);
    EXPECT_EQ(read_json(), "error: " + std::string(kCouldNotRead));
    fs::remove_all(dir / "notable");
    EXPECT_EQ(read_json(), R"([{"relayUrl":"wss://one"}])");

    std::ofstream(dir / "plain") << "x";
    EXPECT_EQ(read_all(dir / "plain").error(), kCouldNotRead);
    EXPECT_FALSE(root_in(std::nullopt));
    EXPECT_EQ(*root_in("/home/u"),
              fs::path("/home/u/Library/WebKit/org.halvorn.wendle.app/WebsiteData"));
}

}  // namespace
}  // namespace legacy_communities
