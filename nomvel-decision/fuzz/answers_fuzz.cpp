// libFuzzer target over the reading of the decision service's answer bodies: the input is one body, read as the
// service's answer and as the model pass's, for one request of each question form (a proposition, a choice over
// "a", "b" and "none", a score of three levels). Any input must end in a reading or one of the reader's faults, the
// same each time it is read, never a crash, a sanitizer report or unbounded recursion. A reading holds one outcome
// per question of the request and no other; an answered one carries its question's form, values within the contract
// and the digest that binds it to the request and its key. The same body past the size bound is refused as too large
// before it is parsed.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_decision_answers
//   build/fuzz/nomvel-decision/fuzz_decision_answers -dict=nomvel-decision/fuzz/fuzz_decision_answers.dict \
//         nomvel-decision/fuzz/corpus/fuzz_decision_answers

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nomvel/decision/contract.hpp"

namespace {

using namespace nomvel::decision;
using Reading = std::expected<DecisionReading, DecisionWireFault>;

const DecisionRequest& form_request() {
  static const DecisionRequest request = [] {
    DecisionQuestions questions;
    questions.emplace("noul", NoulQuestion{.instructions = "Is the page a wall?", .criteria = std::nullopt});
    questions.emplace("pick", choice_question("Which one?", DecisionOptions{{"a", "First"}, {"b", "Second"}}).value());
    questions.emplace("rate", ScoreQuestion{.instructions = "How relevant is it?",
                                            .legend = {"low", "mid", nlohmann::json{{"label", "high"}}}});
    auto prepared = prepare_decision_request(nlohmann::json{{"page", "shop"}}, std::move(questions));
    if (!prepared) std::abort();
    return std::move(prepared).value();
  }();
  return request;
}

bool unit(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

// What an answered outcome may hold for its question.
bool answer_holds(const DecisionRequest& request, const std::string& key, const AnsweredOutcome& answered) {
  const DecisionQuestion* question = request.find(key);
  if (question == nullptr || answer_form(answered.answer) != question_form(*question)) return false;
  if (answered.digest != answer_digest(request.digest(), key)) return false;
  if (const auto* noul = std::get_if<NoulAnswer>(&answered.answer)) return unit(noul->noul);
  if (const auto* choice = std::get_if<ChoiceAnswer>(&answered.answer)) {
    const auto& options = std::get<ChoiceQuestion>(*question).options;
    if (!unit(choice->confidence) || choice->probabilities.size() != options.size()) return false;
    return choice->probabilities.contains(choice->choice) && options.contains(choice->choice);
  }
  const auto& score = std::get<ScoreAnswer>(answered.answer);
  const auto levels = static_cast<double>(std::get<ScoreQuestion>(*question).legend.size());
  return unit(score.confidence) && score.score >= 0 && score.score <= levels - 1 && !std::signbit(score.score);
}

void check_reading(const DecisionRequest& request, std::string_view body, const Reading& first, const Reading& second,
                   bool emulation) {
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (first.error() != second.error()) std::abort();
    const auto fault = first.error();
    if ((fault == DecisionWireFault::TooLarge) != (body.size() > kMaxAnswerBodyBytes)) std::abort();
    if (fault != DecisionWireFault::TooLarge && fault != DecisionWireFault::BadJson &&
        fault != DecisionWireFault::BadKey && !(fault == DecisionWireFault::OtherModel && !emulation)) {
      std::abort();
    }
    return;
  }
  if (first->outcomes != second->outcomes || first->input_tokens != second->input_tokens ||
      first->output_tokens != second->output_tokens) {
    std::abort();
  }
  if (first->outcomes.size() != request.questions().size()) std::abort();
  for (const auto& [key, outcome] : first->outcomes) {
    if (request.find(key) == nullptr) std::abort();
    const auto* answered = std::get_if<AnsweredOutcome>(&outcome);
    if (answered != nullptr && !answer_holds(request, key, *answered)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DecisionRequest& request = form_request();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_reading(request, body, read_service_response(request, body), read_service_response(request, body), false);

  const auto emulated = read_decision_answers(request, body, 300, 40);
  check_reading(request, body, emulated, read_decision_answers(request, body, 300, 40), true);
  if (emulated && (emulated->input_tokens != 300 || emulated->output_tokens != 40)) std::abort();

  // Past the bound the same body is refused by its size alone, however it would have read.
  if (body.size() <= kMaxAnswerBodyBytes) {
    std::string padded(body);
    padded.resize(kMaxAnswerBodyBytes + 1, ' ');
    const auto over = read_service_response(request, padded);
    if (over || over.error() != DecisionWireFault::TooLarge) std::abort();
  }
  return 0;
}
