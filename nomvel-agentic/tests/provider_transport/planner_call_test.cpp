#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_stand_in.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/planner_call_steps.hpp"

namespace planner_call_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nlohmann::json;

using BackendResult = std::expected<PlannerBackendAnswer, PlannerBackendFailure>;

// The planning call on the test's script: it records what it was handed and the calls in flight on the context while
// it ran, then answers the scripted result at once or when the test releases it. A script of `throws` ends it with
// an exception instead.
class ScriptedPlanner final : public PlannerBackend {
 public:
  explicit ScriptedPlanner(AgentProviderTransport& transport) : transport_(transport) {}

  std::string model_label(const nomvel::agentic::agent_protocol::ModelRoute&) override { return "gpt-6-luna"; }

  asio::awaitable<BackendResult> run_planning_call(PlannerBackendCall call) override {
    handed.push_back({std::string(call.stripped_request), std::string(call.request)});
    in_flight_during = agent_context_status(transport_).value().in_flight;
    for (;;) {
      const auto seen = released_.epoch();
      if (result) break;
      if (!co_await released_.wait(seen)) {
        abandoned = true;
        co_return std::unexpected(PlannerBackendFailure{});
      }
    }
    if (throws) throw std::runtime_error("planning call broke");
    co_return *result;
  }

  void answer(BackendResult scripted) {
    result = std::move(scripted);
    released_.notify_all();
  }

  struct Handed {
    std::string stripped;
    std::string request;
  };
  std::vector<Handed> handed;
  std::optional<BackendResult> result;
  bool throws = false;
  bool abandoned = false;
  std::size_t in_flight_during = 0;

 private:
  AgentProviderTransport& transport_;
  WakeAllNotification released_;
};

// The decision layer's stand-in: sizes by the compact text, refuses answers over 262,144 bytes (769) and answers
// that are not JSON objects (770), and bins the answer's {"kind", "confidence"} values.
class FakeDecisionLayer final : public PlannerDecisionLayer {
 public:
  std::optional<std::uint64_t> decision_request_size(const json& request) override {
    const auto text = serialize_lead_json(request);
    if (!text) return std::nullopt;
    return text->size();
  }
  std::expected<json, std::uint16_t> prepare_decision_call(std::string_view answer) override {
    if (answer.size() > 262'144) return std::unexpected(std::uint16_t{769});
    auto decision = json::parse(answer, nullptr, false);
    if (!decision.is_object()) return std::unexpected(std::uint16_t{770});
    return decision;
  }
  AnswerConfidenceCounts count_answer_confidence(const json& decision) override {
    AnswerConfidenceCounts counts;
    for (const auto& value : decision.value("values", json::array())) {
      const double confidence = value.value("confidence", 0.0);
      const std::size_t band = confidence < 0.8 ? 0 : confidence < 0.95 ? 1 : confidence < 0.98 ? 2 : 3;
      auto& counter = counts.by_kind.at(value.value("kind", 0u)).at(band);
      if (counter < 255) ++counter;
    }
    return counts;
  }
};

WorkExecutionLimits good_limits() { return {.model_tokens = 4'000, .cost_micro_usd = 50'000, .operations = 8,
                                            .timeout_seconds = 60, .max_workers = 2}; }

nomvel::agentic::agent_protocol::ModelRoute route_with_output(std::uint32_t output) {
  nomvel::agentic::agent_protocol::ModelRoute route;
  route.route_mode = 1;
  route.output_token_limit = output;
  return route;
}

AgentCallIdentity identity_of(std::uint8_t n) {
  AgentCallIdentity identity;
  identity.call_id.fill(n);
  return identity;
}

// A Responses request with every member the planner strips, and the same without them.
json full_request() {
  return json{{"input", "Which row holds the invoice total?"},
              {"max_output_tokens", 900},
              {"metadata", {{"run", "7"}}},
              {"model", "gpt-6-luna"},
              {"reasoning", {{"effort", "low"}}},
              {"service_tier", "default"},
              {"store", false},
              {"stream", true},
              {"text", {{"format", {{"type", "json_object"}}}}}};
}

// An object whose compact text is exactly `bytes` long: {"input":"xxx..."}.
json request_of_length(std::size_t bytes) {
  const std::size_t overhead = std::string(R"({"input":""})").size();
  return json{{"input", std::string(bytes - overhead, 'x')}};
}

struct PlannerSetup {
  explicit PlannerSetup(AgentTransportTimeouts timeouts = agent_stand_in::kTestTimeouts)
      : transport(provider_endpoint_urls(timeouts).value()), planner(transport) {
    ManualAsioClock::source = &clock;
  }
  ~PlannerSetup() { ManualAsioClock::source = nullptr; }

  // The record once the call has ended; its completion runs on the test's io_context.
  using Ended = std::shared_ptr<std::optional<PlannerCallRecord>>;

  Ended start(PlannerRequest request, WorkExecutionLimits limits = good_limits(), bool conservative = false,
              std::uint32_t route_output = 1'000, AgentCallIdentity identity = identity_of(1)) {
    route = route_with_output(route_output);
    auto ended = std::make_shared<std::optional<PlannerCallRecord>>();
    asio::co_spawn(io,
                   run_planner_decision_call<ManualTimer>(transport, route, std::move(request), limits, identity,
                                                          conservative, PlannerServices{planner, decisions}),
                   [ended](std::exception_ptr failure, PlannerCallRecord record) {
                     EXPECT_FALSE(failure);
                     ended->emplace(std::move(record));
                   });
    settle();
    return ended;
  }
  PlannerCallRecord finish(const Ended& ended) {
    settle();
    EXPECT_TRUE(ended->has_value());
    return ended->value_or(PlannerCallRecord{});
  }
  // A few polls: the manual timer needs one after each move of the clock.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }
  std::size_t in_flight() { return agent_context_status(transport).value().in_flight; }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  AgentProviderTransport transport;
  ScriptedPlanner planner;
  FakeDecisionLayer decisions;
  nomvel::agentic::agent_protocol::ModelRoute route;
};

struct PlannerCall : ::testing::Test, PlannerSetup {};

// Every refusal before the planning call: its status, nothing handed to the backend, nothing left registered.
TEST(PlannerCallTable, RefusalsBeforeTheCallHandNothingOn) {
  struct Case {
    const char* name;
    std::function<PlannerSetup::Ended(PlannerSetup&, std::vector<AgentCallRegistration>&)> start;
    PlannerCallStatus status;
    PlannerOutcome outcome;
    std::uint64_t request_bytes;
  };
  const auto with_limits = [](auto change) {
    return [change](PlannerSetup& s, auto&) {
      auto limits = good_limits();
      change(limits);
      return s.start(full_request(), limits);
    };
  };
  const std::uint64_t full_bytes = serialize_lead_json(full_request())->size();
  const Case cases[] = {
      {"timeout_seconds 3,601", with_limits([](auto& l) { l.timeout_seconds = 3'601; }), PlannerCallStatus::Failed,
       PlannerOutcome::Failed, full_bytes},
      {"max_workers 5", with_limits([](auto& l) { l.max_workers = 5; }), PlannerCallStatus::Failed,
       PlannerOutcome::Failed, full_bytes},
      {"model_tokens 0", with_limits([](auto& l) { l.model_tokens = 0; }), PlannerCallStatus::Failed,
       PlannerOutcome::Failed, full_bytes},
      {"cost 10,000,001", with_limits([](auto& l) { l.cost_micro_usd = 10'000'001; }), PlannerCallStatus::Failed,
       PlannerOutcome::Failed, full_bytes},
      {"a route output limit equal to model_tokens",
       [](PlannerSetup& s, auto&) { return s.start(full_request(), good_limits(), false, 4'000); },
       PlannerCallStatus::NotAdmitted, PlannerOutcome::NotAdmitted, full_bytes},
      {"a JSON array", [](PlannerSetup& s, auto&) { return s.start(json::array({1, 2})); },
       PlannerCallStatus::Failed, PlannerOutcome::Failed, 5},
      {"an unserialisable request",
       [](PlannerSetup& s, auto&) { return s.start(json{{"input", std::string("\xC3\x28")}}); },
       PlannerCallStatus::Failed, PlannerOutcome::Failed, kUnmeasuredRequestBytes},
      {"a request that arrived as a failure",
       [](PlannerSetup& s, auto&) { return s.start(std::unexpected(std::uint8_t{3})); }, PlannerCallStatus::Failed,
       PlannerOutcome::Failed, kUnmeasuredRequestBytes},
      {"both texts of 131,073 bytes",
       [](PlannerSetup& s, auto&) { return s.start(request_of_length(131'073)); }, PlannerCallStatus::NotAdmitted,
       PlannerOutcome::NotAdmitted, 131'073},
      {"only the unchanged text of 131,073 bytes",
       [](PlannerSetup& s, auto&) {
         auto request = request_of_length(131'073 - std::string(R"(,"stream":true)").size());
         request["stream"] = true;
         return s.start(std::move(request));
       },
       PlannerCallStatus::NotAdmitted, PlannerOutcome::NotAdmitted, 131'073},
      {"four calls in flight",
       [](PlannerSetup& s, std::vector<AgentCallRegistration>& held) {
         for (std::uint8_t i = 10; i < 14; ++i) held.push_back(register_agent_call(s.transport, identity_of(i)).value());
         return s.start(full_request());
       },
       PlannerCallStatus::NotAdmitted, PlannerOutcome::NotAdmitted, full_bytes},
      {"the same identity in flight",
       [](PlannerSetup& s, std::vector<AgentCallRegistration>& held) {
         held.push_back(register_agent_call(s.transport, identity_of(1)).value());
         return s.start(full_request());
       },
       PlannerCallStatus::NotAdmitted, PlannerOutcome::NotAdmitted, full_bytes},
      {"a stopped context",
       [](PlannerSetup& s, auto&) {
         stop_agent_context(s.transport);
         return s.start(full_request());
       },
       PlannerCallStatus::Failed, PlannerOutcome::Failed, full_bytes},
      {"a context cancelled before the call, conservative or not",
       [](PlannerSetup& s, auto&) {
         signal_run_cancellation(s.transport.registry->context_signal());
         return s.start(full_request(), good_limits(), true);
       },
       PlannerCallStatus::Cancelled, PlannerOutcome::Cancelled, full_bytes},
  };
  for (const auto& c : cases) {
    PlannerSetup s;
    std::vector<AgentCallRegistration> held;
    auto done = c.start(s, held);
    const auto record = s.finish(done);
    EXPECT_EQ(record.status, c.status) << c.name;
    EXPECT_EQ(record.outcome, c.outcome) << c.name;
    EXPECT_EQ(record.request_bytes, c.request_bytes) << c.name;
    EXPECT_EQ(record.model_label, "gpt-6-luna") << c.name;
    EXPECT_EQ(record.usage, PlannerUsage{}) << c.name;
    EXPECT_TRUE(s.planner.handed.empty()) << c.name;
    held.clear();
    EXPECT_EQ(s.in_flight(), 0u) << c.name;
  }
}

TEST_F(PlannerCall, TheRequestFailureIsKeptInTheRecord) {
  auto done = start(std::unexpected(std::uint8_t{3}));
  EXPECT_EQ(finish(done).request_failure, std::uint8_t{3});
}

// The backend gets the request without the six members it sets itself, and the request unchanged.
TEST_F(PlannerCall, TheBackendGetsTheStrippedCopyAndTheUnchangedText) {
  auto done = start(full_request());
  planner.answer(PlannerBackendAnswer{R"({"values":[]})", {10, 20}});
  const auto record = finish(done);
  ASSERT_EQ(planner.handed.size(), 1u);
  EXPECT_EQ(planner.handed[0].stripped,
            R"({"input":"Which row holds the invoice total?","model":"gpt-6-luna","text":{"format":{"type":"json_object"}}})");
  EXPECT_EQ(planner.handed[0].request,
            R"({"input":"Which row holds the invoice total?","max_output_tokens":900,"metadata":{"run":"7"},)"
            R"("model":"gpt-6-luna","reasoning":{"effort":"low"},"service_tier":"default","store":false,)"
            R"("stream":true,"text":{"format":{"type":"json_object"}}})");
  EXPECT_EQ(record.request_bytes, planner.handed[0].request.size());
}

TEST_F(PlannerCall, ATextOfExactlyTheBoundIsHandedOn) {
  auto done = start(request_of_length(131'072));
  planner.answer(PlannerBackendAnswer{"{}", {}});
  EXPECT_EQ(finish(done).status, PlannerCallStatus::Answered);
  ASSERT_EQ(planner.handed.size(), 1u);
  EXPECT_EQ(planner.handed[0].request.size(), 131'072u);
}

// Each ending of a call that was handed on: status, outcome and charge; the call held one place while it ran and
// none afterwards.
TEST(PlannerCallTable, OutcomesOfTheCall) {
  const PlannerUsage used{1'200, 3'400};
  const PlannerUsage whole{4'000, 50'000};
  const AgentTransportTimeouts long_total{300s, 5s, 20s};
  struct Case {
    const char* name;
    AgentTransportTimeouts timeouts;
    bool conservative;
    std::function<void(PlannerSetup&)> drive;
    PlannerCallStatus status;
    PlannerOutcome outcome;
    PlannerUsage usage;
  };
  const Case cases[] = {
      {"a good answer", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) { s.planner.answer(PlannerBackendAnswer{R"({"values":[]})", used}); },
       PlannerCallStatus::Answered, PlannerOutcome::Answered, used},
      {"an answer of 262,145 bytes", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) { s.planner.answer(PlannerBackendAnswer{std::string(262'145, ' '), used}); },
       PlannerCallStatus::Refused, PlannerOutcome::Refused, used},
      {"a failed planning call", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) { s.planner.answer(std::unexpected(PlannerBackendFailure{PlannerCallStatus::Failed, used})); },
       PlannerCallStatus::Failed, PlannerOutcome::Failed, used},
      {"a planning call not admitted", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) {
         s.planner.answer(std::unexpected(PlannerBackendFailure{PlannerCallStatus::NotAdmitted, {}}));
       },
       PlannerCallStatus::NotAdmitted, PlannerOutcome::NotAdmitted, PlannerUsage{}},
      {"a planning call failing with another status", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) {
         s.planner.answer(std::unexpected(PlannerBackendFailure{PlannerCallStatus::Answered, {}}));
       },
       PlannerCallStatus::Failed, PlannerOutcome::Failed, PlannerUsage{}},
      {"a planning call that throws", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) {
         s.planner.throws = true;
         s.planner.answer(PlannerBackendAnswer{"{}", used});
       },
       PlannerCallStatus::Failed, PlannerOutcome::Failed, PlannerUsage{}},
      {"a 300-second transport times out at 170 s", long_total, false,
       [&](PlannerSetup& s) {
         s.clock.advance(169'999ms);
         s.settle();
         EXPECT_FALSE(s.planner.abandoned);
         s.clock.advance(1ms);
       },
       PlannerCallStatus::TimedOut, PlannerOutcome::TimedOut, PlannerUsage{}},
      {"a transport of 20 s times out at 20 s", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) { s.clock.advance(20s); }, PlannerCallStatus::TimedOut, PlannerOutcome::TimedOut,
       PlannerUsage{}},
      {"timed out, conservative", long_total, true, [&](PlannerSetup& s) { s.clock.advance(170s); },
       PlannerCallStatus::Failed, PlannerOutcome::TimedOut, whole},
      {"cancelled while waiting", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) { signal_run_cancellation(s.transport.registry->context_signal()); },
       PlannerCallStatus::Cancelled, PlannerOutcome::Cancelled, PlannerUsage{}},
      {"cancelled while waiting, conservative", agent_stand_in::kTestTimeouts, true,
       [&](PlannerSetup& s) { signal_run_cancellation(s.transport.registry->context_signal()); },
       PlannerCallStatus::Failed, PlannerOutcome::Cancelled, whole},
      {"cancellation and answer at once: cancellation first", agent_stand_in::kTestTimeouts, false,
       [&](PlannerSetup& s) {
         s.planner.answer(PlannerBackendAnswer{"{}", used});
         signal_run_cancellation(s.transport.registry->context_signal());
       },
       PlannerCallStatus::Cancelled, PlannerOutcome::Cancelled, PlannerUsage{}},
  };
  for (const auto& c : cases) {
    PlannerSetup s(c.timeouts);
    auto done = s.start(full_request(), good_limits(), c.conservative);
    ASSERT_FALSE(done->has_value()) << c.name;
    EXPECT_EQ(s.planner.in_flight_during, 1u) << c.name;
    c.drive(s);
    const auto record = s.finish(done);
    EXPECT_EQ(record.status, c.status) << c.name;
    EXPECT_EQ(record.outcome, c.outcome) << c.name;
    EXPECT_EQ(record.usage, c.usage) << c.name;
    EXPECT_EQ(record.decision.has_value(), c.status == PlannerCallStatus::Answered) << c.name;
    EXPECT_EQ(s.in_flight(), 0u) << c.name;
    // A call still waiting when the race ended is given up, not left running.
    EXPECT_EQ(s.planner.abandoned, !s.planner.result.has_value()) << c.name;
  }
}

TEST_F(PlannerCall, AnAcceptedAnswerCarriesItsDecisionAndConfidenceCounts) {
  auto done = start(full_request());
  clock.advance(1'234ms);
  planner.answer(PlannerBackendAnswer{
      R"({"values":[{"kind":0,"confidence":0.5},{"kind":0,"confidence":0.97},{"kind":2,"confidence":0.99}]})", {}});
  const auto record = finish(done);
  ASSERT_EQ(record.status, PlannerCallStatus::Answered);
  EXPECT_EQ(record.decision->at("values").size(), 3u);
  AnswerConfidenceCounts expected;
  expected.by_kind[0] = {1, 0, 1, 0};
  expected.by_kind[2] = {0, 0, 0, 1};
  EXPECT_EQ(record.confidence, expected);
  EXPECT_EQ(record.elapsed_ms, 1'234u);
}

TEST_F(PlannerCall, ElapsedMillisecondsSaturate) {
  auto done = start(full_request());
  clock.advance(std::chrono::hours(24 * 60));
  const auto record = finish(done);
  EXPECT_EQ(record.status, PlannerCallStatus::TimedOut);
  EXPECT_EQ(record.elapsed_ms, std::numeric_limits<std::uint32_t>::max());
}

TEST(PlannerBody, SerialisesCompactlyWithinTheBound) {
  EXPECT_EQ(serialize_planner_body(json{{"b", 1}, {"a", {true, nullptr}}}).value(), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(serialize_planner_body(request_of_length(131'072))->size(), 131'072u);
  EXPECT_EQ(serialize_planner_body(request_of_length(131'073)).error(), PlannerBodyFailure::TooLong);
  EXPECT_EQ(serialize_planner_body(json(std::string("\xFF"))).error(), PlannerBodyFailure::Unwritable);
}

}  // namespace planner_call_test
