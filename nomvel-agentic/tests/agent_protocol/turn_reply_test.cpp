// The neutral reply of a converted turn: the act pre-check, the corrective messages in the host's voice, and the
// outcome with its minted ids, each refusal once.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/turn_reply.hpp"
#include "page_check_fakes.hpp"
#include "turn_request_fixtures.hpp"

namespace turn_reply_test {

using namespace nomvel::agentic::agent_protocol;
using nlohmann::json;

// A route whose provider reports no tier of its own.
ModelRoute reply_route() {
  // Filled in by hand with just the offer and the reply limits, the parts of a route these tests
  // set.
  ModelRoute route;
  route.offer = turn_request_fixtures::turn_offer(WireFamily::Responses, ServiceTier::ModelReported);
  route.reply_limits = kTurnStreamLimits;
  return route;
}

// The order of the tools is visible in the corrective texts, which list them as "act, extract". In
// structured mode no browser tool is listed and the model answers through extract_result or in
// plain text.
const OfferedTools kActExtract{.tools = {BrowserTool::Act, BrowserTool::Extract}};
const OfferedTools kNavigateBack{.tools = {BrowserTool::Navigate, BrowserTool::Back}};
const OfferedTools kStructured{.structured_mode = true};

// The provider's ids are fixed and look unlike the minted "fc_nomvel_7" and "call_nomvel_7", so a
// test can tell which of the two ended up in a result.
TurnReplyCall call(const std::string& name, json arguments) {
  return TurnReplyCall{.item_id = "item_p", .call_id = "call_p", .name = name, .arguments = std::move(arguments)};
}
// The counts of 100 input and 20 output tokens are the ceilings against which the usage test
// checks its clamping.
TurnReply reply(std::vector<TurnReplyItem> items, TurnStopReason stop = TurnStopReason::FunctionCall) {
  return TurnReply{.input_tokens = 100, .output_tokens = 20, .items = std::move(items), .stop_reason = stop};
}
const json kNavigate = {{"url", "https://example.com/"}};

// A message of another kind, or one without parts, makes std::get or at() throw, which fails the
// test instead of reading a wrong part.
std::string user_text(const ConvertedMessage& message) {
  return std::get<ConvertedText>(std::get<ConvertedUserMessage>(message).parts.at(0)).text;
}
std::string result_text(const ConvertedMessage& message) {
  return std::get<ConvertedToolResults>(message).results.at(0).text;
}

// The corrective messages are compared word for word because the model acts on them. Feedback
// comes back empty when there is nothing to correct.
TEST(TurnReply, CorrectiveTexts) {
  const auto checks = page_check_fakes::fake_call_checks();
  // A reply cut off at its length limit is answered with a single user message; the overlong text
  // is not part of what is returned.
  const auto limit = output_limit_feedback(kActExtract, reply({TurnReplyText{"long"}}, TurnStopReason::MaxTokens));
  ASSERT_TRUE(limit);
  EXPECT_EQ(user_text(*limit),
            "[developer]\noutput_limit: nothing ran. Your reply ran past its length limit. Be brief: reply now with "
            "exactly one call to one of the offered tools (act, extract), no other text and no long reasoning.");
  // Structured mode gets no such message, and neither does a reply that stopped for another
  // reason.
  EXPECT_FALSE(output_limit_feedback(kStructured, reply({}, TurnStopReason::MaxTokens)));
  EXPECT_FALSE(output_limit_feedback(kActExtract, reply({}, TurnStopReason::Completed)));

  const TurnReply text_only = reply({TurnReplyText{"I think"}}, TurnStopReason::Completed);
  const auto no_call = tool_call_feedback(kActExtract, text_only, {}, checks);
  ASSERT_TRUE(no_call);
  // Here the reply itself goes back first as an assistant message, and the correction follows as a
  // user message, so the model sees what it is being corrected for.
  ASSERT_EQ(no_call->size(), 2u);
  EXPECT_EQ(std::get<ConvertedAssistantMessage>(no_call->at(0)).parts.size(), 1u);
  EXPECT_EQ(user_text(no_call->at(1)),
            "[developer]\nno_tool_call: nothing ran. Every reply on this page must be exactly one call to one of the "
            "offered tools (act, extract); text alone is not read. Call one now.");
  // In structured mode plain text is an acceptable answer, as the decoding test confirms, so the
  // same reply calls for no correction.
  EXPECT_FALSE(tool_call_feedback(kStructured, text_only, {}, checks));

  // A reply that did make a call is corrected through a tool result and not a user message. The
  // result has no [developer] line and stands under the provider's "call_p", the id the model's
  // own call used.
  const auto screenshot = tool_call_feedback(kActExtract, reply({call("screenshot", json::object())}), {}, checks);
  ASSERT_TRUE(screenshot);
  EXPECT_EQ(result_text(screenshot->at(1)),
            "invalid_tool_call: nothing ran. `screenshot` is not a tool offered on this turn. Call exactly one of: act, "
            "extract.");
  EXPECT_EQ(std::get<ConvertedToolResults>(screenshot->at(1)).results.at(0).call_id, "call_p");
  const std::string long_name(100, 'n');
  const auto cut = tool_call_feedback(kActExtract, reply({call(long_name, json::object())}), {}, checks);
  ASSERT_TRUE(cut);
  // The closing backquote in the searched text fixes the cut at exactly 64 characters: with 65 or
  // more, another "n" would stand before that backquote preceded by too many letters only if the
  // opening one did not match.
  EXPECT_NE(result_text(cut->at(1)).find("`" + std::string(64, 'n') + "`"), std::string::npos);

  // The tool is offered and its arguments are at fault, so the text comes from
  // explain_refused_call. It is given the arguments as compact JSON, the form in which a parsed
  // object is written out again.
  const auto refused = tool_call_feedback(kNavigateBack, reply({call("navigate", {{"url", "ftp://x"}})}), {}, checks);
  ASSERT_TRUE(refused);
  EXPECT_EQ(result_text(refused->at(1)), explain_refused_call("navigate", R"({"url":"ftp://x"})", nullptr, checks));
  EXPECT_FALSE(tool_call_feedback(kNavigateBack, reply({call("navigate", kNavigate)}), {}, checks));
  // The act pre-check reports only an act call's refusal.
  EXPECT_EQ(precheck_act_call(kNavigateBack, reply({call("navigate", {{"url", "ftp://x"}})}), checks),
            kNothingToReport);
  // An act call with an empty object is refused by the checks, so here the pre-check has something
  // to report.
  EXPECT_NE(precheck_act_call(kActExtract, reply({call("act", json::object())}), checks), kNothingToReport);
}

TEST(TurnReply, DecodingTheReply) {
  const auto checks = page_check_fakes::fake_call_checks();
  const ModelRoute route = reply_route();
  // The number 7 is the one the minted ids end in. The route and checks stay the same for the
  // calls made through this helper; the row with a smaller argument limit calls the function
  // directly.
  const auto decode = [&](const OfferedTools& offered, const TurnReply& r) {
    return decode_turn_reply(offered, nullptr, 7, route, r, checks);
  };
  // The retained reasoning item does not count as a call, so the reply still has a single call.
  // The ids in the outcome are the host's minted ones and not "item_p" and "call_p".
  const auto good = decode(kNavigateBack, reply({TurnReplyRetained{{{"type", "reasoning"}}}, call("navigate", kNavigate)}));
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(good->call);
  EXPECT_EQ(good->call->item_id, "fc_nomvel_7");
  EXPECT_EQ(good->call->call_id, "call_nomvel_7");
  EXPECT_TRUE(good->single_call);
  EXPECT_EQ(good->stop_reason, TurnStopReason::FunctionCall);

  // Reported parts may not exceed their totals. Cached input 500 is cut to the 100 input tokens,
  // the 9 cache-write tokens come out as 0 with the whole input already counted as cached, and
  // reasoning 90 is cut to the 20 output tokens.
  TurnReply clamped = reply({TurnReplyText{"hi"}}, TurnStopReason::Completed);
  clamped.cached_input_tokens = 500;
  clamped.cache_write_tokens = 9;
  clamped.reasoning_tokens = 90;
  const auto text = decode(kNavigateBack, clamped);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->usage->cached_input_tokens, 100u);
  EXPECT_EQ(text->usage->cache_write_input_tokens, 0u);
  EXPECT_EQ(text->usage->reasoning_tokens, 20u);
  EXPECT_EQ(text->counters.text_bytes, 2u);

  // Text without a call is accepted in structured mode and keeps its stop reason.
  const auto structured = decode(kStructured, reply({TurnReplyText{"plain"}}, TurnStopReason::Completed));
  ASSERT_TRUE(structured);
  EXPECT_EQ(structured->stop_reason, TurnStopReason::Completed);
  // The answer is handed on as the call's arguments in compact JSON text.
  const auto answer = decode(kStructured, reply({call("extract_result", {{"a", 1}})}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer_arguments, R"({"a":1})");

  // With 20 output tokens added to the highest 64-bit value the total would wrap round, so the
  // reply is refused as a usage fault.
  TurnReply overflowing = reply({});
  overflowing.input_tokens = std::numeric_limits<std::uint64_t>::max();
  TurnStreamLimits small = kTurnStreamLimits;
  small.max_argument_bytes = 8;
  ModelRoute small_route = route;
  small_route.reply_limits = small;
  // Each outcome is computed while the table is built; the loop below only compares.
  struct Case {
    const char* name;
    std::expected<TurnOutcome, StreamFaultValue> outcome;
    std::uint32_t fault;
  };
  // A discarded value is what the JSON library yields for text that did not parse when exceptions
  // are off, so it stands for unreadable arguments. A call not offered, an unreadable one and the
  // wrong tool in structured mode share the ToolCall fault; sizes past a limit give Limit.
  const Case cases[] = {
      {"input + output past 64 bits", decode(kNavigateBack, overflowing), stream_fault_value(StreamFault::Usage)},
      {"an unsupported item", decode(kNavigateBack, reply({TurnReplyUnsupported{}})),
       stream_fault_value(StreamFault::UnsupportedOutput)},
      {"text over the route's limit", decode(kNavigateBack, reply({TurnReplyText{std::string(32'769, 't')}}, TurnStopReason::Completed)),
       stream_fault_value(StreamFault::Limit)},
      {"text over 3,145,728 bytes",
       decode(kNavigateBack, reply({TurnReplyText{std::string(3'145'728, 't')}, TurnReplyText{"t"}})),
       stream_fault_value(StreamFault::Limit)},
      {"a call not offered", decode(kNavigateBack, reply({call("act", json::object())})),
       stream_fault_value(StreamFault::ToolCall)},
      {"unparsable arguments", decode(kNavigateBack, reply({call("navigate", json(json::value_t::discarded))})),
       stream_fault_value(StreamFault::ToolCall)},
      {"the wrong structured tool", decode(kStructured, reply({call("navigate", kNavigate)})),
       stream_fault_value(StreamFault::ToolCall)},
      {"arguments over the route's limit",
       decode_turn_reply(kNavigateBack, nullptr, 7, small_route, reply({call("navigate", kNavigate)}), checks),
       stream_fault_value(StreamFault::Limit)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error(), c.fault) << c.name;
  }
  // Refused arguments: the tool's contract fault, the tool in the low byte.
  const auto contract = decode(kNavigateBack, reply({call("navigate", {{"url", "ftp://x"}})}));
  ASSERT_FALSE(contract);
  EXPECT_EQ(stream_fault_byte(contract.error()), static_cast<std::uint8_t>(BrowserTool::Navigate));
}

// Items the provider wants to see again, such as signed thinking, must be kept with the call they
// led to. Each row states what is kept, or that the whole reply is refused.
TEST(TurnReply, RetainedOutputForReplay) {
  const auto checks = page_check_fakes::fake_call_checks();
  const ModelRoute route = reply_route();
  // The type is written first here, yet the expected text begins with "signature": the JSON
  // library orders object members by key when it writes them out.
  const TurnReplyItem thinking = TurnReplyRetained{{{"type", "thinking"}, {"signature", "s1"}}};
  // The call is kept as a bare marker of its kind, with no text and no parts of its own.
  const ContinuationItem the_call{.kind = ContinuationKind::FunctionCall};
  // A kept model turn holds the provider's call id in `text` and the retained items, written out
  // as JSON, in `parts`.
  const auto model_turn = [](std::string call_id, std::vector<std::string> parts) {
    return ContinuationItem{.kind = ContinuationKind::Supplied, .text = std::move(call_id), .parts = std::move(parts)};
  };
  TurnReplyCall unnamed = call("navigate", kNavigate);
  // Without the provider's id a retained item could not be tied to its call later, so the row that
  // uses this call expects a refusal.
  unnamed.call_id.clear();
  std::vector<TurnReplyItem> seventeen(17, thinking);
  seventeen.emplace_back(call("navigate", kNavigate));
  struct Case {
    const char* name;
    std::vector<TurnReplyItem> items;
    std::optional<std::vector<ContinuationItem>> kept;  // none: refused with `Sequence`
  };
  // Plain text between a retained item and the call is not kept. With several calls the retained
  // item is dropped and the reply is still accepted. In the size row the 65,536 letters gain 11
  // bytes of JSON around them, which makes 65,547 and takes the item over the limit.
  const Case cases[] = {
      {"a retained item before the call", {thinking, TurnReplyText{"on it"}, call("navigate", kNavigate)},
       std::vector{model_turn("call_p", {R"({"signature":"s1","type":"thinking"})"}), the_call}},
      {"nothing retained", {call("navigate", kNavigate)}, std::vector{the_call}},
      {"several calls keep the call alone", {thinking, call("navigate", kNavigate), call("back", json::object())},
       std::vector{the_call}},
      {"17 retained items", seventeen, std::nullopt},
      {"retained items of over 65,536 bytes",
       {TurnReplyRetained{{{"text", std::string(65'536, 'x')}}}, call("navigate", kNavigate)}, std::nullopt},
      {"retained items without the provider's call id", {thinking, unnamed}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto outcome = decode_turn_reply(kNavigateBack, nullptr, 7, route, reply(c.items), checks);
    // A refused reply has no outcome to look into, so the row ends after its fault is compared.
    if (!c.kept) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), stream_fault_value(StreamFault::Sequence)) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    ASSERT_TRUE(outcome->continuation) << c.name;
    EXPECT_EQ(outcome->continuation->items, *c.kept) << c.name;
    // The outcome's call has the minted id, while the continuation above keeps "call_p". Both are
    // needed, one for the host and one for the provider.
    EXPECT_EQ(outcome->call->call_id, "call_nomvel_7") << c.name;
  }
}

}  // namespace turn_reply_test
