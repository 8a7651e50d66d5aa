// The reputation preference of a launch: read from a real store, or from a store that does not answer in time (the
// fault injected), with the wait measured on the manual clock; and the managed notice, which runs once per run.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/reputation_preference.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/platform/fakes.hpp"
#include "real_store.hpp"

namespace nomvel::desktop {
namespace reputation_preference_test {

// A store whose setting read waits until the test lets it answer; letting it answer waits for the answer.
class HeldStore final : public app::AppStorePort {
 public:
  // Runs on a thread other than the one that starts the launch: the slow-store test joins the
  // starting thread while this read is still held here. The read is counted before it blocks, so
  // read_count sees a read that has no answer yet, and the wait gives up mutex_ so the other
  // methods can run meanwhile.
  std::expected<std::optional<std::string>, app::ApplicationSettingReadFailure> read_application_setting_value(
      std::string_view) override {
    std::unique_lock lock(mutex_);
    ++reads;
    released_.wait(lock, [this] { return released; });
    answered = true;
    // One condition variable carries both signals. This one wakes let_answer, and the flag each
    // side tests keeps it from going on at the other's notify.
    released_.notify_all();
    return std::optional<std::string>("false");
  }
  // Needs a read that has come or will come: without one, answered stays false and this blocks for
  // good.
  void let_answer() {
    std::unique_lock lock(mutex_);
    released = true;
    released_.notify_all();
    released_.wait(lock, [this] { return answered; });
  }
  int read_count() {
    const std::lock_guard lock(mutex_);
    return reads;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  bool answered = false;
  int reads = 0;
};

// One run of the program. Calling start() twice on the same Launch is a second start within that
// run, while a new Launch begins with nothing chosen. The line sink captures this, so a Launch
// must stay in place and outlive whatever may still report a line.
struct Launch {
  platform::ManualClock clock;
  ReputationPreferenceCell cell;
  ReputationManagedNotifier notifier;
  engine::ReputationPreference engine;
  std::vector<std::string> lines;
  ReputationStart start() {
    return {cell, notifier, engine, clock, [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

TEST(ReputationPreference, OnlyExactlyFalseTurnsCheckingOffForTheRun) {
  struct Case {
    std::optional<std::string> stored;
    ReputationReading reading;
    std::uint8_t engine;  // 1 required, 2 off
  };
  for (const Case& c : {Case{std::nullopt, ReputationReading::On, 1}, Case{"false", ReputationReading::Off, 2},
                        Case{"False", ReputationReading::On, 1}, Case{"0", ReputationReading::On, 1},
                        Case{"", ReputationReading::On, 1}}) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    Launch launch;
    real_store::RealStore store("nomvel-reputation", launch.clock);
    // The absent case writes nothing, so it differs from the case that stores an empty text. Both
    // leave checking on.
    if (c.stored) {
      ASSERT_TRUE(store.port()->write_application_setting(kReputationSetting, *c.stored));
      ASSERT_EQ(store.setting(kReputationSetting), c.stored);
    }
    start_reputation_preference(launch.start(), [] {}, store.port());
    EXPECT_EQ(launch.cell.reading(), c.reading);
    EXPECT_EQ(launch.engine.fixed.load(), c.engine);
    // An absent or unrecognised value is no failure, so it is not reported.
    EXPECT_TRUE(launch.lines.empty());

    // The launch's choice holds: a later change of the setting and a second start read nothing.
    ASSERT_TRUE(store.port()->write_application_setting(kReputationSetting, c.engine == 2 ? "true" : "false"));
    // The setting now holds the opposite choice: after "false" it is "true", after the others it
    // is "false". A start that read again would therefore turn engine 2 into 1, or 1 into 2.
    start_reputation_preference(launch.start(), [] {}, store.port());
    EXPECT_EQ(launch.cell.reading(), c.reading);
    EXPECT_EQ(launch.engine.fixed.load(), c.engine);
    EXPECT_TRUE(launch.lines.empty());
  }
}

TEST(ReputationPreference, AStoreSlowerThanTheBoundLeavesCheckingOnAndDropsTheLateAnswer) {
  Launch launch;
  auto store = std::make_shared<HeldStore>();
  // The start blocks until the bound passes, so it needs its own thread while this one moves the
  // clock.
  std::thread ui([&] { start_reputation_preference(launch.start(), [] {}, store); });
  // The clock may move only once the start is waiting. Moved earlier, the wait would be measured
  // from the later time, the two advances would not reach its end, and the join would hang.
  ASSERT_TRUE(launch.clock.await_waiters(1));
  launch.clock.advance(kReputationReadWait - std::chrono::milliseconds(1));
  // One millisecond short of the bound the launch still waits.
  ASSERT_TRUE(launch.clock.await_waiters(1));
  EXPECT_FALSE(launch.cell.reading().has_value());
  launch.clock.advance(std::chrono::milliseconds(1));
  // Joining first also makes it correct to read lines, a plain vector filled by that thread.
  ui.join();
  EXPECT_EQ(launch.cell.reading(), ReputationReading::Unavailable);
  EXPECT_EQ(launch.engine.fixed.load(), 1);
  EXPECT_EQ(launch.lines, std::vector<std::string>{std::string(engine::kReputationUnavailableText)});

  // The store answers "false" after all; the launch keeps checking on.
  store->let_answer();
  EXPECT_EQ(store->read_count(), 1);
  EXPECT_EQ(launch.cell.reading(), ReputationReading::Unavailable);
  EXPECT_EQ(launch.engine.fixed.load(), 1);
}

TEST(ReputationPreference, AFailedReadOrNoStoreIsUnavailableAndAnEngineAlreadyFixedKeepsItsValue) {
  {
    Launch launch;
    real_store::RealStore store("nomvel-reputation-failed", launch.clock);
    // The store is stopped before the start, so the read fails. Nobody advances the clock here, so
    // the start must return on the failure itself and not on the bound.
    ASSERT_TRUE(store.stop());
    start_reputation_preference(launch.start(), [] {}, store.port());
    EXPECT_EQ(launch.cell.reading(), ReputationReading::Unavailable);
    EXPECT_EQ(launch.engine.fixed.load(), 1);
    EXPECT_EQ(launch.lines, std::vector<std::string>{std::string(engine::kReputationUnavailableText)});
  }
  {
    Launch launch;
    // Fixes the engine at 2 first. The start without a store would then choose 1, but that is
    // refused: the value stays 2 and a second line reports it after the one about the unavailable
    // preference.
    ASSERT_TRUE(engine::reputation_preference_at_launch(false, launch.engine));
    start_reputation_preference(launch.start(), [] {}, nullptr);
    EXPECT_EQ(launch.engine.fixed.load(), 2);
    EXPECT_EQ(launch.lines, (std::vector<std::string>{std::string(engine::kReputationUnavailableText),
                                                      std::string(engine::kReputationAlreadyInitializedText)}));
  }
}

TEST(ReputationPreference, TheManagedNoticeReachesTheMainWebViewAtMostOncePerRun) {
  Launch launch;
  std::vector<std::pair<std::string, std::string>> sent;
  const auto scripts = std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[&](std::string_view label,
                                                                                      std::string script) {
    sent.emplace_back(label, std::move(script));
    return true;
  }});
  ManagedStateProjectionHost host([&] { return scripts; }, {});
  int second = 0;
  // The notice is registered even though the missing store makes the preference unavailable.
  start_reputation_preference(launch.start(), [&] { notify_reputation_managed(host); }, nullptr);
  // A later registration is dropped.
  start_reputation_preference(launch.start(), [&] { ++second; }, nullptr);
  const auto hook = launch.engine.managed_hook();
  ASSERT_TRUE(hook);
  // Three reports from the engine must give one script, and the count of second must stay 0
  // because the first registration holds.
  for (int i = 0; i < 3; ++i) hook();
  EXPECT_EQ(second, 0);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].first, "main");
  // The quotes are part of the search, so a longer event name containing this one would not match.
  EXPECT_NE(sent[0].second.find("\"nomvel:windows-reputation-managed\""), std::string::npos) << sent[0].second;
  EXPECT_NE(sent[0].second.find("{detail:true}"), std::string::npos) << sent[0].second;
}

}  // namespace reputation_preference_test
}  // namespace nomvel::desktop
