/*
 * Turns stored answer bodies into readings and checks both layers of judgement: a body is refused
 * as a whole with one DecisionWireFault, while inside a readable body each question of the request
 * ends up answered, missing or invalid by itself. read_service_response takes a body that names
 * its model and usage; read_decision_answers takes a bare set of answers and gets the token counts
 * from its caller. Both need the prepared request, because keys, options and levels are judged
 * against its questions. The last test calls check_answer_contract and answer_digest directly,
 * without a body around the entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "decision_testing.hpp"
#include "nomvel/decision/contract.hpp"

namespace contract_test {

using namespace decision_testing;

// The alternatives of QuestionOutcome as plain values, so that a table row can state an expected
// outcome without building one.
enum class Kind { Answered, Missing, Invalid };

// Whatever is neither answered nor missing counts as invalid, so a further alternative in the
// variant would be reported as Invalid here without any error.
Kind kind_of(const QuestionOutcome& outcome) {
  if (std::holds_alternative<AnsweredOutcome>(outcome)) return Kind::Answered;
  return std::holds_alternative<MissingOutcome>(outcome) ? Kind::Missing : Kind::Invalid;
}

// Turns a reading inside out: nullopt means the body was read, so acceptance and refusal can both
// be checked with one EXPECT_EQ. The outcomes are dropped.
std::optional<DecisionWireFault> service_fault(const DecisionRequest& request, std::string_view body) {
  const auto reading = read_service_response(request, body);
  if (reading) return std::nullopt;
  return reading.error();
}

TEST(DecisionContract, ReadsTheServiceBodyWithItsUsage) {
  const DecisionRequest request = form_request();
  const auto reading = read_service_response(request, data_body("service_answered.json"));
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->input_tokens, 120u);
  EXPECT_EQ(reading->output_tokens, 7u);
  // Checked before the loop, which would pass without testing anything if the map were empty.
  ASSERT_EQ(reading->outcomes.size(), 3u);
  for (const auto& [key, outcome] : reading->outcomes) {
    // This has to be an ASSERT: std::get on the next line throws when the outcome holds another
    // alternative.
    ASSERT_EQ(kind_of(outcome), Kind::Answered) << key;
    EXPECT_EQ(std::get<AnsweredOutcome>(outcome).digest, answer_digest(request.digest(), key)) << key;
  }
  EXPECT_EQ(std::get<AnsweredOutcome>(reading->outcomes.at("noul")).answer, AnswerValue(NoulAnswer{.noul = 0.9}));
  EXPECT_EQ(std::get<AnsweredOutcome>(reading->outcomes.at("pick")).answer,
            AnswerValue(ChoiceAnswer{
                .choice = "a", .confidence = 0.9, .probabilities = {{"a", 0.9}, {"b", 0.1}, {"none", 0}}}));

  // Field order is free; a question without an entry is missing, not a failure of the body.
  const auto partial = read_service_response(request, data_body("service_partial.json"));
  ASSERT_TRUE(partial.has_value());
  // Both ends of the count range are read: zero, and 4'294'967'295, which is 2^32 - 1, the largest
  // value of an unsigned 32-bit integer.
  EXPECT_EQ(partial->input_tokens, 0u);
  EXPECT_EQ(partial->output_tokens, 4'294'967'295u);
  EXPECT_EQ(kind_of(partial->outcomes.at("noul")), Kind::Answered);
  EXPECT_EQ(kind_of(partial->outcomes.at("pick")), Kind::Missing);
  EXPECT_EQ(kind_of(partial->outcomes.at("rate")), Kind::Missing);
}

TEST(DecisionContract, StrictReadingRefusesTheWholeBody) {
  const DecisionRequest request = form_request();
  enum class Reader { Service, ModelPass };
  struct Case {
    const char* file;
    Reader reader;
    std::optional<DecisionWireFault> fault;
  };
  // Several files run through both readers to show that the two body shapes are not
  // interchangeable: emulation_answered.json is refused by Service and read by ModelPass,
  // service_answered.json is refused by ModelPass. service_unknown_key.json is BadKey for Service
  // but BadJson for ModelPass, since the shape is judged before the keys.
  const std::vector<Case> cases = {
      {"service_repeated_model.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_repeated_answer.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_repeated_deep.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_overflow.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_overflow_usage.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_overflow_negative.json", Reader::Service, DecisionWireFault::BadJson},
      // The body is judged as JSON before its keys are: an unreadable entry of an unasked key is unreadable.
      {"service_overflow_unasked.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_bad_utf8.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_lone_surrogate.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_extra_field.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_tokens_real.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_tokens_negative.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_tokens_wide.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_usage_extra.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_no_usage.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_answers_array.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_trailing.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_truncated.json", Reader::Service, DecisionWireFault::BadJson},
      {"emulation_answered.json", Reader::Service, DecisionWireFault::BadJson},
      {"service_other_model.json", Reader::Service, DecisionWireFault::OtherModel},
      {"service_unknown_key.json", Reader::Service, DecisionWireFault::BadKey},
      {"emulation_answered.json", Reader::ModelPass, std::nullopt},
      {"emulation_with_usage.json", Reader::ModelPass, DecisionWireFault::BadJson},
      {"emulation_with_model.json", Reader::ModelPass, DecisionWireFault::BadJson},
      {"service_answered.json", Reader::ModelPass, DecisionWireFault::BadJson},
      {"service_unknown_key.json", Reader::ModelPass, DecisionWireFault::BadJson},
      {"emulation_repeated_answer.json", Reader::ModelPass, DecisionWireFault::BadJson},
      {"emulation_overflow.json", Reader::ModelPass, DecisionWireFault::BadJson},
      {"emulation_unknown_key.json", Reader::ModelPass, DecisionWireFault::BadKey},
  };
  for (const Case& c : cases) {
    const std::string body = data_body(c.file);
    // The two zeros are the token counts, which the caller supplies for a model pass; a body of
    // that kind that brings its own usage is refused.
    const auto reading =
        c.reader == Reader::Service ? read_service_response(request, body) : read_decision_answers(request, body, 0, 0);
    // Success becomes nullopt, matching the one row that expects a body to be read; error() is
    // evaluated just when there is no value.
    EXPECT_EQ(reading ? std::nullopt : std::optional(reading.error()), c.fault) << c.file;
  }
}

TEST(DecisionContract, BodySizeAndNestingBounds) {
  const DecisionRequest request = form_request();
  const std::string body = data_body("service_answered.json");
  // Trailing spaces are legal JSON whitespace, so padding changes the size and nothing else. The
  // size must not be below body.size(), or the unsigned subtraction wraps to a huge count.
  const auto padded = [&](std::size_t size) { return body + std::string(size - body.size(), ' '); };
  // The bound is 256 * 1024 = 262'144 bytes and is inclusive; one byte more is TooLarge. The model
  // pass reader below keeps the same bound.
  EXPECT_EQ(service_fault(request, padded(262'144)), std::nullopt);
  EXPECT_EQ(service_fault(request, padded(262'145)), DecisionWireFault::TooLarge);
  const std::string emulation = data_body("emulation_answered.json");
  const auto emulation_padded = [&](std::size_t size) { return emulation + std::string(size - emulation.size(), ' '); };
  EXPECT_TRUE(read_decision_answers(request, emulation_padded(262'144), 0, 0).has_value());
  EXPECT_EQ(read_decision_answers(request, emulation_padded(262'145), 0, 0).error(), DecisionWireFault::TooLarge);

  // Nesting inside an entry past the bound refuses the body; at the bound the entry is read, and only it is invalid.
  const auto nested_entry = [&](std::size_t containers) {
    const std::size_t inside = containers - 2;  // the body's object and "answers"
    // With containers = 5, two levels go to the outer objects and three to the entry, which
    // becomes [[[]]]. The argument must be at least 2, or the subtraction above wraps.
    return R"({"model":"vaz-1.13.0","answers":{"noul":)" + std::string(inside, '[') + std::string(inside, ']') +
           R"(},"usage":{"input_tokens":1,"output_tokens":1}})";
  };
  const auto at_bound = read_service_response(request, nested_entry(kMaxAnswerNesting));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(kind_of(at_bound->outcomes.at("noul")), Kind::Invalid);
  EXPECT_EQ(service_fault(request, nested_entry(kMaxAnswerNesting + 1)), DecisionWireFault::BadJson);
  // At 200'000 bytes this stays under the size bound, so it is the nesting that refuses it.
  // Unbounded recursion over such input could exhaust the stack.
  EXPECT_EQ(service_fault(request, std::string(200'000, '[')), DecisionWireFault::BadJson);
}

// Derives the questions from the keys of the body, so each entry meets a question of the form its
// prefix names. The prefix decides, not the entry: "noul_as_choice" asks a noul question whatever
// its entry holds. A key with another prefix gets no question, and the reader would then refuse
// the whole body with BadKey.
DecisionRequest contract_request(const json& body) {
  DecisionQuestions questions;
  for (const auto& [key, entry] : body.at("answers").items()) {
    if (key.starts_with("choice_")) questions.emplace(key, pick_question());
    if (key.starts_with("noul_")) questions.emplace(key, noul_question());
    if (key.starts_with("score_")) questions.emplace(key, score_question({"low", "mid", json{{"label", "high"}}}));
  }
  // Has no entry in the body, which gives the table its Missing row.
  questions.emplace("choice_unanswered", pick_question());
  auto request = prepare_decision_request("state", std::move(questions));
  // ASSERT macros need a void function, so a refused request is recorded here and value() then
  // throws.
  EXPECT_TRUE(request.has_value());
  return std::move(request).value();
}

TEST(DecisionContract, AnswerContractPerQuestion) {
  const std::string body = data_body("contract_cases.json");
  const DecisionRequest request = contract_request(json::parse(body));
  const auto reading = read_decision_answers(request, body, 300, 40);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->input_tokens, 300u);
  EXPECT_EQ(reading->output_tokens, 40u);

  struct Case {
    const char* key;
    Kind kind;
  };
  // All rows are read from one body, so an invalid entry must leave its neighbours untouched.
  // Close pairs fix a bound from both sides: choice_sum_0981 is answered and choice_sum_0979 is
  // invalid, choice_sum_1019 is answered and choice_sum_1021 is invalid.
  const std::vector<Case> cases = {
      {"choice_sum_0981", Kind::Answered},
      {"choice_sum_0979", Kind::Invalid},
      {"choice_sum_1019", Kind::Answered},
      {"choice_sum_1021", Kind::Invalid},
      {"choice_tied", Kind::Answered},
      {"choice_below", Kind::Invalid},
      {"choice_lacks_option", Kind::Invalid},
      {"choice_extra_option", Kind::Invalid},
      {"choice_unoffered", Kind::Invalid},
      {"choice_confidence_over", Kind::Invalid},
      {"choice_probability_negative", Kind::Invalid},
      {"choice_none", Kind::Answered},
      {"choice_no_confidence", Kind::Invalid},
      {"choice_unanswered", Kind::Missing},
      {"score_131", Kind::Answered},
      {"score_133", Kind::Invalid},
      {"score_above_scale", Kind::Invalid},
      {"score_negative_zero", Kind::Answered},
      {"score_missing_level", Kind::Invalid},
      {"score_legend_differs", Kind::Invalid},
      {"score_legend_short", Kind::Invalid},
      {"score_as_noul", Kind::Invalid},
      {"noul_one", Kind::Answered},
      {"noul_zero", Kind::Answered},
      {"noul_over_one", Kind::Invalid},
      {"noul_negative", Kind::Invalid},
      {"noul_as_choice", Kind::Invalid},
      {"noul_extra_field", Kind::Invalid},
      {"noul_text", Kind::Invalid},
      {"noul_bare_number", Kind::Invalid},
      {"noul_no_type", Kind::Invalid},
  };
  // Ties the table to the data file: an entry added there without a row here fails the test.
  ASSERT_EQ(reading->outcomes.size(), cases.size());
  for (const Case& c : cases) EXPECT_EQ(kind_of(reading->outcomes.at(c.key)), c.kind) << c.key;

  const auto& zero_outcome = std::get<AnsweredOutcome>(reading->outcomes.at("score_negative_zero"));
  const auto& zero = std::get<ScoreAnswer>(zero_outcome.answer);
  EXPECT_EQ(zero.score, 0.0);
  // The comparison above cannot tell -0.0 from 0.0, as they compare equal; the sign bit shows that
  // the negative zero was normalised.
  EXPECT_FALSE(std::signbit(zero.score));
}

TEST(DecisionContract, AnswerDigestFramesTheRequestDigestAndKey) {
  const DecisionRequest request = form_request();
  std::string framed = "nomvel-decision-answer-v01";
  ASSERT_EQ(framed.size(), 26u);
  // The zero byte is appended as a char because a string literal assigned with one inside would
  // end there.
  framed += '\0';
  // The explicit length copies the raw digest even if it contains zero bytes. For "pick" the
  // framed input is 26 + 1 + 32 + 1 + 4 = 64 bytes.
  framed.append(reinterpret_cast<const char*>(request.digest().data()), 32);
  framed += '\0';
  framed += "pick";
  EXPECT_EQ(answer_digest(request.digest(), "pick"), nomvel::core::work::sha256_digest(framed));
  EXPECT_NE(answer_digest(request.digest(), "pick"), answer_digest(request.digest(), "noul"));

  // A key the request never asked is invalid even with a well-formed entry.
  const json entry = json::parse(R"({"type":"noul","noul":0.5})");
  EXPECT_EQ(kind_of(check_answer_contract(request, "noul", &entry)), Kind::Answered);
  EXPECT_EQ(kind_of(check_answer_contract(request, "other", &entry)), Kind::Invalid);
  // A null entry pointer stands for a question without an entry in the body, which is missing
  // rather than invalid.
  EXPECT_EQ(kind_of(check_answer_contract(request, "noul", nullptr)), Kind::Missing);
}

}  // namespace contract_test
