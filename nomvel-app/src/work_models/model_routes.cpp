#include "nomvel/app/work_models/model_routes.hpp"

#include <utility>

namespace nomvel::app::work_models {

namespace transport = agentic::provider_transport;

namespace {

// The key of the route's provider as it was when the route was opened: a key stored or cleared since answers none.
class RoutesKeySource final : public transport::LeadKeySource {
 public:
  RoutesKeySource(WorkModels& models, ProviderKind provider, std::uint64_t identity)
      : models_(models), provider_(provider), identity_(identity) {}

  asio::awaitable<std::expected<transport::SharedProviderKey, transport::LeadModelFailure>> key() override {
    auto check = std::make_shared<const KeyCheck>(KeyCheck{provider_, identity_});
    auto read = co_await read_provider_key(models_, provider_, std::move(check));
    if (read.outcome == kModelsDone) co_return std::move(read.key);
    if (provider_ == ProviderKind::Compatible && read.outcome == kModelsKeyMissing && !read.fault) {
      co_return std::make_shared<const platform::SecretText>(platform::SecretText::copy_of(kCompatiblePlaceholderKey));
    }
    co_return std::unexpected(transport::lead_failure(transport::LeadModelFailureKind::MissingKey));
  }

  void refused() override {
    record_key_outcome(models_, provider_, identity_, kKeyMarkInvalid, ModelProviderFault::KeyRefused);
  }

 private:
  WorkModels& models_;
  ProviderKind provider_;
  std::uint64_t identity_;
};

// What a call through the route of the provider's key `identity` said of that key and of the provider.
void routes_record_outcome(WorkModels& models, ProviderKind provider, std::uint64_t identity, std::uint8_t outcome) {
  if (static_cast<std::uint8_t>(provider) > static_cast<std::uint8_t>(ProviderKind::Compatible)) return;
  std::uint8_t mark = kKeyMarkUnchanged;
  std::optional<ModelProviderFault> fault;
  switch (outcome) {
    case transport::kLeadTurnSucceeded:
      mark = kKeyMarkValid;
      break;
    case 3:
      mark = kKeyMarkInvalid;
      fault = ModelProviderFault::KeyRefused;
      break;
    case 0:
    case 1:
    case 4:
      fault = ModelProviderFault::RateLimited;
      break;
    case 5:
      fault = ModelProviderFault::ProviderDown;
      break;
    case 7:
    case 9:
      fault = ModelProviderFault::Request;
      break;
    case 8:
      fault = ModelProviderFault::Unreachable;
      break;
    case 11:
      fault = ModelProviderFault::Billing;
      break;
    default:
      return;  // a missing key, a context too long, a cancelled turn: nothing about the key
  }
  record_key_outcome(models, provider, identity, mark, fault);
}

}  // namespace

std::uint32_t provider_route_number(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::OpenAi:
    case ProviderKind::Anthropic: return 10'000;
    case ProviderKind::Google: return 14'000;
    default: return 0;
  }
}

std::expected<ModelRoute, std::uint8_t> route_for_model(const LockedModels& locked, const WorkModelEntry& model) {
  WorkModels& models = locked.models();
  const ProviderKind provider = model.model.provider;
  std::expected<transport::ProviderEndpoint, transport::LeadModelFailure> endpoint =
      std::unexpected(transport::lead_failure(transport::LeadModelFailureKind::BadRequest));
  std::string base_url;
  if (provider == ProviderKind::Compatible) {
    const auto base = compatible_base(models);
    if (!base) return std::unexpected(kModelsKeyMissing);
    endpoint = transport::parse_compatible_endpoint(*base);
    base_url = *base;
  } else {
    endpoint = transport::provider_base_url(provider);
    if (endpoint) base_url = std::string(endpoint->base.href());
  }
  if (!endpoint) return std::unexpected(transport::lead_failure_tag(endpoint.error()));
  if (endpoint->family != model.model.wire) return std::unexpected(kModelsInvalid);
  const std::uint64_t identity = provider_key_handle_id(locked, provider);
  const auto& handles = locked.state().key_handles;
  const auto handle = handles.find(provider);
  return ModelRoute{.price = model.price,
                    .base_url = std::move(base_url),
                    .endpoint = std::move(*endpoint),
                    .keys = std::make_shared<RoutesKeySource>(models, provider, identity),
                    .web_search_price = 0,
                    .reasoning = model.supports.reasoning,
                    .provider_number = provider_route_number(provider),
                    .key_handle = handle == handles.end() ? nullptr : handle->second,
                    .record_outcome = [&models, provider, identity](std::uint8_t outcome) {
                      routes_record_outcome(models, provider, identity, outcome);
                    }};
}

std::shared_ptr<transport::LeadKeySource> provider_key_source(WorkModels& models, ProviderKind provider) {
  const std::uint64_t identity = provider_key_handle_id(models.lock_state(), provider);
  return std::make_shared<RoutesKeySource>(models, provider, identity);
}

void record_route_outcome(WorkModels& models, const ModelRoute& route, std::uint8_t outcome) {
  routes_record_outcome(models, route.endpoint.kind, route.key_handle ? route.key_handle->identity : 0, outcome);
}

asio::awaitable<std::expected<RoleRoute, std::uint8_t>> model_route_for_role(WorkModels& models,
                                                                             core::ids::ProfileId profile,
                                                                             WorkModelRole role) {
  co_await refresh_provider_key_states(models);
  const auto locked = models.lock_state();
  auto model = effective_model_for_role(locked, profile, role);
  if (!model) co_return std::unexpected(kModelsKeyMissing);
  auto route = route_for_model(locked, *model);
  if (!route) co_return std::unexpected(route.error());
  co_return RoleRoute{std::move(*model), std::move(*route)};
}

asio::awaitable<ListingRecorded> list_and_record_models(WorkModels& models, transport::ProviderEndpoint endpoint,
                                                        transport::SharedProviderKey key,
                                                        std::shared_ptr<const KeyCheck> check) {
  const ProviderKind provider = endpoint.kind;
  transport::ListingProvider listing{
      .endpoint = std::move(endpoint), .key = std::move(key), .builtin_price = builtin_model_price, .client = nullptr};
  ListingRecorded recorded{co_await transport::list_provider_models(std::move(listing)), WorkKeyStateV1::Missing};
  recorded.key = record_listing_result(models, provider, recorded.listing,
                                       check ? std::optional<std::uint64_t>(check->identity) : std::nullopt);
  co_return recorded;
}

}  // namespace nomvel::app::work_models
