// Model-call prices before and after a call, the lead run's price plan from its route, and the native search
// model's admission.

#include "nomvel/agentic/agent_work_journal/pricing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace nomvel::agentic::agent_work_journal;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ModelCallPrice, TheAdvancePriceUsesTheDearestInputPriceAndRoundsUp) {
  struct Case {
    const char* what;
    ModelPrices prices;
    std::uint64_t input;
    std::uint64_t output;
    std::optional<std::uint64_t> price;
  };
  const std::vector<Case> cases = {
      {"the cache write price is the dearest", {15'000'000, 1'500'000, 18'750'000, 60'000'000}, 1'000, 0, 18'750},
      {"one token at price 1", {1, 0, 0, 0}, 1, 0, 1},
      {"output alone", {0, 0, 0, 2'000'000}, 0, 3, 6},
      {"a sum past 128 bits", {kMax, 0, 0, kMax}, kMax, kMax, std::nullopt},
      {"a price past 64 bits", {kMax, 0, 0, 0}, 2'000'000, 0, std::nullopt},
      {"just within 64 bits", {kMax, 0, 0, 0}, 1'000'000, 0, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(price_model_call(c.prices, c.input, c.output), c.price) << c.what;
}

TEST(ModelCallPrice, TheCostTakesCacheReadsThenWritesOutOfTheInput) {
  const ModelPrices prices{1'000'000, 100'000, 2'000'000, 4'000'000};
  struct Case {
    const char* what;
    ModelUsage usage;
    std::optional<std::uint64_t> cost;
  };
  const std::vector<Case> cases = {
      {"plain input and output", {10, 0, 0, 1}, 10 + 4},
      {"cache reads above the input: all input read", {10, 50, 0, 0}, 1},
      {"writes take what reads leave", {10, 4, 100, 0}, 13},  // 0.4 for the reads and 12 for six writes
      {"writes and plain input", {10, 0, 3, 0}, 7 + 6},
      {"rounded up", {1, 1, 0, 0}, 1},
      {"overflow", {kMax, 0, 0, kMax}, std::nullopt},
  };
  EXPECT_EQ(cost_of_model_usage({kMax, 0, 0, kMax}, {kMax, 0, 0, kMax}), std::nullopt);
  for (const Case& c : cases) EXPECT_EQ(cost_of_model_usage(prices, c.usage), c.cost) << c.what;
}

LeadRouteSettings route(std::string name = "gpt-5") {
  LeadRouteSettings r;
  r.usable = true;
  r.model_name = std::move(name);
  r.output_token_limit = 100'000;
  r.context_token_limit = 400'000;
  return r;
}

TEST(LeadPricePlan, TheModelIdFromTheConfiguredName) {
  EXPECT_EQ(lead_model_id("gpt 4/o"), "gpt_4_o");
  EXPECT_EQ(lead_model_id("\xc3\xa9"), "__");  // one two-byte character
  EXPECT_EQ(lead_model_id(std::string(80, 'a')), std::string(80, 'a'));
  // The first 16 bytes of the SHA-256 of the 90 bytes as configured; an empty name is hashed too.
  EXPECT_EQ(lead_model_id(std::string(90, 'a')), "model-6b2ec79170f50ea57b886dc81a2cf787");
  EXPECT_TRUE(lead_model_id("").starts_with("model-e3b0c44298fc1c149afbf4c8996fb924"));
}

TEST(LeadPricePlan, RefusalsAndPrices) {
  struct Case {
    const char* what;
    LeadRouteSettings route;
    std::optional<ModelPrices> prices;  // none: refused
  };
  auto unusable = route();
  unusable.usable = false;
  auto no_output = route();
  no_output.output_token_limit = 0;
  auto no_context = route();
  no_context.context_token_limit = 0;
  auto priced = route();
  priced.prices = ModelPrices{1'000'001, 100, 0, 5};
  auto zeros = route();
  zeros.prices = ModelPrices{0, 0, 0, 0};
  auto free_compatible = zeros;
  free_compatible.compatible_endpoint = true;
  auto compatible_priced = free_compatible;
  compatible_priced.prices = ModelPrices{0, 0, 0, 3};
  auto dear = route();
  dear.prices = ModelPrices{kMaxModelPrice + 1, 0, 0, 0};
  auto dear_output = route();
  dear_output.prices = ModelPrices{1, 1, 0, kMaxModelPrice + 1};
  auto at_bound = route();
  at_bound.prices = ModelPrices{80'000'000'000'000, 0, 0, kMaxModelPrice};
  auto dear_write = route();
  dear_write.prices = ModelPrices{kMaxModelPrice, 0, 0, 0};  // its cache write price passes the bound
  const std::vector<Case> cases = {
      {"unusable", unusable, std::nullopt},
      {"no output limit", no_output, std::nullopt},
      {"no second limit", no_context, std::nullopt},
      {"no route prices: the defaults", route(), ModelPrices{15'000'000, 1'500'000, 18'750'000, 60'000'000}},
      {"the route's prices, cache write rounded up", priced, ModelPrices{1'000'001, 100, 1'250'002, 5}},
      {"zeros become 1", zeros, ModelPrices{1, 1, 1, 1}},
      {"a free compatible endpoint stays free", free_compatible, ModelPrices{0, 0, 0, 0}},
      {"a compatible endpoint with a price", compatible_priced, ModelPrices{1, 1, 1, 3}},
      {"an input price past the bound", dear, std::nullopt},
      {"an output price past the bound", dear_output, std::nullopt},
      {"prices at the bound", at_bound, ModelPrices{80'000'000'000'000, 1, kMaxModelPrice, kMaxModelPrice}},
      {"a cache write price past the bound", dear_write, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto plan = plan_lead_model_pricing(c.route);
    ASSERT_EQ(plan.has_value(), c.prices.has_value()) << c.what;
    if (plan) EXPECT_EQ(plan->prices, *c.prices) << c.what;
    if (!plan) EXPECT_EQ(plan.error(), LeadPricingRefusal::Refused) << c.what;
  }
}

TEST(LeadPricePlan, LimitsAndTheSchedule) {
  auto r = route("gpt 4/o");
  r.output_token_limit = 300'000;
  const auto plan = plan_lead_model_pricing(r);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->model_id, "gpt_4_o");
  EXPECT_EQ(plan->output_token_limit, kMaxLeadOutputTokens);
  EXPECT_EQ(plan->context_token_limit, 400'000u);
  ASSERT_NE(plan->schedule, nullptr);
  EXPECT_EQ(plan->schedule->owner_text, "reported:gpt_4_o");
  EXPECT_EQ(plan->schedule->accepted_model_ids, std::vector<std::string>{"gpt_4_o"});
  EXPECT_EQ(plan->schedule->prices, plan->prices);

  // Whether the route gave prices is part of the schedule's identity, even at the same figures.
  auto given = route("gpt 4/o");
  given.output_token_limit = 300'000;
  given.prices = ModelPrices{15'000'000, 1'500'000, 0, 60'000'000};
  const auto priced = plan_lead_model_pricing(given);
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->prices, plan->prices);
  EXPECT_NE(priced->schedule->identity_digest, plan->schedule->identity_digest);
}

TEST(NativeSearchModel, AdmissionAndItsLogLine) {
  struct Case {
    const char* what;
    std::string name;
    bool native;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"160 visible bytes", std::string(159, 'm') + "~", true, true},
      {"161 bytes", std::string(161, 'm'), true, false},
      {"empty", "", true, false},
      {"a space", "gpt 5", true, false},
      {"a double quote", "gpt\"5", true, false},
      {"a backslash", "gpt\\5", true, false},
      {"a control byte", "gpt\t5", true, false},
      {"a byte past ASCII", "gpt\xc3\xa9", true, false},
      {"no native search", "gpt-5", false, false},
  };
  for (const Case& c : cases) {
    auto r = route(c.name);
    r.native_web_search = c.native;
    std::vector<std::string> logged;
    const auto admitted = admit_native_search_model(r, [&](std::string_view line) { logged.emplace_back(line); });
    ASSERT_EQ(admitted.has_value(), c.admitted) << c.what;
    if (admitted) {
      EXPECT_EQ(*admitted, c.name);
      EXPECT_EQ(logged, std::vector<std::string>{"work: phase=lead state=search provider=native model=" + c.name});
    } else {
      EXPECT_EQ(admitted.error(), LeadPricingRefusal::Uncertain) << c.what;
      EXPECT_TRUE(logged.empty()) << c.what;
    }
  }
}

}  // namespace
