#pragma once
// Moving a tab's view into another browser window (a tab dragged between windows). The view's controller is given
// the target window as its parent; a move that fails puts the view back into its old window, and when even that
// fails the host is marked failed: a view is never left without a proven native parent. UI thread, inside the
// host's borrow; the answer goes through a one-shot slot the caller's thread may wait on.

#include <cstdint>
#include <memory>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/host_utilities.hpp"
#include "nomvel/engine/presentation_targets.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::webview_host {
struct HostedWebView;
}

namespace nomvel::engine {

// The outcomes of a transfer.
inline constexpr std::uint8_t kTransferRefused = 0;     // the target is not registered, or the view cannot move now
inline constexpr std::uint8_t kTransferGone = 2;        // the view is gone, stale, or the request was given up
inline constexpr std::uint8_t kTransferRolledBack = 3;  // the move failed; the view is back in its old window
inline constexpr std::uint8_t kTransferHostFailed = 4;  // the old window could not be restored; the host failed
inline constexpr std::uint8_t kTransferDone = 5;        // the view is in the target window (also when it was)

inline constexpr std::string_view kTransferRestoreFailed = "browser window transfer could not restore native parent";

struct ViewTransferRequest {
  ViewKey view;
  std::uint64_t window = 0;  // the target's id in the host's window table
  ViewLiveFlag liveness;     // cleared when the caller gives the request up
  std::shared_ptr<CompletionSlot> reply;
};

// What the transfer reads and changes in the engine host.
class ViewTransferHost {
 public:
  virtual ~ViewTransferHost() = default;
  // The registered browser windows and the view-to-window map.
  virtual PresentationTargets& targets() = 0;
  // The view under the key; none when the view table does not hold it.
  virtual webview_host::HostedWebView* hosted_view(ViewKey view) = 0;
  // Whether the view's target cell still names this request.
  virtual bool target_names(ViewKey view, const ViewLiveFlag& request) = 0;
  virtual bool has_live_target(ViewKey view) = 0;
  // False while the view's controller is in a state that forbids a move.
  virtual bool can_move(ViewKey view) = 0;
  // Takes the view off every stage and out of its window's bookkeeping, and resumes it so that it can be moved.
  virtual void prepare_move(ViewKey view) = 0;
  // The move: 5 when the target window is now the parent, 1 for a target that is not a window, 3 when it failed.
  virtual std::uint8_t move(webview_host::HostedWebView& view, const PresentationTarget& target);
  // Puts the view back under `parent`; false when that failed.
  virtual bool restore(webview_host::HostedWebView& view, platform::win32::HWND parent);
  // Applies every pending fullscreen transition of the stages again, after a rollback.
  virtual void reapply_fullscreen_transitions() = 0;
  // Marks the host's engine state failed and reports the text to its error sink.
  virtual void fail_host(std::string_view text) = 0;
};

// Runs the transfer and fires the request's slot exactly once with the outcome, which it also answers.
std::uint8_t transfer_view_to_window(ViewTransferHost& host, ViewTransferRequest request);

}  // namespace nomvel::engine
