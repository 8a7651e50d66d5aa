/*
 * Builds HTTP clients with the lead limits and keeps one for each scheme policy, HTTPS only or
 * plain HTTP as well, which callers in the process share.
 */
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"

namespace nomvel::agentic::provider_transport {

http::ClientOptions lead_http_client_options(bool plain_http) {
  http::ClientOptions options;
  options.user_agent = std::string(kLeadUserAgent);
  options.connect_limit = kLeadConnectLimit;
  options.idle_connection_limit = kLeadIdleConnectionLimit;
  options.read_gap_limit = kLeadReadGapLimit;
  options.request_limit = kLeadRequestLimit;
  options.schemes = plain_http ? http::AllowedSchemes::HttpAndHttps : http::AllowedSchemes::HttpsOnly;
  return options;
}

std::unique_ptr<http::HttpClient> lead_http_client_build(bool plain_http) {
  return http::HttpClient::create(http::process_http_executor(), lead_http_client_options(plain_http));
}

std::expected<http::HttpClient*, LeadModelFailure> LeadHttpClients::client(bool plain_http) {
  Slot& slot = slots_[plain_http ? 1 : 0];
  // Concurrent first callers wait for a single build. A null result is remembered as well, so
  // later calls report Network without building again; only a build that throws is tried anew.
  std::call_once(slot.built, [&] { slot.client = build_(plain_http); });
  if (!slot.client) return std::unexpected(lead_failure(LeadModelFailureKind::Network));
  // The slot keeps ownership, so callers must not delete the pointer.
  return slot.client.get();
}

std::expected<http::HttpClient*, LeadModelFailure> lead_http_client(bool plain_http) {
  // Never destroyed: turns still streaming at exit must not meet a client that is going away.
  static LeadHttpClients* const clients = new LeadHttpClients();
  return clients->client(plain_http);
}

}  // namespace nomvel::agentic::provider_transport
