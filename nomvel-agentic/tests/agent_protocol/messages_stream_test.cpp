// The Messages turn stream read from transcripts written event by event: the golden tool-use turn fed whole and
// split at every place, then the stop reasons, the events and the usage counters each broken once.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/messages_usage.hpp"
#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "page_check_fakes.hpp"
#include "turn_request_fixtures.hpp"
#include "turn_stream_reading.hpp"

namespace messages_stream_test {

using namespace nomvel::agentic::agent_protocol;
using Fault = StreamFault;

using turn_stream_reading::fault_or;

// One server-sent event before it is rendered. The name and the data are held apart so that a row
// can make them disagree, as the row does that sends the data of a tool start under the name
// content_block_stop.
struct Event {
  std::string name;
  std::string data;
};
using Transcript = std::vector<Event>;

std::string render(const Transcript& events) {
  std::string body;
  // The blank line ends the event, so the reader sees where one stops and the next begins. The
  // data goes out on a single data line as it stands, so a raw line break inside it would cut the
  // event short.
  for (const Event& e : events) body += "event: " + e.name + "\ndata: " + e.data + "\n\n";
  return body;
}

// Writes the type twice, as the event name and as the type member of the data, because an event
// whose two differ is refused with Event. The members are raw JSON without braces, and the comma
// is added only when there are some: typed("message_stop", "") gives {"type":"message_stop"}.
Event typed(const std::string& type, const std::string& members) {
  return {type, R"({"type":")" + type + "\"" + (members.empty() ? "" : "," + members) + "}"};
}

// Both parameters are raw JSON spliced into the usage object. The counts must not be empty or end
// in a comma, since a comma and the tier follow them, while geo brings its own leading comma. The
// default input counters add up to 100 + 5 + 7 = 112.
std::string start_usage(const std::string& counts = R"("input_tokens":100,"output_tokens":1,)"
                                                    R"("cache_creation_input_tokens":5,"cache_read_input_tokens":7)",
                        const std::string& geo = R"(,"inference_geo":"global")") {
  return R"("usage":{)" + counts + R"(,"service_tier":"standard")" + geo + "}";
}
// The usage is a whole "usage":{...} member, and extra is raw JSON that starts with a comma and
// ends without one. A caller that passes its own extra drops the two null stop members of the
// default unless it repeats them.
Event message_start(const std::string& usage = start_usage(), const std::string& model = "gpt-6-luna",
                    const std::string& extra = R"(,"stop_reason":null,"stop_sequence":null)") {
  return typed("message_start", R"("message":{"id":"msg_1","type":"message","role":"assistant","model":")" + model +
                                    R"(","content":[])" + extra + "," + usage + "}");
}
// The input is an empty object because the arguments come in the deltas after it; a start that
// already carries input is refused with Event. The index must be the place of the block in the
// message, so a tool use after one text block needs 1.
Event tool_start(int index = 0, const std::string& name = "navigate", const std::string& id = "toolu_1") {
  return typed("content_block_start", R"("index":)" + std::to_string(index) +
                                          R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":")" +
                                          name + R"(","input":{}})");
}
// The text starts empty for the same reason as a tool's input: a text block that opens with text
// in it is refused with Event.
Event text_start(int index = 0) {
  return typed("content_block_start",
               R"("index":)" + std::to_string(index) + R"(,"content_block":{"type":"text","text":""})");
}
// Only the value is escaped, through the JSON library; the type and the key go in as written.
// Input deltas depend on this, because a fragment such as {"url": contains quotes and has to
// travel inside a JSON string.
Event block_delta(int index, const std::string& type, const std::string& key, const std::string& value) {
  return typed("content_block_delta", R"("index":)" + std::to_string(index) + R"(,"delta":{"type":")" + type +
                                          R"(",")" + key + "\":" + nlohmann::json(value).dump() + "}");
}
// The parameter is a piece of the arguments' text, not a JSON value: it need not parse alone, and
// only the pieces joined in order form the arguments.
Event input_delta(const std::string& json, int index = 0) {
  return block_delta(index, "input_json_delta", "partial_json", json);
}
Event text_delta(const std::string& text, int index = 0) { return block_delta(index, "text_delta", "text", text); }
Event block_stop(int index = 0) { return typed("content_block_stop", R"("index":)" + std::to_string(index)); }
// The stop and the sequence are raw JSON, so a string must bring its own quotes while null goes in
// bare. The usage here is only the inside of the object, unlike that of message_start.
Event message_delta(const std::string& stop, const std::string& sequence = "null",
                    const std::string& usage = R"("output_tokens":20)") {
  return typed("message_delta", R"("delta":{"stop_reason":)" + stop + R"(,"stop_sequence":)" + sequence +
                                    R"(},"usage":{)" + usage + "}");
}
Event message_stop() { return typed("message_stop", ""); }

// These 30 bytes are what the golden turn's three deltas, of 7, 21 and 2 bytes, must join to.
const std::string kArguments = R"({"url":"https://example.com/"})";

// The rule table addresses these events by place: 0 the message start, 1 the tool start, 2 to 4
// the deltas, 5 the block stop, 6 the message delta and 7 the message stop. Adding or moving an
// event shifts those rows and the event count of 8. The arguments are cut so that no piece is
// valid JSON by itself.
Transcript golden_tool_use() {
  return {message_start(),
          tool_start(),
          input_delta(R"({"url":)"),
          input_delta(R"("https://example.com/)"),
          input_delta(R"("})"),
          block_stop(),
          message_delta(R"("tool_use")"),
          message_stop()};
}

// A text turn: text block, then the given stop.
Transcript text_turn(const std::string& stop, const std::string& sequence = "null") {
  // The empty delta in the middle is legal but must not be handed back, so a reader of this turn
  // gets two pieces of text and not three.
  return {message_start(), text_start(), text_delta("Hello"), text_delta(""), text_delta(" world"),
          block_stop(),    message_delta(stop, sequence), message_stop()};
}

ModelRoute messages_route(TurnStreamLimits limits = kTurnStreamLimits) {
  // The call is qualified because it means the fixture of the same name; unqualified, it would
  // call this function again without end. Only the reply limits are overridden, so a test can
  // tighten one bound and keep the rest of the route.
  ModelRoute route = turn_request_fixtures::messages_route();
  route.reply_limits = limits;
  return route;
}

using turn_stream_reading::fault_of;
using turn_stream_reading::Read;

Read read_chunks(const std::vector<std::string_view>& chunks, const ModelRoute& route = messages_route()) {
  return turn_stream_reading::read_route_chunks(chunks, route);
}
Read read_whole(const Transcript& events, const ModelRoute& route = messages_route()) {
  // The body needs a name of its own: the chunk passed on is a view, and it has to point at a
  // string that lives until the read is over.
  const std::string body = render(events);
  return read_chunks({body}, route);
}
// The tables hold their expected faults as plain integers rather than as Fault, so that one column
// can also take 23 and the marker for a tool-contract fault.
std::uint32_t value(Fault fault) { return stream_fault_value(fault); }

// Holds that chunk boundaries never show in the result. A cut may fall inside an event name, in
// the middle of a JSON escape or between the two line feeds that end an event, and the outcome,
// the usage and the counters must still be the same.
TEST(MessagesStream, TheGoldenToolUseTurnFedWholeAndSplitAnywhere) {
  const std::string body = render(golden_tool_use());
  // An ASSERT inside this lambda leaves only the lambda, so one failing split does not end the
  // loop and the later splits still report under their own label.
  const auto check = [&](const Read& read, const std::string& how) {
    ASSERT_TRUE(read.outcome) << how << " fault " << read.outcome.error();
    // The usage expected below comes from two events: the message start gives the input, 100 + 5 +
    // 7 = 112, and the message delta gives the output. Its 20 replaces the 1 of the start instead
    // of being added to it, so the total is 132.
    const TurnOutcome& outcome = *read.outcome;
    EXPECT_EQ(outcome.kind, TurnOutcomeKind::Completed) << how;
    EXPECT_EQ(outcome.stop_reason, TurnStopReason::FunctionCall) << how;
    EXPECT_TRUE(outcome.single_call) << how;
    ASSERT_TRUE(outcome.call) << how;
    EXPECT_EQ(outcome.call->call_id, "toolu_1");
    EXPECT_EQ(outcome.call->arguments, kArguments);
    ASSERT_TRUE(outcome.call->call);
    // The joined text must also have been decoded: the outcome carries the typed call next to the
    // raw arguments.
    EXPECT_TRUE(std::holds_alternative<NavigateCall>(*outcome.call->call));
    // The final input is the uncached input plus both cache counters.
    EXPECT_EQ(outcome.usage, (TurnUsage{.input_tokens = 112,
                                        .output_tokens = 20,
                                        .total_tokens = 132,
                                        .cached_input_tokens = 7,
                                        .cache_write_input_tokens = 5,
                                        .reasoning_tokens = 0}));
    ASSERT_TRUE(outcome.identity);
    EXPECT_EQ(outcome.identity->reported_model_id, "gpt-6-luna");
    // The byte count covers the rendered stream with its event names, labels and blank lines, not
    // just the data, and it must not depend on where the stream was cut.
    EXPECT_EQ(outcome.counters, (TurnCounters{.events = 8,
                                              .stream_bytes = body.size(),
                                              .text_bytes = 0,
                                              .argument_bytes = static_cast<std::uint32_t>(kArguments.size()),
                                              .function_calls = 1}));
    // The Messages form names no OpenAI event.
    EXPECT_EQ(read.kind, OpenAiEventKind::None);
  };
  check(read_chunks({body}), "whole");
  // Runs from 1 to size - 1, so neither half is empty and each inner boundary of the body is tried
  // once.
  for (std::size_t split = 1; split < body.size(); ++split) {
    const std::string_view all = body;
    check(read_chunks({all.substr(0, split), all.substr(split)}), "split at " + std::to_string(split));
  }
}

TEST(MessagesStream, TextDeltasComeBackAndAToolUseWithoutDeltasGetsAnEmptyObject) {
  // An end_turn stop comes out as Completed, and the deltas count 5 + 0 + 6 = 11 bytes of text.
  const Read text = read_whole(text_turn(R"("end_turn")"));
  ASSERT_TRUE(text.outcome) << text.outcome.error();
  EXPECT_EQ(text.deltas, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_EQ(text.outcome->stop_reason, TurnStopReason::Completed);
  EXPECT_EQ(text.outcome->counters.text_bytes, 11u);
  EXPECT_FALSE(text.outcome->call);

  const Transcript bare{message_start(), tool_start(0, "screenshot"), block_stop(), message_delta(R"("tool_use")"),
                        message_stop()};
  const Read empty = read_whole(bare);
  ASSERT_TRUE(empty.outcome) << empty.outcome.error();
  ASSERT_TRUE(empty.outcome->call);
  // No delta sent this object; the reader fills it in when the block had none, and counts it like
  // text that was sent.
  EXPECT_EQ(empty.outcome->call->arguments, "{}");
  EXPECT_EQ(empty.outcome->counters.argument_bytes, 2u);
  // The two bytes count against the argument limit.
  TurnStreamLimits one_byte = kTurnStreamLimits;
  // One below the two bytes of {}, so the limit has to hold for the filled-in object too and not
  // only for bytes that arrive in a delta.
  one_byte.max_argument_bytes = 1;
  EXPECT_EQ(fault_of(read_whole(bare, messages_route(one_byte))), value(Fault::Limit));
  // Text beside the call: still one call, but not the single-call turn.
  const Read beside = read_whole({message_start(), text_start(), text_delta("Going"), block_stop(), tool_start(1),
                                  input_delta(kArguments, 1), block_stop(1), message_delta(R"("tool_use")"),
                                  message_stop()});
  ASSERT_TRUE(beside.outcome) << beside.outcome.error();
  EXPECT_TRUE(beside.outcome->call);
  EXPECT_FALSE(beside.outcome->single_call);
}

// The stop reason has to agree with what was streamed. A tool_use stop needs a tool use, end_turn
// must not have one, and the stop_sequence reason and the sequence text need each other; a
// disagreement is a Terminal fault.
TEST(MessagesStream, StopReasons) {
  const Transcript tool_prefix{message_start(), tool_start(), input_delta(kArguments), block_stop()};
  // Copies the shared prefix and closes it with the row's own message delta and a message stop, so
  // the rows differ in nothing but their stop.
  const auto with_tool = [&](const std::string& stop, const std::string& sequence = "null") {
    Transcript t = tool_prefix;
    t.push_back(message_delta(stop, sequence));
    t.push_back(message_stop());
    return t;
  };
  struct Case {
    const char* name;
    Transcript transcript;
    std::uint32_t fault;
    // Read only when the turn has an outcome, so the rows that expect a fault leave it at Unknown.
    TurnStopReason stop = TurnStopReason::Unknown;
  };
  // The rows of 1,024 and 1,025 bytes stand on either side of the longest stop sequence taken; the
  // quotes put around them are JSON and do not count. max_tokens and a full context window both
  // come out as MaxTokens. An unfamiliar reason is UnsupportedOutput, while a null one is
  // Sequence.
  const Case cases[] = {
      {"end_turn with a tool use", with_tool(R"("end_turn")"), value(Fault::Terminal)},
      {"tool_use without one", text_turn(R"("tool_use")"), value(Fault::Terminal)},
      {"tool_use with a sequence", with_tool(R"("tool_use")", R"("x")"), value(Fault::Terminal)},
      {"stop_sequence without a sequence", text_turn(R"("stop_sequence")"), value(Fault::Terminal)},
      {"an empty stop_sequence", text_turn(R"("stop_sequence")", R"("")"), value(Fault::Terminal)},
      {"stop_sequence of 1,025 bytes", text_turn(R"("stop_sequence")", "\"" + std::string(1'025, 's') + "\""),
       value(Fault::Terminal)},
      {"stop_sequence of 1,024 bytes", text_turn(R"("stop_sequence")", "\"" + std::string(1'024, 's') + "\""), 23,
       TurnStopReason::StopSequence},
      {"a sequence with end_turn", text_turn(R"("end_turn")", R"("END")"), value(Fault::Terminal)},
      {"max_tokens with a tool use", with_tool(R"("max_tokens")"), 23, TurnStopReason::MaxTokens},
      {"context window exceeded", text_turn(R"("model_context_window_exceeded")"), 23, TurnStopReason::MaxTokens},
      {"refusal", text_turn(R"("refusal")"), 23, TurnStopReason::Refusal},
      {"pause_turn", text_turn(R"("pause_turn")"), 23, TurnStopReason::PauseTurn},
      {"an unknown stop reason", text_turn(R"("sleepy")"), value(Fault::UnsupportedOutput)},
      {"no stop reason", text_turn("null"), value(Fault::Sequence)},
  };
  for (const Case& c : cases) {
    const Read read = read_whole(c.transcript);
    EXPECT_EQ(fault_of(read), c.fault) << c.name;
    // A refused turn has no outcome to look into, and its fault has already been compared.
    if (!read.outcome) continue;
    EXPECT_EQ(read.outcome->stop_reason, c.stop) << c.name;
    // Only a tool_use stop carries the call.
    EXPECT_FALSE(read.outcome->call) << c.name;
    EXPECT_FALSE(read.outcome->single_call) << c.name;
  }
}

// Rows either edit the golden turn or, for text blocks, write a short turn of their own. Those
// short turns stop right at the broken event, yet they expect its own fault and not the Terminal
// of a turn cut short, so the event must be judged as it arrives.
TEST(MessagesStream, EachEventRuleBrokenOnce) {
  // Replaces count events from the given place; a count of 0 inserts before it, and an empty list
  // removes. So with(5, {}) drops the block stop, with(7, ping, 0) puts a ping between the message
  // delta and the message stop, and with(8, ping, 0) appends after the last event.
  const auto with = [](std::size_t at, std::vector<Event> replacing, std::size_t count = 1) {
    Transcript t = golden_tool_use();
    // The sum of at and count must not pass the eight golden events, or the iterators would run
    // beyond the transcript.
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(at), t.begin() + static_cast<std::ptrdiff_t>(at + count));
    t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), replacing.begin(), replacing.end());
    return t;
  };
  // Seventeen text blocks at indexes 0 to 16, each closed before the next opens, so only their
  // number breaks a rule. The turn has no ending either, but the fault expected is Limit.
  Transcript seventeen{message_start()};
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(text_start(i));
    seventeen.push_back(block_stop(i));
  }
  struct Case {
    const char* name;
    Transcript transcript;
    std::uint32_t fault;
  };
  // Where two rules could clash, a row keeps the other one: the second tool use has the next
  // index, 1, and its own id, so only being second is wrong. Delta types not taken at all are
  // UnsupportedOutput, whereas a text delta inside a tool use is Sequence. A ping passes between
  // the message start and the message delta, not before or after.
  const Case cases[] = {
      {"a thinking block",
       with(1, {typed("content_block_start", R"("index":0,"content_block":{"type":"thinking","thinking":""})")}),
       value(Fault::UnsupportedOutput)},
      {"a server tool use",
       with(1, {typed("content_block_start", R"("index":0,"content_block":{"type":"server_tool_use","id":"s"})")}),
       value(Fault::UnsupportedOutput)},
      {"a citations delta on a tool use", with(2, {block_delta(0, "citations_delta", "text", "x")}),
       value(Fault::UnsupportedOutput)},
      {"a signature delta on text",
       {message_start(), text_start(), block_delta(0, "signature_delta", "text", "sig")},
       value(Fault::UnsupportedOutput)},
      {"a citations delta on text", {message_start(), text_start(), block_delta(0, "citations_delta", "text", "c")},
       value(Fault::UnsupportedOutput)},
      {"a text delta on a tool use", with(2, {text_delta("x")}), value(Fault::Sequence)},
      {"ping before message_start", with(0, {typed("ping", "")}, 0), value(Fault::Sequence)},
      {"ping while streaming", with(1, {typed("ping", "")}, 0), 23},
      {"ping after message_delta", with(7, {typed("ping", "")}, 0), value(Fault::Sequence)},
      {"data [DONE]", with(2, {{"content_block_delta", "[DONE]"}}, 0), value(Fault::Event)},
      {"a name not its type", with(1, {{"content_block_stop", tool_start().data}}), value(Fault::Event)},
      {"an unknown event", with(1, {typed("message_pause", "")}, 0), value(Fault::UnsupportedOutput)},
      {"a 17th block", seventeen, value(Fault::Limit)},
      {"a second tool use", with(6, {tool_start(1, "navigate", "toolu_2")}, 0), value(Fault::Sequence)},
      {"a block while the last is open", with(2, {text_start(1)}, 0), value(Fault::Sequence)},
      {"a block at the wrong index", with(1, {tool_start(1)}), value(Fault::Sequence)},
      {"a tool use with input", with(1, {typed("content_block_start",
                                               R"("index":0,"content_block":{"type":"tool_use","id":"toolu_1",)"
                                               R"("name":"navigate","input":{"url":"x"}})")}),
       value(Fault::Event)},
      {"a tool use of no browser tool", with(1, {tool_start(0, "shell")}), value(Fault::ToolCall)},
      {"a tool use id with a space", with(1, {tool_start(0, "navigate", "tool 1")}), value(Fault::ToolCall)},
      {"a text block with text", with(1, {typed("content_block_start",
                                                R"("index":0,"content_block":{"type":"text","text":"hi"})")}),
       value(Fault::Event)},
      {"a text block without its text",
       with(1, {typed("content_block_start", R"("index":0,"content_block":{"type":"text"})")}), value(Fault::Event)},
      {"a text delta without its text",
       {message_start(), text_start(), typed("content_block_delta", R"("index":0,"delta":{"type":"text_delta"})")},
       value(Fault::Event)},
      {"a message delta without a stop",
       with(6, {typed("message_delta", R"("delta":{},"usage":{"output_tokens":20})")}), value(Fault::Sequence)},
      {"an error without its type", with(1, {typed("error", R"("error":{"message":"m"})")}), value(Fault::Event)},
      {"an input delta without partial_json",
       with(2, {typed("content_block_delta", R"("index":0,"delta":{"type":"input_json_delta"})")}),
       value(Fault::Event)},
      {"a delta after the stop", with(6, {input_delta("{}")}, 0), value(Fault::Sequence)},
      {"a stop twice", with(6, {block_stop()}, 0), value(Fault::Sequence)},
      {"message_delta with an open block", with(5, {}), value(Fault::Sequence)},
      {"message_stop before message_delta", with(6, {}), value(Fault::Sequence)},
      {"a second message_start", with(1, {message_start()}, 0), value(Fault::Sequence)},
      {"a message with content", with(0, {message_start(start_usage(), "gpt-6-luna", R"(,"content":[{}])")}),
       value(Fault::Event)},
      {"a message already stopped",
       with(0, {message_start(start_usage(), "gpt-6-luna", R"(,"stop_reason":"end_turn")")}), value(Fault::Event)},
      {"a model the route does not accept", with(0, {message_start(start_usage(), "claude-sol-5")}),
       value(Fault::Event)},
      {"another geography", with(0, {message_start(start_usage(R"("input_tokens":1,"output_tokens":1,)"
                                                               R"("cache_creation_input_tokens":0,)"
                                                               R"("cache_read_input_tokens":0)",
                                                               R"(,"inference_geo":"us")"))}),
       value(Fault::Event)},
      {"an event after message_stop", with(8, {typed("ping", "")}, 0), value(Fault::Sequence)},
      {"the turn cut before message_stop", with(7, {}), value(Fault::Terminal)},
      {"arguments the decoding refuses", with(2, {input_delta(R"({"url":"ftp://x"})")}, 3),
       stream_fault_value(static_cast<Fault>(0))},
  };
  for (const Case& c : cases) {
    const Read read = read_whole(c.transcript);
    // The row with refused arguments has no plain Fault to expect, so it carries the value of a
    // zero Fault as a marker. The marker is compared through the same expression that wrote it and
    // is never matched against the read's own fault.
    if (c.fault == stream_fault_value(static_cast<Fault>(0))) {
      // A tool-contract fault: the tool in the low byte, the refusal above it.
      ASSERT_FALSE(read.outcome) << c.name;
      EXPECT_EQ(stream_fault_byte(read.outcome.error()), static_cast<std::uint8_t>(BrowserTool::Navigate)) << c.name;
      // Asks only that something stands above the low byte, so the row does not settle which
      // refusal an ftp address gets.
      EXPECT_NE(read.outcome.error() >> 8, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(fault_of(read), c.fault) << c.name;
    // Holds for the refused turns as well as for the ping row that passes.
    EXPECT_EQ(read.kind, OpenAiEventKind::None) << c.name;
  }
}

// An error event ends the turn with an outcome, not with a fault: the read succeeds and the
// outcome says Failed. Faults are kept for an error event that is itself malformed or that comes
// after the turn has ended.
TEST(MessagesStream, ErrorsAreFailedOutcomesWithTheirClass) {
  struct Case {
    const char* type;
    ProviderErrorClass failure;
  };
  // Two of the types share Overloaded, and a type the reader does not know falls to Provider, so a
  // new type still gives an outcome.
  const Case cases[] = {{"overloaded_error", ProviderErrorClass::Overloaded},
                        {"api_error", ProviderErrorClass::Overloaded},
                        {"rate_limit_error", ProviderErrorClass::RateLimited},
                        {"request_too_large", ProviderErrorClass::InvalidRequest},
                        {"timeout_error", ProviderErrorClass::Timeout},
                        {"something_new", ProviderErrorClass::Provider}};
  for (const Case& c : cases) {
    // The type is a const char*, so it is made a std::string first; a raw literal and a pointer
    // cannot be joined with +.
    const Event error = typed("error", R"("error":{"type":")" + std::string(c.type) + R"(","message":"m"})");
    // Before message_start: no usage.
    const Read early = read_whole({error});
    ASSERT_TRUE(early.outcome) << c.type;
    EXPECT_EQ(early.outcome->kind, TurnOutcomeKind::Failed);
    EXPECT_EQ(early.outcome->failure, c.failure) << c.type;
    // Nothing was counted yet, so the usage is absent rather than a set of zeros.
    EXPECT_FALSE(early.outcome->usage);
    EXPECT_FALSE(early.outcome->call);
    // Mid-stream: the usage gathered so far.
    const Read late = read_whole({message_start(), tool_start(), error});
    ASSERT_TRUE(late.outcome) << c.type;
    EXPECT_EQ(late.outcome->failure, c.failure);
    ASSERT_TRUE(late.outcome->usage);
    // The cache counters are added in, 100 + 5 + 7, although no message delta ever came to close
    // the usage.
    EXPECT_EQ(late.outcome->usage->input_tokens, 112u);
  }
  // An empty type is malformed, unlike an unfamiliar one, which is a Provider failure.
  EXPECT_EQ(fault_of(read_whole({typed("error", R"("error":{"type":""})")})), value(Fault::Event));
  const Event error = typed("error", R"("error":{"type":"api_error"})");
  // The first error has ended the turn, so the second is out of sequence. It also follows that an
  // error without a message is accepted, or the fault would have come from the first.
  EXPECT_EQ(fault_of(read_whole({error, error})), value(Fault::Sequence));
}

// The same bounds are tried twice, first on the usage functions directly and then as JSON counters
// through the whole reader.
TEST(MessagesStream, UsageCounters) {
  // The arguments of check_message_start_usage are the input, the output, the cache writes, the
  // cache reads and the thinking tokens. Input, output and both cache counters share one 64-bit
  // bound: kMax - 3 + 1 + 1 + 1 is exactly kMax and passes.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The arithmetic on its own.
  EXPECT_TRUE(check_message_start_usage(kMax - 3, 1, 1, 1, 1));
  // One more input token makes the sum 2^64, which must be refused and not wrap round to 0.
  EXPECT_EQ(fault_or(check_message_start_usage(kMax - 2, 1, 1, 1, std::nullopt), Fault::Framing), Fault::Usage);
  EXPECT_TRUE(check_message_start_usage(1, 5, 0, 0, 5));
  // Thinking tokens are part of the output, so 5 of 5 pass and 6 of 5 do not.
  EXPECT_EQ(fault_or(check_message_start_usage(1, 5, 0, 0, 6), Fault::Framing), Fault::Usage);
  {
    // The result is dereferenced unchecked, so these counts must be ones that pass.
    MessageUsage running = *check_message_start_usage(10, 5, 1, 2, std::nullopt);
    ASSERT_TRUE(merge_message_delta_usage(running, {.output_tokens = 5}));
    EXPECT_EQ(running.input_tokens, 10u);  // omitted: kept
    ASSERT_TRUE(merge_message_delta_usage(running, {.output_tokens = 9, .input_tokens = 11, .thinking_tokens = 9}));
    // Finalizing folds the cache counters into the input, 11 + 1 + 2 = 14. Until then the running
    // usage keeps the uncached input by itself, so a later delta can replace it without counting
    // the cache twice.
    EXPECT_EQ(finalize_message_usage(running), (MessageUsage{.input_tokens = 14,
                                                             .output_tokens = 9,
                                                             .cache_creation_input_tokens = 1,
                                                             .cache_read_input_tokens = 2,
                                                             .thinking_tokens = 9}));
    // A merge writes into its first argument, so each refused delta gets a copy of its own. The
    // counters are running totals that may stay or rise but not fall: here the output would go
    // from 9 to 8, and below the input from 11 to 10.
    MessageUsage lower = running;
    EXPECT_FALSE(merge_message_delta_usage(lower, {.output_tokens = 8}));
    MessageUsage shrinking_input = running;
    EXPECT_FALSE(merge_message_delta_usage(shrinking_input, {.output_tokens = 9, .input_tokens = 10}));
  }
  // Through the reader.
  const auto turn = [](const std::string& start_counts, const std::string& delta_usage) {
    return read_whole({message_start(start_usage(start_counts)), text_start(), text_delta("hi"), block_stop(),
                       message_delta(R"("end_turn")", "null", delta_usage), message_stop()});
  };
  const std::string base = R"("input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":0,)"
                           R"("cache_read_input_tokens":0)";
  struct Case {
    const char* name;
    std::string start;
    std::string delta;
    std::uint32_t fault;
  };
  const std::string max = std::to_string(kMax);
  // In the row with thinking above output at the start, 6 exceeds 5 there but would fit the 6 of
  // the delta, so the start has to be checked before the delta comes. The two rows near 2^64 reach
  // the bound only through the delta's input: kMax - 3 plus three counters of 1 just fits.
  const Case cases[] = {
      {"output lower than before", base, R"("output_tokens":4)", value(Fault::Usage)},
      {"output equal", base, R"("output_tokens":5)", 23},
      {"thinking equal to output", base, R"("output_tokens":6,"output_tokens_details":{"thinking_tokens":6})", 23},
      {"thinking one more", base, R"("output_tokens":6,"output_tokens_details":{"thinking_tokens":7})",
       value(Fault::Usage)},
      {"thinking above output at the start", base + R"(,"output_tokens_details":{"thinking_tokens":6})",
       R"("output_tokens":6)", value(Fault::Usage)},
      {"sums of exactly 2^64 - 1",
       R"("input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":1,"cache_read_input_tokens":1)",
       R"("output_tokens":1,"input_tokens":)" + std::to_string(kMax - 3), 23},
      {"one more",
       R"("input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":1,"cache_read_input_tokens":1)",
       R"("output_tokens":1,"input_tokens":)" + std::to_string(kMax - 2), value(Fault::Usage)},
      {"a start past 64 bits",
       R"("input_tokens":)" + max + R"(,"output_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0)",
       R"("output_tokens":1)", value(Fault::Usage)},
      {"a delta without output", base, R"("input_tokens":10)", value(Fault::Event)},
      {"an empty delta usage", base, "", value(Fault::Event)},
      {"thinking details without their count", base, R"("output_tokens":6,"output_tokens_details":{})",
       value(Fault::Event)},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(turn(c.start, c.delta)), c.fault) << c.name;
  // The delta raises the cache reads from 0 to 4 and leaves the input out, which therefore stays
  // at 10: 10 + 0 + 4 = 14.
  const Read summed = turn(base, R"("output_tokens":6,"cache_read_input_tokens":4)");
  ASSERT_TRUE(summed.outcome);
  EXPECT_EQ(summed.outcome->usage->input_tokens, 14u);
  EXPECT_EQ(summed.outcome->usage->cached_input_tokens, 4u);
}

// The keys of the start's usage: the tier and the geography must be said, the cache counts may be left out.
TEST(MessagesStream, StartUsageKeys) {
  const std::string counts = R"("input_tokens":10,"output_tokens":5)";
  // Writes the usage object itself instead of calling start_usage, which puts the tier in whatever
  // it is given.
  const auto turn = [](const std::string& usage) {
    return read_whole({message_start(R"("usage":{)" + usage + "}"), text_start(), text_delta("hi"), block_stop(),
                       message_delta(R"("end_turn")"), message_stop()});
  };
  // A null geography is refused just like an absent one. The thinking row sits on its bound, 5 of
  // 5 output tokens.
  const struct {
    const char* name;
    std::string usage;
    std::uint32_t fault;
  } rows[] = {
      {"tier and geography", counts + R"(,"service_tier":"standard","inference_geo":"global")", 23},
      {"no geography", counts + R"(,"service_tier":"standard")", value(Fault::Event)},
      {"a null geography", counts + R"(,"service_tier":"standard","inference_geo":null)", value(Fault::Event)},
      {"no tier", counts + R"(,"inference_geo":"global")", value(Fault::Event)},
      {"no output count", R"("input_tokens":10,"service_tier":"standard","inference_geo":"global")",
       value(Fault::Event)},
      {"thinking within the output",
       counts + R"(,"output_tokens_details":{"thinking_tokens":5},"service_tier":"standard","inference_geo":"global")",
       23},
  };
  for (const auto& row : rows) EXPECT_EQ(fault_of(turn(row.usage)), row.fault) << row.name;

  // Uses the usage of the first row again, now for its numbers: cache counters that were left out
  // read as zero, so the input stays at 10.
  const Read read = turn(counts + R"(,"service_tier":"standard","inference_geo":"global")");
  ASSERT_TRUE(read.outcome);
  ASSERT_TRUE(read.outcome->usage);
  EXPECT_EQ(read.outcome->usage->input_tokens, 10u);
  EXPECT_EQ(read.outcome->usage->cached_input_tokens, 0u);
}

}  // namespace messages_stream_test
