/*
 * Connects the application's front end files to the platform host's scheme handling: a requested
 * path is joined to the application origin, served by serve_asset and reshaped into the host's
 * response. The hook then adjusts the headers by webview label. Status 500 marks an answer that
 * the hook must leave alone, including the resolver's own when no address can be parsed.
 */
#include "nomvel/desktop/front_end_requests.hpp"

#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

namespace host = platform::host;

constexpr std::string_view kLoopbackSuffix = ".localhost";
constexpr std::string_view kHttpPrefix = "http://";

}  // namespace

host::SchemeResponse scheme_response(AssetResponse asset) {
  host::SchemeResponse response;
  response.status = asset.status;
  response.body = std::move(asset.body);
  for (const auto& [name, value] : asset.headers.entries()) {
    // The host keeps the content type in its own field, so it is left out of the header list.
    // Header names are compared without regard to case.
    if (core::utf8::ascii_iequals(name, "Content-Type")) {
      response.content_type = value;
    } else {
      response.headers.emplace_back(name, value);
    }
  }
  return response;
}

std::string_view application_host_name() {
  static_assert(kApplicationOrigin.starts_with(kHttpPrefix) && kApplicationOrigin.ends_with(kLoopbackSuffix));
  constexpr std::string_view name = kApplicationOrigin.substr(
      kHttpPrefix.size(), kApplicationOrigin.size() - kHttpPrefix.size() - kLoopbackSuffix.size());
  return name;
}

host::AssetResolver front_end_assets(std::shared_ptr<const HostContext> context) {
  return [context = std::move(context)](std::string_view path) -> std::optional<host::SchemeResponse> {
    // The path is appended with no separator, so it has to bring its own leading slash.
    const auto address = url::parse(std::string(kApplicationOrigin) + std::string(path));
    if (!address) return host::SchemeResponse{500, "text/plain", "asset not found: " + std::string(path), {}};
    return scheme_response(serve_asset(*context, *address, kApplicationOrigin, nullptr));
  };
}

void front_end_response_hook(std::string_view label, const host::SchemeRequest& request,
                             host::SchemeResponse& response) {
  // The asset protocol's own failure goes out as it is.
  if (response.status == 500) return;
  const auto address = url::parse(request.uri);
  if (!address) return;
  HeaderMap headers;
  for (const auto& [name, value] : response.headers) headers.set(name, value);
  if (label == "panel") {
    panel_resource_response_hook(*address, headers);
  } else {
    chrome_resource_response_hook(*address, headers);
  }
  // The whole list is replaced, so a header the hook removed is gone from the response too.
  response.headers.assign(headers.entries().begin(), headers.entries().end());
}

host::HostOptions front_end_host_options(std::shared_ptr<const HostContext> context) {
  host::HostOptions options;
  options.application_host = std::string(application_host_name());
  options.assets = front_end_assets(std::move(context));
  options.on_resource_response = front_end_response_hook;
  return options;
}

}  // namespace nomvel::desktop
