// The four wire families' request bodies, each compared byte for byte with a golden file under tests/data/lead_bodies/
// and checked at the members its case is about. NOMVEL_UPDATE_LEAD_BODY_GOLDENS=1 writes the files instead; review
// their diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "nomvel_test_paths.hpp"

namespace lead_bodies_test {

using namespace nomvel::agentic::provider_transport;
using json = nlohmann::json;
using Kind = ProviderKind;
using Choice = LeadToolChoiceMode;
using E = ReasoningEffort;

// Throws on malformed JSON, so a typing slip in a literal fails the test that uses it.
json J(std::string_view text) { return json::parse(text); }

// A compatible provider has no fixed address, so its endpoint is parsed from a URL; the other
// kinds are looked up by kind.
ProviderEndpoint endpoint(Kind kind) {
  if (kind == Kind::Compatible) return *parse_compatible_endpoint("https://llm.example/v1");
  return *provider_base_url(kind);
}

// The wire family is read from the same endpoint() that check_body hands to the writer, so the
// request and the endpoint agree. The 1024 output tokens are a default that the budget-thinking
// cases override.
LeadRequest request_for(Kind kind, std::string model) {
  LeadRequest request;
  request.model = std::move(model);
  request.provider_kind = kind;
  request.wire_family = endpoint(kind).family;
  request.max_output_tokens = 1024;
  return request;
}

// Description and schema are the same for each tool, so tools in the golden files differ in name
// and strictness alone.
LeadToolDefinition tool(std::string name, bool strict = false) {
  return {std::move(name), "Looks a thing up.", J(R"({"type":"object","properties":{"q":{"type":"string"}}})"), strict};
}

LeadToolCall call(std::string id, std::string name = "lookup") {
  return {std::move(id), std::move(name), J(R"({"q":"weather"})")};
}

// The wrapper ties the value to one wire family, which is how a writer tells its own items from
// those of another family.
LeadProviderItem item(WireFamily family, std::string_view value) { return {wrap_provider_item(family, J(value))}; }

// Four bytes, 89 50 4E 47, which become "iVBORw==" in base64; that is the text the image
// expectations look for.
const LeadImage kPng{"image/png", "\x89PNG"};

// A member the case is about: its value as JSON text, or none for a member that must be absent.
struct Expect {
  // A JSON Pointer such as "/messages/0/content". An index just past the last expected element,
  // paired with no value, pins the length of an array.
  const char* pointer;
  // No value and the text "null" differ: the first demands that the member is missing, the second
  // that it is present and holds JSON null. The views point at string literals, which outlive the
  // cases.
  std::optional<std::string_view> value;
};

// The request is held as a function, so it is built inside check_body, under the trace that names
// the golden file.
struct BodyCase {
  const char* golden;
  Kind endpoint;
  std::function<LeadRequest()> request;
  std::vector<Expect> expect;
};

// The name carries its family folder: "chat/mistral_thinking_chunk" becomes
// tests/data/lead_bodies/chat/mistral_thinking_chunk.json below the source directory. Opening a
// file for writing creates no folder, so a new family's folder has to exist before its goldens are
// written.
std::string golden_path(const char* name) {
  return std::string(NOMVEL_SOURCE_DIR) + "/tests/data/lead_bodies/" + name + ".json";
}

// Writes the body once, compares or stores it, then checks the listed members in both modes, so an
// update run still fails when a member is wrong. A failed ASSERT leaves this function alone; the
// caller's loop goes on to the next case.
void check_body(const BodyCase& c) {
  SCOPED_TRACE(c.golden);
  const auto body = write_lead_request_body(endpoint(c.endpoint), c.request());
  ASSERT_TRUE(body) << static_cast<int>(body.error().kind);
  // The first character decides: "1" switches to writing, while an unset or empty variable or "0"
  // keeps the comparison.
  if (const char* update = std::getenv("NOMVEL_UPDATE_LEAD_BODY_GOLDENS"); update && *update == '1') {
    std::ofstream(golden_path(c.golden), std::ios::binary) << *body;
  } else {
    // Binary mode here and in the writing branch keeps line ends untranslated, which a byte
    // comparison needs.
    std::ifstream in(golden_path(c.golden), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << golden_path(c.golden);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(*body, golden.str());
  }
  // Parsing again makes the member checks independent of key order and spacing; those are held by
  // the golden comparison above.
  const json parsed = json::parse(*body);
  for (const Expect& e : c.expect) {
    const json::json_pointer at(e.pointer);
    if (!e.value) {
      EXPECT_FALSE(parsed.contains(at)) << e.pointer;
    } else if (!parsed.contains(at)) {
      // Reported here instead of letting at() throw, so the remaining members of the case are
      // still checked.
      ADD_FAILURE() << "no " << e.pointer;
    } else {
      EXPECT_EQ(parsed.at(at), J(*e.value)) << e.pointer;
    }
  }
}

TEST(ChatCompletionsBody, SystemUserAndAssistantMessages) {
  const BodyCase cases[] = {
      {"chat/openrouter_marked_system",
       Kind::OpenRouter,
       [] {
         // One marked block turns the system content into an array of text parts. The empty block
         // disappears together with its mark, so A keeps its own mark and B has none. Max effort
         // is sent as "high", the top level this body uses.
         LeadRequest r = request_for(Kind::OpenRouter, "anthropic/claude-x");
         r.system = {{"A", true}, {"", true}, {"B", false}};
         r.messages = {LeadUserMessage{{LeadText{"hi"}}}};
         r.effort = E::Max;
         return r;
       },
       {{"/messages/0/content", R"([{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},)"
                                R"({"type":"text","text":"B"}])"},
        {"/reasoning", R"({"effort":"high"})"},
        {"/usage", R"({"include":true})"},
        {"/stream_options", R"({"include_usage":true})"}}},
      {"chat/openrouter_unmarked_system",
       Kind::OpenRouter,
       [] {
         // The same provider and model without a mark: the blocks collapse into one string, joined
         // by a blank line.
         LeadRequest r = request_for(Kind::OpenRouter, "anthropic/claude-x");
         r.system = {{"A", false}, {"B", false}};
         return r;
       },
       {{"/messages/0", R"({"role":"system","content":"A\n\nB"})"}, {"/reasoning", std::nullopt}}},
      {"chat/compatible_marked_system_joined",
       Kind::Compatible,
       [] {
         // This provider gets no cache marks, so the blocks are joined even though two are marked.
         // The empty block still takes part in the join: "A", "" and "B" with two separators of
         // two newlines give four newlines in a row. The effort is left out in both spellings.
         LeadRequest r = request_for(Kind::Compatible, "local-model");
         r.system = {{"A", true}, {"", false}, {"B", true}};
         r.effort = E::High;
         return r;
       },
       {{"/messages/0/content", R"("A\n\n\n\nB")"}, {"/reasoning", std::nullopt}, {"/reasoning_effort", std::nullopt}}},
      {"chat/empty_system_and_user_messages",
       Kind::Compatible,
       [] {
         // A system prompt with nothing but empty text writes no system message, so the user
         // message comes first. Without an image the texts are joined into one string and the tool
         // call is skipped; with an image the content becomes an array, where the empty text is
         // kept. The last message holds a call alone and vanishes, hence no /messages/2.
         LeadRequest r = request_for(Kind::Compatible, "local-model");
         r.system = {{"", true}};
         r.messages = {LeadUserMessage{{LeadText{"first"}, call("call_9"), LeadText{"second"}}},
                       LeadUserMessage{{LeadText{"look"}, kPng, LeadText{""}}}, LeadUserMessage{{call("call_8")}}};
         return r;
       },
       {{"/messages/0", R"({"role":"user","content":"first\n\nsecond"})"},
        {"/messages/1/content", R"([{"type":"text","text":"look"},)"
                                R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw=="}},)"
                                R"({"type":"text","text":""}])"},
        {"/messages/2", std::nullopt}}},
      {"chat/assistant_turns_and_results",
       Kind::Compatible,
       [] {
         // Assistant texts are joined without a separator, "a" and "b" giving "ab", and the image
         // is skipped. A turn of calls alone has null content. The third turn yields nothing to
         // send and is dropped, so the two results land at indexes 2 and 3, one message per
         // result, the failed one prefixed with "Error: ".
         LeadRequest r = request_for(Kind::Compatible, "local-model");
         r.messages = {LeadAssistantMessage{{LeadText{"a"}, kPng, LeadText{"b"}}},
                       LeadAssistantMessage{{call("call_1")}},
                       LeadAssistantMessage{{LeadText{""}, item(WireFamily::ChatCompletions, R"({"thinking":"t"})")}},
                       LeadToolResultsMessage{{{"call_1", "sunny", false}, {"call_2", "no such place", true}}}};
         return r;
       },
       {{"/messages/0", R"({"role":"assistant","content":"ab"})"},
        {"/messages/1/content", "null"},
        {"/messages/1/tool_calls", R"([{"id":"call_1","type":"function",)"
                                   R"("function":{"name":"lookup","arguments":"{\"q\":\"weather\"}"}}])"},
        {"/messages/2", R"({"role":"tool","tool_call_id":"call_1","content":"sunny"})"},
        {"/messages/3/content", R"("Error: no such place")"},
        {"/messages/4", std::nullopt}}},
      {"chat/mistral_thinking_chunk",
       Kind::Mistral,
       [] {
         // The members of the two items are merged: the later "thinking" replaces "first", while
         // "reasoning_content" from the earlier item survives. For this provider the thinking goes
         // into the content array as a chunk ahead of the answer text.
         LeadRequest r = request_for(Kind::Mistral, "magistral-medium");
         r.messages = {LeadAssistantMessage{
             {item(WireFamily::ChatCompletions, R"({"thinking":"first","reasoning_content":"r"})"),
              item(WireFamily::ChatCompletions, R"({"thinking":"weighing it"})"), LeadText{"answer"}}}};
         r.effort = E::Medium;
         return r;
       },
       {{"/stream_options", std::nullopt},
        {"/messages/0/content", R"([{"type":"thinking","thinking":[{"type":"text","text":"weighing it"}]},)"
                                R"({"type":"text","text":"answer"}])"},
        {"/messages/0/reasoning_content", R"("r")"}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(ChatCompletionsBody, ToolsAndReasoningByProvider) {
  const BodyCase cases[] = {
      {"chat/deepseek_strict_auto",
       Kind::DeepSeek,
       [] {
         // Strictness is sent here because both tools ask for it; the mixed case below shows what
         // one lax tool changes. Medium effort becomes "high", and the explicit thinking switch
         // goes with it.
         LeadRequest r = request_for(Kind::DeepSeek, "deepseek-chat");
         r.tools = {tool("lookup", true), tool("open", true)};
         r.effort = E::Medium;
         return r;
       },
       {{"/tools/0/function/strict", "true"},
        {"/tools/1/function/strict", "true"},
        {"/tool_choice", R"("auto")"},
        {"/parallel_tool_calls", "false"},
        {"/thinking", R"({"type":"enabled"})"},
        {"/reasoning_effort", R"("high")"}}},
      {"chat/deepseek_strict_required",
       Kind::DeepSeek,
       [] {
         // Identical to the case before except for the forced tool call, which turns thinking off
         // and removes the effort.
         LeadRequest r = request_for(Kind::DeepSeek, "deepseek-chat");
         r.tools = {tool("lookup", true), tool("open", true)};
         r.tool_choice = {Choice::Required, ""};
         r.effort = E::Medium;
         return r;
       },
       {{"/tool_choice", R"("required")"},
        {"/thinking", R"({"type":"disabled"})"},
        {"/reasoning_effort", std::nullopt}}},
      {"chat/deepseek_one_tool_not_strict",
       Kind::DeepSeek,
       [] {
         // A single tool that is not strict removes the flag from the strict one too, so
         // strictness is all or nothing here. Parallel calls are allowed in this request, and the
         // member that would forbid them is absent.
         LeadRequest r = request_for(Kind::DeepSeek, "deepseek-chat");
         r.tools = {tool("lookup", true), tool("open", false)};
         r.parallel_tool_calls = true;
         r.effort = E::Low;
         return r;
       },
       {{"/tools/0/function/strict", std::nullopt},
        {"/parallel_tool_calls", std::nullopt},
        {"/reasoning_effort", R"("low")"}}},
      {"chat/cerebras_parallel_off_named",
       Kind::Cerebras,
       [] {
         // Parallel calls are off, yet nothing about them is sent, and the strict flag is dropped
         // as well. XHigh is lowered to "high".
         LeadRequest r = request_for(Kind::Cerebras, "gpt-oss-120b");
         r.tools = {tool("lookup", true)};
         r.tool_choice = {Choice::Named, "lookup"};
         r.effort = E::XHigh;
         return r;
       },
       {{"/parallel_tool_calls", std::nullopt},
        {"/tools/0/function/strict", std::nullopt},
        {"/tool_choice", R"({"type":"function","function":{"name":"lookup"}})"},
        {"/reasoning_effort", R"("high")"}}},
      {"chat/groq_qwen_parallel_off",
       Kind::Groq,
       [] {
         // Here the ban on parallel calls is written out. The reasoning format depends on the
         // model and appears although no effort was set.
         LeadRequest r = request_for(Kind::Groq, "qwen/qwen3-32b");
         r.tools = {tool("lookup")};
         return r;
       },
       {{"/parallel_tool_calls", "false"}, {"/reasoning_format", R"("hidden")"}, {"/reasoning_effort", std::nullopt}}},
      {"chat/groq_no_tools_effort_not_taken",
       Kind::Groq,
       [] {
         // A required choice without any tool is left out, not refused, and this model gets no
         // effort although the request names one.
         LeadRequest r = request_for(Kind::Groq, "llama-3.3-70b-versatile");
         r.tool_choice = {Choice::Required, ""};
         r.effort = E::Low;
         return r;
       },
       {{"/tools", std::nullopt}, {"/tool_choice", std::nullopt}, {"/reasoning_effort", std::nullopt}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(ResponsesBody, ToolsSearchAndProviderSwitches) {
  const BodyCase cases[] = {
      {"responses/no_tools",
       Kind::OpenAi,
       [] {
         // With no tool in the request, the parallel flag is dropped along with the tool choice.
         // The empty system block again leaves four newlines between A and B. XHigh goes out
         // unchanged here, unlike in the chat bodies, which lower it to "high".
         LeadRequest r = request_for(Kind::OpenAi, "gpt-5");
         r.system = {{"A", true}, {"", false}, {"B", false}};
         r.prompt_cache_key = "work-1";
         r.effort = E::XHigh;
         r.parallel_tool_calls = true;
         return r;
       },
       {{"/tools", std::nullopt},
        {"/tool_choice", std::nullopt},
        {"/parallel_tool_calls", std::nullopt},
        {"/instructions", R"("A\n\n\n\nB")"},
        {"/prompt_cache_key", R"("work-1")"},
        {"/include", R"(["reasoning.encrypted_content"])"},
        {"/reasoning", R"({"effort":"xhigh"})"},
        {"/store", "false"},
        {"/stream", "true"}}},
      {"responses/web_search_auto",
       Kind::OpenAi,
       [] {
         // The search tool alone is enough to bring the tool choice and the parallel flag into the
         // body, and it adds its sources to "include". Without system blocks the instructions are
         // present as an empty string, not omitted.
         LeadRequest r = request_for(Kind::OpenAi, "gpt-5");
         r.web_search = true;
         return r;
       },
       {{"/tools", R"([{"type":"web_search"}])"},
        {"/tool_choice", R"("auto")"},
        {"/parallel_tool_calls", "false"},
        {"/instructions", R"("")"},
        {"/include", R"(["reasoning.encrypted_content","web_search_call.action.sources"])"},
        {"/reasoning", std::nullopt}}},
      {"responses/openai_strict_named",
       Kind::OpenAi,
       [] {
         // Each function keeps its own strict flag, in contrast to the all-or-nothing rule of the
         // DeepSeek chat body. The search tool is appended after the functions, so it sits at
         // index 2.
         LeadRequest r = request_for(Kind::OpenAi, "gpt-5");
         r.tools = {tool("lookup", true), tool("open", false)};
         r.tool_choice = {Choice::Named, "open"};
         r.web_search = true;
         r.parallel_tool_calls = true;
         return r;
       },
       {{"/tools/0/strict", "true"},
        {"/tools/1/strict", "false"},
        {"/tools/2", R"({"type":"web_search"})"},
        {"/tool_choice", R"({"type":"function","name":"open"})"},
        {"/parallel_tool_calls", "true"}}},
      {"responses/xai_strict_search",
       Kind::XAi,
       [] {
         // Same wire family, other switches: strict is sent as false although the tool asks for
         // it, the cache key is dropped, and searching does not add the sources entry to
         // "include".
         LeadRequest r = request_for(Kind::XAi, "grok-4");
         r.tools = {tool("lookup", true)};
         r.tool_choice = {Choice::Required, ""};
         r.web_search = true;
         r.prompt_cache_key = "work-1";
         return r;
       },
       {{"/tools/0/strict", "false"},
        {"/prompt_cache_key", std::nullopt},
        {"/include", R"(["reasoning.encrypted_content"])"},
        {"/tool_choice", R"("required")"}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(ResponsesBody, InputItems) {
  const BodyCase cases[] = {
      {"responses/input_items",
       Kind::OpenAi,
       [] {
         // The empty text is kept beside the image of a user message, while the user message
         // holding just a call writes no item. Each non-empty assistant text becomes its own
         // message item, so "a" is item 1 and "b" item 2, with the empty text and the image
         // between them skipped. The call and its result follow as items 3 and 4.
         LeadRequest r = request_for(Kind::OpenAi, "gpt-5");
         r.messages = {LeadUserMessage{{LeadText{""}, kPng}}, LeadUserMessage{{call("call_7")}},
                       LeadAssistantMessage{{LeadText{"a"}, LeadText{""}, kPng, LeadText{"b"}, call("call_1")}},
                       LeadToolResultsMessage{{{"call_1", "no such place", true}}}};
         return r;
       },
       {{"/input/0/content", R"([{"type":"input_text","text":""},)"
                             R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw=="}])"},
        {"/input/1", R"({"type":"message","role":"assistant",)"
                     R"("content":[{"type":"output_text","text":"a","annotations":[]}]})"},
        {"/input/2/content/0/text", R"("b")"},
        {"/input/3", R"({"type":"function_call","call_id":"call_1","name":"lookup",)"
                     R"("arguments":"{\"q\":\"weather\"}"})"},
        {"/input/4", R"({"type":"function_call_output","call_id":"call_1","output":"Error: no such place"})"},
        {"/input/5", std::nullopt}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(MessagesBody, CacheMarks) {
  const BodyCase cases[] = {
      {"messages/system_marks",
       Kind::Anthropic,
       [] {
         // The empty block goes first, which moves B to index 1. Five marks are asked for, one on
         // an empty block; A, B and C keep theirs and D loses it. With the mark on the last
         // message block that makes four, the most the Messages API takes in one request.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.system = {{"A", true}, {"", true}, {"B", true}, {"C", true}, {"D", true}, {"E", false}};
         r.messages = {LeadUserMessage{{LeadText{"hi"}}}};
         return r;
       },
       {{"/system/0/cache_control", R"({"type":"ephemeral"})"},
        {"/system/1/cache_control", R"({"type":"ephemeral"})"},
        {"/system/2/cache_control", R"({"type":"ephemeral"})"},
        {"/system/3", R"({"type":"text","text":"D"})"},
        {"/system/4", R"({"type":"text","text":"E"})"},
        {"/messages/0/content/0/cache_control", R"({"type":"ephemeral"})"}}},
      {"messages/ending_in_tool_result",
       Kind::Anthropic,
       [] {
         // The automatic mark goes on the final block of the whole conversation, here a tool
         // result, and the call before it stays unmarked. Without system blocks the member is
         // missing altogether.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.messages = {LeadUserMessage{{LeadText{"q"}}}, LeadAssistantMessage{{call("call_1")}},
                       LeadToolResultsMessage{{{"call_1", "sunny", false}}}};
         return r;
       },
       {{"/messages/2/content/0", R"({"type":"tool_result","tool_use_id":"call_1","content":"sunny",)"
                                  R"("cache_control":{"type":"ephemeral"}})"},
        {"/messages/1/content/0/cache_control", std::nullopt},
        {"/system", std::nullopt}}},
      {"messages/ending_in_thinking",
       Kind::Anthropic,
       [] {
         // A thinking block cannot carry a cache mark and has to be replayed unchanged because it
         // is signed, so the mark lands on the text before it.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.cache_breakpoint = 1;
         r.messages = {
             LeadAssistantMessage{{LeadText{"a"}, item(WireFamily::AnthropicMessages,
                                                       R"({"type":"thinking","thinking":"t","signature":"s"})")}}};
         return r;
       },
       {{"/messages/0/content/0/cache_control", R"({"type":"ephemeral"})"},
        {"/messages/0/content/1", R"({"type":"thinking","thinking":"t","signature":"s"})"}}},
      {"messages/breakpoint_three",
       Kind::Anthropic,
       [] {
         // The breakpoint counts blocks from the end, across messages. The result is 1, the call 2
         // and the text "a" 3, so the mark belongs on the first block of the assistant turn.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.cache_breakpoint = 3;
         r.messages = {LeadUserMessage{{LeadText{"q"}}}, LeadAssistantMessage{{LeadText{"a"}, call("call_1")}},
                       LeadToolResultsMessage{{{"call_1", "sunny", false}}}};
         return r;
       },
       {{"/messages/1/content/0/cache_control", R"({"type":"ephemeral"})"},
        {"/messages/1/content/1/cache_control", std::nullopt},
        {"/messages/2/content/0/cache_control", std::nullopt}}},
      {"messages/breakpoint_three_two_blocks",
       Kind::Anthropic,
       [] {
         // There are two blocks, so no third from the end exists. The mark is then left out; it
         // does not fall back to the first block.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.cache_breakpoint = 3;
         r.messages = {LeadUserMessage{{LeadText{"q"}}}, LeadAssistantMessage{{LeadText{"a"}}}};
         return r;
       },
       {{"/messages/0/content/0/cache_control", std::nullopt}, {"/messages/1/content/0/cache_control", std::nullopt}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(MessagesBody, EntriesBlocksAndTools) {
  const BodyCase cases[] = {
      {"messages/merged_entries",
       Kind::Anthropic,
       [] {
         // Neighbouring turns with the same role share an entry. The tool result and the following
         // user text and image form entry 1. The empty user message vanishes, so "a" and "b"
         // become neighbours and merge into entry 2. An assistant image and a user's tool call are
         // skipped. A failed result is flagged with is_error, and its text gets no "Error: "
         // prefix.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.messages = {LeadAssistantMessage{{call("call_1"), kPng}},
                       LeadToolResultsMessage{{{"call_1", "no such place", true}}},
                       LeadUserMessage{{LeadText{"next"}, kPng, call("call_2")}},
                       LeadAssistantMessage{{LeadText{"a"}}},
                       LeadUserMessage{{LeadText{""}}},
                       LeadAssistantMessage{{LeadText{"b"}}}};
         return r;
       },
       {{"/messages/0/content", R"([{"type":"tool_use","id":"call_1","name":"lookup","input":{"q":"weather"}}])"},
        {"/messages/1/role", R"("user")"},
        {"/messages/1/content/0", R"({"type":"tool_result","tool_use_id":"call_1","content":"no such place",)"
                                  R"("is_error":true})"},
        {"/messages/1/content/1", R"({"type":"text","text":"next"})"},
        {"/messages/1/content/2", R"({"type":"image","source":{"type":"base64","media_type":"image/png",)"
                                  R"("data":"iVBORw=="}})"},
        {"/messages/1/content/3", std::nullopt},
        {"/messages/2/content/0/text", R"("a")"},
        {"/messages/2/content/1/text", R"("b")"},
        {"/messages/3", std::nullopt}}},
      {"messages/auto_tools_search_thinking",
       Kind::Anthropic,
       [] {
         // The parallel flag is inverted on this wire: allowing parallel calls writes
         // disable_parallel_tool_use as false. The strict flag is not sent, since the whole tool
         // object is compared and has no such member. Search follows the functions.
         LeadRequest r = request_for(Kind::Anthropic, "claude-opus-4-6");
         r.tools = {tool("lookup", true)};
         r.web_search = true;
         r.parallel_tool_calls = true;
         r.effort = E::Low;
         return r;
       },
       {{"/tools/0", R"({"name":"lookup","description":"Looks a thing up.",)"
                     R"("input_schema":{"type":"object","properties":{"q":{"type":"string"}}}})"},
        {"/tools/1", R"({"type":"web_search_20250305","name":"web_search","max_uses":8})"},
        {"/tool_choice", R"({"type":"auto","disable_parallel_tool_use":false})"},
        {"/thinking", R"({"type":"adaptive"})"},
        {"/output_config", R"({"effort":"low"})"}}},
      {"messages/required_tools_no_thinking",
       Kind::Anthropic,
       [] {
         // Required becomes "any", and a forced call suppresses thinking. Output size is not the
         // reason: the same model, effort and 8000 tokens without tools produce a budget in
         // ThinkingForms.
         LeadRequest r = request_for(Kind::Anthropic, "claude-sonnet-4-5");
         r.max_output_tokens = 8000;
         r.tools = {tool("lookup")};
         r.tool_choice = {Choice::Required, ""};
         r.effort = E::High;
         return r;
       },
       {{"/tool_choice", R"({"type":"any","disable_parallel_tool_use":true})"},
        {"/thinking", std::nullopt},
        {"/output_config", std::nullopt}}},
      {"messages/named_tool_choice",
       Kind::Anthropic,
       [] {
         // A named choice becomes type "tool" with the name. Both tools stay on offer; the list is
         // not narrowed to the chosen one.
         LeadRequest r = request_for(Kind::Anthropic, "claude-sonnet-4-5");
         r.tools = {tool("lookup"), tool("open")};
         r.tool_choice = {Choice::Named, "open"};
         return r;
       },
       {{"/tool_choice", R"({"type":"tool","name":"open","disable_parallel_tool_use":true})"},
        {"/tools/2", std::nullopt}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

// Two forms exist, chosen by the model name: an explicit token budget, which depends on the output
// limit and the effort, and adaptive thinking with the effort in output_config.
TEST(MessagesBody, ThinkingForms) {
  const BodyCase cases[] = {
      {"messages/budget_thinking",
       Kind::Anthropic,
       [] {
         // The budget leaves 1024 of the output tokens for the answer: 8000 - 1024 = 6976.
         LeadRequest r = request_for(Kind::Anthropic, "claude-sonnet-4-5");
         r.max_output_tokens = 8000;
         r.effort = E::High;
         return r;
       },
       {{"/thinking", R"({"type":"enabled","budget_tokens":6976})"}, {"/output_config", std::nullopt}}},
      {"messages/budget_capped_by_effort",
       Kind::Anthropic,
       [] {
         // The same 8000 tokens at medium effort give 6000, less than the 6976 that the reserve
         // alone would allow, so here the effort sets the bound.
         LeadRequest r = request_for(Kind::Anthropic, "claude-3-7-sonnet");
         r.max_output_tokens = 8000;
         r.effort = E::Medium;
         return r;
       },
       {{"/thinking", R"({"type":"enabled","budget_tokens":6000})"}}},
      {"messages/budget_output_too_small",
       Kind::Anthropic,
       [] {
         // Taking 1024 from 2048 would leave 1024, and at this size thinking is omitted instead of
         // the request being refused.
         LeadRequest r = request_for(Kind::Anthropic, "claude-sonnet-4-5");
         r.max_output_tokens = 2048;
         r.effort = E::High;
         return r;
       },
       {{"/thinking", std::nullopt}, {"/output_config", std::nullopt}}},
      {"messages/adaptive_xhigh",
       Kind::Anthropic,
       [] {
         // A model name of no listed version gets the adaptive form. The 2048 tokens that rule out
         // a budget above do not matter here, and XHigh passes through unchanged.
         LeadRequest r = request_for(Kind::Anthropic, "claude-future");
         r.max_output_tokens = 2048;
         r.effort = E::XHigh;
         return r;
       },
       {{"/thinking", R"({"type":"adaptive"})"}, {"/output_config", R"({"effort":"xhigh"})"}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(GeminiBody, ContentsAndToolResults) {
  const BodyCase cases[] = {
      {"gemini/tool_results",
       Kind::Google,
       [] {
         // A function response needs the function's name, which a tool result lacks, so it is
         // found through the call id in earlier turns: "abc" leads to "open", and an id without a
         // call falls back to "tool". Ids of the form gemini_call_N are left out of the response,
         // others are kept. Failures go under "error" instead of "result". The next user text
         // joins the same entry.
         LeadRequest r = request_for(Kind::Google, "gemini-2.5-flash");
         r.messages = {LeadUserMessage{{LeadText{"q"}, LeadText{""}, kPng}},
                       LeadAssistantMessage{{call("gemini_call_3", "lookup"), call("abc", "open"), kPng}},
                       LeadToolResultsMessage{
                           {{"gemini_call_3", "sunny", false}, {"abc", "gone", true}, {"never_seen", "x", false}}},
                       LeadUserMessage{{LeadText{"next"}}}};
         return r;
       },
       {{"/model", std::nullopt},
        {"/contents/0/parts", R"([{"text":"q"},{"inlineData":{"mimeType":"image/png","data":"iVBORw=="}}])"},
        {"/contents/1/parts/0", R"({"functionCall":{"id":"gemini_call_3","name":"lookup","args":{"q":"weather"}}})"},
        {"/contents/1/parts/2", std::nullopt},
        {"/contents/2/parts/0", R"({"functionResponse":{"name":"lookup","response":{"result":"sunny"}}})"},
        {"/contents/2/parts/1", R"({"functionResponse":{"name":"open","response":{"error":"gone"},"id":"abc"}})"},
        {"/contents/2/parts/2", R"({"functionResponse":{"name":"tool","response":{"result":"x"},"id":"never_seen"}})"},
        {"/contents/2/parts/3", R"({"text":"next"})"},
        {"/contents/3", std::nullopt},
        {"/systemInstruction", std::nullopt},
        {"/generationConfig", R"({"maxOutputTokens":1024})"}}},
      {"gemini/provider_items",
       Kind::Google,
       [] {
         // An array item stands for the parts of its whole turn, so the text and the call beside
         // it are not written again. An item holding an object is ignored and its turn is rebuilt
         // from the text. The empty user message between them vanishes, which merges both model
         // turns into one entry.
         LeadRequest r = request_for(Kind::Google, "gemini-2.5-flash");
         r.system = {{"A", true}, {"B", false}};
         r.messages = {
             LeadAssistantMessage{{LeadText{"dropped"},
                                   item(WireFamily::Gemini, R"([{"text":"signed","thoughtSignature":"c2ln"}])"),
                                   call("gemini_call_0")}},
             LeadUserMessage{{LeadText{""}}},
             LeadAssistantMessage{{item(WireFamily::Gemini, R"({"text":"an object"})"), LeadText{"rebuilt"}}}};
         return r;
       },
       {{"/systemInstruction", R"({"parts":[{"text":"A\n\nB"}]})"},
        {"/contents/0/role", R"("model")"},
        {"/contents/0/parts", R"([{"text":"signed","thoughtSignature":"c2ln"},{"text":"rebuilt"}])"},
        {"/contents/1", std::nullopt}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

TEST(GeminiBody, ToolsAndThinking) {
  const BodyCase cases[] = {
      {"gemini/pro_medium_named",
       Kind::Google,
       [] {
         // Medium effort is raised to "high" for this pro model, whereas the flash case below
         // keeps "medium". A named choice is expressed as mode ANY restricted to one allowed name,
         // and search is a separate entry after the one holding both functions.
         LeadRequest r = request_for(Kind::Google, "gemini-3-pro-preview");
         r.tools = {tool("lookup"), tool("open")};
         r.tool_choice = {Choice::Named, "open"};
         r.web_search = true;
         r.effort = E::Medium;
         return r;
       },
       {{"/generationConfig/thinkingConfig", R"({"thinkingLevel":"high"})"},
        {"/tools/0/functionDeclarations/0", R"({"name":"lookup","description":"Looks a thing up.",)"
                                            R"("parametersJsonSchema":{"type":"object",)"
                                            R"("properties":{"q":{"type":"string"}}}})"},
        {"/tools/1", R"({"googleSearch":{}})"},
        {"/toolConfig", R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["open"]}})"}}},
      {"gemini/flash_medium_required",
       Kind::Google,
       [] {
         // Required uses the same ANY mode as a named choice, but without a list of allowed names.
         LeadRequest r = request_for(Kind::Google, "gemini-2.5-flash");
         r.tools = {tool("lookup")};
         r.tool_choice = {Choice::Required, ""};
         r.effort = E::Medium;
         return r;
       },
       {{"/generationConfig/thinkingConfig", R"({"thinkingLevel":"medium"})"},
        {"/toolConfig", R"({"functionCallingConfig":{"mode":"ANY"}})"}}},
      {"gemini/search_only_required",
       Kind::Google,
       [] {
         // Search is no declared function, so there is nothing a function-calling mode could apply
         // to, and the required choice is dropped without a refusal.
         // RefusalsEndTheWritingWithBadRequest shows that two other families refuse this
         // combination.
         LeadRequest r = request_for(Kind::Google, "gemini-2.5-flash");
         r.tool_choice = {Choice::Required, ""};
         r.web_search = true;
         return r;
       },
       {{"/tools", R"([{"googleSearch":{}}])"},
        {"/toolConfig", std::nullopt},
        {"/generationConfig/thinkingConfig", std::nullopt}}},
      {"gemini/auto_max",
       Kind::Google,
       [] {
         // The default choice is written out as AUTO once a function is offered, and Max is
         // lowered to "high".
         LeadRequest r = request_for(Kind::Google, "gemini-2.5-pro");
         r.tools = {tool("lookup")};
         r.effort = E::Max;
         return r;
       },
       {{"/toolConfig", R"({"functionCallingConfig":{"mode":"AUTO"}})"},
        {"/generationConfig/thinkingConfig", R"({"thinkingLevel":"high"})"}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

// The answers of a turn as the stream readers keep them, replayed as the next request's assistant turn: each family
// sends back its own provider items and skips the others' without a word.
TEST(LeadBodies, AnswersReplayIntoTheNextRequestOfTheirFamily) {
  const LeadProviderItem responses_reasoning =
      item(WireFamily::OpenAiResponses, R"({"type":"reasoning","id":"rs_1","encrypted_content":"ZW5j","summary":[]})");
  const LeadProviderItem responses_search =
      item(WireFamily::OpenAiResponses,
           R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}})");
  const LeadProviderItem anthropic_thinking =
      item(WireFamily::AnthropicMessages, R"({"type":"thinking","thinking":"plan","signature":"c2ln"})");
  const LeadProviderItem anthropic_search =
      item(WireFamily::AnthropicMessages,
           R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"q"}})");
  // One item holds all parts of the turn, including the function call, as an array; this is the
  // shape that replaces the rebuilt parts.
  const LeadProviderItem gemini_parts = item(
      WireFamily::Gemini, R"([{"text":"plan","thought":true,"thoughtSignature":"c2ln"},)"
                          R"({"functionCall":{"name":"lookup","args":{"q":"weather"}},"thoughtSignature":"c2ln"}])");
  const LeadProviderItem chat_reasoning =
      item(WireFamily::ChatCompletions,
           R"({"reasoning_content":"plan","reasoning_details":[{"type":"reasoning.text","text":"plan","index":0}]})");
  // Each replay carries all six items, so a writer that let a foreign one through would shift the
  // indexes checked below.
  const std::vector<LeadContentItem> every_family = {responses_reasoning, responses_search, anthropic_thinking,
                                                     anthropic_search,    gemini_parts,     chat_reasoning};

  const auto replay = [&](Kind kind, std::string model, std::string call_id) {
    // The inner function runs later, inside check_body, when the parameters of replay are gone, so
    // it must hold copies of them.
    return [=] {
      LeadRequest r = request_for(kind, model);
      std::vector<LeadContentItem> answer = every_family;
      // Text and call come after the provider items, and the expected positions rely on that
      // order.
      answer.push_back(LeadText{"Looking it up."});
      answer.push_back(call(call_id));
      r.messages = {LeadUserMessage{{LeadText{"What is the weather?"}}}, LeadAssistantMessage{answer},
                    LeadToolResultsMessage{{{call_id, "sunny", false}}}};
      return r;
    };
  };
  // Read the indexes as a count of what survives. For Responses, item 0 is the question, 1 and 2
  // the family's own two items, 3 the text, 4 the call and 5 its result. For Gemini the array
  // already contains the call, so the added text and call do not appear and part 2 is missing. For
  // chat the reasoning members return to the assistant message itself, beside its plain string
  // content.
  const BodyCase cases[] = {
      {"round_trip/responses",
       Kind::OpenAi,
       replay(Kind::OpenAi, "gpt-5", "call_1"),
       {{"/input/1", R"({"type":"reasoning","id":"rs_1","encrypted_content":"ZW5j","summary":[]})"},
        {"/input/2/type", R"("web_search_call")"},
        {"/input/3/role", R"("assistant")"},
        {"/input/4/type", R"("function_call")"},
        {"/input/5/type", R"("function_call_output")"},
        {"/input/6", std::nullopt}}},
      {"round_trip/messages",
       Kind::Anthropic,
       replay(Kind::Anthropic, "claude-opus-4-6", "toolu_1"),
       {{"/messages/1/content/0", R"({"type":"thinking","thinking":"plan","signature":"c2ln"})"},
        {"/messages/1/content/1/type", R"("server_tool_use")"},
        {"/messages/1/content/2/type", R"("text")"},
        {"/messages/1/content/3/type", R"("tool_use")"},
        {"/messages/1/content/4", std::nullopt},
        {"/messages/2/content/0/cache_control", R"({"type":"ephemeral"})"}}},
      {"round_trip/gemini",
       Kind::Google,
       replay(Kind::Google, "gemini-2.5-flash", "gemini_call_0"),
       {{"/contents/1/parts/1/functionCall/name", R"("lookup")"},
        {"/contents/1/parts/2", std::nullopt},
        {"/contents/2/parts/0", R"({"functionResponse":{"name":"lookup","response":{"result":"sunny"}}})"}}},
      {"round_trip/chat",
       Kind::OpenRouter,
       replay(Kind::OpenRouter, "deepseek/deepseek-r1", "call_1"),
       {{"/messages/1/content", R"("Looking it up.")"},
        {"/messages/1/reasoning_content", R"("plan")"},
        {"/messages/1/reasoning_details/0/index", "0"},
        {"/messages/1/tool_calls/0/id", R"("call_1")"},
        {"/messages/2/role", R"("tool")"}}},
  };
  for (const BodyCase& c : cases) check_body(c);
}

// Provider prompt caches match on repeated leading content, so equal requests must not differ
// through key order or generated values. The kinds cover one provider per wire family, with
// Mistral for chat completions.
TEST(LeadBodies, TwoEqualRequestsGiveEqualBytesInEveryFamily) {
  for (const Kind kind : {Kind::OpenAi, Kind::Anthropic, Kind::Google, Kind::Mistral}) {
    // Called once per body, so the two bodies come from separately built requests and not from one
    // shared object.
    const auto make = [&] {
      LeadRequest r = request_for(kind, "m");
      r.system = {{"A", true}};
      r.tools = {tool("lookup")};
      r.messages = {LeadUserMessage{{LeadText{"q"}, kPng}}, LeadAssistantMessage{{LeadText{"a"}, call("c")}},
                    LeadToolResultsMessage{{{"c", "r", false}}}};
      r.effort = E::Medium;
      return r;
    };
    const auto one = write_lead_request_body(endpoint(kind), make());
    const auto two = write_lead_request_body(endpoint(kind), make());
    ASSERT_TRUE(one && two) << static_cast<int>(kind);
    EXPECT_EQ(*one, *two);
  }
}

TEST(LeadBodies, RefusalsEndTheWritingWithBadRequest) {
  // A case changes a request that is otherwise fine, so the change alone accounts for a refusal.
  struct Case {
    const char* name;
    std::function<void(LeadRequest&)> change;
    std::vector<Kind> refused_by;  // the others write a body
  };
  // One provider for each of the four wire families.
  const std::vector<Kind> every = {Kind::OpenAi, Kind::Anthropic, Kind::Google, Kind::Groq};
  const Case cases[] = {
      {"an image type outside the four",
       [](LeadRequest& r) {
         r.messages.push_back(LeadUserMessage{{LeadImage{"image/svg+xml", "<svg/>"}}});
       },
       every},
      {"an image type in capitals",
       [](LeadRequest& r) {
         // The media type is compared with its case: "image/png" passes, "IMAGE/PNG" does not.
         r.messages.push_back(LeadUserMessage{{LeadImage{"IMAGE/PNG", "x"}}});
       },
       every},
      {"an empty image",
       [](LeadRequest& r) {
         r.messages.push_back(LeadUserMessage{{LeadImage{"image/png", ""}}});
       },
       every},
      {"an image one byte over 20 MiB",
       [](LeadRequest& r) {
         // 20 * 1024 * 1024 = 20,971,520, plus one. The size meant is that of the raw bytes;
         // base64 would make them a third longer.
         r.messages.push_back(
             LeadUserMessage{{LeadText{"look"}, LeadImage{"image/png", std::string(20'971'521, 'x')}}});
       },
       every},
      {"an image after a good one",
       [](LeadRequest& r) {
         // A valid image in front must not end the checking early.
         r.messages.push_back(LeadUserMessage{{kPng, LeadImage{"image/bmp", "BM"}}});
       },
       every},
      {"a replayed answer's image is skipped, not checked",
       [](LeadRequest& r) {
         // Both the type and the empty data would refuse a user's image. Assistant images are left
         // out of the body in all four families, so they must not block a replay.
         r.messages.push_back(LeadAssistantMessage{{LeadImage{"image/bmp", ""}}});
       },
       {}},
      {"a named tool not on offer",
       [](LeadRequest& r) {
         // Tool names match exactly: "Lookup" does not find "lookup".
         r.tools = {tool("lookup")};
         r.tool_choice = {Choice::Named, "Lookup"};
       },
       every},
      {"required with only the search tool",
       [](LeadRequest& r) {
         // Google and Groq still write a body. For Google, the search_only_required case shows the
         // result: the search tool without a toolConfig.
         r.web_search = true;
         r.tool_choice = {Choice::Required, ""};
       },
       {Kind::OpenAi, Kind::Anthropic}},
      {"arguments that are not UTF-8",
       [](LeadRequest& r) {
         r.messages.push_back(LeadAssistantMessage{{LeadToolCall{"c", "lookup", J(R"({"q":1})")}}});
         // The bad byte is put in after parsing because the parser itself rejects invalid UTF-8.
         // The JSON library throws when it serializes such a string, so the writer has to turn
         // that into a BadRequest and not let the exception out.
         std::get<LeadToolCall>(std::get<LeadAssistantMessage>(r.messages.back()).items[0]).arguments["q"] = "\xFF";
       },
       every},
  };
  for (const Case& c : cases) {
    for (const Kind kind : every) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(kind)));
      LeadRequest request = request_for(kind, "m");
      // Set before the change runs, so the cases that append a message leave this valid one in
      // front.
      request.messages = {LeadUserMessage{{LeadText{"q"}}}};
      c.change(request);
      const auto body = write_lead_request_body(endpoint(kind), request);
      // Kinds not listed must succeed, which keeps a refusal from spreading to a family that can
      // express the request.
      if (std::ranges::find(c.refused_by, kind) == c.refused_by.end()) {
        EXPECT_TRUE(body);
        continue;
      }
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind, LeadModelFailureKind::BadRequest);
    }
  }
}

}  // namespace lead_bodies_test
