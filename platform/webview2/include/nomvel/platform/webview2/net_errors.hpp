#pragma once
// The browser's network error names ("net::ERR_CONNECTION_REFUSED", as the DevTools protocol reports a failed
// document) and the WebErrorStatus a failed navigation carries for each.

#include <string_view>

#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {

// With or without the "net::" prefix; a name the table does not hold is UNKNOWN.
WebErrorStatus web_error_status_of(std::string_view net_error);

}  // namespace nomvel::platform::webview2
