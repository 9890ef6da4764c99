// Chat output parsing, responses and log-probabilities, the requested model check, and the
// streamed tool-call deltas fed at every byte boundary.
#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation/tool_call_stream.hpp>
#include <corvel_serving/frontend/services/chat_stream.hpp>

#include "generation/test_support.hpp"

#include <cmath>

namespace {

using namespace generation_test;
namespace parsing = corvel_serving::frontend::generation::parsing;
namespace tcs = corvel_serving::frontend::generation::tool_call_stream;
namespace gen = corvel_serving::frontend::generation;
namespace request = corvel_serving::frontend::request;
using corvel_inference_api::common::FinishReason;
using corvel_runtime::native::ReasoningFormat;

const char* kTools = R"("tools":[{"type":"function","function":{"name":"get_weather"}},
    {"type":"function","function":{"name":"get_time"}}])";
const char* kNativeMetadata = R"({"grammar_triggers":[{"type":"word","value":"<call"}]})";

// A parser answering with a fixed JSON text, counting its calls.
struct FixedParser {
    std::string answer;
    int* calls;
    parsing::NativeChatParser fn() const {
        return [answer = answer, calls = calls](std::string_view, std::string_view, bool) {
            ++*calls;
            return corvel_runtime::error::Result<std::string>(answer);
        };
    }
};

GenerationRequest with_tools(std::string_view more = "") {
    return chat(std::string(R"({"model":"m","messages":[],)") + kTools + std::string(more) + "}");
}

TEST(ChatOutputParsing, Dispatch) {
    int calls = 0;
    FixedParser native{R"({"content":"","reasoning_content":"why","tool_calls":[
        {"type":"function","function":{"name":"get_weather","arguments":"{}"}}]})",
                       &calls};
    // Skip switch: the whole text, whatever the request says.
    auto skipped = parsing::parse_chat_output_with_reader(
        native.fn(), "TOOL_CALL {\"name\":\"get_weather\"}", with_tools(),
        R"({"skip_chat_parsing":true})", false);
    EXPECT_EQ((*skipped)->content, "TOOL_CALL {\"name\":\"get_weather\"}");
    EXPECT_FALSE((*skipped)->tool_calls);
    EXPECT_EQ(calls, 0);
    // Metadata that is not JSON with active tools: the emulated branch.
    auto emulated = parsing::parse_chat_output_with_reader(
        native.fn(), "TOOL_CALL {\"name\":\"get_weather\"}", with_tools(), "{", false);
    ASSERT_TRUE((*emulated)->tool_calls);
    EXPECT_EQ(calls, 0);
    // Native template support: the runtime parser; empty content is no content.
    auto parsed = parsing::parse_chat_output_with_reader(native.fn(), "x", with_tools(),
                                                         kNativeMetadata, false);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE((*parsed)->content);
    EXPECT_EQ((*parsed)->reasoning_content, "why");
    EXPECT_EQ((*parsed)->tool_calls->as_array().size(), 1u);
    // tool_choice "none": the native parser even for a non-native template, and no calls.
    auto none = parsing::parse_chat_output_with_reader(
        native.fn(), "x", with_tools(R"(,"tool_choice":"none")"), "{}", false);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE((*none)->tool_calls);
    // A parser failure is a 502; an answer that is not JSON is no message.
    auto failing = [](std::string_view, std::string_view, bool) {
        return corvel_runtime::error::Result<std::string>(
            std::unexpected(corvel_runtime::error::Error("parser entry missing")));
    };
    auto error = parsing::parse_chat_output_with_reader(
        failing, "x", chat(R"({"model":"m","messages":[]})"), "{}", false);
    EXPECT_EQ(error.error().status, 502);
    EXPECT_EQ(error.error().message, "parser entry missing");
    EXPECT_FALSE(*parsing::parse_chat_output_with_reader(FixedParser{"nope", &calls}.fn(), "x",
                                                         with_tools(), kNativeMetadata, false));
}

TEST(ChatOutputParsing, NativeAnswerFilters) {
    const std::string calls = R"({"tool_calls":[
        {"type":"function","function":{"name":"get_weather","arguments":"{}"}},
        {"type":"function","function":{"name":"get_time","arguments":"{}"}},
        {"type":"function","function":{"name":"get_weather","arguments":"{}"},"id":"given"},
        {"type":"function"},
        {"type":"function","function":{"name":5}},
        "junk"]})";
    auto names = [](const std::optional<parsing::ParsedChatMessage>& m) {
        std::vector<std::string> out;
        if (m && m->tool_calls)
            for (const auto& c : m->tool_calls->as_array())
                out.emplace_back(c["function"]["name"].as_string());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(parsing::parsed_chat_message_from_json(calls, with_tools())),
              (V{"get_weather", "get_time", "get_weather"}));
    EXPECT_EQ(
        names(parsing::parsed_chat_message_from_json(
            calls,
            with_tools(R"(,"tool_choice":{"type":"function","function":{"name":"get_weather"}})"))),
        (V{"get_weather", "get_weather"}));
    EXPECT_EQ(names(parsing::parsed_chat_message_from_json(
                  calls, with_tools(R"(,"parallel_tool_calls":false)"))),
              V{"get_weather"});
    EXPECT_EQ(names(parsing::parsed_chat_message_from_json(
                  calls, with_tools(R"(,"tool_choice":"required")"))),
              (V{"get_weather", "get_time", "get_weather"}));
    auto nameless = chat(R"({"model":"m","messages":[],"tools":[{"type":"function"}]})");
    EXPECT_EQ(names(parsing::parsed_chat_message_from_json(calls, nameless)).size(), 3u);
    auto ids = parsing::parsed_chat_message_from_json(calls, with_tools())->tool_calls->as_array();
    EXPECT_EQ(ids[2]["id"].as_string(), "given");
    EXPECT_NE(ids[0]["id"].as_string(), ids[1]["id"].as_string());
    EXPECT_FALSE(
        parsing::parsed_chat_message_from_json(calls, chat(R"({"model":"m","messages":[]})"))
            ->tool_calls);
}

TEST(ChatOutputParsing, ToolNameRules) {
    EXPECT_EQ(parsing::tool_choice_function_name(parse(R"({"function":{"name":"f"}})")), "f");
    EXPECT_EQ(parsing::tool_choice_function_name(parse(R"({"name":"f"})")), "f");
    EXPECT_EQ(parsing::tool_choice_function_name(parse(R"("f")")), "f");
    EXPECT_EQ(parsing::tool_choice_function_name(parse(R"("")")), "");
    EXPECT_FALSE(parsing::tool_choice_function_name(parse(R"("required")")));
    EXPECT_FALSE(
        parsing::tool_choice_function_name(parse(R"({"function":{"name":3},"name":"x"})")));
    EXPECT_FALSE(parsing::tool_choice_function_name(parse("1")));

    const auto tools = parse(R"([{"function":{"name":"a"}},{"name":"b"}])");
    EXPECT_EQ(json::to_string(*parsing::effective_tools_for_choice(tools, parse(R"("b")"))),
              R"([{"name":"b"}])");
    EXPECT_EQ(*parsing::effective_tools_for_choice(tools, parse(R"("zzz")")), tools);
    EXPECT_EQ(*parsing::effective_tools_for_choice(parse(R"({"x":1})"), parse(R"("b")")),
              parse(R"({"x":1})"));
    EXPECT_FALSE(parsing::effective_tools_for_choice(std::nullopt, std::nullopt));

    EXPECT_FALSE(parsing::has_active_tools(chat(R"({"model":"m","messages":[],"tools":[]})")));
    EXPECT_TRUE(parsing::has_active_tools(chat(R"({"model":"m","messages":[],"tools":{"x":1}})")));
}

TEST(ChatOutputParsing, ParserRequiredAndReasoningVisibility) {
    request::ChatTemplateOptions options;
    const auto plain = chat(R"({"model":"m","messages":[]})");
    options.reasoning_format = ReasoningFormat::None;
    EXPECT_FALSE(parsing::chat_output_parser_required(plain, options));
    EXPECT_TRUE(parsing::chat_output_parser_required(with_tools(), options));
    options.reasoning_format = ReasoningFormat::Hidden;
    EXPECT_TRUE(parsing::chat_output_parser_required(plain, options));
    const parsing::ParsedChatMessage m{"c", "r", std::nullopt};
    EXPECT_FALSE(parsing::apply_reasoning_visibility(m, options)->reasoning_content);
    options.reasoning_format = ReasoningFormat::Deepseek;
    EXPECT_EQ(parsing::apply_reasoning_visibility(m, options)->reasoning_content, "r");
    EXPECT_FALSE(parsing::apply_reasoning_visibility(std::nullopt, options));
}

gen::GeneratedText generated(std::string text, FinishReason reason) {
    gen::GeneratedText g;
    g.text = std::move(text);
    g.prompt_tokens = 4294967295u;
    g.completion_tokens = 1;
    g.cached_prompt_tokens = 7;
    g.finish_reason = reason;
    return g;
}

TEST(Responses, ChatResponses) {
    auto raw = parsing::generation_response_from_generated_text(
        "m", generated("<think>x</think>hi", FinishReason::Stop), std::nullopt);
    EXPECT_EQ(raw.usage.total_tokens, 4294967295u);
    EXPECT_EQ(raw.usage.prompt_tokens_details->cached_tokens, 7u);
    EXPECT_EQ(raw.choices[0].message.content, "<think>x</think>hi");
    EXPECT_FALSE(raw.choices[0].logprobs);
    EXPECT_TRUE(raw.id.starts_with("chatcmpl"));
    EXPECT_TRUE(raw.timings);

    parsing::ParsedChatMessage with_calls;
    with_calls.tool_calls = parse(R"([{"id":"a"}])");
    auto tool = parsing::generation_response_from_generated_text(
        "m", generated("x", FinishReason::Stop), with_calls);
    EXPECT_EQ(tool.choices[0].finish_reason, FinishReason::ToolCalls);
    EXPECT_FALSE(tool.choices[0].message.content);
    auto empty = parsing::generation_response_from_generated_text(
        "m", generated("text", FinishReason::Length), parsing::ParsedChatMessage{});
    EXPECT_FALSE(empty.choices[0].message.content);
    EXPECT_EQ(empty.choices[0].finish_reason, FinishReason::Length);
}

TEST(Responses, LogProbabilities) {
    auto g = generated("ab", FinishReason::Stop);
    g.logprobs = std::vector<gen::GeneratedTokenLogprob>{
        {"a", {97}, -0.5f, {{"a", {97}, -0.5f}, {"b", {98}, NAN}, {"a", {97}, -9.0f}}},
        {"b", {98}, std::nullopt, {}}};
    EXPECT_EQ(
        json::to_string(*parsing::chat_logprobs(g)),
        R"({"content":[{"bytes":[97],"logprob":-0.5,"token":"a","top_logprobs":[)"
        R"({"bytes":[97],"logprob":-0.5,"token":"a"},{"bytes":[98],"logprob":null,"token":"b"},)"
        R"({"bytes":[97],"logprob":-9.0,"token":"a"}]},)"
        R"({"bytes":[98],"logprob":null,"token":"b","top_logprobs":[]}],"refusal":null})");
    auto completion = parsing::completion_response_from_generated_text("m", g);
    EXPECT_EQ(
        json::to_string(*completion.choices[0].logprobs),
        R"({"token_logprobs":[-0.5,null],"tokens":["a","b"],"top_logprobs":[{"a":-0.5,"b":null},{}]})");
    EXPECT_FALSE(
        parsing::completion_response_from_generated_text("m", generated("x", FinishReason::Stop))
            .choices[0]
            .logprobs);
}

TEST(Responses, RequestedModelAndMessageValues) {
    EXPECT_TRUE(parsing::ensure_requested_model("org/model", "org/model@main").has_value());
    EXPECT_TRUE(
        parsing::ensure_requested_model("org/model:Q4_K_M", "org/model@main:Q4_K_M").has_value());
    auto rejected = parsing::ensure_requested_model("org/model", "org/model@mainline");
    EXPECT_EQ(rejected.error().status, 404);
    EXPECT_EQ(rejected.error().message, "model not found: org/model@mainline");
    EXPECT_EQ(parsing::strip_default_revision("a@main@main"), "a@main@main");
    EXPECT_EQ(parsing::strip_default_revision("a@main"), "a");

    std::vector<corvel_serving::frontend::services::MediaInput> media;
    auto m = chat(R"({"model":"m","messages":[{"role":"user","name":"n","content":[
        {"type":"text","text":"look"},{"type":"image","image":{"data":"YWJj"}}]},
        {"role":"assistant","content":null}]})");
    auto value = parsing::chat_message_generation_value(m.messages[0], "<M>", media);
    EXPECT_EQ(json::to_string(*value), R"({"content":"look\n<M>","name":"n","role":"user"})");
    EXPECT_EQ(media.size(), 1u);
    EXPECT_EQ(json::to_string(*parsing::chat_message_generation_value(m.messages[1], "<M>", media)),
              R"({"content":null,"role":"assistant"})");
}

TEST(ToolCallStream, DeltasAnnouncementsAndCompleteness) {
    std::string sent = "ab";
    EXPECT_EQ(gen::incremental_text::suffix_delta(std::string("abc"), sent), "c");
    EXPECT_EQ(sent, "abc");
    EXPECT_FALSE(gen::incremental_text::suffix_delta(std::string("xbcd"), sent));
    EXPECT_FALSE(gen::incremental_text::suffix_delta(std::string("ab"), sent));
    EXPECT_FALSE(gen::incremental_text::suffix_delta(std::nullopt, sent));

    auto call = [](std::string_view name, std::string_view arguments, std::string_view id = "") {
        json::Object f;
        if (!name.empty()) f.insert_or_assign("name", json::Value(name));
        f.insert_or_assign("arguments", json::Value(arguments));
        json::Object c;
        c.insert_or_assign("function", json::Value(std::move(f)));
        if (!id.empty()) c.insert_or_assign("id", json::Value(id));
        return json::Value(std::move(c));
    };
    tcs::ToolCallStreamState s;
    EXPECT_FALSE(s.record({call("", "{")}, true));  // no name yet: nothing announced
    EXPECT_TRUE(s.saw_tool_calls);
    auto first = s.record({call("f", "{\"a\"", "  abc ")}, true);
    EXPECT_EQ(
        json::to_string(*first),
        R"([{"function":{"arguments":"{\"a\"","name":"f"},"id":"abc","index":0,"type":"function"}])");
    auto more = s.record({call("f", "{\"a\": 1"), call("", "")}, true);
    EXPECT_EQ(json::to_string(*more), R"([{"function":{"arguments":": 1"},"index":0}])");
    auto last = s.record({call("f", "{\"a\": 1}"), call("g", "{}")}, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->as_array().size(), 2u);
    EXPECT_TRUE(last->as_array()[1]["id"].as_string().starts_with("call_"));
    EXPECT_TRUE(s.complete);

    tcs::ToolCallStreamState rewritten;
    rewritten.record({call("f", "{\"a\"")}, true);
    EXPECT_FALSE(rewritten.record({call("f", "{\"b\": 2}")}, false));
    EXPECT_FALSE(rewritten.complete);
    for (const char* args : {"[]", "not json"}) {
        tcs::ToolCallStreamState bad;
        bad.record({call("f", args)}, false);
        EXPECT_FALSE(bad.complete) << args;
    }
}

TEST(ToolOutputCheck, Validate) {
    namespace tov = gen::tool_output_validation;
    auto msg = [](std::optional<std::string> content, std::optional<std::string_view> calls) {
        parsing::ParsedChatMessage m;
        m.content = std::move(content);
        if (calls) m.tool_calls = parse(*calls);
        return std::optional<parsing::ParsedChatMessage>(std::move(m));
    };
    const auto tools = with_tools();
    const auto unfinished = msg(std::nullopt, R"([{"function":{"name":"f","arguments":"{"}}])");
    EXPECT_TRUE(tov::validate(tools, FinishReason::Length, unfinished).has_value());
    EXPECT_EQ(message_of(tov::validate(tools, FinishReason::Stop, unfinished)),
              "generation stopped with an invalid tool call");
    EXPECT_EQ(message_of(tov::validate(
                  tools, FinishReason::Stop,
                  msg(std::nullopt, R"([{"function":{"name":"f","arguments":"[]"}}])"))),
              "generation stopped with an invalid tool call");
    EXPECT_EQ(tov::validate(tools, FinishReason::Stop, unfinished).error().status, 502);
    EXPECT_TRUE(tov::validate(tools, FinishReason::Stop,
                              msg(std::nullopt, R"([{"function":{"name":"f","arguments":"{}"}}])"))
                    .has_value());
    EXPECT_EQ(message_of(tov::validate(tools, FinishReason::Stop, msg(" \n ", "[]"))),
              "generation stopped without an answer or a complete tool call");
    EXPECT_TRUE(tov::validate(tools, FinishReason::Stop, msg("answer", std::nullopt)).has_value());
    EXPECT_TRUE(tov::validate(with_tools(R"(,"tool_choice":"none")"), FinishReason::Stop,
                              msg(std::nullopt, std::nullopt))
                    .has_value());
    EXPECT_TRUE(tov::validate(tools, FinishReason::Stop, std::nullopt).has_value());
}

// ---- streaming at every byte boundary -------------------------------------------------------

// A native parser for "<call name="...">args</call>" that, while partial, reports what has
// surely arrived and holds back any tail that may still become a tag.
std::string held_back(std::string_view text, std::string_view tag, bool partial) {
    if (!partial) return std::string(text);
    for (size_t k = std::min(tag.size() - 1, text.size()); k > 0; --k) {
        if (text.ends_with(tag.substr(0, k))) return std::string(text.substr(0, text.size() - k));
    }
    return std::string(text);
}

corvel_runtime::error::Result<std::string> tag_parser(std::string_view text, std::string_view,
                                                      bool partial) {
    constexpr std::string_view open = "<call name=\"", close = "</call>";
    size_t at = text.find(open);
    json::Object out;
    out.insert_or_assign(
        "content",
        json::Value(held_back(text.substr(0, at), open, partial && at == std::string_view::npos)));
    json::Array calls;
    while (at != std::string_view::npos) {
        const size_t name_start = at + open.size();
        const size_t quote = text.find("\">", name_start);
        if (quote == std::string_view::npos) break;
        const size_t args_start = quote + 2;
        const size_t end = text.find(close, args_start);
        const std::string args =
            held_back(text.substr(args_start, end == std::string_view::npos ? std::string_view::npos
                                                                            : end - args_start),
                      close, partial && end == std::string_view::npos);
        json::Object function;
        function.insert_or_assign("name", json::Value(text.substr(name_start, quote - name_start)));
        function.insert_or_assign("arguments", json::Value(args));
        json::Object call;
        call.insert_or_assign("id", json::Value("call-" + std::to_string(calls.size())));
        call.insert_or_assign("type", json::Value("function"));
        call.insert_or_assign("function", json::Value(std::move(function)));
        calls.emplace_back(std::move(call));
        if (end == std::string_view::npos) break;
        at = text.find(open, end + close.size());
    }
    out.insert_or_assign("tool_calls", json::Value(std::move(calls)));
    return json::to_string(json::Value(std::move(out)));
}

// What a client assembles from the stream.
struct Assembled {
    std::string content;
    std::vector<std::string> names;
    std::vector<std::string> arguments;
    FinishReason finish = FinishReason::Stop;
    size_t partial_events = 0;  // deltas sent before the final parse

    void absorb(
        const std::vector<corvel_inference_api::generation::response::GenerationDelta>& ds) {
        for (const auto& d : ds) {
            if (d.content) content += *d.content;
            if (!d.tool_calls) continue;
            for (const auto& c : d.tool_calls->as_array()) {
                const size_t i = c["index"].as_u64();
                if (c.find("id") != nullptr) {
                    ASSERT_EQ(i, names.size()) << "a call is announced in index order";
                    names.emplace_back(c["function"]["name"].as_string());
                    arguments.emplace_back();
                }
                ASSERT_LT(i, names.size()) << "arguments before the announcement";
                if (const auto* a = c["function"].find("arguments")) arguments[i] += a->as_string();
            }
        }
    }
};

// Feeds the text in pieces cut at the given byte offsets and returns what the client saw.
Assembled stream(const parsing::NativeChatParser& parser, const GenerationRequest& request,
                 std::string_view metadata, std::string_view text,
                 const std::vector<size_t>& cuts) {
    corvel_serving::frontend::services::ChatOutputStreamParser p(parser, request,
                                                                 std::string(metadata), false);
    Assembled a;
    for (size_t cut : cuts) {
        auto events = p.events_for_text(text.substr(0, cut));
        EXPECT_TRUE(events.has_value());
        if (events) {
            a.partial_events += events->size();
            a.absorb(*events);
        }
    }
    auto done = p.finish(text, FinishReason::Stop);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    if (done) {
        a.absorb(done->events);
        a.finish = done->finish_reason;
    }
    return a;
}

void expect_every_split_matches(const parsing::NativeChatParser& parser,
                                const GenerationRequest& request, std::string_view metadata,
                                std::string_view text, bool streams_early = true) {
    auto collected = parsing::parse_chat_output_with_reader(parser, text, request, metadata, false);
    ASSERT_TRUE(collected.has_value() && collected->has_value());
    const auto& message = **collected;
    Assembled expected;
    expected.content = message.content.value_or("");
    if (message.tool_calls) {
        for (const auto& c : message.tool_calls->as_array()) {
            expected.names.emplace_back(c["function"]["name"].as_string());
            expected.arguments.emplace_back(c["function"]["arguments"].as_string());
        }
    }
    expected.finish = message.tool_calls ? FinishReason::ToolCalls : FinishReason::Stop;
    auto check = [&](const Assembled& got, const std::string& how) {
        EXPECT_EQ(got.content, expected.content) << how;
        EXPECT_EQ(got.names, expected.names) << how;
        EXPECT_EQ(got.arguments, expected.arguments) << how;
        EXPECT_EQ(got.finish, expected.finish) << how;
    };
    std::vector<size_t> every;
    for (size_t i = 1; i < text.size(); ++i)
        every.push_back(i);
    const auto bytewise = stream(parser, request, metadata, text, every);
    check(bytewise, "one byte at a time");
    // The text really streams: something went out before the final parse.
    if (streams_early) {
        EXPECT_GT(bytewise.partial_events, 0u);
    }
    for (size_t i = 1; i < text.size(); ++i)
        check(stream(parser, request, metadata, text, {i}), "cut at " + std::to_string(i));
}

TEST(ToolCallStreaming, NativeCallsAtEveryByteBoundary) {
    const auto request = with_tools();
    for (const char* text : {
             "Let me check.<call name=\"get_weather\">{\"city\": \"Oslo\", \"days\": [1, "
             "2]}</call>",
             "<call name=\"get_weather\">{\"q\": \"</c\"}</call><call name=\"get_time\">{}</call>",
             "Plain answer with a < sign and </call> in it.",
         })
        expect_every_split_matches(tag_parser, request, kNativeMetadata, text);
}

TEST(ToolCallStreaming, EmulatedCallsAtEveryByteBoundary) {
    const auto request = with_tools();
    for (const char* text : {
             "Sure.\nTOOL_CALL {\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}",
             " Hello <think>plan TOOL_CALL {\"name\":\"get_time\"}</think> there TOOL_C done",
             "A TOOL_CALL {\"name\":\"get_time\"} B TOOL_CALL {\"name\":\"nope\"} C \xc3\xa9T",
         })
        expect_every_split_matches(tag_parser, request, "{}", text);
    // Nothing precedes the call, so nothing can go out before the final parse.
    expect_every_split_matches(
        tag_parser, request, "{}",
        "TOOL_CALL: {\"name\":\"get_weather\",\"arguments\":\"{\\\"x\\\":\\\"}\\\"}\"} after",
        false);
}

TEST(ToolCallStreaming, StoppedWithABrokenCallFails) {
    corvel_serving::frontend::services::ChatOutputStreamParser p(tag_parser, with_tools(),
                                                                 kNativeMetadata, false);
    const std::string text = "<call name=\"get_weather\">{\"city\": ";
    ASSERT_TRUE(p.events_for_text(text).has_value());
    auto done = p.finish(text, FinishReason::Stop);
    EXPECT_EQ(message_of(done), "generation stopped with an incomplete or inconsistent tool call");
    corvel_serving::frontend::services::ChatOutputStreamParser q(tag_parser, with_tools(),
                                                                 kNativeMetadata, false);
    auto length = q.finish(text, FinishReason::Length);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(length->finish_reason, FinishReason::Length);
}

}  // namespace
