// Tool emulation: the native-support test, the forcing switch, the instruction, the rewritten
// history and the reading of emulated calls.
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/tool_emulation.hpp>

#include "generation/test_support.hpp"

#include <cstdlib>

namespace {

using namespace generation_test;
namespace te = corvel_serving::frontend::tool_emulation;
using corvel_inference_api::generation::content::GenerationMessage;

struct ForceEmulation {
    explicit ForceEmulation(const char* value) { ::setenv(te::kForceEnvironment, value, 1); }
    ~ForceEmulation() { ::unsetenv(te::kForceEnvironment); }
};

TEST(ToolEmulation, NativeSupportAndTheForcingSwitch) {
    const struct {
        const char* metadata;
        bool native;
    } cases[] = {
        {R"({"grammar_triggers": []})", false},
        {R"({"grammar_triggers": [{"type": "word", "value": "<tool_call>"}]})", true},
        {R"({"chat_parser": "{\"parsers\":[{\"type\":\"tag\",\"tag\":\"tool-call\"}]}"})", true},
        {R"({"chat_parser": "{\"parsers\":[{\"type\":\"tag\",\"tag\":\"tool\"}]}"})", true},
        {R"({"chat_parser": "{\"parsers\":[{\"type\":\"tag\",\"tag\":\"tools\"}]}"})", false},
        {R"({"chat_parser": "{\"parsers\":[{\"type\":\"text\",\"tag\":\"tool\"}]}"})", false},
        {R"({"chat_parser": "not json"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(te::template_supports_native_tool_calls(c.metadata), c.native) << c.metadata;
        EXPECT_EQ(te::should_emulate_tool_calls(c.metadata), !c.native) << c.metadata;
    }
    const char* native = R"({"grammar_triggers": [1]})";
    {
        ForceEmulation force(" FALSE ");
        EXPECT_FALSE(te::should_emulate_tool_calls(native));
    }
    {
        ForceEmulation force("0");
        EXPECT_FALSE(te::should_emulate_tool_calls(native));
    }
    {
        ForceEmulation force("yes");
        EXPECT_TRUE(te::should_emulate_tool_calls(native));
        // The output side decides by template support alone.
        EXPECT_TRUE(te::template_supports_native_tool_calls(native));
    }
}

TEST(ToolEmulation, Instruction) {
    auto instruction = te::build_emulation_instruction(parse(R"([
        {"type":"function","function":{"name":"get_weather","description":"  Current weather \n",
         "parameters":{"type":"object","required":["city"],
           "properties":{"units":{"type":"string"},"city":{"type":"string"}}}}},
        {"name":"lookup","parameters":{"properties":{"b":{"type":"integer"},"a":{}},"required":["b"]}},
        {"name":"nullable","parameters":null,"input_schema":{"properties":{"x":{}}}},
        {"name":"empty","input_schema":{"properties":{}}},
        {"description":"no name"},
        "not a tool"])"));
    ASSERT_TRUE(instruction);
    const std::string header =
        "# Tool calling\n\nYou can call tools. To call a tool, emit a single line beginning with "
        "TOOL_CALL followed by a JSON object with \"name\" and \"arguments\":\n\nTOOL_CALL "
        "{\"name\": \"the_tool_name\", \"arguments\": {\"arg\": \"value\"}}\n\nEmit the line "
        "exactly, on its own line, with valid JSON. Use the exact argument names shown below. "
        "Call a tool only when it is needed; otherwise answer normally.\n\n## Available "
        "tools\n\n";
    EXPECT_EQ(header.size(), 403u);
    EXPECT_EQ(*instruction, header
                                + "- get_weather: Current weather\n"
                                  "  arguments: {city: string, units?: string}\n"
                                  "- lookup\n"
                                  "  arguments: {a?: string, b: integer}\n"
                                  "- nullable\n"
                                  "- empty\n"
                                  "  arguments: {}\n");
    EXPECT_FALSE(te::build_emulation_instruction(parse("[]")));
    EXPECT_FALSE(te::build_emulation_instruction(parse(R"({"name":"x"})")));
    EXPECT_FALSE(te::build_emulation_instruction(parse(R"(["x", 1])")));
}

TEST(ToolEmulation, RewritesTheHistory) {
    auto request = chat(R"({"model":"m","messages":[
        {"role":"user","content":"weather?","name":"u"},
        {"role":"assistant","content":"","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},
            {"type":"function","function":{"name":"raw","arguments":"not json"}},
            {"type":"function","function":{"name":"none"}},
            {"type":"function","function":{"name":""}}]},
        {"role":"tool","tool_call_id":"c1","content":"sunny"},
        {"role":"assistant","content":"It is sunny.","tool_calls":[]}]})");
    auto rewritten = te::rewrite_history_for_emulation(request.messages, "INSTR");
    ASSERT_EQ(rewritten.size(), 5u);
    auto text = [](const GenerationMessage& m) { return *m.content->text(); };
    EXPECT_EQ(rewritten[0].role, "system");
    EXPECT_EQ(text(rewritten[0]), "INSTR");
    EXPECT_EQ(rewritten[1].role, "user");
    EXPECT_TRUE(rewritten[1].extra.empty());
    EXPECT_EQ(text(rewritten[2]),
              "TOOL_CALL {\"arguments\":{\"city\":\"Oslo\"},\"name\":\"get_weather\"}\n"
              "TOOL_CALL {\"arguments\":{\"_raw\":\"not json\"},\"name\":\"raw\"}\n"
              "TOOL_CALL {\"arguments\":{},\"name\":\"none\"}");
    EXPECT_TRUE(rewritten[2].extra.empty());
    EXPECT_EQ(rewritten[3].role, "user");
    EXPECT_EQ(text(rewritten[3]), "Tool result: sunny");
    EXPECT_EQ(text(rewritten[4]), "It is sunny.");

    auto systems = chat(R"({"model":"m","messages":[{"role":"system","content":"Ctx"},
        {"role":"system","content":"Second"},{"role":"assistant","content":"Sure.",
         "tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]}]})");
    auto two = te::rewrite_history_for_emulation(systems.messages, "I");
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(text(two[0]), "I\n\n# Task context\n\nCtx");
    EXPECT_EQ(text(two[1]), "Second");
    EXPECT_EQ(text(two[2]), "Sure.\nTOOL_CALL {\"arguments\":{\"a\":1},\"name\":\"f\"}");
    auto blank = chat(R"({"model":"m","messages":[{"role":"system","content":"  "}]})");
    EXPECT_EQ(text(te::rewrite_history_for_emulation(blank.messages, "I")[0]), "I");
}

TEST(ToolEmulation, ThinkBlocksAndPartialText) {
    EXPECT_EQ(te::strip_think_blocks("a<think>x</think>b<think>y</think>c"), "abc");
    EXPECT_EQ(te::strip_think_blocks("a<think>never closed"), "a");
    EXPECT_EQ(te::strip_think_blocks("a</think>b"), "a</think>b");
    EXPECT_EQ(te::strip_think_blocks("<THINK>x</THINK>"), "<THINK>x</THINK>");

    EXPECT_EQ(te::partial_emulation_text("Checking TOOL_C"), "Checking ");
    EXPECT_EQ(te::partial_emulation_text("a TOOL_CALL {"), "a ");
    EXPECT_EQ(te::partial_emulation_text("The T"), "The ");
    EXPECT_EQ(te::partial_emulation_text("The Tx"), "The Tx");
    // An opening think tag that is still arriving stays back as well.
    EXPECT_EQ(te::partial_emulation_text("Hello <thi"), "Hello ");
    EXPECT_EQ(te::partial_emulation_text("Hello <b>"), "Hello <b>");
    EXPECT_EQ(te::partial_emulation_text("<think>plan TOOL_CALL {\"name\":\"x\"}"), "");
}

TEST(ToolEmulation, ParsesCalls) {
    const std::vector<std::string> weather{"get_weather"};
    auto r = te::parse_emulated_tool_calls(
        "Sure.\nTOOL_CALL {\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}",
        weather);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(
        json::to_string(r.calls[0]),
        R"({"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},"type":"function"})");
    EXPECT_EQ(r.content, "Sure.");

    const struct {
        std::string text;
        size_t calls;
        std::optional<std::string> content;
        std::string arguments;
    } cases[] = {
        {"TOOL_CALL: {\"name\":\"get_weather\"}", 1, std::nullopt, "{}"},
        {"TOOL_CALL::\n{\"name\":\" get_weather \",\"arguments\":\"{\\\"a\\\":1}\"}", 1,
         std::nullopt, "{\"a\":1}"},
        {"TOOL_CALL {\"name\":\"get_weather\",\"arguments\":{\"q\":\"}{\"}} tail", 1, "tail",
         "{\"q\":\"}{\"}"},
        {"x TOOL_CALL {\"name\":\"other\"} y", 0, "x TOOL_CALL {\"name\":\"other\"} y", ""},
        {"TOOL_CALL {\"name\":\"   \"}", 0, "TOOL_CALL {\"name\":\"   \"}", ""},
        {"TOOL_CALL {\"name\":\"get_weather\"", 0, "TOOL_CALL {\"name\":\"get_weather\"", ""},
        {"TOOL_CALL {not json}", 0, "TOOL_CALL {not json}", ""},
        {"<think>TOOL_CALL {\"name\":\"get_weather\"}</think>answer", 0, "answer", ""},
        {"TOOL_CALLTOOL_CALL {\"name\":\"get_weather\"}", 1, "TOOL_CALL", "{}"},
    };
    for (const auto& c : cases) {
        auto got = te::parse_emulated_tool_calls(c.text, weather);
        ASSERT_EQ(got.calls.size(), c.calls) << c.text;
        EXPECT_EQ(got.content, c.content) << c.text;
        if (c.calls == 1) {
            EXPECT_EQ(got.calls[0]["function"]["arguments"].as_string(), c.arguments) << c.text;
        }
    }
    EXPECT_EQ(te::parse_emulated_tool_calls("TOOL_CALL {\"name\":\"anything\"}", {}).calls.size(),
              1u);
}

TEST(ToolEmulation, CompletenessForEarlyStop) {
    EXPECT_FALSE(te::emulated_tool_call_complete("TOOL_CALL {\"name\": \"x\", \"arguments\": {"));
    EXPECT_TRUE(te::emulated_tool_call_complete("TOOL_CALL {\"name\": \"x\", \"arguments\": {}}"));
    EXPECT_FALSE(te::emulated_tool_call_complete("<think>TOOL_CALL {\"name\":\"x\"}</think>"));
    EXPECT_TRUE(te::emulated_tool_call_complete("TOOL_CALL nope TOOL_CALL {\"name\":\"x\"}"));
    EXPECT_FALSE(te::emulated_tool_call_complete("TOOL_CALL {\"name\":\"\"}"));
}

TEST(ToolEmulation, EmulatedChatOutput) {
    namespace prompting = corvel_serving::frontend::prompting;
    auto request = chat(R"({"model":"m","messages":[],"parallel_tool_calls":false,"tools":[
        {"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"}}]})");
    const std::string text = "ok\nTOOL_CALL {\"name\":\"a\"}\nTOOL_CALL {\"name\":\"b\"}";
    auto final = prompting::parse_emulated_chat_output(text, request, false);
    EXPECT_EQ(final.content, "ok");
    ASSERT_TRUE(final.tool_calls);
    ASSERT_EQ(final.tool_calls->as_array().size(), 1u);
    const auto id = final.tool_calls->as_array()[0]["id"].as_string();
    EXPECT_TRUE(id.starts_with("call_"));
    EXPECT_EQ(id.size(), 37u);
    auto partial = prompting::parse_emulated_chat_output(text, request, true);
    EXPECT_EQ(partial.content, "ok");
    EXPECT_FALSE(partial.tool_calls);
    EXPECT_FALSE(partial.reasoning_content);
}

}  // namespace
