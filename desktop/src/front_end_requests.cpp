#include "nomvel/desktop/front_end_requests.hpp"

#include <utility>

#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/native_admission.hpp"

namespace nomvel::desktop {

namespace {

namespace wv = platform::webview2;

AssetResponse not_found() {
  AssetResponse response;
  response.status = 404;
  response.headers.set("Content-Type", "text/plain");
  internal_page_security_headers(response.headers);
  response.body = "not found";
  return response;
}

}  // namespace

std::vector<std::string> front_end_filter_uris() {
  std::vector<std::string> uris;
  for (const auto host : kMadeUpHosts) uris.push_back("http://" + std::string(host) + "/*");
  // The front-end's fallback channel to the host's commands: no socket may answer it either.
  uris.push_back(std::string(kIpcOrigin) + "/*");
  return uris;
}

AssetResponse answer_front_end_request(const HostContext& context, std::string_view uri) {
  const auto parsed = url::parse(uri);
  // about:blank passes the origin rule too: only the application host's own requests are served.
  if (!parsed || parsed->scheme() != "http" || !is_application_origin_url(*parsed)) return not_found();
  return serve_asset(context, *parsed, kApplicationOrigin, chrome_resource_response_hook);
}

wv::Hr serve_front_end(std::shared_ptr<const HostContext> context, const std::shared_ptr<wv::Environment>& environment,
                       wv::WebView& view) {
  // Weak: the environment outlives none of its views' handlers on purpose.
  const auto handler = [context = std::move(context), weak = std::weak_ptr<wv::Environment>(environment)](
                           wv::WebView&, wv::WebResourceRequestedEventArgs& args) -> wv::Hr {
    const auto environment = weak.lock();
    const auto request = args.get_Request();
    if (!environment || !request) return wv::S_OK;
    const auto asset = answer_front_end_request(*context, request->uri);
    webview_host::ProtocolResponse response{asset.status, {}, asset.body};
    for (const auto& [name, value] : asset.headers.entries()) response.headers.push_back({name, value});
    auto converted = webview_host::convert_protocol_response(*environment, response);
    if (!converted) return converted.error();
    return args.put_Response(std::move(*converted));
  };
  if (const auto token = view.add_WebResourceRequested(handler); !token) return token.error();
  for (auto& uri : front_end_filter_uris()) {
    if (const wv::Hr hr = view.AddWebResourceRequestedFilter(std::move(uri), wv::WebResourceContext::ALL);
        hr.failed())
      return hr;
  }
  return wv::S_OK;
}

}  // namespace nomvel::desktop
