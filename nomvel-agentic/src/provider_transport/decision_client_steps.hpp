#pragma once
// The hosted client's build against any endpoint text, so that tests can hand it one that does not parse; the
// program always builds it at the service's own endpoint.

#include <string_view>

#include "nomvel/agentic/provider_transport/decision_client.hpp"

namespace nomvel::agentic::provider_transport::decision_client_detail {

std::expected<HostedServiceClient, HostedClientFailure> build_hosted_service_client_at(
    std::string_view endpoint, AgentTransportTimeouts settings, platform::SecretText key,
    const AgentClientBuild& build);

}  // namespace nomvel::agentic::provider_transport::decision_client_detail
