#pragma once
// The page's sound and video driven from outside it, on the UI thread: the media control task (play, pause, seek,
// picture-in-picture and the video shown alone over the page), whose page script runs in a fresh isolated world of
// the main frame with a user gesture, and the two mute tasks over the view's audio record.
//
// None of these tasks answers a caller: a gone view, a page that is not on the web, a refused value, a failed
// DevTools-protocol call or a page without a suitable media element ends the work silently. A page that navigated
// between the request and the evaluation answers false by the expression itself, which compares location.href with
// the committed URL.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

class EngineHost;
struct HostViewEntry;

// The media actions by their byte, as the front-end names them: "play", "pause", "seek", "picture_in_picture",
// "video_window".
inline constexpr std::uint8_t kMediaActionPlay = 0;
inline constexpr std::uint8_t kMediaActionPause = 1;
inline constexpr std::uint8_t kMediaActionPip = 3;
inline constexpr std::uint8_t kMediaActionVideoWindow = 4;

// The isolated world the media script (and automatic picture-in-picture) runs in.
inline constexpr std::string_view kMediaWorldName = "nomvel-automatic-video-pip";
// The attribute that marks a video shown alone over its page, holding its recorded attributes.
inline constexpr std::string_view kVideoOnlyMark = "data-nomvel-video-only";

// The page script: an async function of (action, value) that picks the page's media element and acts on it,
// answering true on success and false otherwise (no element, an action it cannot take, any exception).
std::string media_script();

// The expression that runs the media script for one action on the committed document `committed_url`:
// "location.href === <URL as JSON> ? (<script>)('<short name>', <value>) : false". None when the URL is not an
// http or https page, the action is unknown, or a seek is to a negative, infinite or NaN position. The value is the
// position for a seek (−0 sent as 0), 1 or 0 for "video" by `show`, 0 otherwise, written in its shortest form.
std::optional<std::string> media_control_expression(std::string_view committed_url, std::uint8_t action, bool show,
                                                    double value);

// What the media control task captured.
struct MediaControlRequest {
  std::uint8_t action = 0;
  bool show = false;  // "video_window": show the video alone (set) or restore the page (clear)
  double value = 0;   // seconds, for a seek
  ViewKey view;
  ViewLiveFlag token;
};

// Whether a media run is still wanted when its next step starts.
using MediaRunGuard = std::function<bool()>;

// The task body: checks the token, looks the view and its committed document up, builds the expression and asks
// the main frame's tree for it (`request_frame_tree`). The final evaluation answer is dropped.
void run_media_control(EngineHost& host, MediaControlRequest request);

// Asks "Page.getFrameTree" on the view's DevTools-protocol channel; its answer goes to `open_media_world` with the
// expression, the guard and whether the evaluation carries a user gesture. False when the call could not be made.
bool request_frame_tree(const std::shared_ptr<platform::webview2::WebView>& view, std::string expression,
                        MediaRunGuard guard, bool gesture = true);

// Completion of "Page.getFrameTree": for a successful JSON answer whose "/frameTree/frame/id" is a string, while the
// guard says the run is wanted, calls "Page.createIsolatedWorld" {"frameId", "worldName"} with the expression's
// evaluation there as its completion (`run_pip_in_isolated_world`). True when that call was made.
bool open_media_world(const std::weak_ptr<platform::webview2::WebView>& view, std::string expression,
                      MediaRunGuard guard, platform::webview2::Hr result, std::string_view answer,
                      bool gesture = true);

// The mute operation's task: with an audio record the byte becomes the person's mute and the record is applied;
// without one IsMuted is put to the byte directly (failures ignored). Nothing for a gone view; a view still being
// built takes the byte as it enters the table.
void set_view_mute_task(EngineHost& host, ViewKey view, bool muted);
// The engine's own mute: while the token is live and the view has an audio record, the byte becomes the held mute
// and the record is applied. The page stays muted while either mute is set.
// A view still being built has no entry yet: the byte is kept with its build for the view to take.
void hold_view_mute_task(EngineHost& host, ViewKey view, bool held, const ViewLiveFlag& token);
// A view entering the host's table takes the hold and the person's mute that came while it was being built (the
// hold only with its audio record).
void take_hold_of_built_view(EngineHost& host, ViewKey view, const HostViewEntry& entry);

// The page's automatic picture-in-picture decision for a view: true when the person leaves its tab, false when they
// come back to it.
using AutomaticPipDecider = std::function<void(EngineHost& host, ViewKey view, bool leave)>;
// A tab left or returned to: while the item's token is live the decision runs with the captured view and direction;
// a withdrawn item, or no decider, does nothing.
void automatic_pip_task(EngineHost& host, ViewKey view, bool leave, const ViewLiveFlag& token,
                        const AutomaticPipDecider& decide);

}  // namespace nomvel::engine
