#pragma once
// The update that the relaunch to update retained before the shutdown, handed over to the program's end: installed
// there only when the shutdown ended cleanly, and kept on disk for the next check otherwise.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/startup_failure.hpp"

namespace nomvel::desktop {

// A release retained for installation: its version and the retained file that holds it.
struct RetainedUpdate {
  std::string version;
  std::string file;
  friend bool operator==(const RetainedUpdate&, const RetainedUpdate&) = default;
};

// What installs a retained update: checks it again and starts its installer; the error is the installer's text.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  virtual std::expected<void, std::string> install(const RetainedUpdate& update) = 0;
  // Whether a retained update can be handed over to it at all; one that cannot leaves the release to the person.
  virtual bool accepts_hand_over() const { return true; }
};

inline constexpr std::string_view kUpdateInstallFailed = "updates: install failed: ";
inline constexpr std::string_view kUpdateCancelledUnclean = "updates: installation cancelled after unclean shutdown";
inline constexpr std::string_view kUpdatePostponedTitle = "Nomvel update postponed";
inline constexpr std::string_view kUpdatePostponedMessage =
    "Nomvel could not finish the update safely. The downloaded update has been kept. Open Nomvel again to retry from "
    "Settings → About.";

// The process-wide hand-over slot: holds at most one update; a later hand-over replaces the earlier one.
void hand_over_update_for_shutdown(RetainedUpdate update);
std::optional<RetainedUpdate> take_handed_over_update();

// At the program's end: takes the handed-over update, if any (none: nothing happens). After a clean shutdown it is
// installed; an install that fails is logged. After an unclean one it is cancelled, which is logged. A failed install
// and a cancellation show the postponement warning (blocking) before returning.
void resume_pending_update(bool clean, UpdateInstaller& installer, const BlockingDialog& dialog);

}  // namespace nomvel::desktop
