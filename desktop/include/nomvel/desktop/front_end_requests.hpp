#pragma once
// What the web-view host serves on the application origin: the embedded front-end through the asset protocol, each
// answer then seen by the web view's resource-response hook (the chrome's, or the shared panel's). The host answers
// the made-up hosts itself, so nothing for them ever reaches a socket; the private schemes are its handlers'.

#include <memory>
#include <string_view>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

// The host name of the application origin under "localhost" ("nomvel-app").
std::string_view application_host_name();

// The asset protocol: every path of the application origin gets `serve_asset`'s answer (a page with its policy, or
// 500 with "asset not found: <path>"), without a hook: the host calls the web view's own next.
platform::host::AssetResolver front_end_assets(std::shared_ptr<const HostContext> context);

// An answer of the program's own, as the host hands it to the web view: "Content-Type" becomes the response's type,
// the other headers follow in their order.
platform::host::SchemeResponse scheme_response(AssetResponse asset);

// The web views' resource-response hook: "panel" gets the panel's headers, every other web view the chrome's.
void front_end_response_hook(std::string_view label, const platform::host::SchemeRequest& request,
                             platform::host::SchemeResponse& response);

// The host's options for the program's windows: the application origin, its assets and the hook.
platform::host::HostOptions front_end_host_options(std::shared_ptr<const HostContext> context);

}  // namespace nomvel::desktop
