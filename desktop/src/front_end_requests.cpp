#include "nomvel/desktop/front_end_requests.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

using Json = nlohmann::json;

PausedRequestAnswer fulfil(std::string_view request_id, int status, const HeaderMap& headers, std::string_view body) {
  Json list = Json::array();
  for (const auto& [name, value] : headers.entries()) list.push_back(Json{{"name", name}, {"value", value}});
  const Json params{{"requestId", request_id},
                    {"responseCode", status},
                    {"responseHeaders", list},
                    {"body", platform::cdp::base64_of(body)}};
  return {"Fetch.fulfillRequest", params.dump()};
}

PausedRequestAnswer not_found(std::string_view request_id) {
  HeaderMap headers;
  headers.set("Content-Type", "text/plain");
  internal_page_security_headers(headers);
  return fulfil(request_id, 404, headers, "not found");
}

}  // namespace

std::string front_end_fetch_patterns() {
  Json patterns = Json::array();
  for (const auto host : kMadeUpHosts) {
    patterns.push_back(Json{{"urlPattern", "http://" + std::string(host) + "/*"}, {"requestStage", "Request"}});
  }
  // The front-end's fallback channel to the host's commands: no socket may answer it either.
  patterns.push_back(Json{{"urlPattern", std::string(kIpcOrigin) + "/*"}, {"requestStage", "Request"}});
  return Json{{"patterns", patterns}}.dump();
}

PausedRequestAnswer answer_paused_request(const HostContext& context, std::string_view paused_params) {
  const Json params = Json::parse(paused_params, nullptr, false);
  if (!params.is_object() || !params.contains("requestId") || !params["requestId"].is_string()) {
    return {"Fetch.failRequest", Json{{"requestId", ""}, {"errorReason", "BlockedByClient"}}.dump()};
  }
  const std::string id = params["requestId"];
  const auto request = params.find("request");
  if (request == params.end() || !request->is_object() || !request->contains("url") || !(*request)["url"].is_string())
    return not_found(id);
  const auto parsed = url::parse((*request)["url"].get<std::string>());
  // about:blank passes the origin rule too: only the application host's own requests are served.
  if (!parsed || parsed->scheme() != "http" || !is_application_origin_url(*parsed)) return not_found(id);
  const auto response = serve_asset(context, *parsed, kApplicationOrigin, chrome_resource_response_hook);
  return fulfil(id, response.status, response.headers, response.body);
}

}  // namespace nomvel::desktop
