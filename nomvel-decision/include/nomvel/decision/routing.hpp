#pragma once
// Routing of a decision's answers: every question carries a class that fixes its form and the confidence an answer
// needs in each of two passes. The first answers (normally the service's) are split into settled questions and a
// pending request; the model pass's answers to the pending request are then merged in under stricter minimums.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/decision/contract.hpp"
#include "nomvel/decision/schema.hpp"

namespace nomvel::decision {

// 0 to 9; a map may hold other bytes, which a split refuses.
using QuestionClass = std::uint8_t;
using QuestionClasses = std::map<std::string, QuestionClass, std::less<>>;

struct QuestionClassRule {
  AnswerForm form;
  double split_minimum;
  double merge_minimum;
};

inline constexpr std::array<QuestionClassRule, 10> kQuestionClassRules = {{
    {AnswerForm::Noul, 0.8, 0.95},     // 0
    {AnswerForm::Choice, 0.98, 0.98},  // 1
    {AnswerForm::Choice, 0.7, 0.95},   // 2
    {AnswerForm::Choice, 0.8, 0.8},    // 3
    {AnswerForm::Noul, 0.7, 0.8},      // 4
    {AnswerForm::Choice, 0.7, 0.95},   // 5
    {AnswerForm::Noul, 0.8, 0.95},     // 6
    {AnswerForm::Score, 0.8, 0.95},    // 7
    {AnswerForm::Choice, 0.7, 0.98},   // 8
    {AnswerForm::Choice, 0, 0},        // 9: any choice, "none" included, is an answer
}};

// The choice class whose "none" is an answer rather than a refusal.
inline constexpr QuestionClass kAnyChoiceClass = 9;

enum class RoutePass : std::uint8_t { Split, Merge };

struct AcceptedAnswer {
  AnswerValue answer;
  Sha256Digest digest{};
  bool model_pass = false;
  friend bool operator==(const AcceptedAnswer&, const AcceptedAnswer&) = default;
};
// A choice that chose "none" in a class other than 9.
struct NoneAnswer {
  bool model_pass = false;
  friend bool operator==(const NoneAnswer&, const NoneAnswer&) = default;
};
// 2: no valid answer, or a digest that does not match; 3: a form the class does not allow, or too little
// confidence; otherwise the code the caller gave for a failed first attempt.
struct FailedAnswer {
  std::uint8_t code = 0;
  friend bool operator==(const FailedAnswer&, const FailedAnswer&) = default;
};
using RoutedAnswer = std::variant<AcceptedAnswer, NoneAnswer, FailedAnswer>;
using RoutedAnswers = std::map<std::string, RoutedAnswer, std::less<>>;

inline constexpr std::uint8_t kNoValidAnswer = 2;
inline constexpr std::uint8_t kBelowMinimum = 3;

// Routes one question's outcome (null: none was given, so the fallback code) in the given pass.
RoutedAnswer route_answer(const DecisionRequest& request, std::string_view key, QuestionClass question_class,
                          const QuestionOutcome* outcome, std::uint8_t fallback_code, RoutePass pass);

struct AnswerSplit {
  // The pending questions with the same state; none when nothing is pending.
  std::optional<DecisionRequest> pending;
  QuestionClasses classes;
  std::map<std::string, std::uint8_t, std::less<>> pending_codes;
  RoutedAnswers settled;  // accepted or none only
};

// The first answers, or the caller's code for a first attempt that failed (1 for the service's code 3, 2 for its
// code 5, 0 for any other failure or when no service was asked).
using FirstAttempt = std::expected<DecisionReading, std::uint8_t>;

std::expected<AnswerSplit, DecisionWireFault> split_decision_answers(const DecisionRequest& request,
                                                                     QuestionClasses classes, FirstAttempt first);

// The settled answers with every pending question routed in the merge pass; none: the model pass gave nothing.
RoutedAnswers merge_decision_answers(AnswerSplit split, std::optional<DecisionOutcomes> model_pass);

// What the classification needs of a decision projection's record work.
enum class RecordWorkKind : std::uint8_t { Columns = 0, Rows = 1, None = 2 };
struct RecordWorkShape {
  RecordWorkKind kind = RecordWorkKind::None;
  bool read = false;
  // Per working column in order: whether the column holds image addresses.
  std::vector<bool> image_url_columns;
};

// The class of one key of a fixed-prompt request by the first rule that fits; none when no rule does. A number in a
// key may carry a "+", which no question key can hold: only the rule itself takes it.
std::optional<QuestionClass> classify_question_key(std::string_view key, bool light_clicks,
                                                   const RecordWorkShape* record_work);
// The class of every question of a fixed-prompt request; `UnsuitableValue` when a key fits no rule.
std::expected<QuestionClasses, DecisionWireFault> classify_question_keys(const DecisionRequest& request,
                                                                         bool light_clicks,
                                                                         const RecordWorkShape* record_work);

}  // namespace nomvel::decision
