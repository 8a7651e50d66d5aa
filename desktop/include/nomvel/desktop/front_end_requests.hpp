#pragma once
// Until the web-view host answers the made-up hosts itself, the main window's view serves them through its request
// filters: every request to one of them raises WebResourceRequested and is answered from the embedded front-end, so
// nothing for these hosts ever reaches a socket. Requests for the private schemes' hosts and for the IPC origin,
// whose handlers are not there yet, are answered 404.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::desktop {

// The addresses the main view filters, each for every kind of request: "http://<host>/*" for the made-up hosts and
// the IPC origin.
std::vector<std::string> front_end_filter_uris();

// What a request of one of those addresses gets: the asset (status, headers, body) for the application host, a 404
// for the other made-up hosts, the IPC origin and anything unreadable.
AssetResponse answer_front_end_request(const HostContext& context, std::string_view uri);

// Registers the filters and the WebResourceRequested handler on `view`; each answer is built by `environment`'s
// CreateWebResourceResponse. The first failing registration's result, else S_OK.
platform::webview2::Hr serve_front_end(std::shared_ptr<const HostContext> context,
                                       const std::shared_ptr<platform::webview2::Environment>& environment,
                                       platform::webview2::WebView& view);

}  // namespace nomvel::desktop
