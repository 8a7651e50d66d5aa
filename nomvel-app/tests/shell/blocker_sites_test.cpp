// The blocker site controls against the real shell tables and mailbox. The store's and the engine's replies are
// called on threads of their own, as the storage actor and the engine call them, and reach the shell as message 156.

#include "nomvel/app/shell/blocker_sites.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace blocker_sites_test {

using core::blocker::PersonalHide;
using core::blocker::PickerSelection;
using core::blocker::SitePreferencesWire;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
namespace act = ipc::blocker_site_action;

// Given when a change arrives while another is in flight, and also after a failed load until a
// retry is made.
constexpr OperationAnswer kBusy{OperationOutcome::Rejected, OperationReason::StoreWorkPending};
// The answer for each way a change can fail after it was accepted: the engine does not install the
// policy, or the reply can no longer be recorded.
constexpr OperationAnswer kNotApplied{OperationOutcome::NativeAdmissionFailed,
                                      OperationReason::ContentPolicyApplyFailed};

// Runs `f` on a thread of its own and waits for it.
template <class F>
void on_another_thread(F&& f) {
  std::thread thread(std::forward<F>(f));
  // Joining here means the callback has finished before the caller goes on, so its message is
  // already posted when the shell side reads it, and lambdas may capture the caller's locals by
  // reference.
  thread.join();
}

// With `take` false both requests return false and drop the reply, so the shell gets no message
// and has to settle the request from the return value alone.
struct SiteStore : AppStorePort {
  bool load_blocker_site_preferences(ProfileId, BlockerSitesLoadReply reply) override {
    ++loads;
    if (take) load_reply = std::move(reply);
    return take;
  }
  bool save_blocker_site_preferences(ProfileId, std::int64_t expected, SharedSitePreferences preferences,
                                     BlockerSitesSaveReply reply) override {
    // Recorded before `take` is looked at, so an empty `saves` proves that no save was even
    // attempted.
    saves.emplace_back(expected, std::move(preferences));
    if (take) save_reply = std::move(reply);
    return take;
  }
  bool take = true;
  int loads = 0;
  std::vector<std::pair<std::int64_t, SharedSitePreferences>> saves;
  BlockerSitesLoadReply load_reply;
  BlockerSitesSaveReply save_reply;
};

// Keeps a taken install's reply and every picker reply for the test to answer; an install it does not take is
// answered "not applied" at once, as the engine's replies always answer.
struct SiteEngine : test_support::FakeEngine {
  void install_site_cosmetic_policy(ProfileId profile, CompiledSitePolicy policy,
                                    SitePolicyInstalled reply) override {
    // Recorded whether or not the install is taken. When it is not, the reply runs inside this
    // call, on the shell's side, and not on another thread.
    installs.emplace_back(profile, std::move(policy));
    if (install_taken) {
      install_reply = std::move(reply);
    } else {
      reply(false);
    }
  }
  void drive_element_picker(const ElementPickerRequest& request, ElementPickerReply reply) override {
    picks.push_back(request);
    // Only the newest reply is kept; a second request replaces one that was not answered yet.
    picker_reply = std::move(reply);
  }
  bool install_taken = true;
  std::vector<std::pair<ProfileId, CompiledSitePolicy>> installs;
  SitePolicyInstalled install_reply;
  std::vector<ElementPickerRequest> picks;
  ElementPickerReply picker_reply;
};

// Compiles with the core's own rules.
struct SitePolicy : ContentPolicyService {
  CompiledSitePolicy compile_site_preferences(const SitePreferencesWire& preferences) override {
    // Preferences the core cannot group give a null policy, which stands for "does not compile".
    auto policy = core::blocker::group_personal_site_policy(preferences);
    if (!policy) return nullptr;
    return std::make_shared<const core::blocker::PersonalSitePolicy>(std::move(*policy));
  }
  std::optional<std::string> normalize_hide_selector(std::string_view selector) override {
    // Selectors pass through unchanged, so a test can compare the saved selector with the picked
    // one directly.
    return std::string(selector);
  }
};

// Collects the final answers of changes that could not be answered at once. The first argument is
// ignored, so tests compare only the dispositions and their order.
struct SiteEvents : ShellEventSink {
  void operation_processed(std::uint64_t, const ipc::OperationDisposition& disposition) override {
    dispositions.push_back(disposition);
  }
  std::vector<ipc::OperationDisposition> dispositions;
};

struct StatusHooks : BlockerSiteHooks {
  void refresh_blocker_status(ShellState&) override { ++refreshes; }
  int refreshes = 0;
};

// Builds preferences with one enabled hide, 0x10, on site.test. `next_hide_id` is 0x11, just above
// it, so the id of the existing hide is not handed out again. The result is shared and const, as
// the store port passes it.
SharedSitePreferences preferences(std::int64_t revision, std::vector<std::string> paused = {}) {
  SitePreferencesWire value;
  value.revision = revision;
  value.next_hide_id = 0x11;
  value.paused = std::move(paused);
  value.hides = {PersonalHide{0x10, "Banner", ".banner", "site.test", true}};
  return std::make_shared<const SitePreferencesWire>(std::move(value));
}

// Sets up two windows: window 1 shows tab 1 (site.test) in profile A and has the focus, window 2
// shows tab 3 in the private profile B. Tab 2, on other.test, is there for switching the active
// tab.
struct BlockerSites : ::testing::Test {
  BlockerSites() {
    fixture.add_tab(1);
    fixture.add_tab(2);
    fixture.add_tab(3, test_support::kSpaceB);
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(1), *url::parse("https://site.test/page")));
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(2), *url::parse("https://other.test/")));
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(3), *url::parse("https://site.test/private")));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles,
                                      core::ProfileRecord{kProfileB, "B", core::ProfileKind::Incognito}));
    fixture.add_window(1, kProfileA, 1);
    fixture.add_window(2, kProfileB, 3);
    fixture.shell.focused_window = 1;
    // The tables are moved out of the fixture here, so everything added through `fixture` must
    // come before this line, and the engine's `items` pointer must be taken from `state` after it.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    engine->items = &state.tables.items;
    state.ports.store = store;
    state.ports.content_policy = std::make_shared<SitePolicy>();
    state.ports.events = events;
    state.actor_core = std::make_shared<ShellSharedState>(clock);
    // Profile A starts as if its load and install were already done, at revision 3, so a test can
    // make a change straight away. Profile B is left as it is created, and a test that needs it
    // prepares it itself.
    BlockerSiteRuntime& a = *blocker_site_runtime(state, kProfileA);
    a.current = preferences(3);
    a.policy_settled = true;
    a.ready = true;
  }

  BlockerSiteRuntime& runtime(ProfileId profile = kProfileA) { return *blocker_site_runtime(state, profile); }
  // Reads the context from the view that is current at the time of the call, so `change` is not
  // refused as stale. Tests of stale contexts alter a copy or keep an earlier one.
  ipc::BlockerSiteContext context() {
    const auto view = build_blocker_site_view(state);
    EXPECT_TRUE(view);
    return view ? view->context : ipc::BlockerSiteContext{};
  }
  // A value is the final answer. No value means the change was accepted or ended later in the same
  // call, and its answer is found through `reported`.
  std::optional<OperationAnswer> change(const ipc::BlockerSiteAction& action) {
    return change_blocker_site(state, hooks, "op-1", context(), action);
  }
  // The message a reply posted reaches the shell.
  void settle_next() {
    // Handles exactly one message. A change that goes through store and engine needs one call for
    // each reply, in that order.
    ShellMessage message = recv_shell_message(*state.actor_core);
    ASSERT_EQ(message.kind(), kBlockerSiteReplyKind);
    take_blocker_site_reply(state, hooks, message);
  }
  void store_saves(BlockerSitesSaveResult result, SharedSitePreferences stored) {
    ASSERT_TRUE(store->save_reply);
    // The slot is emptied before the reply is called, because handling the reply may lead to a new
    // request that fills it. It also makes the assertion above fail if no new save was requested
    // since the last answer.
    on_another_thread([&] { std::exchange(store->save_reply, {})({result, std::move(stored)}); });
    settle_next();
  }
  void store_loads(SharedSitePreferences loaded) {
    ASSERT_TRUE(store->load_reply);
    // A null argument stands for a load that failed.
    on_another_thread([&] { std::exchange(store->load_reply, {})(std::move(loaded)); });
    settle_next();
  }
  void engine_installs(bool installed) {
    ASSERT_TRUE(engine->install_reply);
    on_another_thread([&] { std::exchange(engine->install_reply, {})(installed); });
    settle_next();
  }
  // Turns the recorded dispositions into answers, and checks on the way that each carries the
  // operation id `change` sent.
  std::vector<OperationAnswer> reported() const {
    std::vector<OperationAnswer> out;
    for (const auto& d : events->dispositions) {
      EXPECT_EQ(d.operation_id, "op-1");
      out.push_back({d.outcome, d.reason});
    }
    return out;
  }

  test_support::ShellTablesFixture fixture;
  platform::ManualClock clock;
  std::shared_ptr<SiteEngine> engine = std::make_shared<SiteEngine>();
  std::shared_ptr<SiteStore> store = std::make_shared<SiteStore>();
  std::shared_ptr<SiteEvents> events = std::make_shared<SiteEvents>();
  StatusHooks hooks;
  ShellState state;
};

// Ids and revisions appear as 16 lower-case hex digits: revision 3 becomes "0000000000000003" and
// hide 0x10 becomes "0000000000000010".
TEST_F(BlockerSites, TheSiteViewShowsTheFocusedTabsSite) {
  const auto view = build_blocker_site_view(state);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->context, (ipc::BlockerSiteContext{kProfileA.to_string(), item_id(1).to_string(), "site.test",
                                                    "0000000000000003"}));
  ASSERT_EQ(view->hides.size(), 1u);
  EXPECT_EQ(view->hides[0], (ipc::PersonalHideView{"0000000000000010", "Banner", true}));
  EXPECT_FALSE(view->paused);
  EXPECT_FALSE(view->private_session);
  EXPECT_TRUE(view->ready);
  EXPECT_FALSE(view->busy);
  // A tab still listed as pending makes the view not ready, although the profile's own runtime is.
  state.blocker.pending_items.insert(item_id(1));
  EXPECT_FALSE(build_blocker_site_view(state)->ready);
}

// Every field of the context takes part in the check, so each case changes a single field of an
// otherwise current context. The stored revision is 3, so "0000000000000002" is refused as out of
// date.
TEST_F(BlockerSites, AStaleContextIsRefused) {
  struct Case {
    const char* name;
    void (*stale)(ipc::BlockerSiteContext&);
  };
  static constexpr Case kCases[] = {
      {"another profile", [](ipc::BlockerSiteContext& c) { c.profile = kProfileB.to_string(); }},
      {"another tab", [](ipc::BlockerSiteContext& c) { c.tab = item_id(2).to_string(); }},
      {"another site", [](ipc::BlockerSiteContext& c) { c.site = "other.test"; }},
      {"an older revision", [](ipc::BlockerSiteContext& c) { c.revision = "0000000000000002"; }},
      {"an upper-case revision", [](ipc::BlockerSiteContext& c) { c.revision = "000000000000000A"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ipc::BlockerSiteContext stale = context();
    c.stale(stale);
    EXPECT_EQ(change_blocker_site(state, hooks, "op-1", stale, act::Pause{true}), answers::kInvalidScope);
  }
  // Another tab came to the front after the view was shown.
  const ipc::BlockerSiteContext shown = context();
  // Profile, site and revision of the shown context still hold for window 1; the tab it names is
  // no longer the active one. Without this refusal, a click on an old view would change a site the
  // user has left.
  state.tables.windows.records[1].active_item = item_id(2);
  EXPECT_EQ(change_blocker_site(state, hooks, "op-1", shown, act::Pause{true}), answers::kInvalidScope);
  EXPECT_TRUE(store->saves.empty());
  EXPECT_FALSE(runtime().in_flight);
}

TEST_F(BlockerSites, EditsThatChangeNothingOrNameNoHideNeverReachTheStore) {
  struct Case {
    const char* name;
    ipc::BlockerSiteAction action;
    OperationAnswer answer;
  };
  // site.test is paused from the start, so that pausing it again changes nothing.
  runtime().current = preferences(3, {"site.test"});
  // Three answers are told apart: an edit with no effect is unchanged, an id that is badly written
  // or zero is an invalid scope, and a well-formed id that matches no hide is invalid input.
  const Case cases[] = {
      {"pausing a paused site", act::Pause{true}, answers::kUnchanged},
      {"showing a shown hide", act::SetHideEnabled{"0000000000000010", true}, answers::kUnchanged},
      {"upper-case hide id", act::SetHideEnabled{"000000000000001A", false}, answers::kInvalidScope},
      {"15 digits", act::RemoveHide{"000000000000010"}, answers::kInvalidScope},
      {"hide id 0", act::RemoveHide{"0000000000000000"}, answers::kInvalidScope},
      {"a hide the site does not have", act::RemoveHide{"0000000000000099"}, answers::kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(change(c.action), c.answer);
  }
  EXPECT_TRUE(store->saves.empty());
  EXPECT_TRUE(events->dispositions.empty());
}

// One spelling for each value lets ids be compared as text. Upper case, a missing digit and a
// non-hex letter give no value, and so does zero; sixteen f's give the largest 64-bit number, so
// the full range is accepted.
TEST_F(BlockerSites, HexIdsAreSixteenLowerCaseDigitsAndNotZero) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  static constexpr Case kCases[] = {
      {"00000000000000ff", 0xff},   {"ffffffffffffffff", ~std::uint64_t{0}}, {"00000000000000FF", std::nullopt},
      {"0000000000000ff", std::nullopt}, {"0000000000000000", std::nullopt}, {"000000000000000g", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(parse_hex_id16(c.text), c.value) << c.text;
}

// Follows a change from the request through the store's answer to the engine's. The change stays
// in flight until the last of them arrives, and only then is its one answer reported.
TEST_F(BlockerSites, AChangesTokenIsReportedWhenItSettles) {
  struct Case {
    const char* name;
    BlockerSitesSaveResult store;
    bool stored_other;                    // the store holds preferences other than those sent
    std::optional<bool> installed;        // none: the store's answer ends the change
    OperationAnswer reported;
    bool failed;
  };
  static constexpr Case kCases[] = {
      {"stored and installed", BlockerSitesSaveResult::Stored, false, true, answers::kApplied, false},
      {"another writer's preferences", BlockerSitesSaveResult::StoredOther, true, true, answers::kStoreConflict, false},
      {"refused by the store", BlockerSitesSaveResult::Refused, false, std::nullopt, answers::kStoreRefused, false},
      {"not installed", BlockerSitesSaveResult::Stored, false, false, kNotApplied, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Puts the runtime back to a settled revision 3, since the case before it may have left a
    // newer revision or a failure. The values go by position, so adding or moving a field of
    // `BlockerSiteRuntime` means changing this line too.
    runtime() = BlockerSiteRuntime{preferences(3), true, false, 0, {}, {}, false, true, false, false, {}, {}};
    events->dispositions.clear();
    store->saves.clear();

    EXPECT_EQ(change(act::Pause{true}), std::nullopt);
    ASSERT_EQ(store->saves.size(), 1u);
    // The save names revision 3, the one the edit was based on, which is how the store can notice
    // another writer.
    EXPECT_EQ(store->saves[0].first, 3);
    const SharedSitePreferences sent = store->saves[0].second;
    EXPECT_EQ(sent->paused, std::vector<std::string>{"site.test"});
    EXPECT_TRUE(build_blocker_site_view(state)->busy);
    // The context is still current here; the change is turned away only because the first one is
    // in flight.
    EXPECT_EQ(change(act::Pause{false}), kBusy);

    // For another writer's preferences the store hands back revision 4, which pauses a different
    // site. They are still installed, but the change itself is reported as a conflict.
    store_saves(c.store, c.stored_other ? preferences(4, {"elsewhere.test"}) : sent);
    // A refused save ends the change with the store's answer, so there is no install to answer and
    // a further `settle_next` would have no message to take.
    if (c.installed) engine_installs(*c.installed);
    EXPECT_EQ(reported(), std::vector<OperationAnswer>{c.reported});
    EXPECT_FALSE(runtime().in_flight);
    EXPECT_EQ(runtime().failed, c.failed);
    const auto view = build_blocker_site_view(state);
    ASSERT_TRUE(view);
    // Only the failed install leaves the view not ready. After a refusal or a conflict the site
    // controls remain usable.
    EXPECT_EQ(view->ready, !c.failed);
  }
  EXPECT_GT(hooks.refreshes, 0);
}

// The port's default methods must call their replies with a negative answer; a caller that waits
// for one would otherwise stay in flight for good. Both replies are expected by the time the call
// returns.
TEST(BlockerSiteEngine, AnEngineWithoutThePolicyOrThePickerStillAnswers) {
  EnginePort engine;
  std::optional<bool> installed;
  engine.install_site_cosmetic_policy(kProfileA, nullptr, [&](bool ok) { installed = ok; });
  EXPECT_EQ(installed, false);
  std::optional<ElementPickerAnswer> picked;
  engine.drive_element_picker(ElementPickerRequest{kProfileA, item_id(1), "https://site.test/"},
                              [&](ElementPickerAnswer answer) { picked = std::move(answer); });
  ASSERT_TRUE(picked);
  EXPECT_FALSE(picked->done);
}

TEST_F(BlockerSites, AnEngineThatCannotInstallFailsTheChangeAtOnce) {
  engine->install_taken = false;
  ASSERT_EQ(change(act::Pause{true}), std::nullopt);
  // The engine answers false while the store's reply is being handled, so the change is already
  // reported as failed after this one message, with no `engine_installs` step.
  store_saves(BlockerSitesSaveResult::Stored, store->saves[0].second);
  EXPECT_EQ(reported(), std::vector<OperationAnswer>{kNotApplied});
  EXPECT_TRUE(runtime().failed);
}

TEST_F(BlockerSites, AChangeThatCanHearNoReplyEndsAsFailed) {
  // A reply callback that threw inside the lock leaves the map unusable.
  EXPECT_THROW(static_cast<void>(state.blocker.transactions->with([](auto&) -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
  // With the map poisoned, a reply from the store or the engine could not be recorded. The change
  // must therefore end within the call below: it returns no value, and its failure is already
  // reported before any message is read.
  ASSERT_TRUE(state.blocker.transactions->poisoned());
  EXPECT_EQ(change(act::Pause{true}), std::nullopt);
  EXPECT_EQ(reported(), std::vector<OperationAnswer>{kNotApplied});
  EXPECT_FALSE(runtime().in_flight);
  EXPECT_TRUE(runtime().failed);
}

// Covers a load that fails, the waiting state after it and the way out through a retry. Revision 3
// remains in `current` all the while, so the user's last known preferences are not replaced by
// nothing.
TEST_F(BlockerSites, AFailedLoadKeepsThePreviousPreferencesUntilRetry) {
  // Clearing `ready` and setting `reload` is what makes the refresh below ask the store.
  runtime().ready = false;
  runtime().reload = true;
  refresh_blocker_site_view(state, hooks, kProfileA);
  ASSERT_EQ(store->loads, 1);
  store_loads(nullptr);
  EXPECT_TRUE(runtime().failed);
  EXPECT_EQ(runtime().current->revision, 3);
  EXPECT_FALSE(build_blocker_site_view(state)->ready);
  EXPECT_EQ(change(act::Pause{true}), kBusy);
  // A refresh does not try again on its own.
  refresh_blocker_site_view(state, hooks, kProfileA);
  EXPECT_EQ(store->loads, 1);

  // A retry is answered at once as pending and reports no disposition later, which the last line
  // of this test checks.
  EXPECT_EQ(change(act::Retry{}), answers::kNativePending);
  ASSERT_EQ(store->loads, 2);
  store_loads(preferences(5));
  // Loaded preferences still have to be installed in the engine, and the runtime is ready only
  // after that answer.
  ASSERT_EQ(engine->installs.size(), 1u);
  engine_installs(true);
  EXPECT_TRUE(runtime().ready);
  EXPECT_FALSE(runtime().failed);
  EXPECT_EQ(context().revision, "0000000000000005");
  EXPECT_TRUE(events->dispositions.empty());
}

TEST_F(BlockerSites, AStoreThatDoesNotTakeTheLoadFailsIt) {
  store->take = false;
  runtime().ready = false;
  runtime().reload = true;
  refresh_blocker_site_view(state, hooks, kProfileA);
  // There is no `settle_next` before this check: a load that was not taken brings no reply, so the
  // refresh itself must record the failure and clear the flight.
  EXPECT_TRUE(runtime().failed);
  EXPECT_FALSE(runtime().in_flight);
}

TEST_F(BlockerSites, APrivateProfileNeverLoadsSavedPreferences) {
  state.tables.focused_window = 2;
  BlockerSiteRuntime& b = runtime(kProfileB);
  b.policy_settled = true;
  // Profile B has no preferences yet, so there is no view. The refresh gives it an empty set and
  // installs that without asking the store, and the view appears once the engine has answered.
  EXPECT_FALSE(build_blocker_site_view(state));
  refresh_blocker_site_view(state, hooks, kProfileB);
  EXPECT_EQ(store->loads, 0);
  ASSERT_EQ(engine->installs.size(), 1u);
  engine_installs(true);
  const auto view = build_blocker_site_view(state);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->private_session);
  EXPECT_TRUE(view->hides.empty());
  EXPECT_TRUE(view->ready);
}

// Saving a picked element first reads it back from the engine, and hides it only if its digest
// equals the one the user was shown. This keeps an element that changed in between from being
// hidden under the old confirmation.
TEST_F(BlockerSites, APickedElementIsHiddenOnlyWhenItsDigestMatches) {
  const PickerSelection picked{".ad-slot", "Advert", 1, false};
  const std::string digest = format_element_digest(core::blocker::hash_element_identity(picked));
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // The digest must contain a letter, or the upper-case text would be equal to it and the first
  // case below would test nothing.
  ASSERT_NE(upper, digest);

  // Texts that are not a selection id or a digest are refused before the engine is asked.
  EXPECT_EQ(change(act::SaveSelection{"00000000000000A1", digest}), answers::kInvalidInput);
  EXPECT_EQ(change(act::SaveSelection{"00000000000000a1", digest.substr(1)}), answers::kInvalidInput);
  EXPECT_TRUE(engine->picks.empty());

  struct Case {
    const std::string* digest;
    OperationAnswer reported;
  };
  // The mismatch runs first, so `saves` is still empty when the matching case expects exactly one.
  // The upper-case digest gets as far as the engine and is refused only when compared with the
  // element read back.
  const Case cases[] = {{&upper, answers::kInvalidScope}, {&digest, answers::kApplied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.digest);
    events->dispositions.clear();
    EXPECT_EQ(change(act::SaveSelection{"00000000000000a1", *c.digest}), std::nullopt);
    ASSERT_FALSE(engine->picks.empty());
    EXPECT_EQ(engine->picks.back().action, kPickerRead);
    EXPECT_EQ(engine->picks.back().selection, 0xa1u);
    EXPECT_EQ(engine->picks.back().site_origin, "https://site.test/");
    on_another_thread([&] {
      std::exchange(engine->picker_reply, {})({true, std::make_shared<const PickerSelection>(picked)});
    });
    settle_next();
    // A mismatch ends with the picker's reply. A match goes on through the store and the engine,
    // three messages in all, before it is reported as applied.
    if (c.reported == answers::kApplied) {
      ASSERT_EQ(store->saves.size(), 1u);
      store_saves(BlockerSitesSaveResult::Stored, store->saves[0].second);
      engine_installs(true);
    }
    EXPECT_EQ(reported(), std::vector<OperationAnswer>{c.reported});
  }
  const auto& hides = runtime().current->hides;
  // The new hide is added after the fixture's banner and gets the site of the tab it was picked
  // on.
  ASSERT_EQ(hides.size(), 2u);
  EXPECT_EQ(hides[1].selector, ".ad-slot");
  EXPECT_EQ(hides[1].site, "site.test");
  EXPECT_EQ(build_blocker_site_view(state)->hides.size(), 2u);
}

// An entry is matched by profile and number, and takes one result. With number 4 registered, a
// result for 3 or for another profile is dropped, and so is a second result for 4, so a late reply
// cannot overwrite a newer change.
TEST_F(BlockerSites, RepliesAreWrittenOnlyIntoTheirOwnPendingEntry) {
  BlockerSiteTransactions transactions;
  ASSERT_TRUE(register_site_transaction(transactions, kProfileA, 4));
  EXPECT_FALSE(record_site_change_result(transactions, kProfileA, 3, blocker_site_result::Installed{}));
  EXPECT_FALSE(record_site_change_result(transactions, kProfileB, 4, blocker_site_result::Installed{}));
  EXPECT_TRUE(record_site_change_result(transactions, kProfileA, 4, blocker_site_result::Installed{}));
  EXPECT_FALSE(record_site_change_result(transactions, kProfileA, 4, blocker_site_result::SaveRefused{}));

  // Profile A already holds one entry, so the loop starts at 1 and fills the map to its limit. A
  // new profile is then refused, while A can still replace its own entry. The limit must be 99 or
  // less for the id with 99 to be a new one.
  for (std::uint64_t n = 1; n < kMaxBlockerSiteProfiles; ++n) {
    ASSERT_TRUE(register_site_transaction(transactions, ProfileId(core::Ulid{5, n}), n));
  }
  EXPECT_FALSE(register_site_transaction(transactions, ProfileId(core::Ulid{5, 99}), 1));
  EXPECT_TRUE(register_site_transaction(transactions, kProfileA, 5));
}

TEST_F(BlockerSites, PickerActionsNeedTheCurrentSiteAndCanonicalIds) {
  namespace pick = ipc::blocker_picker_action;
  struct Case {
    const char* name;
    std::string profile;
    bool stale;
    ipc::BlockerPickerAction action;
    bool sent;
  };
  const std::string profile = kProfileA.to_string();
  // Stop is accepted with a stale context, so a running picker can still be ended after the site's
  // preferences have moved on. The other actions here need the current context, a canonical
  // profile id and, for a preview, a selection id.
  const Case cases[] = {
      {"start", profile, false, pick::Start{}, true},
      {"lower-case profile id", "01" + std::string(24, 'a'), false, pick::Start{}, false},
      {"stale context", profile, true, pick::Read{"00000000000000a1"}, false},
      {"stop with a stale context", profile, true, pick::Stop{"00000000000000a1"}, true},
      {"preview without a selection", profile, false, pick::Preview{"", true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->picks.clear();
    ipc::BlockerSiteContext site = context();
    if (c.stale) site.revision = "0000000000000009";
    bool answered = false;
    // Either the engine gets the request and the reply waits, or the reply is called at once with
    // `done` false; never both. The reply captures a local of this loop by reference, so the one a
    // sent case leaves in the engine must not be called later.
    run_blocker_picker_action(state, c.profile, item_id(1).to_string(), site, c.action,
                              [&](ElementPickerAnswer answer) { answered = !answer.done; });
    EXPECT_EQ(engine->picks.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(answered, !c.sent);
  }
}

// Message 130 as the command sends it: the engine's answer reaches the reply as the picker view's text, a read
// element named by the digest a save must repeat; a refusal, or an action not carried out, answers none.
TEST_F(BlockerSites, ThePickerRequestAnswersTheEnginesViewAsText) {
  namespace pick = ipc::blocker_picker_action;
  const auto selection = std::make_shared<const PickerSelection>(PickerSelection{".ad", "Ad box", 3, true});
  struct Case {
    const char* name;
    bool stale;
    ipc::BlockerPickerAction action;
    bool sent;
    ElementPickerAnswer engine_answer;
    std::optional<ipc::BlockerPickerView> view;
  };
  const ipc::BlockerSelectionView shown{format_element_digest(core::blocker::hash_element_identity(*selection)),
                                        "Ad box", 3, true};
  // The engine's number 0xa1 becomes "00000000000000a1" in the view. Without a selection the view
  // has none, and a default engine answer, whose `done` is false, gives no view at all.
  const Case cases[] = {
      {"start", false, pick::Start{}, true, {true, nullptr, 0xa1, true},
       ipc::BlockerPickerView{"00000000000000a1", true, std::nullopt}},
      {"read", false, pick::Read{"00000000000000a1"}, true, {true, selection, 0xa1, false},
       ipc::BlockerPickerView{"00000000000000a1", false, shown}},
      {"not carried out", false, pick::Preview{"00000000000000a1", true}, true, {}, std::nullopt},
      {"stale context", true, pick::Read{"00000000000000a1"}, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->picks.clear();
    ipc::BlockerSiteContext site = context();
    if (c.stale) site.revision = "0000000000000009";
    auto [sender, receiver] = base::make_reply<ShellOptionalReply>(clock);
    ShellMessage message = blocker_picker_message(site, c.action);
    message.attach(*shell_reply_at(preference_kind::kBlockerPicker), std::move(sender));
    answer_blocker_picker_request(state, message);
    ASSERT_EQ(engine->picks.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(engine->picks[0].item, item_id(1));
      EXPECT_FALSE(receiver.try_recv());  // the wait lasts until the engine answers
      // The answer goes from the engine's thread straight to the waiting receiver, so no shell
      // message is settled in this test.
      on_another_thread([&] { std::exchange(engine->picker_reply, {})(c.engine_answer); });
    }
    auto reply = receiver.try_recv();
    // Two layers are checked: the outer value says that a reply arrived, the inner one whether it
    // holds a view. A refused action must still reply, or its caller would wait for nothing.
    ASSERT_TRUE(reply);
    if (!c.view) {
      EXPECT_FALSE(*reply);
      continue;
    }
    ASSERT_TRUE(*reply);
    const std::string text((*reply)->begin(), (*reply)->end());
    const auto view = json::read<ipc::BlockerPickerView>(text, json::persisted);
    ASSERT_TRUE(view) << text;
    EXPECT_EQ(*view, *c.view);
  }
}

}  // namespace blocker_sites_test
}  // namespace nomvel::app
