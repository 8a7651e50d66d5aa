/*
 * Turns token counts and prices per million tokens into a cost, and a lead route's settings into a
 * price plan. Both cost functions add up their products in 128 bits and round up once at the end,
 * returning nothing when a result does not fit. The plan builder derives the model id first, then
 * the four prices, then a pricing schedule identity made from both, and refuses if any step fails.
 * Native search admission stands apart: it checks the route's model name itself and reports it
 * through the caller's log.
 */
#include "nomvel/agentic/agent_work_journal/pricing.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/core/work/check.hpp"

namespace nomvel::agentic::agent_work_journal {

namespace {

using u128 = unsigned __int128;
constexpr u128 kMillion = 1'000'000;

// Adds a × b to the sum; false when the product or the sum leaves 128 bits.
bool add_product(u128& sum, std::uint64_t a, std::uint64_t b) {
  const u128 product = static_cast<u128>(a) * b;  // two 64-bit factors always fit
  return !__builtin_add_overflow(sum, product, &sum);
}

// Rounding happens once, on the finished sum: 0 stays 0, 1 and 1,000,000 both give 1, and
// 1,000,001 gives 2.
std::optional<std::uint64_t> per_million_rounded_up(u128 sum) {
  const u128 price = sum / kMillion + (sum % kMillion != 0 ? 1 : 0);
  if (price > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(price);
}

bool plain_id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::optional<std::uint64_t> price_model_call(const ModelPrices& prices, std::uint64_t input_tokens,
                                              std::uint64_t output_tokens) {
  // How the input splits between plain, cached and cache-write tokens is not known here, so all of
  // it is charged at the highest of the three rates. The result is therefore never below what
  // cost_of_model_usage gives for the same prices and token totals.
  const std::uint64_t dearest_input = std::max({prices.input, prices.cached_input, prices.cache_write});
  u128 sum = 0;
  if (!add_product(sum, dearest_input, input_tokens) || !add_product(sum, prices.output, output_tokens)) {
    return std::nullopt;
  }
  return per_million_rounded_up(sum);
}

std::optional<std::uint64_t> cost_of_model_usage(const ModelPrices& prices, const ModelUsage& usage) {
  // Reads are capped by the input and writes by what the reads leave, so the three parts add up to
  // the input exactly and no subtraction wraps. With input 100, reads 80 and writes 50, the parts
  // are 80, 20 and 0.
  const std::uint64_t reads = std::min(usage.cache_read_tokens, usage.input_tokens);
  const std::uint64_t writes = std::min(usage.cache_write_tokens, usage.input_tokens - reads);
  const std::uint64_t plain = usage.input_tokens - reads - writes;
  u128 sum = 0;
  if (!add_product(sum, plain, prices.input) || !add_product(sum, reads, prices.cached_input) ||
      !add_product(sum, writes, prices.cache_write) || !add_product(sum, usage.output_tokens, prices.output)) {
    return std::nullopt;
  }
  return per_million_rounded_up(sum);
}

std::string lead_model_id(std::string_view model_name) {
  std::string id(model_name);
  for (char& c : id) {
    if (!plain_id_byte(static_cast<unsigned char>(c))) c = '_';
  }
  // Replacement keeps the length, so the limit applies to the name's own byte count. An empty or
  // longer name falls through to a digest of the original name, not of the replaced text.
  if (!id.empty() && id.size() <= kMaxPlainModelIdBytes) return id;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = core::work::sha256_digest(model_name);
  std::string hashed = "model-";
  // Sixteen digest bytes become 32 hex digits, which makes the hashed id 38 characters long.
  for (std::size_t i = 0; i < 16; ++i) {
    hashed.push_back(kHex[digest[i] >> 4]);
    hashed.push_back(kHex[digest[i] & 0x0f]);
  }
  return hashed;
}

std::expected<ModelPricePlan, LeadPricingRefusal> plan_lead_model_pricing(const LeadRouteSettings& route) {
  const auto refused = std::unexpected(LeadPricingRefusal::Refused);
  if (!route.usable || route.output_token_limit == 0 || route.context_token_limit == 0) return refused;
  ModelPricePlan plan;
  plan.model_id = lead_model_id(route.model_name);
  const std::string label = std::string(kReportedSchedulePrefix) + plan.model_id;
  if (!agent_protocol::is_model_id_text(plan.model_id) || !agent_protocol::is_model_id_text(label)) return refused;

  plan.prices_given = route.prices.has_value();
  const ModelPrices given = route.prices.value_or(kLeadRunDefaultPrices);
  // Prices must come from the route itself to count as free. This case leaves plan.prices as
  // constructed and skips both the bounds and the floor of 1 below.
  const bool free_compatible =
      route.compatible_endpoint && route.prices && given.input == 0 && given.cached_input == 0 && given.output == 0;
  if (!free_compatible) {
    if (given.input > kMaxModelPrice || given.cached_input > kMaxModelPrice || given.output > kMaxModelPrice) {
      return refused;
    }
    // Below the 100,000,000,000,000 bound the product cannot leave 64 bits.
    const std::uint64_t cache_write = (given.input * 5 + 3) / 4;
    if (cache_write > kMaxModelPrice) return refused;
    plan.prices = {given.input, given.cached_input, cache_write, given.output};
    for (std::uint64_t* price :
         {&plan.prices.input, &plan.prices.cached_input, &plan.prices.cache_write, &plan.prices.output}) {
      *price = std::max<std::uint64_t>(*price, 1);
    }
  }
  plan.output_token_limit = std::min(route.output_token_limit, kMaxLeadOutputTokens);
  plan.context_token_limit = route.context_token_limit;
  // The window's revision records whether the route gave prices, so that the identity tells the two apart.
  auto schedule = agent_protocol::pricing_schedule_identity(
      agent_protocol::WireFamily::Responses, plan.model_id, {plan.model_id}, agent_protocol::ServiceTier::ModelReported,
      0, label, {plan.prices_given ? 1u : 0u, 0, plan.context_token_limit}, plan.prices);
  if (!schedule) return refused;
  plan.schedule = std::move(*schedule);
  return plan;
}

std::expected<std::string, LeadPricingRefusal> admit_native_search_model(
    const LeadRouteSettings& route, const std::function<void(std::string_view)>& log) {
  const std::string_view name = route.model_name;
  // Bytes above 0x7e fail whether char is signed or not, since as negative values they fall below
  // 0x21.
  const bool visible =
      std::ranges::all_of(name, [](char c) { return c >= 0x21 && c <= 0x7e && c != '"' && c != '\\'; });
  if (!route.native_web_search || name.empty() || name.size() > kMaxNativeSearchModelBytes || !visible) {
    return std::unexpected(LeadPricingRefusal::Uncertain);
  }
  if (log) log(std::string(kNativeSearchLogPrefix) + std::string(name));
  return std::string(name);
}

}  // namespace nomvel::agentic::agent_work_journal
