// Replays the configuration fuzzer's committed corpus (valid and hostile documents) so that
// every test run checks the loader's round-trip property on them, without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_toml_check.hpp"
#include "tarnet_config/store.hpp"

namespace {

TEST(ConfigFuzzCorpus, EveryDocumentIsRefusedOrRoundTrips) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZZ_CONFIG_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto failure = tarnet_config::fuzz::check_config_document(text.str());
        EXPECT_FALSE(failure) << entry.path() << ": " << *failure;
        // The seeds of the configuration sections are valid documents, so they exercise writing.
        if (entry.path().filename().string().starts_with("section_")) {
            auto accepted = tarnet_config::store::parse_config_toml(text.str());
            EXPECT_TRUE(accepted) << entry.path() << ": " << accepted.error().render();
        }
        ++files;
    }
    EXPECT_GE(files, 10u) << "the corpus is committed beside the fuzzer";
}

}  // namespace
