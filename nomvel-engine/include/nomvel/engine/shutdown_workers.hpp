#pragma once
// The two workers that delete browser data off the UI thread, each only after proving that the browser processes
// that could still write to it have ended (browser_exit.hpp): the shutdown cleanup, which proves the end of every
// browser process of the engine within one 20-second deadline before it deletes the private runtime generation,
// and the profile erasure, which checks that a cleared profile's browser is really gone before it removes the
// profile's data paths. Whatever cannot be proven is kept on disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/browser_exit.hpp"

namespace nomvel::core {
enum class WebView2GenerationKind : std::uint8_t;
struct WebView2Platform;
}  // namespace nomvel::core

namespace nomvel::engine {

inline constexpr std::string_view kShutdownWorkerName = "nomvel-webview2-shutdown";
inline constexpr std::string_view kErasureWorkerName = "nomvel-webview2-erasure";
inline constexpr std::chrono::seconds kShutdownProofLimit{20};

inline constexpr std::string_view kShutdownNotProven =
    "privacy: WebView2 full process-group shutdown could not be proven";
inline constexpr std::string_view kCleanupWorkerNotStarted = "shutdown: could not start WebView2 cleanup worker: ";
inline constexpr std::string_view kPrivateDataNotRemoved = "privacy: could not remove private WebView2 runtime data at ";
inline constexpr std::string_view kExitContradicted = "privacy: WebView2 exit event contradicted exact process handle: ";
inline constexpr std::string_view kErasureWorkerNotStarted = "privacy: could not start WebView2 erasure worker: ";
inline constexpr std::string_view kErasureWithoutHandle =
    "privacy: WebView2 profile data kept: its browser process is not held, so its exit cannot be proven";

// WaitForSingleObject's answer when the wait ran out.
inline constexpr std::uint32_t kWaitTimeout = 0x102;

// Whether the exact handle of a browser process that an exit event reported ended is signalled; writes the
// contradiction (with the wait's answer) when it is not.
bool exit_event_matches_handle(const platform::ProcessHandle& handle);

// A completion told one boolean, at most once: sending takes the callback out, a later send does nothing.
using SharedBoolCompletion = std::shared_ptr<base::OneShotSlot<bool>>;
SharedBoolCompletion make_bool_completion(std::move_only_function<void(bool)> callback);

struct ObservedBrowserProcess {
  SharedProcessHandle handle;
  SharedBrowserExitRecord record;
  friend bool operator==(const ObservedBrowserProcess&, const ObservedBrowserProcess&) = default;
};

// Deletes the private runtime generation (its folder after its identity and ownership marker were checked again,
// then its registry record); the failure's text.
using GenerationRemover = std::move_only_function<std::expected<void, std::string>()>;
// The remover of a generation made by `core::open_webview2_generation`; `platform` outlives it.
GenerationRemover webview2_generation_remover(std::string folder, std::string identifier,
                                              core::WebView2GenerationKind kind,
                                              const core::WebView2Platform& platform);

struct ShutdownCleanupJob {
  std::vector<ObservedBrowserProcess> processes;
  GenerationRemover remove_generation;
  std::string folder;  // the generation's folder, for the message
  // The shutdown task's verdict that `processes` covers every browser process of the engine.
  bool complete = false;
  SharedBoolCompletion on_proven;    // told whether the end of the whole process group was proven
  SharedBoolCompletion on_finished;  // told whether the cleanup succeeded cleanly
  platform::Clock* clock = &platform::real_clock();
};

// The shutdown worker's body: waits, within 20 seconds in all, for every listed record to say exited and every
// listed handle to be signalled; only then, and only when the list is complete, reports the proof and deletes the
// generation. Each completion is told exactly once on every path.
void run_shutdown_cleanup(ShutdownCleanupJob job);
// Starts the worker thread; when it cannot start, writes why and tells both completions false.
std::optional<base::Thread> start_shutdown_cleanup(ShutdownCleanupJob job);

// Removes the profile's data paths, each checked to be an owned folder inside the engine data root whose identity
// has not changed since start-up; true when every path was removed.
using DataPathRemover = std::move_only_function<bool(const std::vector<std::string>& paths)>;

struct ProfileDataClear {
  SharedProcessHandle handle;  // the profile's browser process, when one is held
  std::uint32_t process_id = 0;
  // The caller's word that the profile never had a browser process: only then is data removed without a handle.
  bool never_had_browser = false;
  std::vector<std::string> data_paths;
  DataPathRemover remove_data_paths;
  SharedBoolCompletion complete;  // the erasure request, told `failed`
};

// The erasure worker's body. A held browser that still runs contradicts the exit event: the data stays and the
// request is left uncompleted (its watchdog answers it). Without a held browser the data is removed only when the
// profile never had one; otherwise it stays and the request fails.
void clear_profile_data_after_exit(ProfileDataClear clear);
// Starts the erasure worker; when it cannot start, writes why and completes the request as failed.
std::optional<base::Thread> start_erasure_worker(ProfileDataClear clear);

}  // namespace nomvel::engine
