#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/family_readers.hpp"
#include "provider_transport/stream_transcripts.hpp"

namespace stream_readers_test {

using namespace nomvel::agentic::provider_transport;
using namespace stream_transcripts;
using Kind = LeadModelFailureKind;

// Every transcript of the family's file gives its outcome, and every outcome has its transcript.
void expect_transcripts(WireFamily family, const std::string& name) {
  const auto transcripts = read_transcripts(name + ".sse");
  const json outcomes = read_outcomes(name + ".json");
  ASSERT_FALSE(transcripts.empty());
  for (const auto& [title, events] : transcripts) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(outcomes.contains(title));
    EXPECT_EQ(read_transcript(family, events), outcomes.at(title));
  }
  for (const auto& [title, outcome] : outcomes.items()) EXPECT_TRUE(transcripts.contains(title)) << title;
}

TEST(LeadStreamTranscripts, Responses) { expect_transcripts(WireFamily::OpenAiResponses, "responses"); }
TEST(LeadStreamTranscripts, Messages) { expect_transcripts(WireFamily::AnthropicMessages, "messages"); }
TEST(LeadStreamTranscripts, Gemini) { expect_transcripts(WireFamily::Gemini, "gemini"); }
TEST(LeadStreamTranscripts, ChatCompletions) { expect_transcripts(WireFamily::ChatCompletions, "chat_completions"); }

// A generated event's data text: `value` written out, with its one "@fill@" text replaced by `bytes` bytes of 'x'
// (built as text, so that a limit's megabytes are not written out twice).
std::string filled(const json& value, std::size_t bytes = 0) {
  std::string text = value.dump();
  if (const auto at = text.find("@fill@"); at != std::string::npos) text.replace(at, 6, std::string(bytes, 'x'));
  return text;
}

// Where a generated stream failed, the event's position or "finish", with the failure's kind; null when it was
// read to its end and finished.
std::pair<json, std::optional<Kind>> failed_at(WireFamily family, const std::vector<std::string>& data,
                                               std::vector<LeadStreamDelta>& deltas) {
  LeadStreamState state = new_lead_stream_state(family);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto read = read_lead_stream_event(state, {"", data[i]}, deltas);
    if (!read) return {i, read.error().kind};
  }
  auto answer = finish_lead_stream(std::move(state), deltas);
  if (!answer) return {"finish", answer.error().kind};
  return {nullptr, std::nullopt};
}

std::string responses_call(std::size_t i, std::size_t argument_bytes = 0) {
  return filled(
      {{"type", "response.output_item.done"},
       {"item",
        {{"type", "function_call"}, {"call_id", "c" + std::to_string(i)}, {"name", "f"}, {"arguments", "@fill@"}}}},
      argument_bytes);
}
std::string responses_delta(std::size_t bytes) {
  return filled({{"type", "response.output_text.delta"}, {"delta", "@fill@"}}, bytes);
}
// A message whose two text parts hold `bytes` and then one more byte.
std::string message_past(std::size_t bytes) {
  json parts = json::array();
  parts.push_back({{"type", "output_text"}, {"text", "@fill@"}});
  parts.push_back({{"type", "output_text"}, {"text", "y"}});
  return filled({{"type", "response.output_item.done"}, {"item", {{"type", "message"}, {"content", parts}}}}, bytes);
}
const std::string responses_completed = R"({"type":"response.completed","response":{}})";

std::string messages_tool_use(std::size_t index) {
  return filled({{"type", "content_block_start"},
                 {"index", index},
                 {"content_block", {{"type", "tool_use"}, {"id", "t" + std::to_string(index)}, {"name", "f"}}}});
}
std::string messages_stop(std::size_t index) { return filled({{"type", "content_block_stop"}, {"index", index}}); }
std::string messages_text_delta(std::size_t bytes) {
  return filled(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "@fill@"}}}}, bytes);
}
const std::string messages_text_start = R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})";
const std::string messages_end_turn = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})";

std::string gemini_part(const json& part, std::size_t bytes = 0) {
  json chunk = json::object();
  chunk["candidates"] = json::array({json::object({{"content", json::object({{"parts", json::array({part})}})}})});
  return filled(chunk, bytes);
}
const json gemini_call = {{"functionCall", {{"name", "f"}, {"args", {{"a", "@fill@"}}}}}};

std::string chat_delta(const json& delta, std::size_t bytes = 0) {
  return filled({{"choices", json::array({json::object({{"delta", delta}})})}}, bytes);
}
const std::string chat_stop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";

std::vector<std::string> repeated(std::size_t count,
                                  const std::function<void(std::vector<std::string>&, std::size_t)>& add) {
  std::vector<std::string> data;
  for (std::size_t i = 0; i < count; ++i) add(data, i);
  return data;
}
std::vector<std::string> then(std::vector<std::string> data, const std::string& last) {
  data.push_back(last);
  return data;
}

// The limits whose streams are too large to write by hand. A stream that fails shows the edge in one read: its
// events up to the bound are taken, the next byte or call is refused.
TEST(LeadStreamLimits, EachFamilysBoundsAtTheirEdge) {
  constexpr auto R = WireFamily::OpenAiResponses;
  constexpr auto M = WireFamily::AnthropicMessages;
  constexpr auto G = WireFamily::Gemini;
  constexpr auto C = WireFamily::ChatCompletions;
  constexpr std::size_t bound = 2'097'152;
  const auto responses_calls = [](std::size_t n) {
    return repeated(n, [](auto& d, std::size_t i) { d.push_back(responses_call(i)); });
  };
  const auto messages_calls = [](std::size_t n) {
    return repeated(n, [](auto& d, std::size_t i) {
      d.push_back(messages_tool_use(i));
      d.push_back(messages_stop(i));
    });
  };
  const auto gemini_calls = [](std::size_t n) {
    return repeated(n, [](auto& d, std::size_t) { d.push_back(gemini_part(gemini_call)); });
  };
  const std::string chat_argument_fragment = chat_delta(
      {{"tool_calls", json::array({{{"index", 0}, {"function", {{"name", "f"}, {"arguments", "@fill@"}}}}})}}, bound);
  json details = json::array();
  for (int i = 0; i < 256; ++i) details.push_back({{"type", "reasoning.text"}, {"text", "t"}});
  struct Case {
    const char* name;
    WireFamily family;
    std::vector<std::string> data;
    json at;  // null: read to its end and finished
  };
  const Case cases[] = {
      {"Responses: 64 calls", R, then(responses_calls(64), responses_completed), nullptr},
      {"Responses: a 65th call", R, responses_calls(65), 64},
      // 2,097,152 bytes of deltas are taken, the 2,097,153rd is refused.
      {"Responses: delta texts together",
       R,
       {responses_delta(bound - 1), responses_delta(0), responses_delta(1), responses_delta(1)},
       3},
      {"Responses: arguments at the bound", R, {responses_call(0, bound), responses_completed}, nullptr},
      {"Responses: arguments over the bound", R, {responses_call(0, bound + 1)}, 0},
      {"Responses: a message over the bound", R, {message_past(bound - 1), message_past(bound)}, 1},
      {"Messages: 64 client calls", M, then(messages_calls(64), messages_end_turn), nullptr},
      {"Messages: a 65th client call", M, messages_calls(65), 129},
      {"Messages: text over the bound",
       M,
       {messages_text_start, messages_text_delta(bound), messages_text_delta(1)},
       2},
      {"Gemini: 64 calls", G, gemini_calls(64), nullptr},
      {"Gemini: a 65th call", G, gemini_calls(65), 64},
      // {"a":"..."} is 8 bytes around the text.
      {"Gemini: arguments of 2,097,152 bytes of JSON, then one more",
       G,
       {gemini_part(gemini_call, bound - 8), gemini_part(gemini_call, bound - 7)},
       1},
      {"Gemini: a call without a name", G, {gemini_part({{"functionCall", {{"args", json::object()}}}})}, 0},
      {"Gemini: pending text over the bound",
       G,
       {gemini_part({{"text", "@fill@"}}, bound), gemini_part({{"text", "y"}})},
       1},
      {"Chat: 256 reasoning details", C, {chat_delta({{"reasoning_details", details}}), chat_stop}, nullptr},
      {"Chat: a 257th reasoning detail",
       C,
       {chat_delta({{"reasoning_details", details}}),
        chat_delta({{"reasoning_details", json::array({{{"text", "u"}}})}})},
       1},
      {"Chat: arguments over the bound",
       C,
       {chat_argument_fragment,
        chat_delta({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", " "}}}}})}})},
       1},
      {"Chat: reasoning over the bound",
       C,
       {chat_delta({{"reasoning_content", "@fill@"}}, bound), chat_delta({{"reasoning_content", "s"}})},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LeadStreamDelta> deltas;
    const auto [at, kind] = failed_at(c.family, c.data, deltas);
    EXPECT_EQ(at, c.at);
    if (!c.at.is_null()) EXPECT_EQ(kind, Kind::Protocol);
  }
}

// What the limits leave behind: the 64 calls of a Messages turn are all there, in order, as items and deltas.
TEST(LeadStreamLimits, SixtyFourCallsKeepTheirOrder) {
  std::vector<SseEvent> events;
  for (std::size_t i = 0; i < 64; ++i) {
    events.push_back({"", messages_tool_use(i)});
    events.push_back({"", messages_stop(i)});
  }
  events.push_back({"", messages_end_turn});
  const json outcome = read_transcript(WireFamily::AnthropicMessages, events);
  ASSERT_EQ(outcome.at("items").size(), 64u);
  EXPECT_EQ(outcome.at("items").front().at("call").at("id"), "t0");
  EXPECT_EQ(outcome.at("items").back().at("call").at("id"), "t63");
  EXPECT_EQ(outcome.at("deltas"), outcome.at("items"));
  EXPECT_EQ(outcome.at("stop"), "EndTurn");
}

// The block step on its own, as the Messages reader hands it a stopped block.
TEST(FinishAnthropicBlock, EachKindOfBlock) {
  struct Case {
    const char* name;
    std::vector<AnthropicBlock> blocks;
    std::uint32_t calls_before = 0;
    json items;   // as the transcripts write them
    json deltas;  // as the transcripts write them
    std::uint32_t searches = 0;
    bool protocol = false;
  };
  const auto raw = [](const char* text) { return AnthropicRawBlock{json::parse(text)}; };
  const Case cases[] = {
      {"thinking",
       {AnthropicThinkingBlock{"why", "sig"}},
       0,
       json::parse(
           R"([{"provider":{"wire":"anthropic","value":{"type":"thinking","thinking":"why","signature":"sig"}}}])"),
       json::array()},
      {"a server search opens a record with its query",
       {AnthropicToolUseBlock{"s1", "web_search", R"({"query":" oslo "})", true}, AnthropicTextBlock{"", {}}},
       0,
       json::parse(
           R"([{"provider":{"wire":"anthropic","value":{"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":" oslo "}}}}])"),
       json::parse(R"([{"search":{"id":"s1","query":"oslo","sources":[]}}])"),
       1},
      {"a server search whose input is no object",
       {AnthropicToolUseBlock{"s2", "web_search", "{", true}, AnthropicTextBlock{"", {}}},
       0,
       json::parse(
           R"([{"provider":{"wire":"anthropic","value":{"type":"server_tool_use","id":"s2","name":"web_search","input":"{"}}}])"),
       json::parse(R"([{"search":{"id":"s2","query":"","sources":[]}}])"),
       1},
      {"another server tool opens no search",
       {AnthropicToolUseBlock{"s3", "code_execution", "", true}},
       0,
       json::parse(
           R"([{"provider":{"wire":"anthropic","value":{"type":"server_tool_use","id":"s3","name":"code_execution","input":{}}}}])"),
       json::array()},
      {"results go to the search they name, cited text from the text block",
       {AnthropicToolUseBlock{"s1", "web_search", R"({"query":"a"})", true},
        AnthropicToolUseBlock{"s2", "web_search", R"({"query":"b"})", true},
        raw(R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"https://a.example/","title":"A"},{"url":5},"x"]})"),
        AnthropicTextBlock{"Said.", {{"https://a.example/", "A2", "quoted"}}}},
       0,
       json::parse(R"([
         {"provider":{"wire":"anthropic","value":{"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"a"}}}},
         {"provider":{"wire":"anthropic","value":{"type":"server_tool_use","id":"s2","name":"web_search","input":{"query":"b"}}}},
         {"provider":{"wire":"anthropic","value":{"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"https://a.example/","title":"A"},{"url":5},"x"]}}},
         {"text":"Said."}])"),
       json::parse(R"([{"search":{"id":"s1","query":"a","sources":[["https://a.example/","A","quoted"]]}},
                       {"search":{"id":"s2","query":"b","sources":[]}}])"),
       2},
      {"a client call with valid JSON input",
       {AnthropicToolUseBlock{"t1", "get", R"([1,2])", false}},
       0,
       json::parse(R"([{"call":{"id":"t1","name":"get","arguments":[1,2]}}])"),
       json::parse(R"([{"call":{"id":"t1","name":"get","arguments":[1,2]}}])")},
      {"the 64th client call",
       {AnthropicToolUseBlock{"t64", "get", "", false}},
       63,
       json::parse(R"([{"call":{"id":"t64","name":"get","arguments":{}}}])"),
       json::parse(R"([{"call":{"id":"t64","name":"get","arguments":{}}}])")},
      {"the 65th client call",
       {AnthropicToolUseBlock{"t65", "get", "", false}},
       64,
       json::array(),
       json::array(),
       0,
       true},
      {"a 65th server tool use is no client call",
       {AnthropicToolUseBlock{"s9", "code_execution", "", true}},
       64,
       json::parse(
           R"([{"provider":{"wire":"anthropic","value":{"type":"server_tool_use","id":"s9","name":"code_execution","input":{}}}}])"),
       json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LeadAnswerItem> items;
    LeadSearchLedger ledger;
    std::uint32_t calls = c.calls_before;
    std::vector<LeadStreamDelta> deltas;
    bool failed = false;
    for (AnthropicBlock block : c.blocks) {
      const auto finished = finish_anthropic_block(std::move(block), items, ledger, calls, deltas);
      if (!finished) {
        EXPECT_EQ(finished.error().kind, Kind::Protocol);
        failed = true;
      }
    }
    EXPECT_EQ(failed, c.protocol);
    json written = json::array();
    for (const LeadAnswerItem& item : items) written.push_back(item_json(item));
    EXPECT_EQ(written, c.items);
    EXPECT_EQ(deltas_json(deltas), c.deltas);
    EXPECT_EQ(ledger.searches, c.searches);
    const auto taken = std::ranges::count_if(c.items, [](const json& item) { return item.contains("call"); });
    EXPECT_EQ(calls, c.calls_before + static_cast<std::uint32_t>(taken));
  }
}

}  // namespace stream_readers_test
