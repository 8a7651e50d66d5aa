#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_stand_in.hpp"
#include "fake_agent_protocol.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/call_session_calls.hpp"
#include "test_image_fence.hpp"

namespace call_sessions_test {

using namespace std::chrono_literals;
using namespace fake_agent_protocol;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using test_image_fence::TestImageFence;

AgentCallIdentity call(std::uint8_t n) {
  AgentCallIdentity identity;
  identity.call_id.fill(n);
  return identity;
}

// Each case of a table builds its own.
// A clock a second short of its end: opening reads only the time of its timer's clock.
struct LateTimer {
  struct clock_type {
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::time_point<clock_type, duration>;
    static time_point now() { return time_point(duration::max() - std::chrono::seconds(1)); }
  };
};

struct SessionsSetup {
  SessionsSetup() { ManualAsioClock::source = &clock; }
  ~SessionsSetup() { ManualAsioClock::source = nullptr; }

  std::expected<ProviderCallSession, SessionRefusal> open_direct(PreparedAgentRequest request,
                                                                  ProviderKind key_provider, AgentCallIdentity id,
                                                                  std::shared_ptr<RunCancellationSignal> signal = {}) {
    return open_direct_call_session<ManualTimer>(transport, std::move(request), context,
                                                 AgentProviderKey{key_provider, "sk-test-session-0001"},
                                                 signal ? signal : run, id);
  }
  AgentContextStatus status() { return agent_context_status(transport).value(); }

  nomvel::platform::ManualClock clock;
  AgentProviderTransport transport = provider_endpoint_urls(agent_stand_in::kTestTimeouts).value();
  std::shared_ptr<FakeAgentProtocol> protocol = std::make_shared<FakeAgentProtocol>();
  FakeAgentContext context;
  std::shared_ptr<RunCancellationSignal> run = std::make_shared<RunCancellationSignal>();
};

struct Sessions : ::testing::Test, SessionsSetup {};

TEST_F(Sessions, EveryRefusalHandsTheRequestBackAndLeavesNothingRegistered) {
  struct Case {
    const char* name;
    SessionRefusal refusal;
    std::function<std::expected<ProviderCallSession, SessionRefusal>(SessionsSetup&, std::vector<ProviderCallSession>&)>
        open;
  };
  const auto openai = [](SessionsSetup& s) { return s.protocol->prepared(AgentRequestWire::OpenAiResponses); };
  const Case cases[] = {
      {"an Anthropic key on an OpenAI route", SessionRefusal::ForeignKey,
       [&](SessionsSetup& s, auto&) { return s.open_direct(openai(s), ProviderKind::Anthropic, call(1)); }},
      {"a request wire other than the route's", SessionRefusal::WrongWire,
       [&](SessionsSetup& s, auto&) {
         auto request = openai(s);
         request.wire = AgentRequestWire::AnthropicMessages;
         return s.open_direct(std::move(request), ProviderKind::OpenAi, call(1));
       }},
      {"a route that cannot serve", SessionRefusal::WrongWire,
       [&](SessionsSetup& s, auto&) {
         auto request = openai(s);
         request.route->usable = false;
         return s.open_direct(std::move(request), ProviderKind::OpenAi, call(1));
       }},
      {"an image request on a context without a fence", SessionRefusal::Cancelled,
       [&](SessionsSetup& s, auto&) {
         auto request = openai(s);
         request.input = nlohmann::json::array({{{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}}});
         return s.open_direct(std::move(request), ProviderKind::OpenAi, call(1));
       }},
      {"a request prepared under another fence than the context's", SessionRefusal::Cancelled,
       [&](SessionsSetup& s, auto&) {
         s.context.fence = std::make_shared<TestImageFence>();
         auto request = openai(s);
         request.fence = std::make_shared<TestImageFence>();
         return s.open_direct(std::move(request), ProviderKind::OpenAi, call(1));
       }},
      {"a fence that closes before the request is finalised", SessionRefusal::Cancelled,
       [&](SessionsSetup& s, auto&) {
         auto fence = std::make_shared<TestImageFence>();
         s.context.fence = fence;
         auto request = openai(s);
         request.fence = fence;
         fence->close();
         return s.open_direct(std::move(request), ProviderKind::OpenAi, call(1));
       }},
      {"a cancelled run signal", SessionRefusal::Cancelled,
       [&](SessionsSetup& s, auto&) {
         auto cancelled = std::make_shared<RunCancellationSignal>();
         signal_run_cancellation(*cancelled);
         return s.open_direct(openai(s), ProviderKind::OpenAi, call(1), cancelled);
       }},
      {"a fifth session", SessionRefusal::Unavailable,
       [&](SessionsSetup& s, std::vector<ProviderCallSession>& held) {
         for (std::uint8_t i = 1; i <= 4; ++i) held.push_back(s.open_direct(openai(s), ProviderKind::OpenAi, call(i)).value());
         return s.open_direct(openai(s), ProviderKind::OpenAi, call(5));
       }},
      {"a stopped context", SessionRefusal::Unavailable,
       [&](SessionsSetup& s, auto&) {
         stop_agent_context(s.transport);
         return s.open_direct(openai(s), ProviderKind::OpenAi, call(1));
       }},
      {"a duplicate identity", SessionRefusal::Duplicate,
       [&](SessionsSetup& s, std::vector<ProviderCallSession>& held) {
         held.push_back(s.open_direct(openai(s), ProviderKind::OpenAi, call(1)).value());
         return s.open_direct(openai(s), ProviderKind::OpenAi, call(1));
       }},
      {"a deadline beyond the clock", SessionRefusal::Deadline,
       [&](SessionsSetup& s, auto&) {
         return open_direct_call_session<LateTimer>(s.transport, openai(s), s.context,
                                                    AgentProviderKey{ProviderKind::OpenAi, "sk-test"}, s.run, call(1));
       }},
      {"a client that serves another model", SessionRefusal::WrongClient,
       [&](SessionsSetup& s, auto&) {
         auto client = std::make_shared<ScriptedClient>();
         client->served_model = "other-model";
         return open_client_call_session<ManualTimer>(s.transport, s.protocol->prepared(AgentRequestWire::Client),
                                                      s.context, client, s.run, call(1));
       }},
      {"a direct request on a client route", SessionRefusal::WrongClient,
       [&](SessionsSetup& s, auto&) {
         return open_client_call_session<ManualTimer>(s.transport, openai(s), s.context,
                                                      std::make_shared<ScriptedClient>(), s.run, call(1));
       }},
      {"a request the protocol cannot finalise", SessionRefusal::WrongWire,
       [&](SessionsSetup& s, auto&) {
         s.protocol->refuse_finalise = true;
         return s.open_direct(openai(s), ProviderKind::OpenAi, call(1));
       }},
  };
  for (const auto& c : cases) {
    SessionsSetup s;
    std::vector<ProviderCallSession> held;
    const auto opened = c.open(s, held);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.refusal) << c.name;
    // The refused request went back, and only the sessions the case holds are registered.
    EXPECT_EQ(s.protocol->returned.size(), 1u) << c.name;
    EXPECT_EQ(s.status().in_flight, held.size()) << c.name;
    for (auto& session : held) abandon_call_session(session, false);
    EXPECT_EQ(s.status().in_flight, 0u) << c.name;
  }
}

TEST_F(Sessions, AnOpenedSessionIsIdleUnsentAndFinalisedInsideItsFence) {
  auto fence = std::make_shared<TestImageFence>();
  context.fence = fence;
  auto request = protocol->prepared(AgentRequestWire::AnthropicMessages);
  request.fence = fence;
  request.input = nlohmann::json::array({{{"type", "image"}, {"source", "page"}}});
  // The protocol finalises while the fence's gate is held: another thread cannot take it then.
  bool gate_held = false;
  protocol->on_finalise = [&] {
    std::thread([&] {
      gate_held = !fence->gate().try_lock();
      if (!gate_held) fence->gate().unlock();
    }).join();
  };
  auto session = open_direct_call_session<ManualTimer>(
      transport, std::move(request), context, AgentProviderKey{ProviderKind::Anthropic, "sk-ant-test"}, run, call(3));
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(gate_held);
  EXPECT_EQ(protocol->finalised, 1);
  EXPECT_EQ(session->phase, CallPhase::Idle);
  EXPECT_EQ(session->sent, SentRequest::None);
  EXPECT_TRUE(session->anthropic_wire);
  EXPECT_EQ(session->endpoint->href(), "https://api.anthropic.com/v1/messages");
  EXPECT_FALSE(session->token_count_url);
  EXPECT_EQ(session->fence, fence);
  EXPECT_EQ(session->deadline, ManualAsioClock::now().time_since_epoch() + 20s);
  EXPECT_EQ(status().in_flight, 1u);
  EXPECT_TRUE(protocol->returned.empty());
}

TEST_F(Sessions, FinishingWipesTheKeyCompletesTheRegistrationAndRaisesTheDrain) {
  for (const bool refused : {true, false}) {
    auto session = open_direct(protocol->prepared(AgentRequestWire::OpenAiResponses), ProviderKind::OpenAi, call(1));
    ASSERT_TRUE(session.has_value());
    EXPECT_FALSE(session->key.view().empty());
    const auto drained = transport.registry->drained().epoch();
    const auto result = abandon_call_session(*session, refused);
    const auto& failed = std::get<AgentCallResult::Failed>(result.value);
    EXPECT_EQ(failed.fault, provider_fault(refused ? ProviderFaultKind::Integration : ProviderFaultKind::Timeout));
    EXPECT_EQ(failed.sent, SentRequest::None);
    ASSERT_TRUE(failed.parts);
    EXPECT_EQ(failed.parts->identities, identities_of(1));
    EXPECT_FALSE(failed.parts->turn_context);
    EXPECT_TRUE(session->key.view().empty());
    EXPECT_EQ(session->holder, SessionHolder::Taken);
    EXPECT_EQ(session->phase, CallPhase::Finished);
    EXPECT_FALSE(session->registration);
    EXPECT_NE(transport.registry->drained().epoch(), drained);
    EXPECT_EQ(status(), (AgentContextStatus{0, false}));
    // The unsent request went back to the protocol.
    EXPECT_EQ(protocol->returned.size(), refused ? 1u : 2u);
    // A session already taken has nothing left to hand on.
    const auto again = abandon_call_session(*session, refused);
    EXPECT_FALSE(std::get<AgentCallResult::Failed>(again.value).parts);
  }
}

TEST_F(Sessions, DroppingAnUnfinishedSessionStopsItsContext) {
  {
    auto session = open_direct(protocol->prepared(AgentRequestWire::OpenAiResponses), ProviderKind::OpenAi, call(1));
    ASSERT_TRUE(session.has_value());
  }
  EXPECT_EQ(status(), (AgentContextStatus{0, true}));
  EXPECT_TRUE(transport.registry->context_signal().cancelled());
}

TEST_F(Sessions, CancellingStopsTheContextOrFiresTheTwoSignals) {
  auto of_context = open_direct(protocol->prepared(AgentRequestWire::OpenAiResponses), ProviderKind::OpenAi, call(1));
  auto request = protocol->prepared(AgentRequestWire::OpenAiResponses, 2);
  request.of_agent_context = false;
  auto own_run = std::make_shared<RunCancellationSignal>();
  auto loose = open_direct(std::move(request), ProviderKind::OpenAi, call(2), own_run);
  ASSERT_TRUE(of_context && loose);
  cancel_call_session(*loose);
  EXPECT_TRUE(own_run->cancelled());
  EXPECT_TRUE(transport.registry->context_signal().cancelled());
  EXPECT_FALSE(status().stopped);
  cancel_call_session(*of_context);
  EXPECT_TRUE(status().stopped);
  EXPECT_FALSE(run->cancelled());
  abandon_call_session(*loose, true);
  abandon_call_session(*of_context, true);
}

TEST(SessionSettling, OnlyAnAnswerOfTheCallIsDeliveredAndOnlySentRequestsAreCharged) {
  using Result = AgentCallResult;
  const auto answered = [](AgentRequestIdentities answer_ids) {
    AgentTurnAnswer answer;
    answer.identities = answer_ids;
    answer.usage = {900, 80};
    return Result{Result::Answered{RetainedSessionParts{call(1), identities_of(1), nullptr}, answer}};
  };
  const auto failed = [](SentRequest sent) {
    return Result{Result::Failed{std::nullopt, provider_fault(ProviderFaultKind::Overloaded), sent, {50, 5}}};
  };
  struct Case {
    const char* name;
    Result result;
    bool delivered;
    ProviderFaultKind fault;
    bool charged;
  };
  Case cases[] = {
      {"an answer of the call", answered(identities_of(1)), true, ProviderFaultKind::Provider, true},
      {"an answer of another request", answered(identities_of(9)), false, ProviderFaultKind::Protocol, true},
      {"a failed sent turn", failed(SentRequest::Turn), false, ProviderFaultKind::Overloaded, true},
      {"a failed sent count", failed(SentRequest::TokenCount), false, ProviderFaultKind::Overloaded, true},
      {"a failure before anything was sent", failed(SentRequest::None), false, ProviderFaultKind::Overloaded, false},
      {"a call the controller's limit cut short", Result{Result::Elapsed{}}, false, ProviderFaultKind::Timeout, false},
      {"a call refused for its phase", Result{Result::Refused{1}}, false, ProviderFaultKind::Integration, false},
  };
  for (auto& c : cases) {
    const auto outcome = settle_call_outcome(c.result);
    EXPECT_EQ(outcome.delivered.has_value(), c.delivered) << c.name;
    if (!c.delivered) EXPECT_EQ(outcome.fault.kind, c.fault) << c.name;
    RecordingLedger ledger;
    EXPECT_TRUE(record_call_outcome(outcome, ledger)) << c.name;
    ASSERT_EQ(ledger.admitted.size(), 1u) << c.name;
    EXPECT_EQ(ledger.charged.size(), c.charged ? 1u : 0u) << c.name;
    EXPECT_EQ(ledger.released, c.charged ? 0 : 1) << c.name;
    if (c.charged) EXPECT_EQ(ledger.charged[0], outcome.usage) << c.name;
  }
  RecordingLedger refusing;
  refusing.admit = false;
  EXPECT_FALSE(record_call_outcome(settle_call_outcome(failed(SentRequest::Turn)), refusing));
  EXPECT_TRUE(refusing.charged.empty());
  EXPECT_EQ(refusing.released, 0);
}

TEST(StreamHead, AnAnswerFromAnotherUrlOrOfTheWrongShapeIsAProtocolFault) {
  const std::string url = "https://api.openai.com/v1/responses";
  using Fields = std::vector<nomvel::http::ResponseField>;
  const Fields stream{{"content-type", "text/event-stream"}};
  struct Case {
    const char* name;
    std::string final_url;
    int status;
    Fields headers;
    std::optional<ProviderFaultKind> fault;
  };
  const Case cases[] = {
      {"a stream", url, 200, stream, std::nullopt},
      {"another final URL", "https://api.openai.com/v1/responses?x=1", 200, stream, ProviderFaultKind::Protocol},
      {"a redirect", url, 307, {{"location", "https://elsewhere.example/"}}, ProviderFaultKind::Protocol},
      {"html", url, 200, {{"content-type", "text/html"}}, ProviderFaultKind::Protocol},
      {"a length past the route's limit", url, 200,
       {{"content-type", "text/event-stream"}, {"content-length", "1048577"}}, ProviderFaultKind::Protocol},
      {"a length at the route's limit", url, 200,
       {{"content-type", "text/event-stream"}, {"content-length", "1048576"}}, std::nullopt},
      {"an encoded body", url, 200, {{"content-type", "text/event-stream"}, {"content-encoding", "gzip"}},
       ProviderFaultKind::Protocol},
      {"an overload", url, 503, {{"retry-after", "2"}}, ProviderFaultKind::Overloaded},
      {"too many header bytes", url, 200, {{"content-type", "text/event-stream"}, {"x-pad", std::string(65'536, 'a')}},
       ProviderFaultKind::Protocol},
  };
  for (const auto& c : cases) {
    const auto fault = check_stream_head(url, c.final_url, c.status, c.headers, 1'048'576);
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.name;
    if (fault) EXPECT_EQ(fault->kind, *c.fault) << c.name;
  }
}

TEST(CountRetryJitter, FoldsTheRequestIdentifierIntoHalfASecondAndAQuarter) {
  // h = (h * 31 + byte) mod 251 over "ab": (0 * 31 + 97) = 97, then (97 * 31 + 98) mod 251 = 3105 mod 251 = 93.
  EXPECT_EQ(count_retry_jitter("ab"), 593ms);
  EXPECT_EQ(count_retry_jitter(""), 500ms);
  const auto id = agent_request_id(call(1), AgentRequestKind::TokenCount).value();
  const auto delay = count_retry_jitter(id);
  EXPECT_GE(delay, 500ms);
  EXPECT_LE(delay, 750ms);
  EXPECT_EQ(count_retry_jitter(id), delay);
}

}  // namespace call_sessions_test
