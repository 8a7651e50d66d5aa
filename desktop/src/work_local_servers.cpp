/*
 * Finds model servers on this machine by asking a port for its model list over HTTP.
 * probe_local_model_server sends one request through a client shared by the process, passes the
 * size-capped body to local_listing_models and joins the count with the server's kind and address.
 * Anything short of a good listing, such as no client, a failed request, a status outside 200 to
 * 299 or a body that does not parse, comes back as empty and not as an error.
 */
#include <memory>
#include <string>
#include <utility>

#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace {

// The process's client of the local probes, made at the first probe: plain HTTP to the loopback address only, no
// connection kept between the rare probes.
http::HttpClient* local_probe_client() {
  // Creation runs once because this is static: a null client is kept too, and each later probe
  // then ends at its null check.
  static const std::unique_ptr<http::HttpClient> client = [] {
    http::ClientOptions options;
    options.connect_limit = kLocalProbeLimit;
    options.request_limit = kLocalProbeLimit;
    options.idle_connection_limit = std::chrono::seconds(0);
    options.schemes = http::AllowedSchemes::HttpAndHttps;
    return http::HttpClient::create(http::process_http_executor(), std::move(options));
  }();
  return client.get();
}

}  // namespace

std::string local_server_probe_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

std::string local_server_reported_base(std::uint16_t port) {
  return "http://localhost:" + std::to_string(port) + "/v1";
}

std::vector<LocalServerEndpoint> local_server_endpoints(std::uint16_t ollama_port, std::uint16_t lm_studio_port) {
  using core::work::model::WorkLocalServerKindV1;
  return {{WorkLocalServerKindV1::Ollama, ollama_port}, {WorkLocalServerKindV1::LmStudio, lm_studio_port}};
}

// Counts the elements of the top-level "data" array without looking into them. {"data":[{},{}]}
// gives 2 and an empty array gives 0, while an object with no "data" gives empty, which the probe
// treats as no server.
std::optional<std::uint32_t> local_listing_models(std::string_view body) {
  json::Reader reader(body, json::persisted);
  if (!reader.begin_object("a listing")) return std::nullopt;
  std::optional<std::uint32_t> models;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::End) break;
    if (step == json::Reader::Step::Fail) return std::nullopt;
    if (key != "data") {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    if (!reader.begin_array("a list of models")) return std::nullopt;
    std::uint32_t count = 0;
    for (bool first_model = true;; first_model = false) {
      const auto element = reader.next_element(first_model);
      if (element == json::Reader::Step::End) break;
      if (element == json::Reader::Step::Fail || !reader.skip_value()) return std::nullopt;
      ++count;
    }
    reader.leave();
    models = count;
  }
  reader.leave();
  if (!reader.finish()) return std::nullopt;
  return models;
}

asio::awaitable<std::optional<core::work::model::WorkLocalServerV1>> probe_local_model_server(
    LocalServerEndpoint endpoint) {
  http::HttpClient* client = local_probe_client();
  if (client == nullptr) co_return std::nullopt;
  http::Request request;
  // The numeric loopback address is asked, but the result below carries the localhost form for the
  // same port.
  request.url = local_server_probe_base(endpoint.port) + "/models";
  request.request_limit = kLocalProbeLimit;
  auto response = co_await client->send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  const auto body = co_await http::read_body_within(*response, kMaxLocalListingBytes);
  if (!body) co_return std::nullopt;
  const auto models = local_listing_models(*body);
  if (!models) co_return std::nullopt;
  co_return core::work::model::WorkLocalServerV1{endpoint.kind, local_server_reported_base(endpoint.port), *models};
}

}  // namespace nomvel::desktop
