#pragma once
// A content view's browser or renderer process that ended on its own. A renderer that ended takes its view with it:
// the shell hears that the view ended (64) and gives the tab a new one. A browser that ended takes every view of its
// profile with it (63), and the profile's environment is let go: the profile's next view starts a new browser, where
// the dead one would refuse every later build of the profile. Both run as view-state tasks on the UI thread, and do
// nothing when what they name has gone or was replaced meanwhile, so that the one exit told by several views and by
// the environment itself is acted on once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class Environment;
}

namespace nomvel::engine {

struct CapturedEnvironment;
struct ViewTaskHost;

inline constexpr std::string_view kRendererExitedLine = "engine: a page's renderer process ended; its view is retired";
inline constexpr std::string_view kBrowserExitedLine =
    "engine: a profile's WebView2 browser process ended; its views end and its next view starts a new browser";

// The reaction of a content view's process-failure handler to its browser (kind 0) or its renderer (kind 1)
// exiting: a view-state task, keyed by the profile's browser generation for the first and by the view for the
// second, that runs the matching body below.
std::function<void(platform::webview2::ProcessFailedKind)> content_view_exit_reaction(ViewKey view,
                                                                                      const SharedViewCell& cell,
                                                                                      ViewKey profile,
                                                                                      std::uint64_t generation);

// The view whose cell this is, found by its cell wherever a tab took it: the shell is told it ended, with its own
// target, and it is retired. A spare still waiting is dropped without a word.
void end_renderer_exited_view(ViewTaskHost& host, const std::weak_ptr<ViewCell>& cell);
// The profile's browser of this generation ended. Nothing happens while the host shuts down, for another generation
// or for records that name two processes; an erasing profile's exit is its erasure's (`settle_erasing_profile_exit`).
// Otherwise the profile retires: its spare is dropped and its views are retired and listed. An exit observer that
// heard another process end then quarantines the profile without events; one that observed this browser's end
// releases it (`release_exited_profile`); one still waiting leaves the rest to the environment's own report.
void end_exited_browser(ViewTaskHost& host, ViewKey profile, std::uint64_t generation);
// Releases the profile's records after the observed exit of `browser_process` in `environment`: records of another
// browser are left alone; unless the held process of that browser has ended, the profile is quarantined instead
// (no events). Released, its runtime-version observer and captured environment go, it leaves the retiring set
// (unless quarantined or refused) and, when not quarantined, the shell is told of the views retired for it (event
// 63, `ProfileViewsEnded`), once and only when there were any.
void release_exited_profile(ViewTaskHost& host, const ViewKey& profile, std::uint32_t browser_process,
                            const std::shared_ptr<platform::webview2::Environment>& environment);

// Registers the environment's own report of its browser's end, for a profile whose environment was just captured,
// settling the captured exit observer's record: it ends the profile's browser as above even when no view is there
// to tell of it. The handler goes with the environment; after the environment was let go it finds another
// generation and does nothing. Answers the registration, E_POINTER without the exit interface or an observer.
platform::webview2::Result<platform::webview2::EventToken> watch_captured_browser_exit(
    ViewKey profile, const CapturedEnvironment& captured);

}  // namespace nomvel::engine
