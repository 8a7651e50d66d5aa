/*
 * Feeds scripted events through the lead stream code and checks what comes out at each level:
 * whole chunks of a body, single events, and the helpers for limits, tool arguments and searches.
 * The scripted wire form stands in for a real provider family and records each event it is given
 * in seen, so a test can tell an event that reached the family from one that was settled earlier.
 * Body tests read chunks in order and then hand the reading over to finish, which ends it. The
 * helper tests need no wire form and work on plain values.
 */
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "provider_transport/scripted_wire_form.hpp"

namespace lead_stream_test {

using namespace nomvel::agentic::provider_transport;
using scripted_wire_form::ScriptedWireForm;
using Kind = LeadModelFailureKind;

std::vector<SseEvent> events(std::initializer_list<std::string_view> data) {
  std::vector<SseEvent> framed;
  for (const std::string_view text : data) framed.push_back({"", std::string(text)});
  return framed;
}

// What the observer got, each text with the number of events the family had read when it arrived.
struct Observed {
  // Read at the moment of each delivery, so the form has to outlive the observer that is made from
  // this object.
  const ScriptedWireForm* form;
  std::vector<std::string> deliveries;
  // The returned function holds a pointer to this object, so the object must stay in place while
  // the observer is in use. A delta other than text makes std::get throw and fails the test.
  LeadStreamObserver observer() {
    return [this](LeadStreamDelta&& delta) {
      deliveries.push_back(std::get<LeadText>(delta).text + "@" + std::to_string(form->seen.size()));
    };
  }
};

TEST(LeadBodyReading, HandsOverEachChunkOnlyOnceItIsRead) {
  struct Case {
    const char* name;
    std::vector<std::vector<SseEvent>> chunks;
    std::vector<SseEvent> final_events;
    std::string finish_text;
    std::vector<std::string> delivered;
    // Counts what reached the family, including an event it failed on: the "fail" case stops at 3,
    // with the failing event as the third. Text that is not JSON is refused before the family sees
    // it, so that case stops at 2.
    std::size_t events_read;
    std::optional<Kind> failure;  // of the chunk or of finish
  };
  // The number after the @ shows when a text went out. In the first case "a@2" means both events
  // of the first chunk were read before "a" was delivered; handing it over straight away would
  // give "a@1".
  const Case cases[] = {
      {"chunks in order",
       {events({R"({"text":"a"})", R"({"text":"b"})"}), events({R"({"text":"c"})", R"({"stop":1})"})},
       {},
       "",
       {"a@2", "b@2", "c@4"},
       4,
       std::nullopt},
      {"a failing event withholds its chunk",
       {events({R"({"text":"a"})"}), events({R"({"text":"b"})", R"({"fail":1})", R"({"text":"c"})"})},
       {},
       "",
       {"a@1"},
       3,
       Kind::Protocol},
      {"a later chunk's text that is not JSON",
       {events({R"({"text":"a"})"}), events({R"({"text":"b"})", "not json"})},
       {},
       "",
       {"a@1"},
       2,
       Kind::Protocol},
      {"done reads the rest of its chunk and no further chunk",
       {events({R"({"text":"a"})", R"({"stop":1,"done":1})", R"({"text":"b"})"}), events({R"({"text":"never"})"})},
       {events({R"({"text":"never either"})"})},
       "",
       {"a@3", "b@3"},
       3,
       std::nullopt},
      {"the body's last events wait for finish and come before its own",
       {events({R"({"text":"a"})"})},
       events({R"({"text":"b"})", R"({"stop":1})"}),
       "f",
       {"a@1", "b@3", "f@3"},
       3,
       std::nullopt},
      {"a stream without terminal information fails at finish after its text went out",
       {events({R"({"text":"a"})"})},
       events({R"({"text":"b"})"}),
       "f",
       {"a@1"},
       2,
       Kind::Protocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWireForm form;
    form.finish_text = c.finish_text;
    Observed observed{&form, {}};
    const LeadStreamObserver observer = observed.observer();
    LeadBodyReading reading(form, WireFamily::ChatCompletions);
    std::optional<LeadModelFailure> failure;
    for (const auto& chunk : c.chunks) {
      // The test on done asks whether the read failed, not whether the stream ended. A chunk is
      // therefore still offered after the end, and the reading itself must leave it unread: the
      // "done" case stays at 3 events.
      const auto done = read_lead_body_chunk(reading, chunk, observer);
      if (!done) {
        failure = done.error();
        break;
      }
    }
    // Finishing consumes the reading, and a body that has already failed is not finished. A
    // failure from here can still follow delivered text: in the last case "a" is out, while "b"
    // and "f" are withheld because no stop came.
    if (!failure) {
      auto answer = finish_lead_body(std::move(reading), c.final_events, observer);
      if (!answer) failure = answer.error();
    }
    EXPECT_EQ(observed.deliveries, c.delivered);
    EXPECT_EQ(form.seen.size(), c.events_read);
    EXPECT_EQ(failure ? std::optional(failure->kind) : std::nullopt, c.failure);
  }
}

TEST(LeadBodyReading, FinishedAnswerKeepsTheItemsInStreamOrder) {
  ScriptedWireForm form;
  LeadBodyReading reading(form, WireFamily::OpenAiResponses);
  const auto chunk = events({R"({"text":"one"})", R"({"text":"two"})", R"({"stop":1})"});
  // Equal to false means a successful read that is not at its end; a failure would compare
  // unequal. A stop reason alone thus does not end the reading.
  ASSERT_EQ(read_lead_body_chunk(reading, chunk, [](LeadStreamDelta&&) {}), false);
  const auto answer = finish_lead_body(std::move(reading), {}, [](LeadStreamDelta&&) {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->items, (std::vector<LeadAnswerItem>{LeadText{"one"}, LeadText{"two"}}));
  EXPECT_EQ(answer->stop_reason, LeadStopReason::EndTurn);
}

TEST(ReadLeadStreamEvent, EndMarkersAndEventTypes) {
  constexpr auto R = WireFamily::OpenAiResponses;
  constexpr auto M = WireFamily::AnthropicMessages;
  constexpr auto G = WireFamily::Gemini;
  constexpr auto C = WireFamily::ChatCompletions;
  struct Case {
    WireFamily family;
    std::string event;
    std::string data;
    bool done;
    std::optional<std::string> type;  // the type the family was given; none: the family was not reached
    bool protocol = false;
  };
  // The rows pin three rules for the end marker: Gemini and ChatCompletions accept it with white
  // space around it, OpenAiResponses needs it exact, and AnthropicMessages has none and fails on
  // it as broken JSON. For the type, OpenAiResponses and AnthropicMessages prefer a string "type"
  // in the data and fall back to the event name, as with {"type":5}; the other two pass on an
  // empty type.
  const Case cases[] = {
      {R, "", "[DONE]", true, std::nullopt},
      {G, "", "[DONE]", true, std::nullopt},
      {C, "", "[DONE]", true, std::nullopt},
      {M, "", "[DONE]", false, std::nullopt, true},
      {G, "", " [DONE] ", true, std::nullopt},
      {C, "", "\t[DONE]\r\n", true, std::nullopt},
      {R, "", " [DONE] ", false, std::nullopt, true},
      {M, "", " [DONE] ", false, std::nullopt, true},
      {C, "", "[DONE] x", false, std::nullopt, true},
      {R, "", "{\"type\":", false, std::nullopt, true},
      {G, "", "not json", false, std::nullopt, true},
      {R, "response.created", R"({"type":"ping"})", false, "ping"},
      {M, "message_start", R"({"type":"ping"})", false, "ping"},
      {R, "response.created", R"({"type":5})", false, "response.created"},
      {M, "message_stop", R"([1])", false, "message_stop"},
      {M, "", R"({})", false, ""},
      {G, "chunk", R"({"type":"ping"})", false, ""},
      {C, "chunk", R"({"type":"ping"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.family) << " " << c.event << " " << c.data);
    ScriptedWireForm form;
    LeadStreamState state = new_lead_stream_state(c.family);
    std::vector<LeadStreamDelta> deltas;
    const auto read = read_lead_stream_event(form, state, {c.event, c.data}, deltas);
    if (c.protocol) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, Kind::Protocol);
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, c.done);
    }
    // The count must be asserted before seen[0] is read, as seen is empty for end markers and
    // refused data.
    ASSERT_EQ(form.seen.size(), c.type ? 1u : 0u);
    if (c.type) EXPECT_EQ(form.seen[0].type, *c.type);
    EXPECT_TRUE(deltas.empty());
    EXPECT_TRUE(lead_stream_common(state).items.empty());
    EXPECT_EQ(lead_stream_family(state), c.family);
  }
}

TEST(LeadStreamLimits, ToolCallsAndTextBuffers) {
  LeadStreamCommon state;
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(take_lead_tool_call(state)) << i;
  const auto sixty_fifth = take_lead_tool_call(state);
  ASSERT_FALSE(sixty_fifth);
  EXPECT_EQ(sixty_fifth.error().kind, Kind::Protocol);
  // A refused call is not counted, so the total stays at the limit.
  EXPECT_EQ(state.tool_calls, 64u);

  std::string buffer(kMaxLeadTextBytes - 1, 'x');
  ASSERT_TRUE(append_bounded_text(buffer, "y"));
  EXPECT_EQ(buffer.size(), 2'097'152u);
  const auto over = append_bounded_text(buffer, "z");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::Protocol);
  // An append that does not fit leaves the buffer as it was, with no part of the new text added.
  EXPECT_EQ(buffer.size(), 2'097'152u);
  EXPECT_EQ(buffer.back(), 'y');
  ASSERT_TRUE(append_bounded_text(buffer, ""));

  struct Sum {
    std::size_t held, added;
    bool fits;
  };
  // Several rows would wrap if simply added: SIZE_MAX - 1 plus 2 gives 0, which looks as if it
  // fits. The last row is over the bound before anything is added.
  const Sum sums[] = {
      {0, kMaxLeadTextBytes, true},   {kMaxLeadTextBytes, 0, true},   {kMaxLeadTextBytes, 1, false},
      {1, SIZE_MAX, false},           {SIZE_MAX - 1, 2, false},       {SIZE_MAX, SIZE_MAX, false},
      {kMaxLeadTextBytes + 1, 0, false},
  };
  for (const Sum& s : sums) EXPECT_EQ(fits_lead_text_bound(s.held, s.added), s.fits) << s.held << " + " << s.added;

  EXPECT_EQ(saturating_token_sum(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(saturating_token_sum(UINT64_MAX, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(saturating_token_sum(40, 2), 42u);
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseToolArguments, BlankJsonOrText) {
  struct Case {
    std::string text;
    nlohmann::json value;
  };
  // Blank text counts as no arguments and becomes an empty object, while "null" stays a JSON null.
  // Text that does not parse as a whole is kept as a JSON string, so nothing is lost. Brackets
  // inside a quoted string do not count towards the depth limit of 256.
  const Case cases[] = {
      {"", nlohmann::json::object()},
      {" \n\t", nlohmann::json::object()},
      {"{", "{"},
      {"[1]", nlohmann::json::array({1})},
      {"null", nullptr},
      {R"( {"city":"Oslo"} )", {{"city", "Oslo"}}},
      {R"({"a":1} trailing)", R"({"a":1} trailing)"},
      {"\"[[[\"", "[[["},
      {nested_arrays(256), nlohmann::json::parse(nested_arrays(256))},
      // Deeper than its copies and writers can go without recursing as deep: kept as the text it was.
      {nested_arrays(257), nested_arrays(257)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_tool_arguments(c.text), c.value) << c.text.substr(0, 40);
  }
}

TEST(ParseToolArguments, MillionFoldNestingIsKeptAsTextThatCopiesSafely) {
  const std::string text = nested_arrays(1'000'000);
  const LeadToolCall call{"call_1", "get", parse_tool_arguments(text)};
  // The copy is the point here: copying a JSON value nested this deep would recurse once per
  // level, whereas a string copies flat.
  const LeadStreamDelta delta = call;
  ASSERT_TRUE(std::get<LeadToolCall>(delta).arguments.is_string());
  EXPECT_EQ(std::get<LeadToolCall>(delta).arguments.get_ref<const std::string&>().size(), 2'000'000u);
}

TEST(DrainSearchLedger, MovesRecordsInOrderAndKeepsTheCount) {
  LeadSearchLedger ledger;
  record_search(ledger, "ws_1", "first");
  record_search(ledger, std::nullopt, "second");
  add_search_source(ledger, std::nullopt, "https://a.example/", "A", "");
  // A delta that is already there shows that draining appends behind it, so the records start at
  // index 1.
  std::vector<LeadStreamDelta> deltas{LeadText{"before"}};
  drain_search_ledger(ledger, deltas);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(std::get<LeadSearchRecord>(deltas[1]).provider_id, "ws_1");
  const auto& second = std::get<LeadSearchRecord>(deltas[2]);
  EXPECT_EQ(second.query, "second");
  ASSERT_EQ(second.sources.size(), 1u);
  EXPECT_EQ(second.sources[0].url, "https://a.example/");
  EXPECT_TRUE(ledger.records.empty());
  // Draining empties the records but leaves the count of searches, so a second drain adds nothing
  // and the total still holds.
  EXPECT_EQ(ledger.searches, 2u);
  drain_search_ledger(ledger, deltas);
  EXPECT_EQ(deltas.size(), 3u);
}

}  // namespace lead_stream_test
