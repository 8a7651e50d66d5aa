#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/model_route.hpp"

namespace model_route_test {

using namespace nomvel::agentic::agent_protocol;

struct OfferSpec {
  WireFamily family = WireFamily::Responses;
  ServiceTier tier = ServiceTier::Default;
  std::uint64_t maximum = 272'000;
  OfferPrices prices{.input = 2, .cached_input = 1, .cache_write = 3, .output = 5};
};

std::shared_ptr<const ModelOffer> offer(const OfferSpec& spec = {}) {
  const bool messages = spec.family == WireFamily::Messages;
  auto built = pricing_schedule_identity(spec.family, "gpt-6-luna", {"gpt-6-luna"}, spec.tier, 0, "owner",
                                         {.revision = 1, .minimum_input_tokens = 10, .maximum_input_tokens = spec.maximum},
                                         spec.prices);
  EXPECT_TRUE(built) << messages;
  return *built;
}

TEST(ModelRoute, BuildsAndRefusals) {
  struct Case {
    const char* name;
    OfferSpec offer;
    std::uint32_t mode;
    std::uint32_t mode_limit;
    std::uint32_t output_limit;
    std::optional<RouteCode> refused;
  };
  const OfferSpec messages{.family = WireFamily::Messages, .tier = ServiceTier::Standard};
  const OfferSpec reported{.tier = ServiceTier::ModelReported};
  const std::vector<Case> cases{
      {"mode 0", {}, 0, 1, 1, std::nullopt},
      {"mode 0 limit 10,000,000", {}, 0, 10'000'000, 1, std::nullopt},
      {"mode 0 limit 0", {}, 0, 0, 1, RouteCode::ModeLimit},
      {"mode 0 limit 10,000,001", {}, 0, 10'000'001, 1, RouteCode::ModeLimit},
      {"mode 0 model-reported tier", reported, 0, 5, 1, RouteCode::Offer},
      {"mode 0 messages", messages, 0, 5, 1, std::nullopt},
      {"mode 1", {}, 1, 0, 10'000'000, std::nullopt},
      {"mode 1 messages", messages, 1, 0, 1, RouteCode::Offer},
      {"mode 1 model-reported tier", reported, 1, 0, 1, RouteCode::Offer},
      {"mode 1 272,001 tokens", {.maximum = 272'001}, 1, 0, 1, RouteCode::Offer},
      {"mode 2", reported, 2, 0, 4096, std::nullopt},
      {"mode 7", reported, 7, 99, 4096, std::nullopt},
      {"mode 2 default tier", {}, 2, 0, 1, RouteCode::Offer},
      {"mode 2 272,001 tokens", {.tier = ServiceTier::ModelReported, .maximum = 272'001}, 2, 0, 1, RouteCode::Offer},
      {"output 0", {}, 1, 0, 0, RouteCode::OutputLimit},
      {"output 10,000,001", {}, 1, 0, 10'000'001, RouteCode::OutputLimit},
      {"mode 0 output 0", {}, 0, 1, 0, RouteCode::OutputLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shared = offer(c.offer);
    const long uses = shared.use_count();
    const auto route = new_model_route(shared, c.mode, c.mode_limit, c.output_limit, kTurnStreamLimits);
    if (c.refused) {
      ASSERT_FALSE(route);
      EXPECT_EQ(route.error(), *c.refused);
      EXPECT_EQ(shared.use_count(), uses);
      continue;
    }
    ASSERT_TRUE(route);
    EXPECT_EQ(shared.use_count(), uses + 1);
    EXPECT_EQ(route->route_mode, c.mode);
    EXPECT_EQ(route->mode_limit, c.mode_limit);
    EXPECT_EQ(route->output_token_limit, c.output_limit);
    EXPECT_EQ(route->reply_limits, kTurnStreamLimits);
    EXPECT_EQ(route->decision_window_start, 0u);
    EXPECT_TRUE(route->navigation_allowed);
    EXPECT_FALSE(route->qualification_mode || route->read_offered || route->fill_form_offered ||
                 route->snapshot_offered || route->screenshot_offered || route->wait_offered ||
                 route->hand_over_offered || route->back_known || route->back_possible || route->snapshot_withheld);
    EXPECT_EQ(route->tool_profile, BrowserToolProfile::Full);
  }
}

TEST(ModelRoute, OpenedForLeadTurns) {
  const auto shared = offer();
  const auto route = open_model_route(shared, 8192, kTurnStreamLimits);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->route_mode, 1u);
  EXPECT_EQ(route->offer, shared);
  EXPECT_EQ(open_model_route(shared, 0, kTurnStreamLimits), std::unexpected(RouteCode::OutputLimit));
  EXPECT_EQ(open_model_route(offer({.maximum = 272'001}), 1, kTurnStreamLimits), std::unexpected(RouteCode::Offer));
  EXPECT_EQ(open_model_route(offer({.family = WireFamily::Messages, .tier = ServiceTier::Standard}), 1,
                             kTurnStreamLimits),
            std::unexpected(RouteCode::Offer));
  EXPECT_EQ(shared.use_count(), 2);  // ours and the route's
}

TEST(ModelRoute, DecisionWindow) {
  const ModelRoute route = *open_model_route(offer(), 100, kTurnStreamLimits);
  const auto messages = *new_model_route(offer({.family = WireFamily::Messages, .tier = ServiceTier::Standard}), 0, 1,
                                         100, kTurnStreamLimits);
  const auto mode0 = *new_model_route(offer(), 0, 1, 100, kTurnStreamLimits);
  EXPECT_EQ(set_decision_window(messages, 10, 3), std::unexpected(RouteCode::Offer));
  EXPECT_EQ(set_decision_window(mode0, 10, 3), std::unexpected(RouteCode::Offer));
  EXPECT_EQ(set_decision_window(route, 10, 1), std::unexpected(RouteCode::Window));
  EXPECT_EQ(set_decision_window(route, 10, 0), std::unexpected(RouteCode::Window));
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(set_decision_window(route, top - 2, 3), std::unexpected(RouteCode::Window));
  EXPECT_TRUE(set_decision_window(route, top - 3, 3));

  const auto left_at = [](const ModelRoute& r, std::uint64_t index) -> std::optional<int> {
    const auto answer = decision_calls_left(r, index);
    if (!answer) return answer.error() == RouteCode::Window ? -6 : -1;
    return *answer ? std::optional<int>(**answer) : std::nullopt;
  };
  EXPECT_EQ(left_at(route, 10), std::nullopt);
  const ModelRoute windowed = *set_decision_window(route, 10, 3);
  // -6: refused with the window code.
  const std::vector<std::pair<std::uint64_t, int>> calls{{9, -6}, {10, 2}, {11, 1}, {12, -6}, {13, -6}};
  for (const auto& [index, left] : calls) EXPECT_EQ(left_at(windowed, index), left) << index;
  const ModelRoute two = *set_decision_window(route, 5, 2);
  EXPECT_EQ(left_at(two, 5), 1);
  EXPECT_EQ(left_at(two, 6), -6);
  const ModelRoute wide = *set_decision_window(route, 1, 255);
  EXPECT_EQ(left_at(wide, 1), 254);
}

TEST(ModelRoute, Admission) {
  const ModelRoute route = *open_model_route(offer({.maximum = 1000}), 100, kTurnStreamLimits);
  AgentContextRecord context;
  context.per_call_input_token_limit = 1000;
  context.per_call_output_token_limit = 100;
  const TextBinding ok = *bind_text_to_owner(500, "owner");
  const TextBinding other_owner = *bind_text_to_owner(500, "other");
  TextBinding released = ok;
  released.state = 2;
  TextBinding unbound = ok;
  unbound.state = 1;

  struct Case {
    const char* name;
    std::function<RouteCode()> admit;
    RouteCode expected;
  };
  const auto messages_route = *new_model_route(offer({.family = WireFamily::Messages, .tier = ServiceTier::Standard}),
                                               0, 1, 100, kTurnStreamLimits);
  const auto mode0 = *new_model_route(offer(), 0, 1, 100, kTurnStreamLimits);
  const auto admit = [&](const TextBinding& request, const TextBinding* a = nullptr, const TextBinding* b = nullptr,
                         const AgentContextRecord* ctx = nullptr, const ModelRoute* on = nullptr) {
    return admit_turn_on_route(on ? *on : route, ctx ? *ctx : context, a, b, request);
  };
  AgentContextRecord narrow_input = context;
  narrow_input.per_call_input_token_limit = 499;
  AgentContextRecord narrow_output = context;
  narrow_output.per_call_output_token_limit = 99;
  const std::vector<Case> cases{
      {"admitted", [&] { return admit(ok); }, RouteCode::Admitted},
      {"with both accompanying", [&] { return admit(ok, &ok, &unbound); }, RouteCode::Admitted},
      {"mode 0 before all else", [&] { return admit(other_owner, nullptr, nullptr, nullptr, &mode0); }, RouteCode::Offer},
      {"messages before all else", [&] { return admit(other_owner, nullptr, nullptr, nullptr, &messages_route); },
       RouteCode::Offer},
      {"request owner", [&] { return admit(other_owner); }, RouteCode::Owner},
      {"owner before state", [&] {
         TextBinding t = other_owner;
         t.state = 1;
         return admit(t);
       }, RouteCode::Owner},
      {"request state", [&] { return admit(unbound); }, RouteCode::BindingState},
      {"accompanying owner", [&] { return admit(ok, nullptr, &other_owner); }, RouteCode::Owner},
      {"accompanying released", [&] { return admit(ok, &released); }, RouteCode::BindingState},
      {"first accompanying before second", [&] { return admit(ok, &released, &other_owner); },
       RouteCode::BindingState},
      {"input above the context", [&] { return admit(ok, nullptr, nullptr, &narrow_input); }, RouteCode::Window},
      {"output above the context", [&] { return admit(ok, nullptr, nullptr, &narrow_output); }, RouteCode::Window},
      {"below the offer's minimum", [&] { return admit(*bind_text_to_owner(9, "owner")); }, RouteCode::Window},
      {"at the offer's minimum", [&] { return admit(*bind_text_to_owner(10, "owner")); }, RouteCode::Admitted},
      {"at the offer's maximum", [&] { return admit(*bind_text_to_owner(1000, "owner")); }, RouteCode::Admitted},
      {"one above the maximum", [&] {
         AgentContextRecord wide = context;
         wide.per_call_input_token_limit = 5000;
         return admit(*bind_text_to_owner(1001, "owner"), nullptr, nullptr, &wide);
       }, RouteCode::Window},
  };
  for (const Case& c : cases) EXPECT_EQ(c.admit(), c.expected) << c.name;
}

TEST(ModelRoute, BindingCounts) {
  EXPECT_TRUE(bind_text_to_owner(1, "o"));
  EXPECT_EQ(bind_text_to_owner(272'000, "o")->count, 272'000u);
  EXPECT_EQ(bind_text_to_owner(272'000, "o")->state, 3);
  for (const std::uint64_t count : {0ull, 272'001ull, 4'294'967'296ull}) {
    EXPECT_EQ(bind_text_to_owner(count, "o"), std::unexpected(std::uint8_t{3})) << count;
  }
}

TEST(ModelRoute, SameRoute) {
  const ModelRoute route = *open_model_route(offer(), 100, kTurnStreamLimits);
  ModelRoute copy = route;
  EXPECT_TRUE(same_model_route(route, copy));
  // Another offer object with the same schedule is the same offer.
  copy.offer = offer();
  EXPECT_NE(copy.offer, route.offer);
  EXPECT_TRUE(same_model_route(route, copy));
  const std::vector<std::pair<const char*, std::function<void(ModelRoute&)>>> changes{
      {"output limit", [](ModelRoute& r) { ++r.output_token_limit; }},
      {"offer", [](ModelRoute& r) { r.offer = offer({.maximum = 999}); }},
      {"reply limit", [](ModelRoute& r) { ++r.reply_limits.max_function_calls; }},
      {"flag", [](ModelRoute& r) { r.snapshot_withheld = true; }},
      {"profile", [](ModelRoute& r) { r.tool_profile = BrowserToolProfile::Site; }},
      {"window", [](ModelRoute& r) { r.decision_window_start = 3; }},
  };
  for (const auto& [name, change] : changes) {
    ModelRoute changed = route;
    change(changed);
    EXPECT_FALSE(same_model_route(route, changed)) << name;
  }
}

TEST(ModelRoute, WorstCaseCost) {
  const auto cost = [](OfferPrices prices, std::uint64_t in, std::uint64_t out) {
    const ModelRoute route = *open_model_route(offer({.prices = prices}), 1, kTurnStreamLimits);
    return worst_case_call_cost(route, in, out);
  };
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    OfferPrices prices;
    std::uint64_t in, out;
    bool no_overflow;
    std::uint64_t cost;
  };
  const std::vector<Case> cases{
      {{.input = 1}, 1, 0, true, 1},
      {{.input = 1, .cached_input = 3, .cache_write = 2, .output = 0}, 1'000'000, 0, true, 3},
      {{.input = 1, .cached_input = 1, .cache_write = 7, .output = 0}, 1'000'000, 0, true, 7},
      {{.input = 2, .output = 5}, 500'000, 200'000, true, 2},
      {{.input = 2, .output = 5}, 500'000, 200'001, true, 3},
      {{}, top, top, true, 0},
      {{.input = top}, 1'000'000, 0, true, top},
      {{.input = top}, 1'000'001, 0, false, 0},
      {{.input = top, .output = top}, top, top, false, 0},
  };
  for (const Case& c : cases) {
    const CallCost answer = cost(c.prices, c.in, c.out);
    EXPECT_EQ(answer.no_overflow, c.no_overflow) << c.in << " " << c.out;
    if (c.no_overflow) EXPECT_EQ(answer.cost, c.cost) << c.in << " " << c.out;
  }
}

}  // namespace model_route_test
