#pragma once
// The fixtures the wire's tests share: the answer bodies under tests/data/ and one small request of each form.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "nomvel/decision/schema.hpp"
#include "nomvel_test_paths.hpp"

namespace decision_testing {

using nlohmann::json;
using namespace nomvel::decision;

// A body as stored, without the line break that ends the file.
inline std::string data_body(const std::string& name) {
  std::ifstream in(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline DecisionQuestion noul_question(json instructions = "Is the page a wall?") {
  return NoulQuestion{.instructions = std::move(instructions), .criteria = std::nullopt};
}

inline DecisionQuestion score_question(std::vector<json> legend) {
  return ScoreQuestion{.instructions = "How relevant is it?", .legend = std::move(legend)};
}

inline DecisionQuestion pick_question() {
  return choice_question("Which one?", DecisionOptions{{"a", "First"}, {"b", "Second"}}).value();
}

// "noul" (a proposition), "pick" (a, b and none), "rate" (three levels, the last an object).
inline DecisionQuestions form_questions() {
  DecisionQuestions questions;
  questions.emplace("noul", noul_question());
  questions.emplace("pick", pick_question());
  questions.emplace("rate", score_question({"low", "mid", json{{"label", "high"}}}));
  return questions;
}

inline DecisionRequest form_request(json state = json{{"page", "shop"}}) {
  auto request = prepare_decision_request(std::move(state), form_questions());
  EXPECT_TRUE(request.has_value());
  return std::move(request).value();
}

}  // namespace decision_testing
