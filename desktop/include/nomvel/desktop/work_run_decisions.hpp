#pragma once
// The decision layer a Work run's public search is built with, as the run starts: the person's decision preference
// for the profile, and with "recommended" the hosted decision service on the decision key, when one is stored and its
// client can be built. A missing or unreadable key or a client that cannot be built only leaves the service out:
// the person's own model then answers every question. With "off" there is no decision layer at all.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {
struct DecisionServiceBackend;
}  // namespace nomvel::agentic::provider_transport

namespace nomvel::app {
class AppStorePort;
}  // namespace nomvel::app

namespace nomvel::platform::credentials {
class CredentialStore;
}  // namespace nomvel::platform::credentials

namespace nomvel::desktop {

struct RunDecisionLayer {
  // None: no hosted service; the model answers every question.
  std::shared_ptr<const agentic::provider_transport::DecisionServiceBackend> service;
};

// From the choice, the key (read only for "recommended") and the run's transport settings; `build` makes the
// service's HTTP client. The key is consumed and wiped in every case.
std::optional<RunDecisionLayer> run_decision_layer(ipc::work::decision::WorkDecisionChoiceV1 choice,
                                                   std::optional<platform::SecretText> key,
                                                   const agentic::provider_transport::AgentTransportTimeouts& settings,
                                                   const agentic::provider_transport::AgentClientBuild& build);

struct RunDecisionSources {
  std::shared_ptr<app::AppStorePort> store;
  std::shared_ptr<platform::credentials::CredentialStore> credentials;
  core::ids::ProfileId profile;
  agentic::provider_transport::AgentTransportTimeouts settings;
  // Empty: the process's own HTTP client.
  agentic::provider_transport::AgentClientBuild build;
  // Called when the key's presence the run found changed what the process knew: the change notice goes out.
  std::function<void()> presence_changed;
};

// Reads the preference and (for "recommended") the key on the blocking pool, notes the key's presence in the shared
// cache, and builds the layer.
asio::awaitable<std::optional<RunDecisionLayer>> prepare_run_decision_layer(RunDecisionSources sources);

}  // namespace nomvel::desktop
