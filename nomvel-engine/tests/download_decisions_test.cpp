/*
 * Checks what happens to a download once someone has decided about it: a save path was chosen or
 * not, or a site was allowed or refused. The save tests drive a fake WebView2 world, where a
 * download is started, its event is held open by a deferral, and the choice is then applied to it.
 * The site tests fill the decision tables by hand, run a task on them, and read the result from
 * the tables and from a recorder of resumes and interruptions. A manual clock makes the deadlines
 * exact. The remaining tests cover the per-profile site rules and the messages sent to the cleanup
 * worker over a bounded channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/engine/download_decisions.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "fake_runtime.hpp"

namespace download_decisions_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
namespace wv2 = nomvel::platform::webview2;
using nomvel::core::ids::DownloadId;

constexpr ViewKey kView{0x0197'0000'0000'0001, 1};
constexpr ViewKey kOtherView{0x0197'0000'0000'0002, 2};
constexpr ViewKey kProfile{0x9000, 1};

TEST(SaveChoice, APathFitsWhenItIsOneTo32766Utf16UnitsWithoutANul) {
  // Each character is four bytes but two UTF-16 units, so 16,383 of them make 32,766 units in
  // 65,532 bytes. The path fits, which shows that the limit counts units and not bytes.
  std::string four_byte_units;
  for (int i = 0; i < 16'383; ++i) four_byte_units += "\xF0\x9F\x98\x80";  // two units each
  const struct {
    const char* name;
    // A path with a NUL inside is built with an explicit length, here 13. Without it the string
    // would end at the NUL and become the valid path `/home/a`.
    std::string path;
    bool fits;
  } cases[] = {
      {"a path", "/home/person/Downloads/report.pdf", true},
      {"empty", "", false},
      {"an embedded NUL", std::string("/home/a\0b.pdf", 13), false},
      {"32,766 units", std::string(32'766, 'a'), true},
      {"32,767 units", std::string(32'767, 'a'), false},
      {"32,766 units of surrogate pairs", four_byte_units, true},
      {"one unit past them", four_byte_units + "a", false},
      {"not UTF-8", "/home/\xFF.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_download_path_fits(c.path), c.fits) << c.name;
}

class RecordingOutcomes final : public DownloadOutcomeRecorder {
 public:
  std::vector<std::pair<ViewKey, std::uint8_t>> outcomes;
  void record_download_outcome(ViewKey view, std::uint8_t outcome) override { outcomes.emplace_back(view, outcome); }
};

TEST(SaveChoice, AChosenPathLetsTheDownloadRunAndAnythingElseCancelsItAndRecordsOutcomeFive) {
  const struct {
    const char* name;
    std::optional<std::string> path;
    bool runs;
  } cases[] = {
      {"a chosen path", "/home/person/Downloads/file.bin", true},
      {"the dialog closed without a path", std::nullopt, false},
      {"an empty choice", "", false},
      {"a path with a NUL", std::string("/home/a\0b", 9), false},
      {"a path of 32,767 units", std::string(32'767, 'p'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    // Carries the context out of the event handler, so that the choice can be applied after the
    // handler has returned, as with a dialog that closes later.
    std::optional<DownloadStartingContext> held;
    auto outcomes = std::make_shared<RecordingOutcomes>();
    ASSERT_TRUE((*runtime.view->as_WebView_4())
                    ->add_DownloadStarting([&](wv2::WebView&, wv2::DownloadStartingEventArgs& args) {
                      // As the interception leaves it: cancelled and handled, with the deferral taken.
                      EXPECT_EQ(args.put_Cancel(true), wv2::S_OK);
                      EXPECT_EQ(args.put_Handled(true), wv2::S_OK);
                      auto deferral = args.GetDeferral();
                      EXPECT_TRUE(deferral.has_value());
                      // `shared_from_this` keeps the event arguments alive past the handler, and
                      // the recorder travels with them for the case where no path comes.
                      held = DownloadStartingContext{kView, args.shared_from_this(), *deferral, outcomes};
                      return wv2::S_OK;
                    })
                    .has_value());
    runtime.world.start_download(*runtime.view, "https://one.test/file.bin", 100);
    // Pumps the fake world until the handler has run; `held` is checked only after this.
    runtime.world.run_until_idle();
    ASSERT_TRUE(held.has_value());
    // Both are copied before `held` is moved away, because the checks below still need them.
    const auto args = held->args;
    const auto deferral = held->deferral;
    apply_save_choice(std::move(*held), c.path);
    // The handler left the download cancelled, so a good path has to clear that flag, while a
    // refusal leaves it set.
    EXPECT_EQ(args->get_Cancel().value_or(false), !c.runs);
    if (c.runs) {
      EXPECT_EQ(args->get_ResultFilePath().value_or(""), *c.path);
      EXPECT_TRUE(outcomes->outcomes.empty());
    } else {
      // One outcome is recorded, for the view in the context. A running download records none.
      EXPECT_EQ(outcomes->outcomes, (std::vector<std::pair<ViewKey, std::uint8_t>>{{kView, kDownloadOutcomeNoPath}}));
    }
    // Completing again fails, which proves that `apply_save_choice` completed the deferral itself,
    // on refusal as well as on success.
    EXPECT_EQ(deferral->Complete(), wv2::E_UNEXPECTED) << "completed once already";
    runtime.world.run_until_idle();
  }
}

class RecordingHeldActions final : public HeldDownloadActions {
 public:
  std::vector<DownloadId> resumed;
  std::vector<std::pair<DownloadId, std::uint8_t>> interrupted;
  void resume_held_download(const DownloadId& id, PendingDownloadStart pending) override {
    // The start must be handed over with its state, not as an emptied shell.
    EXPECT_TRUE(pending.state);
    resumed.push_back(id);
  }
  void interrupt_download(const DownloadId& id, std::uint8_t reason) override { interrupted.emplace_back(id, reason); }
};

TEST(SiteDecision, EachHeldDownloadResumesOnlyWhenItsSiteThePersonAndItsDeadlineAllIt) {
  const DownloadId first = DownloadId::generate();
  const DownloadId second = DownloadId::generate();
  struct Case {
    const char* name;
    // Runs after the tables are filled and before the decision, so each case describes just its
    // difference from the common setup.
    std::function<void(DownloadDecisionTables&, nomvel::platform::ManualClock&, std::atomic<bool>&)> arrange;
    ViewKey view = kView;
    bool allowed = true;
    std::vector<DownloadId> resumed;
    std::vector<DownloadId> interrupted;
    // False when the request must stay in the table because the decision didn't apply to it.
    bool request_taken = true;
  };
  const auto none = [](DownloadDecisionTables&, nomvel::platform::ManualClock&, std::atomic<bool>&) {};
  const Case cases[] = {
      {"allowed without a rule", none, kView, true, {first, second}, {}},
      {"refused by the person", none, kView, false, {}, {first, second}},
      {"a site refused by its rule, subdomains too",
       [](DownloadDecisionTables& t, nomvel::platform::ManualClock&, std::atomic<bool>&) {
         t.sites[kProfile] = {{"other.test", true}, {"one.test", false}};
       },
       kView, true, {second}, {first}},
      {"a decision after the first download's deadline",
       [first](DownloadDecisionTables& t, nomvel::platform::ManualClock& clock, std::atomic<bool>&) {
         // After the advance the clock stands exactly at the deadline, and that already counts as
         // too late.
         t.downloads.at(first).deadline = clock.now() + 10s;
         clock.advance(10s);
       },
       kView, true, {second}, {first}},
      {"a download already taken",
       [first](DownloadDecisionTables& t, nomvel::platform::ManualClock&, std::atomic<bool>&) {
         // With no pending start left, the download is skipped: it is neither resumed nor
         // interrupted.
         t.downloads.at(first).pending.reset();
       },
       kView, true, {second}, {}},
      {"a request of another view", none, kOtherView, true, {}, {}, false},
      {"a request from another source view",
       [](DownloadDecisionTables& t, nomvel::platform::ManualClock&, std::atomic<bool>&) {
         // The view passed to the task still matches, so a wrong source is enough by itself to
         // have the decision ignored.
         t.requests.at(4).source = kOtherView;
       },
       kView, true, {}, {}, false},
      {"a decision nobody wants any more",
       [](DownloadDecisionTables&, nomvel::platform::ManualClock&, std::atomic<bool>& wanted) { wanted = false; },
       kView, true, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nomvel::platform::ManualClock clock;
    DownloadDecisionTables tables;
    tables.requests[4] = HeldSiteRequest{kView, kView, {first, second}};
    // The integer has no meaning; it gives the pending start a state that isn't null.
    tables.downloads[first] = HeldDownloadRecord{kProfile, "www.one.test", PendingDownloadStart{std::make_shared<int>(1)}, false, std::nullopt};
    tables.downloads[second] = HeldDownloadRecord{kProfile, "two.test", PendingDownloadStart{std::make_shared<int>(2)}, false, std::nullopt};
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    c.arrange(tables, clock, *wanted);
    RecordingHeldActions actions;
    site_decision_task(tables, actions, clock, 4, c.view, c.allowed, wanted);
    EXPECT_EQ(actions.resumed, c.resumed);
    std::vector<DownloadId> interrupted;
    for (const auto& [id, reason] : actions.interrupted) {
      // The same reason is used whether the rule, the person or the deadline stopped the download.
      EXPECT_EQ(reason, 23);
      interrupted.push_back(id);
    }
    EXPECT_EQ(interrupted, c.interrupted);
    // An accepted decision removes the request even when its downloads are refused, so it can't be
    // decided again.
    EXPECT_EQ(tables.requests.contains(4), !c.request_taken);
    for (const DownloadId& id : c.resumed) {
      EXPECT_TRUE(tables.downloads.at(id).allowed);
      // A resumed download gets a new deadline, 30 seconds from the decision.
      EXPECT_EQ(tables.downloads.at(id).deadline, clock.now() + 30s);
      EXPECT_FALSE(tables.downloads.at(id).pending.has_value());
    }
  }
}

TEST(SiteDecision, AnUnknownRequestIsIgnoredAndASecondDecisionFindsNothing) {
  nomvel::platform::ManualClock clock;
  DownloadDecisionTables tables;
  const DownloadId id = DownloadId::generate();
  tables.requests[4] = HeldSiteRequest{kView, kView, {id}};
  tables.downloads[id] = HeldDownloadRecord{kProfile, "one.test", PendingDownloadStart{std::make_shared<int>(1)}, false, std::nullopt};
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  RecordingHeldActions actions;
  // Number 5 isn't in the table. Request 4 must be left untouched, since the next call relies on
  // it.
  site_decision_task(tables, actions, clock, 5, kView, true, wanted);
  EXPECT_TRUE(actions.resumed.empty());
  site_decision_task(tables, actions, clock, 4, kView, true, wanted);
  // The first decision took the request out, so this contrary one must not interrupt the download
  // that was just resumed.
  site_decision_task(tables, actions, clock, 4, kView, false, wanted);
  EXPECT_EQ(actions.resumed, std::vector<DownloadId>{id});
  EXPECT_TRUE(actions.interrupted.empty());
}

TEST(DownloadSites, AListKeepsItsFirst512EntriesAndATombstonedProfileKeepsWhatItHad) {
  DownloadDecisionTables tables;
  std::vector<DownloadSiteRule> sites;
  for (int i = 0; i < 600; ++i) sites.push_back({"s" + std::to_string(i) + ".test", i % 2 == 0});
  set_download_sites_task(tables, kProfile, sites);
  ASSERT_EQ(tables.sites.at(kProfile).size(), kMaxDownloadSites);
  EXPECT_EQ(tables.sites.at(kProfile).front(), sites.front());
  // Of 600 rules, indexes 0 to 511 are kept and the remaining 88 are dropped from the end.
  EXPECT_EQ(tables.sites.at(kProfile).back(), sites[511]);
  tables.tombstoned.insert(kProfile);
  set_download_sites_task(tables, kProfile, {{"new.test", true}});
  // Had the new list been taken, the size would be 1.
  EXPECT_EQ(tables.sites.at(kProfile).size(), kMaxDownloadSites);

  // The first site that the download's site lies within decides.
  const std::vector<DownloadSiteRule> rules = {{"a.example.test", true}, {"example.test", false}};
  // This site lies within both rules, and the first one wins. In the opposite order the broader
  // `example.test` would decide and the answer would be false.
  EXPECT_EQ(download_site_rule(rules, "x.a.example.test"), true);
  // Letter case and a trailing dot don't matter in the comparison.
  EXPECT_EQ(download_site_rule(rules, "EXAMPLE.test."), false);
  // Ending in the same letters isn't enough: the match has to begin at a dot or cover the whole
  // name.
  EXPECT_EQ(download_site_rule(rules, "notexample.test"), std::nullopt);
}

TEST(CleanupWorkerMessages, EachSenderSendsOneMessageOrDropsItOnAFullOrClosedChannel) {
  // Room for two messages, so the third send below meets a full channel and returns false without
  // waiting.
  auto ends = nomvel::base::make_channel<CleanupWorkerMessage>(2);
  const DownloadId id = DownloadId::generate();
  EXPECT_TRUE(send_cleanup_record(ends.sender, CleanupRecordMessage{id, "/tmp/stage"}));
  EXPECT_TRUE(send_cleanup_shutdown(ends.sender, true));
  EXPECT_FALSE(send_cleanup_shutdown(ends.sender, false)) << "full";
  auto record = ends.receiver.try_recv();
  ASSERT_TRUE(record.has_value());
  // Kind 5 goes with a record and kind 8 with a shutdown, each filling its own optional part of
  // the message.
  EXPECT_EQ(record->kind, 5);
  ASSERT_TRUE(record->record.has_value());
  EXPECT_EQ(record->record->download, id);
  auto shutdown = ends.receiver.try_recv();
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_EQ(shutdown->kind, 8);
  ASSERT_TRUE(shutdown->shutdown.has_value());
  EXPECT_TRUE(shutdown->shutdown->immediate);
  // Nothing is left, so the message refused as full wasn't queued for later.
  EXPECT_FALSE(ends.receiver.try_recv().has_value());
  // The block below moves the receiver into a local that is destroyed at once, which closes the
  // channel. The channel is empty by then, so the last send fails because of the closing and not
  // for lack of room.
  auto sender = ends.sender;
  { auto gone = std::move(ends.receiver); }
  EXPECT_FALSE(send_cleanup_shutdown(std::move(sender), true)) << "closed";
}

}  // namespace download_decisions_test
