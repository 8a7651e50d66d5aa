#include "nomvel/desktop/work_run_decisions.hpp"

#include <expected>
#include <utility>

#include "nomvel/agentic/provider_transport/decision_client.hpp"
#include "nomvel/agentic/provider_transport/service_keys.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_decision.hpp"

namespace nomvel::desktop {

namespace {

namespace transport = agentic::provider_transport;
using ipc::work::decision::WorkDecisionChoiceV1;

// The key as a run reads it. Nothing stored and a failed read both leave the service out, but only the first says
// that no key is stored.
std::expected<platform::SecretText, transport::ProviderKeyError> run_decisions_key(
    platform::credentials::CredentialStore* credentials) {
  if (credentials == nullptr) return std::unexpected(transport::ProviderKeyError::StoreFailed);
  return transport::load_service_key(*credentials);
}

}  // namespace

std::optional<RunDecisionLayer> run_decision_layer(WorkDecisionChoiceV1 choice, std::optional<platform::SecretText> key,
                                                   const transport::AgentTransportTimeouts& settings,
                                                   const transport::AgentClientBuild& build) {
  // Held here so that it is wiped on every way out.
  std::optional<platform::SecretText> held = std::move(key);
  if (choice == WorkDecisionChoiceV1::Off) return std::nullopt;
  RunDecisionLayer layer;
  if (choice != WorkDecisionChoiceV1::Recommended || !held) return layer;
  auto client = build ? transport::build_hosted_service_client(settings, std::move(*held), build)
                      : transport::build_hosted_service_client(settings, std::move(*held));
  if (client) {
    layer.service = std::make_shared<const transport::DecisionServiceBackend>(
        transport::hosted_decision_backend(std::move(*client)));
  }
  return layer;
}

asio::awaitable<std::optional<RunDecisionLayer>> prepare_run_decision_layer(RunDecisionSources sources) {
  const auto choice = co_await run_blocking_job(
      [store = sources.store, profile = sources.profile] { return read_decision_preference(store.get(), profile); });
  // A lost read is no stored choice: "recommended", as for a closed reader.
  const WorkDecisionChoiceV1 chosen = choice.value_or(WorkDecisionChoiceV1::Recommended);
  std::optional<platform::SecretText> key;
  if (chosen == WorkDecisionChoiceV1::Recommended) {
    DecisionKeyPresenceCache& cache = decision_key_presence();
    const DecisionKeyPresenceCache::Seen seen = cache.seen();
    auto read = co_await run_blocking_job(
        [credentials = sources.credentials] { return run_decisions_key(credentials.get()); });
    if (read && *read) key = std::move(**read);
    const bool known = read && (*read || read->error() == transport::ProviderKeyError::Missing);
    if (known && cache.note_presence(seen.generation, key.has_value()) && sources.presence_changed) {
      sources.presence_changed();
    }
  }
  co_return run_decision_layer(chosen, std::move(key), sources.settings, sources.build);
}

}  // namespace nomvel::desktop
