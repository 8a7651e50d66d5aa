#pragma once
// The value objects an environment makes (CreateWebResourceResponse, CreateWebResourceRequest), with the checks
// every implementation applies the same way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {

// E_INVALIDARG for a status code outside 100..999.
Result<WebResourceResponse> make_web_resource_response(std::optional<std::string> content, int status_code,
                                                       std::string reason_phrase, std::string headers);
// E_INVALIDARG for an empty address or method.
Result<WebResourceRequest> make_web_resource_request(std::string uri, std::string method,
                                                     std::optional<std::string> content, std::string headers);

// The longest profile name.
inline constexpr std::size_t kMaxProfileNameLength = 64;
// S_OK, or E_INVALIDARG for a profile name that is too long, holds a character other than ASCII letters, digits,
// space and "#@$()+-_~.", or ends in "." or a space. The empty name is the default profile.
Hr check_controller_options(const ControllerOptions& options);

// The origin a permission setting is kept under: "scheme://host[:port]" of an http or https address (its path, query
// and a default port dropped, as the URL standard serializes an origin); none for anything else.
std::optional<std::string> permission_origin_of(std::string_view address);

// The permission kinds a view is asked about at each commit of its main frame, in this order: those the browser
// takes per origin. Automatic downloads are gated by DownloadStarting, file access keeps the browser's prompt and
// autoplay is a switch of the whole browser.
inline constexpr PermissionKind kPermissionKindsDecidedAhead[] = {
    PermissionKind::MICROPHONE,    PermissionKind::CAMERA,         PermissionKind::GEOLOCATION,
    PermissionKind::NOTIFICATIONS, PermissionKind::OTHER_SENSORS,  PermissionKind::CLIPBOARD_READ,
    PermissionKind::LOCAL_FONTS,   PermissionKind::MIDI_SYSTEM_EXCLUSIVE_MESSAGES, PermissionKind::WINDOW_MANAGEMENT,
};

}  // namespace nomvel::platform::webview2
