#include "nomvel/platform/webview2/factories.hpp"

namespace nomvel::platform::webview2 {

Result<WebResourceResponse> make_web_resource_response(std::optional<std::string> content, int status_code,
                                                       std::string reason_phrase, std::string headers) {
  if (status_code < 100 || status_code > 999) return std::unexpected(E_INVALIDARG);
  return WebResourceResponse{static_cast<std::uint16_t>(status_code), std::move(reason_phrase), std::move(headers),
                             std::move(content)};
}

Result<WebResourceRequest> make_web_resource_request(std::string uri, std::string method,
                                                     std::optional<std::string> content, std::string headers) {
  if (uri.empty() || method.empty()) return std::unexpected(E_INVALIDARG);
  return WebResourceRequest{std::move(uri), std::move(method), std::move(content), std::move(headers)};
}

}  // namespace nomvel::platform::webview2
