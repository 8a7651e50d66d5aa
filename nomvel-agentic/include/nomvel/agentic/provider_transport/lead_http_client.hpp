#pragma once
// The HTTP clients of lead turns: one for plain-http endpoints (only a loopback compatible endpoint gets there) and
// one, https only, for every other. Each is built on its first use and then shared by every turn of the process; a
// slot whose build failed stays empty, and every request that needs it fails with `Network`.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::string_view kLeadUserAgent = "Nomvel/1 (lead)";
// Of the four limits: connection set-up and how long an idle connection is kept for the next turn; then the longest
// quiet gap while a streamed answer is awaited or read, and the whole request. A reasoning model may think for
// minutes before its first byte, and a long answer streams for many more.
inline constexpr std::chrono::seconds kLeadConnectLimit{15};
inline constexpr std::chrono::seconds kLeadIdleConnectionLimit{60};
inline constexpr std::chrono::seconds kLeadReadGapLimit{180};
inline constexpr std::chrono::seconds kLeadRequestLimit{1200};

// The options of the slot: `plain_http` allows http beside https.
http::ClientOptions lead_http_client_options(bool plain_http);

// Builds the slot's client on the process's HTTP executor; empty when it cannot be built.
std::unique_ptr<http::HttpClient> lead_http_client_build(bool plain_http);

// Two slots, each built once however many turns ask at the same time.
class LeadHttpClients {
 public:
  using Build = std::function<std::unique_ptr<http::HttpClient>(bool plain_http)>;
  explicit LeadHttpClients(Build build = lead_http_client_build) : build_(std::move(build)) {}
  LeadHttpClients(const LeadHttpClients&) = delete;
  LeadHttpClients& operator=(const LeadHttpClients&) = delete;

  std::expected<http::HttpClient*, LeadModelFailure> client(bool plain_http);

 private:
  struct Slot {
    std::once_flag built;
    std::unique_ptr<http::HttpClient> client;
  };
  Build build_;
  Slot slots_[2];
};

// The process's two slots; they live until the process ends.
std::expected<http::HttpClient*, LeadModelFailure> lead_http_client(bool plain_http);

}  // namespace nomvel::agentic::provider_transport
