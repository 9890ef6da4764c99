// System-One values, requests, answers and responses; the Decisions request, its conversion
// and the mapping of the backend's answers; both routes over a scripted decision backend.
#include <cmath>
#include <limits>

#include "corvel_inference_api/decisions.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "corvel_inference_api/system_one.hpp"
#include "router_fixture.hpp"

namespace {

using namespace router_testing;
namespace so = api::system_one;
namespace dc = api::decisions;

template <class F>
auto read(std::string_view text, F&& reader) {
    return api::json_body::read_text(text, std::forward<F>(reader));
}

std::vector<std::string> keys_of(const so::SystemOneJson& v) {
    std::vector<std::string> out;
    for (const auto& e : std::get<so::SystemOneJsonObject>(v.value).entries())
        out.push_back(e.key);
    return out;
}

// ---- System-One values and requests ---------------------------------------------------------

TEST(SystemOneJson, KeepsFirstPositionsAndWritesSortedKeys) {
    auto v = read(R"({"b":1,"a":2,"b":3})", so::SystemOneJson::read);
    ASSERT_TRUE(v);
    EXPECT_EQ(keys_of(*v), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(v->canonical(), R"({"a":2,"b":3})");
    // Member order decides stored order only.
    auto other = read(R"({"a":2,"b":3})", so::SystemOneJson::read);
    EXPECT_EQ(keys_of(*other), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(other->canonical(), v->canonical());

    struct Case {
        const char* text;
        std::size_t form;  // variant index
        const char* canonical;
    };
    const Case cases[] = {
        {"1", 2, "1"},
        {"-1", 3, "-1"},
        {"1.5", 4, "1.5"},
        {"1e2", 4, "100.0"},
        {"18446744073709551616", 4, "1.8446744073709552e19"},
        {"-0", 4, "-0.0"},
        {"{}", 7, "{}"},
        {"[]", 6, "[]"},
        {R"("a\"\n")", 5, R"("a\"\n")"},
        {"null", 0, "null"},
    };
    for (const auto& c : cases) {
        auto value = read(c.text, so::SystemOneJson::read);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(value->value.index(), c.form) << c.text;
        EXPECT_EQ(value->canonical(), c.canonical) << c.text;
    }
    // Converted objects list their keys sorted; objects are required where asked for.
    EXPECT_EQ(json::to_string(v->to_value()), R"({"a":2,"b":3})");
    EXPECT_EQ(so::SystemOneJsonObject::read(json::Value()).error().message,
              "expected a JSON object");
}

TEST(SystemOneRequest, ReadsQuestionsInIdOrderWithCanonicalText) {
    auto request = read(
        R"({"state":null,"model":"m","extra":{"deep":[1,2,{"x":[]}]},"questions":{)"
        R"("b":{"type":"noul"},"a":{"type":"noul","criteria":{"true":"x"},"weight":3},)"
        R"("10":{"type":"choice","instructions":"pick","criteria":{"y":"Y","x":"X"}},)"
        R"("2":{"type":"score","criteria":["low",{"b":1,"a":2}]},"b":{"type":"noul","instructions":"later"}}})",
        so::SystemOneRequest::read_json);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(std::get<std::nullptr_t>(request->state.value), nullptr);
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    for (const auto& [id, q] : request->questions) {
        ids.push_back(id);
        std::string text;
        q.serialize(text);
        texts.push_back(text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"10", "2", "a", "b"}));
    EXPECT_EQ(texts[0], R"({"type":"choice","instructions":"pick","criteria":{"x":"X","y":"Y"}})");
    EXPECT_EQ(texts[1], R"({"type":"score","instructions":null,"criteria":["low",{"a":2,"b":1}]})");
    EXPECT_EQ(texts[2],
              R"({"type":"noul","instructions":null,"criteria":{"true":"x","false":null}})");
    EXPECT_EQ(texts[3], R"({"type":"noul","instructions":"later","criteria":null})");
    const auto& choice = std::get<so::SystemOneQuestion::Choice>(request->questions["10"].kind);
    EXPECT_EQ(choice.criteria.entries().front().key, "y");

    struct Case {
        std::string body;
        const char* error;  // a piece of the message; empty when the body reads
    };
    const std::vector<Case> cases = {
        {R"({"state":1,"model":"m","questions":{},"steps":null})", ""},
        {R"({"state":1,"model":"m","questions":{},"steps":256})", "steps"},
        {R"({"state":1,"model":"m","questions":{},"steps":-1})", "steps"},
        {R"({"state":1,"model":"m","questions":{},"steps":1.5})", "steps"},
        {R"({"model":"m","questions":{}})", "missing field `state`"},
        {R"({"state":1,"model":"m","model":"n","questions":{}})", "duplicate field `model`"},
        {R"({"state":1,"model":"m","questions":{"q":{"type":"choice","criteria":null}}})",
         "questions.q: expected a JSON object"},
        {R"({"state":1,"model":"m","questions":{"q":{"type":"choice"}}})",
         "questions.q: missing field `criteria`"},
        {R"({"state":1,"model":"m","questions":{"q":{"type":"score","criteria":{}}}})",
         "questions.q"},
        {R"({"state":1,"model":"m","questions":{"q":{"type":"maybe"}}})",
         "unknown variant `maybe`"},
        {R"({"state":1,"model":"m","questions":{"q":{"instructions":"i"}}})",
         "missing field `type`"},
    };
    for (const auto& c : cases) {
        auto r = read(c.body, so::SystemOneRequest::read_json);
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << c.body << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos)
                << c.body << ": " << r.error().message;
        }
    }
    // 127 nested levels (the body's object included) read; 128 do not.
    auto nested = [](int levels) {
        return R"({"model":"m","questions":{},"state":)" + std::string(levels - 1, '[')
               + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(read(nested(127), so::SystemOneRequest::read_json));
    EXPECT_FALSE(read(nested(128), so::SystemOneRequest::read_json));
}

TEST(SystemOneAnswers, ChoicesScoresAndConfidence) {
    auto request =
        read(R"({"state":"s","model":"m","questions":{)"
             R"("c":{"type":"choice","criteria":{"a":"","b":"","c":""}},)"
             R"("n":{"type":"noul"},"s":{"type":"score","criteria":["lo",{"z":1,"y":2},"hi"]}}})",
             so::SystemOneRequest::read_json);
    ASSERT_TRUE(request);
    auto answers =
        so::answers(request->questions, {{0.2f, 0.5f, 0.5f}, {0.83f, 0.17f}, {0.1f, 0.2f, 0.7f}});
    ASSERT_EQ(answers.size(), 3u);
    const auto& choice = std::get<so::SystemOneAnswer::Choice>(answers["c"].kind);
    EXPECT_EQ(choice.choice, "c");  // the tie goes to the last position
    EXPECT_EQ(choice.probabilities.at("b"), 0.5f);
    EXPECT_NEAR(choice.confidence, 0.0761, 1e-4);
    EXPECT_EQ(std::get<so::SystemOneAnswer::Noul>(answers["n"].kind).noul, 0.83f);
    const auto& score = std::get<so::SystemOneAnswer::Score>(answers["s"].kind);
    EXPECT_EQ(score.score, 1.6f);
    EXPECT_NEAR(score.confidence, 0.2702, 1e-4);
    EXPECT_EQ(json::to_string(score.legend.at("1")), R"({"y":2,"z":1})");

    EXPECT_EQ(so::confidence({0.5f, 0.5f}), 0.0f);
    EXPECT_EQ(so::confidence({1.0f, 0.0f}), 1.0f);
    EXPECT_NEAR(so::confidence({0.9f, 0.1f}), 0.5310, 1e-4);
    EXPECT_TRUE(std::isnan(so::confidence({1.0f})));

    so::SystemOneResponse response;
    response.model = "m";
    response.answers = so::answers(request->questions, {{0.2f, 0.5f, 0.5f}});
    std::get<so::SystemOneAnswer::Choice>(response.answers["c"].kind).confidence =
        std::numeric_limits<float>::quiet_NaN();
    response.usage = {5, 0, 4};
    EXPECT_EQ(response.to_json(),
              R"({"model":"m","answers":{"c":{"type":"choice","choice":"c","probabilities":)"
              R"({"a":0.2,"b":0.5,"c":0.5},"confidence":null}},"usage":{"input_tokens":5,)"
              R"("output_tokens":0}})");
    so::DecisionReadout readout;
    readout.method = "candidate_log_likelihood";
    readout.candidate_log_probabilities = {-0.5, -std::numeric_limits<double>::infinity()};
    readout.candidate_token_counts = {1, 2};
    response.readouts["c"] = readout;
    response.readout_usage = so::DecisionReadoutUsage{3, 2, 1};
    auto written = json::parse(response.to_json()).value();
    EXPECT_TRUE(written["readouts"]["c"]["candidate_log_probabilities"].at_index(1).is_null());
    EXPECT_EQ(written["readout_usage"]["cache_preparation_tokens"].get_u64(), 1u);

    auto normalized = so::causal::normalize_candidate_scores({0.0, std::log(3.0)});
    ASSERT_TRUE(normalized);
    EXPECT_NEAR((*normalized)[1], 0.75f, 1e-6);
    EXPECT_EQ(so::causal::normalize_candidate_scores({1.0}).error(),
              "candidate scores must be finite and include at least two choices");
    EXPECT_FALSE(so::causal::normalize_candidate_scores({1.0, std::nan("")}));
}

// ---- Decisions ------------------------------------------------------------------------------

std::string decisions_body(std::string questions, std::string input = R"("some text")",
                           std::string extra = "") {
    return R"({"model":"m","input":)" + input + R"(,"questions":)" + questions + extra + "}";
}

TEST(DecisionsRequest, ReadsOnlyWhatItDefines) {
    const std::string predicate = R"([{"type":"predicate","instructions":"i"}])";
    struct Case {
        std::string body;
        bool reads;
    };
    const std::vector<Case> cases = {
        {decisions_body(predicate), true},
        {decisions_body(predicate, R"([{"role":"user","content":"x"}])"), true},
        {decisions_body(predicate, "5"), false},
        {decisions_body(predicate, R"("x")", R"(,"temperature":0.2)"), false},
        {decisions_body(predicate, R"("x")", R"(,"safety_identifier":null)"), true},
        {decisions_body(R"([{"type":"predicate","instructions":"i","name":null}])"), false},
        {decisions_body(R"([{"type":"predicate","instructions":"i","weight":1}])"), false},
        {decisions_body(R"([{"type":"predicate"}])"), false},
        {decisions_body(R"([{"type":"guess","instructions":"i"}])"), false},
        {decisions_body(
             R"([{"type":"choice","instructions":"i","choices":[{"value":true},{"value":"true"}]}])"),
         true},
        {decisions_body(R"([{"type":"choice","instructions":"i","choices":[{"value":1}]}])"),
         false},
        {decisions_body(
             R"([{"type":"choice","instructions":"i","choices":[{"value":"a","description":null}]}])"),
         false},
        {decisions_body(
             R"([{"type":"score","instructions":"i","levels":[{"label":"a","extra":1}]}])"),
         false},
        {decisions_body(predicate, R"([{"role":"user","type":null,"content":"x"}])"), false},
        {decisions_body(
             predicate,
             R"([{"role":"user","content":[{"type":"input_image","image_url":"u","detail":null}]}])"),
         true},
        {decisions_body(predicate,
                        R"([{"role":"user","content":[{"type":"input_text","text":"t","x":1}]}])"),
         false},
        {decisions_body("[]"), true},
    };
    for (const auto& c : cases) {
        auto r = read(c.body, dc::DecisionsRequest::read_json);
        EXPECT_EQ(r.has_value(), c.reads) << c.body << (r ? "" : ": " + r.error().message);
    }
    auto number = read(decisions_body(predicate, "5"), dc::DecisionsRequest::read_json);
    EXPECT_NE(number.error().message.find("untagged enum DecisionInput"), std::string::npos);
}

TEST(DecisionsRequest, ConvertsToSystemOneOrRefuses) {
    struct Case {
        std::string body;
        std::string error;  // empty: converts
        const char* code = "invalid_value";
    };
    const std::string p = R"([{"type":"predicate","instructions":"i"}])";
    const std::vector<Case> cases = {
        {R"({"model":"   ","input":"x","questions":)" + p + "}",
         "Decisions needs a model and at least one question"},
        {decisions_body("[]"), "Decisions needs a model and at least one question"},
        {decisions_body(p, R"("x")", R"(,"safety_identifier":")" + std::string(128, 'a') + "\""),
         ""},
        {decisions_body(p, R"("x")", R"(,"safety_identifier":")" + std::string(129, 'a') + "\""),
         "safety_identifier exceeds 128 characters"},
        {decisions_body(
             p, R"("x")",
             R"(,"safety_identifier":")" +
                 [] {
                     std::string s;
                     for (int i = 0; i < 128; ++i)
                         s += "\xc3\xa9";
                     return s;
                 }()
                 + "\""),
         ""},
        {decisions_body(R"([{"type":"choice","instructions":"i","choices":[]}])"),
         "choices must have distinct values"},
        {decisions_body(
             R"([{"type":"choice","instructions":"i","choices":[{"value":"a"},{"value":"a"}]}])"),
         "choices must have distinct values"},
        {decisions_body(
             R"([{"type":"choice","instructions":"i","choices":[{"value":"a"},{"value":"A"}]}])"),
         ""},
        {decisions_body(
             R"([{"type":"score","instructions":"i","levels":[{"label":"a"},{"label":"a"}]}])",
             R"([{"role":"user","content":[{"type":"input_image","image_url":"u"}]}])"),
         "score levels must have distinct labels"},
        {decisions_body(R"([{"type":"score","instructions":"i","levels":[]}])"),
         "score levels must have distinct labels"},
        {decisions_body(p, R"([{"role":"assistant","content":"x"}])"),
         "Decisions input supports only user messages"},
        {decisions_body(p, R"([{"role":"user","type":"note","content":"x"}])"),
         "Decisions input supports only user messages"},
        {decisions_body(p,
                        R"([{"role":"user","content":[{"type":"input_image","image_url":"u"}]}])"),
         "Decisions image input is not supported by the local Rudiri Der backend",
         "unsupported_model_feature"},
    };
    for (const auto& c : cases) {
        auto request = read(c.body, dc::DecisionsRequest::read_json);
        ASSERT_TRUE(request) << c.body << ": " << request.error().message;
        auto converted = request->to_system_one();
        if (c.error.empty()) {
            EXPECT_TRUE(converted) << c.body << ": " << converted.error().message;
            continue;
        }
        ASSERT_FALSE(converted) << c.body;
        EXPECT_EQ(converted.error().message, c.error) << c.body;
        EXPECT_EQ(converted.error().status, 400);
        EXPECT_EQ(converted.error().code, c.code);
    }

    // The model is sent as written; state pieces are joined by blank lines; options keep
    // their order under their keys.
    auto request =
        read(R"({"model":" m ","input":[{"role":"user","content":"A"},{"role":"user","content":[)"
             R"({"type":"input_text","text":"B"},{"type":"input_text","text":"C"}]}],"questions":[)"
             R"({"type":"choice","name":"n","instructions":"i","choices":[{"value":"z"},)"
             R"({"value":true,"description":"yes"},{"value":false}]}]})",
             dc::DecisionsRequest::read_json);
    ASSERT_TRUE(request);
    auto sys = request->to_system_one();
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->model, " m ");
    EXPECT_EQ(std::get<std::string>(sys->state.value), "A\n\nB\n\nC");
    std::string text;
    sys->questions.at("question_0").serialize(text);
    EXPECT_EQ(
        text,
        R"({"type":"choice","instructions":"i","criteria":{"__boolean_false":"false","__boolean_true":"yes","z":"z"}})");
    const auto& criteria =
        std::get<so::SystemOneQuestion::Choice>(sys->questions.at("question_0").kind).criteria;
    EXPECT_EQ(criteria.entries()[1].key, "__boolean_true");

    std::vector<dc::ChoiceOption> colliding = {
        {true, {}}, {std::string("__boolean_true"), {}}, {std::string("__boolean_true_"), {}}};
    EXPECT_EQ(*dc::choice_keys(colliding),
              (std::vector<std::string>{"__boolean_true__", "__boolean_true", "__boolean_true_"}));
}

TEST(DecisionsRequest, MapsAnswersBackOrRefusesTheBackend) {
    auto request = read(
        decisions_body(
            R"([{"type":"predicate","instructions":"p"},)"
            R"({"type":"choice","name":"c","instructions":"i","choices":[{"value":true},{"value":"__boolean_true"}]},)"
            R"({"type":"score","instructions":"s","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]}])"),
        dc::DecisionsRequest::read_json);
    ASSERT_TRUE(request);
    auto good = [] {
        so::SystemOneResponse r;
        r.model = "backend-model";
        r.answers["question_0"].kind = so::SystemOneAnswer::Noul{0.25f};
        r.answers["question_1"].kind = so::SystemOneAnswer::Choice{
            "__boolean_true_", {{"__boolean_true_", 0.75f}, {"__boolean_true", 0.25f}}, 0.2f};
        r.answers["question_2"].kind = so::SystemOneAnswer::Score{
            1.5f, {}, {{"0", 0.1f}, {"1", 0.3f}, {"2", 0.6f}, {"7", 0.0f}}, 0.3f};
        r.answers["question_9"].kind = so::SystemOneAnswer::Noul{1};
        r.usage = {4000000000u, 400000000u, 7};
        return r;
    };
    auto mapped = request->response(good());
    ASSERT_TRUE(mapped) << mapped.error().message;
    EXPECT_EQ(
        mapped->to_json(),
        R"({"model":"backend-model","answers":[{"type":"predicate","name":null,"probability":0.25},)"
        R"({"type":"choice","name":"c","choice":true,"probabilities":[{"value":true,"probability":0.75},)"
        R"({"value":"__boolean_true","probability":0.25}],"confidence":0.2},)"
        R"({"type":"score","name":null,"score":1.5,"probabilities":[{"value":0,"label":"low","probability":0.1},)"
        R"({"value":1,"label":"mid","probability":0.3},{"value":2,"label":"high","probability":0.6}],"confidence":0.3}],)"
        R"("usage":{"input_tokens":4000000000,"input_tokens_details":{"cached_tokens":7,"cache_write_tokens":0},)"
        R"("output_tokens":400000000,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":4294967295}})");

    struct Case {
        const char* name;
        std::function<void(so::SystemOneResponse&)> breakage;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"missing answer", [](auto& r) { r.answers.erase("question_1"); },
         "Decisions backend omitted answer \"question_1\""},
        {"wrong kind", [](auto& r) { r.answers["question_0"].kind = so::SystemOneAnswer::Score{}; },
         "Decisions backend returned wrong answer type for \"question_0\""},
        {"unknown choice",
         [](auto& r) {
             std::get<so::SystemOneAnswer::Choice>(r.answers["question_1"].kind).choice = "x";
         },
         "Decisions backend returned unknown choice"},
        {"missing option probability",
         [](auto& r) {
             std::get<so::SystemOneAnswer::Choice>(r.answers["question_1"].kind)
                 .probabilities.erase("__boolean_true");
         },
         "Decisions backend omitted probability for \"__boolean_true\""},
        {"missing level probability",
         [](auto& r) {
             std::get<so::SystemOneAnswer::Score>(r.answers["question_2"].kind)
                 .probabilities.erase("2");
         },
         "Decisions backend omitted score probability 2"},
        {"readout usage without readouts",
         [](auto& r) {
             r.readout_usage = so::DecisionReadoutUsage{1, 1, 1};
         },
         "Decisions backend omitted readout \"question_0\""},
    };
    for (const auto& c : cases) {
        auto r = good();
        c.breakage(r);
        auto result = request->response(std::move(r));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.error) << c.name;
        EXPECT_EQ(result.error().status, 502) << c.name;
        EXPECT_EQ(result.error().code, "service_unavailable") << c.name;
    }
    // With every readout present, each entry carries its own and the totals come along.
    auto r = good();
    for (const char* key : {"question_0", "question_1", "question_2"})
        r.readouts[key].method = std::string("selected_token_logits/") + key;
    r.readout_usage = so::DecisionReadoutUsage{9, 8, 7};
    auto with_readouts = json::parse(request->response(std::move(r))->to_json()).value();
    EXPECT_EQ(with_readouts["answers"].at_index(2)["readout"]["method"].get_string(),
              "selected_token_logits/question_2");
    EXPECT_EQ(with_readouts["readout_usage"]["evaluated_tokens"].get_u64(), 9u);
}

// ---- Routes ---------------------------------------------------------------------------------

TEST_F(RouterTest, DecisionsAndSystemOneRoutesAskTheDecisionBackend) {
    start();
    Reply answered = post(
        "/v1/decisions",
        decisions_body(
            R"([{"type":"predicate","name":"spam","instructions":"is it spam?"},)"
            R"({"type":"choice","instructions":"lang","choices":[{"value":"en"},{"value":"de"}]}])",
            R"("buy now")"));
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(answered.header("content-type"), "application/json");
    json::Value body = answered.json();
    EXPECT_EQ(body["model"].get_string(), "m");
    EXPECT_EQ(body["answers"].at_index(0)["name"].get_string(), "spam");
    EXPECT_EQ(body["answers"].at_index(1)["choice"].get_string(), "de");  // the scripted lead
    auto asked = backend_->system_one_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].state.canonical(), "\"buy now\"");
    EXPECT_EQ(asked[0].questions.size(), 2u);

    Reply read = post("/v1/systemone",
                      R"({"state":"s","model":"m","questions":{"q":{"type":"noul"}},"x":1})");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(
        read.body,
        R"({"model":"m","answers":{"q":{"type":"noul","noul":0.33333334}},"usage":{"input_tokens":1,"output_tokens":0}})");

    struct Case {
        const char* path;
        std::string body;
        int status;
        const char* message_prefix;
    };
    const std::vector<Case> cases = {
        {"/v1/decisions", decisions_body("[]", R"("x")", R"(,"top_p":1)"), 400,
         "invalid JSON request body: "},
        {"/v1/decisions", decisions_body("[]"), 400,
         "Decisions needs a model and at least one question"},
        {"/v1/systemone", R"({"state":1,"model":"m"})", 400, "invalid JSON request body: "},
        {"/systemone", "[1", 400, "invalid JSON request body: "},
    };
    for (const auto& c : cases) {
        Reply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
        std::string message(reply.json()["error"]["message"].get_string().value_or(""));
        EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    }
    EXPECT_EQ(backend_->system_one_requests().size(), 2u);  // the refusals never reached it

    // A backend whose answer does not fit the questions is a 502.
    api::testing::Script broken;
    broken.decision_response = so::SystemOneResponse{};
    broken.decision_response->model = "m";
    script(broken);
    Reply unfit =
        post("/v1/decisions", decisions_body(R"([{"type":"predicate","instructions":"i"}])"));
    EXPECT_EQ(unfit.status, 502);
    EXPECT_EQ(unfit.json()["error"]["message"].get_string(),
              "Decisions backend omitted answer \"question_0\"");
}

}  // namespace
