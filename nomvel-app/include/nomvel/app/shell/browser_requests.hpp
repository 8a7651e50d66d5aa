#pragma once
// Extensions asking the browser to act: the engine hands each request to the shell, which settles it against its
// own windows and tabs and answers the engine. Only profiles whose extensions run are served, and only for the
// windows and tabs offered to their extensions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/extension_runtime.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/engine/extension_browser_request.hpp"
#include "nomvel/app/shell/operation_answer.hpp"

namespace nomvel::app {

struct ShellState;
struct TabLifecycle;
class ExtensionRuntimeHooks;

inline constexpr std::string_view kBrowserRequestNotAdmittedLog =
    "extensions: native browser request settlement was not admitted";
inline constexpr int kMinRequestZoomPercent = 30;
inline constexpr int kMaxRequestZoomPercent = 300;

namespace browser_request_kind {
inline constexpr std::uint8_t kOpenExtensionPage = 0;
inline constexpr std::uint8_t kCreateTab = 1;
inline constexpr std::uint8_t kActivateTab = 2;
inline constexpr std::uint8_t kCloseTab = 3;
// Kinds 4 and 5 close a tab that is still being opened.
inline constexpr std::uint8_t kCloseOpeningTab = 4;
inline constexpr std::uint8_t kCloseOpeningTabToo = 5;
inline constexpr std::uint8_t kNavigateTab = 6;
inline constexpr std::uint8_t kReload = 7;
inline constexpr std::uint8_t kBack = 8;
inline constexpr std::uint8_t kForward = 9;
inline constexpr std::uint8_t kDuplicateTab = 10;
inline constexpr std::uint8_t kMuteTab = 11;
inline constexpr std::uint8_t kSetZoom = 12;
inline constexpr std::uint8_t kMoveTabs = 13;
}  // namespace browser_request_kind

namespace browser_request_code {
inline constexpr std::uint8_t kRefused = 0;
inline constexpr std::uint8_t kInvalid = 1;
inline constexpr std::uint8_t kOutOfScope = 2;
inline constexpr std::uint8_t kFailed = 3;
inline constexpr std::uint8_t kNotCreated = 4;
inline constexpr std::uint8_t kNotSettled = 5;
inline constexpr std::uint8_t kNotLive = 7;
}  // namespace browser_request_code

// The request as the engine boxes it in its event.
using BrowserRequest = engine::ExtensionBrowserRequest;

// What settling a request asks of the shell areas around it.
class BrowserRequestHooks {
 public:
  virtual ~BrowserRequestHooks() = default;
  // The factor of the tab's zoom request still waiting for the engine, if any.
  virtual std::optional<double> pending_zoom_factor(const ShellState& state, core::ids::ItemId tab) = 0;
  virtual int default_zoom_percent(const ShellState& state) = 0;
  // Asks the engine for the zoom, the site's zoom saved once it settles: 0 taken, 1 not now, other failed.
  virtual std::uint8_t request_native_zoom(ShellState& state, core::ids::ItemId tab, double factor) = 0;
  virtual OperationAnswer set_tab_muted(ShellState& state, core::ids::ItemId tab, bool muted) = 0;
  // Starts the focused window's return from its tool view to its pages; `browser_shown` follows once it shows them.
  virtual void open_browse_surface(ShellState& state) = 0;
};

// What an answer of the shell's own operations (duplicating, muting) tells the extension.
BrowserRequestAnswer browser_request_disposition(const OperationAnswer& answer);

// Settles the request and hands the answer to the engine. A tab creation while the focused window shows a tool view
// waits (one at most) until the browser shows; `replay_parked_browser_request` then settles it.
void settle_browser_request(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                            TabLifecycle& life, const BrowserRequest& request);
void replay_parked_browser_request(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                                   TabLifecycle& life);

}  // namespace nomvel::app
