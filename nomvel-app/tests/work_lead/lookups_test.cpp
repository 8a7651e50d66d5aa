#include "nomvel/app/work_lead/lookups.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lookups_test {

using namespace nomvel::app::work_lead;
namespace rt = nomvel::core::work::runtime;
namespace work = nomvel::core::work;
using rt::WorkStepStatus;
using Time = std::chrono::system_clock::time_point;

rt::WorkStepFact lookup_step(rt::WorkStepKindV1 kind, WorkStepStatus status = WorkStepStatus::Succeeded,
                             std::optional<std::string> note = std::nullopt) {
  rt::WorkStepFact s;
  s.kind = std::move(kind);
  s.status = status;
  s.note = std::move(note);
  return s;
}

rt::WorkStepFact lookup_ask(std::string prompt, std::vector<std::string> options, std::optional<std::string> answer,
                            std::optional<rt::WorkAskPurposeV1> purpose,
                            WorkStepStatus status = WorkStepStatus::Succeeded) {
  return lookup_step(rt::step_kind::Ask{std::move(prompt), std::move(options), std::move(answer), purpose}, status);
}

rt::step_kind::Read lookup_read(std::string url) {
  rt::step_kind::Read read;
  read.url = std::move(url);
  return read;
}

TEST(WorkLookupTexts, ReadTheListsPiecesAndSentencesTheLeadChecks) {
  EXPECT_EQ(skill_tool_names(R"([ "a" , , b ])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(skill_tool_names(R"(" a ")"), (std::vector<std::string>{" a "}));  // quotes come off after the one trim
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += (i ? ",t" : "t") + std::to_string(i);
  const auto names = skill_tool_names(thirty);
  ASSERT_EQ(names.size(), 24u);
  EXPECT_EQ(names.back(), "t23");

  const std::string text = "don't send it. send the file";
  EXPECT_TRUE(has_unnegated_sentence(text, [](std::string_view s) { return s.find("the file") != s.npos; }));
  EXPECT_FALSE(has_unnegated_sentence(text, [](std::string_view s) { return s.find("send it") != s.npos; }));
  EXPECT_FALSE(has_unnegated_sentence("no mail; never mind", [](std::string_view) { return true; }));

  EXPECT_EQ(first_text_piece(". \n Draft the plan. Then", "\n."), "Draft the plan");
  EXPECT_EQ(first_text_piece(" . ;\n", "\n.;"), std::nullopt);
  EXPECT_EQ(first_text_piece("one; two", "\n."), "one; two");
}

TEST(WorkLookupRecords, ScreenFactsListItemsAndProjectEntries) {
  const RecordFactTests tests{[](std::string_view v) { return v == "not available"; },
                              [](std::string_view label) { return label == "price"; }};
  const std::vector<RecordFact> rows = {
      {" Colour ", " red "}, {"Size", "   "}, {"Colour", "red"}, {"Stock", "not available"},
      {"PRICE", "12"},       {"rating", "4"}, {"Brand", "Acme"},
  };
  const std::vector<NamedEntryText> entries = {{"RATING", std::string("4.5")}, {"brand", std::nullopt}};
  std::set<RecordFact> seen;
  EXPECT_EQ(screened_record_facts(rows, entries, seen, tests),
            (std::vector<RecordFact>{{"Colour", "red"}, {"Brand", "Acme"}}));
  EXPECT_TRUE(screened_record_facts(rows, entries, seen, tests).empty());  // the seen pairs stay seen

  const std::vector<std::string> texts = {"  ", "one", "two", "", "three", "four", "five", "six"};
  const auto shorten = [](std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, limit)) + "|" + std::to_string(limit);
  };
  EXPECT_EQ(object_list_items(texts, shorten),
            (std::vector<std::string>{"one|140", "two|140", "three|140", "four|140", "five|140"}));

  using K = work::WorkProjectEntryKindV1;
  const std::vector<work::WorkProjectEntryV1> project = {
      {"src", K::Folder, 3}, {"a.txt", K::File, std::nullopt}, {"a/b", K::File, std::nullopt}};
  EXPECT_EQ(top_level_project_entries(project), (std::vector<std::string>{"src/", "a.txt"}));
  const std::uint8_t kinds[] = {0, 2, 1, 2, 2};
  EXPECT_EQ(compactable_entry_positions(kinds), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(listed_canvas_objects(kinds), (std::vector<std::size_t>{2}));
}

TEST(WorkLookupDeadlines, TheEarliestCountsOnlyWhatAppliesAndATieKeepsTheGivenInstant) {
  const Time at = Time{} + std::chrono::seconds(100);
  const auto earlier = at - std::chrono::seconds(10);
  int asked = 0;
  const auto hand_over = [&asked, earlier] {
    ++asked;
    return std::optional<Time>(earlier - std::chrono::seconds(5));
  };
  struct Case {
    const char* name;
    PageResourceTimes resource;
    Time expected;
  } cases[] = {
      {"idle", {true, earlier, earlier, 0, false, 0, hand_over}, at},
      {"activity", {false, earlier, std::nullopt, 0, true, 0, nullptr}, earlier},
      {"tie", {false, at, std::nullopt, 0, true, 0, nullptr}, at},
      {"stored in phase 5", {false, std::nullopt, earlier, 5, true, 0, nullptr}, at},
      {"stored", {false, std::nullopt, earlier, 4, true, 0, nullptr}, earlier},
      {"hand-over", {false, earlier, std::nullopt, 0, false, 0, hand_over}, earlier - std::chrono::seconds(5)},
      {"hand-over stopped", {false, std::nullopt, std::nullopt, 0, true, 0, hand_over}, at},
      {"hand-over phase 10", {false, std::nullopt, std::nullopt, 0, false, 10, hand_over}, at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(earliest_resource_deadline(at, c.resource), c.expected);
  }
  EXPECT_EQ(asked, 1);  // the clock is asked only where it counts
}

TEST(WorkLookupSteps, TheSiteQuestionIsDecidedByItsNewestAskingWithTheTwoOptions) {
  using P = rt::WorkAskPurposeV1;
  const std::string question = site_open_question("shop.example");
  EXPECT_EQ(question,
            "Work could not access shop.example. Open its page to try again or resolve the sign-in or human check?");
  const std::vector<std::string> options = {"Open the page", "Not now"};
  const auto answered = [&](std::optional<std::string> answer, WorkStepStatus status = WorkStepStatus::Succeeded) {
    return lookup_ask(question, options, std::move(answer), P::Confirm, status);
  };
  struct Case {
    const char* name;
    std::vector<rt::WorkStepFact> steps;
    SiteOpenAnswer expected;
  } cases[] = {
      {"none", {}, SiteOpenAnswer::NeverAsked},
      {"opened", {answered("Open the page")}, SiteOpenAnswer::Opened},
      {"not now", {answered("Not now")}, SiteOpenAnswer::AskedOtherwise},
      {"not succeeded", {answered("Open the page", WorkStepStatus::Failed)}, SiteOpenAnswer::AskedOtherwise},
      {"newer decides", {answered("Open the page"), answered("Not now")}, SiteOpenAnswer::AskedOtherwise},
      {"other options passed over",
       {answered("Open the page"), lookup_ask(question, {"Yes", "No"}, "No", P::Confirm)},
       SiteOpenAnswer::Opened},
      {"another purpose", {lookup_ask(question, options, "Open the page", P::Question)}, SiteOpenAnswer::NeverAsked},
      {"another site",
       {lookup_ask(site_open_question("b.example"), options, "Open the page", P::Confirm)},
       SiteOpenAnswer::NeverAsked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(site_open_question_answer(c.steps, "shop.example"), c.expected);
  }
}

TEST(WorkLookupSteps, EarlierAnswersOpenQuestionsOutcomesAndTheLastFailedPage) {
  using P = rt::WorkAskPurposeV1;
  const std::vector<rt::WorkStepFact> steps = {
      lookup_ask("Use gh?", {"gh", "No"}, "Yes, use it", P::Connection),
      lookup_ask("Which shop?", {}, "The first", P::Question),
      lookup_ask("Which shop?", {}, std::nullopt, P::Question),
      lookup_step(rt::step_kind::Finish{}, WorkStepStatus::Succeeded, "Found three."),
      lookup_step(rt::step_kind::Turn{}, WorkStepStatus::Succeeded, "Later note"),
  };
  EXPECT_EQ(earlier_answer_in_steps(steps, "Which shop?", "git"), "The first");
  EXPECT_EQ(earlier_answer_in_steps(steps, "Something else?", "gh"), "Yes, use it");
  EXPECT_EQ(earlier_answer_in_steps(steps, "Something else?", "No"), std::nullopt);
  rt::WorkExecutionFact older, newer;
  older.steps = steps;
  newer.steps = {lookup_ask("Which shop?", {}, "The second", P::Question)};
  const std::vector<rt::WorkExecutionFact> runs = {older, newer};
  EXPECT_EQ(earlier_answer_in_runs(runs, "Which shop?", ""), "The second");

  EXPECT_EQ(open_question_of_request(steps), "Which shop?");
  const std::vector<rt::WorkStepFact> running = {
      lookup_ask("Now?", {}, std::nullopt, P::Question, WorkStepStatus::Running)};
  EXPECT_EQ(open_question_of_request(running), std::nullopt);
  EXPECT_EQ(request_outcome_text(steps), "Found three.");
  EXPECT_EQ(request_outcome_text(std::span(steps).last(1)), "Later note");

  const std::vector<rt::WorkStepFact> pages = {
      lookup_step(rt::step_kind::Search{}, WorkStepStatus::Failed),
      lookup_step(lookup_read("https://a.example/1"), WorkStepStatus::Failed),
      lookup_step(lookup_read("https://a.example/2"), WorkStepStatus::Succeeded),
      lookup_step(lookup_read("https://b.example/"), WorkStepStatus::OutcomeUnknown),
      lookup_step(rt::step_kind::Turn{}, WorkStepStatus::Failed),
  };
  // The later read of a.example supersedes the failed one there; nothing supersedes b.example's.
  PageStepTests tests{[](const rt::WorkStepFact&) { return std::uint8_t{0}; },
                      [&](const rt::WorkStepFact& failed, const rt::WorkStepFact& other) {
                        return &other == &pages[2] &&
                               std::get<rt::step_kind::Read>(failed.kind).url.starts_with("https://a.example");
                      }};
  EXPECT_EQ(latest_page_step(pages, tests), &pages[3]);
  tests.supersedes = [&](const rt::WorkStepFact&, const rt::WorkStepFact& other) { return &other == &pages[2]; };
  EXPECT_EQ(latest_page_step(pages, tests), &pages[0]);  // both reads superseded: the failed search
  tests.classify = [&](const rt::WorkStepFact& s) { return static_cast<std::uint8_t>(&s == &pages[1] ? 3 : 0); };
  EXPECT_EQ(latest_page_step(pages, tests), &pages[1]);  // the last class is returned whatever supersedes it
}

}  // namespace lookups_test
