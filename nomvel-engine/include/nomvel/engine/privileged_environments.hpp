#pragma once
// The browser environments of the application's own interface ("privileged" views, each known by a label such as
// "panel"), kept on the UI thread by label. Each has its browser's exit watched from registration on and an update
// observer while its view is open. At quit, the final teardown proves that the browser of every expected label has
// ended before the desktop deletes their data.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/engine/browser_exit.hpp"

namespace nomvel::engine {

inline constexpr std::size_t kMaxPrivilegedEnvironments = 1024;

inline constexpr std::string_view kPrivilegedDuringTeardown =
    "privileged WebView2 environment registration attempted during final teardown";
inline constexpr std::string_view kPrivilegedRegistryBorrowed =
    "privileged WebView2 observer registry was re-entrantly borrowed";
inline constexpr std::string_view kPrivilegedEnvironmentChanged =
    "privileged WebView label changed WebView2 environment before destruction";
inline constexpr std::string_view kPrivilegedRegistryFull =
    "privileged WebView2 observer registry exceeded its process-record bound";
inline constexpr std::string_view kPrivilegedRegistryChanged =
    "privileged WebView2 observer registry changed during installation";
inline constexpr std::string_view kPrivilegedTokenNotRestored =
    "runtime: could not restore failed privileged update-observer removal token";
inline constexpr std::string_view kPrivilegedRemovalRetried =
    "runtime: privileged WebView2 update observer removal will be retried at drop";

struct PrivilegedRefusal {
  wv::Hr hr;
  std::string_view message;
  friend bool operator==(const PrivilegedRefusal&, const PrivilegedRefusal&) = default;
};

// UI thread. Registers `environment` under `label`: its browser's exit watch and an update observer calling
// `on_new_runtime_version`. The same environment again is success with nothing changed; refusals carry their
// HRESULT and message and log nothing.
std::expected<void, PrivilegedRefusal> register_privileged_environment(
    std::string label, const std::shared_ptr<wv::Environment>& environment,
    std::function<void()> on_new_runtime_version);

// UI thread. Removes the label's update observer (its exit watch stays): true when none is registered any more,
// false when the registry was busy or the removal failed.
bool remove_privileged_update_observer(std::string_view label);

struct PrivilegedTeardown {
  bool proven = false;  // every registered browser proven ended
  bool clean = false;   // and none with FAILED
  friend bool operator==(const PrivilegedTeardown&, const PrivilegedTeardown&) = default;
};

// UI thread, once. Removes the update observers, checks that exactly the expected labels are registered (each once,
// their browsers distinct), then pumps `loop` until every browser is proven ended, one exit record turns invalid,
// or `deadline` passes. A quit request met while waiting is taken off the loop: the program is already quitting.
// Anything unproven answers (false, false), which keeps the data on disk. Registration is refused from then on.
PrivilegedTeardown finish_privileged_webview2(platform::UiLoop& loop, std::span<const std::string> expected_labels,
                                              platform::Clock::time_point deadline);

// How many labels the thread's registry holds.
std::size_t privileged_environment_count();

}  // namespace nomvel::engine
