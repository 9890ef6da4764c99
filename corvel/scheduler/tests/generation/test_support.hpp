// Helpers shared by the generation tests: JSON literals, requests from JSON text, the stand-in
// runtime and the fixture models.
#pragma once

#include <corvel_serving/frontend/generation_receipt.hpp>

#include <corvel_inference_api/chat.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/request.hpp>

#include <support/json.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace generation_test {

namespace json = support::json;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::request::GenerationRequest;

inline json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

inline json::Object object(std::string_view text) {
    auto v = parse(text);
    return v.is_object() ? v.as_object() : json::Object{};
}

// A chat request read from the body text the way the API reads it.
inline GenerationRequest chat(std::string_view body) {
    auto r = corvel_inference_api::chat::ChatCompletionRequest::from_json_text(body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r) return {};
    return std::move(*r).into_generation();
}

// The fixture models' description: their paths and the facts the tests check against.
inline const json::Value& fixtures() {
    static const json::Value info = [] {
        std::ifstream in(std::string(CORVEL_TEST_FIXTURES) + "/fixtures.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return *json::parse(ss.str());
    }();
    return info;
}

// The error's message, or "ok" when there is none.
template <class T>
std::string message_of(const std::expected<T, InferenceError>& r) {
    return r ? std::string("ok") : r.error().message;
}

// Records every lifecycle observation; refuses when asked to.
class RecordingIngress final
    : public corvel_serving::frontend::generation_receipt::GenerationLifecycleIngress {
  public:
    using Observation =
        corvel_serving::frontend::generation_receipt::GenerationLifecycleObservation;
    explicit RecordingIngress(bool refuse = false) : refuse_(refuse) {}
    std::expected<void, std::string> try_submit(Observation o) override {
        std::lock_guard lock(mu_);
        seen.push_back(std::move(o));
        if (refuse_) return std::unexpected(std::string("full"));
        return {};
    }
    uint64_t delivery_failures() const override { return refuse_ ? 7 : 0; }
    void receipt_unavailable(uint64_t r, uint64_t s) override { unavailable.emplace_back(r, s); }

    std::vector<Observation> seen;
    std::vector<std::pair<uint64_t, uint64_t>> unavailable;

  private:
    bool refuse_;
    std::mutex mu_;
};

}  // namespace generation_test
