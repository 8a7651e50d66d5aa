/*
 * Sorts each question of a decision request into a numeric class, then uses that class's form and
 * minimums to accept, refuse or defer the answers. Classes come first: the split requires one per
 * question, in the same order. The split routes a first attempt's answers, settles what passes and
 * builds a smaller request from the rest. The merge routes a second set of answers against that
 * smaller request and joins them to the settled ones. Both passes share one routing function,
 * which ties an answer to its request and key by digest.
 */
#include "nomvel/decision/routing.hpp"

#include <utility>

#include "nomvel/core/call_texts.hpp"

namespace nomvel::decision {

namespace {

// A decimal number of at most 64 bits, optionally after "+", and nothing else.
std::optional<std::uint64_t> routing_key_number(std::string_view text) {
  // One "+" is dropped before the digits are read, so "any_+3" and "any_3" both count as numbered
  // keys.
  if (text.starts_with('+')) text.remove_prefix(1);
  return core::read_decimal_digits(text);
}

bool routing_numbered_key(std::string_view key, std::string_view prefix) {
  return key.starts_with(prefix) && routing_key_number(key.substr(prefix.size())).has_value();
}

// An image column's class differs from the other columns'; a column past the record work's is no column.
std::optional<QuestionClass> routing_column_class(std::string_view number, const RecordWorkShape& work) {
  // With three columns flagged false, true, false, "1" gives class 3, "2" gives class 2 and "3" is
  // past the end, so there is no class.
  const auto column = routing_key_number(number);
  if (!column || *column >= work.image_url_columns.size()) return std::nullopt;
  return work.image_url_columns[*column] ? QuestionClass{3} : QuestionClass{2};
}

// The range check must come first, since the class indexes the rule table.
bool routing_class_fits(QuestionClass question_class, const DecisionQuestion& question) {
  return question_class < kQuestionClassRules.size() &&
         kQuestionClassRules[question_class].form == question_form(question);
}

}  // namespace

std::optional<QuestionClass> classify_question_key(std::string_view key, bool light_clicks,
                                                   const RecordWorkShape* work) {
  if (key == "challenge") return 0;
  // The flag changes the class of these two keys only; the other fixed names keep theirs.
  if (key == "operation" || key == "click_target") return light_clicks ? 8 : 1;
  if (key == "type_target" || key == "scroll_target") return 1;
  if (key == "relevant" || key == "more_below") return 4;
  if (key == "wall") return 5;
  if (key == "done") return 6;
  // The names above have a class without record work; the numbered keys below depend on its kind.
  if (work == nullptr) return std::nullopt;
  // Column work that has been read takes only the "any_" and "find_" keys here. Its "locate_" keys
  // belong to the last branch, which is reached only while it is unread.
  if (work->kind == RecordWorkKind::Columns && work->read) {
    if (routing_numbered_key(key, "any_")) return 4;
    if (routing_numbered_key(key, "find_")) return 9;
  } else if (work->kind == RecordWorkKind::Rows) {
    if (routing_numbered_key(key, "group_")) return 4;
    if (routing_numbered_key(key, "rows_")) return 9;
    if (key.starts_with("cell_")) {
      // The row text runs to the first "_" after the prefix and is not judged here.
      const std::string_view rest = key.substr(5);
      const auto cut = rest.find('_');
      if (cut == std::string_view::npos) return std::nullopt;
      // For "cell_12_3" the rest is "12_3", the cut falls at 2 and the column is 3. A further "_"
      // leaves "3_4" as the number, which is refused.
      return routing_column_class(rest.substr(cut + 1), *work);
    }
  } else if (work->kind == RecordWorkKind::Columns) {
    if (key.starts_with("locate_")) return routing_column_class(key.substr(7), *work);
  }
  return std::nullopt;
}

// Checks run from the outside in: is there an outcome, is it an answer, does it belong to this
// request and key, does its form suit the class, is it confident enough. The first failure sets
// the code. The fallback code is used only when there is no outcome at all.
RoutedAnswer route_answer(const DecisionRequest& request, std::string_view key, QuestionClass question_class,
                          const QuestionOutcome* outcome, std::uint8_t fallback_code, RoutePass pass) {
  if (outcome == nullptr) return FailedAnswer{fallback_code};
  const auto* answered = std::get_if<AnsweredOutcome>(outcome);
  if (answered == nullptr) return FailedAnswer{kNoValidAnswer};
  // An answer read for another request or another key never stands in for this one.
  if (request.find(key) == nullptr || answer_digest(request.digest(), key) != answered->digest) {
    return FailedAnswer{kNoValidAnswer};
  }
  if (question_class >= kQuestionClassRules.size()) return FailedAnswer{kBelowMinimum};
  const QuestionClassRule& rule = kQuestionClassRules[question_class];
  if (answer_form(answered->answer) != rule.form) return FailedAnswer{kBelowMinimum};
  // Each class has two minimums, and the pass picks which one applies.
  const double minimum = pass == RoutePass::Split ? rule.split_minimum : rule.merge_minimum;
  const bool model_pass = pass == RoutePass::Merge;
  bool confident = false;
  if (const auto* noul = std::get_if<NoulAnswer>(&answered->answer)) {
    // A confident false, p ≤ 1 − t, is weighed as 1 − p ≥ t: 1 − 0.8 rounds below 0.2 in doubles, which would refuse
    // the false answer that mirrors an accepted 0.8, while 1 − 0.2 rounds to 0.8 itself.
    confident = 1 - noul->noul >= minimum || noul->noul >= minimum;
  } else if (const auto* choice = std::get_if<ChoiceAnswer>(&answered->answer)) {
    const auto chosen = choice->probabilities.find(choice->choice);
    // Both the stated confidence and the chosen option's own probability must reach the minimum. A
    // choice missing from the probabilities is refused.
    confident = choice->confidence >= minimum && chosen != choice->probabilities.end() && chosen->second >= minimum;
    // A confident pick of the none option is a result of its own, except in the one class where it
    // is accepted like another option. An unconfident one fails below.
    if (confident && question_class != kAnyChoiceClass && choice->choice == kNoneOption) {
      return NoneAnswer{model_pass};
    }
  } else {
    confident = std::get<ScoreAnswer>(answered->answer).confidence >= minimum;
  }
  if (!confident) return FailedAnswer{kBelowMinimum};
  return AcceptedAnswer{.answer = answered->answer, .digest = answered->digest, .model_pass = model_pass};
}

std::expected<AnswerSplit, DecisionWireFault> split_decision_answers(const DecisionRequest& request,
                                                                     QuestionClasses classes, FirstAttempt first) {
  const DecisionQuestions& questions = request.questions();
  // Equal sizes let the loop below advance both sequences together without running past the end of
  // the questions.
  if (classes.size() != questions.size()) return std::unexpected(DecisionWireFault::BadKey);
  auto question = questions.begin();
  for (const auto& [key, question_class] : classes) {
    if (key != question->first || !routing_class_fits(question_class, question->second)) {
      return std::unexpected(DecisionWireFault::BadKey);
    }
    ++question;
  }

  DecisionOutcomes outcomes;
  std::uint8_t fallback_code = kNoValidAnswer;
  if (first) {
    // When the first attempt failed as a whole, the outcomes stay empty, so every key becomes
    // pending with the attempt's error code. When it succeeded, a key it lacks gets the
    // no-valid-answer code.
    outcomes = std::move(first->outcomes);
  } else {
    fallback_code = first.error();
  }

  AnswerSplit split;
  std::vector<std::string_view> pending_keys;
  for (const auto& [key, question_class] : classes) {
    // The extracted node owns the outcome, so the pointer passed on is good only within this turn
    // of the loop.
    const auto taken = outcomes.extract(key);
    RoutedAnswer routed = route_answer(request, key, question_class, taken.empty() ? nullptr : &taken.mapped(),
                                       fallback_code, RoutePass::Split);
    if (const auto* failed = std::get_if<FailedAnswer>(&routed)) {
      split.pending_codes.emplace(key, failed->code);
      pending_keys.push_back(key);
    } else {
      split.settled.emplace(key, std::move(routed));
    }
  }
  if (!pending_keys.empty()) {
    // The pending questions become a full request of their own with its own digest, so the next
    // answers must be made for that request and not the first one. All size and count checks run
    // again, and a failure there fails the split.
    auto pending = select_decision_questions(request, pending_keys);
    if (!pending) return std::unexpected(pending.error());
    split.pending = std::move(*pending);
  }
  split.classes = std::move(classes);
  return split;
}

// With nothing pending, the second set of outcomes is ignored. Otherwise a pending key without a
// new outcome keeps the code from the split, while a new outcome that is refused replaces it with
// its own code.
RoutedAnswers merge_decision_answers(AnswerSplit split, std::optional<DecisionOutcomes> model_pass) {
  if (!split.pending) return std::move(split.settled);
  for (const auto& [key, code] : split.pending_codes) {
    const auto question_class = split.classes.find(key);
    const QuestionOutcome* outcome = nullptr;
    if (model_pass) {
      if (const auto it = model_pass->find(key); it != model_pass->end()) outcome = &it->second;
    }
    // A split always classes every pending key; a class beyond the table routes as failed.
    const QuestionClass routed_class = question_class == split.classes.end()
                                           ? static_cast<QuestionClass>(kQuestionClassRules.size())
                                           : question_class->second;
    // Routing uses the pending request, because its digest is the one the second answers have to
    // match.
    split.settled.insert_or_assign(key, route_answer(*split.pending, key, routed_class, outcome, code,
                                                     RoutePass::Merge));
  }
  return std::move(split.settled);
}

// One key without a class fails the whole call, so a returned table covers every question and
// meets the split's size and key checks.
std::expected<QuestionClasses, DecisionWireFault> classify_question_keys(const DecisionRequest& request,
                                                                         bool light_clicks,
                                                                         const RecordWorkShape* record_work) {
  QuestionClasses classes;
  for (const auto& [key, question] : request.questions()) {
    const auto question_class = classify_question_key(key, light_clicks, record_work);
    if (!question_class) return std::unexpected(DecisionWireFault::UnsuitableValue);
    classes.emplace_hint(classes.end(), key, *question_class);
  }
  return classes;
}

}  // namespace nomvel::decision
