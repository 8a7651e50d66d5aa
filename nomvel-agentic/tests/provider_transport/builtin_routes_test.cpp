/*
 * Checks how built-in model routes are made: a spec becomes a handle holding a priced offer, and
 * the handle is opened into a route with an output limit. BuiltinRoutes keeps a built handle, or
 * the failure to build one, in a cell for later calls, while the search model's route is built
 * anew each time. FaultyRouteRules passes calls on to the real rules but adds faults and counts
 * builds, which tells a shared handle from a fresh one. ScriptedDiscovery stands in for run
 * manifest discovery, which is asked again without a route when it hands the request back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/builtin_routes.hpp"

namespace builtin_routes_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::agentic::provider_transport::RunManifest;  // the observation layer has a run manifest of its own

namespace ap = nomvel::agentic::agent_protocol;

// The agent protocol's rules, with the faults a test injects and a count of the offers built (one per handle build).
class FaultyRouteRules final : public AgentRouteRules {
 public:
  std::expected<std::shared_ptr<const ap::ModelOffer>, ap::PricingRefused> pricing_schedule_identity(
      std::string model_id, std::vector<std::string> accepted_model_ids, std::uint8_t reasoning,
      std::string owner_text, ap::OfferWindow window, ap::OfferPrices prices) const override {
    // The count goes up before the fault is applied, so failed builds are counted too and a test
    // can see that one isn't tried again.
    ++builds;
    // Long enough that concurrent first users arrive while the one build is still running.
    if (slow_build) std::this_thread::sleep_for(20ms);
    if (refuse_schedule) return std::unexpected(ap::PricingRefused{});
    return AgentRouteRules::pricing_schedule_identity(std::move(model_id), std::move(accepted_model_ids), reasoning,
                                                      std::move(owner_text), window, prices);
  }
  std::expected<ap::ModelRoute, ap::RouteCode> open_model_route(const std::shared_ptr<const ap::ModelOffer>& offer,
                                                                std::uint32_t max_output_tokens) const override {
    // This fault acts after the handle is built, so a test can refuse an opening while the cell
    // behind it stays good.
    if (open_refusal) return std::unexpected(*open_refusal);
    return AgentRouteRules::open_model_route(offer, max_output_tokens);
  }

  // Mutable because the rules' methods are const, and atomic because several threads may get here
  // at once if a cell fails to hold them back.
  mutable std::atomic<int> builds{0};
  bool slow_build = false;
  bool refuse_schedule = false;
  std::optional<ap::RouteCode> open_refusal;
};

TEST(BuiltinRouteSpecs, TheFourSpecificationsAndTheDefaults) {
  struct Expected {
    const BuiltinRouteSpec& spec;
    std::string_view model, api_model, schedule;
    std::uint64_t stamp;
    std::uint32_t from, to;
    std::uint64_t input, cached, write, output;
    std::optional<ReasoningEffort> effort;
  };
  // The search spec is the odd one out: its API model differs from its model id, it has no effort,
  // and its window ends at 139,264 tokens instead of 272,000.
  const Expected table[] = {
      {kGpt56LunaSpec, "gpt-5.6-luna", "gpt-5.6-luna", "openai:gpt-5.6-luna:v1", 20'260'904, 1, 272'000, 200'000,
       20'000, 250'000, 1'200'000, ReasoningEffort::Medium},
      {kGpt6LunaSpec, "gpt-6-luna", "gpt-6-luna", "openai:gpt-6-luna:v1", 20'260'923, 1, 272'000, 100'000, 10'000,
       125'000, 500'000, ReasoningEffort::Medium},
      {kGpt56TerraSpec, "gpt-5.6-terra", "gpt-5.6-terra", "openai:gpt-5.6-terra:v1", 20'260'730, 1, 272'000,
       2'000'000, 200'000, 2'500'000, 12'000'000, ReasoningEffort::Medium},
      {kGpt41MiniSearchSpec, "gpt-4.1-mini", "gpt-4.1-mini-2025-04-14", "openai:gpt-4.1-mini:search-v1", 20'260'913,
       1, 139'264, 400'000, 100'000, 400'000, 1'600'000, std::nullopt},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.model);
    EXPECT_EQ(e.spec.model_id, e.model);
    EXPECT_EQ(e.spec.api_model_id, e.api_model);
    EXPECT_EQ(e.spec.schedule_id, e.schedule);
    EXPECT_EQ(e.spec.schedule_stamp, e.stamp);
    EXPECT_EQ(e.spec.tier_from, e.from);
    EXPECT_EQ(e.spec.tier_to, e.to);
    EXPECT_EQ(e.spec.input_price, e.input);
    EXPECT_EQ(e.spec.cached_input_price, e.cached);
    EXPECT_EQ(e.spec.cache_write_price, e.write);
    EXPECT_EQ(e.spec.output_price, e.output);
    EXPECT_EQ(e.spec.default_effort, e.effort);
    EXPECT_TRUE(builtin_provider_from_spec(agent_route_rules(), e.spec)) << "every built-in spec builds";
  }
  // Every built-in route is opened with these, the largest response body first.
  EXPECT_EQ(builtin_route_gpt6_luna(8'192)->reply_limits,
            (ap::TurnStreamLimits{.max_stream_bytes = 1'048'576,
                                  .max_events = 2'048,
                                  .max_text_bytes = 32'768,
                                  .max_argument_bytes = 16'384,
                                  .max_function_calls = 1}));
}

TEST(BuiltinProviderFromSpec, EachFieldIsCheckedInOrder) {
  struct Case {
    std::string_view name;
    void (*alter)(BuiltinRouteSpec&);
    RouteRefusal refusal;
    bool refuse_schedule = false;
  };
  // Each case but the last spoils one field of a valid spec, so the refusal can be traced to that
  // field. A tier start of 272,001 against an end of 272,000 keeps both under the 10,000,000
  // bound, so only their order is wrong. The last case leaves the spec alone and lets the rules
  // refuse it.
  const Case cases[] = {
      {"model id with a scheme", [](BuiltinRouteSpec& s) { s.model_id = "a://b"; }, RouteRefusal::ModelId},
      {"API model id with a space", [](BuiltinRouteSpec& s) { s.api_model_id = "gpt 4"; }, RouteRefusal::ModelId},
      {"schedule id with a space", [](BuiltinRouteSpec& s) { s.schedule_id = "openai:gpt 6"; },
       RouteRefusal::ScheduleId},
      {"stamp 0", [](BuiltinRouteSpec& s) { s.schedule_stamp = 0; }, RouteRefusal::ScheduleStamp},
      {"tier from 0", [](BuiltinRouteSpec& s) { s.tier_from = 0; }, RouteRefusal::TierRange},
      {"tier from above to", [](BuiltinRouteSpec& s) { s.tier_from = s.tier_to + 1; }, RouteRefusal::TierRange},
      {"tier to 10,000,001", [](BuiltinRouteSpec& s) { s.tier_to = 10'000'001; }, RouteRefusal::TierRange},
      {"input price 0", [](BuiltinRouteSpec& s) { s.input_price = 0; }, RouteRefusal::Price},
      {"cached price 0", [](BuiltinRouteSpec& s) { s.cached_input_price = 0; }, RouteRefusal::Price},
      {"write price too large", [](BuiltinRouteSpec& s) { s.cache_write_price = 100'000'000'000'001; },
       RouteRefusal::Price},
      {"output price too large", [](BuiltinRouteSpec& s) { s.output_price = 100'000'000'000'001; },
       RouteRefusal::Price},
      {"schedule refused by validation", [](BuiltinRouteSpec&) {}, RouteRefusal::ScheduleRefused, true},
  };
  for (const Case& c : cases) {
    FaultyRouteRules rules;
    rules.refuse_schedule = c.refuse_schedule;
    BuiltinRouteSpec spec = kGpt56LunaSpec;
    c.alter(spec);
    const auto handle = builtin_provider_from_spec(rules, spec);
    ASSERT_FALSE(handle) << c.name;
    EXPECT_EQ(handle.error(), c.refusal) << c.name;
  }

  // Both upper bounds are inclusive: a tier end of 10,000,000 and a price of 100,000,000,000,000
  // build, while one more of either is refused in the table above.
  BuiltinRouteSpec widest = kGpt56LunaSpec;
  widest.tier_to = 10'000'000;
  widest.output_price = 100'000'000'000'000;
  EXPECT_TRUE(builtin_provider_from_spec(agent_route_rules(), widest)) << "the bounds themselves pass";

  const auto handle = builtin_provider_from_spec(agent_route_rules(), kGpt41MiniSearchSpec);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->model_id, "gpt-4.1-mini");
  EXPECT_EQ(handle->api_model_id, "gpt-4.1-mini-2025-04-14");
  const ap::ModelOffer& offer = *handle->offer;
  EXPECT_EQ(offer.model_id, "gpt-4.1-mini-2025-04-14") << "the offer asks for the API model";
  // Where the two ids differ, both are accepted, and the comparison depends on their order: the
  // model id first, then the API model.
  EXPECT_EQ(offer.accepted_model_ids, (std::vector<std::string>{"gpt-4.1-mini", "gpt-4.1-mini-2025-04-14"}));
  EXPECT_EQ(offer.owner_text, "openai:gpt-4.1-mini:search-v1");
  // The window holds the spec's stamp, tier start and tier end, in that order.
  EXPECT_EQ(offer.window, (ap::OfferWindow{20'260'913, 1, 139'264}));
  EXPECT_EQ(offer.prices, (ap::OfferPrices{400'000, 100'000, 400'000, 1'600'000}));
  EXPECT_EQ(offer.wire_family, ap::WireFamily::Responses);
  EXPECT_EQ(offer.service_tier, ap::ServiceTier::Default);
  EXPECT_EQ(offer.reasoning, 0) << "no effort";
  EXPECT_EQ(builtin_provider_from_spec(agent_route_rules(), kGpt6LunaSpec)->offer->accepted_model_ids,
            (std::vector<std::string>{"gpt-6-luna"}))
      << "one identifier when the two are the same";
}

TEST(AgentRouteRules, TheRulesTheBuiltinRoutesCall) {
  const AgentRouteRules& rules = agent_route_rules();
  const std::pair<std::string, bool> ids[] = {
      {"gpt-6-luna", true},          {"openai:gpt-4.1-mini:search-v1", true},
      {"A_z.0-9:", true},            {std::string(96, 'm'), true},
      {std::string(97, 'm'), false}, {"", false},
      {"a://b", false},              {"a:b", true},
      {"gpt/6", false},              {"gpt\xc3\xa9", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(rules.validate_model_id_text(id), valid) << id;

  // The identity names the schedule: its stamp, its id and the effort each change it.
  const auto identity = [&](void (*alter)(BuiltinRouteSpec&)) {
    // A fresh copy each time keeps one alteration out of the next. The digest is returned by value
    // because the handle it comes from is a temporary.
    BuiltinRouteSpec spec = kGpt56LunaSpec;
    alter(spec);
    return builtin_provider_from_spec(rules, spec)->offer->identity_digest;
  };
  const auto base = identity([](BuiltinRouteSpec&) {});
  // Two builds of an unchanged spec have to agree first, or the differences below would prove
  // nothing.
  EXPECT_EQ(base, identity([](BuiltinRouteSpec&) {}));
  EXPECT_NE(base, identity([](BuiltinRouteSpec& s) { s.schedule_stamp += 1; })) << "the stamp";
  EXPECT_NE(base, identity([](BuiltinRouteSpec& s) { s.schedule_id = "openai:gpt-5.6-luna:v2"; })) << "the id";
  EXPECT_NE(base, identity([](BuiltinRouteSpec& s) { s.default_effort = ReasoningEffort::Low; })) << "the effort";
  EXPECT_NE(base, identity([](BuiltinRouteSpec& s) { s.default_effort.reset(); })) << "no effort";

  // Building and opening have separate bounds. A window of 272,001 tokens is far below the
  // 10,000,000 a spec may name, so the handle builds and the refusal comes only at opening.
  BuiltinRouteSpec wide = kGpt56LunaSpec;
  wide.tier_to = 272'001;
  const auto too_wide = builtin_provider_from_spec(rules, wide);
  ASSERT_TRUE(too_wide);
  EXPECT_EQ(rules.open_model_route(too_wide->offer, 100).error(), ap::RouteCode::Offer);
  const auto handle = builtin_provider_from_spec(rules, kGpt56LunaSpec);
  ASSERT_TRUE(handle);
  // The rules themselves take output limits up to 10,000,000, far more than the 128,000 that the
  // BuiltinRoutes getters allow.
  EXPECT_EQ(rules.open_model_route(handle->offer, 0).error(), ap::RouteCode::OutputLimit);
  EXPECT_EQ(rules.open_model_route(handle->offer, 10'000'001).error(), ap::RouteCode::OutputLimit);
  EXPECT_TRUE(rules.open_model_route(handle->offer, 10'000'000));

  // A built-in route over a context above 272,000 tokens is refused with 4 by the real rules.
  struct WideRoutes final : AgentRouteRules {
    std::expected<std::shared_ptr<const ap::ModelOffer>, ap::PricingRefused> pricing_schedule_identity(
        std::string model_id, std::vector<std::string> accepted, std::uint8_t reasoning, std::string owner,
        ap::OfferWindow window, ap::OfferPrices prices) const override {
      // The window is widened after the spec's own fields were checked, so the spec is the
      // ordinary one and the refusal comes from opening.
      window.maximum_input_tokens = 272'001;
      return AgentRouteRules::pricing_schedule_identity(std::move(model_id), std::move(accepted), reasoning,
                                                        std::move(owner), window, prices);
    }
  } wide_rules;
  BuiltinRoutes wide_routes(wide_rules);
  EXPECT_EQ(wide_routes.gpt56_luna(100), std::unexpected(RouteRefusal::ProviderUnavailable));
}

TEST(BuiltinRouteGetters, OutputLimitsAndTheOpenedRoute) {
  FaultyRouteRules model;
  BuiltinRoutes routes(model);
  // These are the values just outside the getters' range of 1 to 128,000.
  for (const std::uint32_t limit : {0u, 128'001u}) {
    EXPECT_EQ(routes.gpt6_luna(limit), std::unexpected(RouteRefusal::RequestedOutputLimit)) << limit;
    EXPECT_EQ(routes.gpt6_luna_effort(limit, ReasoningEffort::Low),
              std::unexpected(RouteRefusal::RequestedOutputLimit))
        << limit;
  }
  EXPECT_EQ(model.builds, 0) << "a refused limit does not touch the cell";

  const auto route = routes.gpt6_luna(128'000);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->offer->model_id, "gpt-6-luna");
  EXPECT_EQ(route->output_token_limit, 128'000u);
  EXPECT_EQ(route->reply_limits, ap::kTurnStreamLimits);
  EXPECT_EQ(route->route_mode, 1u) << "opened for agent turns";
  EXPECT_EQ(route->offer->window.maximum_input_tokens, 272'000u);
  EXPECT_EQ(route->offer->reasoning, reasoning_setting(ReasoningEffort::Medium));

  // The limit belongs to the route and not to the cell: 1 and 128,000 tokens open two routes over
  // the same offer, with a single build.
  const auto again = routes.gpt6_luna(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offer.get(), route->offer.get()) << "one handle shared by every route of the cell";
  EXPECT_EQ(model.builds, 1);

  // Each effort is a cell of its own; asking one again builds nothing.
  const auto low = routes.gpt6_luna_effort(4'096, ReasoningEffort::Low);
  const auto high = routes.gpt6_luna_effort(4'096, ReasoningEffort::High);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->offer->reasoning, 1) << "low";
  EXPECT_EQ(high->offer->reasoning, 3) << "high";
  EXPECT_NE(low->offer->identity_digest, high->offer->identity_digest);
  // A new limit with a known effort finds the Low cell, so the count stays at 3: the default, Low
  // and High.
  EXPECT_EQ(routes.gpt6_luna_effort(8'192, ReasoningEffort::Low)->offer.get(), low->offer.get());
  EXPECT_EQ(model.builds, 3);

  // Two models not asked for before bring the count from 3 to 5; the second call for gpt56_terra
  // adds nothing.
  ASSERT_TRUE(routes.gpt56_luna(8'192));
  ASSERT_TRUE(routes.gpt56_terra(8'192));
  EXPECT_EQ(routes.gpt56_terra(8'192)->offer->model_id, "gpt-5.6-terra");
  EXPECT_EQ(model.builds, 5);
}

TEST(BuiltinRouteGetters, SixteenThreadsBuildAFreshCellOnce) {
  FaultyRouteRules model;
  model.slow_build = true;
  BuiltinRoutes routes(model);
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  // Each thread writes its own slot of a vector sized up front, so no lock is needed.
  std::vector<const ap::ModelOffer*> seen(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch releases all 16 threads once the last has arrived. Without it, an early thread
      // could finish the build before the others ask for it.
      start.arrive_and_wait();
      // The limits run from 1,000 to 1,015, one for each thread, yet all have to lead to the same
      // handle.
      const auto route = routes.gpt56_luna(static_cast<std::uint32_t>(1'000 + i));
      seen[i] = route ? route->offer.get() : nullptr;
    });
  }
  // Destroying a jthread joins it, so seen and the count are complete only after this line.
  threads.clear();
  EXPECT_EQ(model.builds, 1);
  for (const ap::ModelOffer* handle : seen) {
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle, seen.front());
  }
}

TEST(BuiltinRouteGetters, AFailedBuildIsFinalAndRouteRefusalsPassThrough) {
  FaultyRouteRules model;
  model.refuse_schedule = true;
  BuiltinRoutes routes(model);
  // The first call builds and fails; the later ones get the refusal stored in the cell.
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(routes.gpt56_terra(4'096), std::unexpected(RouteRefusal::ScheduleRefused)) << call;
  }
  // The rules would now accept the schedule, so a refusal from here on can come only from the
  // cell.
  model.refuse_schedule = false;
  EXPECT_EQ(routes.gpt56_terra(4'096), std::unexpected(RouteRefusal::ScheduleRefused)) << "never built again";
  EXPECT_EQ(model.builds, 1);

  const std::pair<ap::RouteCode, RouteRefusal> refusals[] = {
      {ap::RouteCode::Offer, RouteRefusal::ProviderUnavailable},
      {ap::RouteCode::OutputLimit, RouteRefusal::OutputLimitOutOfRange},
  };
  // A refused opening is translated but not stored. The first pass builds the handle for
  // gpt56_luna and the second finds it there, so the final count is 2: terra's failed build and
  // this one.
  for (const auto& [code, refusal] : refusals) {
    model.open_refusal = code;
    EXPECT_EQ(routes.gpt56_luna(4'096), std::unexpected(refusal));
  }
  // These two checks tie the names to their numbers, so moving the enumerators to other values
  // fails here.
  EXPECT_EQ(RouteRefusal::ProviderUnavailable, RouteRefusal{4});
  EXPECT_EQ(RouteRefusal::OutputLimitOutOfRange, RouteRefusal{5});
  model.open_refusal.reset();
  EXPECT_TRUE(routes.gpt56_luna(4'096)) << "a refused opening leaves the cell's handle";
  EXPECT_EQ(model.builds, 2);
}

TEST(LeadModelRoute, LookupByModelId) {
  struct Case {
    std::string_view model;
    std::uint32_t limit;
    std::optional<RouteRefusal> refusal;  // none: opens
    std::string_view api_model = {};
  };
  // Ids are matched whole and by case, so capitals or a trailing space make a model unknown.
  // gpt-5.6-terra is unknown to this lookup although it has a getter. The limit may be 8,192 but
  // not 8,193, well under the getters' 128,000.
  const Case cases[] = {
      {"gpt-6-luna", 4'096, std::nullopt, "gpt-6-luna"},
      {"gpt-5.6-luna", 8'192, std::nullopt, "gpt-5.6-luna"},
      {"gpt-4.1-mini", 4'096, std::nullopt, "gpt-4.1-mini-2025-04-14"},
      {"gpt-6-luna", 8'193, RouteRefusal::ScheduleId},
      {"gpt-6-luna", 0, RouteRefusal::ScheduleId},
      {"GPT-6-LUNA", 4'096, RouteRefusal::ScheduleStamp},
      {"gpt-6-luna ", 4'096, RouteRefusal::ScheduleStamp},
      {"gpt-5.6-terra", 4'096, RouteRefusal::ScheduleStamp},
      {"", 4'096, RouteRefusal::ScheduleStamp},
  };
  for (const Case& c : cases) {
    FaultyRouteRules model;
    BuiltinRoutes routes(model);
    const auto route = routes.lead_model_route(c.model, c.limit);
    // The lookup shares refusal values with the spec checks but gives them another meaning:
    // ScheduleId goes with a limit out of range, and ScheduleStamp with an unknown model.
    if (c.refusal) {
      EXPECT_EQ(route, std::unexpected(*c.refusal)) << c.model << " " << c.limit;
      continue;
    }
    ASSERT_TRUE(route) << c.model;
    EXPECT_EQ(route->offer->model_id, c.api_model);
    EXPECT_EQ(route->output_token_limit, c.limit);
    EXPECT_EQ(route->reply_limits, ap::kTurnStreamLimits);
  }
  EXPECT_EQ(kLeadOutputLimitRefused, RouteRefusal{13});
  EXPECT_EQ(kLeadUnknownModel, RouteRefusal{14});
  EXPECT_EQ(kLeadRouteUnavailable, RouteRefusal{12});
}

TEST(LeadModelRoute, TheSearchRouteIsBuiltForEachCallAndFailuresAreTwelve) {
  FaultyRouteRules model;
  BuiltinRoutes routes(model);
  // The search model has no cell, so the same request made twice gives two separate offers; a
  // repeated gpt6_luna call would share one.
  const auto first = routes.lead_model_route("gpt-4.1-mini", 4'096);
  const auto second = routes.lead_model_route("gpt-4.1-mini", 4'096);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(model.builds, 2) << "two calls, two builds";
  EXPECT_NE(first->offer.get(), second->offer.get());
  EXPECT_EQ(first->offer->owner_text, "openai:gpt-4.1-mini:search-v1") << "the search schedule's offer";
  EXPECT_EQ(first->offer->window.maximum_input_tokens, 139'264u);
  EXPECT_EQ(first->offer->reasoning, 0) << "no effort";

  // New routes go with the refusing rules, because a cell filled earlier would hide the fault. The
  // search route and the cell routes report a failed build alike, as ModelId.
  for (const std::string_view id : {"gpt-4.1-mini", "gpt-6-luna", "gpt-5.6-luna"}) {
    FaultyRouteRules refusing;
    refusing.refuse_schedule = true;
    BuiltinRoutes failing(refusing);
    EXPECT_EQ(failing.lead_model_route(id, 4'096), std::unexpected(RouteRefusal::ModelId)) << id;
  }
  // A refused opening gives the same ModelId as a failed build, so this lookup doesn't tell which
  // step failed. The getters do: ScheduleRefused for the one, ProviderUnavailable for the other.
  model.open_refusal = ap::RouteCode::Offer;
  EXPECT_EQ(routes.lead_model_route("gpt-4.1-mini", 4'096), std::unexpected(RouteRefusal::ModelId));
  EXPECT_EQ(routes.lead_model_route("gpt-6-luna", 4'096), std::unexpected(RouteRefusal::ModelId));
}

TEST(BuiltinRoutes, TheProcessCellsOverTheAgentProtocolRules) {
  // These functions use cells shared across the process, which other tests may have filled
  // already. The checks therefore compare offer pointers instead of counting builds.
  const auto search = builtin_route_gpt6_luna_effort(4'096, ReasoningEffort::Low);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->offer->reasoning, reasoning_setting(ReasoningEffort::Low));
  EXPECT_EQ(builtin_route_gpt6_luna_effort(4'096, ReasoningEffort::Low)->offer.get(), search->offer.get());
  const auto lead = lead_model_route("gpt-6-luna", 4'096);
  ASSERT_TRUE(lead);
  // Limits of 4,096 and 8,192 reach the same offer, so the lookup and the getter share one cell.
  EXPECT_EQ(lead->offer.get(), builtin_route_gpt6_luna(8'192)->offer.get());
  EXPECT_TRUE(builtin_route_gpt56_luna(8'192));
  EXPECT_TRUE(builtin_route_gpt56_terra(8'192));
}

// Records what it was asked and answers as scripted: for a call with a route, then for one without.
class ScriptedDiscovery final : public RunManifestDiscovery {
 public:
  struct Call {
    std::string request_id;
    std::string context_id;
    std::string route_model;  // empty: without a route
    friend bool operator==(const Call&, const Call&) = default;
  };
  ManifestDiscovery discover_run_manifest(RunManifestRequest request, const ManifestAgentContext& context,
                                          const ap::ModelRoute* route) override {
    // The call is recorded first, while the request still has its id: handing it back moves it
    // away.
    calls.push_back({request.request_id, context.context_id, route ? route->offer->model_id : std::string()});
    // A request is handed back only if it came with a route, so the repeat without one gets an
    // answer.
    if (route && hand_back) return HandedBackRequest{std::move(request)};
    if (failure) return *failure;
    // The manifest names the model of the route it was given, or none, which shows which of the
    // calls produced it.
    return RunManifest{request.request_id, route ? route->offer->model_id : std::string()};
  }
  bool hand_back = false;
  std::optional<ManifestFailure> failure;
  std::vector<Call> calls;
};

TEST(BuiltinRouteManifests, WithTheCellsRouteOrWithout) {
  const ManifestAgentContext context{"ctx-1"};
  const RunManifestRequest request{"req-1", 8'192};
  {
    // Each block has its own rules, routes and discovery, so a fault set in one can't reach
    // another.
    FaultyRouteRules model;
    BuiltinRoutes routes(model);
    ScriptedDiscovery discovery;
    EXPECT_EQ(routes.manifest_gpt6_luna(request, context, discovery), (RunManifest{"req-1", "gpt-6-luna"}));
    EXPECT_EQ(routes.manifest_gpt56_terra(request, context, discovery), (RunManifest{"req-1", "gpt-5.6-terra"}));
    EXPECT_EQ(routes.manifest_gpt56_luna(request, context, discovery), (RunManifest{"req-1", "gpt-5.6-luna"}));
    EXPECT_EQ(discovery.calls.size(), 3u);
  }
  {
    FaultyRouteRules model;
    // A cell that can't build doesn't refuse the manifest: discovery is asked once, without a
    // route, and the result names no model.
    model.refuse_schedule = true;
    BuiltinRoutes routes(model);
    ScriptedDiscovery discovery;
    EXPECT_EQ(routes.manifest_gpt56_luna(request, context, discovery), (RunManifest{"req-1", ""}));
    EXPECT_EQ(discovery.calls, (std::vector<ScriptedDiscovery::Call>{{"req-1", "ctx-1", ""}}));
  }
  {
    FaultyRouteRules model;
    BuiltinRoutes routes(model);
    ScriptedDiscovery discovery;
    // The handed-back request serves for a second call, with the same request and context ids but
    // no route.
    discovery.hand_back = true;
    EXPECT_EQ(routes.manifest_gpt6_luna(request, context, discovery), (RunManifest{"req-1", ""}));
    EXPECT_EQ(discovery.calls, (std::vector<ScriptedDiscovery::Call>{{"req-1", "ctx-1", "gpt-6-luna"},
                                                                     {"req-1", "ctx-1", ""}}));
  }
  {
    FaultyRouteRules model;
    BuiltinRoutes routes(model);
    ScriptedDiscovery discovery;
    // The failure is scripted with or without a route, so the call count is what proves that the
    // first failure was returned as it stood.
    discovery.failure = ManifestFailure{7};
    EXPECT_EQ(routes.manifest_gpt56_terra(request, context, discovery), std::unexpected(ManifestFailure{7}));
    EXPECT_EQ(discovery.calls.size(), 1u) << "a failure is not retried without the route";
  }
}

}  // namespace builtin_routes_test
