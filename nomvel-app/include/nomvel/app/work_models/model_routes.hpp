#pragma once
// The route to one chosen model: its endpoint, its price, where the transport gets the provider's key, and the
// recording of every call's outcome into the provider's key mark and fault; and a provider's listing asked with
// the catalogue's prices.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/app/work_models/catalogue.hpp"

namespace nomvel::app::work_models {

using ModelRoute = agentic::provider_transport::LeadProviderClient;

// What a compatible endpoint is sent when no key is stored: a local model server need not check keys. Never logged.
inline constexpr std::string_view kCompatiblePlaceholderKey = "nokeys";

// 10,000 for openai and anthropic, 14,000 for google, 0 for every other provider.
std::uint32_t provider_route_number(ProviderKind provider);

// 2 for compatible without a base, the endpoint parser's code, or 7 when the endpoint's wire is not the entry's.
std::expected<ModelRoute, std::uint8_t> route_for_model(const LockedModels& locked, const WorkModelEntry& model);

// The provider's stored key as it is now, for calls made outside a model route (a voice take's transcription): a
// key stored or cleared since answers none, and a refusal marks the key invalid.
std::shared_ptr<agentic::provider_transport::LeadKeySource> provider_key_source(WorkModels& models,
                                                                                ProviderKind provider);

// After each call through a route: a success (`kLeadTurnSucceeded`) marks the key valid and clears the fault; a
// failure tag records its fault (3 also marks the key invalid); nothing once the route's key was replaced. A route
// opened by `route_for_model` does this itself through its `record_outcome`.
void record_route_outcome(WorkModels& models, const ModelRoute& route, std::uint8_t outcome);

struct RoleRoute {
  WorkModelEntry model;
  ModelRoute route;
};
// Refreshes the key states, then the role's effective model and its route; 2 when no model resolves, else the
// route's code.
asio::awaitable<std::expected<RoleRoute, std::uint8_t>> model_route_for_role(WorkModels& models,
                                                                             core::ids::ProfileId profile,
                                                                             WorkModelRole role);

// The provider's listing with its key, priced from the catalogue, and recorded; the listing and the key state after.
// The check is the one the key was read under: a key replaced or cleared while the provider answered keeps what it
// had. None records against the key current when the answer comes (a key about to be stored).
struct ListingRecorded {
  agentic::provider_transport::ModelListingOutcome listing;
  WorkKeyStateV1 key = WorkKeyStateV1::Missing;
};
asio::awaitable<ListingRecorded> list_and_record_models(WorkModels& models,
                                                        agentic::provider_transport::ProviderEndpoint endpoint,
                                                        agentic::provider_transport::SharedProviderKey key,
                                                        std::shared_ptr<const KeyCheck> check);

}  // namespace nomvel::app::work_models
