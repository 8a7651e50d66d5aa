#include "nomvel/engine/view_failures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "stage_rig.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace view_failures_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;

using Runtime = fake_runtime::FakeRuntime;

class Failed final : public ProcessFailedEventArgs {
 public:
  explicit Failed(ProcessFailedKind kind) : kind_(kind) {}
  Result<ProcessFailedKind> get_ProcessFailedKind() override { return kind_; }

 private:
  ProcessFailedKind kind_;
};

TEST(ProcessFailures, EachKindIsLoggedOncePerProcessUnderItsName) {
  Runtime runtime;
  ProcessFailureMask mask{0};
  ProcessFailureRecord record;
  record.mask = &mask;
  int gpu_reports = 0;
  record.gpu_exit = [&](Environment& environment) {
    EXPECT_EQ(&environment, runtime.environment.get());
    ++gpu_reports;
  };
  testing::internal::CaptureStderr();
  for (const auto kind : {ProcessFailedKind::GPU_PROCESS_EXITED, ProcessFailedKind::GPU_PROCESS_EXITED,
                          ProcessFailedKind::FRAME_RENDER_PROCESS_EXITED,
                          ProcessFailedKind::FRAME_RENDER_PROCESS_EXITED, ProcessFailedKind::UNKNOWN_PROCESS_EXITED}) {
    Failed args(kind);
    EXPECT_EQ(handle_process_failed(record, runtime.view.get(), &args), S_OK);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "engine: a WebView2 GPU process ended (6); left to WebView2\n"
            "engine: a WebView2 subframe renderer process ended (3); left to WebView2\n"
            "engine: a WebView2 other process ended (9); left to WebView2\n");
  EXPECT_EQ(gpu_reports, 2) << "each GPU exit is reported, only the line is once";
  // Kinds past 31 share the last bit; negative kinds the first.
  testing::internal::CaptureStderr();
  log_process_failure_kind(40, mask);
  log_process_failure_kind(31, mask);
  log_process_failure_kind(-1, mask);
  log_process_failure_kind(0, mask);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "engine: a WebView2 other process ended (40); left to WebView2\n"
            "engine: a WebView2 other process ended (-1); left to WebView2\n");
}

TEST(ProcessFailures, ExitsGoToTheViewKindsReactionAndNothingIsLogged) {
  Runtime runtime;
  ProcessFailureMask mask{0};
  ProcessFailureRecord record;
  record.mask = &mask;
  std::vector<ProcessFailedKind> reactions;
  record.exited = [&](ProcessFailedKind kind) { reactions.push_back(kind); };
  testing::internal::CaptureStderr();
  for (const auto kind : {ProcessFailedKind::BROWSER_PROCESS_EXITED, ProcessFailedKind::RENDER_PROCESS_EXITED}) {
    Failed args(kind);
    EXPECT_EQ(handle_process_failed(record, runtime.view.get(), &args), S_OK);
  }
  EXPECT_EQ(handle_process_failed(record, runtime.view.get(), nullptr), S_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reactions, (std::vector<ProcessFailedKind>{ProcessFailedKind::BROWSER_PROCESS_EXITED,
                                                       ProcessFailedKind::RENDER_PROCESS_EXITED}));
  EXPECT_EQ(mask.load(), 0u);
}

TEST(ProcessFailures, AnUnresponsiveRendererIsProbedOnceAtATime) {
  Runtime runtime;
  ProcessFailureRecord record;
  std::vector<bool> told;
  record.unresponsive_notifier = std::make_shared<std::function<void(bool)>>([&](bool r) { told.push_back(r); });
  runtime.world.hang_renderer(*runtime.view);
  Failed unresponsive(ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE);
  EXPECT_EQ(handle_process_failed(record, runtime.view.get(), &unresponsive), S_OK);
  EXPECT_TRUE(*record.probe_pending);
  EXPECT_EQ(handle_process_failed(record, runtime.view.get(), &unresponsive), S_OK);
  EXPECT_EQ(told, (std::vector<bool>{false, false}));
  runtime.world.recover_renderer(*runtime.view);
  runtime.world.run_until_idle();
  EXPECT_FALSE(*record.probe_pending);
  EXPECT_EQ(told, (std::vector<bool>{false, false, true})) << "one probe, answered once";

  // A probe that cannot start leaves no mark, so the next report probes again.
  runtime.world.fail_call("ExecuteScript", 2, E_FAIL, fake::FailAt::call);  // the second probe's call
  EXPECT_EQ(handle_process_failed(record, runtime.view.get(), &unresponsive), S_OK);
  EXPECT_FALSE(*record.probe_pending);
  EXPECT_EQ(handle_process_failed(record, runtime.view.get(), &unresponsive), S_OK);
  EXPECT_TRUE(*record.probe_pending);
  runtime.world.run_until_idle();
  EXPECT_FALSE(*record.probe_pending);
}

TEST(NavigationState, ARefusedHistorySubscriptionLeavesNoSourceHandler) {
  Runtime runtime;
  runtime.world.web().add(fake::Route::page("https://a.test/", "a"));
  auto callbacks = std::make_shared<NavigationStateCallbacks>();
  int sources = 0;
  callbacks->source_changed = [&](WebView&, SourceChangedEventArgs*) { ++sources; };
  runtime.world.fail_call("add_HistoryChanged", 1, E_ACCESSDENIED, fake::FailAt::call);
  const auto refused = subscribe_navigation_state(*runtime.view, callbacks);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), E_ACCESSDENIED);
  ASSERT_EQ(runtime.view->Navigate("https://a.test/"), S_OK);
  runtime.world.run_until_idle();
  EXPECT_EQ(sources, 0);

  int histories = 0;
  callbacks->history_changed = [&](WebView&) { ++histories; };
  ASSERT_TRUE(subscribe_navigation_state(*runtime.view, callbacks).has_value());
  runtime.world.web().add(fake::Route::page("https://b.test/", "b"));
  ASSERT_EQ(runtime.view->Navigate("https://b.test/"), S_OK);
  runtime.world.run_until_idle();
  EXPECT_GE(sources, 1);
  EXPECT_GE(histories, 1);
}

TEST(ZoomChanges, AChangeIsClampedStoredAppliedAndReported) {
  Runtime runtime;
  auto record = std::make_shared<ViewZoomRecord>();
  record->view_key = ViewKey{3, 4};
  record->target = std::make_shared<ViewEventTarget>();
  record->target->flag = std::make_shared<std::atomic<bool>>(true);
  std::vector<double> reported;
  record->target->events = [&](EngineEvent event, std::optional<ViewLiveFlag>) {
    ASSERT_EQ(event.kind(), EngineEventKind::ZoomGesture);
    reported.push_back(event.as<ViewReport>()->scale);
  };
  ASSERT_TRUE(subscribe_zoom_changes(*runtime.controller, record).has_value());
  ASSERT_EQ(runtime.controller->put_ZoomFactor(5.0), S_OK);
  runtime.world.run_until_idle();
  EXPECT_EQ(record->factor, 3.0);
  EXPECT_EQ(*runtime.controller->get_ZoomFactor(), 3.0);
  EXPECT_EQ(reported, (std::vector<double>{3.0}));

  ASSERT_EQ(runtime.controller->put_ZoomFactor(3.0 - 0.0005), S_OK);
  runtime.world.run_until_idle();
  EXPECT_EQ(record->factor, 3.0) << "a change under 0.001 is ignored";
  EXPECT_EQ(reported.size(), 1u);

  ASSERT_EQ(runtime.controller->put_ZoomFactor(0.1), S_OK);
  runtime.world.run_until_idle();
  EXPECT_EQ(record->factor, 0.3);
  EXPECT_EQ(reported, (std::vector<double>{3.0, 0.3}));

  // The fake refuses to be put to a non-finite factor, so a controller that reports one stands in for the engine.
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    stage_rig::TestController odd_view(stage_rig::w32::HWND{7});
    odd_view.zoom_factor = odd;
    EXPECT_EQ(handle_zoom_factor_changed(odd_view, *record), S_OK) << odd;
    EXPECT_EQ(record->factor, 0.3) << odd;
    EXPECT_EQ(reported.size(), 2u) << odd;
  }

  Runtime failing;
  failing.world.fail_call("get_ZoomFactor", 1, E_FAIL, fake::FailAt::call);
  EXPECT_EQ(handle_zoom_factor_changed(*failing.controller, *record), E_FAIL);
  EXPECT_EQ(record->factor, 0.3);
  EXPECT_EQ(reported.size(), 2u);
}

}  // namespace view_failures_test
