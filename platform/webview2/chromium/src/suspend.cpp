/*
 * Freezes and wakes a page through Page.setWebLifecycleState and keeps track of which state it is
 * in. TrySuspend reports its outcome through the completion, later than the call itself; Resume
 * and wake do not wait for the browser's reply. Two flags, one for frozen and one for a freeze in
 * flight, let a wake overtake a freeze still unanswered.
 */
#include "suspend.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

constexpr std::string_view kFrozen = R"({"state":"frozen"})";
constexpr std::string_view kActive = R"({"state":"active"})";

}  // namespace

Hr ViewSuspension::TrySuspend(TrySuspendCompleted completed) {
  if (!completed) return E_POINTER;
  // A view on the screen stays running, as WebView2 keeps a visible view running.
  if (visible_() || connection_.ended()) {
    // Read now, because the state may change before the posted task runs. A visible, running view
    // completes with S_OK and false; an ended connection gives E_FAIL and false.
    const bool suspended = suspended_;
    const Hr hr = connection_.ended() ? E_FAIL : S_OK;
    (void)loop_.post([completed = std::move(completed), hr, suspended]() mutable {
      completed(hr, suspended && hr.succeeded());
    });
    return S_OK;
  }
  if (suspended_) {
    (void)loop_.post([completed = std::move(completed)]() mutable { completed(S_OK, true); });
    return S_OK;
  }
  freezing_ = true;
  woken_while_freezing_ = false;
  // The reply may arrive after the view is gone. A weak pointer lets the handler notice that and
  // complete with E_FAIL.
  std::weak_ptr<ViewSuspension> weak = weak_from_this();
  connection_.send(session_, "Page.setWebLifecycleState", std::string(kFrozen),
                   [weak, completed = std::move(completed)](cdp::Reply reply) mutable {
                     auto self = weak.lock();
                     if (!self) return completed(E_FAIL, false);
                     self->freezing_ = false;
                     // Woken meanwhile: the page was made active behind the freeze, so it runs.
                     self->suspended_ = reply.ok && !self->woken_while_freezing_;
                     completed(reply.ok || self->woken_while_freezing_ ? S_OK : E_FAIL, self->suspended_);
                   });
  return S_OK;
}

Hr ViewSuspension::Resume() {
  wake();
  return S_OK;
}

void ViewSuspension::wake() {
  // A running page needs no message, so calling this before each operation costs nothing.
  if (!suspended_ && !freezing_) return;
  // Tells the pending freeze reply not to mark the view suspended.
  if (freezing_) woken_while_freezing_ = true;
  suspended_ = false;
  connection_.send(session_, "Page.setWebLifecycleState", std::string(kActive), [](cdp::Reply) {});
}

Hr ViewSuspension::put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) {
  // A refused value leaves the earlier level in place.
  if (level != MemoryUsageTargetLevel::NORMAL && level != MemoryUsageTargetLevel::LOW) return E_INVALIDARG;
  level_ = level;
  if (level == MemoryUsageTargetLevel::LOW) {
    connection_.send(session_, "HeapProfiler.collectGarbage", "", [](cdp::Reply) {});
  }
  return S_OK;
}

}  // namespace nomvel::platform::webview2::chromium
