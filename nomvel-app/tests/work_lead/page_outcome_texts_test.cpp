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

TEST(PageOutcomeTextsTest, SameAddressIgnoresOnlyTheFragment) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://a.com/inbox#top", "https://a.com/inbox#bottom", true},
      {"https://a.com/inbox", "https://A.com/inbox#x", true},  // the parsed form, not the text
      {"https://a.com/inbox", "https://a.com/inbox?x=1", false},
      {"https://a.com/inbox", "https://b.com/inbox", false},
      {"not a url", "not a url", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(same_address(c.a, c.b), c.same);
  }
}

TEST(PageOutcomeTextsTest, LaterStepResolvesTheEarlierNeed) {
  using H = core::work::runtime::WorkPageHandoffKindV1;
  const PageStepView earlier{"https://a.com/inbox", 100, std::nullopt, std::nullopt, false};
  const auto later = [](std::optional<H> handoff) {
    return PageStepView{"https://a.com/inbox#mail", 200, std::nullopt, handoff, false};
  };
  struct Case {
    std::string_view name;
    PageStepView earlier, later;
    H need;
    bool resolved;
  };
  PageStepView settled_first = later(H::SignIn);
  settled_first.settled_ms = 100;
  PageStepView other_frame = later(H::SignIn);
  other_frame.frame = "frame:1";
  PageStepView other_page = later(H::SignIn);
  other_page.address = "https://a.com/outbox";
  PageStepView unsettled = earlier;
  unsettled.settled_ms.reset();
  const std::vector<Case> cases = {
      {"sign-in resolves sign-in", earlier, later(H::SignIn), H::SignIn, true},
      {"check resolves check", earlier, later(H::Check), H::Check, true},
      {"both resolve either", earlier, later(H::SignInAndCheck), H::Check, true},
      {"sign-in never resolves a check", earlier, later(H::Check), H::SignIn, false},
      {"no hand-over resolved", earlier, later(std::nullopt), H::SignIn, false},
      {"not settled after", earlier, settled_first, H::SignIn, false},
      {"another frame", earlier, other_frame, H::SignIn, false},
      {"another page", earlier, other_page, H::SignIn, false},
      {"earlier not settled", unsettled, later(H::SignIn), H::SignIn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(later_step_resolved(c.earlier, c.later, c.need), c.resolved);
  }
}

TEST(PageOutcomeTextsTest, PageStepHasResult) {
  using H = core::work::runtime::WorkPageHandoffKindV1;
  struct Case {
    std::string_view name;
    PageStepView step;
    bool has;
  };
  const std::string page = "https://a.com/";
  const std::vector<Case> cases = {
      {"a frame record", {page, std::nullopt, "frame:1", std::nullopt, false}, true},
      {"settled with a result", {page, 5, std::nullopt, std::nullopt, true}, true},
      {"settled signed in", {page, 5, std::nullopt, H::SignIn, false}, true},
      {"settled signed in and checked", {page, 5, std::nullopt, H::SignInAndCheck, false}, true},
      {"settled with a check alone", {page, 5, std::nullopt, H::Check, false}, false},
      {"result flag while running", {page, std::nullopt, std::nullopt, std::nullopt, true}, false},
      {"no address", {std::nullopt, 5, "frame:1", H::SignIn, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_step_has_result(c.step), c.has);
  }
}

TEST(PageOutcomeTextsTest, OnlyLocalStepArgumentsAreScreenedForKeys) {
  namespace sk = core::work::runtime::step_kind;
  using Step = core::work::runtime::WorkStepKindV1;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_FALSE(arguments_free_of_private_key(Step{sk::WriteFile{"notes/id", key, std::nullopt}}));
  EXPECT_TRUE(arguments_free_of_private_key(Step{sk::WriteFile{"notes/id", "plain text", std::nullopt}}));
  // A search's text goes through its own private-text test, never this one.
  EXPECT_TRUE(arguments_free_of_private_key(Step{sk::Search{key}}));
}

}  // namespace
}  // namespace nomvel::app::work_lead
