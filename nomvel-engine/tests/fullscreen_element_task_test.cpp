// Views of the fake entering and leaving fullscreen on a host's reports: which view is current and presented, the
// presentation changes each change brings (the events and the displaced page's exit), and the deferred automatic
// picture-in-picture "leave" run once.

#include "nomvel/engine/fullscreen_element_task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace fullscreen_element_task_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// The low parts count from 1 because the rig uses `low - 1` as the index into `targets`.
constexpr ViewKey kFirst{1, 1};
constexpr ViewKey kSecond{2, 2};

struct Presented {
  std::uint64_t view;
  bool alone;
  friend bool operator==(const Presented&, const Presented&) = default;
};

// The host's report services: the presentation events are heard, and a page asked to leave fullscreen is counted
// (the page's own exit is the fake's).
struct RecordingServices final : ViewReportServices {
  // Other events are skipped, so the recorded list holds presentation changes only, in the order
  // they were sent.
  void emit_view_event(const ViewLiveFlag&, EngineEvent event) override {
    if (const auto* report = event.as<ViewReport>(); report && event.kind() == EngineEventKind::PresentAloneRequested) {
      presented.push_back({report->view.value().lo, report->flags[0] == 1});
    }
  }
  bool enforce_content_source_policy(ViewKey, const ViewLiveFlag&, const SharedViewCell&, std::uint64_t) override {
    return true;
  }
  // Nothing but the count changes here: the displaced view stays fullscreen in the fake until the
  // test reports its exit with change().
  void leave_page_fullscreen(wv2::WebView&) override { ++left; }
  void clear_shared_slot(ViewKey) override {}
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override { return 6; }
  std::vector<Presented> presented;
  int left = 0;
};

// Two views on one host, each with its own live flag. The host holds a plain pointer to
// `services`, which is declared before it and so outlives it.
struct Rig {
  Rig() {
    host.reports().services = &services;
    for (const ViewKey key : {kFirst, kSecond}) {
      auto controller = fake_runtime::make_fake_controller(world);
      EXPECT_TRUE(controller);
      // A constructor cannot use the ASSERT macros, so a missing controller is recorded above and
      // the setup stops before it is dereferenced.
      if (!controller) return;
      ReportedView reported;
      reported.live_target = targets[key.low - 1];
      reported.controller = controller;
      reported.web_view = *controller->get_CoreWebView2();
      host.reports().views.emplace(key, std::move(reported));
    }
  }
  // Drops the controllers and web views while the host and the world are both still whole.
  ~Rig() { host.reports().views.clear(); }
  // A copy's host would still point at the services of the rig it was copied from.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The task is not told the new value, so the fake view has to be switched and its loop drained
  // before the task runs. Each decision is kept as text, such as "1:leave" for the first view.
  void change(ViewKey view, bool full_screen, DeferredPipCell* deferred = nullptr) {
    world.set_full_screen(*host.reports().views.at(view).web_view, full_screen);
    world.run_until_idle();
    fullscreen_element_task(host, state, view, targets[view.low - 1], deferred,
                            [this](ViewKey key, std::string_view reason) {
                              decisions.push_back(std::to_string(key.low) + ":" + std::string(reason));
                            });
  }

  fake::FakeWorld world;
  RecordingServices services;
  EngineHost host{PreparedHostInputs{}};
  ViewLiveFlag targets[2] = {std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true)};
  HostFullscreenState state;
  std::vector<std::string> decisions;
};

TEST(FullscreenElementTask, TheSecondViewDisplacesTheFirstWhichIsAskedToLeave) {
  Rig rig;
  rig.change(kFirst, true);
  EXPECT_EQ(rig.state.current, kFirst);
  EXPECT_EQ(rig.state.presented, kFirst);
  EXPECT_EQ(rig.services.presented, (std::vector<Presented>{{1, true}}));

  rig.change(kSecond, true);
  EXPECT_EQ(rig.state.current, kSecond);
  EXPECT_EQ(rig.state.presented, kSecond);
  // The order matters: the first view is told that it is no longer alone before the second is
  // presented.
  EXPECT_EQ(rig.services.presented, (std::vector<Presented>{{1, true}, {1, false}, {2, true}}));
  EXPECT_EQ(rig.services.left, 1) << "the first view received its presentation change";
  EXPECT_EQ(rig.state.transitions.at(kSecond), kFullscreenEnteredMark);

  // The displaced page leaving afterwards changes nothing of the second's.
  rig.change(kFirst, false);
  // The first view is no longer the current one, so its exit must neither clear the second's state
  // nor send a fourth event.
  EXPECT_EQ(rig.state.current, kSecond);
  EXPECT_EQ(rig.state.presented, kSecond);
  EXPECT_EQ(rig.services.presented.size(), 3u);
  rig.change(kSecond, false);
  EXPECT_EQ(rig.state.current, std::nullopt);
  EXPECT_EQ(rig.state.presented, std::nullopt);
  EXPECT_EQ(rig.services.presented.back(), (Presented{2, false}));
  // The marks of both views are gone once both have left, so nothing stale remains for a later
  // entry.
  EXPECT_TRUE(rig.state.transitions.empty());
}

TEST(FullscreenElementTask, LeavingRunsTheDeferredPictureInPictureLeaveOnceAndEmptiesTheCell) {
  struct Case {
    const char* name;
    bool answer;  // what the deferred callback answers
    std::vector<std::string> decisions;
  };
  const Case cases[] = {
      {"the callback asks for the decision", true, {"1:leave"}},
      {"the callback declines", false, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    int runs = 0;
    // A fresh cell for each case, because the run under test empties it.
    DeferredPipCell deferred;
    *deferred.try_borrow_mut() = DeferredPipCallback([&runs, answer = c.answer] {
      ++runs;
      return answer;
    });
    rig.change(kFirst, true, &deferred);
    EXPECT_EQ(runs, 0) << c.name << ": entering leaves the deferred decision";
    rig.change(kFirst, false, &deferred);
    // The second exit finds an empty cell, so the run count stays at 1.
    rig.change(kFirst, false, &deferred);
    EXPECT_EQ(runs, 1) << c.name;
    // The callback's answer decides: true produces "1:leave", false produces no decision.
    EXPECT_EQ(rig.decisions, c.decisions) << c.name;
    // The cell is emptied in both cases, so a callback that declined is not asked again.
    EXPECT_FALSE(deferred.try_borrow_mut()->has_value()) << c.name;
  }
}

TEST(FullscreenElementTask, AViewThatNoLongerHoldsTheCapturedTargetIsLeftAlone) {
  Rig rig;
  // The view really is fullscreen, so only the target check can keep it from becoming the current
  // one.
  rig.world.set_full_screen(*rig.host.reports().views.at(kFirst).web_view, true);
  rig.world.run_until_idle();
  // This flag also holds true but is another object than the one the view was reported with, so it
  // is the identity that counts and not the value.
  fullscreen_element_task(rig.host, rig.state, kFirst, std::make_shared<std::atomic<bool>>(true), nullptr, {});
  // Here the flag is a known one, but no view is entered under the key.
  fullscreen_element_task(rig.host, rig.state, ViewKey{9, 9}, rig.targets[0], nullptr, {});
  EXPECT_EQ(rig.state.current, std::nullopt);
  EXPECT_TRUE(rig.services.presented.empty());
}

}  // namespace fullscreen_element_task_test
