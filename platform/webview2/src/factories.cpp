#include "nomvel/platform/webview2/factories.hpp"

#include <string_view>

#include "nomvel/url/url.hpp"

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

Hr check_controller_options(const ControllerOptions& options) {
  const std::string_view name = options.profile_name;
  if (name.size() > kMaxProfileNameLength) return E_INVALIDARG;
  constexpr std::string_view kMarks = " #@$()+-_~.";
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && kMarks.find(c) == std::string_view::npos) return E_INVALIDARG;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return E_INVALIDARG;
  return S_OK;
}

std::optional<std::string> permission_origin_of(std::string_view address) {
  const auto parsed = nomvel::url::parse(address);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return parsed->origin();
}

}  // namespace nomvel::platform::webview2
