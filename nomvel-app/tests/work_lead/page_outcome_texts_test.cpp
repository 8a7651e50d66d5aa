#include "nomvel/app/work_lead/page_outcome_texts.hpp"

#include <gtest/gtest.h>

namespace nomvel::app::work_lead {
namespace {

constexpr std::string_view kSignIn =
    "The person needs to sign in on the requested site. Keep the sign-in need visible and wait for that handoff; do "
    "not retry blindly.";
constexpr std::string_view kCheck =
    "The person needs to pass the check on the requested site. Keep that need visible and wait for the handoff; do "
    "not try other URLs on the site.";
constexpr std::string_view kManual =
    "The page task needs manual interaction. State what could not be completed automatically; this outcome does not "
    "establish a sign-in or human-check wall.";
constexpr std::string_view kFailed =
    "Work could not execute this page step. Report the recorded failure accurately; do not blame the site or claim "
    "the task completed.";
constexpr std::string_view kUnfinished =
    "Keep the unfinished assignment explicit. Continue independent work where possible, without claiming this task "
    "completed.";

TEST(PageOutcomeTextsTest, GuidanceByOutcomeKind) {
  const std::vector<std::pair<std::vector<int>, std::string_view>> table = {
      {{10}, kSignIn},
      {{11}, kCheck},
      {{13}, kManual},
      {{0, 1, 2, 3, 4, 5, 6, 7, 16}, kFailed},
      {{8, 9, 12, 14, 15, 17, 18, 19, 20, 21, 255}, kUnfinished},
  };
  for (const auto& [kinds, guidance] : table) {
    for (int kind : kinds) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(page_outcome_guidance("the page gave nothing", static_cast<std::uint8_t>(kind)),
                std::string(guidance) +
                    " Never substitute help-center or documentation pages for the person's account content. Page "
                    "result: the page gave nothing");
    }
  }
}

TEST(PageOutcomeTextsTest, ReadSummary) {
  using K = PageReadItem::Kind;
  EXPECT_EQ(page_read_summary(0, std::nullopt), "Read the page");
  EXPECT_EQ(page_read_summary(1, PageReadItem{K::Records, 3}), "Placed 3 cited records on the canvas");
  EXPECT_EQ(page_read_summary(1, PageReadItem{K::Findings, 2}), "Placed 2 cited findings on the canvas");
  EXPECT_EQ(page_read_summary(1, PageReadItem{K::Other, 0}), "Read the page and kept notes");
  EXPECT_EQ(page_read_summary(2, PageReadItem{K::Records, 3}), "Read the page and kept notes");
}

TEST(PageOutcomeTextsTest, InterleavedSourcesTakeTheFirstThirtyTwoOfEachOfThreeResults) {
  std::vector<std::vector<PageSourceRef>> results(3);
  for (std::uint64_t r = 0; r < 3; ++r)
    for (std::uint16_t i = 0; i < 50; ++i) results[r].push_back(PageSourceRef{{r + 1, 0}, i});
  const auto merged = interleave_page_sources(results);
  ASSERT_EQ(merged.size(), kInterleavedSourcesMax);
  for (std::size_t at = 0; at < merged.size(); ++at) {
    EXPECT_EQ(merged[at].id[0], at % 3 + 1);
    EXPECT_EQ(merged[at].index, at / 3);
  }
  // A reference already taken is skipped, not repeated.
  const std::vector<std::vector<PageSourceRef>> twice = {{{{1, 0}, 0}, {{2, 0}, 0}}, {{{1, 0}, 0}}};
  EXPECT_EQ(interleave_page_sources(twice), (std::vector<PageSourceRef>{{{1, 0}, 0}, {{2, 0}, 0}}));
}

TEST(PageOutcomeTextsTest, RepeatsPrivateTextOnATwentyFourCharacterRun) {
  const std::vector<std::string> texts = {"Account note: Invoice 4471 due to Northwind Traders by Friday"};
  struct Case {
    std::string query;
    bool repeats;
  };
  const std::vector<Case> cases = {
      {"Invoice 4471 due to Nort", true},                      // 24 characters verbatim
      {"INVOICE 4471 DUE TO NORT", true},                      // any letter case
      {"search for invoice 4471 due to northwind now", true},  // a run inside a longer query
      {"Invoice 4471 due to Nor", false},                      // 23 characters never
      {"Invoice 4471 due to Sout", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(repeats_private_text(c.query, texts), c.repeats);
  }
  EXPECT_FALSE(repeats_private_text("Invoice 4471 due to Nort", {}));
}

}  // namespace
}  // namespace nomvel::app::work_lead
