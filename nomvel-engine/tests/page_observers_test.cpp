// The page observer switch on the installed host of a UI thread with the recording compositor: which views it
// switches, what switching off stops and drops, and that it ends every page glow.

#include "nomvel/engine/page_observers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "composition_rig.hpp"
#include "fake_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_glow.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "ui_thread.hpp"

namespace page_observers_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
namespace w32 = nomvel::platform::win32;

constexpr ViewKey kPage{0x7500, 1};
constexpr ViewKey kNoPage{0x7500, 2};

// The tests look only at which sink is installed and whether it was released, so the base's own
// behaviour is enough.
struct Sink final : PageObserverSink {};

// The installed host with a view that has a page and one that has none yet.
struct Rig : composition_rig::LayerThread {
  // host is set inside the posted task and dereferenced right below, so the post has to run the
  // task before it returns. Only kPage gets a controller and a web view; kNoPage has an observer
  // but no page to register it on.
  Rig() {
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                    [this](EngineHost& installed) { host = &installed; }));
    auto controller = fake_runtime::make_fake_controller(world);
    EXPECT_TRUE(controller);
    host->views()[kPage] = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
    host->views()[kNoPage] = HostViewEntry{new_view_cell(), nullptr, nullptr};
    controllers.push_back(std::move(controller));
  }
  // The views are cleared while world is still alive, because their entries hold the controller
  // made from it. Taking the glows empties a table that is not part of this rig, so none reach the
  // next test.
  ~Rig() {
    if (host != nullptr) host->views().clear();
    static_cast<void>(take_all_page_glows());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Needs the view in the table and its observer free, since the result of the borrow is
  // dereferenced unchecked. The second test therefore reads kNoPage through the borrow it already
  // holds.
  ViewObserverState& observer(ViewKey view) { return *host->views().at(view).observer->try_borrow_mut(); }

  nomvel::platform::webview2::fake::FakeWorld world;
  std::vector<std::shared_ptr<nomvel::platform::webview2::Controller>> controllers;
  EngineHost* host = nullptr;
  w32::HWND glow_window = ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0,
                                                     600, 400, ui.stage_window);
};

TEST(PageObservers, SwitchingOnMarksEveryViewAndRegistersThoseWithAPage) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    auto sink = std::make_shared<Sink>();
    switch_page_observers_task(*rig.host, sink, {3, 4});
    const PageObserverSwitch installed = read_page_observer_switch();
    EXPECT_EQ(installed.sink, sink);
    EXPECT_EQ(installed.words, (std::array<std::uint64_t, 2>{3, 4}));
    EXPECT_TRUE(rig.observer(kPage).active);
    EXPECT_TRUE(rig.observer(kNoPage).active);
    EXPECT_TRUE(view_observer_registered(kPage));
    EXPECT_FALSE(view_observer_registered(kNoPage));
    // The switch is not stored in the rig, so it is turned off here to leave no sink installed
    // after the test.
    switch_page_observers_task(*rig.host, nullptr, {0, 0});
  });
}

TEST(PageObservers, SwitchingOffStopsEveryActiveObserverDropsItsQueueAndEndsEveryGlow) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    std::weak_ptr<Sink> released;
    {
      // The scope ends the test's own reference, so afterwards the weak pointer tells whether the
      // switch still holds the sink.
      auto sink = std::make_shared<Sink>();
      released = sink;
      switch_page_observers_task(*rig.host, std::move(sink), {1, 2});
    }
    {
      ViewObserverState& running = rig.observer(kPage);
      running.state = kViewObserverRunning;
      running.pending = {"first", "second"};
      // An hour is far longer than the test, so the timer can only go by being cancelled.
      running.timer = arm_native_timeout(NativeTimerPool::General, 1h, [] {});
      ASSERT_TRUE(running.timer);
    }
    // Counted after the timer is armed and before the glows appear: one fewer at the end means
    // that the timer went and the glows left none behind.
    const std::size_t timers_before = rig.loop.pending_timers();
    // An observer in use at the switch is left as it is.
    auto borrowed = rig.host->views().at(kNoPage).observer->try_borrow_mut();
    ASSERT_TRUE(borrowed);
    show_page_glow(rig.glow_window, kPage, GlowState::Working, false);
    show_page_glow(rig.glow_window, kNoPage, GlowState::Paused, false);
    testing::internal::CaptureStderr();

    switch_page_observers_task(*rig.host, nullptr, {0, 0});
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_page_observer_switch().sink, nullptr);
    EXPECT_TRUE(released.expired()) << "the previous sink is released";
    const ViewObserverState& stopped = rig.observer(kPage);
    EXPECT_FALSE(stopped.active);
    EXPECT_FALSE(stopped.timer);
    EXPECT_EQ(rig.loop.pending_timers(), timers_before - 1) << "its timer is cancelled";
    EXPECT_EQ(stopped.stopped_with, kObserverStopSwitchedOff);
    EXPECT_TRUE(stopped.pending.empty());
    EXPECT_EQ(stopped.state, kViewObserverIdle);
    EXPECT_FALSE(view_observer_registered(kPage));
    EXPECT_TRUE(borrowed->active);
    // Both glows are gone, also that of kNoPage, whose observer was left active.
    EXPECT_TRUE(take_all_page_glows().empty()) << "the page-glow table is empty";
  });
}

}  // namespace page_observers_test
