/*
 * Picks the model-side web search that backs a run's lead and logs the choice.
 * choose_lead_search_fallback drives it: choose_model_search tries three cases in turn, free
 * routes that get no backend, a route whose own model is admitted for native search, and then the
 * stored OpenAI key, which is read on a blocking job and built into a public search backend. The
 * first case that fits ends the choice, so the key is not read when an earlier one matched. The
 * browser engine setting is read last and here serves the log line alone.
 */
#include "nomvel/desktop/work_lead_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "nomvel/agentic/agent_work_journal/pricing.hpp"
#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/agentic/provider_transport/decision/search.hpp"
#include "nomvel/agentic/provider_transport/decision/typed.hpp"
#include "nomvel/agentic/provider_transport/decision_client.hpp"
#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "nomvel/agentic/provider_transport/native_search.hpp"
#include "nomvel/agentic/provider_transport/planning_call.hpp"
#include "nomvel/agentic/provider_transport/public_search.hpp"
#include "nomvel/agentic/provider_transport/service_keys.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/desktop/command_future.hpp"

namespace nomvel::desktop {

namespace {

namespace transport = agentic::provider_transport;
using app::work_models::RoleRoute;

// The amounts are added because one token limit has to pay for the service's input and output and
// for the model's own output; raising one of them can stop the build until the limit follows.
static_assert(kSearchDecisionLimits.model_tokens >=
                  transport::kDecisionServiceInputUnits + transport::kDecisionServiceOutputUnits +
                      kPublicSearchMaxOutput,
              "a search decision must leave the service its reservation and the model its output");
// The cost limit has to cover what the service reserves, so a higher reservation may need a higher
// limit in the same change.
static_assert(kSearchDecisionLimits.cost_micro_usd >= transport::kDecisionServiceReservedCost);

// Light, lead, then page: the cheapest route that can search searches.
constexpr std::array<std::uint8_t, 3> kNativeSearchOrder = {2, 0, 1};

// Names a key fault for the credential log line. A missing key gives "none", so available=false
// with fault=none reads as no key stored, while the other names mean that the key could not be
// read or used.
std::string_view lead_search_key_fault(transport::ProviderKeyError error) {
  switch (error) {
    case transport::ProviderKeyError::Missing: return "none";
    case transport::ProviderKeyError::StoreFailed: return "StoreFailed";
    case transport::ProviderKeyError::Unusable: return "Unusable";
    case transport::ProviderKeyError::StoreBusy: return "StoreBusy";
  }
  // Reached for a value outside the named enumerators, which an enum can still hold.
  return "StoreFailed";
}

// The public search's key: the one read as the run started, for every call of the run.
class PublicSearchKey final : public transport::LeadKeySource {
 public:
  explicit PublicSearchKey(std::shared_ptr<const platform::SecretText> key) : key_(std::move(key)) {}
  asio::awaitable<std::expected<transport::SharedProviderKey, transport::LeadModelFailure>> key() override {
    co_return key_;
  }
  // Nothing is dropped or read again when the key is refused, so the next key() call hands out the
  // same pointer.
  void refused() override {}

 private:
  std::shared_ptr<const platform::SecretText> key_;
};

}  // namespace

// Builds the backend from a key that was already read. The endpoint addresses, the model's route
// and its call limits can each fail, and each ends in Unavailable, so the caller cannot tell which
// one it was. Decisions are optional: without them the backend gets a null judgements pointer.
std::expected<std::shared_ptr<transport::WorkSearchBackend>, WorkFailureV1> public_search_backend(
    std::shared_ptr<const platform::SecretText> key, const std::optional<RunDecisionLayer>& decisions,
    const transport::AgentClientBuild& build) {
  if (!key) return std::unexpected(WorkFailureV1::Unavailable);
  auto made = build ? transport::provider_endpoint_urls(kPublicSearchTransport, transport::AgentEndpointTable{}, build)
                    : transport::provider_endpoint_urls(kPublicSearchTransport);
  if (!made) return std::unexpected(WorkFailureV1::Unavailable);
  auto route_transport = std::make_shared<transport::AgentProviderTransport>(std::move(*made));
  auto route = transport::process_builtin_routes().lead_model_route(kPublicSearchModel, kPublicSearchMaxOutput);
  if (!route) return std::unexpected(WorkFailureV1::Unavailable);
  auto limited = transport::validate_lead_call_limits(*route, transport::kLeadCallMaxInputTokens,
                                                      transport::kLeadCallMaxCost);
  if (!limited) return std::unexpected(WorkFailureV1::Unavailable);

  std::shared_ptr<transport::SearchDecisionOperations> judgements;
  if (decisions) {
    auto context = std::make_shared<transport::DecisionContext>();
    // The service is set only if the layer has one. The model backend below is set either way, so
    // a layer without a service still leaves the judgements a model to ask.
    if (decisions->service) context->service = *decisions->service;
    // The key is copied here, not moved, because the services below still need it. The transport
    // is shared as well, so decisions and searches go through one object.
    context->model = transport::DecisionModelBackend{*limited, transport::typed_decision_request_builder(*limited),
                                                     route_transport, key};
    judgements = std::make_shared<transport::DecisionSearchJudgements>(
        transport::SearchDecisionSetup{std::move(context), kSearchDecisionLimits, kSearchDecisionWithin});
  }
  transport::PublicSearchServices services{route_transport, *route, std::make_shared<PublicSearchKey>(std::move(key)),
                                           std::make_shared<const transport::ResponsesModelSearchHelpers>(),
                                           std::move(judgements), nullptr};
  return std::make_shared<transport::PublicSearchBackend>(std::move(services));
}

std::shared_ptr<transport::WorkSearchBackend> native_search_backend(const RoleRoute& route) {
  return std::make_shared<transport::NativeSearchBackend>(
      transport::NativeSearchClient{route.route, route.model.model.model},
      std::make_shared<const transport::ResponsesModelSearchHelpers>());
}

// The test is on endpoint kind and price, not on the address: each route gives whether its
// endpoint is Compatible and what its model costs, and routes_are_free judges the three together.
bool lead_routes_local(const std::array<RoleRoute, 3>& routes) {
  std::array<app::work_lead::RunRoutePrice, 3> prices;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    prices[i] = {routes[i].route.endpoint.kind == transport::ProviderKind::Compatible, routes[i].model.price};
  }
  return app::work_lead::routes_are_free(prices);
}

// Returns an index into routes, not a rank in the order tried. With the order 2, 0, 1, if the
// model at 2 is turned down and the one at 0 is admitted, the result is 0 and the model at 1 is
// not looked at. Since 0 is a valid index, callers must test the optional and not the number.
std::optional<std::uint8_t> native_search_route(const std::array<RoleRoute, 3>& routes,
                                                const std::function<void(std::string_view)>& log) {
  for (const std::uint8_t role : kNativeSearchOrder) {
    const auto& model = routes[role].model;
    const agentic::agent_work_journal::LeadRouteSettings settings{.usable = true,
                                                                  .compatible_endpoint = false,
                                                                  .native_web_search = model.supports.native_search,
                                                                  .model_name = model.model.model,
                                                                  .prices = std::nullopt,
                                                                  .output_token_limit = 0,
                                                                  .context_token_limit = 0};
    if (agentic::agent_work_journal::admit_native_search_model(settings, log)) return role;
  }
  return std::nullopt;
}

namespace {

std::string_view lead_search_fallback_name(LeadSearchFallbackKind kind) {
  switch (kind) {
    case LeadSearchFallbackKind::None:
      return "none";
    case LeadSearchFallbackKind::Native:
      return "native";
    case LeadSearchFallbackKind::OpenAi:
      return "openai";
  }
  return "none";
}

// The one failure it returns is a public backend that cannot be built after the key was found; a
// missing or unreadable key gives back a fallback with no backend. The arguments are taken by
// value because the coroutine suspends and has to own what it uses afterwards.
asio::awaitable<std::expected<LeadSearchFallback, WorkFailureV1>> choose_model_search(std::array<RoleRoute, 3> routes,
                                                                                      core::ids::ProfileId profile,
                                                                                      LeadSearchSources sources) {
  LeadSearchFallback fallback;
  if (lead_routes_local(routes)) {
    fallback.all_routes_local = true;
    co_return fallback;
  }
  if (const auto native = native_search_route(routes, base::write_work_diagnostic)) {
    fallback.kind = LeadSearchFallbackKind::Native;
    fallback.native_route = *native;
    fallback.backend = native_search_backend(routes[*native]);
    co_return fallback;
  }
  const auto asked = sources.clock->now();
  base::write_work_diagnostic("work: phase=credential state=requested");
  // The job captures its own copies of the two pointers, since it runs outside this coroutine. The
  // result is nested: the outer one says whether the job came back, the inner one whether the key
  // was read.
  auto read = co_await run_blocking_job([credentials = sources.credentials, clock = sources.clock]()
                                            -> std::expected<platform::SecretText, transport::ProviderKeyError> {
    if (!credentials) return std::unexpected(transport::ProviderKeyError::StoreFailed);
    return transport::load_agent_openai_key(*credentials, *clock);
  });
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(sources.clock->now() - asked);
  const bool available = read && *read;
  // The outer result is tested first because read->error() may be asked only when the job returned
  // and its inner result is an error. A job that did not return is logged as Join.
  const std::string_view fault = !read ? "Join" : available ? "none" : lead_search_key_fault(read->error());
  base::write_work_diagnostic(fmt::format("work: phase=credential available={} fault={} elapsed_ms={}", available,
                                          fault, elapsed.count()));
  if (!available) co_return fallback;
  fallback.kind = LeadSearchFallbackKind::OpenAi;
  fallback.openai_key = std::make_shared<const platform::SecretText>(std::move(**read));
  // Moving the callback out empties just that member, so sources.build is still good for the
  // backend below.
  fallback.decisions = co_await prepare_run_decision_layer(RunDecisionSources{
      sources.store, sources.credentials, profile, kPublicSearchTransport, sources.build,
      std::move(sources.decision_presence_changed)});
  auto backend = public_search_backend(fallback.openai_key, fallback.decisions, sources.build);
  if (!backend) co_return std::unexpected(backend.error());
  fallback.backend = std::move(*backend);
  base::write_work_diagnostic("work: phase=lead state=search provider=openai");
  co_return fallback;
}

}  // namespace

// An absent engine and a stored one that does not parse both end as DuckDuckGo, the first through
// the default id and the second through the later value_or. A null store returns the setting as
// constructed, with nothing read.
LeadSearchEngineSetting lead_search_engine_setting(app::AppStorePort* store) {
  LeadSearchEngineSetting setting;
  if (store == nullptr) return setting;
  const auto engine = store->read_application_setting(core::setting_key::kSearchEngine);
  setting.engine = core::search::parse_search_engine_id(engine.value_or("duckduckgo"))
                       .value_or(core::search::SearchEngine::DuckDuckGo);
  setting.custom_template = store->read_application_setting(core::setting_key::kSearchCustomUrl).value_or("");
  return setting;
}

// With no browser backend but a native or openai fallback, nothing is written here; backend=none
// is logged when both are lacking.
void log_lead_search_backend(const LeadSearchEngineSetting& setting, LeadSearchFallbackKind fallback) {
  if (transport::browser_search_backend(setting.engine, setting.custom_template)) {
    base::write_work_diagnostic(fmt::format("work: phase=lead state=search backend=browser engine={} fallback={}",
                                            core::search::search_engine_id(setting.engine),
                                            lead_search_fallback_name(fallback)));
  } else if (fallback == LeadSearchFallbackKind::None) {
    base::write_work_diagnostic("work: phase=lead state=search backend=none");
  }
}

asio::awaitable<std::expected<LeadSearchFallback, WorkFailureV1>> choose_lead_search_fallback(
    std::array<RoleRoute, 3> routes, core::ids::ProfileId profile, LeadSearchSources sources) {
  // Copied before sources is moved into the call below, as the settings job still needs the store.
  const std::shared_ptr<app::AppStorePort> store = sources.store;
  auto chosen = co_await choose_model_search(std::move(routes), profile, std::move(sources));
  if (!chosen) co_return chosen;
  // Read once the fallback is known; a settings reader that is gone leaves the engine unset.
  const auto setting = co_await run_blocking_job([store] { return lead_search_engine_setting(store.get()); });
  // value_or covers a job that gave no result: the log then works from a default setting, and the
  // chosen fallback is returned all the same.
  log_lead_search_backend(setting.value_or(LeadSearchEngineSetting{}), chosen->kind);
  co_return chosen;
}

}  // namespace nomvel::desktop
