#pragma once
// Until the web-view host answers the made-up hosts itself, the main window's view hands them to us through its
// protocol session: every request to one of them is paused there ("Fetch.requestPaused") and answered from the
// embedded front-end, so nothing for these hosts ever reaches a socket. Requests for the private schemes' hosts and
// for the IPC origin, whose handlers are not there yet, are answered 404.

#include <string>
#include <string_view>

#include "nomvel/desktop/host_context.hpp"

namespace nomvel::desktop {

// The "Fetch.enable" parameters: every request to a made-up host or the IPC origin, paused before it is sent.
std::string front_end_fetch_patterns();

// The method and parameters that answer a paused request: "Fetch.fulfillRequest" with the asset (status, headers
// and the body in base64) for the application host, a 404 for the other made-up hosts and anything unreadable.
struct PausedRequestAnswer {
  std::string method;
  std::string params;
};
PausedRequestAnswer answer_paused_request(const HostContext& context, std::string_view paused_params);

}  // namespace nomvel::desktop
