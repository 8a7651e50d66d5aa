#include "nomvel/engine/view_transfer.hpp"

#include <optional>

#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace nomvel::engine {

namespace view_transfer {

std::uint8_t run_transfer(ViewTransferHost& host, const ViewTransferRequest& request) {
  const auto given_up = [&] { return !flag_reads_live(request.liveness); };
  if (given_up() || host.hosted_view(request.view) == nullptr) return kTransferGone;
  if (!host.target_names(request.view, request.liveness)) return kTransferGone;
  PresentationTargets& targets = host.targets();
  const auto target = targets.windows.find(request.window);
  if (target == targets.windows.end()) return kTransferRefused;
  webview_host::HostedWebView* view = host.hosted_view(request.view);
  if (view == nullptr || !host.has_live_target(request.view)) return kTransferGone;
  if (!host.can_move(request.view)) return kTransferRefused;
  if (const auto mapped = targets.view_targets.find(request.view);
      mapped != targets.view_targets.end() && mapped->second == request.window) {
    return kTransferDone;
  }
  std::optional<platform::win32::HWND> old_parent;
  if (auto parent = view->parent.try_borrow()) old_parent = *parent;
  if (!old_parent) return kTransferRefused;  // a parent change is under way
  const PresentationTarget destination = target->second;
  host.prepare_move(request.view);
  if (host.move(*view, destination) == kTransferDone && !given_up()) {
    targets.view_targets.insert_or_assign(request.view, request.window);
    return kTransferDone;
  }
  // The reparenting error itself is dropped: what counts is whether the old window holds the view again.
  if (host.restore(*view, *old_parent)) {
    host.reapply_fullscreen_transitions();
    return given_up() ? kTransferGone : kTransferRolledBack;
  }
  host.fail_host(kTransferRestoreFailed);
  return kTransferHostFailed;
}

}  // namespace view_transfer

std::uint8_t ViewTransferHost::move(webview_host::HostedWebView& view, const PresentationTarget& target) {
  return move_view_to_target(view, target);
}

bool ViewTransferHost::restore(webview_host::HostedWebView& view, platform::win32::HWND parent) {
  // A window that is gone holds nothing, also where the view's bookkeeping still names it (a move that failed
  // before it changed anything leaves the reparenting nothing to do).
  namespace host_win32 = webview_host::host_win32;
  return webview_host::reparent_webview(view, parent).has_value() && host_win32::IsWindow(parent) != 0 &&
         host_win32::IsWindow(view.container) != 0;
}

std::uint8_t transfer_view_to_window(ViewTransferHost& host, ViewTransferRequest request) {
  const std::uint8_t outcome = view_transfer::run_transfer(host, request);
  if (request.reply) take_and_fire_callback(*request.reply, outcome);
  return outcome;
}

}  // namespace nomvel::engine
