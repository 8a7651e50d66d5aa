#include "nomvel/engine/view_transfer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace view_transfer_test {

using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;

constexpr ViewKey kView{0x18, 1};
constexpr std::uint64_t kOldWindow = 1;
constexpr std::uint64_t kNewWindow = 2;
constexpr std::uint64_t kOtherKindWindow = 3;
constexpr std::uint64_t kUnregistered = 9;

w32::LRESULT transfer_window_proc(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }

// Two browser windows of the fake window system, the view's container a child of the first, the view's moves
// real; the host's identity checks are answers the case sets, and the restore can be made to fail.
struct Rig final : ViewTransferHost {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  nomvel::webview_host::HostWindowsScope scope{windows};
  PresentationTargets table;
  nomvel::webview_host::HostedWebView view;
  w32::HWND old_window = w32::kNoWindow;
  w32::HWND new_window = w32::kNoWindow;
  ViewLiveFlag request = std::make_shared<std::atomic<bool>>(true);

  bool held = true;
  bool names = true;
  bool live = true;
  bool movable = true;
  bool restore_fails = false;
  std::function<void()> during_prepare;
  std::function<void()> during_restore;
  int prepared = 0;
  int reapplied = 0;
  std::vector<std::string> host_failures;

  Rig() {
    windows.RegisterClassW(w32::WNDCLASSW{transfer_window_proc, u"TransferTest"});
    old_window = top_window();
    new_window = top_window();
    view.container =
        windows.CreateWindowExW(0, u"TransferTest", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 50, 50, old_window);
    *view.parent.try_borrow_mut() = old_window;
    table.windows.emplace(kOldWindow, PresentationTarget{kWindowTargetKind, old_window});
    table.windows.emplace(kNewWindow, PresentationTarget{kWindowTargetKind, new_window});
    table.windows.emplace(kOtherKindWindow, PresentationTarget{2, new_window});
    table.view_targets.emplace(kView, kOldWindow);
  }
  w32::HWND top_window() {
    return windows.CreateWindowExW(0, u"TransferTest", u"", w32::WS_VISIBLE, 0, 0, 100, 100, w32::kNoWindow);
  }

  PresentationTargets& targets() override { return table; }
  nomvel::webview_host::HostedWebView* hosted_view(ViewKey key) override {
    return held && key == kView ? &view : nullptr;
  }
  bool target_names(ViewKey, const ViewLiveFlag& flag) override { return names && flag == request; }
  bool has_live_target(ViewKey) override { return live; }
  bool can_move(ViewKey) override { return movable; }
  void prepare_move(ViewKey) override {
    ++prepared;
    if (during_prepare) during_prepare();
  }
  bool restore(nomvel::webview_host::HostedWebView& hosted, w32::HWND parent) override {
    if (during_restore) during_restore();
    return !restore_fails && ViewTransferHost::restore(hosted, parent);
  }
  void reapply_fullscreen_transitions() override { ++reapplied; }
  void fail_host(std::string_view text) override { host_failures.emplace_back(text); }
};

TEST(ViewTransfer, EachWayOutAnswersItsOutcomeOnceAndLeavesTheViewWithAParent) {
  struct Case {
    const char* name;
    std::uint64_t window;
    void (*arrange)(Rig&) = nullptr;
    std::uint8_t outcome;
    bool in_new_window;  // else in the old one
    int prepared;        // 0: the view was not touched
    int reapplied;
  } const cases[] = {
      {"into another window", kNewWindow, {}, kTransferDone, true, 1, 0},
      {"into the window it is in", kOldWindow, {}, kTransferDone, false, 0, 0},
      {"into an unregistered window", kUnregistered, {}, kTransferRefused, false, 0, 0},
      {"into a target that is not a window", kOtherKindWindow, {}, kTransferRolledBack, false, 1, 1},
      {"into a window that is gone", kNewWindow, [](Rig& r) { r.windows.DestroyWindow(r.new_window); },
       kTransferRolledBack, false, 1, 1},
      {"given up before", kNewWindow, [](Rig& r) { r.request->store(false); }, kTransferGone, false, 0, 0},
      {"view gone", kNewWindow, [](Rig& r) { r.held = false; }, kTransferGone, false, 0, 0},
      {"target cell names another request", kNewWindow, [](Rig& r) { r.names = false; }, kTransferGone, false, 0, 0},
      {"no live target", kNewWindow, [](Rig& r) { r.live = false; }, kTransferGone, false, 0, 0},
      {"cannot move now", kNewWindow, [](Rig& r) { r.movable = false; }, kTransferRefused, false, 0, 0},
      {"given up during the move", kNewWindow,
       [](Rig& r) { r.during_prepare = [&r] { r.request->store(false); }; }, kTransferGone, false, 1, 1},
      {"given up during a successful rollback", kOtherKindWindow,
       [](Rig& r) { r.during_restore = [&r] { r.request->store(false); }; }, kTransferGone, false, 1, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.arrange) c.arrange(rig);
    std::vector<std::uint32_t> fired;
    auto slot = std::make_shared<CompletionSlot>(CompletionCallback([&](std::uint32_t s) { fired.push_back(s); }));
    EXPECT_EQ(transfer_view_to_window(rig, {kView, c.window, rig.request, slot}), c.outcome) << c.name;
    EXPECT_EQ(fired, std::vector<std::uint32_t>{c.outcome}) << c.name;
    const w32::HWND expected = c.in_new_window ? rig.new_window : rig.old_window;
    EXPECT_EQ(rig.windows.GetParent(rig.view.container), expected) << c.name;
    EXPECT_EQ(*rig.view.parent.try_borrow(), expected) << c.name;
    // The view-to-window map changes only with a move.
    EXPECT_EQ(rig.table.view_targets.at(kView), c.in_new_window ? kNewWindow : kOldWindow) << c.name;
    EXPECT_EQ(rig.prepared, c.prepared) << c.name;
    EXPECT_EQ(rig.reapplied, c.reapplied) << c.name;
    EXPECT_TRUE(rig.host_failures.empty()) << c.name;
  }
}

TEST(ViewTransfer, ARollbackThatFailsMarksTheHostFailed) {
  Rig rig;
  rig.restore_fails = true;
  std::vector<std::uint32_t> fired;
  auto slot = std::make_shared<CompletionSlot>(CompletionCallback([&](std::uint32_t s) { fired.push_back(s); }));
  EXPECT_EQ(transfer_view_to_window(rig, {kView, kOtherKindWindow, rig.request, slot}), kTransferHostFailed);
  EXPECT_EQ(fired, std::vector<std::uint32_t>{kTransferHostFailed});
  EXPECT_EQ(rig.host_failures, std::vector<std::string>{std::string(kTransferRestoreFailed)});
  EXPECT_EQ(rig.reapplied, 0);
  EXPECT_EQ(rig.table.view_targets.at(kView), kOldWindow);
}

TEST(ViewTransfer, AParentChangeUnderWayRefusesTheMove) {
  Rig rig;
  auto updating = rig.view.parent.try_borrow_mut();
  EXPECT_EQ(transfer_view_to_window(rig, {kView, kNewWindow, rig.request, nullptr}), kTransferRefused);
  EXPECT_EQ(rig.prepared, 0);
}

}  // namespace view_transfer_test
