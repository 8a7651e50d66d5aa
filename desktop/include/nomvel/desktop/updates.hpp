#pragma once
// The application update's state as the settings and about screens read it, registered at start-up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/thread.hpp"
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

// An update feed's owner and repository on the release host.
struct ReleaseEndpoint {
  std::string owner;
  std::string repository;
  friend bool operator==(const ReleaseEndpoint&, const ReleaseEndpoint&) = default;
};

struct PendingUpdate;

// Managed state. Without a configured key and feed (the shipped configuration keeps the key empty) the status is
// "unavailable" and nothing else here is used. The status, the pending update and the retained file's location
// each have their own lock, and no step holds two of them.
struct Updates {
  std::mutex mutex;
  std::optional<UpdatePhase> phase;  // none: nothing has happened yet ("idle")
  std::string version;               // of a ready or manual-install update
  UpdateRetryReason retry_reason = UpdateRetryReason::None;  // of a ready one
  // The hand-over byte: set once the installer's work on its thread has ended, so the relaunch is no longer under
  // way; cleared when the person relaunches into a ready update.
  bool hold = false;
  // Set when the installer was started for this process: it starts once, however often the relaunch is confirmed.
  bool installer_started = false;
  std::string updater_public_key;
  std::vector<std::string> updater_endpoints;
  std::vector<ReleaseEndpoint> updater_pairs;
  std::mutex pending_mutex;
  std::shared_ptr<PendingUpdate> pending;  // the verified release a relaunch retains
  std::mutex retained_mutex;
  std::optional<std::string> retained_location;  // "pending-update" in the per-application folder, set at start-up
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

// ---- The hand-over to the installer -----------------------------------------------------------------------------

inline constexpr std::string_view kUpdateInstallThread = "nomvel-update-install";

// The updater's work on the install thread: retains the staged update, hands it over to the program's end
// (`hand_over_update_for_shutdown`, where the installer runs) and asks for the relaunch.
class UpdateInstallJob {
 public:
  virtual ~UpdateInstallJob() = default;
  virtual void install(host::Application& app, ReadyUpdateStatus staged, ReadyUpdateStatus previous) = 0;
};

// The relaunch to update over the update state: whether it is under way, the status put back, and the start of
// the installer once the person confirmed. The downloads question and Work's state are the program's.
class UpdaterRelaunch final : public UpdateRelaunchHost {
 public:
  struct Parts {
    host::Application* app = nullptr;
    std::shared_ptr<Updates> updates;
    std::shared_ptr<UpdateInstallJob> installer;  // none: nothing can install, and a confirmed relaunch fails
    std::function<bool(base::ReplySender<bool>)> query_downloads;
    std::function<std::optional<bool>()> work_run_active;
    // Starts the install thread; the tests' seam for a thread the system refuses.
    std::function<bool(std::string name, base::Thread::Body body)> start_thread;
  };
  explicit UpdaterRelaunch(Parts parts);

  // Installing, with the hand-over byte clear.
  bool update_relaunch_pending() override;
  void set_ready_status(ReadyUpdateStatus status) override;
  bool query_download_activity(base::ReplySender<bool> answer) override;
  std::optional<bool> work_run_active() override;
  // While exiting: back to Ready as not saved, the waiting prompts cancelled. Otherwise the installer starts once on
  // "nomvel-update-install"; a thread that cannot start publishes Failed and cancels the prompts. A second
  // confirmation while the installer runs keeps Installing (the install may still succeed) and only cancels them.
  void install_update_and_relaunch(ReadyUpdateStatus saved) override;

 private:
  Parts parts_;
};
// A detached thread of that name, its handle dropped (the installer ends the process itself).
bool start_detached_thread(std::string name, base::Thread::Body body);

}  // namespace nomvel::desktop
