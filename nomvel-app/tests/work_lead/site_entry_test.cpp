#include "nomvel/app/work_lead/site_entry.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"

namespace site_entry_test {

using namespace nomvel::app::work_lead;
using std::chrono_literals::operator""ms;
using Ended = std::optional<std::optional<HandsEndStatus>>;

// The lead run and one part as the site entry sees them; parts of a run share one and call it from pool threads.
struct RunRecord final : PartSiteEntryRun {
  std::mutex mutex;
  std::set<std::string> listed, visitable, decided_by_hint;
  std::optional<std::set<std::string>> scope;
  std::string objective_text;
  bool in_accounts = false;
  std::map<std::string, std::uint8_t> lead_decisions;
  std::vector<std::string> account, other, visited;
  std::vector<std::pair<std::string, std::uint8_t>> applied;

  bool account_site_listed(std::string_view site) override { return listed.contains(std::string(site)); }
  bool scope_admits_site(std::string_view site) override { return scope && scope->contains(std::string(site)); }
  std::string objective() override { return objective_text; }
  bool part_works_in_accounts() override { return in_accounts; }
  void record_part_sites(const std::vector<std::string>& a, const std::vector<std::string>& o) override {
    std::lock_guard lock(mutex);
    account = a;
    other = o;
  }
  std::uint8_t lead_site_decision(std::string_view site) override {
    auto it = lead_decisions.find(std::string(site));
    return it == lead_decisions.end() ? kSiteEntryStopped : it->second;
  }
  void apply_site_entry_decision(std::string_view site, std::uint8_t decision) override {
    std::lock_guard lock(mutex);
    applied.emplace_back(site, decision);
  }
  bool may_visit_site(std::string_view site) override { return visitable.contains(std::string(site)); }
  void add_lead_visited_site(std::string_view site) override {
    std::lock_guard lock(mutex);
    visited.emplace_back(site);
  }
  bool site_needs_decision(std::string_view site, std::string_view) override {
    return !decided_by_hint.contains(std::string(site)) && !lead_decisions.contains(std::string(site));
  }
};

// Parts of one run on a real pool; the asker's pause runs on the manual clock, which the test moves on.
struct Parts {
  nomvel::platform::ManualClock clock;
  asio::thread_pool pool{4};
  std::shared_ptr<SiteEntryGate> gate = SiteEntryGate::make();
  RunRecord run;
  std::mutex mutex;
  std::vector<std::string> logged;
  std::vector<SiteConsentQuestion> asked;
  std::atomic<int> ended{0};

  Parts() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~Parts() {
    pool.join();
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }

  SiteEntryPersonAsk person(SiteEntryAskResult result) {
    return [this, result](SiteConsentQuestion question) -> asio::awaitable<SiteEntryAskResult> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(std::move(question));
      }
      co_return result;
    };
  }

  void start(std::vector<SiteEntryItem> items, SiteEntryPersonAsk ask, Ended& out) {
    auto log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    asio::co_spawn(
        pool,
        [this, items = std::move(items), ask = std::move(ask), log, &out]() -> asio::awaitable<void> {
          out = co_await enter_part_sites<manual_asio_timer::ManualTimer>(items, run, gate, ask, log);
        },
        [this](std::exception_ptr) { ++ended; });
  }

  bool drive(int count) {
    for (int i = 0; i < 4000 && ended < count; ++i) {
      clock.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    return ended == count;
  }

  std::size_t questions() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

const SiteEntryItem kMail{"https://mail.google.com/mail/u/0/", true};

TEST(SiteEntry, ClassifiesBrowseItemsIntoAccountAndOtherSites) {
  struct Row {
    const char* name;
    std::vector<SiteEntryItem> items;
    std::function<void(RunRecord&)> set_up;
    std::vector<std::string> account, other;
  };
  const auto none = [](RunRecord&) {};
  const std::vector<Row> rows = {
      {"no items", {}, none, {}, {}},
      {"only other sites",
       {{"https://news.example.com/a", false}, {"https://news.example.com/b", true}},
       none,
       {},
       {"example.com"}},
      {"no site or no host", {{"not an address", true}, {"about:blank", true}}, none, {}, {}},
      {"mine on a listed site",
       {{"https://shop.example.com/orders", true}},
       [](RunRecord& r) { r.listed = {"example.com"}; },
       {"example.com"},
       {}},
      {"mine on a site the scope admits",
       {{"https://shop.example.com/orders", true}},
       [](RunRecord& r) { r.scope = std::set<std::string>{"example.com"}; },
       {"example.com"},
       {}},
      {"the scope admits only mine items",
       {{"https://shop.example.com/orders", false}},
       [](RunRecord& r) { r.scope = std::set<std::string>{"example.com"}; },
       {},
       {"example.com"}},
      {"mine and the objective names the person's own things",
       {{"https://shop.example.com/orders", true}},
       [](RunRecord& r) { r.objective_text = "Sum up my inbox"; },
       {"example.com"},
       {}},
      {"mine on a site whose first label is a known app key",
       {{"https://sentry.dev/issues", true}},
       none,
       {"sentry.dev"},
       {}},
      {"not mine on the same site", {{"https://sentry.dev/issues", false}}, none, {}, {"sentry.dev"}},
      {"the part works in the person's accounts",
       {{"https://shop.example.com/orders", false}},
       [](RunRecord& r) { r.in_accounts = true; },
       {"example.com"},
       {}},
      {"a known app's address", {{"https://mail.google.com/mail/u/0/", false}}, none, {"google.com"}, {}},
      {"each site once, in item order",
       {{"https://b.example.com/", true},
        {"https://other.org/", false},
        {"https://a.example.com/", true},
        {"https://other.org/x", false},
        {"https://news.net/", false}},
       [](RunRecord& r) { r.listed = {"example.com"}; },
       {"example.com"},
       {"other.org", "news.net"}},
  };
  for (const Row& row : rows) {
    RunRecord run;
    row.set_up(run);
    run.decided_by_hint = {"example.com", "sentry.dev", "google.com"};
    auto gate = SiteEntryGate::make();
    asio::io_context io;
    Ended out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await enter_part_sites<manual_asio_timer::ManualTimer>(row.items, run, gate, {}, {});
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(*out, std::nullopt) << row.name;
    EXPECT_EQ(run.account, row.account) << row.name;
    EXPECT_EQ(run.other, row.other) << row.name;
    EXPECT_EQ(gate->preparing(), 0u) << row.name;
    // A part without account sites never registered: the gate still takes a new part.
    EXPECT_TRUE(gate->gate_join()) << row.name;
  }
}

TEST(SiteEntry, KnownDecisionsAndSignedInSitesGoOnWithoutAQuestion) {
  struct Row {
    const char* name;
    std::map<std::string, std::uint8_t> lead_decisions;
    std::set<std::string> visitable, decided_by_hint;
    std::vector<std::pair<std::string, std::uint8_t>> applied;
    std::vector<std::string> visited;
  };
  const std::vector<Row> rows = {
      {"decided and now visitable", {{"google.com", 1}}, {"google.com"}, {}, {{"google.com", 1}}, {"google.com"}},
      {"decided, still not visitable", {{"google.com", 2}}, {}, {}, {{"google.com", 2}}, {}},
      {"nothing left to decide after the hint", {}, {}, {"google.com"}, {}, {}},
  };
  for (const Row& row : rows) {
    Parts parts;
    parts.run.lead_decisions = row.lead_decisions;
    parts.run.visitable = row.visitable;
    parts.run.decided_by_hint = row.decided_by_hint;
    Ended out;
    parts.start({kMail}, parts.person(std::string("Allow")), out);
    ASSERT_TRUE(parts.drive(1)) << row.name;
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(*out, std::nullopt) << row.name;
    EXPECT_EQ(parts.questions(), 0u) << row.name;
    EXPECT_TRUE(parts.logged.empty()) << row.name;
    EXPECT_EQ(parts.run.applied, row.applied) << row.name;
    EXPECT_EQ(parts.run.visited, row.visited) << row.name;
  }
}

TEST(SiteEntry, TwoPartsNeedingMailShareOneQuestionAfterThePause) {
  Parts parts;
  parts.run.visitable = {"google.com"};
  Ended first, second;
  const SiteEntryPersonAsk ask = parts.person(std::string("always for gmail"));
  parts.start({kMail}, ask, first);
  parts.start({kMail, {"https://mail.google.com/mail/u/0/#inbox", true}}, ask, second);
  // The asker sleeps 600 ms on the run's clock before it takes the pending sites.
  for (int i = 0; i < 100 && parts.gate->preparing() != 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  parts.clock.advance(599ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(parts.questions(), 0u);
  ASSERT_TRUE(parts.drive(2));
  ASSERT_EQ(parts.questions(), 1u);
  EXPECT_EQ(parts.asked[0].prompt, "Work in your Gmail?");
  EXPECT_EQ(parts.asked[0].options, (std::vector<std::string>{"Allow", "Always for Gmail", "Not now"}));
  EXPECT_EQ(parts.logged, std::vector<std::string>{"work: phase=entry state=asked services=1 sites=1"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_EQ(*second, std::nullopt);
  using Applied = std::vector<std::pair<std::string, std::uint8_t>>;
  EXPECT_EQ(parts.run.applied, (Applied{{"google.com", 1}, {"google.com", 1}}));
  EXPECT_EQ(parts.run.visited, (std::vector<std::string>{"google.com", "google.com"}));
}

TEST(SiteEntry, TheAnswerMapsToTheDecisionRecordedForTheAskedSites) {
  struct Row {
    std::string answer;
    std::uint8_t decision;
  };
  const std::vector<Row> rows = {
      {"Allow", 0}, {"  aLLoW \t", 0}, {"ALWAYS FOR GMAIL", 1}, {" Always for Gmail ", 1}, {"Not now", 2},
      {"yes", 2},   {"", 2},           {"Allow it", 2},
  };
  for (const Row& row : rows) {
    Parts parts;
    Ended out;
    parts.start({kMail}, parts.person(row.answer), out);
    ASSERT_TRUE(parts.drive(1)) << row.answer;
    ASSERT_TRUE(out) << row.answer;
    EXPECT_EQ(*out, std::nullopt) << row.answer;
    using Applied = std::vector<std::pair<std::string, std::uint8_t>>;
    EXPECT_EQ(parts.run.applied, (Applied{{"google.com", row.decision}})) << row.answer;
    EXPECT_EQ(std::get<SiteEntryGate::Ready>(parts.gate->gate_lookup({{"google.com", "Gmail"}})).answers,
              (std::vector<SiteEntryAnswer>{{"google.com", row.decision}}))
        << row.answer;
  }
}

TEST(SiteEntry, AnAskThatEndsWithoutAnAnswerClosesTheGateForEveryPart) {
  struct Row {
    const char* name;
    SiteEntryAskResult result;
    HandsEndStatus asker;
  };
  const std::vector<Row> rows = {
      {"never answered", HandsEndStatus::OutcomeUnknown, HandsEndStatus::OutcomeUnknown},
      {"the ask failed", SiteEntryAskFailed{}, HandsEndStatus::Failed},
  };
  for (const Row& row : rows) {
    Parts parts;
    Ended first, second, later;
    const SiteEntryPersonAsk ask = parts.person(row.result);
    parts.start({kMail}, ask, first);
    parts.start({kMail}, ask, second);
    ASSERT_TRUE(parts.drive(2)) << row.name;
    ASSERT_TRUE(first && second && *first && *second) << row.name;
    const std::multiset<HandsEndStatus> ends{**first, **second};
    EXPECT_EQ(ends, (std::multiset<HandsEndStatus>{row.asker, HandsEndStatus::Cancelled})) << row.name;
    EXPECT_EQ(parts.questions(), 1u) << row.name;
    // A later part finds the gate closed at registration and ends at its first look.
    parts.start({kMail}, ask, later);
    ASSERT_TRUE(parts.drive(3)) << row.name;
    ASSERT_TRUE(later && *later) << row.name;
    EXPECT_EQ(**later, HandsEndStatus::Cancelled) << row.name;
    EXPECT_EQ(parts.questions(), 1u) << row.name;
    EXPECT_TRUE(parts.run.applied.empty()) << row.name;
  }
}

}  // namespace site_entry_test
