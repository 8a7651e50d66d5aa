#pragma once
// Suspension and the memory target of a view on the browser. A suspended view is a frozen page
// (Page.setWebLifecycleState): its timers and tasks stop until it is made active again. A visible view is never
// frozen, and any other call on a frozen view makes it active first (wake). The browser keeps no memory target
// per page: the level is recorded, and a low one collects the page's garbage at once.

#include <functional>
#include <string>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewSuspension : public std::enable_shared_from_this<ViewSuspension> {
 public:
  // `visible` says whether the view must keep running now: it is on the screen, or it plays sound.
  ViewSuspension(UiLoop& loop, cdp::Connection& connection, std::string session, std::function<bool()> visible)
      : loop_(loop), connection_(connection), session_(std::move(session)), visible_(std::move(visible)) {}

  Hr TrySuspend(TrySuspendCompleted completed);
  Hr Resume();
  bool suspended() const { return suspended_; }
  // Before any other call on the view: a frozen page (or one being frozen) is made active first.
  void wake();

  Result<MemoryUsageTargetLevel> get_MemoryUsageTargetLevel() const { return level_; }
  Hr put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level);

 private:
  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  std::function<bool()> visible_;
  bool suspended_ = false;
  // A freeze sent and not yet answered; a wake meanwhile makes the page active again behind it.
  bool freezing_ = false;
  bool woken_while_freezing_ = false;
  MemoryUsageTargetLevel level_ = MemoryUsageTargetLevel::NORMAL;
};

}  // namespace nomvel::platform::webview2::chromium
