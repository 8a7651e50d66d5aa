#pragma once
// Windows and tabs that pages of browser extensions ask for. The engine may adopt such a request into the browser:
// the new page opens beside a tab of the same profile, in the browser window the user has in front. The decision
// picks that tab or declines; everything that does not fit is declined, never reported, and a declined request lets
// go of both its references. Also the thread's backoff for native extension operations: once one timed out, the
// next 30 seconds fail at once instead of asking again. UI thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

// An extension context: its profile, two words the extension host gives it and the identity of the context object.
struct ExtensionKey {
  ViewKey profile;
  std::uint64_t context_high = 0;
  std::uint64_t context_low = 0;
  std::uintptr_t context_identity = 0;
  friend bool operator==(const ExtensionKey&, const ExtensionKey&) = default;
  // The first four words: the key of the extension hosts map.
  auto host_words() const { return std::tuple(profile.high, profile.low, context_high, context_low); }
};

// What an extension host's window handler hands over. `environment` is the extension environment object; it is
// compared by identity (the object owned, whichever interface of it the pointer shows).
struct ExtensionWindowRequest {
  bool adoption_allowed = false;
  ExtensionKey key;
  std::string uri;
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::shared_ptr<const void> environment;
};

// A limited permission to adopt into one tab: until the expiry instant (inclusive) and for the remaining uses.
struct FrontGrant {
  std::optional<platform::Clock::time_point> expiry;
  ViewKey target;
  std::uint8_t remaining_uses = 0;
};

struct ExtensionHostRecord {
  ExtensionKey key;
  ViewLiveFlag live;
  std::shared_ptr<platform::webview2::WebView> web_view;
  BorrowCell<FrontGrant> front_grant;
};

// The extension page the user last brought to the front, with its target tab and the window it was in.
struct FrontExtensionRecord {
  ExtensionKey key;
  ViewKey target;
  platform::win32::HWND window{};
  ViewLiveFlag live;
  std::shared_ptr<platform::webview2::WebView> web_view;
};

struct ProfileTab {
  bool listed = false;  // the entry's flag bit
  ViewKey view;
};

// The host's records that the decision reads (kept up by the extension host code).
struct ExtensionWindowRecords {
  ViewKeySet no_adoption_profiles;
  std::optional<FrontExtensionRecord> front;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>, ExtensionHostRecord> hosts;
  ViewKeyMap<std::shared_ptr<const void>> profile_environments;
  ViewKeyMap<std::vector<ProfileTab>> profile_tabs;
  ViewKeyMap<ViewKey> tab_profiles;
};

// One of the adoption outcomes; none: declined.
using ExtensionWindowOutcome = std::optional<std::uint8_t>;

// What the decision asks of the rest of the host.
class ExtensionWindowServices {
 public:
  virtual ~ExtensionWindowServices() = default;
  virtual ExtensionWindowRecords& records(EngineHost& host) = 0;
  virtual bool profile_is_blocked(EngineHost& host, ViewKey profile) = 0;
  virtual platform::win32::HWND foreground_window() = 0;
  virtual platform::Clock::time_point now() = 0;
  // The window of the stage holding the tab; none when no stage holds it or that stage is being changed.
  virtual std::optional<platform::win32::HWND> stage_window_of(EngineHost& host, ViewKey tab) = 0;
  virtual bool view_accepts_uri(EngineHost& host, ViewKey view, std::string_view uri) = 0;
  // Both readiness flags of the view are set.
  virtual bool view_ready(EngineHost& host, ViewKey view) = 0;
  // Builds the new page beside the target and answers its outcome.
  virtual std::uint8_t adopt_extension_window(EngineHost& host, ViewKey target, const ExtensionKey& key,
                                              std::uint64_t epoch, ExtensionWindowRequest request,
                                              platform::win32::HWND foreground) = 0;
};

// The decision on the UI thread's host; declined (the request let go of) when the host is borrowed or absent.
ExtensionWindowOutcome route_extension_window_request(ExtensionWindowRequest request,
                                                      ExtensionWindowServices& services);
// The host's direct entry: declined while the thread's host is closed or being installed, without touching it.
ExtensionWindowOutcome enter_extension_window_request(ExtensionWindowRequest request,
                                                      ExtensionWindowServices& services);
// The decision itself, on a borrowed host.
ExtensionWindowOutcome decide_extension_window(EngineHost& host, ExtensionWindowRequest request,
                                               ExtensionWindowServices& services);

// ---- Cleanup after a native tab adoption --------------------------------------------------------------------------

inline constexpr std::string_view kTabAdoptionCleanupDispatchRejectedText =
    "native tab adoption cleanup dispatch was rejected";
inline constexpr std::string_view kTabAdoptionCleanupRejectedText = "native tab adoption cleanup was rejected";

// What an adoption shares with its cleanup: the adopted view, the flag that a cleanup is still owed (cleared once)
// and the adoption callback's failure operation.
struct TabAdoptionContext {
  ViewKey view;
  std::shared_ptr<platform::webview2::WebView> adopted;
  std::shared_ptr<std::atomic<bool>> cleanup_owed;
  std::function<void(std::string_view)> failure;
};

struct TabAdoptionCleanup {
  std::shared_ptr<TabAdoptionContext> context;
  std::uint8_t completion = 0;
};

// The cleanup task itself, run on the engine host with the boxed cleanup.
using TabAdoptionCleanupTask = std::function<void(EngineHost&, TabAdoptionCleanup&)>;

class MainLoopDispatcher;
// The adoption's completion: nothing when the flag is cleared already; a completion of 0 clears it; any other is
// handed to the main loop, which posts the cleanup task. Each refused hop reports its own text once.
void dispatch_tab_adoption_cleanup(const std::shared_ptr<TabAdoptionContext>& context, std::uint8_t completion,
                                   MainLoopDispatcher& runner, TabAdoptionCleanupTask task);
// The second hop, on the main thread: posts the cleanup task (class 0); a refusal reports its text.
void post_tab_adoption_cleanup(TabAdoptionCleanup cleanup, TabAdoptionCleanupTask task);

// ---- Backoff of native extension operations ----------------------------------------------------------------------

inline constexpr std::string_view kExtensionOperationTimedOutText = "Native extension operation timed out.";
inline constexpr std::chrono::seconds kExtensionBackoff{30};

// The thread's backoff instant: until then, native extension operations fail at once.
void set_extension_backoff(std::optional<platform::Clock::time_point> until);
bool extension_backoff_active(platform::Clock::time_point now);

// Runs a native extension operation under the backoff: fails at once with the timed-out text while the backoff
// lasts; a failure with that text starts a new one of 30 seconds, a success clears it.
template <class T, class Operation>
std::expected<T, std::string> run_extension_operation(platform::Clock& clock, Operation&& operation) {
  if (extension_backoff_active(clock.now())) return std::unexpected(std::string(kExtensionOperationTimedOutText));
  std::expected<T, std::string> result = std::forward<Operation>(operation)();
  if (result) {
    set_extension_backoff(std::nullopt);
  } else if (result.error() == kExtensionOperationTimedOutText) {
    set_extension_backoff(clock.now() + kExtensionBackoff);
  }
  return result;
}

}  // namespace nomvel::engine
