#include "nomvel/app/work_agent_reads/unresolved_sites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unresolved_sites_test {

using namespace nomvel::app::work_agent_reads;
namespace rt = nomvel::core::work::runtime;
namespace ids = nomvel::core::work::ids;

class KnownApps final : public nomvel::app::work_lead::seams::SiteNames {
 public:
  std::vector<std::string> known_app_hosts_in_text(std::string_view text) override {
    if (std::string_view(text).find("the mail app") != std::string_view::npos) return {"mail.example.com"};
    return {};
  }
  std::optional<std::string> registrable_site_of_url(std::string_view) override { return std::nullopt; }
};

rt::WorkStepFact page_step(std::string url, rt::WorkStepStatus status, std::optional<std::string> note,
                           std::optional<rt::WorkPageOutcomeV1> outcome = std::nullopt) {
  rt::WorkStepFact step;
  step.id = ids::WorkStepId::generate();
  step.kind = rt::step_kind::Read{std::move(url), std::nullopt, std::nullopt};
  step.status = status;
  step.note = std::move(note);
  if (outcome) {
    step.measurements.emplace();
    step.measurements->outcome = std::move(outcome);
  }
  return step;
}

rt::WorkExecutionFact run_of(std::vector<rt::WorkStepFact> steps, std::int64_t revision) {
  rt::WorkExecutionFact run;
  run.id = ids::WorkExecutionId::generate();
  run.approved_revision = *nomvel::core::work::WorkRevision::from_value(revision);
  run.steps = std::move(steps);
  return run;
}

TEST(UnresolvedSites, FailedReadsOpenNeedsAndLaterReadsSettleThem) {
  using S = rt::WorkStepStatus;
  namespace po = rt::page_outcome;
  const std::string orders = "https://shop.example/orders";
  struct Row {
    const char* name;
    rt::WorkStepFact step;
    std::optional<UnresolvedNeed> need;
  };
  const Row rows[] = {
      {"asked to sign in", page_step(orders, S::Failed, "The page asked to sign in"), UnresolvedNeed::SignIn},
      {"a human check", page_step(orders, S::Failed, "The page asked for a human check"), UnresolvedNeed::HumanCheck},
      {"too slow twice", page_step(orders, S::Failed, std::string(kSiteSlowFailureText)), UnresolvedNeed::Unavailable},
      {"a sign-in outcome, cancelled", page_step(orders, S::Cancelled, std::nullopt, po::NeedsSignIn{}),
       UnresolvedNeed::SignIn},
      {"a check outcome, done", page_step(orders, S::Succeeded, std::nullopt, po::NeedsCheck{}), std::nullopt},
      {"a site error, failed", page_step(orders, S::OutcomeUnknown, std::nullopt, po::SiteError{}),
       UnresolvedNeed::Unavailable},
      {"a site error, cancelled", page_step(orders, S::Cancelled, std::nullopt, po::SiteError{}), std::nullopt},
      {"another failure", page_step(orders, S::Failed, "The page could not open"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt::WorkRuntimeProjection work;
    work.executions.push_back(run_of({row.step}, 1));
    const auto sites = collect_unresolved_sites(work);
    ASSERT_EQ(sites.size(), row.need ? 1u : 0u);
    if (row.need) {
      EXPECT_EQ(sites[0].need, *row.need);
      EXPECT_EQ(sites[0].site, "shop.example");
      EXPECT_EQ(sites[0].from_outcome, 1);
    }
  }

  // Two addresses of one site are two needs; a later run's successful read of one (its fragment aside) settles it.
  rt::WorkRuntimeProjection work;
  work.executions.push_back(run_of({page_step(orders + "#top", S::Succeeded, std::nullopt, po::Completed{})}, 3));
  work.executions.push_back(run_of({page_step(orders, S::Failed, "The page asked to sign in"),
                                    page_step("https://shop.example/cart", S::Failed, "The page asked to sign in")},
                                   2));
  const auto sites = collect_unresolved_sites(work);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].address, "https://shop.example/cart");
}

TEST(UnresolvedSites, NotesAreWordedPerNeed) {
  const std::string tail =
      ", recorded earlier in this Work. Keep that need visible. Do not reopen its pages without the person's explicit "
      "retry; opening a page is not proof the problem is resolved. Public help/docs are not evidence of personal "
      "account content. You can explain this recorded failure without opening any page.";
  EXPECT_EQ(unresolved_site_note({{}, "shop.example", "", UnresolvedNeed::SignIn}),
            "shop.example needs sign-in" + tail);
  EXPECT_EQ(unresolved_site_note({{}, "shop.example", "", UnresolvedNeed::HumanCheck}),
            "shop.example needs a human check" + tail);
  EXPECT_EQ(unresolved_site_note({{}, "shop.example", "", UnresolvedNeed::Unavailable}),
            "shop.example was unavailable" + tail);
}

TEST(UnresolvedSites, TextsNameASiteByItselfItsAppOrItsFirstLabel) {
  KnownApps names;
  struct Row {
    std::string text;
    std::string site;
    bool named;
  };
  const Row rows[] = {
      {"Check my orders on Shop.Example please", "shop.example", true},
      {"what does the mail app say", "mail.example.com", true},
      {"look at my shop orders", "shop.example", true},
      {"look at my shopping orders", "shop.example", false},
      {"nothing here", "shop.example", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(names_site_in_text(row.text, row.site, names), row.named);
  }
}

TEST(UnresolvedSites, OneRecheckOfASiteAtATimeAndAtMost64) {
  DurableRecheckRegistry registry;
  const DurableRecheck entry{ids::WorkExecutionId::generate(),
                             ids::WorkAttemptId::generate(),
                             ids::WorkId::generate(),
                             {1, 2},
                             "shop.example"};
  {
    auto held = registry.take(entry);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(registry.take(entry).has_value());
  }
  EXPECT_EQ(registry.size(), 0u);
  std::vector<DurableRecheckGuard> guards;
  for (std::size_t i = 0; i < kDurableRechecksMax; ++i) {
    DurableRecheck other = entry;
    other.site = "site" + std::to_string(i) + ".example";
    guards.push_back(*registry.take(other));
  }
  EXPECT_FALSE(registry.take(entry).has_value());
  guards.pop_back();
  EXPECT_TRUE(registry.take(entry).has_value());
}

TEST(UnresolvedSites, TheRecheckVerdictReadsTheCurrentRun) {
  const auto current = ids::WorkExecutionId::generate();
  const auto earlier = ids::WorkExecutionId::generate();
  const UnresolvedSite entry{earlier, "shop.example", "https://shop.example/orders", UnresolvedNeed::SignIn};
  const auto ask = [](std::string prompt, std::vector<std::string> options, std::optional<std::string> answer) {
    rt::WorkStepFact step;
    step.kind =
        rt::step_kind::Ask{std::move(prompt), std::move(options), std::move(answer), rt::WorkAskPurposeV1::Confirm};
    return step;
  };
  const std::string question = reopen_site_question("shop.example");
  EXPECT_EQ(question,
            "Work could not access shop.example. Open its page to try again or resolve the sign-in or human check?");
  const std::vector<std::string> options{"Open the page", "Not now"};
  rt::WorkStepFact read;
  read.kind = rt::step_kind::Read{"https://www.shop.example/x", std::nullopt, std::nullopt};
  struct Row {
    const char* name;
    std::vector<rt::WorkStepFact> steps;
    bool with_run;
    UnresolvedSite entry;
    std::uint8_t verdict;
  };
  UnresolvedSite own = entry;
  own.run = current;
  const Row rows[] = {
      {"no current run", {}, false, entry, 2},
      {"the entry's own run", {}, true, own, 0},
      {"a step of the run on the site", {read}, true, entry, 0},
      {"answered to open", {ask(question, options, "Open the page")}, true, entry, 1},
      {"answered otherwise", {ask(question, options, "Not now")}, true, entry, 0},
      {"the newest decides",
       {ask(question, options, "Open the page"), ask(question, options, std::nullopt)},
       true,
       entry,
       0},
      {"other options", {ask(question, {"Open the page", "Later"}, "Open the page")}, true, entry, 2},
      {"nothing asked", {}, true, entry, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt::WorkRuntimeProjection work;
    if (row.with_run) {
      rt::WorkExecutionFact run;
      run.id = current;
      run.steps = row.steps;
      work.executions.push_back(run);
    }
    EXPECT_EQ(durable_recheck_verdict(work, current, row.entry), row.verdict);
  }
}

}  // namespace unresolved_sites_test
