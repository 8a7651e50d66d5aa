// The client turn of a call session, round by round through a lead client whose rounds the test scripts, with the
// deadline on the manual clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "agent_stand_in.hpp"
#include "fake_agent_protocol.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/call_session_calls.hpp"

namespace client_turn_test {

using namespace std::chrono_literals;
using namespace fake_agent_protocol;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using Result = AgentCallResult;

struct TurnSetup {
  // Timers read the setup built last. The table tests below build one per case and do not use the
  // fixture's own session alongside it.
  TurnSetup() { ManualAsioClock::source = &clock; }
  ~TurnSetup() { ManualAsioClock::source = nullptr; }

  // The rounds go to `client`, so neither a key nor a server is needed. A failed opening is
  // recorded and value() then throws.
  ProviderCallSession open(PreparedAgentRequest request) {
    AgentCallIdentity identity;
    identity.call_id.fill(4);
    auto session = open_client_call_session<ManualTimer>(transport, std::move(request), context, client, run, identity);
    EXPECT_TRUE(session.has_value());
    return std::move(session.value());
  }
  ProviderCallSession open() { return open(protocol->prepared(AgentRequestWire::Client)); }
  // Usable only when the scripted rounds complete by themselves; a turn that waits for a signal or
  // the clock has to be spawned and settled.
  Result turn(ProviderCallSession& session, AgentEventSink* sink = nullptr) {
    return agent_stand_in::run_to_end(io, run_client_turn<ManualTimer>(session, sink));
  }
  // Runs what is ready without waiting in real time, which suffices because nothing here arrives
  // over a network. The restart is needed because poll() does nothing on a context that has
  // stopped for lack of work. Several passes let one step make the next one ready.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }
  AgentContextStatus status() { return agent_context_status(transport).value(); }

  // First member, so it outlives the io_context and the transport whose timers read it.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  AgentProviderTransport transport = provider_endpoint_urls(agent_stand_in::kTestTimeouts).value();
  std::shared_ptr<FakeAgentProtocol> protocol = std::make_shared<FakeAgentProtocol>();
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  FakeAgentContext context;
  std::shared_ptr<RunCancellationSignal> run = std::make_shared<RunCancellationSignal>();
};

struct ClientTurn : ::testing::Test, TurnSetup {};

// Throws if the turn did not fail. The reference points into `result` and is valid only as long as
// that is.
const Result::Failed& failed(const Result& result) { return std::get<Result::Failed>(result.value); }

TEST_F(ClientTurn, AnAnsweredTurnIsOfferedToTheSinkAndFinishesTheSession) {
  client->add(ScriptedClient::round(900, 40, "hello"));
  auto session = open();
  RecordingSink sink;
  const auto result = turn(session, &sink);
  const auto& answered = std::get<Result::Answered>(result.value);
  EXPECT_EQ(answered.answer.usage, (AgentCallUsage{900, 40}));
  EXPECT_EQ(answered.answer.items, (std::vector<LeadAnswerItem>{LeadText{"hello"}}));
  EXPECT_TRUE(answered.parts.turn_context);
  // The sink is offered the answer under the identities of the request, once for the turn.
  EXPECT_EQ(sink.answers, std::vector<AgentRequestIdentities>{identities_of(1)});
  EXPECT_EQ(client->requests.at(0).model, "gpt-test");
  EXPECT_EQ(session.sent, SentRequest::Turn);
  EXPECT_EQ(status(), (AgentContextStatus{0, false}));
}

TEST_F(ClientTurn, EveryClientFailureIsAProviderFault) {
  using K = LeadModelFailureKind;
  using P = ProviderFaultKind;
  // Several kinds share one fault: a missing and a refused key are both Authentication, a context
  // that is too long and a bad request both InvalidRequest, and a budget and a plan limit both
  // Provider.
  const std::pair<K, P> cases[] = {
      {K::RateLimited, P::RateLimited},   {K::MissingKey, P::Authentication}, {K::Unauthorized, P::Authentication},
      {K::Overloaded, P::Overloaded},     {K::ContextTooLong, P::InvalidRequest}, {K::BadRequest, P::InvalidRequest},
      {K::Network, P::Transport},         {K::Protocol, P::Protocol},          {K::Cancelled, P::Cancelled},
      {K::OverBudget, P::Provider},       {K::PlanLimit, P::Provider},
  };
  for (const auto& [kind, fault] : cases) {
    TurnSetup t;
    // Only the rate limit carries a delay, and it has to arrive in the fault as the same 30,000
    // ms.
    t.client->add(std::unexpected(LeadModelFailure{kind, kind == K::RateLimited ? std::optional<std::uint64_t>(30'000)
                                                                                : std::nullopt}));
    auto session = t.open();
    const auto result = t.turn(session);
    ProviderFault expected = provider_fault(fault);
    if (kind == K::RateLimited) expected.retry_after_ms = 30'000;
    EXPECT_EQ(failed(result).fault, expected) << static_cast<int>(kind);
    // The client was called, so the turn counts as sent even when the failure is a missing key.
    EXPECT_EQ(failed(result).sent, SentRequest::Turn) << static_cast<int>(kind);
    EXPECT_EQ(t.status(), (AgentContextStatus{0, false})) << static_cast<int>(kind);
  }
}

TEST_F(ClientTurn, TheFirstRoundKeepsAReserveForOneContinuation) {
  struct Case {
    std::uint64_t output_limit;
    std::uint64_t requested;
    bool reserve;
    std::uint64_t first;
  };
  // The reserve is the smaller of a quarter of the output limit and 512. The first round gets the
  // limit less the reserve, or the requested amount if that is lower: in the second row 5,000 is
  // below 7,488 and stays as it is.
  const Case cases[] = {
      {8'000, 100'000, true, 7'488},  // a quarter would be 2,000: the reserve is 512 at most
      {8'000, 5'000, true, 5'000},
      {1'000, 100'000, true, 750},  // a quarter, 250
      {1'000, 100'000, false, 1'000},
  };
  for (const auto& c : cases) {
    TurnSetup t;
    auto request = t.protocol->prepared(AgentRequestWire::Client);
    request.route->output_limit = c.output_limit;
    request.requested_max_output = c.requested;
    request.output_reserve = c.reserve;
    t.client->add(ScriptedClient::round(10, 5));
    auto session = t.open(std::move(request));
    ASSERT_TRUE(std::holds_alternative<Result::Answered>(t.turn(session).value)) << c.output_limit;
    EXPECT_EQ(t.client->max_outputs, std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.first)});
    // The protocol that assembles the round must see the same bound as the client that runs it.
    EXPECT_EQ(t.protocol->assembled_limits->first_round_max_output, c.first);
  }
}

TEST_F(ClientTurn, ContinuationsAreBoundedOverTheTurn) {
  struct Case {
    const char* name;
    bool continuation, followup;
    std::vector<std::uint8_t> problems;
    std::size_t rounds;
  };
  // A continuation can be made once and a follow-up again, but together they stop at two, so a
  // turn has three rounds at most. A problem noted in the first answer still allows one more
  // round, even where a follow-up is offered.
  const Case cases[] = {
      {"a continuation at most once", true, false, {}, 2},
      {"further continuations while fewer than two were made", false, true, {}, 3},
      {"both kinds, two in all", true, true, {}, 3},
      {"a problem in the first round's answer makes the next round the last", true, true, {3}, 2},
      {"none offered", false, false, {}, 1},
  };
  for (const auto& c : cases) {
    TurnSetup t;
    t.protocol->offer_continuation = c.continuation;
    t.protocol->offer_followup = c.followup;
    t.protocol->problems = c.problems;
    // Scripts exactly the expected number of rounds. The usage is then their sum: three rounds
    // give 3,000 input and 300 output tokens.
    for (std::size_t i = 0; i < c.rounds; ++i) t.client->add(ScriptedClient::round(1'000, 100));
    auto session = t.open();
    const auto result = t.turn(session);
    ASSERT_TRUE(std::holds_alternative<Result::Answered>(result.value)) << c.name;
    EXPECT_EQ(t.client->requests.size(), c.rounds) << c.name;
    EXPECT_EQ(std::get<Result::Answered>(result.value).answer.usage,
              (AgentCallUsage{1'000 * c.rounds, 100 * c.rounds}))
        << c.name;
    // Every later round may use what is left of the turn's output.
    for (std::size_t round = 1; round < t.client->max_outputs.size(); ++round) {
      // The second round may use 7,900 and the third 7,800. The loop starts at 1 because the first
      // round has its own bound.
      EXPECT_EQ(t.client->max_outputs[round], 8'000 - 100 * round) << c.name;
    }
  }
}

TEST_F(ClientTurn, NoContinuationWithoutRoomForItsInput) {
  protocol->offer_continuation = protocol->offer_followup = true;
  auto request = protocol->prepared(AgentRequestWire::Client);
  // After a round of 100,000 input tokens a continuation needs 100,000 used + 100,000 more + 1,024: one short.
  request.route->input_limit = 201'023;
  auto session = open(std::move(request));
  // More rounds are scripted than may run, so the turn stops at one for lack of room and not for
  // lack of answers.
  for (int i = 0; i < 4; ++i) client->add(ScriptedClient::round(100'000, 100));
  ASSERT_TRUE(std::holds_alternative<Result::Answered>(turn(session).value));
  EXPECT_EQ(client->requests.size(), 1u);
}

TEST_F(ClientTurn, UsageBeyondTheRoutesLimitsIsAProtocolFault) {
  // One token over the route's input limit of 200,000, then one over its output limit of 8,000.
  for (const AgentCallUsage usage : {AgentCallUsage{200'001, 10}, AgentCallUsage{10, 8'001}}) {
    TurnSetup t;
    t.client->add(ScriptedClient::round(usage.input_tokens, usage.output_tokens));
    auto session = t.open();
    const auto result = t.turn(session);
    ProviderFault fault = provider_fault(ProviderFaultKind::Protocol);
    fault.protocol = static_cast<std::uint8_t>(ProtocolFault::Usage);
    EXPECT_EQ(failed(result).fault, fault);
    // What the provider reported is charged.
    EXPECT_EQ(failed(result).usage, usage);
  }
}

TEST_F(ClientTurn, ASinkRefusingTheAnswerCancelsTheSession) {
  client->add(ScriptedClient::round(10, 5));
  auto session = open();
  RecordingSink sink;
  // The round itself succeeded, so its usage is still reported with the failure. Refusing the
  // finished answer also leaves the context stopped, which the second status member shows.
  sink.accept_answer = false;
  const auto result = turn(session, &sink);
  EXPECT_EQ(failed(result).fault, provider_fault(ProviderFaultKind::Integration));
  EXPECT_EQ(failed(result).usage, (AgentCallUsage{10, 5}));
  EXPECT_EQ(status(), (AgentContextStatus{0, true}));
}

TEST_F(ClientTurn, ASignalOrTheDeadlineEndsARoundInFlight) {
  for (const bool stop : {true, false}) {
    TurnSetup t;
    // Keeps the round unanswered, so that the turn is still waiting when the signal or the
    // deadline comes.
    t.client->wait_for_rounds = true;
    auto session = t.open();
    auto done = asio::co_spawn(t.io, run_client_turn<ManualTimer>(session, nullptr), asio::use_future);
    // Lets the turn reach its round first; a signal given before would end it without a request.
    t.settle();
    ASSERT_EQ(t.client->requests.size(), 1u);
    ASSERT_NE(done.wait_for(0s), std::future_status::ready);
    if (stop) {
      signal_run_cancellation(*t.run);
    } else {
      t.clock.advance(20s);
    }
    // The signal and the clock only make the waiting coroutine ready; it needs the io_context to
    // run before it can finish.
    t.settle();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    const auto result = done.get();
    EXPECT_EQ(failed(result).fault.kind, stop ? ProviderFaultKind::Cancelled : ProviderFaultKind::Timeout);
    EXPECT_EQ(t.status().in_flight, 0u);
  }
}

TEST_F(ClientTurn, AWrongPhaseOrRequestSendsNoRound) {
  for (const auto& [phase, code] : {std::pair{CallPhase::Counting, 1}, std::pair{CallPhase::Closed, 2},
                                    std::pair{CallPhase::Finished, 0}}) {
    auto session = open();
    // Forced by hand; the session is given up afterwards because a refusal does not release its
    // place.
    session.phase = phase;
    EXPECT_EQ(std::get<Result::Refused>(turn(session).value).code, code);
    abandon_call_session(session, false);
  }
  auto request = protocol->prepared(AgentRequestWire::Client);
  // A client turn makes no token count, so a request that asks for one fails before the first
  // round.
  request.needs_token_count = true;
  auto counted = open(std::move(request));
  EXPECT_EQ(failed(turn(counted)).fault, provider_fault(ProviderFaultKind::Protocol));
  // Set only after the previous session was done, so that its fault cannot come from the assembly.
  // The code 19 replaces the default one in the expected fault.
  protocol->assemble_fault = 19;
  auto unassembled = open();
  ProviderFault fault = provider_fault(ProviderFaultKind::Protocol);
  fault.protocol = 19;
  EXPECT_EQ(failed(turn(unassembled)).fault, fault);
  EXPECT_TRUE(client->requests.empty());
}

}  // namespace client_turn_test
