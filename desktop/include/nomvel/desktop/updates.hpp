#pragma once
// The application update's state as the settings and about screens read it, registered at start-up.

#include <cstdint>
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
};

// The UpdateStatus answer, tagged by "state"; "unavailable" without a non-blank key and an endpoint.
std::string update_status_json(Updates& updates);

}  // namespace nomvel::desktop
