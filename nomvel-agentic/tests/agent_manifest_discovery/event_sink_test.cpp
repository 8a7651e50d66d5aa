// The discovery call's event sink: it keeps a turn's streamed text only while the events belong to the call's
// request and the text stays within the capture's bound, and any refusal closes it for good with the text dropped.

#include "nomvel/agentic/agent_manifest_discovery/event_sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nomvel::agentic::agent_manifest_discovery {
namespace event_sink_test {

using provider_transport::AgentRequestIdentities;
using provider_transport::AgentStreamEvent;
using provider_transport::AgentTurnAnswer;

// The context generation is left at its default, which the opening test replaces with 1 to get
// another identity.
DiscoveryCallState call_state() {
  DiscoveryCallState s;
  s.identity.context[0] = 7;
  s.identity.call = 9;
  s.call_counter = 3;
  return s;
}

// Sets the four fields that tie an event to its request. The digests are marked at opposite ends,
// byte 0 and byte 31, and the mismatch cases flip a bit in those same bytes.
AgentRequestIdentities request() {
  AgentRequestIdentities ids;
  ids.request_digest[0] = 1;
  ids.context_digest[31] = 2;
  ids.run_sequence = 5;
  ids.turn_sequence = 6;
  return ids;
}

DiscoveryEventSink opened() {
  return *DiscoveryEventSink::open(call_state(), {call_state().identity, true}, request());
}

// Text of the given length under the given request. With 0 bytes the event still carries its
// identities, so it can be refused for them or for a closed sink, but not for its size.
AgentStreamEvent event(std::size_t bytes, AgentRequestIdentities ids = request()) {
  return {ids, 0, std::string(bytes, 'a')};
}

const auto kAccepts = std::function<bool()>([] { return true; });

TEST(DiscoveryEventSink, OpensAsTheCaptureOpens) {
  EXPECT_EQ(DiscoveryEventSink::open(call_state(), {call_state().identity, false}, request()).error(),
            CaptureRefusal::NotReady);
  DiscoveryContextState other{call_state().identity, true};
  // Ready but of another generation, so the sink passes on the refusal the capture gives for a
  // changed identity.
  other.identity.context_generation = 1;
  EXPECT_EQ(DiscoveryEventSink::open(call_state(), other, request()).error(), CaptureRefusal::IdentityChanged);
}

TEST(DiscoveryEventSink, Takes65536BytesAndClosesForGoodOnOneMore) {
  DiscoveryEventSink sink = opened();
  EXPECT_TRUE(sink.accept_stream_event(event(0)));
  // 0 + 65,535 + 1 bytes reach the bound exactly, and the empty event before them is accepted
  // without using any of it.
  EXPECT_TRUE(sink.accept_stream_event(event(65'535)));
  EXPECT_TRUE(sink.accept_stream_event(event(1)));
  // The answer's own text is empty, and the text taken below is still the streamed one, so a
  // matching answer does not replace what was gathered.
  EXPECT_TRUE(sink.offer_answer(AgentTurnAnswer{.identities = request(), .usage = {}, .text = {}, .items = {}}));
  EXPECT_EQ(sink.take_text(call_state(), kAccepts).value(), std::string(65'536, 'a'));

  DiscoveryEventSink over = opened();
  EXPECT_TRUE(over.accept_stream_event(event(65'536)));
  EXPECT_FALSE(over.accept_stream_event(event(1)));
  EXPECT_TRUE(over.closed());
  // An empty event adds no bytes, so the refusal can come just from the sink being closed.
  EXPECT_FALSE(over.accept_stream_event(event(0))) << "closed for good";
  EXPECT_FALSE(over.offer_answer(AgentTurnAnswer{.identities = request(), .usage = {}, .text = {}, .items = {}}));
  EXPECT_EQ(over.take_text(call_state(), kAccepts).error(), CaptureRefusal::Closed) << "the text is dropped";
}

TEST(DiscoveryEventSink, AnEventOrAnswerOfAnotherRequestClosesIt) {
  struct Case {
    const char* name;
    void (*change)(AgentRequestIdentities&);
  };
  const std::vector<Case> cases = {
      {"request digest", [](AgentRequestIdentities& i) { i.request_digest[0] ^= 1; }},
      {"context digest", [](AgentRequestIdentities& i) { i.context_digest[31] ^= 1; }},
      {"run sequence", [](AgentRequestIdentities& i) { ++i.run_sequence; }},
      {"turn sequence", [](AgentRequestIdentities& i) { ++i.turn_sequence; }},
  };
  for (const Case& c : cases) {
    AgentRequestIdentities other = request();
    c.change(other);
    // An event and an answer are checked by separate methods, so both are tried. Each gets a new
    // sink, because the first refusal closes the one it was given to.
    for (const bool as_answer : {false, true}) {
      DiscoveryEventSink sink = opened();
      // Ten good bytes come first, so that there is text to lose when the foreign event or answer
      // arrives.
      ASSERT_TRUE(sink.accept_stream_event(event(10)));
      EXPECT_FALSE(as_answer
                       ? sink.offer_answer(AgentTurnAnswer{.identities = other, .usage = {}, .text = {}, .items = {}})
                       : sink.accept_stream_event(event(0, other)))
          << c.name;
      EXPECT_TRUE(sink.closed()) << c.name;
      // The right request again, which shows that the sink does not reopen.
      EXPECT_FALSE(sink.accept_stream_event(event(1))) << c.name << ": the call's own events no longer count";
      EXPECT_EQ(sink.take_text(call_state(), kAccepts).error(), CaptureRefusal::Closed) << c.name;
    }
  }
}

TEST(DiscoveryEventSink, TheTextIsReadOnlyForTheSameCall) {
  DiscoveryEventSink sink = opened();
  ASSERT_TRUE(sink.accept_stream_event(event(3)));
  DiscoveryCallState stopped = call_state();
  stopped.stop_pending = true;
  // A refused read closes the sink too: the next event belongs to the right request and fits, but
  // is not accepted any more.
  EXPECT_EQ(sink.take_text(stopped, kAccepts).error(), CaptureRefusal::CallChanged);
  EXPECT_FALSE(sink.accept_stream_event(event(1)));

  DiscoveryEventSink read = opened();
  ASSERT_TRUE(read.accept_stream_event(event(3)));
  // A successful read also ends the sink, so the caller has to keep the text it gets; the second
  // take finds a closed capture.
  ASSERT_EQ(read.take_text(call_state(), kAccepts).value(), "aaa");
  EXPECT_EQ(read.take_text(call_state(), kAccepts).error(), CaptureRefusal::Closed) << "read at most once";
}

}  // namespace event_sink_test
}  // namespace nomvel::agentic::agent_manifest_discovery
