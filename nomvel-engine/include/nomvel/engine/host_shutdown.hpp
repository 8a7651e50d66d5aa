#pragma once
// The engine host's final teardown. The closing task takes apart, in a fixed order, every native object the host
// still owns, empties its tables, decides whether all native content is proven gone, and hands what is left to the
// cleanup worker thread, which proves that every profile's browser has ended off the UI thread, removes the private
// runtime data only then, and answers the caller. No step stops the teardown early: whatever failed before, every
// table is emptied, and a failure only turns the answer into "not proven".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/parked_download_view.hpp"
#include "nomvel/engine/shutdown_workers.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/process.hpp"

namespace nomvel::core {
struct WebView2Platform;
}

namespace nomvel::engine {

class EngineHost;

inline constexpr std::string_view kLostCookieDestinationBinding =
    "Windows shutdown lost an active cookie destination binding";
inline constexpr std::string_view kParkedRegistrationNotRetiredLine =
    "content blocker: exact native registration retirement failed";
inline constexpr std::string_view kParkedRegistrationNotRetired =
    "content-policy replacement could not retire its exact previous native registration";

// The reason an agent context is taken out with at teardown.
inline constexpr std::uint8_t kAgentShutdownReason = 10;
// A cookie transfer still waiting (9) is moved to this state before it is settled.
inline constexpr std::uint8_t kCookieTransferShutDown = 8;

// What the caller's completion hears: 0 when the end of the native content could not be proven or its private data
// could not be removed, 1 when both were done.
inline constexpr std::uint8_t kShutdownNotProvenOutcome = 0;
inline constexpr std::uint8_t kShutdownCleanOutcome = 1;

using ShutdownCallback = std::move_only_function<void(std::uint8_t outcome)>;

// The caller's completion, taken out once: a second teardown finds the slot empty and does nothing.
class ShutdownCompletion {
 public:
  explicit ShutdownCompletion(ShutdownCallback callback) : callback_(std::move(callback)) {}
  std::optional<ShutdownCallback> take();

 private:
  std::mutex mutex_;
  std::optional<ShutdownCallback> callback_;
};
using SharedShutdownCompletion = std::shared_ptr<ShutdownCompletion>;

// With a download manager the callback waits for two holders: the cleanup worker, which brings the outcome, and the
// download manager's shutdown lifecycle entry. It runs once, when the second of them lets go; a holder that lets go
// twice counts once.
class ShutdownGate {
 public:
  explicit ShutdownGate(ShutdownCallback callback) : callback_(std::move(callback)) {}
  void release_worker(std::uint8_t outcome);
  void release_downloads();

 private:
  void fire_when_both(std::unique_lock<std::mutex> lock);
  std::mutex mutex_;
  bool worker_released_ = false;
  bool downloads_released_ = false;
  std::uint8_t outcome_ = kShutdownNotProvenOutcome;
  std::optional<ShutdownCallback> callback_;
};
using SharedShutdownGate = std::shared_ptr<ShutdownGate>;

// The host's download manager as the teardown meets it.
class ShutdownDownloads {
 public:
  virtual ~ShutdownDownloads() = default;
  // Records the shutdown's lifecycle entry, which holds `gate` until the manager is done with it.
  virtual void record_shutdown_lifecycle(SharedShutdownGate gate) = 0;
  // The parked views, taken out under the manager's own borrow.
  virtual std::vector<ParkedDownloadView> take_parked_views() = 0;
};

// A profile's native record as the teardown hands it to the cleanup worker: the browser that served the profile,
// held open since its capture, with the record its exit event settles.
struct ShutdownProfile {
  ViewKey profile;
  std::uint64_t generation = 0;
  ObservedBrowserProcess browser;
  friend bool operator==(const ShutdownProfile&, const ShutdownProfile&) = default;
};

// Starts the worker ("nomvel-webview2-shutdown" running `run_shutdown_cleanup`) over the job; when it cannot start,
// both of the job's completions have been told false.
using CleanupWorkerStart = std::function<std::optional<base::Thread>(ShutdownCleanupJob job)>;

// What the teardown takes beyond the host: the download manager (none: the callback is not gated), how the worker
// thread is started (none: `start_shutdown_cleanup`), the worker's clock (none: the real one) and the platform the
// private generation was opened on (none: the system's).
struct HostShutdownServices {
  ShutdownDownloads* downloads = nullptr;
  CleanupWorkerStart start_worker;
  platform::Clock* clock = nullptr;
  const core::WebView2Platform* platform = nullptr;
};

// What ending the host's running native work found: whether there was any (a Work resource, a cookie transfer or
// an agent context) and whether every agent context retired exactly.
struct EndedHostWork {
  bool held = false;
  bool retired_cleanly = true;
};

// The first steps of every take-down of the host, before its views: the extensions' runtimes, the Works'
// resources, the cookie transfers and then every agent context, each retired with the shutdown reason (its pending
// operations answered, its view closed, its lease given back) so that no browser is held past the host.
EndedHostWork end_host_native_work(EngineHost& host);

// The closing task's body (UI thread, inside the host's borrow, as the host's last task).
void run_host_shutdown_task(const SharedShutdownCompletion& completion, EngineHost& host,
                            const HostShutdownServices& services = {});

}  // namespace nomvel::engine
