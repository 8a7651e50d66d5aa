#include "nomvel/app/work_lead/part_page_runs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace part_page_runs_test {

using namespace nomvel::app::work_lead;
namespace po = nomvel::core::work::runtime::page_outcome;
namespace rt = nomvel::core::work::runtime;
using Reason = cwp::WorkPartReasonV1;
using Kind = PartPageRun::Kind;

PartPageRun page(std::string address, std::uint8_t origin = kPageRunOriginBrowse) {
  PartPageRun run;
  run.kind = Kind::Read;
  run.address = std::move(address);
  run.origin = origin;
  return run;
}
PartPageRun settled_in_browser(PartPageRun run, std::int64_t at, std::optional<rt::WorkPageOutcomeV1> outcome) {
  run.settled = PartPageRun::Settled{true, at, std::move(outcome)};
  return run;
}
PartPageRun settled_with_text(PartPageRun run, std::optional<std::string> text) {
  run.settled = PartPageRun::Settled{};
  run.settle_text = std::move(text);
  return run;
}
PartPageRun search(std::optional<std::string> text) {
  PartPageRun run;
  run.kind = Kind::Search;
  run.origin = kPageRunOriginRead;
  run.settled = PartPageRun::Settled{};
  run.settle_text = std::move(text);
  return run;
}

TEST(PartPageRuns, HandOverKindComesFromThePageOutcomeOrTheSentence) {
  const PartPageRun shop = page("https://shop.example/a");
  PartPageRun unsettled_sign_in = shop;
  unsettled_sign_in.settle_text = "The page asked to sign in";
  PartPageRun completed = settled_in_browser(shop, 1, po::Completed{});
  completed.settle_text = "The page asked to sign in";
  struct Row {
    const char* name;
    PartPageRun run;
    PageHandover kind;
  } rows[] = {
      {"settled needs_sign_in", settled_in_browser(shop, 1, po::NeedsSignIn{}), PageHandover::SignIn},
      {"settled needs_check", settled_in_browser(shop, 1, po::NeedsCheck{}), PageHandover::Check},
      // A settled outcome outweighs the sentence.
      {"settled completed", completed, PageHandover::None},
      {"unsettled sign-in sentence", unsettled_sign_in, PageHandover::SignIn},
      {"a human check sentence", settled_with_text(shop, "The site showed a human check before the list"),
       PageHandover::Check},
      {"a sentence that is close but not exact", settled_with_text(shop, "The page asked to sign in."),
       PageHandover::None},
      {"no sentence", shop, PageHandover::None},
  };
  for (const Row& row : rows) EXPECT_EQ(page_run_handover_kind(row.run), row.kind) << row.name;
}

TEST(PartPageRuns, RetryReasonsWalkBackFromTheLastPageStepThatCounts) {
  const PartPageRun shop = page("https://shop.example/a");
  PartPageRun lead_step = settled_with_text(page("https://shop.example/b", 3), "The page took too long");
  PartPageRun other;
  other.origin = kPageRunOriginBrowse;
  const auto signed_in_earlier = settled_in_browser(shop, 1, po::NeedsSignIn{});
  const auto signed_in_later = settled_in_browser(shop, 2, po::Completed{});
  struct Row {
    const char* name;
    std::vector<PartPageRun> runs;
    bool nothing_found;
    std::optional<Reason> fallback;
    std::optional<Reason> reason;
  } rows[] = {
      {"needs_sign_in", {settled_in_browser(shop, 1, po::NeedsSignIn{})}, false, std::nullopt, Reason::SignedOut},
      {"needs_check", {settled_in_browser(shop, 1, po::NeedsCheck{})}, false, std::nullopt, Reason::BlockedByCheck},
      {"site_error", {settled_in_browser(shop, 1, po::SiteError{})}, false, std::nullopt, Reason::SiteError},
      {"another outcome",
       {settled_in_browser(shop, 1, po::TooManySteps{})},
       false,
       Reason::NotFound,
       Reason::CouldntRead},
      {"too long", {settled_with_text(shop, "The page took too long")}, false, std::nullopt, Reason::NoAnswer},
      {"no usable sources", {search("The search gave no usable sources")}, false, std::nullopt, Reason::NotFound},
      {"browser not available keeps the part's reason",
       {settled_with_text(shop, "The browser was not available")},
       false,
       Reason::SiteError,
       Reason::SiteError},
      {"human check sentence",
       {settled_with_text(shop, "The page asked for a human check")},
       false,
       std::nullopt,
       Reason::BlockedByCheck},
      {"another sentence on a read",
       {settled_with_text(shop, "Something else")},
       false,
       Reason::NoAnswer,
       Reason::CouldntRead},
      {"another sentence on a search", {search("Something else")}, false, Reason::NoAnswer, Reason::NoAnswer},
      {"no sentence on a read", {settled_with_text(shop, std::nullopt)}, false, std::nullopt, Reason::CouldntRead},
      // The last step is the lead's own and another kind: the read before them decides.
      {"other origins and kinds are passed over",
       {settled_in_browser(shop, 1, po::SiteError{}), lead_step, other},
       false,
       std::nullopt,
       Reason::SiteError},
      // A sign-in that a later read of the page went past tells nothing; the later read decides.
      {"a passed sign-in is passed over",
       {settled_in_browser(shop, 1, po::SiteError{}), signed_in_later, signed_in_earlier},
       false,
       std::nullopt,
       Reason::CouldntRead},
      {"no step counts, a read, nothing found", {lead_step}, true, std::nullopt, Reason::NotFound},
      {"no step counts, a read, something found", {lead_step}, false, std::nullopt, std::nullopt},
      {"no step counts, the part's reason", {lead_step}, true, Reason::SignedOut, Reason::SignedOut},
      {"no page steps at all", {other}, true, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(retry_reason_from_page_runs(row.runs, row.nothing_found, row.fallback), row.reason) << row.name;
  }
}

TEST(PartPageRuns, ALaterBrowserRunOfTheSamePageInTheSameAccountPassesTheHandOver) {
  const auto blocked = settled_in_browser(page("https://shop.example/cart#top"), 1, po::NeedsSignIn{});
  auto in_account = [](PartPageRun run, const char* account) {
    run.account = account;
    return run;
  };
  struct Row {
    const char* name;
    std::vector<PartPageRun> runs;
    bool passed;
  } rows[] = {
      {"same page without the fragment", {blocked, settled_in_browser(page("https://shop.example/cart"), 2, {})}, true},
      {"settled before", {blocked, settled_in_browser(page("https://shop.example/cart"), 1, {})}, false},
      {"another page", {blocked, settled_in_browser(page("https://shop.example/list"), 2, {})}, false},
      {"another account",
       {blocked, in_account(settled_in_browser(page("https://shop.example/cart"), 2, {}), "shop.example")},
       false},
      {"settled without the browser", {blocked, settled_with_text(page("https://shop.example/cart"), "Done")}, false},
      {"the later run on a subdomain of the site is another page",
       {blocked, settled_in_browser(page("https://www.shop.example/cart"), 2, {})},
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(handover_passed_later(row.runs, "www.shop.example", PageHandover::SignIn), row.passed) << row.name;
  }
  EXPECT_FALSE(handover_passed_later(rows[0].runs, "shop.example", PageHandover::Check));
  EXPECT_FALSE(handover_passed_later(rows[0].runs, "", PageHandover::SignIn));
}

TEST(PartPageRuns, ASignInOrCheckNeedIsKeptDroppedOrReworded) {
  const PartPageRun on_site = page("https://shop.example/a");
  const auto met_sign_in = settled_in_browser(on_site, 1, po::NeedsSignIn{});
  const auto interaction = settled_in_browser(on_site, 5, po::NeedsInteraction{});
  const auto completed_later = settled_in_browser(on_site, 9, po::Completed{});
  const auto completed_earlier = settled_in_browser(on_site, 2, po::Completed{});
  const auto hanging_browse = settled_with_text(on_site, "Something else");
  const auto plain_read = settled_with_text(page("https://shop.example/b", kPageRunOriginRead), "Something else");
  struct Row {
    const char* name;
    cwp::WorkPartNeedV1 need;
    std::vector<PartPageRun> runs;
    bool need_kept;
    std::optional<std::string> summary;
  } rows[] = {
      {"no read met the sign-in",
       cwp::need::SignIn{"shop.example"},
       {completed_earlier},
       false,
       std::string(kPageRunUnfinishedSummary)},
      {"no run on the site at all",
       cwp::need::SignIn{"shop.example"},
       {},
       false,
       std::string(kPageRunUnfinishedSummary)},
      {"the highest-ranked run needs interaction",
       cwp::need::Check{"shop.example"},
       {interaction, completed_earlier},
       false,
       std::string(kPageRunInteractionSummary)},
      {"the later browser settlement wins",
       cwp::need::Check{"shop.example"},
       {completed_later, interaction},
       false,
       std::string(kPageRunUnfinishedSummary)},
      {"a plain read ranks below a browser settlement",
       cwp::need::Check{"shop.example"},
       {interaction, plain_read},
       false,
       std::string(kPageRunInteractionSummary)},
      {"a browse left without its settlement outranks it",
       cwp::need::Check{"shop.example"},
       {interaction, hanging_browse},
       false,
       std::string(kPageRunUnfinishedSummary)},
      {"a read met the sign-in", cwp::need::SignIn{"shop.example"}, {met_sign_in}, true, std::nullopt},
      {"a later read passed it",
       cwp::need::SignIn{"shop.example"},
       {met_sign_in, completed_later},
       false,
       std::nullopt},
      {"another need is left alone", cwp::need::AllowSite{"shop.example"}, {}, true, std::nullopt},
  };
  for (const Row& row : rows) {
    PartOutcome report;
    report.text = "Digest";
    report.need = row.need;
    manual_interaction_notice(report, row.runs);
    EXPECT_EQ(report.need.has_value(), row.need_kept) << row.name;
    EXPECT_EQ(report.summary, row.summary) << row.name;
    const std::string digest = !row.summary                                 ? "Digest"
                               : *row.summary == kPageRunInteractionSummary ? std::string(kPageRunInteractionDigest)
                                                                            : std::string(kPageRunUnfinishedDigest);
    EXPECT_EQ(report.text, digest) << row.name;
  }
}

TEST(PartPageRuns, StoredStepsReadAsPageRuns) {
  rt::WorkStepFact browse;
  browse.kind = rt::step_kind::Read{.url = "https://shop.example/a", .goal = std::string("find desks"), .verbatim = {}};
  browse.status = rt::WorkStepStatus::Failed;
  browse.note = "The page asked to sign in";
  browse.account = rt::WorkPageAccountV1{"shop.example", false};
  rt::WorkStepMeasurementsV1 measured;
  measured.settled_revision = nomvel::core::work::WorkRevision::from_value(7);
  measured.outcome = po::NeedsSignIn{};
  browse.measurements = measured;
  const PartPageRun run = part_page_run_of(browse);
  EXPECT_EQ(run.kind, Kind::Read);
  EXPECT_EQ(run.address, "https://shop.example/a");
  EXPECT_EQ(run.origin, kPageRunOriginBrowse);
  ASSERT_TRUE(run.settled);
  EXPECT_TRUE(run.settled->browser);
  EXPECT_EQ(run.settled->settled_at, 7);
  EXPECT_EQ(run.account, std::optional<std::string>("shop.example"));
  EXPECT_EQ(page_run_handover_kind(run), PageHandover::SignIn);

  rt::WorkStepFact running;
  running.kind = rt::step_kind::Search{"desks"};
  const PartPageRun searching = part_page_run_of(running);
  EXPECT_EQ(searching.kind, Kind::Search);
  EXPECT_EQ(searching.origin, kPageRunOriginRead);
  EXPECT_FALSE(searching.settled);
}

}  // namespace part_page_runs_test
