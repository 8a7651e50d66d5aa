#pragma once
// The checks that the window's privileged chrome really shows what the shell believes before the shell reveals a
// page: the return to the browser and the tab presentation. Each sends the projection to the chrome as a DOM event
// and, in the same turn, runs a script that inspects the chrome's DOM, repairs an address field that is only stale,
// and answers a token that only the desktop knows. With the window's full-screen toggle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kBrowserReturnTokenPrefix = "nomvel-browser-return:";
inline constexpr std::string_view kPresentationTokenPrefix = "nomvel-presentation-v1:";
inline constexpr std::string_view kPresentationRejected = "nomvel-presentation-rejected";
inline constexpr std::string_view kBrowserReturnEvent = "nomvel:browser-return";
inline constexpr std::string_view kPresentationTabEvent = "nomvel:presentation-tab";
inline constexpr std::string_view kPresentationNotAdmittedLine =
    "projection: privileged presentation evaluation was not admitted";
inline constexpr auto kBrowserReturnWait = std::chrono::seconds(5);
// The caption bar's hide reason that full screen holds.
inline constexpr std::uint8_t kCaptionFullscreenReason = 2;

// A script's result as JSON text, or the evaluation's error.
using ScriptResult = std::expected<std::string, std::string>;
using ScriptResultCallback = std::function<void(const ScriptResult& result)>;

// What the checks reach of the host.
class PrivilegedCheckHost {
 public:
  virtual ~PrivilegedCheckHost() = default;
  // UI thread: evaluates the script in the web view of that label; the callback is called with the result, or
  // released uncalled. False when the host refused the evaluation (the callback is then released uncalled).
  virtual bool evaluate_with_result(std::string_view label, std::string script, ScriptResultCallback callback) = 0;
  // Starts the task on the asynchronous runtime; false when it could not start.
  virtual bool spawn_task(std::function<void()> task) = 0;
  virtual platform::Clock& clock() = 0;
  virtual void log_line(std::string_view line) = 0;
};

std::string browser_return_token(std::uint64_t request);
std::string tab_presentation_token(std::string_view tab_id, std::uint64_t request);

// 1 (kCheckHandedToChrome) when the script was handed to the web view; 2 when not, the completion then released
// uncalled. The completion is called once: true only when the chrome answered the token within five seconds.
std::uint8_t project_browser_return(PrivilegedCheckHost& host, std::string_view label, std::uint64_t request,
                                    const ipc::ItemsState& layout, app::ReturnLayoutCompletion completion);
// The same answers; the completion gets 1 when the chrome answered the token, 0 otherwise, with no time limit.
std::uint8_t evaluate_tab_presentation(PrivilegedCheckHost& host, std::string_view label,
                                       const app::PresentationRequest& request, app::PresentationCallback completion);

// What the full-screen toggle reaches of the window. UI thread.
class FullscreenHost {
 public:
  virtual ~FullscreenHost() = default;
  virtual std::expected<bool, std::string> window_is_fullscreen(std::uint64_t window) = 0;
  // Entering: borderless on the window's monitor; leaving: windowed. False when the request failed.
  virtual bool set_window_fullscreen(std::uint64_t window, bool fullscreen) = 0;
  virtual void set_caption_hidden_reason(std::uint64_t window, std::uint8_t reason, bool set) = 0;
};

// Enters full screen, or leaves it when the window is in it; the caption's full-screen reason follows what the
// window became.
void toggle_window_fullscreen(FullscreenHost& host, std::uint64_t window);

}  // namespace nomvel::desktop
