#pragma once
// The run manifest of a model request, as the agent journal discovers it: with the built-in route the request runs
// on, or without one. The journal owns the manifest and its discovery; the built-in routes only choose which
// discovery to ask for. Until the journal lands, its request, context and manifest are the small records below, and
// the transport reaches discovery through `RunManifestDiscovery` alone, so that swapping them touches this header.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "nomvel/agentic/agent_protocol/model_route.hpp"

namespace nomvel::agentic::provider_transport {

struct RunManifestRequest {
  std::string request_id;
  std::uint32_t output_limit = 0;  // what the request's route is opened with
};

// The agent context the request belongs to, as discovery reads it.
struct ManifestAgentContext {
  std::string context_id;
};

struct RunManifest {
  std::string request_id;
  std::string model_id;  // empty when discovered without a route
  friend bool operator==(const RunManifest&, const RunManifest&) = default;
};

struct ManifestFailure {
  std::uint8_t kind = 0;
  friend bool operator==(const ManifestFailure&, const ManifestFailure&) = default;
};

// Discovery declined the route it was given and gave the request back for a discovery without one.
struct HandedBackRequest {
  RunManifestRequest request;
};

using ManifestDiscovery = std::variant<RunManifest, HandedBackRequest, ManifestFailure>;

class RunManifestDiscovery {
 public:
  virtual ~RunManifestDiscovery() = default;
  // `route` null: discovery for the request alone.
  virtual ManifestDiscovery discover_run_manifest(RunManifestRequest request, const ManifestAgentContext& context,
                                                  const agent_protocol::ModelRoute* route) = 0;
};

// A request handed back by a discovery without a route has nowhere further to go.
inline constexpr ManifestFailure kManifestNotDiscovered{.kind = 0};

}  // namespace nomvel::agentic::provider_transport
