// The input-token count and the streamed turn against the stand-in providers, with the calls' deadlines and the
// count's retry wait on the manual clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_stand_in.hpp"
#include "fake_agent_protocol.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/call_session_calls.hpp"
#include "nomvel/agentic/agent_protocol/turn_stream_decoder.hpp"
#include "test_image_fence.hpp"

namespace call_sessions_wire_test {

using namespace std::chrono_literals;
using namespace fake_agent_protocol;
using agent_stand_in::Script;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nomvel::http::testing::BodyFraming;
using nomvel::http::testing::BodyPiece;

// Filling the whole call id with one byte value makes equal `n` give equal identities. The jitter
// test relies on that: it names a delay that holds for call(1) alone.
AgentCallIdentity call(std::uint8_t n) {
  AgentCallIdentity identity;
  identity.call_id.fill(n);
  identity.sequence = 0;
  return identity;
}

// The base for the count's scripts, failures included: callers change status, headers or framing
// on the returned copy. Any status but 200 gets the reason "Failed".
Script count_answer(std::string body, int status = 200) {
  Script script;
  script.status = status;
  script.reason = status == 200 ? "OK" : "Failed";
  script.headers = {{"content-type", "application/json"}};
  script.body = {BodyPiece(std::move(body))};
  return script;
}

// With std::nullopt the answer has no retry-after header at all, which is a different case from a
// header whose value does not parse. The status can be replaced, so the same helper makes the 429
// of the rate-limit case.
Script overloaded(std::optional<std::string> retry_after, int status = 503) {
  Script script = count_answer(R"({"error":"busy"})", status);
  if (retry_after) script.headers.emplace_back("retry-after", *retry_after);
  return script;
}

// Chunked framing declares no total length, so the client learns the stream's end only from the
// stream itself. A test that needs a content-length has to switch the framing back to AsScripted.
Script event_stream(std::vector<BodyPiece> pieces) {
  Script script;
  script.headers = {{"content-type", "text/event-stream; charset=utf-8"}};
  script.body = std::move(pieces);
  script.framing = BodyFraming::Chunked;
  return script;
}

const std::string kCounted = R"({"object":"response.input_tokens","input_tokens":321})";

// Each case of a table builds its own.
struct WireSetup {
  // The source is one static pointer shared by all manual timers, so the setup built last supplies
  // the time. A case that builds its own WireSetup inside a Wire test takes the clock over from
  // the fixture, and its destructor leaves the pointer null. The fixture's own calls therefore
  // come before such a setup, not after it.
  WireSetup() { ManualAsioClock::source = &clock; }
  ~WireSetup() {
    // The transport goes while the clock source is still set, so that a timer touched during its
    // teardown still finds a clock.
    transport.reset();
    ManualAsioClock::source = nullptr;
  }

  // Has to run before open(), status() or any pump_until_requests(), which dereference `transport`
  // or `server`. The scripts are given in the order in which the requests are to be answered.
  void serve(std::vector<Script> scripts, AgentTransportTimeouts timeouts = agent_stand_in::kTestTimeouts) {
    // The server comes first because the transport is built from its address.
    server = agent_stand_in::serve(std::move(scripts));
    transport.emplace(agent_stand_in::transport_to(io, *server, timeouts));
  }
  // Sessions opened here share the identity call(1), so their request ids repeat from test to
  // test. If opening fails, the expectation records it and value() then throws, which ends the
  // test before a missing session is used.
  ProviderCallSession open(PreparedAgentRequest request) {
    // Read into a local before the call: the order in which arguments are evaluated is
    // unspecified, so `request` could already be moved from when the key is built.
    const auto provider = request.route->provider;
    auto session = open_direct_call_session<ManualTimer>(*transport, std::move(request), context,
                                                         AgentProviderKey{provider, "sk-test-wire-0001"}, run, call(1));
    EXPECT_TRUE(session.has_value());
    return std::move(session.value());
  }
  ProviderCallSession open(AgentRequestWire wire) { return open(protocol->prepared(wire)); }

  // Runs the io_context for about `real` of real time: the client's thread and the stand-in's go on meanwhile.
  void pump(std::chrono::milliseconds real) {
    const auto until = std::chrono::steady_clock::now() + real;
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without running anything until it is restarted.
    io.restart();
    while (std::chrono::steady_clock::now() < until) io.run_one_for(2ms);
  }
  template <class T>
  bool ready(std::future<T>& done) {
    // A zero wait only polls. Blocking here would hang, since the coroutine that fulfils the
    // future runs on this same thread, inside pump().
    return done.wait_for(0s) == std::future_status::ready;
  }
  // Until the stand-in has seen `count` requests and their answers had time to arrive.
  void pump_until_requests(std::size_t count) {
    // Gives up after 2,000 rounds of 5 ms, about ten seconds, and returns without an error. The
    // tests therefore check the number of requests or the result themselves.
    for (int i = 0; i < 2000 && server->requests().size() < count; ++i) pump(5ms);
    pump(150ms);
  }
  // Suits a count that ends without the manual clock moving. When a test has to advance the clock
  // during the wait, it spawns the coroutine itself and pumps the io_context.
  AgentCallResult count(ProviderCallSession& session) {
    return agent_stand_in::run_to_end(io, count_input_tokens<ManualTimer>(session));
  }
  AgentCallResult stream(ProviderCallSession& session, AgentEventSink* sink) {
    return agent_stand_in::run_to_end(io, stream_agent_turn<ManualTimer>(session, sink));
  }
  // One id per request in order of arrival; at(0) throws if a request came without the header.
  std::vector<std::string> request_ids() const {
    std::vector<std::string> ids;
    for (const auto& seen : server->requests()) ids.push_back(seen.values("x-client-request-id").at(0));
    return ids;
  }
  // The first member is the number of sessions holding a place, the second turns true once
  // stop_agent_context was called.
  AgentContextStatus status() { return agent_context_status(*transport).value(); }

  // Declared first and so destroyed last: `source` points at this clock, and the io_context and
  // the transport below it may still hold timers that read it.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::unique_ptr<nomvel::http::testing::StandInServer> server;
  std::shared_ptr<FakeAgentProtocol> protocol = std::make_shared<FakeAgentProtocol>();
  FakeAgentContext context;
  std::shared_ptr<RunCancellationSignal> run = std::make_shared<RunCancellationSignal>();
  // Empty until serve() has a server to point it at. As the last member it is also the first to be
  // destroyed, ahead of the io_context it was built on.
  std::optional<AgentProviderTransport> transport;
};

// Split from WireSetup so that table-driven tests can build a fresh setup per case, which a gtest
// fixture cannot be used for.
struct Wire : ::testing::Test, WireSetup {};

// Refers into `result`, so a temporary may be passed only when the reference is used within the
// same expression. std::get throws if the result is another alternative, which ends the test
// instead of comparing garbage.
const AgentCallResult::Failed& failed(const AgentCallResult& result) {
  return std::get<AgentCallResult::Failed>(result.value);
}

// ---- The input-token count -----------------------------------------------------------------------------------------

TEST_F(Wire, ACountedRequestIsReadyWithItsReceipt) {
  serve({count_answer(kCounted)});
  auto session = open(AgentRequestWire::OpenAiResponses);
  const auto result = count(session);
  ASSERT_TRUE(std::holds_alternative<AgentCallResult::Ready>(result.value));
  // The count leaves the session open for its turn: the phase moves to Counted and the receipt
  // stays in the session.
  EXPECT_EQ(session.phase, CallPhase::Counted);
  EXPECT_EQ(session.sent, SentRequest::TokenCount);
  EXPECT_EQ(session.receipt->tokens, 321u);
  EXPECT_EQ(session.receipt->identities, identities_of(1));
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/responses/input_tokens");
  EXPECT_EQ(seen[0].values("authorization").at(0), "Bearer sk-test-wire-0001");
  // The count's body is not the turn's body, which a later test compares with protocol->turn_body.
  EXPECT_EQ(seen[0].body, R"({"input":"count me","model":"gpt-test"})");
  // Counted already: ready again at once, nothing sent.
  EXPECT_TRUE(std::holds_alternative<AgentCallResult::Ready>(count(session).value));
  EXPECT_EQ(server->requests().size(), 1u);
  // The session keeps its place until its turn.
  EXPECT_EQ(status().in_flight, 1u);
  // No turn follows here, so the place that the count left occupied has to be given up by hand.
  abandon_call_session(session, false);
}

TEST_F(Wire, AnOverloadWithAValidRetryAfterIsSentAgainOnceAfterItsDelay) {
  serve({overloaded("1"), count_answer(kCounted)});
  auto session = open(AgentRequestWire::OpenAiResponses);
  // Spawned with a future so that the test keeps control between the first answer and the resend
  // and can move the clock there.
  auto done = asio::co_spawn(io, count_input_tokens<ManualTimer>(session), asio::use_future);
  // The first answer has to be processed before the clock moves. The retry wait starts at the
  // clock's time when it is set, so an earlier advance would not count towards it.
  pump_until_requests(1);
  // Retry-After "1" means 1,000 ms. At 999 ms nothing may have been sent; the 1 ms below completes
  // the wait and releases the second request.
  clock.advance(999ms);
  pump(150ms);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(ready(done));
  clock.advance(1ms);
  pump_until_requests(2);
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(std::holds_alternative<AgentCallResult::Ready>(done.get().value));
  const auto ids = request_ids();
  ASSERT_EQ(ids.size(), 2u);
  // The resend carries the id of the first attempt, so both are recognisable as one request.
  EXPECT_EQ(ids[0], ids[1]);
  abandon_call_session(session, false);
}

TEST_F(Wire, WithoutRetryAfterTheRetryWaitsHalfASecondAndTheRequestsJitter) {
  serve({overloaded(std::nullopt), count_answer(kCounted)});
  auto session = open(AgentRequestWire::OpenAiResponses);
  // The count identifier of this identity is "nomvel-v1-92FAeA0Ce9j7i9rEuSaAEtWlan33gKXInhSsnfrv3nA", which folds to
  // 197.
  const auto delay = 697ms;
  // The function returns the whole wait, 500 ms + 197 ms = 697 ms, and not the jitter alone.
  // Asserting it first separates a changed identifier or folding from a fault in the retry itself.
  ASSERT_EQ(count_retry_jitter(agent_request_id(call(1), AgentRequestKind::TokenCount).value()), delay);
  auto done = asio::co_spawn(io, count_input_tokens<ManualTimer>(session), asio::use_future);
  pump_until_requests(1);
  // 696 ms, one short of the delay, so the request count must still be one.
  clock.advance(delay - 1ms);
  pump(150ms);
  EXPECT_EQ(server->requests().size(), 1u);
  clock.advance(1ms);
  pump_until_requests(2);
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(std::holds_alternative<AgentCallResult::Ready>(done.get().value));
  abandon_call_session(session, false);
}

// Runs a table of failing counts and checks for each the fault, the number of requests and that
// the session was fully released.
TEST_F(Wire, FailedCountsAreNotRetriedBeyondTheOneOverloadRetry) {
  struct Case {
    const char* name;
    // Two scripts mark a case in which the retry is sent; the loop then moves the clock past the
    // wait.
    std::vector<Script> scripts;
    // Moved before the count, so that the retry's wait would pass the deadline.
    std::chrono::milliseconds late;
    ProviderFault fault;
    std::size_t requests;
  };
  ProviderFault rate_limited = provider_fault(ProviderFaultKind::RateLimited);
  // The header's "7" is in seconds and the fault reports milliseconds, hence 7,000. A rate limit
  // passes the delay on to the caller but is not retried here, unlike an overload.
  rate_limited.retry_after_ms = 7'000;
  ProviderFault overload_with_delay = provider_fault(ProviderFaultKind::Overloaded);
  overload_with_delay.retry_after_ms = 1'000;
  // The fixed text is 58 bytes before the padding and 2 after it, 60 in all, so 965 letters bring
  // the body to 1,025 bytes. It is valid JSON with a valid count, which leaves the length as the
  // reason to refuse it.
  const std::string too_long = R"({"object":"response.input_tokens","input_tokens":1,"pad":")" +
                               std::string(1'025 - 60, 'x') + R"("})";
  ASSERT_EQ(too_long.size(), 1'025u);
  // The same bytes without a declared length: the excess shows only while the pieces of 100 bytes
  // are read. The case that uses count_answer(too_long) directly covers the excess seen in the
  // header.
  Script chunked_too_long = count_answer(too_long);
  chunked_too_long.framing = BodyFraming::Chunked;
  chunked_too_long.body = nomvel::http::testing::pieces_of(too_long, 100);
  // In the deadline case 19.5 s have passed and the wait would add 1 s. That makes 20.5 s, so the
  // overload is returned at once with its delay and no second request. In the first case the
  // single retry is used up, and the second overload is returned.
  Case cases[] = {
      {"a second overload", {overloaded("1"), overloaded("1")}, 0ms, overload_with_delay, 2},
      {"a Retry-After that does not parse", {overloaded("soon")}, 0ms, provider_fault(ProviderFaultKind::Overloaded), 1},
      {"a retry that would pass the deadline", {overloaded("1")}, 19'500ms, overload_with_delay, 1},
      {"a rate limit", {overloaded("7", 429)}, 0ms, rate_limited, 1},
      {"a body of 1,025 bytes", {chunked_too_long}, 0ms, provider_fault(ProviderFaultKind::Protocol), 1},
      {"a declared length of 1,025", {count_answer(too_long)}, 0ms, provider_fault(ProviderFaultKind::Protocol), 1},
      {"a count past the receipt's bound", {count_answer(R"({"object":"response.input_tokens","input_tokens":272001})")},
       0ms, provider_fault(ProviderFaultKind::Protocol), 1},
      {"an answer that is not the count's", {count_answer(R"({"object":"response","input_tokens":3})")}, 0ms,
       provider_fault(ProviderFaultKind::Protocol), 1},
      {"a type other than JSON", {[] {
         Script s = count_answer(R"({"object":"response.input_tokens","input_tokens":3})");
         s.headers = {{"content-type", "text/plain"}};
         return s;
       }()},
       0ms, provider_fault(ProviderFaultKind::Protocol), 1},
  };
  for (auto& c : cases) {
    // A setup of its own gives each case an unmoved clock, a server with only its scripts and a
    // count of requests that starts at zero.
    WireSetup wire;
    wire.serve(c.scripts);
    auto request = wire.protocol->prepared(AgentRequestWire::OpenAiResponses);
    // Above the 272,001 of the table, so that this case fails by the receipt's bound and not by
    // the request's own limit.
    request.max_input_tokens = 300'000;
    auto session = wire.open(std::move(request));
    // Moved after the session was opened, since the deadline is counted from the opening and not
    // from the start of the count.
    wire.clock.advance(c.late);
    auto done = asio::co_spawn(wire.io, count_input_tokens<ManualTimer>(session), asio::use_future);
    // Without this advance the retry wait would never end, as real time does not move the manual
    // clock. The first request has to be answered before, so that the wait is already running.
    if (c.scripts.size() == 2) {
      wire.pump_until_requests(1);
      wire.clock.advance(1s);
    }
    // Bounded to 4,000 pumps of 5 ms, about 20 seconds, so that a count that hangs fails with its
    // case's name instead of blocking the run.
    for (int i = 0; i < 4000 && !wire.ready(done); ++i) wire.pump(5ms);
    ASSERT_TRUE(wire.ready(done)) << c.name;
    const auto result = done.get();
    EXPECT_EQ(failed(result).fault, c.fault) << c.name;
    EXPECT_EQ(failed(result).sent, SentRequest::TokenCount) << c.name;
    EXPECT_EQ(wire.server->requests().size(), c.requests) << c.name;
    EXPECT_EQ(session.phase, CallPhase::Finished) << c.name;
    // A finished session no longer holds the provider key.
    EXPECT_TRUE(session.key.view().empty()) << c.name;
    EXPECT_EQ(wire.status(), (AgentContextStatus{0, false})) << c.name;
  }
}

TEST_F(Wire, ACountInTheWrongPhaseOrOnTheWrongWireSendsNothing) {
  serve({count_answer(kCounted)});
  // Only the Responses wire has a token count here. On the Messages wire the call fails as a
  // protocol fault before anything is sent, and that failure finishes the session.
  auto anthropic = open(AgentRequestWire::AnthropicMessages);
  EXPECT_EQ(failed(count(anthropic)).fault, provider_fault(ProviderFaultKind::Protocol));
  // Finished by that failure, it refuses every later call.
  EXPECT_EQ(std::get<AgentCallResult::Refused>(count(anthropic).value).code, 0);
  struct Case {
    CallPhase phase;
    std::uint8_t code;
  };
  // A count under way is refused with code 1 and a closed session with 2, while finished and
  // turn-only sessions both give 0.
  for (const auto& c : {Case{CallPhase::Counting, 1}, Case{CallPhase::Closed, 2}, Case{CallPhase::Finished, 0},
                        Case{CallPhase::TurnOnly, 0}}) {
    auto session = open(AgentRequestWire::OpenAiResponses);
    // Set by hand, because the phase is all that the refusal depends on and Counting could
    // otherwise be met only during another call.
    session.phase = c.phase;
    const auto result = count(session);
    EXPECT_EQ(std::get<AgentCallResult::Refused>(result.value).code, c.code);
    // Refused for its phase, the session is left as it was.
    EXPECT_EQ(session.phase, c.phase);
    // A refusal does not release the session's place, so it is given up before the next one is
    // opened.
    abandon_call_session(session, false);
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(Wire, AFenceThatClosesBeforeTheCountIsSentCancelsIt) {
  serve({count_answer(kCounted)});
  auto fence = std::make_shared<test_image_fence::TestImageFence>();
  // The context and the request get the same fence object, and both before open(), so one close()
  // is seen through either of them.
  context.fence = fence;
  auto request = protocol->prepared(AgentRequestWire::OpenAiResponses);
  request.fence = fence;
  auto session = open(std::move(request));
  // Closed between opening and counting: the session exists, but its first check stops it. That is
  // why `sent` is None here and TokenCount in the next test.
  fence->close();
  const auto result = count(session);
  EXPECT_EQ(failed(result).fault, provider_fault(ProviderFaultKind::Cancelled));
  EXPECT_EQ(failed(result).sent, SentRequest::None);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(Wire, AFenceClosingWhileTheCountsHeadIsAwaitedCancelsItUnread) {
  Script withheld = count_answer(kCounted);
  // The answer's head is held back for ten real seconds, which leaves time to close the fence
  // while the request is out.
  withheld.head_pause = 10s;
  serve({withheld});
  auto fence = std::make_shared<test_image_fence::TestImageFence>();
  context.fence = fence;
  auto request = protocol->prepared(AgentRequestWire::OpenAiResponses);
  request.fence = fence;
  auto session = open(std::move(request));
  auto done = asio::co_spawn(io, count_input_tokens<ManualTimer>(session), asio::use_future);
  for (int i = 0; i < 2000 && server->requests().empty(); ++i) pump(5ms);
  const auto began = std::chrono::steady_clock::now();
  fence->close();
  for (int i = 0; i < 2000 && !ready(done); ++i) pump(5ms);
  ASSERT_TRUE(ready(done));
  // Eight seconds is less than the head's pause of ten, so an end within it can only come from the
  // fence and not from the answer arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  const auto result = done.get();
  EXPECT_EQ(failed(result).fault, provider_fault(ProviderFaultKind::Cancelled));
  EXPECT_EQ(failed(result).sent, SentRequest::TokenCount);
  EXPECT_FALSE(session.receipt);
  // The cancelled request must not linger in the client, where its late answer could still be
  // delivered.
  EXPECT_TRUE(agent_stand_in::no_transfer_left(*transport->client, io));
}

// ---- The streamed turn ---------------------------------------------------------------------------------------------

TEST_F(Wire, AStreamedTurnHandsEveryEventToTheSinkAndAnswers) {
  // "two" is split across the pieces, so the events come out right only if the decoder joins a
  // line over two reads.
  serve({event_stream({BodyPiece("one\ntw"), BodyPiece("o\nthree\n")})});
  auto session = open(AgentRequestWire::AnthropicMessages);
  RecordingSink sink;
  // Taken before the turn so that the comparison below can show that the registry announced the
  // session's release.
  const auto drained = transport->registry->drained().epoch();
  const auto result = stream(session, &sink);
  const auto& answered = std::get<AgentCallResult::Answered>(result.value);
  EXPECT_EQ(answered.answer.text, "onetwothree");
  EXPECT_EQ(answered.parts.identities, identities_of(1));
  EXPECT_TRUE(answered.parts.turn_context);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"one", "two", "three"}));
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].values("x-api-key").at(0), "sk-test-wire-0001");
  EXPECT_EQ(seen[0].body, protocol->turn_body);
  EXPECT_EQ(session.sent, SentRequest::Turn);
  EXPECT_TRUE(session.key.view().empty());
  // The turn consumes the request together with the key, so the session cannot send it a second
  // time.
  EXPECT_FALSE(session.request);
  EXPECT_NE(transport->registry->drained().epoch(), drained);
  EXPECT_EQ(status(), (AgentContextStatus{0, false}));
  // The request was sent, not handed back.
  EXPECT_TRUE(protocol->returned.empty());
  // Taken: a second turn on the same session is refused.
  EXPECT_EQ(std::get<AgentCallResult::Refused>(stream(session, &sink).value).code, 0);
}

TEST_F(Wire, AnAnswerOfOtherIdentitiesFailsAsSentAndLosesTheTurnContext) {
  serve({event_stream({BodyPiece("one\n")})});
  // The request was prepared with identities_of(1), so an answer that names 9 does not belong to
  // it, although the stream itself is well formed.
  protocol->answer_identities = identities_of(9);
  auto session = open(AgentRequestWire::OpenAiResponses);
  const auto result = stream(session, nullptr);
  const auto& fault = failed(result);
  EXPECT_EQ(fault.fault, provider_fault(ProviderFaultKind::Protocol));
  // The fault equals the plain Protocol fault, so 23 and 12 are the codes that
  // provider_fault(Protocol) sets by itself. Tests that expect other codes overwrite both.
  EXPECT_EQ(fault.fault.protocol, 23);
  EXPECT_EQ(fault.fault.phase, 12);
  EXPECT_FALSE(fault.fault.retry_after_ms);
  EXPECT_EQ(fault.sent, SentRequest::Turn);
  // A failed turn still hands its parts back to the caller, but without the turn context.
  ASSERT_TRUE(fault.parts);
  EXPECT_FALSE(fault.parts->turn_context);
  // An answer that does not meet the answer condition goes on without the context too.
  WireSetup plain;
  plain.serve({event_stream({BodyPiece("one\n")})});
  plain.protocol->keeps_context = false;
  auto other = plain.open(AgentRequestWire::OpenAiResponses);
  EXPECT_FALSE(std::get<AgentCallResult::Answered>(plain.stream(other, nullptr).value).parts.turn_context);
}

TEST_F(Wire, AStreamThatBreaksItsRulesEndsTheTurn) {
  struct Case {
    const char* name;
    Script script;
    ProviderFault fault;
    // By default the sink accepts whatever arrives; a case sets a number to have the next event
    // refused.
    std::size_t accept_events = SIZE_MAX;
    AgentTransportTimeouts timeouts = agent_stand_in::kTestTimeouts;
  };
  Script too_long = event_stream({BodyPiece("one\n")});
  // AsScripted sends the header as written. 1,048,577 is 1 MiB plus one byte, and the body has
  // only four, so the declared length alone must end the turn.
  too_long.framing = BodyFraming::AsScripted;
  too_long.headers.emplace_back("content-length", "1048577");
  Script html = event_stream({BodyPiece("one\n")});
  html.headers = {{"content-type", "text/html"}};
  Script redirect;
  // The single request expected below shows that the redirect is not followed, so the key is not
  // sent to another target.
  redirect.status = 307;
  redirect.reason = "Temporary Redirect";
  redirect.headers = {{"location", "https://api.openai.com/v1/elsewhere"}};
  Script cut = event_stream({BodyPiece("one\n"), BodyPiece("two\n", 100ms), BodyPiece("three\n")});
  cut.cut_after = 6;
  // Its case sets a gap limit of 300 ms. That limit runs in real time: no one moves the manual
  // clock in this test, and the turn still ends with Timeout.
  Script stalled = event_stream({BodyPiece("one\n"), BodyPiece("two\n")});
  stalled.stall_after = 4;
  ProviderFault decoder = provider_fault(ProviderFaultKind::Protocol);
  // The line "fail 16 3" makes the fake decoder fail with these two codes, and they must reach the
  // caller unchanged.
  decoder.protocol = 16;
  decoder.phase = 3;
  // The overload here carries a valid Retry-After and is still returned after one request: the
  // resend belongs to the count, not to the turn. With accept_events 1 the sink takes "one" and
  // refuses "two", which counts as a cancellation.
  Case cases[] = {
      {"a length past the route's limit", too_long, provider_fault(ProviderFaultKind::Protocol)},
      {"an answer that is not a stream", html, provider_fault(ProviderFaultKind::Protocol)},
      {"a redirect", redirect, provider_fault(ProviderFaultKind::Protocol)},
      {"an overload, not retried", overloaded("1"), [] {
         ProviderFault f = provider_fault(ProviderFaultKind::Overloaded);
         f.retry_after_ms = 1'000;
         return f;
       }()},
      {"the sink refusing an event", event_stream({BodyPiece("one\ntwo\n")}), provider_fault(ProviderFaultKind::Cancelled),
       1},
      {"a decoder failure", event_stream({BodyPiece("one\nfail 16 3\n")}), decoder},
      {"a broken read", cut, provider_fault(ProviderFaultKind::Transport)},
      {"a read that outlasts the gap limit", stalled, provider_fault(ProviderFaultKind::Timeout), SIZE_MAX,
       AgentTransportTimeouts{20s, 5s, 300ms}},
  };
  for (auto& c : cases) {
    WireSetup wire;
    wire.serve({c.script}, c.timeouts);
    auto session = wire.open(AgentRequestWire::OpenAiResponses);
    RecordingSink sink;
    sink.accept_events = c.accept_events;
    const auto result = wire.stream(session, &sink);
    EXPECT_EQ(failed(result).fault, c.fault) << c.name;
    EXPECT_EQ(failed(result).sent, SentRequest::Turn) << c.name;
    EXPECT_EQ(wire.server->requests().size(), 1u) << c.name;
    EXPECT_EQ(wire.status(), (AgentContextStatus{0, false})) << c.name;
    // An early end, such as a refused event, must also drop the transfer that was still running.
    EXPECT_TRUE(agent_stand_in::no_transfer_left(*wire.transport->client, wire.io)) << c.name;
  }
}

// The protocol's own reader behind the streamed turn: a Responses text answer read over the stand-in.
namespace ap = nomvel::agentic::agent_protocol;

ap::ModelRoute turn_route() {
  // The model and the service tier are those that responses_text_answer writes into its events.
  auto offer = ap::pricing_schedule_identity(ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"},
                                             ap::ServiceTier::Default, 0, "owner",
                                             {.revision = 1, .minimum_input_tokens = 1, .maximum_input_tokens = 1000},
                                             {.input = 1, .cached_input = 1, .cache_write = 1, .output = 1});
  ap::ModelRoute route;
  route.route_mode = 1;
  route.offer = *offer;
  route.reply_limits = ap::kTurnStreamLimits;
  return route;
}

// The streamed turn read by the protocol's reader for `route`; its outcome lands in `outcome`.
void read_turns_with(WireSetup& wire, ap::ModelRoute route, std::optional<ap::TurnOutcome>& outcome) {
  // The route is moved into the stored function, but `outcome` is held by reference and has to
  // stay alive for as long as a turn may finish. A turn that fails leaves it empty, which the
  // tests check.
  wire.protocol->real_decoder = [route = std::move(route), &outcome](const AgentRequestIdentities& ids)
      -> std::expected<std::unique_ptr<AgentStreamDecoder>, DecoderFault> {
    auto decoder = ap::start_turn_stream_decoder(route, nullptr, {}, ids,
                                                 [&](ap::TurnOutcome finished) { outcome = std::move(finished); });
    // A failed start is passed on as the session's decoder fault.
    if (!decoder) return std::unexpected(decoder.error());
    return std::unique_ptr<AgentStreamDecoder>(std::move(*decoder));
  };
}

// The type is written twice, as the event's name and inside the data, so the two cannot disagree.
// `members` must not be empty, since a comma comes before it; an event without members of its own
// passes a filler such as "x":0.
std::string responses_event(const std::string& type, const std::string& members) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"," + members + "}\n\n";
}

// Returns the answer in chunks, several of which hold more than one event, so a read does not
// match an event. The repeated in_progress is the only difference between the good and the broken
// stream.
std::vector<std::string> responses_text_answer(bool second_in_progress) {
  const std::string response = R"("response":{"id":"resp_1","status":"in_progress","model":"gpt-6-luna","service_tier":"default"})";
  const std::string part = R"("item_id":"msg_1","output_index":0,"content_index":0)";
  // Used both in the item's done event and in the completed response. Its text has to equal the
  // joined deltas, "Hi" and " there".
  const std::string message = R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi there"}]})";
  return {
      responses_event("response.created", response),
      responses_event("response.in_progress", response) +
          (second_in_progress ? responses_event("response.in_progress", response) : ""),
      responses_event("response.output_item.added",
                      R"("output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"in_progress"})"),
      responses_event("response.content_part.added", part + R"(,"part":{"type":"output_text"})") +
          responses_event("response.output_text.delta", part + R"(,"delta":"Hi")"),
      responses_event("response.output_text.delta", part + R"(,"delta":" there")") +
          responses_event("response.output_text.done", part + R"(,"text":"Hi there")") +
          responses_event("response.content_part.done", part + R"(,"part":{"type":"output_text"})"),
      responses_event("response.output_item.done", R"("output_index":0,"item":)" + message) +
          responses_event("response.completed",
                          R"("response":{"id":"resp_1","status":"completed","model":"gpt-6-luna","service_tier":"default",)"
                          R"("usage":{"input_tokens":30,"output_tokens":2,"total_tokens":32},"output":[)" + message + "]}") +
          "data: [DONE]\n\n",
  };
}

TEST_F(Wire, TheTurnStreamReaderReadsAResponsesAnswerOffTheWire) {
  for (const bool broken : {false, true}) {
    WireSetup wire;
    std::vector<BodyPiece> pieces;
    // The 10 ms before each piece let them arrive as separate reads.
    for (std::string& chunk : responses_text_answer(broken)) pieces.emplace_back(std::move(chunk), 10ms);
    wire.serve({event_stream(std::move(pieces))});
    std::optional<ap::TurnOutcome> outcome;
    read_turns_with(wire, turn_route(), outcome);
    auto session = wire.open(AgentRequestWire::OpenAiResponses);
    RecordingSink sink;
    const auto result = wire.stream(session, &sink);
    if (broken) {
      // A second in_progress: the fault and the kind of the event that caused it.
      const auto& fault = failed(result).fault;
      EXPECT_EQ(fault.kind, ProviderFaultKind::Protocol);
      EXPECT_EQ(fault.protocol, static_cast<std::uint8_t>(ap::StreamFault::Sequence));
      EXPECT_EQ(fault.phase, static_cast<std::uint8_t>(ap::OpenAiEventKind::InProgress));
      // The outcome callback runs for a finished turn only.
      EXPECT_FALSE(outcome);
      continue;
    }
    const auto& answered = std::get<AgentCallResult::Answered>(result.value);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"Hi", " there"}));
    EXPECT_EQ(answered.answer.usage, (AgentCallUsage{30, 2}));
    EXPECT_EQ(answered.answer.complete, 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->stop_reason, ap::TurnStopReason::Completed);
    // "Hi" has 2 bytes and " there" has 6. The text repeated in the done events and in the
    // completed response is not added again.
    EXPECT_EQ(outcome->counters.text_bytes, 8u);
    // Ten named events and the closing [DONE], which is counted too.
    EXPECT_EQ(outcome->counters.events, 11u);
  }
}

// The Messages form behind the same streamed turn: a tool-use answer read off the wire, and one cut short.
ap::ModelRoute messages_turn_route() {
  auto offer = ap::pricing_schedule_identity(ap::WireFamily::Messages, "claude-luna-5", {"claude-luna-5"},
                                             ap::ServiceTier::Standard, 0, "owner",
                                             {.revision = 1, .minimum_input_tokens = 1, .maximum_input_tokens = 1000},
                                             {.input = 1, .cached_input = 1, .cache_write = 1, .output = 1});
  ap::ModelRoute route;
  route.route_mode = 1;
  route.offer = *offer;
  route.reply_limits = ap::kTurnStreamLimits;
  return route;
}

// Without `with_stop` only the last event is missing, so the stream ends after an otherwise
// complete message.
std::vector<std::string> messages_tool_answer(bool with_stop) {
  return {
      responses_event("message_start",
                      R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-luna-5",)"
                      R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":30,)"
                      R"("output_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,)"
                      R"("service_tier":"standard","inference_geo":"global"}})"),
      responses_event("content_block_start", R"("index":0,"content_block":{"type":"text","text":""})") +
          responses_event("content_block_delta", R"("index":0,"delta":{"type":"text_delta","text":"Going"})"),
      responses_event("content_block_stop", R"("index":0)") +
          responses_event("content_block_start",
                          R"("index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"back","input":{}})"),
      responses_event("content_block_stop", R"("index":1)") +
          responses_event("message_delta", R"("delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9})") +
          (with_stop ? responses_event("message_stop", R"("x":0)") : ""),
  };
}

TEST_F(Wire, TheTurnStreamReaderReadsAMessagesAnswerOffTheWire) {
  for (const bool cut : {false, true}) {
    WireSetup wire;
    std::vector<BodyPiece> pieces;
    for (std::string& chunk : messages_tool_answer(!cut)) pieces.emplace_back(std::move(chunk), 10ms);
    wire.serve({event_stream(std::move(pieces))});
    std::optional<ap::TurnOutcome> outcome;
    read_turns_with(wire, messages_turn_route(), outcome);
    auto session = wire.open(AgentRequestWire::AnthropicMessages);
    RecordingSink sink;
    const auto result = wire.stream(session, &sink);
    if (cut) {
      // No message_stop: the finish refuses, and the Messages form names no OpenAI event.
      const auto& fault = failed(result).fault;
      EXPECT_EQ(fault.kind, ProviderFaultKind::Protocol);
      EXPECT_EQ(fault.protocol, static_cast<std::uint8_t>(ap::StreamFault::Terminal));
      EXPECT_EQ(fault.phase, static_cast<std::uint8_t>(ap::OpenAiEventKind::None));
      EXPECT_FALSE(outcome);
      continue;
    }
    const auto& answered = std::get<AgentCallResult::Answered>(result.value);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"Going"}));
    // Input is the sum 30 + 2 + 3 of plain, cache-creation and cache-read tokens. For output the 9
    // of message_delta replaces the 1 reported at the start.
    EXPECT_EQ(answered.answer.usage, (AgentCallUsage{35, 9}));
    EXPECT_EQ(answered.answer.complete, 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->stop_reason, ap::TurnStopReason::FunctionCall);
    ASSERT_TRUE(outcome->call);
    EXPECT_EQ(outcome->call->call_id, "toolu_1");
    // No argument delta was sent, so the empty input object of the block's start stands as the
    // arguments.
    EXPECT_EQ(outcome->call->arguments, "{}");
    EXPECT_FALSE(outcome->single_call);
    // message_start, two block starts, one delta, two block stops, message_delta and message_stop.
    EXPECT_EQ(outcome->counters.events, 8u);
  }
}

TEST_F(Wire, StoppingTheContextMidStreamCancelsAtTheNextWakeUp) {
  serve({event_stream({BodyPiece("one\n"), BodyPiece("two\n", 10s)})});
  auto session = open(AgentRequestWire::OpenAiResponses);
  RecordingSink sink;
  // Called from inside the stream, while it hands over "one"; the turn notices the stop when it
  // next wakes up.
  sink.on_event = [&] { stop_agent_context(*transport); };
  const auto began = std::chrono::steady_clock::now();
  const auto result = stream(session, &sink);
  // The second event is due only after ten seconds, so an end within eight shows that the stop
  // woke the waiting read.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_EQ(failed(result).fault, provider_fault(ProviderFaultKind::Cancelled));
  EXPECT_EQ(sink.events, std::vector<std::string>{"one"});
  EXPECT_EQ(status(), (AgentContextStatus{0, true}));
}

TEST_F(Wire, TheTurnsDeadlineOnTheClockEndsAWaitingStream) {
  serve({event_stream({BodyPiece("one\n"), BodyPiece("two\n", 10s)})});
  auto session = open(AgentRequestWire::OpenAiResponses);
  RecordingSink sink;
  // Moves the clock to the deadline during the first event, so the turn runs out while it waits
  // for the second.
  sink.on_event = [&] { clock.advance(20s); };
  const auto result = stream(session, &sink);
  EXPECT_EQ(failed(result).fault, provider_fault(ProviderFaultKind::Timeout));
}

TEST_F(Wire, ATurnRequestThatNoLongerMatchesItsSessionIsNotSent) {
  serve({event_stream({BodyPiece("one\n")})});
  auto session = open(AgentRequestWire::OpenAiResponses);
  // Changed after the opening, so the request and the session now disagree. The check has to come
  // before the sending, as the empty request list at the end shows.
  session.request->identities = identities_of(5);
  EXPECT_EQ(failed(stream(session, nullptr)).fault, provider_fault(ProviderFaultKind::Protocol));
  auto starts_badly = open(protocol->prepared(AgentRequestWire::OpenAiResponses, 2));
  // The decoder is started before the request goes out, so an answer that could not be read is not
  // asked for. Its codes 18 and 0 reach the caller.
  protocol->start_fault = DecoderFault{18, 0};
  ProviderFault unsupported = provider_fault(ProviderFaultKind::Protocol);
  unsupported.protocol = 18;
  unsupported.phase = 0;
  EXPECT_EQ(failed(stream(starts_badly, nullptr)).fault, unsupported);
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace call_sessions_wire_test
