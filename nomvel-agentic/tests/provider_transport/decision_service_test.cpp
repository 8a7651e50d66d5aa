#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision_service.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/provider_answers.hpp"
#include "provider_transport/cancellation_testing.hpp"
#include "provider_transport/decision_service_steps.hpp"

namespace decision_service_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nomvel::http::testing::BodyFraming;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using provider_answers::json_answer;
using nomvel::http::testing::StandInServer;
using Json = nlohmann::json;
using Limits = nomvel::core::work::runtime::WorkExecutionLimits;

constexpr std::string_view kServiceHost = "decide.nomvel.test";
constexpr std::string_view kServiceUrl = "https://decide.nomvel.test/v1/decide";

const nomvel::http::testing::TestCertificates& service_certificates() {
  static const auto made = nomvel::http::testing::make_test_certificates({std::string(kServiceHost)});
  return made.value();
}

decision::DecisionRequest wall_request() {
  decision::DecisionQuestions questions;
  questions.emplace("wall", decision::NoulQuestion{.instructions = "Is the page a wall?", .criteria = std::nullopt});
  return decision::prepare_decision_request(Json{{"page", "shop"}}, std::move(questions)).value();
}

// The service's answer to `wall_request` with the usage it reports.
std::string service_answer(std::uint64_t input, std::uint64_t output) {
  return Json{{"model", decision::kDecisionModel},
              {"answers", {{"wall", {{"type", "noul"}, {"noul", 0.9}}}}},
              {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}
      .dump();
}


Script refused(int status, std::vector<std::string> retry_after = {}) {
  Script script = json_answer(R"({"error":"busy"})", status);
  for (std::string& value : retry_after) script.headers.emplace_back("retry-after", std::move(value));
  return script;
}

// The decision calls' wait, as they define it: the larger of 250 ms doubled per earlier attempt and the one
// Retry-After in whole seconds; none for a repeated or unreadable one.
std::optional<std::chrono::milliseconds> decision_retry_delay(std::span<const nomvel::http::ResponseField> headers,
                                                              std::uint8_t attempts,
                                                              std::chrono::system_clock::time_point) {
  std::vector<std::string_view> values;
  for (const auto& field : headers) {
    if (nomvel::http::same_field_name(field.name, "retry-after")) values.push_back(field.value);
  }
  std::chrono::milliseconds delay = 250ms * (1 << (attempts - 1));
  if (values.size() > 1) return std::nullopt;
  if (values.size() == 1) {
    std::uint32_t seconds = 0;
    const auto [end, error] = std::from_chars(values[0].data(), values[0].data() + values[0].size(), seconds);
    if (error != std::errc() || end != values[0].data() + values[0].size()) return std::nullopt;
    delay = std::max<std::chrono::milliseconds>(delay, std::chrono::seconds(seconds));
  }
  return delay;
}

Limits good_limits() {
  return Limits{.model_tokens = 81'920, .cost_micro_usd = 2'753, .operations = 1, .timeout_seconds = 60,
                .max_workers = 1};
}

AgentCallIdentity identity_of(std::uint8_t n) {
  AgentCallIdentity identity;
  identity.call_id[0] = n;
  return identity;
}

struct ServiceRig {
  explicit ServiceRig(std::vector<Script> scripts) {
    ManualAsioClock::source = &clock;
    server = std::make_unique<StandInServer>(
        [scripts = std::move(scripts), next = std::size_t{0}](const nomvel::http::testing::SeenRequest&) mutable {
          return scripts.at(std::min(next++, scripts.size() - 1));
        },
        service_certificates());
    std::shared_ptr<nomvel::http::HttpClient> made =
        nomvel::http::HttpClient::create(io.get_executor(), agent_http_client_options(agent_stand_in::kTestTimeouts));
    nomvel::http::testing::route_to_stand_in(*made, *server, {std::string(kServiceHost)},
                                             service_certificates().ca_pem);
    client = std::move(made);
  }
  ~ServiceRig() { ManualAsioClock::source = nullptr; }

  DecisionServiceCall<ManualAsioClock> call(std::string key = "ts-key") {
    return DecisionServiceCall<ManualAsioClock>{
        .request = wall_request(),
        .deadline = ManualAsioClock::now() + 5s,
        .limits = good_limits(),
        .service = DecisionServiceClient{
            .endpoint = nomvel::url::parse(kServiceUrl).value(),
            .client = client,
            .key = std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of(key)),
            .cancellation = client_cancellation},
        .cancellation = call_cancellation,
        .registry = registry,
        .identity = identity_of(1),
        .retry_delay = decision_retry_delay,
        .record = record,
        .results = results};
  }

  void start(DecisionServiceCall<ManualAsioClock> made) {
    asio::co_spawn(io, call_decision_service<ManualTimer>(std::move(made)),
                   [this](std::exception_ptr failure, DecisionServiceOutcome ended) {
                     EXPECT_FALSE(failure);
                     outcome.emplace(std::move(ended));
                   });
  }
  // Runs the io_context until `done` holds, on a bound of real time.
  bool drive(const std::function<bool()>& done) { return agent_stand_in::drive_until(io, done); }
  DecisionServiceOutcome run(DecisionServiceCall<ManualAsioClock> made) {
    start(std::move(made));
    EXPECT_TRUE(drive([this] { return outcome.has_value(); }));
    return outcome.value_or(std::unexpected(DecisionServiceCode::Failed));
  }
  // Runs to the end, moving the manual clock once the call waits to retry. The call is past its first answer and
  // waiting when its finished flag is set with one request seen.
  DecisionServiceOutcome run_with_wait(DecisionServiceCall<ManualAsioClock> made, std::chrono::milliseconds wait) {
    start(std::move(made));
    EXPECT_TRUE(drive([this] { return outcome.has_value() || record->finished.load(); }));
    if (!outcome) {
      settle();
      clock.advance(wait - 1ms);
      settle();
      EXPECT_EQ(server->requests().size(), 1u) << "sent again before its wait was over";
      clock.advance(1ms);
    }
    EXPECT_TRUE(drive([this] { return outcome.has_value(); }));
    return outcome.value_or(std::unexpected(DecisionServiceCode::Failed));
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }
  std::size_t in_flight() { return agent_context_status(*registry).value().in_flight; }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::unique_ptr<StandInServer> server;
  std::shared_ptr<nomvel::http::HttpClient> client;
  std::shared_ptr<AgentCallRegistry> registry = std::make_shared<AgentCallRegistry>();
  std::shared_ptr<RunCancellationSignal> call_cancellation = std::make_shared<RunCancellationSignal>();
  std::shared_ptr<RunCancellationSignal> client_cancellation = std::make_shared<RunCancellationSignal>();
  std::shared_ptr<DecisionServiceCallRecord> record = std::make_shared<DecisionServiceCallRecord>();
  std::shared_ptr<DecisionServiceResults> results = std::make_shared<DecisionServiceResults>();
  std::optional<DecisionServiceOutcome> outcome;
};

struct Reservation {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint64_t cost = 0;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};
Reservation reservation_of(const DecisionServiceResults& results) {
  return {results.reserved_input_units, results.reserved_output_units, results.reserved_cost};
}
constexpr Reservation kWholeReservation{65'536, 16'384, 2'753};
constexpr Reservation kNoReservation{0, 0, 0};

TEST(DecisionService, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(ServiceRig&, DecisionServiceCall<ManualAsioClock>&, std::vector<AgentCallRegistration>&)>
        arrange;
    DecisionServiceCode code;
  };
  const auto limits = [](auto change) {
    return [change](ServiceRig&, DecisionServiceCall<ManualAsioClock>& call, auto&) { change(call.limits); };
  };
  const std::vector<Case> cases = {
      {"a deadline already passed",
       [](ServiceRig&, auto& call, auto&) { call.deadline = ManualAsioClock::now(); },
       DecisionServiceCode::DeadlinePassed},
      {"a passed deadline comes before the limits",
       [](ServiceRig&, auto& call, auto&) {
         call.deadline = ManualAsioClock::now() - 1ms;
         call.limits.model_tokens = 1;
       },
       DecisionServiceCode::DeadlinePassed},
      {"81,919 tokens", limits([](Limits& l) { l.model_tokens = 81'919; }), DecisionServiceCode::OverLimits},
      {"exactly 2,752 cost", limits([](Limits& l) { l.cost_micro_usd = 2'752; }), DecisionServiceCode::OverLimits},
      {"invalid limits", limits([](Limits& l) { l.max_workers = 5; }), DecisionServiceCode::OverLimits},
      {"four calls in flight",
       [](ServiceRig& rig, auto&, std::vector<AgentCallRegistration>& held) {
         for (std::uint8_t i = 10; i < 14; ++i) held.push_back(register_agent_call(rig.registry, identity_of(i)).value());
       },
       DecisionServiceCode::Failed},
      {"the same call in flight",
       [](ServiceRig& rig, auto&, std::vector<AgentCallRegistration>& held) {
         held.push_back(register_agent_call(rig.registry, identity_of(1)).value());
       },
       DecisionServiceCode::Failed},
      {"a stopped context", [](ServiceRig& rig, auto&, auto&) { stop_agent_context(*rig.registry); },
       DecisionServiceCode::Failed},
      {"a key that is no header value",
       [](ServiceRig& rig, auto& call, auto&) { call = rig.call("ts-\nkey"); }, DecisionServiceCode::Unauthorized},
      {"no key", [](ServiceRig&, auto& call, auto&) { call.service.key.reset(); }, DecisionServiceCode::Unauthorized},
      {"the call cancelled",
       [](ServiceRig& rig, auto&, auto&) { signal_run_cancellation(*rig.call_cancellation); },
       DecisionServiceCode::Cancelled},
      {"the service's client cancelled",
       [](ServiceRig& rig, auto&, auto&) { signal_run_cancellation(*rig.client_cancellation); },
       DecisionServiceCode::Cancelled},
      {"an unusable signal beside a cancelled one",
       [](ServiceRig& rig, auto&, auto&) {
         signal_run_cancellation(*rig.call_cancellation);
         RunCancellationSignalTesting::poison(*rig.client_cancellation);
       },
       DecisionServiceCode::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig({json_answer(service_answer(10, 1))});
    auto call = rig.call();
    std::vector<AgentCallRegistration> held;
    c.arrange(rig, call, held);
    EXPECT_EQ(rig.run(std::move(call)).error(), c.code);
    EXPECT_TRUE(rig.server->requests().empty());
    EXPECT_FALSE(rig.results->attempts.has_value());
    EXPECT_FALSE(rig.results->status.has_value());
    EXPECT_FALSE(rig.record->in_flight.load());
    EXPECT_EQ(reservation_of(*rig.results), kNoReservation);
    EXPECT_EQ(rig.in_flight(), held.size()) << "the refused call kept its place";
  }
}

TEST(DecisionService, AnAnsweredCallSendsTheRequestAndSettlesOnTheReportedUsage) {
  ServiceRig rig({json_answer(service_answer(1'001, 7))});
  const auto outcome = rig.run(rig.call("ts-key"));
  ASSERT_TRUE(outcome.has_value());
  const auto* wall = std::get_if<decision::AnsweredOutcome>(&outcome->outcomes.at("wall"));
  ASSERT_NE(wall, nullptr);
  EXPECT_EQ(std::get<decision::NoulAnswer>(wall->answer).noul, 0.9);
  // 1,001 × 42 / 1,000 = 42.042: the fraction counts as one more.
  EXPECT_EQ(reservation_of(*rig.results), (Reservation{1'001, 7, 43}));
  EXPECT_EQ(rig.results->reported_input_units, 1'001u);
  EXPECT_EQ(rig.results->status, 200);
  EXPECT_EQ(rig.results->attempts, 1);
  EXPECT_TRUE(rig.record->in_flight.load());
  EXPECT_TRUE(rig.record->finished.load());
  EXPECT_EQ(rig.in_flight(), 0u);

  const auto requests = rig.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/decide");
  EXPECT_EQ(requests[0].body, decision::write_decision_request(wall_request()).value());
  const std::pair<const char*, const char*> expected[] = {{"content-type", "application/json"},
                                                          {"accept", "application/json"},
                                                          {"accept-encoding", "identity"},
                                                          {"cache-control", "no-store"},
                                                          {"authorization", "Bearer ts-key"},
                                                          {"user-agent", "Nomvel-Agent-Browser/0.1"}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(requests[0].values(name), std::vector<std::string>{value}) << name;
  }
}

TEST(DecisionService, EachAnswerAndWhatItLeavesReserved) {
  Script oversized_chunked = json_answer(std::string(262'145, ' '));
  oversized_chunked.framing = BodyFraming::Chunked;
  oversized_chunked.body = nomvel::http::testing::pieces_of(std::string(262'145, ' '), 65'536);
  Script announced_oversized = json_answer(std::string(262'145, ' '));
  Script cut = json_answer(service_answer(10, 1));
  cut.cut_after = 8;
  Script no_head;
  no_head.close_before_head = true;
  Script plain_text = json_answer(service_answer(10, 1));
  plain_text.headers = {{"content-type", "text/plain"}};
  Script gzip = json_answer(service_answer(10, 1));
  gzip.headers.emplace_back("content-encoding", "gzip");

  struct Case {
    const char* name;
    Script script;
    std::optional<DecisionServiceCode> code;  // none: answered
    std::optional<std::uint16_t> status;
    Reservation left;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"65,536 input units reported", json_answer(service_answer(65'536, 16'384)), std::nullopt, 200,
       {65'536, 16'384, 2'753}, true},
      {"65,537 input units reported", json_answer(service_answer(65'537, 1)), DecisionServiceCode::OverLimits, 200,
       kWholeReservation, false},
      {"16,385 output units reported", json_answer(service_answer(1, 16'385)), DecisionServiceCode::OverLimits, 200,
       kWholeReservation, false},
      {"262,145 bytes of answer", oversized_chunked, DecisionServiceCode::OverLimits, 200, kWholeReservation, false},
      {"a length of 262,145 announced", announced_oversized, DecisionServiceCode::Unreadable, 200, kWholeReservation,
       false},
      {"another content type", plain_text, DecisionServiceCode::Unreadable, 200, kWholeReservation, false},
      {"an encoded answer", gzip, DecisionServiceCode::Unreadable, 200, kWholeReservation, false},
      {"an answer of another form", json_answer(R"({"answers":{}})"), DecisionServiceCode::Unreadable, 200,
       kWholeReservation, false},
      {"an answer cut short", cut, DecisionServiceCode::Failed, 200, kWholeReservation, false},
      {"no answer at all", no_head, DecisionServiceCode::Failed, std::nullopt, kWholeReservation, false},
      {"401", refused(401), DecisionServiceCode::Unauthorized, 401, kNoReservation, true},
      {"422", refused(422), DecisionServiceCode::Unwritable, 422, kNoReservation, true},
      {"500", refused(500), DecisionServiceCode::Failed, 500, kWholeReservation, false},
      {"403", refused(403), DecisionServiceCode::Failed, 403, kWholeReservation, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig({c.script});
    const auto outcome = rig.run(rig.call());
    if (c.code) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.code);
    } else {
      EXPECT_TRUE(outcome.has_value());
    }
    EXPECT_EQ(rig.results->status, c.status);
    EXPECT_EQ(reservation_of(*rig.results), c.left);
    EXPECT_EQ(rig.record->finished.load(), c.finished);
    EXPECT_TRUE(rig.record->in_flight.load());
    EXPECT_EQ(rig.results->attempts, 1);
    EXPECT_EQ(rig.results->reported_input_units.has_value(), !c.code.has_value());
    EXPECT_EQ(rig.server->requests().size(), 1u);
    EXPECT_EQ(rig.in_flight(), 0u);
  }
}

TEST(DecisionService, OneRetryAfterRateLimitingOrOverloadOnTheFirstAttempt) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::chrono::milliseconds wait;  // zero: no retry is waited for
    std::optional<DecisionServiceCode> code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"429, then answered", {refused(429, {"1"}), json_answer(service_answer(10, 1))}, 1'000ms, std::nullopt, 2},
      {"429 twice", {refused(429, {"1"}), refused(429, {"1"})}, 1'000ms, DecisionServiceCode::RateLimited, 2},
      {"529 twice", {refused(529, {"1"}), refused(529, {"1"})}, 1'000ms, DecisionServiceCode::Overloaded, 2},
      {"529, then 429", {refused(529, {"1"}), refused(429, {"1"})}, 1'000ms, DecisionServiceCode::RateLimited, 2},
      {"429 without Retry-After waits 250 ms", {refused(429), json_answer(service_answer(10, 1))}, 250ms, std::nullopt,
       2},
      {"429 with two Retry-After fields", {refused(429, {"1", "1"})}, 0ms, DecisionServiceCode::RateLimited, 1},
      {"529 with an unreadable Retry-After", {refused(529, {"soon"})}, 0ms, DecisionServiceCode::Overloaded, 1},
      {"a wait that ends at the deadline", {refused(429, {"5"})}, 0ms, DecisionServiceCode::RateLimited, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig(c.scripts);
    const auto outcome = c.wait > 0ms ? rig.run_with_wait(rig.call(), c.wait) : rig.run(rig.call());
    if (c.code) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.code);
      EXPECT_EQ(reservation_of(*rig.results), kNoReservation);
    } else {
      EXPECT_TRUE(outcome.has_value());
      EXPECT_EQ(reservation_of(*rig.results), (Reservation{10, 1, 1}));
      EXPECT_EQ(rig.results->status, 200);
    }
    EXPECT_TRUE(rig.record->finished.load());
    EXPECT_EQ(rig.results->attempts, static_cast<std::uint8_t>(c.requests));
    EXPECT_EQ(rig.server->requests().size(), c.requests);
    EXPECT_EQ(rig.in_flight(), 0u);
  }
}

TEST(DecisionService, ACancellationDuringTheWaitStopsTheRetry) {
  ServiceRig rig({refused(429, {"1"}), json_answer(service_answer(10, 1))});
  rig.start(rig.call());
  ASSERT_TRUE(rig.drive([&] { return rig.record->finished.load(); }));
  rig.settle();
  // Held while it waits: the wait is part of the call.
  EXPECT_EQ(rig.in_flight(), 1u);
  signal_run_cancellation(*rig.call_cancellation);
  rig.clock.advance(1s);
  ASSERT_TRUE(rig.drive([&] { return rig.outcome.has_value(); }));
  EXPECT_EQ(rig.outcome->error(), DecisionServiceCode::Cancelled);
  EXPECT_EQ(rig.server->requests().size(), 1u);
  // The retry cleared the first answer's status before it looked at the signals.
  EXPECT_FALSE(rig.results->status.has_value());
  EXPECT_FALSE(rig.record->finished.load());
  EXPECT_EQ(rig.in_flight(), 0u);
}

// ---- Search-source relevance ---------------------------------------------------------------------------------------

decision::QuestionOutcome proposition(double probability) {
  return decision::AnsweredOutcome{.answer = decision::NoulAnswer{probability}, .digest = {}};
}

struct ScriptedRelevance final : SourceRelevanceDecisions {
  std::optional<std::vector<std::string>> keys;
  std::optional<decision::DecisionOutcomes> answer;
  int calls = 0;

  std::optional<SourceRelevanceQuestion> judge_search_source() override {
    if (!keys) return std::nullopt;
    decision::DecisionQuestions questions;
    questions.emplace("source_1", decision::NoulQuestion{.instructions = "Relevant?", .criteria = std::nullopt});
    return SourceRelevanceQuestion{decision::prepare_decision_request(Json{{"q", "x"}}, std::move(questions)).value(),
                                   *keys};
  }
  asio::awaitable<std::optional<decision::DecisionOutcomes>> call_decision_model(
      const decision::DecisionRequest&) override {
    ++calls;
    co_return answer;
  }
};

TEST(SourceRelevance, ScoresAboveOneHalfInOrderAndUnreadableKeysFail) {
  using Numbers = std::vector<std::uint16_t>;
  const decision::DecisionOutcomes answer = {
      {"source_1", proposition(0.5)},
      {"source_2", proposition(0.51)},
      {"source_3", proposition(0.8)},
      {"source_7", proposition(0.8)},
      {"source_12", proposition(0.9)},
      {"source_4", decision::AnsweredOutcome{.answer = decision::ScoreAnswer{.score = 3, .confidence = 0.9, .probabilities = {}, .legend = {}},
                                             .digest = {}}},
      {"source_5", decision::MissingOutcome{}},
      {"source_6", decision::InvalidOutcome{}},
      {"source_65535", proposition(0.6)},
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> keys;
    std::optional<decision::DecisionOutcomes> answer;
    std::expected<Numbers, SourceRelevanceFailure> result;
    int calls;
  };
  const std::vector<Case> cases = {
      {"0.5 is not relevant, 0.51 is", std::vector<std::string>{"source_1", "source_2"}, answer, Numbers{2}, 1},
      {"equal scores by number, whatever the offered order",
       std::vector<std::string>{"source_7", "source_12", "source_3"}, answer, Numbers{12, 3, 7}, 1},
      {"a score level, a missing, an invalid and an unanswered key count for nothing",
       std::vector<std::string>{"source_4", "source_5", "source_6", "source_8"}, answer, Numbers{}, 1},
      {"the largest number", std::vector<std::string>{"source_65535"}, answer, Numbers{65'535}, 1},
      {"source_x", std::vector<std::string>{"source_2", "source_x"}, answer,
       std::unexpected(SourceRelevanceFailure::UnreadableKey), 0},
      {"a number above 65,535", std::vector<std::string>{"source_65536"}, answer,
       std::unexpected(SourceRelevanceFailure::UnreadableKey), 0},
      {"a second spelling of a number", std::vector<std::string>{"source_02"}, answer,
       std::unexpected(SourceRelevanceFailure::UnreadableKey), 0},
      {"a sign", std::vector<std::string>{"source_+2"}, answer, std::unexpected(SourceRelevanceFailure::UnreadableKey),
       0},
      {"no question", std::nullopt, answer, std::unexpected(SourceRelevanceFailure::DecisionFailed), 0},
      {"a failed decision", std::vector<std::string>{"source_2"}, std::nullopt,
       std::unexpected(SourceRelevanceFailure::DecisionFailed), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedRelevance decisions;
    decisions.keys = c.keys;
    decisions.answer = c.answer;
    EXPECT_EQ(agent_stand_in::run_to_end(io, read_source_relevance(decisions)), c.result);
    EXPECT_EQ(decisions.calls, c.calls);
  }
}

}  // namespace decision_service_test
