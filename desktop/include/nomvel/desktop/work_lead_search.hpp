#pragma once
// What a Work run's web search falls back on, chosen as the run starts: nothing when every route is a local one; the
// provider search of the first route (light, lead, page) whose model has one and a model id safe to name; otherwise
// the public search on the person's OpenAI key, with the decision layer its search decisions are answered by. A
// missing or unreadable OpenAI key leaves no fallback and the run goes on.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/provider_transport/search_backend.hpp"
#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/desktop/work_run_decisions.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::desktop {

using ipc::work::WorkFailureV1;

// The public search's transport: 300 seconds in all, 15 to connect, 60 between reads.
inline constexpr agentic::provider_transport::AgentTransportTimeouts kPublicSearchTransport{
    std::chrono::seconds(300), std::chrono::seconds(15), std::chrono::seconds(60)};

enum class LeadSearchFallbackKind : std::uint8_t { None, Native, OpenAi };

struct LeadSearchFallback {
  LeadSearchFallbackKind kind = LeadSearchFallbackKind::None;
  // Every route is a local one: a search that fails at once says so.
  bool all_routes_local = false;
  // Native: the route whose provider searches (0 lead, 1 page, 2 light).
  std::uint8_t native_route = 0;
  // OpenAi: the person's key, and the decision layer of the public search (none: decisions are off).
  std::shared_ptr<const platform::SecretText> openai_key;
  std::optional<RunDecisionLayer> decisions;
  // Native: the route's own provider search. OpenAi: the public search itself.
  std::shared_ptr<agentic::provider_transport::WorkSearchBackend> backend;
};

// The public search's model and each of its search decisions' own budget.
inline constexpr std::string_view kPublicSearchModel = "gpt-6-luna";
inline constexpr std::uint32_t kPublicSearchMaxOutput = 4'096;
// Room for the hosted service's whole reservation and then one model attempt.
inline constexpr core::work::runtime::WorkExecutionLimits kSearchDecisionLimits{120'000, 100'000, 2, 60, 1};
inline constexpr std::chrono::seconds kSearchDecisionWithin{60};

// The public search on the person's OpenAI key, with its search decisions over the decision layer (none: off):
// the hosted service first when the layer has one, then the public search's model for what is still open. Any
// construction that fails refuses the run "unavailable".
std::expected<std::shared_ptr<agentic::provider_transport::WorkSearchBackend>, WorkFailureV1> public_search_backend(
    std::shared_ptr<const platform::SecretText> key, const std::optional<RunDecisionLayer>& decisions,
    const agentic::provider_transport::AgentClientBuild& build);

// The route's provider search: one model turn with the provider's own search tool, under the route's model.
std::shared_ptr<agentic::provider_transport::WorkSearchBackend> native_search_backend(
    const app::work_models::RoleRoute& route);

bool lead_routes_local(const std::array<app::work_models::RoleRoute, 3>& routes);
// The first of light, lead and page admitted as the native search model: its provider searches and its model id is
// safe to name. The admitted one is logged through `log`.
std::optional<std::uint8_t> native_search_route(const std::array<app::work_models::RoleRoute, 3>& routes,
                                                const std::function<void(std::string_view)>& log = {});

struct LeadSearchSources {
  std::shared_ptr<app::AppStorePort> store;
  std::shared_ptr<platform::credentials::CredentialStore> credentials;
  // The decision key's presence changed what the process knew.
  std::function<void()> decision_presence_changed;
  platform::Clock* clock = &platform::real_clock();
  // Empty: the process's own HTTP client.
  agentic::provider_transport::AgentClientBuild build;
};

// The browser engine the run's search line names: "search.engine" (unset or unknown: DuckDuckGo) and the custom
// engine's address template; no store leaves both unset.
struct LeadSearchEngineSetting {
  core::search::SearchEngine engine = core::search::SearchEngine::DuckDuckGo;
  std::string custom_template;
};
LeadSearchEngineSetting lead_search_engine_setting(app::AppStorePort* store);
// The line naming the backend the run searches with: the browser engine and its fallback, or none at all when the
// engine's backend cannot be built and nothing stands in for it.
void log_lead_search_backend(const LeadSearchEngineSetting& setting, LeadSearchFallbackKind fallback);

// Writes the search and credential lines as it goes; refused only when the public search cannot be built on a key
// that is there.
asio::awaitable<std::expected<LeadSearchFallback, WorkFailureV1>> choose_lead_search_fallback(std::array<app::work_models::RoleRoute, 3> routes,
                                                                core::ids::ProfileId profile,
                                                                LeadSearchSources sources);

}  // namespace nomvel::desktop
