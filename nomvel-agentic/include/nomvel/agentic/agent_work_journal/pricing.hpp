#pragma once
// Model-call prices, worked out before a call (an upper bound to reserve) and after it (what the reported usage
// costs), and the price plan a lead run builds from its route. Prices are whole price units per 1,000,000 tokens;
// every product and sum is taken in 128 bits and rounded up, and anything past 64 bits is none rather than a
// wrapped figure.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"

namespace nomvel::agentic::agent_work_journal {

using ModelPrices = agent_protocol::OfferPrices;

inline constexpr ModelPrices kLeadRunDefaultPrices{15'000'000, 1'500'000, 18'750'000, 60'000'000};
inline constexpr ModelPrices kWebSearchDefaultPrices{3'000'000, 300'000, 3'750'000, 15'000'000};
inline constexpr std::uint64_t kWebSearchFee = 14'000;
inline constexpr std::uint64_t kMaxModelPrice = 100'000'000'000'000;
inline constexpr std::uint32_t kMaxLeadOutputTokens = 200'000;
inline constexpr std::size_t kMaxPlainModelIdBytes = 80;
inline constexpr std::size_t kMaxNativeSearchModelBytes = 160;
inline constexpr std::string_view kReportedSchedulePrefix = "reported:";
inline constexpr std::string_view kNativeSearchLogPrefix = "work: phase=lead state=search provider=native model=";

struct ModelUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// The advance price: the dearest of the three input prices for every input token, plus the output.
std::optional<std::uint64_t> price_model_call(const ModelPrices& prices, std::uint64_t input_tokens,
                                              std::uint64_t output_tokens);
// The price of a finished call: cache reads and then cache writes are taken out of the input, never beyond it.
std::optional<std::uint64_t> cost_of_model_usage(const ModelPrices& prices, const ModelUsage& usage);

// What the lead run's pricing reads of its route; the rest of the route is the lead's own.
struct LeadRouteSettings {
  bool usable = false;
  bool compatible_endpoint = false;
  bool native_web_search = false;
  std::string model_name;  // as configured
  // Input, cached input and output price; the cache write price is always derived.
  std::optional<ModelPrices> prices;
  std::uint32_t output_token_limit = 0;
  std::uint64_t context_token_limit = 0;  // carried unchanged
};

struct ModelPricePlan {
  ModelPrices prices;
  std::string model_id;
  std::uint32_t output_token_limit = 0;
  std::uint64_t context_token_limit = 0;
  bool prices_given = false;
  // The schedule the reported usage is settled against, labelled "reported:" and the id; its digest names it.
  std::shared_ptr<const agent_protocol::ModelOffer> schedule;
};

enum class LeadPricingRefusal : std::uint8_t { Refused, Uncertain };

// The id a configured model name is priced under: the name with every byte outside ASCII letters, digits, "-", "."
// and "_" made "_" when that is 1 to 80 bytes, else "model-" and the first 16 bytes of its SHA-256 in hex.
std::string lead_model_id(std::string_view model_name);

std::expected<ModelPricePlan, LeadPricingRefusal> plan_lead_model_pricing(const LeadRouteSettings& route);

// The route as the lead's native search model: it must search natively and its name be 1 to 160 bytes of visible
// ASCII without a double quote or a backslash, else `Uncertain`. The admitted name is logged through `log`.
std::expected<std::string, LeadPricingRefusal> admit_native_search_model(
    const LeadRouteSettings& route, const std::function<void(std::string_view)>& log);

}  // namespace nomvel::agentic::agent_work_journal
