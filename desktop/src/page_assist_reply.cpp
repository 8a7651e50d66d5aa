/*
 * Builds the page assistant's reply model from a profile's routed work model. The profile text is
 * parsed to an id, the id is resolved to a route for the Page role, and the entry's limits and
 * capabilities are copied next to a stream that runs turns over that route. The tag of each
 * finished turn goes back to the work models through a callback, so `models` must outlive the
 * reply model as well as the coroutine.
 */
#include "nomvel/desktop/page_assist_reply.hpp"

#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/app/work_models/models_state.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::desktop {

namespace {

namespace pt = agentic::provider_transport;

class PageAssistRouteStream final : public PageAssistModelStream {
 public:
  PageAssistRouteStream(pt::LeadProviderClient route, std::function<void(std::uint8_t)> record)
      : route_(std::move(route)), record_(std::move(record)) {}
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest request, pt::LeadStreamObserver observer) override {
    // Running a turn consumes its client, so a copy is passed on and `route_` stays whole for the
    // next turn.
    pt::LeadProviderClient client = route_;
    client.price.reset();
    pt::LeadTurnOptions options;
    options.retry = false;
    pt::LeadTurnResult result = co_await pt::run_lead_turn(std::move(client), std::move(request), std::move(observer),
                                                           std::move(options));
    // This reads a member after the await, so the stream object must live until the turn has
    // finished. An empty callback is skipped.
    if (record_) record_(result ? pt::kLeadTurnSucceeded : pt::lead_failure_tag(result.error()));
    co_return result;
  }

 private:
  pt::LeadProviderClient route_;
  std::function<void(std::uint8_t)> record_;
};

}  // namespace

std::shared_ptr<PageAssistModelStream> page_assist_lead_stream(pt::LeadProviderClient route,
                                                               std::function<void(std::uint8_t)> record) {
  return std::make_shared<PageAssistRouteStream>(std::move(route), std::move(record));
}

PageAssistReplyModel page_assist_route_model(const core::work::model::WorkModelEntry& entry,
                                             pt::LeadProviderClient route,
                                             std::function<void(std::uint8_t outcome)> record) {
  PageAssistReplyModel model;
  model.provider = entry.model.provider;
  model.wire = entry.model.wire;
  model.model = entry.model.model;
  model.display_name = entry.display_name;
  model.output_limit = entry.max_output;
  model.tools = entry.supports.tools;
  model.vision = entry.supports.vision;
  model.takes_effort = entry.supports.reasoning;
  model.price = entry.price;
  model.stream = page_assist_lead_stream(std::move(route), std::move(record));
  return model;
}

asio::awaitable<PageAssistModelFor> page_assist_work_model(app::work_models::WorkModels& models, std::string profile) {
  const auto id = core::ids::ProfileId::read_text(profile);
  // Profile text that is no valid id fails before any lookup and reports the same kind as a
  // missing key.
  if (!id) co_return std::unexpected(pt::lead_failure(pt::LeadModelFailureKind::MissingKey));
  auto routed = co_await app::work_models::model_route_for_role(models, *id, core::work::model::WorkModelRole::Page);
  if (!routed) {
    co_return std::unexpected(pt::lead_failure(routed.error() == app::work_models::kModelsKeyMissing
                                                   ? pt::LeadModelFailureKind::MissingKey
                                                   : pt::LeadModelFailureKind::BadRequest));
  }
  // The callback needs its own copy, taken first because the next statement moves `routed->route`
  // away and the order in which arguments are evaluated is not fixed.
  const app::work_models::ModelRoute route = routed->route;
  co_return page_assist_route_model(routed->model, std::move(routed->route), [&models, route](std::uint8_t outcome) {
    app::work_models::record_route_outcome(models, route, outcome);
  });
}

}  // namespace nomvel::desktop
