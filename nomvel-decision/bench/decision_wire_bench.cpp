// The decision wire at its limits: a request of 64 questions prepared next to the state limit (once within every
// limit, once with each question next to its own limit, so that the whole request is written and then refused), and
// a 256 KiB service body read and split, half of its answers settled and the other half left to a pending request.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/decision/contract.hpp"
#include "nomvel/decision/routing.hpp"
#include "nomvel/decision/schema.hpp"

namespace decision_wire_bench {

using nlohmann::json;
using namespace nomvel::decision;

std::string bench_key(std::size_t i) { return "@a" + std::to_string(100 + i); }

// Noul, choice and score questions in turn, each written in about `question_bytes`.
DecisionQuestions bench_questions(std::size_t question_bytes) {
  DecisionQuestions questions;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::string text(question_bytes - 160, 'q');
    switch (i % 3) {
      case 0:
        questions.emplace(bench_key(i), NoulQuestion{.instructions = text, .criteria = std::nullopt});
        break;
      case 1:
        questions.emplace(bench_key(i), choice_question(text, {{"@a1", "First"}, {"@a2", nullptr}}).value());
        break;
      default:
        questions.emplace(bench_key(i), ScoreQuestion{.instructions = text, .legend = {"low", "mid", "high"}});
    }
  }
  return questions;
}

json bench_state() {
  json state = json::object();
  for (int i = 0; i < 48; ++i) state["field_" + std::to_string(i)] = std::string(1000, 'v');
  return state;
}

void BM_PrepareSixtyFourQuestionsWithinEveryLimit(benchmark::State& state) {
  const json page = bench_state();
  const DecisionQuestions questions = bench_questions(480);
  if (!prepare_decision_request(page, questions)) state.SkipWithError("the request should be accepted");
  for (auto _ : state) benchmark::DoNotOptimize(prepare_decision_request(page, questions));
}
BENCHMARK(BM_PrepareSixtyFourQuestionsWithinEveryLimit)->Unit(benchmark::kMicrosecond);

void BM_PrepareSixtyFourQuestionsEachNearItsLimit(benchmark::State& state) {
  const json page = bench_state();
  const DecisionQuestions questions = bench_questions(4000);
  const auto refused = prepare_decision_request(page, questions);
  if (refused || refused.error() != DecisionWireFault::TooLarge) state.SkipWithError("the whole should be too large");
  for (auto _ : state) benchmark::DoNotOptimize(prepare_decision_request(page, questions));
}
BENCHMARK(BM_PrepareSixtyFourQuestionsEachNearItsLimit)->Unit(benchmark::kMicrosecond);

void BM_ReadAndSplitAQuarterMebibyteServiceBody(benchmark::State& state) {
  DecisionQuestions questions;
  for (std::size_t i = 0; i < 64; ++i) {
    questions.emplace(bench_key(i),
                      choice_question("Which?", {{"@a1", "One"}, {"@a2", "Two"}, {"@a3", "Three"}}).value());
  }
  const DecisionRequest request = prepare_decision_request("state", std::move(questions)).value();
  // Every second answer carries a field the answer form does not have, so it is invalid and its question pending.
  std::string body = R"({"model":"vaz-1.13.0","usage":{"input_tokens":4000,"output_tokens":900},"answers":{)";
  for (std::size_t i = 0; i < 64; ++i) {
    if (i > 0) body += ',';
    body += '"' + bench_key(i) + R"(":{"type":"choice","choice":"@a2","confidence":0.99,)";
    body += R"("probabilities":{"@a1":0.005,"@a2":0.99,"@a3":0.005,"none":0})";
    if (i % 2 == 1) body += R"(,"note":")" + std::string(7800, 'n') + '"';
    body += '}';
  }
  body += "}}";
  if (body.size() > kMaxAnswerBodyBytes) state.SkipWithError("the body is past its limit");
  body.resize(kMaxAnswerBodyBytes, ' ');
  QuestionClasses classes;
  for (const auto& [key, question] : request.questions()) classes.emplace(key, 1);
  for (auto _ : state) {
    auto reading = read_service_response(request, body);
    auto split = split_decision_answers(request, classes, std::move(reading).value());
    if (!split || split->settled.size() != 32) state.SkipWithError("half should settle");
    benchmark::DoNotOptimize(split);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadAndSplitAQuarterMebibyteServiceBody)->Unit(benchmark::kMicrosecond);

}  // namespace decision_wire_bench
