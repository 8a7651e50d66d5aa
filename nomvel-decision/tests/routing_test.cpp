/*
 * Follows an answer from its checked outcome to the final verdict. route_answer compares one
 * outcome with the minimum of its question class in a given pass; split_decision_answers does this
 * for the first attempt, settles what is good enough and puts the rest into a smaller pending
 * request; merge_decision_answers then routes the model pass answers to that pending request and
 * joins both halves. The classes come from the question keys and must fit the form of each
 * question. Digests bind an answer to its request and key, so an outcome cannot be reused for
 * another request. Most checks compare the text that describe gives for a routed answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "decision_testing.hpp"
#include "nomvel/decision/routing.hpp"

namespace routing_test {

using namespace decision_testing;

// The outcome the contract gives the entry for `key` of the request.
QuestionOutcome outcome_of(const DecisionRequest& request, std::string_view key, const char* entry) {
  // Parsing throws on malformed JSON, but an entry that merely breaks the contract comes back as
  // an invalid outcome, so callers check that it was answered before they rely on it.
  const json value = json::parse(entry);
  return check_answer_contract(request, key, &value);
}

// Folds the alternative, the model pass flag and the failure code into one string, so a table
// needs a single expected column. The digest is not shown and has to be checked separately.
std::string describe(const RoutedAnswer& routed) {
  if (const auto* accepted = std::get_if<AcceptedAnswer>(&routed)) {
    return accepted->model_pass ? "accepted by the model pass" : "accepted";
  }
  if (const auto* none = std::get_if<NoneAnswer>(&routed)) return none->model_pass ? "none by the model pass" : "none";
  // The tests meet three codes: 1 is handed in by the caller for an absent outcome, 2 means no
  // valid answer, 3 means a valid answer that its class does not accept.
  return "failed " + std::to_string(std::get<FailedAnswer>(routed).code);
}

// Confidence and chosen probability are both 0.99, above the highest minimum in the class table,
// 0.98.
constexpr const char* kChoiceA = R"({"type":"choice","choice":"a","confidence":0.99,)"
                                 R"("probabilities":{"a":0.99,"b":0.01,"none":0}})";
constexpr const char* kChoiceNone = R"({"type":"choice","choice":"none","confidence":0.99,)"
                                    R"("probabilities":{"a":0,"b":0.01,"none":0.99}})";
// Both compared values are exactly 0.7, the split minimum of classes 2, 5 and 8, which shows that
// the bound is inclusive.
constexpr const char* kChoiceSeventy = R"({"type":"choice","choice":"a","confidence":0.7,)"
                                       R"("probabilities":{"a":0.7,"b":0.3,"none":0}})";
// Just the confidence is weak here, and just the chosen probability in the next entry. Together
// they show that each value must reach the minimum; a high value in one does not make up for the
// other.
constexpr const char* kChoiceLowConfidence = R"({"type":"choice","choice":"a","confidence":0.65,)"
                                             R"("probabilities":{"a":0.99,"b":0.01,"none":0}})";
constexpr const char* kChoiceLowProbability = R"({"type":"choice","choice":"a","confidence":0.99,)"
                                              R"("probabilities":{"a":0.6,"b":0.4,"none":0}})";
// The score is the probability-weighted level: 0 * 0.2 + 1 * 0.3 + 2 * 0.5 = 1.3. The confidence
// of 0.85 lies between the two minimums of class 7, so it passes the split at 0.8 and fails the
// merge at 0.95. The legend repeats the levels of the "rate" question, the object included.
constexpr const char* kScore = R"({"type":"score","score":1.3,"confidence":0.85,"probabilities":{"0":0.2,"1":0.3,)"
                               R"("2":0.5},"legend":{"0":"low","1":"mid","2":{"label":"high"}}})";

// Runs hand-picked pairs of entry and class through both passes, then the outcomes that hold no
// answer at all.
TEST(DecisionRouting, RoutesEachClassPassAndForm) {
  const DecisionRequest request = form_request();
  struct Case {
    const char* what;
    const char* key;
    const char* entry;
    QuestionClass question_class;
    RoutePass pass;
    std::string routed;
  };
  // For a noul the larger of p and 1 - p is what counts: 0.15 under class 0 gives 0.85, enough for
  // the split at 0.8 but not for the merge at 0.95. At 0.2000001 the surer side is 0.7999999, just
  // short of 0.8. A chosen "none" becomes a NoneAnswer under class 1 but a plain accepted answer
  // under class 9.
  const std::vector<Case> cases = {
      {"class 0 split, a confident false", "noul", R"({"type":"noul","noul":0.15})", 0, RoutePass::Split, "accepted"},
      {"class 0 split, a confident true", "noul", R"({"type":"noul","noul":0.85})", 0, RoutePass::Split, "accepted"},
      {"class 0 split, unsure", "noul", R"({"type":"noul","noul":0.5})", 0, RoutePass::Split, "failed 3"},
      {"class 0 merge needs 0.05 or less", "noul", R"({"type":"noul","noul":0.15})", 0, RoutePass::Merge, "failed 3"},
      {"class 0 merge, a confident true", "noul", R"({"type":"noul","noul":0.96})", 0, RoutePass::Merge,
       "accepted by the model pass"},
      {"class 4 split at 0.7", "noul", R"({"type":"noul","noul":0.7})", 4, RoutePass::Split, "accepted"},
      // A confident false is the mirror of a confident true: 0.2 is as sure of false as 0.8 is of true.
      {"class 0 split, false at 0.2", "noul", R"({"type":"noul","noul":0.2})", 0, RoutePass::Split, "accepted"},
      {"class 0 merge, false at 0.05", "noul", R"({"type":"noul","noul":0.05})", 0, RoutePass::Merge,
       "accepted by the model pass"},
      {"class 4 split, false at 0.3", "noul", R"({"type":"noul","noul":0.3})", 4, RoutePass::Split, "accepted"},
      {"class 4 merge, false at 0.2", "noul", R"({"type":"noul","noul":0.2})", 4, RoutePass::Merge,
       "accepted by the model pass"},
      {"class 6 split, false at 0.2", "noul", R"({"type":"noul","noul":0.2})", 6, RoutePass::Split, "accepted"},
      {"class 6 split, just past 0.2", "noul", R"({"type":"noul","noul":0.2000001})", 6, RoutePass::Split, "failed 3"},
      {"class 6 merge below 0.95", "noul", R"({"type":"noul","noul":0.9})", 6, RoutePass::Merge, "failed 3"},
      {"a noul under a choice class", "noul", R"({"type":"noul","noul":0.99})", 1, RoutePass::Split, "failed 3"},
      {"class 1 none", "pick", kChoiceNone, 1, RoutePass::Split, "none"},
      {"class 1 none, model pass", "pick", kChoiceNone, 1, RoutePass::Merge, "none by the model pass"},
      {"class 9 none is an answer", "pick", kChoiceNone, 9, RoutePass::Split, "accepted"},
      {"class 1 a confident choice", "pick", kChoiceA, 1, RoutePass::Split, "accepted"},
      {"a choice under class 0", "pick", kChoiceA, 0, RoutePass::Split, "failed 3"},
      {"a choice under the score class", "pick", kChoiceA, 7, RoutePass::Split, "failed 3"},
      {"class 2 confidence below 0.7", "pick", kChoiceLowConfidence, 2, RoutePass::Split, "failed 3"},
      {"class 8 split at 0.7", "pick", kChoiceSeventy, 8, RoutePass::Split, "accepted"},
      {"class 8 merge below 0.98", "pick", kChoiceSeventy, 8, RoutePass::Merge, "failed 3"},
      {"class 5 split at 0.7", "pick", kChoiceSeventy, 5, RoutePass::Split, "accepted"},
      {"class 3 chosen probability below 0.8", "pick", kChoiceLowProbability, 3, RoutePass::Split, "failed 3"},
      {"class 9 takes any choice", "pick", kChoiceLowProbability, 9, RoutePass::Merge, "accepted by the model pass"},
      {"class 7 split at 0.8", "rate", kScore, 7, RoutePass::Split, "accepted"},
      {"class 7 merge below 0.95", "rate", kScore, 7, RoutePass::Merge, "failed 3"},
      {"a score under a choice class", "rate", kScore, 9, RoutePass::Split, "failed 3"},
      {"a class beyond the table", "noul", R"({"type":"noul","noul":0.99})", 10, RoutePass::Split, "failed 3"},
  };
  for (const Case& c : cases) {
    const QuestionOutcome outcome = outcome_of(request, c.key, c.entry);
    // The entry has to satisfy the contract first, or the route would fail with 2 and say nothing
    // about the class minimum.
    ASSERT_TRUE(std::holds_alternative<AnsweredOutcome>(outcome)) << c.what;
    EXPECT_EQ(describe(route_answer(request, c.key, c.question_class, &outcome, 0, c.pass)), c.routed) << c.what;
  }

  const QuestionOutcome missing = MissingOutcome{};
  const QuestionOutcome invalid = InvalidOutcome{};
  // The number after the outcome pointer is the failure code for a null pointer. It is reported in
  // the first line, and ignored in the next two, where an outcome exists but holds no valid answer
  // and the code is 2.
  EXPECT_EQ(describe(route_answer(request, "noul", 0, nullptr, 1, RoutePass::Split)), "failed 1");
  EXPECT_EQ(describe(route_answer(request, "noul", 0, &missing, 1, RoutePass::Split)), "failed 2");
  EXPECT_EQ(describe(route_answer(request, "noul", 0, &invalid, 1, RoutePass::Merge)), "failed 2");
}

// An answered outcome of `form` for its question of the form request, holding `level` as everything the class
// minimum is compared with: a noul's probability, a choice's confidence and chosen probability ("a" against "b",
// so `level` is at least 0.5), a score's confidence.
QuestionOutcome level_outcome(const DecisionRequest& request, AnswerForm form, double level) {
  switch (form) {
    case AnswerForm::Noul:
      // The pointer from c_str() stays valid through the call because the temporary string lives
      // until the end of the full expression, and outcome_of parses it before returning.
      return outcome_of(request, "noul", json{{"type", "noul"}, {"noul", level}}.dump().c_str());
    case AnswerForm::Choice:
      // Giving "b" the remainder keeps the sum at 1 for each level, so the contract holds and the
      // class minimum is the thing under test.
      return outcome_of(request, "pick",
                        json{{"type", "choice"},
                             {"choice", "a"},
                             {"confidence", level},
                             {"probabilities", {{"a", level}, {"b", 1 - level}, {"none", 0}}}}
                            .dump()
                            .c_str());
    case AnswerForm::Score:
      // The score and its probabilities are fixed and agree with each other at 1.3; just the
      // confidence moves with the level.
      return outcome_of(request, "rate",
                        json{{"type", "score"},
                             {"score", 1.3},
                             {"confidence", level},
                             {"probabilities", {{"0", 0.2}, {"1", 0.3}, {"2", 0.5}}},
                             {"legend", {{"0", "low"}, {"1", "mid"}, {"2", {{"label", "high"}}}}}}
                            .dump()
                            .c_str());
  }
  // Reached for a value outside the enumerators; the invalid outcome then fails the caller's check
  // that an answer was made.
  return InvalidOutcome{};
}

// The keys must stay those of form_questions, since level_outcome and route_answer look the
// question up by them.
const char* form_key(AnswerForm form) {
  return form == AnswerForm::Noul ? "noul" : form == AnswerForm::Choice ? "pick" : "rate";
}

// Goes through the whole class table: each class, in both passes, with an answer of each form, at
// and around its minimum.
TEST(DecisionRouting, EveryClassTakesItsFormAtItsMinimumInEachPass) {
  const DecisionRequest request = form_request();
  struct ClassRow {
    QuestionClass question_class;
    AnswerForm form;
    double split_minimum;
    double merge_minimum;
  };
  // Classes 1, 3 and 9 ask the same of both passes; the others ask more in the merge. Class 9 has
  // a minimum of 0 and so takes any valid choice.
  const std::vector<ClassRow> classes = {
      {0, AnswerForm::Noul, 0.8, 0.95},  {1, AnswerForm::Choice, 0.98, 0.98}, {2, AnswerForm::Choice, 0.7, 0.95},
      {3, AnswerForm::Choice, 0.8, 0.8}, {4, AnswerForm::Noul, 0.7, 0.8},     {5, AnswerForm::Choice, 0.7, 0.95},
      {6, AnswerForm::Noul, 0.8, 0.95},  {7, AnswerForm::Score, 0.8, 0.95},   {8, AnswerForm::Choice, 0.7, 0.98},
      {9, AnswerForm::Choice, 0, 0},
  };
  const auto routed = [&](QuestionClass question_class, AnswerForm form, double level, RoutePass pass) {
    const QuestionOutcome outcome = level_outcome(request, form, level);
    // ASSERT cannot be used in a lambda that returns a string, so an entry that breaks the
    // contract is recorded here with its form and level.
    EXPECT_TRUE(std::holds_alternative<AnsweredOutcome>(outcome)) << form_key(form) << " at " << level;
    return describe(route_answer(request, form_key(form), question_class, &outcome, 0, pass));
  };
  for (const ClassRow& row : classes) {
    for (const RoutePass pass : {RoutePass::Split, RoutePass::Merge}) {
      const double minimum = pass == RoutePass::Split ? row.split_minimum : row.merge_minimum;
      const std::string accepted = pass == RoutePass::Split ? "accepted" : "accepted by the model pass";
      const std::string where = "class " + std::to_string(row.question_class) +
                                (pass == RoutePass::Split ? " split" : " merge") + " at " + std::to_string(minimum);
      for (const AnswerForm form : {AnswerForm::Noul, AnswerForm::Choice, AnswerForm::Score}) {
        if (form != row.form) {
          // A fully confident answer of another form is still refused.
          EXPECT_EQ(routed(row.question_class, form, 1, pass), "failed 3") << where << ", " << form_key(form);
          continue;
        }
        // The floor of 0.5 matters for class 9: a level of 0 would leave "a" chosen with
        // probability 0 against 1 for "b", which is no valid choice. For the other classes the
        // level is the minimum itself, which must be accepted.
        EXPECT_EQ(routed(row.question_class, form, std::max(minimum, 0.5), pass), accepted) << where;
        // Class 9 is left out because a level of -0.01 is no probability.
        if (minimum > 0) {
          EXPECT_EQ(routed(row.question_class, form, minimum - 0.01, pass), "failed 3") << where << ", below";
        }
        // With a minimum of 0.95 the next two checks use 0.045, which is sure enough of false, and
        // 0.06, which is not. The small margin keeps rounding in 1 - minimum from deciding the
        // result.
        if (form == AnswerForm::Noul) {
          // A confident false mirrors the minimum; between the two bounds the answer is unsure.
          EXPECT_EQ(routed(row.question_class, form, 1 - minimum - 0.005, pass), accepted) << where << ", false";
          EXPECT_EQ(routed(row.question_class, form, 1 - minimum + 0.01, pass), "failed 3") << where << ", unsure";
        }
      }
    }
  }
}

// An outcome carries the digest of the request and key it was checked for, and routing must refuse
// it elsewhere even when the answer itself is confident.
TEST(DecisionRouting, AnAnswerRoutesOnlyForItsOwnRequestAndKey) {
  const DecisionRequest request = form_request();
  // Same questions, another state: the state alone is enough to change the digest.
  const DecisionRequest other = form_request(json{{"page", "other"}});
  ASSERT_NE(request.digest(), other.digest());
  const QuestionOutcome outcome = outcome_of(request, "noul", R"({"type":"noul","noul":0.99})");
  ASSERT_EQ(std::get<AnsweredOutcome>(outcome).digest, answer_digest(request.digest(), "noul"));

  DecisionQuestions questions = form_questions();
  questions.emplace("also", noul_question());
  // Keeps the state and adds one question with the same text as "noul", so neither the state nor
  // the wording gives the mismatch away.
  const DecisionRequest wider = prepare_decision_request(request.state(), std::move(questions)).value();

  EXPECT_EQ(describe(route_answer(request, "noul", 0, &outcome, 0, RoutePass::Split)), "accepted");
  // A mismatch counts as no valid answer, code 2. The 0 passed in does not appear, because an
  // outcome was supplied. The next line keeps the key and changes just the request; the last one
  // uses a key that the request lacks.
  EXPECT_EQ(describe(route_answer(wider, "also", 0, &outcome, 0, RoutePass::Split)), "failed 2");
  EXPECT_EQ(describe(route_answer(other, "noul", 0, &outcome, 0, RoutePass::Split)), "failed 2");
  EXPECT_EQ(describe(route_answer(request, "absent", 0, &outcome, 0, RoutePass::Split)), "failed 2");
}

// Gives each key a noul question, which is enough because classification goes by the key: "wall"
// gets class 5 below although class 5 takes choices. Whether form and class agree is checked
// later, by split_decision_answers.
std::expected<QuestionClasses, DecisionWireFault> classify_keys(const std::vector<std::string>& keys,
                                                                 bool light_clicks, const RecordWorkShape* work) {
  DecisionQuestions questions;
  for (const std::string& key : keys) questions.emplace(key, noul_question());
  const auto request = prepare_decision_request("state", std::move(questions));
  EXPECT_TRUE(request.has_value()) << keys.front();
  // Passes the fault on so that a request that could not be prepared is never dereferenced.
  if (!request) return std::unexpected(request.error());
  return classify_question_keys(*request, light_clicks, work);
}

TEST(DecisionRouting, ClassifiesFixedPromptKeys) {
  // With read set, the find_ and any_ keys have a class, while locate_ does not, even though the
  // kind is Columns.
  const RecordWorkShape read_work{.kind = RecordWorkKind::Columns, .read = true, .image_url_columns = {false}};
  // The position in image_url_columns is the column number in a key. Column 2 is marked here, so
  // "cell_abc_2" is class 3 while "cell_abc_1" is class 2. There are five columns, so 4 is the
  // last valid index and "cell_0_5" has no class.
  const RecordWorkShape rows_work{.kind = RecordWorkKind::Rows, .read = false,
                                  .image_url_columns = {false, false, true, false, false}};
  // Column 1 is marked, which makes "locate_1" class 3 and "locate_0" class 2; "locate_2" is past
  // the end.
  const RecordWorkShape columns_work{.kind = RecordWorkKind::Columns, .read = false,
                                     .image_url_columns = {false, true}};
  const RecordWorkShape no_work{.kind = RecordWorkKind::None, .read = false, .image_url_columns = {}};
  struct Case {
    const char* key;
    bool light_clicks;
    const RecordWorkShape* work;
    std::optional<QuestionClass> question_class;
  };
  // Numbers in keys may start with a plus but need digits up to the end, so "find_+3" is read
  // while "find_+" and "find_3a" are not. 2^64 - 1 is the largest number taken; the next one is
  // refused rather than wrapped to 0. In cell_ keys the middle part may be empty, as in "cell__4",
  // but "cell_a_b_2" with a further underscore has no class. light_clicks moves "operation" and
  // "click_target" from class 1 to 8 and leaves "type_target" alone.
  const std::vector<Case> cases = {
      {"challenge", false, nullptr, 0},
      {"operation", true, nullptr, 8},
      {"click_target", true, nullptr, 8},
      {"operation", false, nullptr, 1},
      {"click_target", false, nullptr, 1},
      {"type_target", true, nullptr, 1},
      {"scroll_target", false, nullptr, 1},
      {"relevant", false, nullptr, 4},
      {"more_below", false, nullptr, 4},
      {"wall", false, nullptr, 5},
      {"done", false, &rows_work, 6},
      {"find_+3", false, &read_work, 9},
      {"find_0", false, &read_work, 9},
      {"any_2", false, &read_work, 4},
      {"find_18446744073709551615", false, &read_work, 9},
      {"find_18446744073709551616", false, &read_work, std::nullopt},
      {"find_3", false, &rows_work, std::nullopt},
      {"find_", false, &read_work, std::nullopt},
      {"find_+", false, &read_work, std::nullopt},
      {"find_3a", false, &read_work, std::nullopt},
      {"any_1", false, nullptr, std::nullopt},
      {"any_1", false, &no_work, std::nullopt},
      {"any_1", false, &columns_work, std::nullopt},
      {"group_1", false, &rows_work, 4},
      {"rows_0", false, &rows_work, 9},
      {"rows_0", false, &columns_work, std::nullopt},
      {"cell_abc_2", false, &rows_work, 3},
      {"cell_abc_1", false, &rows_work, 2},
      {"cell__4", false, &rows_work, 2},
      {"cell_0_9", false, &rows_work, std::nullopt},
      {"cell_0_5", false, &rows_work, std::nullopt},
      {"cell_a_b_2", false, &rows_work, std::nullopt},
      {"cell_abc", false, &rows_work, std::nullopt},
      {"locate_0", false, &columns_work, 2},
      {"locate_1", false, &columns_work, 3},
      {"locate_+1", false, &columns_work, 3},
      {"locate_2", false, &columns_work, std::nullopt},
      {"locate_x", false, &columns_work, std::nullopt},
      {"locate_0", false, &read_work, std::nullopt},
      {"locate_0", false, &rows_work, std::nullopt},
      {"other", false, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_question_key(c.key, c.light_clicks, c.work), c.question_class) << c.key;
  }
  // Over a request: every key classed, or the whole classification refused for one key without a rule.
  const auto refused = classify_keys({"challenge", "wall", "other"}, false, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DecisionWireFault::UnsuitableValue);
  EXPECT_FALSE(classify_keys({"locate_0", "cell_0_9"}, false, &rows_work).has_value());
  const auto all = classify_keys({"challenge", "wall", "done"}, false, nullptr);
  ASSERT_TRUE(all.has_value());
  // The whole map is compared, so an extra or missing key fails as well as a wrong class.
  EXPECT_EQ(*all, (QuestionClasses{{"challenge", 0}, {"done", 6}, {"wall", 5}}));
}

// One fitting class per form: 0 for the noul, 1 for the choice, 7 for the score. The cases in the
// next test each depart from this map in one way.
QuestionClasses form_classes() { return {{"noul", 0}, {"pick", 1}, {"rate", 7}}; }

TEST(DecisionRouting, SplitRefusesAClassMapThatDoesNotFit) {
  const DecisionRequest request = form_request();
  struct Case {
    const char* what;
    QuestionClasses classes;
  };
  // The map must hold exactly the keys of the request. The row with "rates" still has three
  // entries, so comparing sizes would not notice it. The last three rows have the right keys but a
  // class that does not take the form of its question.
  const std::vector<Case> cases = {
      {"a key the request lacks", {{"noul", 0}, {"pick", 1}, {"rate", 7}, {"zz", 0}}},
      {"a key left out", {{"noul", 0}, {"pick", 1}}},
      {"a key in place of another", {{"noul", 0}, {"pick", 1}, {"rates", 7}}},
      {"class 7 on a choice", {{"noul", 0}, {"pick", 7}, {"rate", 7}}},
      {"a choice class on a noul", {{"noul", 9}, {"pick", 1}, {"rate", 7}}},
      {"a class beyond the table", {{"noul", 10}, {"pick", 1}, {"rate", 7}}},
  };
  for (const Case& c : cases) {
    // The first attempt is passed as failed, which shows that the map is checked even when there
    // is no answer to route.
    const auto split = split_decision_answers(request, c.classes, std::unexpected(std::uint8_t{0}));
    ASSERT_FALSE(split.has_value()) << c.what;
    EXPECT_EQ(split.error(), DecisionWireFault::BadKey) << c.what;
  }
  // The fitting map with the same failed attempt does split, so the refusals above are due to the
  // maps.
  EXPECT_TRUE(split_decision_answers(request, form_classes(), std::unexpected(std::uint8_t{0})).has_value());
}

TEST(DecisionRouting, AFailedFirstAttemptAndAnEmptyModelPassFailEveryQuestionWithTheCallersCode) {
  const DecisionRequest request = form_request();
  // The unexpected value is the caller's code for a first attempt that gave no reading at all; it
  // becomes the pending code of each question.
  auto split = split_decision_answers(request, form_classes(), std::unexpected(std::uint8_t{1}));
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->settled.empty());
  ASSERT_TRUE(split->pending.has_value());
  EXPECT_EQ(split->pending->digest(), request.digest());  // every question pending: the same request again
  EXPECT_EQ(split->pending_codes, (std::map<std::string, std::uint8_t, std::less<>>{
                                      {"noul", 1}, {"pick", 1}, {"rate", 1}}));
  // With nullopt there is no model pass, so pending questions fail with the code the split stored.
  // The split is moved from and must not be read after this.
  const RoutedAnswers merged = merge_decision_answers(std::move(*split), std::nullopt);
  ASSERT_EQ(merged.size(), 3u);
  for (const auto& [key, routed] : merged) EXPECT_EQ(describe(routed), "failed 1") << key;
}

// Takes five questions through the full route: two settle at once, three go to the model pass, and
// the same split is then merged in three ways.
TEST(DecisionRouting, AHalfAnsweredServiceLeavesTheOtherHalfToTheModelPass) {
  DecisionQuestions questions = form_questions();
  questions.emplace("wall", noul_question());
  questions.emplace("unsure", noul_question());
  const DecisionRequest request = prepare_decision_request(json{{"page", "shop"}}, std::move(questions)).value();
  QuestionClasses classes = form_classes();
  classes.emplace("wall", 4);
  classes.emplace("unsure", 0);

  // The service settles "noul" and "pick"; "rate" and "unsure" are too unsure for the split, "wall" is not answered.
  const std::string service = R"({"model":"vaz-1.13.0","usage":{"input_tokens":10,"output_tokens":2},"answers":{)"
                              R"("noul":{"type":"noul","noul":0.1},"unsure":{"type":"noul","noul":0.5},"pick":)" +
                              std::string(kChoiceNone) + R"(,"rate":)" +
                              R"({"type":"score","score":1.3,"confidence":0.5,"probabilities":{"0":0.2,"1":0.3,)"
                              R"("2":0.5},"legend":{"0":"low","1":"mid","2":{"label":"high"}}}}})";
  auto first = read_service_response(request, service);
  ASSERT_TRUE(first.has_value());
  auto split = split_decision_answers(request, classes, std::move(first).value());
  ASSERT_TRUE(split.has_value());
  // "noul" at 0.1 is 0.9 sure of false, above 0.8 for class 0. The "none" of "pick" has 0.99
  // against 0.98 for class 1, so it is settled as well, as a NoneAnswer.
  EXPECT_EQ(describe(split->settled.at("noul")), "accepted");
  EXPECT_EQ(describe(split->settled.at("pick")), "none");
  EXPECT_EQ(split->settled.size(), 2u);
  // "rate" has confidence 0.5 and "unsure" has 0.5, both under 0.8, so they were answered but too
  // weakly; "wall" had no entry. The two codes keep these reasons apart.
  EXPECT_EQ(split->pending_codes,
            (std::map<std::string, std::uint8_t, std::less<>>{
                {"rate", kBelowMinimum}, {"unsure", kBelowMinimum}, {"wall", kNoValidAnswer}}));
  EXPECT_EQ(split->classes, classes);

  ASSERT_TRUE(split->pending.has_value());
  // A reference into split, so split has to stay intact for the rest of the test; the merges below
  // therefore take a copy instead of moving it.
  const DecisionRequest& pending = *split->pending;
  EXPECT_EQ(pending.state(), request.state());
  ASSERT_EQ(pending.questions().size(), 3u);
  EXPECT_EQ(pending.questions().at("rate"), request.questions().at("rate"));
  EXPECT_EQ(pending.questions().at("wall"), request.questions().at("wall"));
  DecisionQuestions halves;
  halves.emplace("rate", request.questions().at("rate"));
  halves.emplace("wall", request.questions().at("wall"));
  halves.emplace("unsure", request.questions().at("unsure"));
  // A pending request is a normal request over the remaining questions: preparing the same state
  // and questions afresh gives the same digest. It differs from the first digest, so answers to
  // the two requests cannot be mixed up.
  EXPECT_EQ(pending.digest(), prepare_decision_request(request.state(), std::move(halves))->digest());
  EXPECT_NE(pending.digest(), request.digest());

  // The model pass answers the pending request; "wall" is confident enough for the merge, "rate" is not, "unsure"
  // is left out.
  const std::string model_pass =
      std::string(R"({"answers":{"rate":)") + kScore + R"(,"wall":{"type":"noul","noul":0.9}}})";
  // Read against the pending request, not the first one, so that the outcomes carry the digests
  // the merge expects.
  auto second = read_decision_answers(pending, model_pass, 5, 1);
  ASSERT_TRUE(second.has_value());
  const RoutedAnswers merged = merge_decision_answers(*split, second->outcomes);
  EXPECT_EQ(describe(merged.at("noul")), "accepted");
  EXPECT_EQ(describe(merged.at("pick")), "none");
  // The 0.85 of kScore would pass the split, but the merge asks 0.95 of class 7. "wall" at 0.9
  // clears the merge minimum of 0.8 for class 4.
  EXPECT_EQ(describe(merged.at("rate")), "failed 3");
  EXPECT_EQ(describe(merged.at("wall")), "accepted by the model pass");
  // The split had stored 3 for this question; once a model pass ran, its result decides, and a
  // missing answer gives 2.
  EXPECT_EQ(describe(merged.at("unsure")), "failed 2");
  // The digest of an answer from the model pass is built from the pending request, which is the
  // one that was answered.
  EXPECT_EQ(std::get<AcceptedAnswer>(merged.at("wall")).digest, answer_digest(pending.digest(), "wall"));

  // Without a model pass each pending question keeps its split code; answers read against the first request do not
  // stand in for the pending one's.
  const RoutedAnswers unmerged = merge_decision_answers(*split, std::nullopt);
  EXPECT_EQ(describe(unmerged.at("rate")), "failed 3");
  EXPECT_EQ(describe(unmerged.at("wall")), "failed 2");
  EXPECT_EQ(describe(unmerged.at("unsure")), "failed 3");
  auto stale = read_decision_answers(request, model_pass, 0, 0);
  ASSERT_TRUE(stale.has_value());
  const RoutedAnswers restated = merge_decision_answers(*split, stale->outcomes);
  // The stale reading holds the same 0.9 that was accepted above, but its digest belongs to the
  // first request, so it counts as no valid answer.
  EXPECT_EQ(describe(restated.at("wall")), "failed 2");
}

TEST(DecisionRouting, AFullySettledSplitHasNoPendingRequest) {
  const DecisionRequest request = form_request();
  // Each answer clears its split minimum: 0.95 against 0.8, 0.99 against 0.98, and 0.85 against
  // 0.8.
  const std::string service = R"({"model":"vaz-1.13.0","usage":{"input_tokens":1,"output_tokens":1},"answers":{)"
                              R"("noul":{"type":"noul","noul":0.95},"pick":)" +
                              std::string(kChoiceA) + R"(,"rate":)" + kScore + "}}";
  auto first = read_service_response(request, service);
  ASSERT_TRUE(first.has_value());
  auto split = split_decision_answers(request, form_classes(), std::move(first).value());
  ASSERT_TRUE(split.has_value());
  // A caller can take the empty optional as the sign that no model pass is needed.
  EXPECT_FALSE(split->pending.has_value());
  EXPECT_TRUE(split->pending_codes.empty());
  // An empty set of outcomes, unlike nullopt, stands for a model pass that answered nothing; with
  // nothing pending it must not change or add a result.
  const RoutedAnswers merged = merge_decision_answers(std::move(*split), DecisionOutcomes{});
  ASSERT_EQ(merged.size(), 3u);
  for (const auto& [key, routed] : merged) EXPECT_EQ(describe(routed), "accepted") << key;
}

}  // namespace routing_test
