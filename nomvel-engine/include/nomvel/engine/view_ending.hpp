#pragma once
// A tab view can end for reasons the shell did not ask for: its window stage gave up placing it, or its page stopped
// responding. These tasks end such a view and tell the shell through the view's own event target (62 for a view
// that could not be placed, 64 for a view ended). They are silent when the view has gone or was replaced meanwhile.
// Beside them, the small tasks on a tab's page: the print dialog, stopping a load, and the answer to its sign-in
// prompt.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/vault/secret.hpp"

namespace nomvel::platform::webview2 {
class Deferral;
class LaunchingExternalUriSchemeEventArgs;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

struct ViewTaskHost;

inline constexpr std::string_view kStagePlacementFailedLine =
    "engine: WebView2 stage placement failed after bounded retries";
inline constexpr std::string_view kUnresponsivePageLine = "engine: ending a page that stopped responding";

// `captured` is the view's live target as the stage saw it when it gave up: a view that has another one by now was
// replaced and is left alone.
void end_failed_stage_view(ViewTaskHost& host, ViewKey view, const std::shared_ptr<void>& captured);
// `token` is the tab's registration flag the request was checked against.
void end_unresponsive_view(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& token);
// The browser's own print dialog for the tab's page; a view without it, or a refusal, changes nothing.
void show_print_dialog_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& token);
// The line a Save As dialog that could not be opened writes, before the failure's text.
inline constexpr std::string_view kSaveAsUnavailablePrefix = "engine: Save As is unavailable: ";
// Stops the tab's loading through its controller; a failure changes nothing.
void stop_loading_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& token);

inline constexpr std::string_view kNativeZoomInvocationFailedLine = "engine: native zoom invocation failed";
// Sets the tab's zoom factor for the shell's zoom request `request` and settles it with event 23 through the view's
// own target: whether the controller took it, the request's number and the factor the view shows now. The change
// this causes is the request's, so the view's zoom handler does not report it as the person's gesture. A view that
// has gone, or a registration that ended, settles nothing.
void set_view_zoom_task(ViewTaskHost& host, ViewKey view, double factor, std::uint64_t request,
                        const ViewLiveFlag& token);

// A link to another application, held open for the step that decides it: the view, the URI as read, and the
// request with its deferral (dropping them leaves the launch cancelled).
struct ExternalLaunchRequest {
  ViewKey view;
  std::string uri;
  std::shared_ptr<platform::webview2::LaunchingExternalUriSchemeEventArgs> args;
  std::shared_ptr<platform::webview2::Deferral> deferral;
};
using ExternalLaunchStep = std::function<void(ExternalLaunchRequest)>;
// The view's handler: cancels first (the browser never launches anything by itself), reads the URI within 8,192
// units, takes the deferral and hands the request to the step; a URI that cannot be read, a refused deferral or no
// step leaves it cancelled.
platform::webview2::Hr on_launching_external_uri_scheme(ViewKey view,
                                                        platform::webview2::LaunchingExternalUriSchemeEventArgs& args,
                                                        const ExternalLaunchStep& step);

// A sign-in answer on its way to the page, in buffers wiped whatever becomes of it.
struct SignInAnswer {
  vault::SecretText user_name;
  vault::SecretText password;
};
// Answers the tab's open sign-in prompt `request` (none cancels it); a prompt no longer open, a view that has gone
// or a registration that ended changes nothing, and the secret is wiped on every path.
void answer_http_auth_task(ViewTaskHost& host, ViewKey view, std::uint32_t request,
                           std::optional<SignInAnswer> credentials, const ViewLiveFlag& token);

}  // namespace nomvel::engine
