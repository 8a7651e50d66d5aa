#pragma once
// The application update's state as the settings and about screens read it, registered at start-up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/resource_close.hpp"

namespace nomvel::desktop {

enum class UpdatePhase : std::uint8_t {
  Idle,
  Checking,
  UpToDate,
  Downloading,
  Ready,
  ManualInstall,
  Installing,
  Failed,
};

// Managed state. This build has no updater: its key and endpoint stay empty and the status is "unavailable".
struct Updates {
  std::mutex mutex;
  std::optional<UpdatePhase> phase;  // none: nothing has happened yet ("idle")
  std::string version;               // of a ready or manual-install update
  UpdateRetryReason retry_reason = UpdateRetryReason::None;  // of a ready one
  bool hold = false;
  std::string updater_public_key;
  std::string updater_endpoint;
  // The running program's version as its package information writes it (`version_text`).
  std::string running_version;
};

// Starts the relaunch to update on the async runtime with the status update_relaunch took (managed state); false
// when it could not be started. A build without an updater installs none.
struct UpdateRelaunchStarter {
  std::function<bool(ReadyUpdateStatus)> start;
};

inline constexpr std::string_view kUpdateHighlightsSetting = "updates.highlights";
inline constexpr std::size_t kUpdateHighlightItems = 5;

// The UpdateHighlights answer from the stored "updates.highlights" text: an object whose "version" is a text equal
// byte for byte to `running_version` and whose "items" is an array, answered with its first five texts (other
// values skipped, not counted); "null" for anything else, which is never repaired.
std::string update_highlights_json(std::optional<std::string_view> stored, std::string_view running_version);

// update_relaunch once the caller is admitted: false, nothing changed, when commands are closed, the unsaved-changes
// guard is busy or the update is not ready; otherwise the ready status is kept, the state becomes installing with
// its hold cleared and the relaunch is started. A relaunch that cannot start puts the kept status back and is false.
bool begin_update_relaunch(Updates& updates, bool commands_are_closed, bool close_guard_busy,
                           const UpdateRelaunchStarter* starter);

// The UpdateStatus answer, tagged by "state"; "unavailable" without a non-blank key and an endpoint.
std::string update_status_json(Updates& updates);

}  // namespace nomvel::desktop
