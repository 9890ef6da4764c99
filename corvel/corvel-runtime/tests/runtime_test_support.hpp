// Shared helpers of the serving runtime tests: the stand-in runtime bundle and fixture models.
#pragma once

#include <gtest/gtest.h>
#include <corvel_ffi/dynamic.hpp>

#include <filesystem>
#include <string>

#include <corvel_runtime/iteration.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>
#include <support/json.hpp>
#include <support/testing/files.hpp>
#include <support/testing/temp_dir.hpp>

namespace corvel_runtime_test {

inline void load_standin() {
    auto loaded = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

inline std::string fixture(const std::string& name) {
    return std::string(CORVEL_TEST_FIXTURES) + "/" + name;
}

// The fixture model file of one weight format ("f32", "q8_0", ...).
inline std::string format_path(std::string_view format) {
    static const auto info =
        *support::json::parse(support::testing::read_file(fixture("fixtures.json")));
    return std::string(info.as_object().find("formats")->as_object().find(format)->as_string());
}

// Greedy generation of `n` tokens after `prompt` on a fresh session of `m`.
inline std::vector<int32_t> generate(const corvel_runtime::native::StageModel& m,
                                     const std::vector<int32_t>& prompt, size_t n) {
    auto s = m.create_session().value();
    EXPECT_TRUE(s.prefill_chunk(prompt).has_value());
    std::vector<int32_t> out{s.sample_current(nullptr).value()};
    while (out.size() < n)
        out.push_back(s.decode_step(out.back()).value());
    return out;
}

// One sampled request per session over that session's tokens; `decode` after the first step.
inline std::vector<corvel_runtime::activation::IterationBatchRequest> sampled_requests(
    std::vector<corvel_runtime::session::StageSession>& sessions,
    const std::vector<std::vector<int32_t>>& tokens, bool decode) {
    std::vector<corvel_runtime::activation::IterationBatchRequest> reqs(sessions.size());
    for (size_t k = 0; k < sessions.size(); ++k) {
        reqs[k].session = &sessions[k];
        reqs[k].tokens = tokens[k];
        reqs[k].sampled = true;
        reqs[k].decode = decode;
    }
    return reqs;
}

}  // namespace corvel_runtime_test
