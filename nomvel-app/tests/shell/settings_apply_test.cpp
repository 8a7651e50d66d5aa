// Settings applied to the shell against a store port that records every write, a recording engine and hooks that
// record what the rest of the shell was asked.

#include "nomvel/app/shell/settings_apply.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/shell_thread.hpp"

namespace nomvel::app {
namespace settings_apply_test {

using ipc::OperationOutcome;
using ipc::OperationReason;

// Exercises the path from a key and value to a stored setting: apply_shell_setting writes through
// the store port, then updates the mirror in state.settings and calls the engine or hooks. The
// fixture's set helper feeds it, and the recorders let a test check the answer, the writes, the
// mirrors and the side effects separately. Ordinary settings answer kPending once the store has
// taken the write, while the screenshots switch answers kApplied only after a flush and a matching
// read. The ticket tests use that switch without a shell or store.
constexpr OperationAnswer kPending{OperationOutcome::Deferred, OperationReason::StoreWorkPending};
constexpr OperationAnswer kUnknown{OperationOutcome::Rejected, OperationReason::StoreOutcomeUnknown};

// Records every write; `refused` keys are refused, and a read answers what was written unless told otherwise.
struct WritingPort : AppStorePort {
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // A refusal returns before anything is recorded, so writes and values hold accepted writes
    // only.
    if (refuse_all || refused == key) return false;
    writes.emplace_back(key, value);
    values[std::string(key)] = std::string(value);
    return true;
  }
  bool flush_application_settings(platform::Clock::time_point) override {
    ++flushes;
    return flush_ok;
  }
  std::optional<std::string> read_application_setting(std::string_view key) override {
    // The override wins over the stored value, which lets a write and a flush succeed while the
    // read still disagrees.
    if (read_back) return read_back;
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  // Keeps order and repeats, where the map below holds just the latest value of each key.
  std::vector<std::pair<std::string, std::string>> writes;
  std::map<std::string, std::string> values;
  std::string refused;
  bool refuse_all = false;
  bool flush_ok = true;
  int flushes = 0;
  std::optional<std::string> read_back;
};

struct PipEngine : test_support::FakeEngine {
  void reevaluate_automatic_pip() override { ++pip; }
  void apply_proxy_settings(const std::optional<core::ProxySetting>& proxy) override { proxies.push_back(proxy); }
  int pip = 0;
  // An entry of nullopt means the engine was told to use no proxy, which differs from not being
  // called at all.
  std::vector<std::optional<core::ProxySetting>> proxies;
};

struct Hooks : ShellSettingHooks {
  // Tests replace the switch between cases, so a reference taken before a replacement dangles, and
  // toggle must not be null when a setting is applied.
  work_page::WorkScreenshotsSwitch& screenshots_switch() override { return *toggle; }
  void emit_ui_command(ShellState&, std::string_view command) override { commands.emplace_back(command); }
  void stop_time_tracking(ShellState&) override { ++tracking_stopped; }
  void reevaluate_focus_blocking(ShellState&) override { ++focus_rechecked; }
  void stop_focus_session(ShellState&) override { ++focus_stopped; }
  void run_lifecycle_step(ShellState&) override { ++lifecycle_steps; }
  void apply_tab_zoom(ShellState&) override { ++zooms; }
  void return_to_browsing(ShellState&) override { ++returns; }
  std::unique_ptr<work_page::WorkScreenshotsSwitch> toggle = std::make_unique<work_page::WorkScreenshotsSwitch>();
  std::vector<std::string> commands;
  int tracking_stopped = 0, focus_rechecked = 0, focus_stopped = 0, lifecycle_steps = 0, zooms = 0, returns = 0;
};

struct SettingsApply : ::testing::Test {
  SettingsApply() {
    state.ports.store = store;
    state.ports.engine = engine;
    // The engine holds the address of the table inside state, so state must stay in place while
    // the engine is in use.
    engine->items = &state.tables.items;
  }
  OperationAnswer set(std::string_view key, std::string_view value) {
    return apply_shell_setting(state, hooks, key, value);
  }

  std::shared_ptr<WritingPort> store = std::make_shared<WritingPort>();
  std::shared_ptr<PipEngine> engine = std::make_shared<PipEngine>();
  Hooks hooks;
  ShellState state;
};

TEST_F(SettingsApply, ShortcutsAreStoredInTheirCanonicalForm) {
  const std::string spaced =
      R"(  [ { "id" : "custom:gh", "name" : "Code", "keywords" : [ "gh" ],)"
      R"( "search_url" : "https://code.test/search?q={query}", "home_url" : "https://code.test/",)"
      R"( "domain" : "code.test", "enabled" : true } ]  )";
  EXPECT_EQ(set("search.shortcuts", spaced), kPending);
  ASSERT_EQ(store->writes.size(), 1u);
  const auto& stored = store->writes[0].second;
  EXPECT_NE(stored, spaced);
  // The input opens with two spaces, so their absence shows that the text was rewritten and not
  // merely passed through.
  EXPECT_EQ(stored.find("  "), std::string::npos);
  // The canonical form is a fixed point: parsing the stored text and serializing it again gives
  // the same text.
  EXPECT_EQ(core::search::shortcuts::search_shortcuts_to_json(*core::search::shortcuts::parse_search_shortcuts(stored)),
            stored);
  EXPECT_EQ(state.settings.search.shortcuts, *core::search::shortcuts::parse_search_shortcuts(stored));
  EXPECT_EQ(set("search.shortcuts", "[{"), answers::kInvalidInput);
}

TEST_F(SettingsApply, TheStoreMustTakeAWriteBeforeAnyMirrorChanges) {
  EXPECT_EQ(set("tabs.new-position", "middle"), answers::kInvalidInput);  // the catalog knows only "end" and "after-current"
  // Validation precedes the store, so a bad value leaves no write behind.
  EXPECT_TRUE(store->writes.empty());
  store->refuse_all = true;
  struct Case {
    const char* key;
    const char* value;
  };
  static constexpr Case kCases[] = {
      {"tabs.new-position", "after-current"}, {"search.engine", "bing"},   {"tabs.automatic-pip", "false"},
      {"performance.sleep", "false"},         {"network.proxy", "socks5"}, {"time.track", "false"}};
  // Each value differs from the starting value checked below, so a mirror updated ahead of a
  // refused write would show up.
  for (const auto& c : kCases) EXPECT_EQ(set(c.key, c.value), answers::kStoreRefused) << c.key;
  EXPECT_EQ(state.settings.tabs.new_position, NewTabPosition::End);
  EXPECT_EQ(state.settings.search.engine, core::search::SearchEngine::DuckDuckGo);
  EXPECT_TRUE(state.settings.tabs.automatic_pip);
  EXPECT_TRUE(state.settings.view_lifecycle.sleep_enabled);
  EXPECT_TRUE(state.settings.network.proxy.empty());
  EXPECT_TRUE(state.settings.time.track);
  // Side effects wait for the store as well: a refused write neither reaches the engine nor emits
  // a command.
  EXPECT_EQ(engine->pip, 0);
  EXPECT_TRUE(hooks.commands.empty());

  store->refuse_all = false;
  EXPECT_EQ(set("tabs.new-position", "after-current"), kPending);
  EXPECT_EQ(state.settings.tabs.new_position, NewTabPosition::AfterCurrent);
  EXPECT_EQ(set("tabs.automatic-pip", "false"), kPending);
  // The count is exactly one because the earlier refused attempt at the same change added nothing.
  EXPECT_EQ(engine->pip, 1);
  EXPECT_EQ(set("performance.sleep", "false"), kPending);
  EXPECT_FALSE(state.settings.view_lifecycle.sleep_enabled);
  EXPECT_EQ(hooks.lifecycle_steps, 1);
  EXPECT_EQ(hooks.commands.back(), "preference.performance.sleep=false");
}

TEST_F(SettingsApply, TheEngineGetsTheProxyOnlyWhenItChanged) {
  EXPECT_EQ(set("network.proxy-address", "proxy.test:8080"), kPending);
  EXPECT_EQ(set("network.proxy", "socks5"), kPending);
  EXPECT_EQ(set("network.proxy", "socks5"), kPending);
  // Three calls give two entries: the address alone, then the address with its mode. Repeating
  // "socks5" is still answered kPending but does not reach the engine again.
  ASSERT_EQ(engine->proxies.size(), 2u);
  EXPECT_EQ(engine->proxies[0], std::nullopt);  // an address without a mode is no proxy yet
  EXPECT_EQ(engine->proxies[1], (core::ProxySetting{true, "proxy.test", 8080}));
}

TEST_F(SettingsApply, AppearanceEmitsOnlyTheTheme) {
  EXPECT_EQ(set("appearance", "dark"), kPending);
  // The whole list is compared, so an extra command in the "preference." form that other settings
  // emit would fail here.
  EXPECT_EQ(hooks.commands, std::vector<std::string>{"theme.dark"});
}

TEST_F(SettingsApply, TurningOffTheShownToolViewsFeatureReturnsToBrowsing) {
  state.tool_views.value = ToolView::Tasks;
  EXPECT_EQ(set("work.enabled", "false"), kPending);
  // Switching off a different feature leaves the Tasks view up, and so does switching Tasks on
  // below; the return happens once, when the shown view's own feature goes off.
  EXPECT_EQ(hooks.returns, 0);
  EXPECT_EQ(set("tasks.enabled", "true"), kPending);
  EXPECT_EQ(hooks.returns, 0);
  EXPECT_EQ(set("tasks.enabled", "false"), kPending);
  EXPECT_EQ(hooks.returns, 1);
}

TEST_F(SettingsApply, TheScreenshotsSwitchCommitsOnlyWhatReadsBack) {
  struct Case {
    const char* name;
    bool write_ok;
    bool flush_ok;
    std::optional<std::string> read_back;
    OperationAnswer answer;
    bool value;
  };
  const Case cases[] = {
      {"read back", true, true, std::nullopt, answers::kApplied, true},
      {"read back differs", true, true, std::string("false"), kUnknown, false},
      {"flush failed", true, false, std::nullopt, kUnknown, false},
      {"write refused", false, true, std::nullopt, kUnknown, false},
  };
  for (const auto& c : cases) {
    // A new switch per case starts at false with nothing pending, so true in the result can come
    // only from this case's request.
    hooks.toggle = std::make_unique<work_page::WorkScreenshotsSwitch>(false);
    hooks.commands.clear();
    store->refused = c.write_ok ? "" : "work.screenshots";
    store->flush_ok = c.flush_ok;
    store->read_back = c.read_back;
    // The store's values survive from case to case, so when the write is refused "true" is still
    // there from earlier cases. The answer is kUnknown all the same: a refused write is not
    // rescued by a matching read.
    EXPECT_EQ(set("work.screenshots", "true"), c.answer) << c.name;
    EXPECT_EQ(hooks.toggle->value(), c.value) << c.name;
    EXPECT_FALSE(hooks.toggle->change_pending()) << c.name;
    // The command carries the value the switch ended with, not the one requested: the three
    // failing cases ask for true and announce false.
    EXPECT_EQ(hooks.commands,
              std::vector<std::string>{std::string("preference.work.screenshots=") + (c.value ? "true" : "false")})
        << c.name;
  }
  // A request that is no longer the pending one changes nothing.
  const auto stale = hooks.toggle->request_change(true);
  ASSERT_TRUE(stale);
  // The request above is still pending, so a second one is turned away as a conflict instead of
  // replacing it.
  EXPECT_EQ(set("work.screenshots", "true"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::StoreConflict}));
  // The generation is one past the pending request's, so the change does not match and the pending
  // one must survive it.
  EXPECT_EQ(apply_work_screenshots_setting(state, hooks, work_page::WorkScreenshotsChange{true, stale->generation + 1}),
            kUnknown);
  EXPECT_TRUE(hooks.toggle->change_pending());
}

TEST(WorkScreenshotsTicket, ADroppedTicketReleasesOnlyItsOwnGeneration) {
  const auto toggle = std::make_shared<work_page::WorkScreenshotsSwitch>(false);
  auto first = work_page::WorkScreenshotsTicket::begin(toggle, true);
  ASSERT_TRUE(first);
  // Settled by the shell, then dropped with its message: the next change is taken while the old ticket lives on.
  EXPECT_TRUE(toggle->settle_change(first->change(), [](bool) { return true; }));
  EXPECT_TRUE(toggle->value());
  auto second = work_page::WorkScreenshotsTicket::begin(toggle, false);
  ASSERT_TRUE(second);
  // The first ticket is already settled, and the pending change now belongs to the second, so
  // dropping the first must not touch it.
  first.reset();
  EXPECT_TRUE(toggle->change_pending()) << "a settled ticket cleared a newer change";
  // Moved into a message and dropped unapplied there, it releases its change exactly once.
  ShellMessage message(kWorkScreenshotsKind);
  message.attach(8, std::move(*second));
  // Ownership moved into the message, so resetting the emptied ticket releases nothing; the change
  // stays pending until the message itself is destroyed.
  second.reset();
  EXPECT_TRUE(toggle->change_pending());
  { ShellMessage dropped = std::move(message); }
  EXPECT_FALSE(toggle->change_pending());
  // The begun change is never undone: off until a later change settles.
  EXPECT_FALSE(toggle->value());
  // Can begin only because the dropped message released its change; a pending one would make begin
  // fail.
  auto third = work_page::WorkScreenshotsTicket::begin(toggle, true);
  ASSERT_TRUE(third);
  EXPECT_TRUE(toggle->settle_change(third->change(), [](bool) { return true; }));
  EXPECT_TRUE(toggle->value());
}

TEST(WorkScreenshotsTicket, TwoChangesAtOnceLeaveScreenshotsOffUntilAThird) {
  const auto toggle = std::make_shared<work_page::WorkScreenshotsSwitch>(true);
  auto first = work_page::WorkScreenshotsTicket::begin(toggle, true);
  ASSERT_TRUE(first);
  // The failed begin still has an effect: it spoils the first change, as the next check shows.
  EXPECT_FALSE(work_page::WorkScreenshotsTicket::begin(toggle, true));
  // The callback reports success, so the false result comes from the collision alone. The switch
  // ends off although it started on and both changes asked for on, and with nothing pending a
  // third can begin.
  EXPECT_FALSE(toggle->settle_change(first->change(), [](bool) { return true; }));
  EXPECT_FALSE(toggle->value());
  EXPECT_FALSE(toggle->change_pending());
  auto third = work_page::WorkScreenshotsTicket::begin(toggle, true);
  ASSERT_TRUE(third);
  EXPECT_TRUE(toggle->settle_change(third->change(), [](bool) { return true; }));
  EXPECT_TRUE(toggle->value());
}

TEST_F(SettingsApply, ConsentStopsAtTheFirstRefusedSwitch) {
  store->refused = "network.blocker-updates";
  EXPECT_EQ(apply_network_consent(state, hooks, {true, true, true, true, true}), answers::kStoreRefused);
  // The refusal ends the sequence after one accepted write, so the consent answer is not stored
  // either.
  ASSERT_EQ(store->writes.size(), 1u);
  EXPECT_EQ(store->writes[0], std::pair(std::string("updates.auto-check"), std::string("true")));

  store->refused.clear();
  store->writes.clear();
  EXPECT_EQ(apply_network_consent(state, hooks, {true, false, true, true, false}), kPending);
  // Five switches and the consent answer make six writes, with false choices written too. The
  // answer goes last, so it is stored only after every switch has been accepted.
  ASSERT_EQ(store->writes.size(), 6u);
  EXPECT_EQ(store->writes.back(), std::pair(std::string("network.consent"), std::string("answered")));
  EXPECT_TRUE(state.settings.site_icons_enabled);
  EXPECT_EQ(hooks.commands.back(), "preference.network.consent=answered");
}

}  // namespace settings_apply_test
}  // namespace nomvel::app
