/*
 * Checks what is handed back once a set of work items has ended: a line for each item, redirect
 * wording, an end status with its log line, usage totals and the match on stored texts. The
 * expected strings are exact, so new wording has to be changed here as well. Some results pass
 * through two steps in a fixed order: lines are built before a note is appended, and a redirect
 * chain is worked out before it is put into sentences. Usage carries state, as the total already
 * reported is updated from one call to the next.
 */
#include "nomvel/app/work_lead/hand_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hand_report_test {

using namespace nomvel::app::work_lead;
using nomvel::core::work::ids::WorkStepId;

constexpr std::string_view kBudgetNote =
    "The step budget is used up: no more searches or reads will run. Publish the result from the sources already "
    "collected and finish.";

TEST(HandReport, ItemsWithoutAStepCarryTheOldestNoteAndTheLastLineGetsItOnce) {
  // The oldest note is the front of the list, and it is the one expected below even from the
  // function that speaks of a last note: there, last means the line that receives it.
  const std::vector<std::string> notes = {std::string(kBudgetNote), "a later note"};
  // Stopped by the step budget after two of five items.
  std::vector<HandLine> lines = {{"a", "read a", 0}, {"b", "read b", 0}};
  for (const char* label : {"c", "d", "e"}) lines.push_back(unmatched_hand_line(label, notes));
  // The last line, e, already has the note as its whole message, so this call has to leave it
  // alone. A second copy would break the equality check below at i = 4.
  append_last_note(lines, notes);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].message, kBudgetNote) << i;
    EXPECT_EQ(lines[i].not_run, 1) << i;
  }
  std::uint32_t not_run = 0;
  // The counts add up to the items that had no step: 0 + 0 + 1 + 1 + 1 = 3.
  for (const HandLine& line : lines) not_run += line.not_run;
  EXPECT_EQ(not_run, 3u);

  // Every item ran and the part noted something: only the last line ends with it.
  std::vector<HandLine> ran = {{"a", "read a", 0}, {"b", "read b", 0}};
  // Here the last line has a message of its own, so the note follows it on a new line behind
  // "Note: ".
  append_last_note(ran, notes);
  EXPECT_EQ(ran[0].message, "read a");
  EXPECT_EQ(ran[1].message, "read b\nNote: " + std::string(kBudgetNote));
  std::vector<HandLine> quiet = {{"a", "read a", 0}};
  append_last_note(quiet, {});
  EXPECT_EQ(quiet[0].message, "read a");
  // With no note to borrow, the message falls back to a fixed text, and the item still counts as
  // one not run.
  EXPECT_EQ(unmatched_hand_line("x", {}), (HandLine{"x", std::string(kHandNotRunText), 1}));
}

TEST(HandReport, RedirectsNameTheReadTargetOrSuggestReadingIt) {
  const WorkStepId read_a = WorkStepId::generate();
  const WorkStepId read_b = WorkStepId::generate();
  const WorkStepId read_c = WorkStepId::generate();
  const std::optional<std::string> a = "https://a.example/";
  struct Row {
    const char* name;
    // A redirect holds the target address, whether it was followed, the step that read the target
    // if there is one, and the step it came from.
    std::vector<HandRedirect> redirects;
    // A followed redirect moves the chain on when its step is in this list. Otherwise the chain
    // stays where it was and the text suggests reading the target.
    std::vector<WorkStepId> new_steps;
    std::string message;
    WorkStepId last;
  };
  const std::vector<Row> rows = {
      {"no redirect", {}, {read_a}, "body", read_a},
      {"followed and read",
       {{"https://b.example/", true, read_b, read_a}},
       {read_a, read_b},
       "https://a.example/ redirects to https://b.example/; this is a read of https://b.example/.\nbody",
       read_b},
      {"not followed",
       {{"https://b.example/", false, std::nullopt, read_a}},
       {read_a},
       "body\nRead https://b.example/ if it is what you need: this read did not follow the redirect there.",
       read_a},
      {"followed but its read is not among the part's steps",
       {{"https://b.example/", true, read_b, read_a}},
       {read_a},
       "body\nRead https://b.example/ if it is what you need: this read did not follow the redirect there.",
       read_a},
      {"two hops: the final address is the last one read",
       {{"https://b.example/", true, read_b, read_a}, {"https://c.example/", true, read_c, read_b}},
       {read_a, read_b, read_c},
       "https://a.example/ redirects to https://c.example/; this is a read of https://c.example/.\nbody",
       read_c},
      {"a loop ends the chain",
       {{"https://b.example/", true, read_b, read_a}, {"https://a.example/", true, read_a, read_b}},
       {read_a, read_b},
       "https://a.example/ redirects to https://b.example/; this is a read of https://b.example/.\nbody\nRead "
       "https://a.example/ if it is what you need: this read did not follow the redirect there.",
       read_b},
  };
  for (const Row& row : rows) {
    // The walk starts at read_a and goes from step to step. In the loop row it reaches read_b and
    // stops there, because the next target leads back to read_a. That leaves one sentence for the
    // hop taken and one suggestion for the hop not taken.
    const RedirectChain chain = follow_hand_redirects(read_a, row.redirects, row.new_steps);
    EXPECT_EQ(chain.last, row.last) << row.name;
    EXPECT_EQ(with_redirect_sentences("body", a, chain), row.message) << row.name;
  }
  // A search item has no address to name: only the suggestion is added.
  const RedirectChain chain =
      follow_hand_redirects(read_a, {{"https://b.example/", true, read_b, read_a}}, {read_a, read_b});
  // The redirect was followed to read_b, so no suggestion is due either and the body comes back
  // unchanged.
  EXPECT_EQ(with_redirect_sentences("body", std::nullopt, chain), "body");
}

TEST(HandReport, TheLoopsAnswerBecomesTheEndStatus) {
  struct Row {
    bool failed;
    std::uint8_t code;
    HandsLoopEnd end;
  };
  // The flag decides how the code is read: 1 is a Capacity error when the loop failed, but
  // Succeeded when it did not. The high code 200 ends as Failed with Unknown in its log line. Rows
  // that did not fail have no log line.
  const std::vector<Row> rows = {
      {true, 0, {HandsEndStatus::None, false, "work: phase=lead event=hands_failed error=Invalid"}},
      {true, 1, {HandsEndStatus::None, false, "work: phase=lead event=hands_failed error=Capacity"}},
      {true, 5, {HandsEndStatus::None, false, "work: phase=lead event=hands_failed error=Unavailable"}},
      {true, 7, {HandsEndStatus::None, true, "work: phase=lead event=hands_failed error=OutcomeUnknown"}},
      {true, 2, {HandsEndStatus::Failed, false, "work: phase=lead event=hands_failed error=Conflict"}},
      {true, 8, {HandsEndStatus::Failed, false, "work: phase=lead event=hands_failed error=ReviewRequired"}},
      {true, 200, {HandsEndStatus::Failed, false, "work: phase=lead event=hands_failed error=Unknown"}},
      {false, 4, {HandsEndStatus::None, true, std::nullopt}},
      {false, 5, {HandsEndStatus::None, false, std::nullopt}},
      {false, 1, {HandsEndStatus::Succeeded, false, std::nullopt}},
      {false, 3, {HandsEndStatus::Cancelled, false, std::nullopt}},
  };
  for (const Row& row : rows) {
    // The code is a one-byte integer, which a stream would print as a character, so it is widened
    // for the failure text.
    EXPECT_EQ(hands_status_after_loop(row.failed, row.code), row.end) << row.failed << " " << int(row.code);
  }
  EXPECT_EQ(hands_ended_line(HandsEndStatus::Failed, true),
            "work: phase=lead event=hands_ended status=Failed part=true");
  EXPECT_EQ(hands_ended_line(HandsEndStatus::Cancelled, false),
            "work: phase=lead event=hands_ended status=Cancelled part=false");
}

TEST(HandReport, UsageIsCarriedToTheLeadRunOnce) {
  // Holds what was carried so far and is changed by the calls. After the first one it stands at
  // 120, 30 and 4, so the same totals then give zero.
  HandUsage reported;
  const HandUsage hands{120, 30, 4, false};
  EXPECT_EQ(carry_part_usage(reported, hands), hands);
  EXPECT_EQ(carry_part_usage(reported, hands), (HandUsage{0, 0, 0, false})) << "a second report carries nothing";
  // The growth alone is carried: 150 - 120 = 30, 30 - 30 = 0 and 6 - 4 = 2.
  EXPECT_EQ(carry_part_usage(reported, HandUsage{150, 30, 6, true}), (HandUsage{30, 0, 2, true}));
  // A reported value above the hands' total carries 0 rather than wrapping.
  reported = HandUsage{500, 500, 500, false};
  EXPECT_EQ(carry_part_usage(reported, hands), (HandUsage{0, 0, 0, false}));
}

TEST(HandReport, OnlyTheExactStoredTextsRaisePageStorageAttention) {
  EXPECT_TRUE(is_page_storage_attention_text("The browser was not ready for this page"));
  EXPECT_TRUE(is_page_storage_attention_text(
      "Work storage needs attention: too many interrupted page runs are waiting for review"));
  EXPECT_TRUE(is_page_storage_attention_text(
      "Work storage did not confirm an earlier page; restart Nomvel to read more pages"));
  // The whole text has to match byte for byte: one trailing space, or a lower-case first letter,
  // is enough to fail.
  EXPECT_FALSE(is_page_storage_attention_text("The browser was not ready for this page "));
  EXPECT_FALSE(is_page_storage_attention_text("the browser was not ready for this page"));
  EXPECT_FALSE(is_page_storage_attention_text(""));
}

}  // namespace hand_report_test
