// The Responses turn stream read from transcripts written out event by event: the golden turn fed whole, byte by
// byte and split at every place, then each rule of the grammar broken once.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"
#include "page_check_fakes.hpp"
#include "turn_stream_reading.hpp"

namespace turn_stream_test {

using namespace nomvel::agentic::agent_protocol;
namespace pt = nomvel::agentic::provider_transport;
using Fault = StreamFault;

using turn_stream_reading::fault_or;

// --- the decoder ----------------------------------------------------------------------------------------------------

struct Decoded {
  // Events decoded before a fault stay here, which the byte bound check relies on: it expects a
  // fault and one event.
  std::vector<pt::SseEvent> events;
  // Empty when the chunks and the finish were both accepted.
  std::optional<pt::SseFault> fault;
};

// Feeds the chunks in order to one decoder and then finishes it. Limits that the decoder refuses
// at creation come back as a fault without events, in the same form as a fault met while reading.
Decoded decode(const std::vector<std::string>& chunks, std::uint32_t max_events = 4'096,
               std::uint32_t max_bytes = 2'097'152) {
  Decoded out;
  auto decoder = pt::new_sse_decoder(max_events, max_bytes);
  if (!decoder) return {{}, decoder.error()};
  for (const std::string& chunk : chunks) {
    if (auto fed = pt::feed_sse_bytes(*decoder, chunk, out.events); !fed) {
      out.fault = fed.error();
      // Sticky: nothing more is read, the finish gives the same fault.
      EXPECT_EQ(fault_or(pt::feed_sse_bytes(*decoder, "data: x\n\n", out.events), pt::SseFault::Framing), *out.fault);
      EXPECT_EQ(fault_or(pt::finish_sse_decoder(*decoder, out.events), pt::SseFault::Framing), *out.fault);
      return out;
    }
  }
  // The finish is where input that merely stops too early shows: an open line, a pending name or
  // an event without its blank line breaks no rule while it is being fed.
  if (auto finished = pt::finish_sse_decoder(*decoder, out.events); !finished) out.fault = finished.error();
  return out;
}

TEST(AgentSseDecoder, FramingAndLimits) {
  using pt::SseFault;
  // The prefix "data: " takes 6 bytes, so the line is exactly 524,288 bytes long without its line
  // end.
  const std::string data_max = "data: " + std::string(524'288 - 6, 'd');
  std::string many;
  // One event more than the 4,096 that decode allows by default. At 9 bytes each they come to
  // 36,873 bytes, far below the byte bound, so the event count must be what fails.
  for (int i = 0; i < 4'097; ++i) many += "data: x\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<SseFault> fault;
    std::size_t events = 0;
  };
  // The limits come in pairs, the last size that passes and the first that does not. In the two
  // data cases the LF that joins the lines counts as well: 300,000 + 1 + 224,287 is 524,288 and
  // passes, and one byte more is refused although both lines are short enough alone. The comment
  // line reaches 524,289 with its colon, so the line bound holds for lines whose content is thrown
  // away too.
  const Case cases[] = {
      {"CR LF split across chunks", {"data: a\r", "\n\r", "\n"}, std::nullopt, 1},
      {"no blank line after the last event", {"data: a\n"}, SseFault::Framing},
      {"an open line at the end", {"data: a\n\ndata"}, SseFault::Framing},
      {"a pending name at the end", {"event: e\n"}, SseFault::Framing},
      {"a line not UTF-8", {"data: \xff\n\n"}, SseFault::Framing},
      {"a comment", {": hi\ndata: a\n\n"}, std::nullopt, 1},
      {"a name of 128 bytes", {"event: " + std::string(128, 'n') + "\ndata: a\n\n"}, std::nullopt, 1},
      {"a name of 129 bytes", {"event: " + std::string(129, 'n') + "\n"}, SseFault::Limit},
      {"a line of 524,288 bytes", {data_max + "\n\n"}, std::nullopt, 1},
      {"a line of 524,289 bytes", {":" + std::string(524'288, 'c') + "\n"}, SseFault::Limit},
      {"data of 524,288 bytes", {"data: " + std::string(300'000, 'd') + "\ndata: " + std::string(224'287, 'd') + "\n\n"},
       std::nullopt, 1},
      {"data reaching 524,289 bytes",
       {"data: " + std::string(300'000, 'd') + "\ndata: " + std::string(224'288, 'd') + "\n\n"}, SseFault::Limit},
      {"the 4,097th event", {many}, SseFault::Limit},
  };
  for (const Case& c : cases) {
    const Decoded decoded = decode(c.chunks);
    EXPECT_EQ(decoded.fault, c.fault) << c.name;
    // The number of events is compared for accepted input only; rows with a fault leave the count
    // at 0 without claiming that nothing was delivered.
    if (!c.fault) EXPECT_EQ(decoded.events.size(), c.events) << c.name;
  }
  // Two data lines join with one LF; a name without data is forgotten; an unnamed event is "message".
  const Decoded joined = decode({"event: lost\n\ndata: a\ndata: b\n\nevent: e\ndata: c\n\n"});
  ASSERT_FALSE(joined.fault);
  // Three blank lines end a block here, but the first block has a name and no data and gives no
  // event. Had its name been carried over, the first event would be called "lost".
  ASSERT_EQ(joined.events.size(), 2u);
  EXPECT_EQ(joined.events[0].event, "message");
  EXPECT_EQ(joined.events[0].data, "a\nb");
  EXPECT_EQ(joined.events[1].event, "e");
  // The byte bound is checked before the chunk is scanned: the events in it are not delivered.
  const Decoded over = decode({"data: a\n\n", "data: b\n\n"}, 4'096, 12);
  // A chunk is 9 bytes. The first fits in the bound of 12, the second would make 18, so its event
  // is missing although 3 of its bytes would still have fitted.
  EXPECT_EQ(over.fault, SseFault::Limit);
  EXPECT_EQ(over.events.size(), 1u);
  // Each pair breaks one bound and keeps the other valid: zero and one above the maximum, first
  // for events and then for bytes. The largest values of both are accepted together below.
  for (const auto [events, bytes] : {std::pair{0u, 1u}, {4'097u, 1u}, {1u, 0u}, {1u, 2'097'153u}}) {
    EXPECT_EQ(fault_or(pt::new_sse_decoder(events, bytes), SseFault::Framing), SseFault::Limit) << events << bytes;
  }
  EXPECT_TRUE(pt::new_sse_decoder(4'096, 2'097'152));
}

// --- transcripts ----------------------------------------------------------------------------------------------------

struct Event {
  std::string name;  // empty: no "event:" line
  // Written out as a single data line, so it must hold no line break. The JSON built by the
  // helpers below has none.
  std::string data;
};
using Transcript = std::vector<Event>;

// Gives each event its own blank line, the last one included, so a rendered transcript never ends
// inside an event. The test that needs a cut-off stream removes the final LF itself.
std::string render(const Transcript& events) {
  std::string body;
  for (const Event& e : events) {
    if (!e.name.empty()) body += "event: " + e.name + "\n";
    body += "data: " + e.data + "\n\n";
  }
  return body;
}

// The type goes into both the event line and the JSON, because the reader faults when the two
// differ. Members are JSON text without the outer braces: typed("ping", "") gives {"type":"ping"}.
Event typed(const std::string& type, const std::string& members) {
  return {type, R"({"type":")" + type + "\"" + (members.empty() ? "" : "," + members) + "}"};
}
// The defaults match the offer built by test_route, so a case overrides just the value it wants
// refused. The extra text is pasted behind the tier and must bring its own leading comma.
std::string response(const std::string& status, const std::string& extra = "", const std::string& id = "resp_1",
                     const std::string& model = "gpt-6-luna", const std::string& tier = "default") {
  return R"("response":{"id":")" + id + R"(","status":")" + status + R"(","model":")" + model +
         R"(","service_tier":")" + tier + "\"" + extra + "}";
}

// The three argument deltas of golden_call join to exactly this text; a change here has to be made
// there too.
const std::string kArguments = R"({"url":"https://example.com/"})";
const std::string kEncrypted = "gAAAAB-encrypted";
// 100 and 20 add up to 120, and the cached and reasoning counts fit inside their totals. One fault
// case searches this text for "120" and replaces it, so those digits must not turn up earlier in
// the terminal event.
const std::string kUsage = R"(,"usage":{"input_tokens":100,"output_tokens":20,"total_tokens":120,)"
                           R"("input_tokens_details":{"cached_tokens":10},"output_tokens_details":{"reasoning_tokens":5}})";

// The content is left out while the item is in progress and present once it is done, which is how
// golden_call uses the flag.
std::string reasoning_item(const std::string& status, bool with_content) {
  return R"({"type":"reasoning","id":"rs_1","summary":[])" +
         (with_content ? R"(,"encrypted_content":")" + kEncrypted + "\"" : std::string()) +
         (status.empty() ? "" : R"(,"status":")" + status + "\"") + "}";
}
// The arguments are a JSON string that itself holds JSON, not a nested object. The dump adds the
// quotes and escapes, so {"url": becomes "{\"url\": on the wire.
std::string call_item(const std::string& status, const std::string& arguments, const std::string& name = "navigate") {
  return R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":")" + name + R"(","arguments":)" +
         nlohmann::json(arguments).dump() + R"(,"status":")" + status + "\"}";
}


// Serves the added and the done event of an item alike, since both carry an index and the item.
std::string added(int index, const std::string& item) {
  return R"("output_index":)" + std::to_string(index) + R"(,"item":)" + item;
}

// created, in_progress, reasoning added and done, function_call added, three argument deltas, arguments done, item
// done, completed with the final output, "[DONE]".
Transcript golden_call() {
  // The terminal repeats both items in their finished form. The reader compares this list with
  // what was streamed, so a test that adds an item to the stream must add it here as well to get
  // past that comparison.
  const std::string final_output = R"(,"output":[)" + reasoning_item("completed", true) + "," +
                                   call_item("completed", kArguments) + "]";
  // Later tests edit these events by position: 3 is the finished reasoning, 4 the added call, 5 to
  // 7 the argument deltas, 8 the finished arguments, 10 the terminal and 11 the "[DONE]". Adding
  // or removing an event here shifts those edits. The second delta has no output index on purpose
  // of coverage: the golden turn must pass with it left out.
  return {
      typed("response.created", response("in_progress", R"(,"output":[])")),
      typed("response.in_progress", response("in_progress")),
      typed("response.output_item.added", added(0, reasoning_item("in_progress", false))),
      typed("response.output_item.done", added(0, reasoning_item("completed", true))),
      typed("response.output_item.added", added(1, call_item("in_progress", ""))),
      typed("response.function_call_arguments.delta", R"("item_id":"fc_1","output_index":1,"delta":"{\"url\":")"),
      typed("response.function_call_arguments.delta", R"("item_id":"fc_1","delta":"\"https://example.com/")"),
      typed("response.function_call_arguments.delta", R"("item_id":"fc_1","output_index":1,"delta":"\"}")"),
      typed("response.function_call_arguments.done",
            R"("item_id":"fc_1","output_index":1,"name":"navigate","arguments":)" + nlohmann::json(kArguments).dump()),
      typed("response.output_item.done", added(1, call_item("completed", kArguments))),
      typed("response.completed", response("completed", kUsage + final_output)),
      {"", "[DONE]"},
  };
}

std::string text_part(const std::string& kind = "output_text") {
  return R"("item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":")" + kind + R"("})";
}
// Also used for a refusal delta, which has the same members under another event type.
std::string text_delta(const std::string& delta, int content_index = 0) {
  return R"("item_id":"msg_1","output_index":0,"content_index":)" + std::to_string(content_index) +
         R"(,"delta":)" + nlohmann::json(delta).dump();
}
// The content is pasted in behind the status and needs its own leading comma; an item in progress
// has none.
std::string message_item(const std::string& status, const std::string& content = "") {
  return R"({"type":"message","id":"msg_1","role":"assistant","status":")" + status + "\"" + content + "}";
}

// A message of three deltas (one empty) with its final output.
Transcript golden_text(const std::string& text_done = "Hello world") {
  // The parameter changes the text of the done event alone; the finished item and the terminal
  // keep "Hello world", and a test that wants another text must edit those too. Positions matter
  // here as well: 3 to 5 are the deltas, 6 the done text, 8 the finished item and 9 the terminal.
  // There is no in_progress event and no "[DONE]", so this turn also shows that a stream may go
  // without them.
  const std::string final_content = R"(,"content":[{"type":"output_text","text":"Hello world"}])";
  return {
      typed("response.created", response("in_progress")),
      typed("response.output_item.added", added(0, message_item("in_progress"))),
      typed("response.content_part.added", text_part()),
      typed("response.output_text.delta", text_delta("Hello")),
      typed("response.output_text.delta", text_delta("")),
      typed("response.output_text.delta", text_delta(" world")),
      typed("response.output_text.done", R"("item_id":"msg_1","output_index":0,"content_index":0,"text":)" +
                                             nlohmann::json(text_done).dump()),
      typed("response.content_part.done", text_part()),
      typed("response.output_item.done", added(0, message_item("completed", final_content))),
      typed("response.completed", response("completed", R"(,"output":[)" + message_item("completed", final_content) + "]")),
  };
}

ModelRoute test_route(TurnStreamLimits limits = kTurnStreamLimits) {
  // The list in braces holds the accepted model names. It has this one entry, which is why a
  // created event naming "gpt-5" is a fault.
  auto offer = pricing_schedule_identity(WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"}, ServiceTier::Default, 0,
                                         "owner", {.revision = 1, .minimum_input_tokens = 1, .maximum_input_tokens = 1000},
                                         {.input = 1, .cached_input = 1, .cache_write = 1, .output = 1});
  EXPECT_TRUE(offer);
  ModelRoute route;
  route.route_mode = 1;
  route.offer = *offer;
  // The limits travel with the route, so a test changes a bound by passing its own set here.
  route.reply_limits = limits;
  return route;
}

using turn_stream_reading::fault_of;
using turn_stream_reading::Read;

Read read_chunks(const std::vector<std::string_view>& chunks, const ModelRoute& route = test_route()) {
  return turn_stream_reading::read_route_chunks(chunks, route);
}
Read read_whole(const Transcript& events, const ModelRoute& route = test_route()) {
  // The chunks are views, so the body is a local that lives until the read has returned.
  const std::string body = render(events);
  return read_chunks({body}, route);
}

TEST(TurnStream, TheGoldenCallTurnFedWholeByteByByteAndSplitAnywhere) {
  const std::string body = render(golden_call());
  // An ASSERT that fails in here leaves the lambda and not the test, so the remaining splits are
  // still tried. The added text tells which one failed.
  const auto check = [&](const Read& read, const std::string& how) {
    ASSERT_TRUE(read.outcome) << how << " fault " << read.outcome.error();
    const TurnOutcome& outcome = *read.outcome;
    EXPECT_EQ(outcome.kind, TurnOutcomeKind::Completed) << how;
    EXPECT_EQ(outcome.stop_reason, TurnStopReason::FunctionCall) << how;
    EXPECT_TRUE(outcome.single_call) << how;
    ASSERT_TRUE(outcome.call) << how;
    EXPECT_EQ(outcome.call->call_id, "call_1");
    EXPECT_EQ(outcome.call->arguments, kArguments);
    ASSERT_TRUE(outcome.call->call);
    EXPECT_TRUE(std::holds_alternative<NavigateCall>(*outcome.call->call));
    // The 12 events include the "[DONE]", and the stream bytes cover the whole body with its
    // framing. The argument bytes count the text once, although it appears in the deltas, in the
    // done event, in the finished item and in the terminal.
    EXPECT_EQ(outcome.counters, (TurnCounters{.events = 12,
                                              .stream_bytes = body.size(),
                                              .text_bytes = 0,
                                              .argument_bytes = static_cast<std::uint32_t>(kArguments.size()),
                                              .function_calls = 1}))
        << how;
    ASSERT_TRUE(outcome.usage);
    EXPECT_EQ(outcome.usage->total_tokens, 120u);
    ASSERT_TRUE(outcome.continuation);
    // The reasoning and the call, in the order of the stream. The encrypted content has to survive
    // unchanged, since it is checked against the text that was sent.
    ASSERT_EQ(outcome.continuation->items.size(), 2u);
    EXPECT_EQ(outcome.continuation->items[0].encrypted_content, kEncrypted);
    // Argument deltas are not handed back as text.
    EXPECT_TRUE(read.deltas.empty());
  };
  check(read_chunks({body}), "whole");
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
  check(read_chunks(bytes), "byte by byte");
  // Both ends are included, so the first or the last chunk is empty once; an empty chunk must
  // change nothing. The splits in between also fall inside names, escapes and line ends.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    const std::string_view view(body);
    check(read_chunks({view.substr(0, split), view.substr(split)}), "split at " + std::to_string(split));
  }
}

TEST(TurnStream, TextDeltasComeBackInOrderAndOnlyTheirDigestIsKept) {
  const std::string body = render(golden_text());
  // The two substrings are temporaries that live until the end of this statement. That is long
  // enough, because the views on them are read inside the call and the deltas come back as strings
  // of their own.
  const Read read = read_chunks({body.substr(0, 400), body.substr(400)});
  ASSERT_TRUE(read.outcome) << read.outcome.error();
  // Three deltas were sent and two come back: the empty one is accepted and not passed on. The
  // text count below is 5 + 0 + 6 = 11.
  EXPECT_EQ(read.deltas, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_EQ(read.outcome->stop_reason, TurnStopReason::Completed);
  EXPECT_FALSE(read.outcome->single_call);
  EXPECT_FALSE(read.outcome->call);
  EXPECT_EQ(read.outcome->counters.text_bytes, 11u);

  // A done text without deltas stands only when empty.
  Transcript silent = golden_text("");
  // Removes the three deltas. The finished item moves from 8 to 5 and the terminal from 9 to 6,
  // the two positions that the loop empties so that they agree with the empty done text.
  silent.erase(silent.begin() + 3, silent.begin() + 6);
  for (const std::size_t i : {5u, 6u}) {
    std::string& data = silent[i].data;
    data.replace(data.find("Hello world"), 11, "");
  }
  const Read empty = read_whole(silent);
  ASSERT_TRUE(empty.outcome) << empty.outcome.error();
  EXPECT_TRUE(empty.deltas.empty());
  // The same deltas are missing, but the done text is still "Hello world", which nothing streamed
  // accounts for.
  Transcript unannounced = golden_text();
  unannounced.erase(unannounced.begin() + 3, unannounced.begin() + 6);
  EXPECT_EQ(read_whole(unannounced).outcome.error(), stream_fault_value(StreamFault::Sequence));
}

TEST(TurnStream, AStreamWithoutDoneFinishesAndOneWithoutItsBlankLineDoesNot) {
  Transcript events = golden_call();
  // Takes away the "[DONE]", so the terminal event is the last one.
  events.pop_back();
  EXPECT_TRUE(read_whole(events).outcome);
  std::string body = render(events);
  // Drops the second LF of the final blank line. The terminal's data has arrived whole, yet its
  // event was never closed, and the finish reports the framing.
  body.pop_back();
  EXPECT_EQ(read_chunks({body}).outcome.error(), stream_fault_value(StreamFault::Framing));
}

using Edit = std::function<void(Transcript&)>;
struct FaultCase {
  const char* name;
  Transcript base;
  // Applied to a copy of the base, so a case can change whatever it likes without touching the
  // others.
  Edit edit;
  std::uint32_t fault;
  OpenAiEventKind kind = OpenAiEventKind::None;  // None: not checked
  TurnStreamLimits limits = kTurnStreamLimits;
};

// Brings a named fault into the number that fault_of returns, so both kinds of expectation compare
// as integers. A read without a fault gives 23 there.
std::uint32_t f(Fault fault) { return stream_fault_value(fault); }

TEST(TurnStream, EachRuleBrokenOnceIsItsFault) {
  const Transcript call = golden_call();
  const Transcript text = golden_text();
  // These three build an edit for later. The event is captured by value because the temporary it
  // was made from is gone when the edit runs.
  const auto at = [](std::size_t i, Event e) { return [i, e](Transcript& t) { t[i] = e; }; };
  const auto insert = [](std::size_t i, Event e) { return [i, e](Transcript& t) { t.insert(t.begin() + i, e); }; };
  const auto erase = [](std::size_t i) { return [i](Transcript& t) { t.erase(t.begin() + i); }; };
  // With the usual limit the second call would already stop at its added event. Allowing two lets
  // the turn reach its terminal, where two finished calls are refused for another reason.
  TurnStreamLimits two_calls = kTurnStreamLimits;
  two_calls.max_function_calls = 2;
  TurnStreamLimits short_text = kTurnStreamLimits;
  // The golden text has 11 bytes: "Hello" brings it to 5, and " world" passes 10 at the third
  // delta.
  short_text.max_text_bytes = 10;
  const std::string second_call = R"({"type":"function_call","id":"fc_2","call_id":"call_2","name":"back","arguments":"","status":"in_progress"})";
  const std::string second_done =
      R"({"type":"function_call","id":"fc_2","call_id":"call_2","name":"back","arguments":"{}","status":"completed"})";
  // A case breaks one rule and leaves the rest of the turn in order, so the fault can be put down
  // to that rule. Where a kind is given, it also fixes the event at which reading stopped. Some
  // edits are chosen to be narrow: the differing arguments end in example.org and keep the length,
  // so a byte count alone would not notice them, and the ping is inserted at 11 to land between
  // the terminal and the "[DONE]". Cutting the call turn to 10 events leaves everything but those
  // two.
  const FaultCase cases[] = {
      {"no event line", call, [](Transcript& t) { t[0].name.clear(); }, f(Fault::Event), OpenAiEventKind::Unknown},
      {"name differs from type", call, [](Transcript& t) { t[1].name = "response.created"; }, f(Fault::Event)},
      {"unknown name", call, insert(2, typed("response.audio.delta", "")), f(Fault::UnsupportedOutput),
       OpenAiEventKind::Unknown},
      {"in_progress first", call, erase(0), f(Fault::Sequence), OpenAiEventKind::InProgress},
      {"second in_progress", call, insert(2, typed("response.in_progress", response("in_progress"))),
       f(Fault::Sequence), OpenAiEventKind::InProgress},
      {"[DONE] before the terminal", call, insert(2, {"", "[DONE]"}), f(Fault::Terminal), OpenAiEventKind::Done},
      {"[DONE] twice", call, [](Transcript& t) { t.push_back({"", "[DONE]"}); }, f(Fault::Terminal),
       OpenAiEventKind::Done},
      {"an event after the terminal", call, insert(11, typed("ping", "")), f(Fault::Sequence)},
      {"created with another tier", call, at(0, typed("response.created", response("in_progress", "", "resp_1", "gpt-6-luna", "flex"))),
       f(Fault::Event), OpenAiEventKind::Created},
      {"created with a model not accepted", call,
       at(0, typed("response.created", response("in_progress", "", "resp_1", "gpt-5"))), f(Fault::Event)},
      {"in_progress with another model", call,
       at(1, typed("response.in_progress", response("in_progress", "", "resp_1", "gpt-6-luna-x"))), f(Fault::Event)},
      {"terminal with another id", call,
       [](Transcript& t) {
         // The replacement has the same length and touches the terminal alone; the created and
         // in_progress events keep the first id.
         t[10].data.replace(t[10].data.find("resp_1"), 6, "resp_2");
       },
       f(Fault::Sequence), OpenAiEventKind::Terminal},
      {"no terminal", call, [](Transcript& t) { t.resize(10); }, f(Fault::Terminal)},
      {"a second function call at the limit of one", call, insert(5, typed("response.output_item.added", added(2, second_call))),
       f(Fault::Limit), OpenAiEventKind::OutputItemAdded},
      {"two completed calls", call,
       [&](Transcript& t) {
         // Three events go in before the terminal, which moves from 10 to 13.
         t.insert(t.begin() + 10,
                  {typed("response.output_item.added", added(2, second_call)),
                   typed("response.function_call_arguments.done", R"("item_id":"fc_2","arguments":"{}")"),
                   typed("response.output_item.done",
                         added(2, second_done))});
         // This tail closes the output list, the response and the event. Putting the second call
         // in front of it keeps the final output in step with the stream, so the case fails on
         // having two calls and not on differing counts.
         const std::string tail = "]}}";
         t[13].data.replace(t[13].data.size() - tail.size(), tail.size(), "," + second_done + tail);
       },
       f(Fault::UnsupportedOutput), OpenAiEventKind::Terminal, two_calls},
      {"text beside a call", call,
       [](Transcript& t) {
         // The message takes output index 2, the next one after the reasoning and the call.
         const std::string at_two = R"("item_id":"msg_1","output_index":2,"content_index":0,)";
         const std::string part = at_two + R"("part":{"type":"output_text"})";
         const std::string content = R"(,"content":[{"type":"output_text","text":"Hi"}])";
         // A complete message of six events, correct in itself, so that nothing but its place
         // beside a call can be refused. The terminal moves from 10 to 16.
         t.insert(t.begin() + 10, {typed("response.output_item.added", added(2, message_item("in_progress"))),
                                   typed("response.content_part.added", part),
                                   typed("response.output_text.delta", at_two + R"("delta":"Hi")"),
                                   typed("response.output_text.done", at_two + R"("text":"Hi")"),
                                   typed("response.content_part.done", part),
                                   typed("response.output_item.done", added(2, message_item("completed", content)))});
         // As in the case of two calls, the final output has to list the added item too.
         const std::string tail = "]}}";
         t[16].data.replace(t[16].data.size() - tail.size(), tail.size(),
                            "," + message_item("completed", content) + tail);
       },
       f(Fault::UnsupportedOutput), OpenAiEventKind::Terminal},
      {"arguments done differ from the deltas", call,
       at(8, typed("response.function_call_arguments.done", R"("item_id":"fc_1","arguments":"{\"url\":\"https://example.org/\"}")")),
       f(Fault::Sequence), OpenAiEventKind::ToolArgumentsDone},
      {"a call naming no tool", call, at(4, typed("response.output_item.added", added(1, call_item("in_progress", "", "click")))),
       f(Fault::ToolCall)},
      {"reasoning content with a space", call,
       [](Transcript& t) { t[3].data.replace(t[3].data.find("-encrypted"), 1, " "); }, f(Fault::UnsupportedOutput)},
      {"a done text one byte off", text, [](Transcript& t) { t[6].data.replace(t[6].data.find("world"), 1, "W"); },
       f(Fault::Sequence), OpenAiEventKind::Text},
      {"content index 1", text, [](Transcript& t) { t[2].data.replace(t[2].data.find("\"content_index\":0"), 17, "\"content_index\":1"); },
       f(Fault::Sequence), OpenAiEventKind::ContentPart},
      {"a refusal delta after output text", text,
       insert(4, typed("response.refusal.delta", text_delta("no"))), f(Fault::Sequence)},
      {"text beyond the maximum", text, [](Transcript&) {}, f(Fault::Limit), OpenAiEventKind::Text, short_text},
      {"a second message", text, insert(9, typed("response.output_item.added", added(1, R"({"type":"message","id":"msg_2","role":"assistant","status":"in_progress"})"))),
       f(Fault::Sequence)},
      {"usage total not input plus output", call,
       [](Transcript& t) { t[10].data.replace(t[10].data.find("120"), 3, "121"); }, f(Fault::Usage)},
      {"incomplete for another reason", call,
       at(10, typed("response.incomplete", response("incomplete", R"(,"incomplete_details":{"reason":"other"},"output":[)" +
                                                                    reasoning_item("completed", true) + "," +
                                                                    call_item("completed", kArguments) + "]"))),
       f(Fault::Terminal)},
  };
  for (const FaultCase& c : cases) {
    Transcript events = c.base;
    c.edit(events);
    const Read read = read_whole(events, test_route(c.limits));
    // The number is compared, with 23 for a turn that was read without a fault, so an edit that no
    // longer breaks anything fails here.
    EXPECT_EQ(fault_of(read), c.fault) << c.name;
    if (c.kind != OpenAiEventKind::None) EXPECT_EQ(read.kind, c.kind) << c.name;
  }
}

TEST(TurnStream, TerminalsAndProviderFailures) {
  const Transcript call = golden_call();
  const std::string final_output =
      R"(,"output":[)" + reasoning_item("completed", true) + "," + call_item("completed", kArguments) + "]";
  struct Case {
    const char* name;
    Event terminal;
    TurnOutcomeKind kind;
    TurnStopReason stop = TurnStopReason::Unknown;
    std::optional<ProviderErrorClass> failure;
  };
  const Case cases[] = {
      {"max_output_tokens",
       typed("response.incomplete",
             response("incomplete", R"(,"incomplete_details":{"reason":"max_output_tokens"})" + final_output)),
       TurnOutcomeKind::Completed, TurnStopReason::MaxTokens, std::nullopt},
      {"error", typed("error", R"("error":{"code":"server_error","message":"boom"})"), TurnOutcomeKind::Failed,
       TurnStopReason::Unknown, ProviderErrorClass::Provider},
      {"failed", typed("response.failed", response("failed")), TurnOutcomeKind::Failed, TurnStopReason::Unknown,
       ProviderErrorClass::Provider},
      {"cancelled", typed("response.cancelled", response("cancelled")), TurnOutcomeKind::Failed,
       TurnStopReason::Unknown, ProviderErrorClass::Cancelled},
  };
  for (const Case& c : cases) {
    Transcript events = call;
    // Takes the place of the completed event. The "[DONE]" stays behind it, so a failed turn must
    // accept that as well.
    events[10] = c.terminal;
    const Read read = read_whole(events);
    // The row of kind Completed is the one that ends in a fault. The same reason under a text
    // answer is accepted further down.
    if (c.kind == TurnOutcomeKind::Completed) {
      // A call under an incomplete answer keeps its single-call flag, which no completed outcome but a call's may.
      EXPECT_EQ(fault_of(read), f(Fault::Terminal)) << c.name;
      continue;
    }
    // A failure reported by the provider is an outcome with a class and not a fault of the stream,
    // so the read itself succeeds.
    ASSERT_TRUE(read.outcome) << c.name << " " << read.outcome.error();
    EXPECT_EQ(read.outcome->kind, c.kind) << c.name;
    EXPECT_EQ(read.outcome->failure, c.failure) << c.name;
    // A finished call had been streamed before the terminal; a failed turn must not hand it out.
    EXPECT_FALSE(read.outcome->call) << c.name;
  }
  // An incomplete text answer stops on its reason; an error without either text is `Event`.
  for (const auto& [reason, stop] : {std::pair{"max_output_tokens", TurnStopReason::MaxTokens},
                                     std::pair{"content_filter", TurnStopReason::ContentFilter}}) {
    Transcript events = golden_text();
    const std::string final_content = R"(,"content":[{"type":"output_text","text":"Hello world"}])";
    // The golden text has no "[DONE]", so its last event is the terminal.
    events.back() = typed("response.incomplete",
                          response("incomplete", std::string(R"(,"incomplete_details":{"reason":")") + reason +
                                                     R"("},"output":[)" + message_item("completed", final_content) + "]"));
    const Read read = read_whole(events);
    ASSERT_TRUE(read.outcome) << reason << " " << read.outcome.error();
    EXPECT_EQ(read.outcome->stop_reason, stop);
  }
  Transcript events = call;
  // An empty error object has nothing to classify, so it counts as a malformed event and not as a
  // failure of the provider.
  events[10] = typed("error", R"("error":{})");
  EXPECT_EQ(fault_of(read_whole(events)), f(Fault::Event));
  // The provider's message is not read: an error naming neither a code nor a type counts for nothing.
  events[10] = typed("error", R"("error":{"message":"boom","code":null})");
  EXPECT_EQ(fault_of(read_whole(events)), f(Fault::Event));
  events[10] = typed("error", R"("error":{"message":"boom"})");
  EXPECT_EQ(fault_of(read_whole(events)), f(Fault::Event));
}

// The usage of the completed call turn, key by key: the details and their counts may be left out (0) but not
// nulled, and the counts must add up.
TEST(TurnStream, TheTerminalsUsageKeys) {
  const std::string final_output =
      R"(,"output":[)" + reasoning_item("completed", true) + "," + call_item("completed", kArguments) + "]";
  // Takes the inside of the usage object and puts it into an otherwise correct terminal, so a
  // fault must come from the usage.
  const auto turn = [&](const std::string& usage) {
    Transcript events = golden_call();
    events[10] = typed("response.completed", response("completed", R"(,"usage":{)" + usage + "}" + final_output));
    return read_whole(events);
  };
  const std::string counts = R"("input_tokens":10,"output_tokens":5,"total_tokens":15)";
  const std::string reasoning = R"(,"output_tokens_details":{"reasoning_tokens":0})";
  const struct {
    const char* name;
    std::string usage;
    std::uint32_t fault;
    // In the order input, output, total, cached, cache write, reasoning.
    TurnUsage read;
  } rows[] = {
      {"without details", counts, 23, {10, 5, 15, 0, 0, 0}},
      {"with both details",
       counts + R"(,"input_tokens_details":{"cached_tokens":4,"cache_write_tokens":6})" + reasoning,
       23,
       {10, 5, 15, 4, 6, 0}},
      {"without a cache write", counts + R"(,"input_tokens_details":{"cached_tokens":4})", 23, {10, 5, 15, 4, 0, 0}},
      {"a total one over", R"("input_tokens":10,"output_tokens":5,"total_tokens":16)", f(Fault::Usage), {}},
      {"six cached and five written of ten",
       counts + R"(,"input_tokens_details":{"cached_tokens":6,"cache_write_tokens":5})",
       f(Fault::Usage),
       {}},
      {"null input details", counts + R"(,"input_tokens_details":null)", f(Fault::Event), {}},
      {"input details without a cached count",
       counts + R"(,"input_tokens_details":{"cache_write_tokens":1})",
       23,
       {10, 5, 15, 0, 1, 0}},
      {"output details without a reasoning count", counts + R"(,"output_tokens_details":{})", 23, {10, 5, 15, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    const Read read = turn(row.usage);
    EXPECT_EQ(fault_of(read), row.fault) << row.name;
    // A row with a fault has no outcome to look into.
    if (!read.outcome) continue;
    ASSERT_TRUE(read.outcome->usage) << row.name;
    EXPECT_EQ(*read.outcome->usage, row.read) << row.name;
  }
}

TEST(TurnStream, CallsAndReasoningAtTheirBounds) {
  const auto with_content = [](std::size_t bytes) {
    Transcript events = golden_call();
    const std::string content(bytes, 'x');
    // The finished item and the terminal must carry the same content, or the turn would fail on
    // the difference before its size mattered.
    for (std::size_t i : {3u, 10u}) {
      std::string& data = events[i].data;
      // Replaces until nothing is found. It ends because the new content is made of "x" alone and
      // can never contain the text searched for.
      for (std::size_t at; (at = data.find(kEncrypted)) != std::string::npos;) data.replace(at, kEncrypted.size(), content);
    }
    return fault_of(read_whole(events));
  };
  // 131,072 bytes is the last size accepted for one reasoning item. Empty content is refused as
  // well, but as output that is not supported and not as a limit.
  EXPECT_EQ(with_content(131'072), 23u);
  EXPECT_EQ(with_content(131'073), f(Fault::Limit));
  EXPECT_EQ(with_content(0), f(Fault::UnsupportedOutput));
  // Over the turn the contents may add up to 196,608 bytes.
  const auto two_reasonings = [](std::size_t second) {
    const auto item = [](const std::string& id, const std::string& status, std::size_t bytes) {
      // The content is filled with the last character of the id, "1" or "2", so the two differ and
      // cannot be taken for a repeat. Zero bytes leave the member out, as in an item still in
      // progress.
      return R"({"type":"reasoning","id":")" + id + R"(","summary":[],"status":")" + status + "\"" +
             (bytes ? R"(,"encrypted_content":")" + std::string(bytes, id.back()) + "\"" : std::string()) + "}";
    };
    // This transcript has no terminal, so the read ends in a fault whatever the sizes are. That
    // lets the caller take the error without a check: Terminal means the contents were accepted,
    // Limit that they were not.
    const Transcript events = {
        typed("response.created", response("in_progress")),
        typed("response.output_item.added", added(0, item("rs_1", "in_progress", 0))),
        typed("response.output_item.done", added(0, item("rs_1", "completed", 131'072))),
        typed("response.output_item.added", added(1, item("rs_2", "in_progress", 0))),
        typed("response.output_item.done", added(1, item("rs_2", "completed", second))),
    };
    const std::string body = render(events);
    return read_chunks({body}).outcome.error();
  };
  // Sixteen output items and no more.
  Transcript items = {typed("response.created", response("in_progress"))};
  // Seventeen items with different ids, none of them finished, so the count is the one thing that
  // can stop the stream.
  for (int i = 0; i < 17; ++i) {
    items.push_back(typed("response.output_item.added",
                          added(i, R"({"type":"reasoning","id":"rs_)" + std::to_string(i) + R"(","summary":[]})")));
  }
  const Read seventeenth = read_whole(items);
  EXPECT_EQ(fault_of(seventeenth), f(Fault::Limit));
  EXPECT_EQ(seventeenth.kind, OpenAiEventKind::OutputItemAdded);
  // With sixteen left, the read gets through to the end and complains about the missing terminal
  // instead.
  items.pop_back();
  EXPECT_EQ(fault_of(read_whole(items)), f(Fault::Terminal));
  // 131,072 + 65,536 is exactly 196,608. The second content is well below the bound for a single
  // item, so one byte more can only break the sum.
  EXPECT_EQ(two_reasonings(65'536), f(Fault::Terminal));
  EXPECT_EQ(two_reasonings(65'537), f(Fault::Limit));

  // An act refused for its action (code 10) is kept with its sentence; one too long (code 4) is the tool's fault.
  const auto act_turn = [](const std::string& arguments, TurnStreamLimits limits) {
    // Turns the golden call into an act call with the given arguments. The argument deltas are
    // removed, so the arguments arrive in the done event alone; unlike a done text, they stand
    // without deltas.
    Transcript events = golden_call();
    const std::string done = call_item("completed", arguments, "act");
    events[4] = typed("response.output_item.added", added(1, call_item("in_progress", "", "act")));
    // Erases the events 5 to 7. What was at 8, 9 and 10 is now at 5, 6 and 7, and those are the
    // positions written next.
    events.erase(events.begin() + 5, events.begin() + 8);
    events[5] = typed("response.function_call_arguments.done",
                      R"("item_id":"fc_1","arguments":)" + nlohmann::json(arguments).dump());
    events[6] = typed("response.output_item.done", added(1, done));
    events[7] = typed("response.completed", response("completed", R"(,"output":[)" +
                                                                      reasoning_item("completed", true) + "," + done + "]"));
    return read_whole(events, test_route(limits));
  };
  const std::string refused_act =
      R"({"actions":[{"kind":"click","target":"@a1","effect":"read","wait":{"kind":"immediate"},"verification":{"kind":"page_changed"},"settle_millis":0}]})";
  const Read kept = act_turn(refused_act, kTurnStreamLimits);
  ASSERT_TRUE(kept.outcome) << kept.outcome.error();
  ASSERT_TRUE(kept.outcome->call);
  // The turn still succeeds: the call carries its refusal along instead of ending the stream.
  ASSERT_TRUE(kept.outcome->call->refused);
  EXPECT_EQ(kept.outcome->call->refused->refusal.code, kRefusedAction);
  EXPECT_FALSE(kept.outcome->call->refused->sentence.empty());
  TurnStreamLimits roomy = kTurnStreamLimits;
  // The arguments below are 12 + 32,800 + 2 = 32,814 bytes. 40,000 leaves room for them, so the
  // fault must come from the tool's own length check and not from the limit of the stream.
  roomy.max_argument_bytes = 40'000;
  const Read too_long = act_turn(R"({"actions":[)" + std::string(32'800, ' ') + "]}", roomy);
  // A fault of a tool packs two numbers into one: the tool in the low eight bits and the refusal
  // code above them. Code 4 adds 4 × 256 = 1,024 to the number of the tool.
  EXPECT_EQ(fault_of(too_long),
            static_cast<std::uint32_t>(BrowserTool::Act) | (std::uint32_t{kRefusedTooLong} << 8));
  // The limits are given by position, and the 20 bounds the argument bytes. The same arguments
  // that were kept with a refusal above now end in Limit, so the order of the members matters to
  // this line.
  EXPECT_EQ(fault_of(act_turn(refused_act, TurnStreamLimits{kTurnStreamLimits.max_stream_bytes, kTurnStreamLimits.max_events,
                                                             kTurnStreamLimits.max_text_bytes, 20, 1})),
            f(Fault::Limit));
}

// --- reconciliation -------------------------------------------------------------------------------------------------

// The items hold views: their names are literals or strings that outlive the cases.
envelopes::TerminalOutputItem final_call(std::string arguments = kArguments) {
  return {.type = "function_call",
          .id = "fc_1",
          .call_id = "call_1",
          .name = "navigate",
          .arguments = std::move(arguments),
          .status = "completed"};
}
envelopes::TerminalOutputItem final_reasoning(std::string content = kEncrypted, std::string_view id = "rs_1") {
  return {.type = "reasoning",
          .id = id,
          .status = "completed",
          .summary = std::vector<envelopes::JsonValue>{},
          .encrypted_content = std::move(content)};
}
envelopes::TerminalOutputItem final_message(std::string_view kind = "output_text", std::string_view id = "msg_1") {
  envelopes::TerminalOutputItem item{.type = "message", .id = id, .status = "completed", .role = "assistant"};
  envelopes::TerminalContentPart part{.type = kind};
  // The kind decides which member holds the text. Both borrow the literal "Hi", which matches the
  // streamed text of the tests below.
  if (kind == "refusal")
    part.refusal = ::nomvel::json::Text::borrowed("Hi");
  else
    part.text = ::nomvel::json::Text::borrowed("Hi");
  item.content = std::vector<envelopes::TerminalContentPart>{part};
  return item;
}

TEST(TurnOutput, ReconciliationRefusals) {
  using OutputItem = envelopes::TerminalOutputItem;
  // The streamed text is known by its length and digest alone, so the final text is checked by
  // computing the same two values. It is passed in every case here, also where no message was
  // streamed.
  const StreamedText hi{2, streamed_text_digest("Hi")};
  // The same holds for the arguments: the accepted call keeps their size and digest and not the
  // text.
  const AcceptedCall accepted{.item_id = "fc_1", .call_id = "call_1", .tool_index = 0,
                              .argument_bytes = static_cast<std::uint32_t>(kArguments.size()),
                              .argument_digest = streamed_text_digest(kArguments), .final = true};
  const StreamedItem s_reasoning{.kind = StreamedItemKind::Reasoning, .item_id = "rs_1"};
  // Carries no id of its own; the ids of the call stand in the accepted call above.
  const StreamedItem s_call{.kind = StreamedItemKind::FunctionCall};
  const StreamedItem s_message{.kind = StreamedItemKind::Message, .item_id = "msg_1", .content_parts = 1};
  struct Case {
    const char* name;
    std::vector<OutputItem> final;
    std::vector<StreamedItem> streamed;
    std::vector<AcceptedCall> calls;
    std::optional<Fault> fault;
  };
  std::vector<OutputItem> seventeen(17, final_reasoning());
  // Static because the item keeps a view of the id and does not own it.
  static const std::string kLongId(129, 'm');
  // The order of the checks shows in some rows. Seventeen final items against none streamed give
  // Limit and not Sequence, so the bound comes before the comparison of counts. The added "!"
  // makes the arguments one byte longer than what was accepted, and the streamed "msg_2" stands
  // against a final "msg_1".
  const Case cases[] = {
      {"reasoning and the call", {final_reasoning(), final_call()}, {s_reasoning, s_call}, {accepted}, std::nullopt},
      {"arguments one byte off",
       {final_reasoning(), final_call(R"({"url":"https://example.com/!"})")},
       {s_reasoning, s_call},
       {accepted},
       Fault::Sequence},
      {"a message beside a call",
       {final_message(), final_call()},
       {s_message, s_call},
       {accepted},
       Fault::UnsupportedOutput},
      {"content with a space",
       {final_reasoning("a b"), final_call()},
       {s_reasoning, s_call},
       {accepted},
       Fault::UnsupportedOutput},
      {"17 final items", seventeen, {}, {}, Fault::Limit},
      {"counts differ", {final_reasoning(), final_call()}, {s_call}, {accepted}, Fault::Sequence},
      {"two accepted calls",
       {final_call(), final_call()},
       {s_call, s_call},
       {accepted, accepted},
       Fault::UnsupportedOutput},
      {"a message id of 129 bytes", {final_message("output_text", kLongId)}, {s_message}, {}, Fault::Event},
      {"a refusal-only answer with a call",
       {final_message("refusal"), final_call()},
       {s_message, s_call},
       {accepted},
       Fault::UnsupportedOutput},
      {"a message whose text differs",
       {final_message()},
       {StreamedItem{.kind = StreamedItemKind::Message, .item_id = "msg_2", .content_parts = 1}},
       {},
       Fault::Sequence},
      {"a call not yet final",
       {final_call()},
       {s_call},
       {AcceptedCall{accepted.item_id, accepted.call_id, 0, accepted.argument_bytes, accepted.argument_digest, false}},
       Fault::Sequence},
      {"no items but a call", {}, {}, {accepted}, Fault::Sequence},
  };
  for (const Case& c : cases) {
    const auto reconciled = reconcile_turn_output(c.final, c.streamed, hi, c.calls);
    if (c.fault) {
      // Terminal stands in for a reconciliation that succeeded. No row expects it, so a fault that
      // fails to appear cannot pass unnoticed.
      EXPECT_EQ(fault_or(reconciled, Fault::Terminal), *c.fault) << c.name;
    } else {
      // There are two layers: the outer one holds a fault or a result, the inner one is empty when
      // there was no answer. Both are tested before the result is read.
      ASSERT_TRUE(reconciled && *reconciled) << c.name;
      EXPECT_TRUE((*reconciled)->holds_call);
      ASSERT_TRUE((*reconciled)->kept);
      EXPECT_EQ((*reconciled)->kept->encrypted_bytes, kEncrypted.size());
    }
  }
  // A text answer keeps nothing and reports its kind; nothing at all is no answer.
  const auto text = reconcile_turn_output(std::vector{final_message()}, std::vector{s_message}, hi, {});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->content_kinds, kContentOutputText);
  EXPECT_FALSE((*text)->kept);
  const auto none = reconcile_turn_output({}, {}, hi, {});
  // No items and no calls is a success with an empty result and not a fault. The last row above
  // differs by one accepted call, and that makes it a Sequence fault.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(TurnOutput, ContinuationItems) {
  const ContinuationItem call{.kind = ContinuationKind::FunctionCall};
  const auto reasoning = [](std::string id, std::string content) {
    return ContinuationItem{.kind = ContinuationKind::Reasoning, .item_id = std::move(id),
                            .encrypted_content = std::move(content)};
  };
  const ContinuationItem supplied{.kind = ContinuationKind::Supplied, .text = "note", .parts = {R"({"a":1})"}};
  struct Case {
    const char* name;
    std::vector<ContinuationItem> items;
    bool passes;
  };
  // A valid list holds exactly one call and at most one supplied item. The two rows on repeats are
  // kept apart: the repeated id comes with contents "abc" and "abd", the repeated content with two
  // different ids, so either repeat is enough to be refused. In the size rows 131,072 + 65,536 is
  // 196,608 and passes, and one byte more does not.
  const Case cases[] = {
      {"one call", {call}, true},
      {"reasoning, a supplied item and the call", {reasoning("rs_1", "abc"), supplied, call}, true},
      {"two calls", {call, call}, false},
      {"no call", {reasoning("rs_1", "abc")}, false},
      {"a repeated id", {reasoning("rs_1", "abc"), reasoning("rs_1", "abd"), call}, false},
      {"a repeated content", {reasoning("rs_1", "abc"), reasoning("rs_2", "abc"), call}, false},
      {"contents of 196,608 bytes",
       {reasoning("rs_1", std::string(131'072, 'a')), reasoning("rs_2", std::string(65'536, 'b')), call}, true},
      {"contents above 196,608 bytes",
       {reasoning("rs_1", std::string(131'072, 'a')), reasoning("rs_2", std::string(65'537, 'b')), call}, false},
      {"a supplied text with a control character",
       {ContinuationItem{.kind = ContinuationKind::Supplied, .text = "a\x7f"}, call}, false},
      {"two supplied items", {supplied, supplied, call}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_continuation_items(c.items).has_value(), c.passes) << c.name;
  // Without anything to go before it, the list is the call by itself, which the first row above
  // accepts.
  const auto single = single_call_items(std::nullopt);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->items, std::vector{call});
}

TEST(TurnOutput, UsageChecks) {
  struct Case {
    TurnUsage usage;
    bool passes;
  };
  // The six numbers are input, output, total, cached, cache write and reasoning. 60 cached and 40
  // written use up the 100 input tokens exactly and 41 is one too many; 21 reasoning tokens do not
  // fit into 20 output tokens. In the last row the largest value plus 1 wraps round to 0, which
  // equals the total given, so a plain unsigned addition would let it pass.
  const Case cases[] = {
      {{100, 20, 120, 0, 0, 0}, true},
      {{100, 20, 121, 0, 0, 0}, false},
      {{100, 20, 120, 0, 0, 21}, false},
      {{100, 20, 120, 60, 40, 20}, true},
      {{100, 20, 120, 60, 41, 0}, false},
      {{100, 20, 120, 101, 0, 0}, false},
      {{UINT64_MAX, 1, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const auto checked = check_usage(c.usage);
    EXPECT_EQ(checked.has_value(), c.passes) << c.usage.input_tokens << "/" << c.usage.total_tokens;
    if (!c.passes) EXPECT_EQ(checked.error(), Fault::Usage);
  }
}

TEST(TurnOutput, CompactStepOutcome) {
  struct Case {
    SevenFormOutcome outcome;
    CompactStepOutcome compact;
  };
  // Forms 0 to 4 keep their index and, where they have one, their code, up to the largest 16-bit
  // value. Forms 5 and 6 both become {0, 0, true}, so the flag is what separates them from form 0,
  // and the text of form 6 is not carried over.
  const Case cases[] = {
      {SevenFormOutcome{std::in_place_index<0>}, {0, 0, false}},
      {SevenFormOutcome{std::in_place_index<1>, std::uint16_t{7}}, {1, 7, false}},
      {SevenFormOutcome{std::in_place_index<2>, std::uint16_t{0}}, {2, 0, false}},
      {SevenFormOutcome{std::in_place_index<3>, std::uint16_t{65'535}}, {3, 65'535, false}},
      {SevenFormOutcome{std::in_place_index<4>, std::uint16_t{300}}, {4, 300, false}},
      {SevenFormOutcome{std::in_place_index<5>}, {0, 0, true}},
      {SevenFormOutcome{std::in_place_index<6>, std::string(64, 't')}, {0, 0, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_step_outcome(c.outcome), c.compact) << "form " << c.outcome.index();
}

}  // namespace turn_stream_test
