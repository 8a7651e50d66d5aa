#pragma once
// The value objects an environment makes (CreateWebResourceResponse, CreateWebResourceRequest), with the checks
// every implementation applies the same way.

#include <cstddef>
#include <optional>
#include <string>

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

}  // namespace nomvel::platform::webview2
