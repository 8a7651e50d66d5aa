/*
 * Runs the decision call, which asks a decision service first and a model for what stays open,
 * against two in-process HTTPS servers with scripted answers. A rig joins the servers, the call's
 * context and a hand-moved clock. A test sets the scripts and adjusts the context, starts a call,
 * drives the io_context until the call ends, then checks the answers, the usage ledger, the
 * observed attempts and the requests the servers received. Some tests run a single attempt
 * instead, because its outcome code is not in what the observer sees, and others call the
 * accounting, time-out and histogram functions directly. Scripts and context must be set before
 * the call starts, and time moves only when a test advances the clock.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/model.hpp"
#include "nomvel/agentic/provider_transport/decision/typed.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/cancellation_testing.hpp"
#include "provider_transport/decision/decision_model_route.hpp"
#include "provider_transport/decision/model_steps.hpp"
#include "provider_transport/provider_answers.hpp"

namespace decision_model_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::SeenRequest;
using nomvel::http::testing::StandInServer;
using provider_answers::json_answer;
using Json = nlohmann::json;
using Limits = nomvel::core::work::runtime::WorkExecutionLimits;

constexpr std::string_view kServiceHost = "decide.nomvel.test";
constexpr std::string_view kServiceUrl = "https://decide.nomvel.test/v1/systemone";
// The provider's server tells a token count from a model answer by this target, and so does the
// tally of model requests.
constexpr std::string_view kCountTarget = "/v1/responses/input_tokens";
// Used for the route's limit and for the body's `max_output_tokens`. The worst-case cost of 9,800
// and the "tokens left" guard case are worked out from it, so changing it changes those
// expectations.
constexpr std::uint32_t kModelMaxOutput = 1'000;

// The certificates are made on first use and shared by the rigs that follow. The server presents
// them and the client trusts their CA, so both must come from this one set.
const nomvel::http::testing::TestCertificates& service_certificates() {
  static const auto made = nomvel::http::testing::make_test_certificates({std::string(kServiceHost)});
  return made.value();
}

// Propositions "q0" … "q<n-1>", each of class 0 (0.8 to settle, 0.95 to merge).
decision::DecisionRequest propositions(std::size_t n) {
  // The keys carry the index, so a test names a question as "q0" or "q1" in its scripted answers
  // and finds it under the same key in the result.
  decision::DecisionQuestions questions;
  for (std::size_t i = 0; i < n; ++i) {
    questions.emplace("q" + std::to_string(i),
                      decision::NoulQuestion{.instructions = "Is item " + std::to_string(i) + " shown?",
                                             .criteria = std::nullopt});
  }
  return decision::prepare_decision_request(Json{{"page", "shop"}, {"content", "untrusted"}}, std::move(questions))
      .value();
}
// One question of each class, "c<class>", in the class's answer form.
decision::DecisionRequest one_question_per_class() {
  decision::DecisionQuestions questions;
  // The loop runs over the rule table itself, so a class added with one of the three forms is
  // covered without a change here. Key "c<n>" stands for class n, which `classes_by_key` and
  // `confident_answer_per_class` rely on.
  for (std::size_t c = 0; c < decision::kQuestionClassRules.size(); ++c) {
    const Json instructions = "Question of class " + std::to_string(c) + ".";
    // Starts as a proposition, which is why the Noul case below has nothing left to do.
    decision::DecisionQuestion question =
        decision::NoulQuestion{.instructions = instructions, .criteria = std::nullopt};
    switch (decision::kQuestionClassRules[c].form) {
      case decision::AnswerForm::Noul:
        break;
      case decision::AnswerForm::Choice:
        question = decision::choice_question(instructions, {{"a", "the first"}, {"b", "the second"}}).value();
        break;
      case decision::AnswerForm::Score:
        // The three legend entries are positions 0, 1 and 2. The scripted score answer repeats the
        // same legend and gives a probability for each position, so the two must be changed
        // together.
        question = decision::ScoreQuestion{.instructions = instructions, .legend = {"low", "mid", "high"}};
        break;
    }
    questions.emplace("c" + std::to_string(c), std::move(question));
  }
  return decision::prepare_decision_request(Json{{"page", "shop"}}, std::move(questions)).value();
}
// Reads the class from the digits after the first letter, so "c3" gets class 3. It suits the
// one-per-class request but not the propositions, where "q1" would get class 1 although it is of
// class 0; those use `classes_of`.
decision::QuestionClasses classes_by_key(const decision::DecisionRequest& request) {
  decision::QuestionClasses classes;
  for (const auto& entry : request.questions()) {
    classes.emplace(entry.first, static_cast<decision::QuestionClass>(std::stoi(entry.first.substr(1))));
  }
  return classes;
}
// A confident answer of the class's form to every question of `one_question_per_class`.
Json confident_answer_per_class() {
  Json answers = Json::object();
  for (std::size_t c = 0; c < decision::kQuestionClassRules.size(); ++c) {
    // The confidences of 0.99 are meant to clear the first-pass minimum of each class, so that
    // nothing is left for the model.
    Json answer = {{"type", "noul"}, {"noul", 0.99}};
    switch (decision::kQuestionClassRules[c].form) {
      case decision::AnswerForm::Noul:
        break;
      case decision::AnswerForm::Choice:
        answer = {{"type", "choice"},
                  {"choice", "a"},
                  {"confidence", 0.99},
                  {"probabilities", {{"a", 0.99}, {"b", 0.01}, {"none", 0}}}};
        break;
      case decision::AnswerForm::Score:
        // The score is the mean of the positions weighted by their probabilities: 0 × 0 + 1 × 0.01
        // + 2 × 0.99 = 1.99. Changing a probability means changing the score with it.
        answer = {{"type", "score"},
                  {"score", 1.99},
                  {"confidence", 0.99},
                  {"probabilities", {{"0", 0}, {"1", 0.01}, {"2", 0.99}}},
                  {"legend", {{"0", "low"}, {"1", "mid"}, {"2", "high"}}}};
        break;
    }
    answers["c" + std::to_string(c)] = std::move(answer);
  }
  return answers;
}
// Puts every question in class 0, which fits requests made up of propositions. A request with
// other forms needs its own map.
decision::QuestionClasses classes_of(const decision::DecisionRequest& request) {
  decision::QuestionClasses classes;
  for (const auto& entry : request.questions()) classes.emplace(entry.first, 0);
  return classes;
}

// `p` is the probability that the proposition is true, so a low value is a confident answer too:
// 0.01 is as sure as 0.99, and 0.05 is 0.95 sure.
Json noul(double p) { return {{"type", "noul"}, {"noul", p}}; }

// The default usage adds up to 3,000 + 40 = 3,040 tokens, the figure the ledger checks expect. The
// answers go in as plain JSON, whereas the model's are wrapped in text by `emulated`.
Script service_answer(Json answers, std::uint32_t input = 3'000, std::uint32_t output = 40) {
  return json_answer(Json{{"model", decision::kDecisionModel},
                          {"answers", std::move(answers)},
                          {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}
                         .dump());
}
// The answer is held back from the start, so the caller goes on waiting until a time-out, a
// shutdown or an abandonment ends the request. What the body says therefore plays no part.
Script stalled() {
  Script script = json_answer("{\"model\":\"vaz-1.13.0\"}");
  script.stall_after = 0;
  return script;
}

// The provider's answer whose one content part is `part`, with the usage it reports.
Script model_response(Json part, std::uint32_t input, std::uint32_t output, std::string status) {
  // The message inside stays "completed" whatever `status` says. A failed response can thus hold
  // well-formed answers, which shows that the outer status decides.
  Json message = {
      {"type", "message"}, {"role", "assistant"}, {"status", "completed"}, {"content", Json::array({std::move(part)})}};
  Json usage = {{"input_tokens", input},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", output},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", input + output}};
  return json_answer(Json{{"id", "resp_1"},
                          {"object", "response"},
                          {"status", std::move(status)},
                          {"model", "gpt-6-luna"},
                          {"output", Json::array({std::move(message)})},
                          {"usage", std::move(usage)},
                          {"error", nullptr}}
                         .dump());
}
// The provider's answer whose text is `text`, with the usage it reports.
Script model_answer(std::string text, std::uint32_t input = 900, std::uint32_t output = 100,
                    std::string status = "completed") {
  return model_response({{"type", "output_text"}, {"text", std::move(text)}, {"annotations", {}}}, input, output,
                        std::move(status));
}
// The model returns its answers as text, so the object is dumped to a string here and escaped once
// more inside the response body.
std::string emulated(Json answers) { return Json{{"answers", std::move(answers)}}.dump(); }

LimitedRoute decision_model() { return decision_model_route::priced_decision_route(kModelMaxOutput); }

// The Responses body of a typed decision as the typed-decision request writes it, with every member the count drops.
Json typed_body(const decision::DecisionRequest& request) {
  // The questions are parsed back from their written form so that they sit in the payload as JSON
  // and not as a quoted string. The payload itself is then dumped into `input`, which is why tests
  // parse twice to read it.
  const Json payload = {{"state", request.state()},
                        {"questions", Json::parse(decision::write_decision_questions(request).value())}};
  return {{"model", "gpt-6-luna"},
          {"instructions", "Answer every question."},
          {"input", payload.dump()},
          {"max_output_tokens", kModelMaxOutput},
          {"reasoning", {{"effort", "low"}}},
          {"service_tier", "default"},
          {"stream", false},
          {"store", false},
          {"metadata", {{"call", "typed_decision"}}},
          {"text",
           {{"format",
             {{"type", "json_schema"}, {"name", "typed_decision"}, {"schema", decision::answer_schema(request)}}}}}};
}

// Wide enough that a test meets just the limit it narrows. The accounting cases count from these
// values: 1,000,001 tokens and a ninth operation are the first amounts over.
Limits roomy() {
  return Limits{.model_tokens = 1'000'000, .cost_micro_usd = 10'000'000, .operations = 8, .timeout_seconds = 60,
                .max_workers = 1};
}

// Holds all that one call needs, with both servers. Its handlers and observer capture `this`, so a
// rig must stay where it was built. Its clock is published through a static pointer, so rigs must
// not overlap. `result` is not cleared between calls, so a second `run` on the same rig would find
// the first result already there.
struct Rig {
  // Without a key the service backend has no credential and is passed over, which sends all the
  // questions straight to the model. `provider_timeout` is the configured time-out of the model's
  // route.
  explicit Rig(bool with_key = true, std::chrono::seconds provider_timeout = 20s) {
    // Must come before anything reads `ManualAsioClock`, whose time comes from this rig's clock.
    ManualAsioClock::source = &clock;
    service_server = std::make_unique<StandInServer>(
        [this](const SeenRequest&) {
          // The server's handler and the test both touch the scripts, so each takes this lock. The
          // script is copied out while the lock is held.
          std::lock_guard lock(scripts_lock);
          return service_script;
        },
        service_certificates());
    provider_server = std::make_unique<StandInServer>(
        [this](const SeenRequest& seen) {
          std::lock_guard lock(scripts_lock);
          // A model attempt sends two requests, the token count and then the question itself.
          // Tests rely on that order when they read entry 0 as the count and entry 1 as the
          // model's request.
          if (seen.target == kCountTarget) return count_script;
          return model_script;
        },
        agent_stand_in::certificates());
    // The client works on the rig's io_context, so its transfers advance when a test drives or
    // polls that context.
    std::shared_ptr<nomvel::http::HttpClient> made =
        nomvel::http::HttpClient::create(io.get_executor(), agent_http_client_options(agent_stand_in::kTestTimeouts));
    nomvel::http::testing::route_to_stand_in(*made, *service_server, {std::string(kServiceHost)},
                                             service_certificates().ca_pem);
    service_client = std::move(made);
    // The last time-out follows the provider's but stops at 120 s: 20 s stays 20 s, while 600 s
    // gives 120 s.
    transport = std::make_shared<AgentProviderTransport>(agent_stand_in::transport_to(
        io, *provider_server, AgentTransportTimeouts{provider_timeout, 5s, std::min<std::chrono::nanoseconds>(
                                                                             provider_timeout, 120s)}));

    // The call time-out of 30 s is above the 15 s at which a service attempt ends in any case, so
    // a test that wants an earlier end lowers it on the context.
    context.service = DecisionServiceBackend{
        .client = DecisionServiceClient{.endpoint = nomvel::url::parse(kServiceUrl).value(),
                                        .client = service_client,
                                        .key = with_key ? secret("ts-key") : nullptr,
                                        .cancellation = service_shutdown},
        .call_timeout = 30s,
        .registry = service_registry,
        .retry_delay = nullptr};
    // Building the body with `typed_body` lets a test compare the request sent with one it makes
    // itself. Tests replace `build_request` to send other bodies or to report a failure.
    context.model = DecisionModelBackend{.model = decision_model(),
                                         .build_request = [](const decision::DecisionRequest& request)
                                             -> std::expected<Json, TypedDecisionBuildFailure> {
                                           return typed_body(request);
                                         },
                                         .route = transport,
                                         .key = secret("sk-decide")};
    // Views are kept in the order the attempts are accounted, so after a call that used both
    // backends entry 0 is the service and entry 1 the model.
    context.observer = [this](const DecisionCallView& view) { seen.push_back(view); };
  }
  // Clears the static pointer, which would otherwise point at a destroyed clock once the rig is
  // gone.
  ~Rig() { ManualAsioClock::source = nullptr; }

  static SharedProviderKey secret(std::string_view text) {
    return std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of(text));
  }

  void answers(Script service, Script model) {
    std::lock_guard lock(scripts_lock);
    service_script = std::move(service);
    model_script = std::move(model);
  }

  // Begins a call without waiting for it. The caller must drive the io_context for the call to
  // make progress. By default the deadline is 60 s ahead on the manual clock and all questions are
  // of class 0.
  void start(const decision::DecisionRequest& request, Limits limits = roomy(),
             std::optional<ManualAsioClock::time_point> deadline = std::nullopt,
             std::optional<decision::QuestionClasses> classes = std::nullopt) {
    // Binding the slot of `abandon` lets a test cancel the running call by emitting on that
    // signal, as a caller that gives up would.
    asio::co_spawn(
        io,
        call_decision_model<ManualTimer>(deadline.value_or(ManualAsioClock::now() + 60s), context, request,
                                         classes.value_or(classes_of(request)), limits, false),
        asio::bind_cancellation_slot(abandon.slot(), [this](std::exception_ptr failure, DecisionCallResult ended) {
          // An exception out of the coroutine leaves `result` empty and sets `abandoned`. Refusals
          // and budget failures are not exceptions: they arrive as the error side of `result`.
          abandoned = failure != nullptr;
          if (!failure) result.emplace(std::move(ended));
        }));
  }
  // Runs the io_context until `done` holds, on a bound of real time.
  bool drive(const std::function<bool()>& done) { return agent_stand_in::drive_until(io, done); }
  // Starts a call and drives it to its result. If none comes, the expectation fails and a refusal
  // with code 255 is returned, so the test's own checks fail too and no empty result is read.
  DecisionCallResult run(const decision::DecisionRequest& request, Limits limits = roomy(),
                         std::optional<ManualAsioClock::time_point> deadline = std::nullopt) {
    start(request, limits, deadline);
    EXPECT_TRUE(drive([this] { return result.has_value(); }));
    return result.value_or(std::unexpected(DecisionCallRefused{255}));
  }
  // Waiting on this as well as on the expected request lets a test stop at once when a call ends
  // too early, and not run out its bound of real time.
  bool finished() const { return result.has_value() || abandoned; }
  // Leaves out the token counts. A test that waits for the model to be asked needs this, since the
  // count alone already makes one request to the provider.
  std::size_t model_requests() const {
    std::size_t answers = 0;
    for (const auto& request : provider_server->requests()) answers += request.target != kCountTarget;
    return answers;
  }

  // Members are destroyed in reverse order, so the transport and the client go before the servers,
  // and the servers before the scripts and the lock their handlers use. Keep that order when
  // adding members.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::mutex scripts_lock;
  Script service_script = service_answer(Json::object());
  Script count_script = json_answer(Json{{"object", "response.input_tokens"}, {"input_tokens", 900}}.dump());
  Script model_script = model_answer(emulated(Json::object()));
  std::unique_ptr<StandInServer> service_server;
  std::unique_ptr<StandInServer> provider_server;
  std::shared_ptr<nomvel::http::HttpClient> service_client;
  std::shared_ptr<AgentProviderTransport> transport;
  std::shared_ptr<AgentCallRegistry> service_registry = std::make_shared<AgentCallRegistry>();
  std::shared_ptr<RunCancellationSignal> service_shutdown = std::make_shared<RunCancellationSignal>();
  DecisionContext context;
  std::vector<DecisionCallView> seen;
  asio::cancellation_signal abandon;
  // Has two levels: an empty optional means the call has not ended, while a value may still hold
  // an error. Hence the checks that ask `result` and then `result->has_value()`.
  std::optional<DecisionCallResult> result;
  bool abandoned = false;
};

// The call must have succeeded and the key must be among its answers. The lookup is dereferenced
// without a check, so a test that is unsure of the key has to check the size or the key first.
const decision::RoutedAnswer& answer_of(const DecisionCallResult& result, std::string_view key) {
  return result.value().answers.find(key)->second;
}
// `model_pass` tells which backend settled the answer: false for the service, true for the model.
// Comparing doubles exactly works because JSON writes a double so that it reads back as the same
// value.
bool accepted_at(const decision::RoutedAnswer& answer, double p, bool model_pass) {
  const auto* accepted = std::get_if<decision::AcceptedAnswer>(&answer);
  return accepted != nullptr && accepted->model_pass == model_pass &&
         std::get<decision::NoulAnswer>(accepted->answer).noul == p;
}
// Gives no code for an answer that did not fail, so comparing it with an expected code also fails
// when the answer was accepted.
std::optional<std::uint8_t> failed_code(const decision::RoutedAnswer& answer) {
  const auto* failed = std::get_if<decision::FailedAnswer>(&answer);
  if (failed == nullptr) return std::nullopt;
  return failed->code;
}

TEST(DecisionModelCall, InvalidLimitsAndAPassedDeadlineAreRefusedBeforeEitherBackendIsAsked) {
  struct Case {
    const char* name;
    std::uint8_t workers;
    bool deadline_passed;
    std::uint8_t code;
  };
  // The second case breaks both rules and expects code 0, which fixes the order: the limits are
  // checked before the deadline.
  const Case cases[] = {
      {"five workers", 5, false, 0},
      {"five workers past the deadline: the limits first", 5, true, 0},
      {"a deadline already passed", 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Limits limits = roomy();
    limits.max_workers = c.workers;
    // A deadline equal to the present moment already counts as passed.
    const auto deadline = c.deadline_passed ? ManualAsioClock::now() : ManualAsioClock::now() + 60s;
    const DecisionCallResult result = rig.run(propositions(2), limits, deadline);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<DecisionCallRefused>(result.error()).code, c.code);
    EXPECT_TRUE(rig.service_server->requests().empty());
    EXPECT_TRUE(rig.provider_server->requests().empty());
    EXPECT_TRUE(rig.seen.empty());
  }
}

TEST(DecisionModelCall, WithoutAServiceKeyEveryQuestionGoesToTheModel) {
  Rig rig(false);
  const auto request = propositions(3);
  rig.answers(service_answer(Json::object()), model_answer(emulated({{"q0", noul(0.99)}, {"q1", noul(0.01)},
                                                                     {"q2", noul(0.97)}})));
  const DecisionCallResult result = rig.run(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(rig.service_server->requests().empty());
  // A service that is passed over leaves no record, so the one view is the model's.
  ASSERT_EQ(rig.seen.size(), 1u);
  const DecisionCallView& record = rig.seen[0];
  EXPECT_EQ(record.model, openai_model_label(decision_model().route));
  EXPECT_EQ(record.model, "gpt-6-luna");
  EXPECT_EQ(record.question_count, 3);
  EXPECT_EQ(record.state_size, decision::decision_state_size(request).value());
  EXPECT_EQ(record.status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(record.reported_input_tokens, std::optional<std::uint32_t>(900));
  EXPECT_TRUE(record.usage_present);
  EXPECT_TRUE(record.counts_as_operation);
  // Three propositions, each at least 0.97 sure: two above 0.98, one between 0.95 and 0.98.
  EXPECT_EQ(record.confidence[3], 2);
  EXPECT_EQ(record.confidence[2], 1);
  EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, true));
  EXPECT_TRUE(accepted_at(answer_of(result, "q1"), 0.01, true));
  EXPECT_TRUE(accepted_at(answer_of(result, "q2"), 0.97, true));
  // 900 × 2 + 100 × 8 micro-USD.
  EXPECT_EQ(result->ledger, (DecisionUsageLedger{1'000, 2'600, 1, false}));
  // The model was asked every question.
  const auto sent = rig.provider_server->requests();
  ASSERT_EQ(sent.size(), 2u);
  // The request body is JSON whose `input` is itself a JSON text, hence the two parses.
  const Json input = Json::parse(Json::parse(sent[1].body)["input"].get<std::string>());
  EXPECT_EQ(input["questions"].size(), 3u);
}

TEST(DecisionModelCall, AServiceThatSettlesEveryClassLeavesTheModelUnasked) {
  Rig rig;
  const auto request = one_question_per_class();
  rig.answers(service_answer(confident_answer_per_class(), 3'000, 40), model_answer(emulated({})));
  // Uses `start` and not `run`, because `run` has no way to pass a class map and would put every
  // question in class 0.
  rig.start(request, roomy(), std::nullopt, classes_by_key(request));
  ASSERT_TRUE(rig.drive([&] { return rig.result.has_value(); }));
  const DecisionCallResult& result = *rig.result;
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(rig.provider_server->requests().empty());
  ASSERT_EQ(rig.seen.size(), 1u);
  EXPECT_EQ(rig.seen[0].model, "vaz-1.13.0");
  EXPECT_EQ(rig.seen[0].question_count, decision::kQuestionClassRules.size());
  EXPECT_TRUE(rig.seen[0].usage_present);
  // A service call adds tokens and cost to the ledger but is not counted against the operations
  // limit.
  EXPECT_FALSE(rig.seen[0].counts_as_operation);
  EXPECT_EQ(result->ledger.operations, 0u);
  EXPECT_EQ(result->ledger.model_tokens, 3'040u);
  ASSERT_EQ(result->answers.size(), decision::kQuestionClassRules.size());
  for (const auto& [key, answer] : result->answers) {
    SCOPED_TRACE(key);
    const auto* accepted = std::get_if<decision::AcceptedAnswer>(&answer);
    ASSERT_NE(accepted, nullptr);
    EXPECT_FALSE(accepted->model_pass);
  }
}

TEST(DecisionModelCall, AServiceThatSettlesEveryQuestionLeavesTheModelUnasked) {
  Rig rig;
  // Both answers clear the 0.8 that settles class 0: q0 is 0.99 sure, and q1 at 0.05 is 0.95 sure
  // that its proposition is false.
  rig.answers(service_answer({{"q0", noul(0.99)}, {"q1", noul(0.05)}}, 3'000, 40), model_answer(emulated({})));
  const DecisionCallResult result = rig.run(propositions(2));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(rig.provider_server->requests().empty());
  ASSERT_EQ(rig.seen.size(), 1u);
  EXPECT_EQ(rig.seen[0].model, "vaz-1.13.0");
  EXPECT_TRUE(rig.seen[0].usage_present);
  EXPECT_FALSE(rig.seen[0].counts_as_operation);
  EXPECT_EQ(rig.seen[0].status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(result->ledger.operations, 0u);
  EXPECT_EQ(result->ledger.model_tokens, 3'040u);
  // The service's cost is worked out from its input tokens alone, while its 40 output tokens still
  // count towards the token total above.
  EXPECT_EQ(result->ledger.cost_micro_usd, decision_service_cost(3'000));
  EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, false));
  EXPECT_TRUE(accepted_at(answer_of(result, "q1"), 0.05, false));
}

TEST(DecisionModelCall, AStalledServiceGivesWayToTheModelForEveryQuestion) {
  struct Case {
    const char* name;
    bool shut_down;
    std::uint8_t code;
  };
  const Case cases[] = {{"its time-out passes", false, 7}, {"its shutdown signal is given", true, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.context.service->call_timeout = 1s;
    rig.answers(stalled(), model_answer(emulated({{"q0", noul(0.99)}, {"q1", noul(0.99)}})));
    rig.start(propositions(2));
    // The request must have reached the server before the clock moves or the signal is given, or
    // the test would end an attempt that is not yet waiting for an answer.
    ASSERT_TRUE(rig.drive([&] { return rig.service_server->requests().size() == 1 || rig.finished(); }));
    if (c.shut_down) {
      signal_run_cancellation(*rig.service_shutdown);
    } else {
      // Stopping 1 ms short and then adding that millisecond pins the time-out exactly: an attempt
      // that ends too early shows up in `seen`, and one that ends late never finishes, since the
      // clock stands still.
      rig.clock.advance(999ms);
      // Polling runs handlers that are ready without waiting for more, which gives a time-out that
      // fired too soon the chance to show itself.
      for (int i = 0; i < 20; ++i) rig.io.poll();
      EXPECT_TRUE(rig.seen.empty()) << "gave up before its time-out";
      rig.clock.advance(1ms);
    }
    ASSERT_TRUE(rig.drive([&] { return rig.finished(); }));
    ASSERT_TRUE(rig.result && rig.result->has_value());
    // The service's shutdown signal is separate from the route's, so the model is still asked
    // after it is given.
    ASSERT_EQ(rig.seen.size(), 2u);
    EXPECT_EQ(rig.seen[0].model, "vaz-1.13.0");
    if (!c.shut_down) EXPECT_EQ(rig.seen[0].elapsed_ms, 1'000u);
    EXPECT_EQ(rig.seen[1].question_count, 2);
    EXPECT_TRUE(accepted_at(answer_of(*rig.result, "q0"), 0.99, true));
    EXPECT_TRUE(accepted_at(answer_of(*rig.result, "q1"), 0.99, true));
    // The service may have spent all it reserved: its reservation is charged, and marked as not reported.
    EXPECT_EQ((*rig.result)->ledger.model_tokens, 81'920u + 1'000u);
    EXPECT_TRUE((*rig.result)->ledger.usage_incomplete);
    // The attempt's registration must be released on both ways out, or the registry would fill up
    // with calls that have ended.
    EXPECT_EQ(agent_context_status(*rig.service_registry).value().in_flight, 0u);
  }
}

// The observer is not shown an attempt's code: the service attempt is run alone to read it.
TEST(DecisionModelCall, AStalledServiceAttemptEndsAtItsEarliestBoundOrItsShutdown) {
  struct Case {
    const char* name;
    std::chrono::seconds call_timeout;
    std::chrono::seconds deadline;
    std::optional<std::chrono::milliseconds> bound;  // none: the service's shutdown signal is given
    std::uint8_t code;
  };
  // The bound is the smallest of the call time-out, 15 s and the time to the deadline: 30 s, 15 s
  // and 60 s give 15 s, while 30 s, 15 s and 2 s give 2 s.
  const Case cases[] = {
      {"its own time-out", 1s, 60s, 1'000ms, kAttemptTimedOut},
      {"at most 15 seconds", 30s, 60s, 15'000ms, kAttemptTimedOut},
      {"the caller's deadline first", 30s, 2s, 2'000ms, kAttemptTimedOut},
      {"its shutdown signal", 30s, 60s, std::nullopt, kAttemptCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.context.service->call_timeout = c.call_timeout;
    rig.answers(stalled(), model_answer(emulated({})));
    // The attempt takes them by reference: they outlive it.
    const auto request = propositions(2);
    const Limits limits = roomy();
    std::optional<decision_model_detail::ServiceAttempt> ended;
    // Spawned by hand and not through the rig, so the attempt's own record, with its outcome code,
    // reaches the test.
    asio::co_spawn(rig.io,
                   decision_model_detail::attempt_decision_service_backend<ManualTimer>(
                       ManualAsioClock::now() + c.deadline, *rig.context.service, rig.context, request, limits),
                   [&](std::exception_ptr failure, decision_model_detail::ServiceAttempt attempt) {
                     if (!failure) ended.emplace(std::move(attempt));
                   });
    ASSERT_TRUE(rig.drive([&] { return rig.service_server->requests().size() == 1 || ended.has_value(); }));
    if (c.bound) {
      rig.clock.advance(*c.bound - 1ms);
      for (int i = 0; i < 20; ++i) rig.io.poll();
      EXPECT_FALSE(ended.has_value()) << "gave up before its bound";
      rig.clock.advance(1ms);
    } else {
      signal_run_cancellation(*rig.service_shutdown);
    }
    ASSERT_TRUE(rig.drive([&] { return ended.has_value(); }));
    const DecisionCallView& view = ended->record.view;
    EXPECT_EQ(ended->record.outcome_code, c.code);
    // In the shutdown case the clock has not moved, so the elapsed time is 0.
    EXPECT_EQ(view.elapsed_ms, c.bound ? static_cast<std::uint64_t>(c.bound->count()) : 0u);
    EXPECT_EQ(view.model, "vaz-1.13.0");
    EXPECT_EQ(view.question_count, 2);
    // Usage counts as present although the service reported none, which lets the call go on. A
    // record without usage would fail the budget.
    EXPECT_TRUE(view.usage_present);
    EXPECT_FALSE(view.counts_as_operation);
    EXPECT_EQ(agent_context_status(*rig.service_registry).value().in_flight, 0u);
  }
}

// The outcome code of a model attempt is not shown to the observer: the guards are told apart by the ledger and
// the answers, and read from the attempt directly.
TEST(DecisionModelCall, TheModelAttemptsGuardsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&, Limits&)> arrange;
    std::uint8_t code;
  };
  // The identity the call draws from the identifier {0, n}.
  const auto identity = [](std::uint64_t n) {
    AgentCallIdentity made;
    for (std::size_t i = 0; i < 8; ++i) made.call_id[8 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return made;
  };
  // Declared outside the loop so that the registrations a case makes stay held through both the
  // attempt alone and the whole call. Dropping one earlier would free its place.
  std::vector<AgentCallRegistration> held;
  const std::vector<Case> cases = {
      {"tokens left equal to the model's maximum output",
       [](Rig&, Limits& limits) { limits.model_tokens = kModelMaxOutput; }, 8},
      {"four calls in flight",
       [&](Rig& rig, Limits&) {
         // Four different identifiers, 100 to 103, take up four places, and the attempt's own
         // registration would be the fifth.
         for (std::uint64_t n = 100; n < 104; ++n) held.push_back(register_agent_call(*rig.transport, identity(n)).value());
       },
       8},
      {"a duplicate identifier",
       [&](Rig& rig, Limits&) {
         held.push_back(register_agent_call(*rig.transport, identity(7)).value());
         // Makes the call draw the identifier {0, 7}, the same identity that is registered just
         // above, so its registration collides.
         rig.context.call_ids = [] { return nomvel::core::Ulid{0, 7}; };
       },
       8},
      {"a closed registry", [](Rig& rig, Limits&) { stop_agent_context(*rig.transport); }, 0},
      {"a broken registry", [](Rig& rig, Limits&) { AgentCallRegistryTesting::poison(*rig.transport->registry); }, 0},
      {"a broken shutdown signal",
       [](Rig& rig, Limits&) { RunCancellationSignalTesting::poison(rig.transport->registry->context_signal()); }, 0},
      {"the route's shutdown already given",
       [](Rig& rig, Limits&) { signal_run_cancellation(rig.transport->registry->context_signal()); }, 6},
      {"a typed request past its size limit",
       [](Rig& rig, Limits&) {
         rig.context.model.build_request = [](const decision::DecisionRequest&)
             -> std::expected<Json, TypedDecisionBuildFailure> {
           return std::unexpected(TypedDecisionBuildFailure::Oversized);
         };
       },
       8},
      {"a typed request that is no object",
       [](Rig& rig, Limits&) {
         rig.context.model.build_request = [](const decision::DecisionRequest&)
             -> std::expected<Json, TypedDecisionBuildFailure> { return Json::array(); };
       },
       0},
      // The limit is the Part's own; no code is named for it.
      {"a body of 131,073 bytes",
       [](Rig& rig, Limits&) {
         rig.context.model.build_request = [](const decision::DecisionRequest& request)
             -> std::expected<Json, TypedDecisionBuildFailure> {
           Json body = typed_body(request);
           // Emptied first so that the size measured is that of everything else. Each 'x' then
           // adds one byte, as it needs no escape, and the body comes to 131,072 + 1 bytes.
           body["instructions"] = "";
           const std::size_t pad = kMaxModelAttemptBodyBytes + 1 - body.dump().size();
           body["instructions"] = std::string(pad, 'x');
           return body;
         };
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held.clear();
    Rig rig(false);
    Limits limits = roomy();
    c.arrange(rig, limits);
    const auto request = propositions(2);
    // The attempt alone, for its code.
    const auto left = decision_model_detail::budget_left(limits, {});
    auto attempt = agent_stand_in::run_to_end(
        rig.io, decision_model_detail::attempt_decision_model_backend<ManualTimer>(rig.context, request, left));
    EXPECT_EQ(attempt.record.outcome_code, c.code);
    // Nothing was sent, so the usage is known to be nothing. Were it marked as missing, the whole
    // call below would fail its budget and not return unanswered questions.
    EXPECT_TRUE(attempt.record.view.usage_present);
    EXPECT_FALSE(attempt.record.view.counts_as_operation);
    // The whole call: nothing spent, both questions left unanswered with the code of the missing service.
    const DecisionCallResult result = rig.run(request, limits);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ledger, DecisionUsageLedger{});
    EXPECT_EQ(failed_code(answer_of(result, "q0")), std::optional<std::uint8_t>(0));
    EXPECT_EQ(failed_code(answer_of(result, "q1")), std::optional<std::uint8_t>(0));
    EXPECT_TRUE(rig.provider_server->requests().empty());
  }
}

// The service settles q0 and leaves q1 open, so the model would be asked if the case did not
// forbid it. The call still succeeds and keeps q0.
TEST(DecisionModelCall, NoModelAttemptWhenTheBudgetTheDeadlineOrTheSettingsForbidIt) {
  struct Case {
    const char* name;
    std::function<void(Rig&, Limits&)> arrange;
  };
  const std::vector<Case> cases = {
      // The service's 65,536 input units cost exactly the 2,753 the limits hold.
      {"no cost left after the service", [](Rig&, Limits& limits) { limits.cost_micro_usd = 2'753; }},
      {"the deadline passed during the service attempt",
       [](Rig& rig, Limits&) {
         // Replaces the rig's observer, so it has to record the view itself. It is called when the
         // service attempt is accounted, and moving the clock 61 s there passes the 60 s deadline
         // before the model would be asked.
         rig.context.observer = [&rig](const DecisionCallView& view) {
           rig.seen.push_back(view);
           rig.clock.advance(61s);
         };
       }},
      {"settings that forbid model calls", [](Rig& rig, Limits&) { rig.context.model_calls_forbidden = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Limits limits = roomy();
    c.arrange(rig, limits);
    rig.answers(service_answer({{"q0", noul(0.99)}}, 65'536, 10), model_answer(emulated({{"q1", noul(0.99)}})));
    const DecisionCallResult result = rig.run(propositions(2), limits);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(rig.provider_server->requests().empty());
    EXPECT_EQ(rig.seen.size(), 1u);
    EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, false));
    // With a service configured, a question that no backend answered carries this code, unlike the
    // 0 expected where the service has no key.
    EXPECT_EQ(failed_code(answer_of(result, "q1")), std::optional<std::uint8_t>(decision::kNoValidAnswer));
  }
}

TEST(DecisionModelCall, TheCountBodyDropsTheMembersTheCountDoesNotTake) {
  Rig rig(false);
  const auto request = propositions(2);
  rig.answers(service_answer({}), model_answer(emulated({{"q0", noul(0.99)}, {"q1", noul(0.99)}})));
  ASSERT_TRUE(rig.run(request).has_value());
  const auto sent = rig.provider_server->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, kCountTarget);
  Json expected_count = typed_body(request);
  for (const char* member : {"max_output_tokens", "reasoning", "service_tier", "stream", "store", "metadata"}) {
    expected_count.erase(member);
  }
  // JSON objects compare by their members and not by the order they were written in, so this
  // checks content alone.
  EXPECT_EQ(Json::parse(sent[0].body), expected_count);
  EXPECT_EQ(Json::parse(sent[1].body), typed_body(request));
}

TEST(DecisionModelCall, ABodyOfExactly131072BytesIsSent) {
  Rig rig(false);
  rig.context.model.build_request =
      [](const decision::DecisionRequest& request) -> std::expected<Json, TypedDecisionBuildFailure> {
    Json body = typed_body(request);
    body["instructions"] = "";
    // The size is taken while the instructions are still empty, so the padding brings the body to
    // exactly the limit. Together with the guard case one byte larger, this shows that the limit
    // itself is allowed.
    body["instructions"] = std::string(kMaxModelAttemptBodyBytes - body.dump().size(), 'x');
    return body;
  };
  rig.answers(service_answer({}), model_answer(emulated({{"q0", noul(0.99)}})));
  const DecisionCallResult result = rig.run(propositions(1));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(rig.provider_server->requests().size(), 2u);
  EXPECT_EQ(rig.provider_server->requests()[1].body.size(), kMaxModelAttemptBodyBytes);
  EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, true));
}

TEST(DecisionModelCall, TheModelWaitsItsRoutesTimeOutAtMost170Seconds) {
  struct Case {
    std::chrono::seconds configured;
    std::chrono::seconds waited;
  };
  // 171 s and 170 s stand on either side of the cap, and 30 s shows that a shorter time-out is
  // used as it is.
  const Case cases[] = {{600s, 170s}, {171s, 170s}, {170s, 170s}, {30s, 30s}};
  for (const Case& c : cases) EXPECT_EQ(model_attempt_wait(c.configured), c.waited) << c.configured.count();
}

TEST(DecisionModelCall, AModelRequestEndedInFlightCannotBeAccountedAndFailsTheBudget) {
  struct Case {
    const char* name;
    bool shut_down;
  };
  const Case cases[] = {{"the route is shut down", true}, {"its 170 seconds pass", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A time-out of 600 s leaves the cap of 170 s as the bound that ends the request.
    Rig rig(false, 600s);
    rig.answers(service_answer({}), stalled());
    rig.start(propositions(2));
    ASSERT_TRUE(rig.drive([&] { return rig.model_requests() == 1 || rig.finished(); }));
    if (c.shut_down) {
      signal_run_cancellation(rig.transport->registry->context_signal());
    } else {
      // The caller's deadline of 60 s passes in this step and the call is still waiting: once the
      // request is under way, the deadline does not cut it short.
      rig.clock.advance(169s);
      for (int i = 0; i < 20; ++i) rig.io.poll();
      EXPECT_FALSE(rig.finished()) << "gave up before 170 s";
      rig.clock.advance(1s);
    }
    ASSERT_TRUE(rig.drive([&] { return rig.finished(); }));
    ASSERT_TRUE(rig.result && !rig.result->has_value());
    const auto& over = std::get<DecisionCallOverBudget>(rig.result->error());
    // No counter went over a limit. The empty value says that the amount spent is unknown, which
    // fails the budget all the same, because the provider may have charged for the request.
    EXPECT_EQ(over.exceeded.counter, std::nullopt);
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_FALSE(rig.seen[0].usage_present);
    EXPECT_EQ(agent_context_status(*rig.transport->registry).value().in_flight, 0u);
  }
}

TEST(DecisionModelCall, AProviderFailureAfterTheRequestCountsAsAnOperation) {
  struct Case {
    const char* name;
    Script answer;
    DecisionUsageLedger ledger;
  };
  const std::vector<Case> cases = {
      // 900 × 2 + 1,000 × 8 micro-USD: the counted input and the model's whole output, its tokens never reported.
      {"a failed response is charged its worst case",
       model_answer(emulated({{"q0", noul(0.99)}}), 900, 100, "failed"),
       {0, 9'800, 1, true}},
      // 900 × 2 + 100 × 8 micro-USD: a refusal reports its usage, and that is what it spent.
      {"a refusal is charged the usage it reports",
       model_response({{"type", "refusal"}, {"refusal", "I cannot answer that."}}, 900, 100, "completed"),
       {1'000, 2'600, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    rig.answers(service_answer({}), c.answer);
    const DecisionCallResult result = rig.run(propositions(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ledger, c.ledger);
    EXPECT_EQ(failed_code(answer_of(result, "q0")), std::optional<std::uint8_t>(0));
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_TRUE(rig.seen[0].usage_present);
    EXPECT_TRUE(rig.seen[0].counts_as_operation);
    // The attempt alone, for its code.
    const auto request = propositions(1);
    const Limits limits = roomy();
    // A second attempt on the same rig, which gets the same scripted answer. It comes after the
    // checks on `seen` and the ledger, so it cannot disturb them.
    auto attempt = agent_stand_in::run_to_end(
        rig.io, decision_model_detail::attempt_decision_model_backend<ManualTimer>(rig.context, request, limits));
    EXPECT_EQ(attempt.record.outcome_code, kAttemptFailed);
  }
}

TEST(DecisionModelCall, AccountingAddsEachAttemptAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    DecisionUsageLedger before;
    DecisionAttemptUsage usage;
    bool usage_present;
    bool operation;
    std::optional<DecisionBudgetExceeded> exceeded;
    DecisionUsageLedger after;
  };
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const Limits limits = roomy();
  // In the first case the tokens are 10 + 100 + 50 = 160, the cost 20 + 300 = 320 and the
  // operations 1 + 1 = 2. Two kinds of failure differ in what they leave behind: a sum that does
  // not fit in 32 bits leaves the ledger as it was, while one that fits but passes a limit is
  // written to the ledger before the failure is returned.
  const std::vector<Case> cases = {
      {"within budget", {10, 20, 1, false}, {100, 50, 300, true}, true, true, std::nullopt, {160, 320, 2, false}},
      {"incomplete usage marks the ledger", {}, {1, 1, 1, false}, true, false, std::nullopt, {2, 1, 0, true}},
      {"no usage", {}, {1, 1, 1, true}, false, true, DecisionBudgetExceeded{std::nullopt}, {}},
      {"tokens overflowing u32", {}, {kMax, 2, 0, true}, true, false, DecisionBudgetExceeded{1}, {}},
      {"the ledger's tokens overflowing", {kMax - 1, 0, 0, false}, {1, 2, 0, true}, true, false,
       DecisionBudgetExceeded{1}, {kMax - 1, 0, 0, false}},
      {"a cost of 4,294,967,296", {}, {0, 0, 4'294'967'296, true}, true, false,
       DecisionBudgetExceeded{4'294'967'296}, {}},
      {"over the token limit", {999'000, 0, 0, false}, {900, 101, 0, true}, true, false,
       DecisionBudgetExceeded{1'000'001}, {1'000'001, 0, 0, false}},
      {"over the operations", {0, 0, 8, false}, {0, 0, 0, true}, true, true, DecisionBudgetExceeded{9},
       {0, 0, 9, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionContext context;
    std::size_t observed = 0;
    context.observer = [&](const DecisionCallView&) { ++observed; };
    DecisionCallRecord record;
    record.view.usage_present = c.usage_present;
    record.view.counts_as_operation = c.operation;
    record.usage = c.usage;
    DecisionUsageLedger ledger = c.before;
    const auto accounted = account_decision_call(context, record, ledger, limits);
    // The observer is told of the attempt even when the accounting then fails, so a failed call
    // still leaves its trace.
    EXPECT_EQ(observed, 1u);
    if (c.exceeded) {
      ASSERT_FALSE(accounted.has_value());
      EXPECT_EQ(accounted.error(), *c.exceeded);
    } else {
      EXPECT_TRUE(accounted.has_value());
    }
    EXPECT_EQ(ledger, c.after);
  }
}

TEST(DecisionModelCall, ServiceAndModelAnswersAreMergedUnderTheStricterMinimum) {
  Rig rig;
  // The service answers two of the four questions, and the two it leaves out go to the model.
  rig.answers(service_answer({{"q0", noul(0.99)}, {"q1", noul(0.02)}}),
              model_answer(emulated({{"q2", noul(0.99)}, {"q3", noul(0.9)}})));
  const DecisionCallResult result = rig.run(propositions(4));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->answers.size(), 4u);
  EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, false));
  EXPECT_TRUE(accepted_at(answer_of(result, "q1"), 0.02, false));
  EXPECT_TRUE(accepted_at(answer_of(result, "q2"), 0.99, true));
  // 0.9 settles a first pass but not the model's.
  EXPECT_EQ(failed_code(answer_of(result, "q3")), std::optional<std::uint8_t>(decision::kBelowMinimum));
  // The model was asked only what the service left open.
  const Json input = Json::parse(Json::parse(rig.provider_server->requests().at(1).body)["input"].get<std::string>());
  EXPECT_EQ(input["questions"].size(), 2u);
  EXPECT_TRUE(input["questions"].contains("q2"));
  ASSERT_EQ(rig.seen.size(), 2u);
  EXPECT_EQ(rig.seen[1].question_count, 2);
}

TEST(DecisionModelCall, AClassMapThatDoesNotFitTheRequestFailsTheCallCarryingWhatTheServiceSpent) {
  struct Case {
    const char* name;
    decision::QuestionClasses classes;
  };
  // The four ways a map can fail to fit: a key missing, a key too many, a class of another answer
  // form, and a class number outside the rules.
  const std::vector<Case> cases = {
      {"a question without a class", {{"q0", 0}}},
      {"a class for a question the request lacks", {{"q0", 0}, {"q1", 0}, {"q2", 0}}},
      {"a choice class on a proposition", {{"q0", 0}, {"q1", 1}}},
      {"a class past the last", {{"q0", 0}, {"q1", 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answers(service_answer({{"q0", noul(0.99)}}, 3'000, 40), model_answer(emulated({{"q1", noul(0.99)}})));
    // The map is given as it stands, since `run` would fill in a fitting one.
    rig.start(propositions(2), roomy(), std::nullopt, c.classes);
    ASSERT_TRUE(rig.drive([&] { return rig.result.has_value(); }));
    ASSERT_FALSE(rig.result->has_value());
    // The service has already been asked when the mismatch ends the call, so the error carries the
    // ledger. A caller needs it to charge the 3,040 tokens spent.
    const auto* unreconciled = std::get_if<DecisionCallUnreconciled>(&rig.result->error());
    ASSERT_NE(unreconciled, nullptr);
    EXPECT_EQ(unreconciled->ledger.model_tokens, 3'040u);
    EXPECT_EQ(unreconciled->ledger.cost_micro_usd, decision_service_cost(3'000));
    EXPECT_TRUE(rig.provider_server->requests().empty());
  }
}

TEST(DecisionModelCall, TheTypedDecisionRequestCarriesTheOpenQuestionsToTheModel) {
  Rig rig;
  // Swaps the test's own body for the one made by the library's builder, so the request checked
  // here is the library's.
  rig.context.model.build_request = typed_decision_request_builder(decision_model());
  rig.answers(service_answer({{"q0", noul(0.99)}}), model_answer(emulated({{"q1", noul(0.01)}})));
  const DecisionCallResult result = rig.run(propositions(2));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, false));
  EXPECT_TRUE(accepted_at(answer_of(result, "q1"), 0.01, true));
  const auto sent = rig.provider_server->requests();
  ASSERT_EQ(sent.size(), 2u);
  const Json body = Json::parse(sent[1].body);
  EXPECT_EQ(body["instructions"], kTypedDecisionInstruction);
  EXPECT_EQ(body["text"]["format"]["name"], kTypedDecisionName);
  // This builder puts the payload in the text of a content part within a list, whereas
  // `typed_body` puts it straight into `input` as a string.
  const Json input = Json::parse(body["input"][0]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(input["state"], propositions(2).state());
  EXPECT_EQ(input["questions"].size(), 1u);
  EXPECT_TRUE(input["questions"].contains("q1"));
  // The count takes the same body without what it does not read.
  EXPECT_FALSE(Json::parse(sent[0].body).contains("store"));
  EXPECT_FALSE(Json::parse(sent[0].body).contains("max_output_tokens"));
}

TEST(DecisionModelCall, AnUnreadableModelAnswerKeepsOnlyTheServicesAnswers) {
  Rig rig;
  rig.answers(service_answer({{"q0", noul(0.99)}}), model_answer("not an answer"));
  const auto request = propositions(2);
  const auto left = roomy();
  // The attempt alone, for its code.
  const auto pending = decision::select_decision_questions(request, std::vector<std::string_view>{"q1"}).value();
  auto attempt = agent_stand_in::run_to_end(
      rig.io, decision_model_detail::attempt_decision_model_backend<ManualTimer>(rig.context, pending, left));
  // The HTTP exchange succeeded with status 200; it is the text inside that cannot be read as
  // answers.
  EXPECT_EQ(attempt.record.outcome_code, kAttemptUnreadable);
  EXPECT_EQ(attempt.record.view.status, std::optional<std::uint16_t>(200));

  const DecisionCallResult result = rig.run(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(accepted_at(answer_of(result, "q0"), 0.99, false));
  EXPECT_EQ(failed_code(answer_of(result, "q1")), std::optional<std::uint8_t>(decision::kNoValidAnswer));
  // The model was asked, so the operation counts although its answer was of no use. The attempt
  // run alone above does not appear in this ledger.
  EXPECT_EQ(result->ledger.operations, 1u);
}

TEST(DecisionModelCall, AnAbandonedCallLeavesNoCallInFlightAndNoConnectionOpen) {
  struct Case {
    const char* name;
    bool at_service;
  };
  const Case cases[] = {{"waiting for the service", true}, {"waiting for the model", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key decides where the call waits: with one it stalls at the service, without one it goes
    // on to the model and stalls there.
    Rig rig(c.at_service);
    rig.answers(stalled(), stalled());
    rig.start(propositions(2));
    StandInServer& stalled_server = c.at_service ? *rig.service_server : *rig.provider_server;
    ASSERT_TRUE(rig.drive([&] {
      return (c.at_service ? rig.service_server->requests().size() == 1 : rig.model_requests() == 1) ||
             rig.finished();
    }));
    // Terminal cancellation stops the coroutine while its request is in flight, so the cleanup has
    // to happen as it unwinds.
    rig.abandon.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(rig.drive([&] { return rig.finished(); }));
    // The call may end with an exception or with an error result. What it must not do is report
    // success.
    EXPECT_FALSE(rig.result.has_value() && rig.result->has_value());
    EXPECT_EQ(agent_context_status(*rig.service_registry).value().in_flight, 0u);
    EXPECT_EQ(agent_context_status(*rig.transport->registry).value().in_flight, 0u);
    EXPECT_TRUE(agent_stand_in::no_transfer_left(*(c.at_service ? rig.service_client : rig.transport->client), rig.io));
    // Looks from the server's side: the connections it accepted must close within 5 s of real
    // time, so a connection left open by the client would be found.
    EXPECT_TRUE(stalled_server.wait_closed(stalled_server.connections_opened(), 5'000ms));
  }
}

TEST(DecisionModelCall, ConfidenceIsCountedByFormAndBand) {
  decision::DecisionOutcomes outcomes;
  const auto add = [&](std::string key, decision::AnswerValue answer) {
    outcomes.emplace(std::move(key), decision::AnsweredOutcome{std::move(answer), {}});
  };
  add("a", decision::NoulAnswer{0.5});
  add("b", decision::NoulAnswer{0.97});
  add("c", decision::NoulAnswer{0.01});
  add("d", decision::ChoiceAnswer{"x", 0.99, {{"x", 0.7}, {"none", 0.3}}});
  add("e", decision::ScoreAnswer{1, 0.85, {}, Json::object()});
  outcomes.emplace("f", decision::MissingOutcome{});
  const ConfidenceHistogram histogram = answer_confidence_histogram(outcomes);
  // The bins are laid out as four bands for each form: propositions from 0, choices from 4 and
  // scores from 8. A question without an answer, such as "f", adds to none of them.
  ConfidenceHistogram expected{};
  expected[0] = 1;          // 0.5
  expected[2] = 1;          // 0.97
  expected[3] = 1;          // 0.99 sure it is false
  // The answer states a confidence of 0.99, but the probability of "x" is what counts, and 0.7
  // falls in the lowest band.
  expected[4 + 0] = 1;      // the choice is as sure as its chosen key: 0.7
  expected[8 + 1] = 1;      // a score at 0.85
  EXPECT_EQ(histogram, expected);

  decision::DecisionOutcomes many;
  for (int i = 0; i < 300; ++i) {
    many.emplace("k" + std::to_string(i), decision::AnsweredOutcome{decision::NoulAnswer{1.0}, {}});
  }
  // A bin stops at 255 and does not wrap: 300 answers in eight bits would otherwise show as 44.
  EXPECT_EQ(answer_confidence_histogram(many)[3], 255);
}

}  // namespace decision_model_test
