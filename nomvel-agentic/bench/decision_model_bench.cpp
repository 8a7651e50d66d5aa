// One decision call of 64 propositions against the loopback service and provider over TLS: the service settles half,
// the model the other half. Beside it, the same three exchanges (service, count, answer) sent by the bare client with
// the same bodies: the difference is the call's own cost (writing and reading the wire, the split, the typed
// request, the count body, the races, the merge).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/provider_transport/decision/model.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace decision_model_bench {

namespace ap = nomvel::agentic::agent_protocol;
namespace decision = nomvel::decision;
namespace http_testing = nomvel::http::testing;
using namespace nomvel::agentic::provider_transport;
using Json = nlohmann::json;

// Each split is taken at kQuestions / 2: the service answers q0 to q31 and the model q32 to q63.
// Changing the count moves both halves together.
constexpr std::size_t kQuestions = 64;
// The certificate and the client's routing take the host from here, but the endpoint in
// DecisionBench spells it out again; the two must stay the same.
constexpr std::string_view kBenchServiceHost = "decide.nomvel.test";
// The provider's handler tells the count exchange from the answer by this path alone, so it must
// match the path of the transport's token_count URL.
constexpr std::string_view kBenchCountTarget = "/v1/responses/input_tokens";

// Drives io on the calling thread until the coroutine's future is ready, then hands out its result
// or rethrows its exception.
template <class T>
T bench_run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // Needed from the second iteration on: if io ran dry after the last call it is stopped, and
  // run_one would return without doing any work.
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

const std::vector<std::string>& bench_provider_hosts() {
  static const std::vector<std::string> names{"api.openai.com", "api.anthropic.com"};
  return names;
}
const http_testing::TestCertificates& bench_provider_certificates() {
  static const auto made = http_testing::make_test_certificates(bench_provider_hosts());
  return *made;
}
const http_testing::TestCertificates& bench_service_certificates() {
  static const auto made = http_testing::make_test_certificates({std::string(kBenchServiceHost)});
  return *made;
}

decision::DecisionRequest bench_request() {
  decision::DecisionQuestions questions;
  for (std::size_t i = 0; i < kQuestions; ++i) {
    questions.emplace("q" + std::to_string(i),
                      decision::NoulQuestion{.instructions = "Is listing row " + std::to_string(i) + " a product?",
                                             .criteria = std::nullopt});
  }
  // Row i reads "@a5 Product 5" for i = 5, so each question has its own line in the state and the
  // state grows with kQuestions.
  Json rows = Json::array();
  for (std::size_t i = 0; i < kQuestions; ++i) rows.push_back("@a" + std::to_string(i) + " Product " + std::to_string(i));
  return decision::prepare_decision_request(Json{{"content", "untrusted"}, {"rows", rows}}, std::move(questions))
      .value();
}

// Answers for the half-open range from..to: (0, 32) gives q0 to q31, (32, 64) gives q32 to q63,
// with no key in both. All carry the same value, 0.99.
Json bench_answers(std::size_t from, std::size_t to) {
  Json answers = Json::object();
  for (std::size_t i = from; i < to; ++i) answers["q" + std::to_string(i)] = {{"type", "noul"}, {"noul", 0.99}};
  return answers;
}

http_testing::Script bench_json(std::string body) {
  http_testing::Script script;
  script.headers = {{"content-type", "application/json"}};
  script.body = {http_testing::BodyPiece(std::move(body))};
  return script;
}

// A finished Responses reply with one assistant message. The answers are dumped to text first and
// placed in output_text as a string, so a reader has to parse JSON twice: the envelope, then the
// text.
std::string bench_model_answer() {
  Json message = {{"type", "message"},
                  {"role", "assistant"},
                  {"status", "completed"},
                  {"content",
                   Json::array({{{"type", "output_text"},
                                 {"text", Json{{"answers", bench_answers(kQuestions / 2, kQuestions)}}.dump()},
                                 {"annotations", {}}}})}};
  // The usage adds up, 900 input and 100 output tokens to 1,000 in total, and its input figure
  // equals the one the count exchange returns. Keep these in step when changing one.
  return Json{{"id", "resp_bench"},
              {"object", "response"},
              {"status", "completed"},
              {"model", "gpt-6-luna"},
              {"output", Json::array({std::move(message)})},
              {"usage",
               {{"input_tokens", 900},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 100},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 1'000}}},
              {"error", nullptr}}
      .dump();
}

// The request body for the model, used both by the decision call through build_request and by the
// bare exchanges. Sharing it is what keeps the two benchmarks comparable: for the same questions
// both send the same body.
Json bench_typed_body(const decision::DecisionRequest& request) {
  // The questions are written as text and parsed back, so they nest in the payload as an object
  // and not as a quoted string.
  const Json payload = {{"state", request.state()},
                        {"questions", Json::parse(decision::write_decision_questions(request).value())}};
  // The payload goes in as one string, while the schema stays an object and is derived from the
  // same request, so it covers just the questions asked. The 1,000 output tokens repeat the
  // route's output_token_limit set in DecisionBench.
  return {{"model", "gpt-6-luna"},     {"input", payload.dump()},   {"max_output_tokens", 1'000},
          {"reasoning", {{"effort", "low"}}}, {"store", false},
          {"text", {{"format", {{"type", "json_schema"}, {"name", "typed_decision"},
                                {"schema", decision::answer_schema(request)}}}}}};
}

struct DecisionBench {
  DecisionBench()
      : service_answer(Json{{"model", decision::kDecisionModel},
                            {"answers", bench_answers(0, kQuestions / 2)},
                            {"usage", {{"input_tokens", 3'000}, {"output_tokens", 40}}}}
                           .dump()),
        model_answer(bench_model_answer()),
        service([this](const http_testing::SeenRequest&) { return bench_json(service_answer); },
                bench_service_certificates()),
        provider(
            [this](const http_testing::SeenRequest& seen) {
              // Only the count path gets the token count; a request for any other path gets the
              // model's answer.
              return bench_json(seen.target == kBenchCountTarget
                                    ? R"({"object":"response.input_tokens","input_tokens":900})"
                                    : model_answer);
            },
            bench_provider_certificates()) {
    // The service has its own client, apart from the provider's, since each is routed to a
    // different server and trusts a different certificate authority.
    std::shared_ptr<nomvel::http::HttpClient> service_client = nomvel::http::HttpClient::create(
        io.get_executor(), agent_http_client_options({std::chrono::seconds(20), std::chrono::seconds(5),
                                                      std::chrono::seconds(20)}));
    http_testing::route_to_stand_in(*service_client, service, {std::string(kBenchServiceHost)},
                                    bench_service_certificates().ca_pem);
    // Shared by the model backend and the bare exchanges, so both benchmarks send through a client
    // set up in the same way.
    transport = std::make_shared<AgentProviderTransport>(
        provider_endpoint_urls({std::chrono::seconds(60), std::chrono::seconds(5), std::chrono::seconds(60)},
                               AgentEndpointTable{},
                               [&](nomvel::http::ClientOptions options) {
                                 // Runs on the bench's io like the service client, so one loop on
                                 // one thread drives both. A client that could not be made is
                                 // passed back unrouted, for provider_endpoint_urls to deal with.
                                 auto client = nomvel::http::HttpClient::create(io.get_executor(), std::move(options));
                                 if (client) {
                                   http_testing::route_to_stand_in(*client, provider, bench_provider_hosts(),
                                                                   bench_provider_certificates().ca_pem);
                                 }
                                 return client;
                               })
            .value());
    auto offer = ap::pricing_schedule_identity(ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"},
                                               ap::ServiceTier::Default, 0, "owner", ap::OfferWindow{1, 10, 200'000},
                                               ap::OfferPrices{1'000'000, 500'000, 2'000'000, 8'000'000});
    ap::ModelRoute route;
    route.offer = offer.value();
    route.output_token_limit = 1'000;
    // Gives each backend its own shared, read-only secret.
    const auto key = [](std::string_view text) {
      return std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of(text));
    };
    // The signal and the registry are made here for this bench alone, and nothing in it cancels
    // the signal.
    context.service = DecisionServiceBackend{
        .client = DecisionServiceClient{.endpoint = nomvel::url::parse("https://decide.nomvel.test/v1/systemone").value(),
                                        .client = service_client,
                                        .key = key("ts-bench"),
                                        .cancellation = std::make_shared<RunCancellationSignal>()},
        .call_timeout = std::chrono::seconds(15),
        .registry = std::make_shared<AgentCallRegistry>(),
        .retry_delay = nullptr};
    // build_request gets the request still to be answered and not the full one, so the body it
    // builds covers just those questions. Its result type allows a failure, but this one does not
    // report any.
    context.model = DecisionModelBackend{
        .model = LimitedRoute{route, 1'000, 100'000, 1'000'000},
        .build_request = [](const decision::DecisionRequest& pending)
            -> std::expected<Json, TypedDecisionBuildFailure> { return bench_typed_body(pending); },
        .route = transport,
        .key = key("sk-bench")};
  }

  const std::string service_answer;
  const std::string model_answer;
  // Stands before the servers, the transport and the context, so it is destroyed after them: both
  // clients were created on its executor.
  asio::io_context io;
  http_testing::StandInServer service;
  http_testing::StandInServer provider;
  std::shared_ptr<AgentProviderTransport> transport;
  DecisionContext context;
};

// Constant and passed anew to each call, so no iteration uses up what the next one has. The
// model's reply reports 1,000 tokens, a thousandth of model_tokens.
const nomvel::core::work::runtime::WorkExecutionLimits kBenchLimits{
    .model_tokens = 1'000'000, .cost_micro_usd = 10'000'000, .operations = 8, .timeout_seconds = 60, .max_workers = 1};

// Measures the whole call, service first and model for the rest. The servers, the request and the
// classes are prepared before the loop and stay out of the time.
void BM_DecisionCall64HalfSettledByTheService(benchmark::State& state) {
  DecisionBench bench;
  const decision::DecisionRequest request = bench_request();
  // Puts all questions in the same class, 0, with one entry for each key of the request.
  decision::QuestionClasses classes;
  for (const auto& entry : request.questions()) classes.emplace(entry.first, 0);
  for (auto _ : state) {
    // The deadline is taken inside the loop, so each call has a full 60 seconds however many ran
    // before it.
    auto result = bench_run_to_end(
        bench.io, call_decision_model(std::chrono::steady_clock::now() + std::chrono::seconds(60), bench.context,
                                      request, classes, kBenchLimits, false));
    // The service's replies alone would leave 32 answers, so a size of 64 shows that the model's
    // half was merged in.
    if (!result || result->answers.size() != kQuestions || result->ledger.operations != 1) {
      state.SkipWithError("the call did not answer every question through both backends");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
// Wall time, as most of a call may be spent waiting on the sockets, which CPU time would miss.
BENCHMARK(BM_DecisionCall64HalfSettledByTheService)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends one JSON body and gives the size of the reply, or 0 when the send or the read fails. The
// client and the URL are references and must live until the coroutine ends; the body is taken by
// value and moved into the request.
asio::awaitable<std::size_t> bench_bare_post(nomvel::http::HttpClient& client, const nomvel::url::Url& url,
                                             std::string body) {
  nomvel::http::Request request;
  request.method = "POST";
  request.url = std::string(url.href());
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer sk-bench", true}};
  request.body = std::move(body);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return 0;
  const auto read = co_await nomvel::http::read_body_within(*response, 1 << 20);
  co_return read ? read->size() : 0;
}

// Runs the exchanges one after another, each awaited before the next starts: the service with all
// 64 questions, then the count and the answer with the 32 left over.
asio::awaitable<std::size_t> bench_three_exchanges(DecisionBench& bench, const decision::DecisionRequest& request,
                                                   const decision::DecisionRequest& pending) {
  std::size_t bytes = co_await bench_bare_post(*bench.context.service->client.client,
                                               bench.context.service->client.endpoint,
                                               decision::write_decision_request(request).value());
  // Written once and sent twice, as the count and the answer take the same body.
  const std::string typed = bench_typed_body(pending).dump();
  bytes += co_await bench_bare_post(*bench.transport->client, bench.transport->token_count, typed);
  bytes += co_await bench_bare_post(*bench.transport->client, bench.transport->responses, typed);
  co_return bytes;
}

void BM_TheSameThreeExchangesThroughTheBareClient(benchmark::State& state) {
  DecisionBench bench;
  const decision::DecisionRequest request = bench_request();
  std::vector<std::string> open;
  for (std::size_t i = kQuestions / 2; i < kQuestions; ++i) open.push_back("q" + std::to_string(i));
  // These views point into the strings of open, so open must be filled before this line and left
  // unchanged while keys is in use.
  const std::vector<std::string_view> keys(open.begin(), open.end());
  const decision::DecisionRequest pending = decision::select_decision_questions(request, keys).value();
  for (auto _ : state) {
    const std::size_t bytes = bench_run_to_end(bench.io, bench_three_exchanges(bench, request, pending));
    if (bytes == 0) {
      state.SkipWithError("an exchange failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_TheSameThreeExchangesThroughTheBareClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace decision_model_bench
