// What a finished reply cost: the sums of its calls' usage, the amount its model's prices or its provider's reports
// give, and that amount as the short dollar text the panel shows. Amounts are millionths of a US dollar, kept in
// unsigned integers; the text is written without floating point so that it is exact.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "nomvel/page_assist/reply/loop.hpp"

namespace nomvel::page_assist {

namespace {

namespace pa = ipc::page_assist;
using core::work::model::WorkModelPrice;
using core::work::model::WorkModelProvider;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void PageAssistUsage::add(const PageAssistUsage& call) {
  input = saturating_add(input, call.input);
  cached = saturating_add(cached, call.cached);
  cache_write = saturating_add(cache_write, call.cache_write);
  output = saturating_add(output, call.output);
  reasoning = saturating_add(reasoning, call.reasoning);
  if (reported_cost && call.reported_cost) {
    reported_cost = saturating_add(*reported_cost, *call.reported_cost);
  } else if (call.reported_cost) {
    reported_cost = call.reported_cost;
  }
}

std::string_view page_assist_provider_name(WorkModelProvider provider) {
  switch (provider) {
    case WorkModelProvider::OpenAi:
      return "OpenAI";
    case WorkModelProvider::Anthropic:
      return "Anthropic";
    case WorkModelProvider::Google:
      return "Google";
    case WorkModelProvider::DeepSeek:
      return "DeepSeek";
    case WorkModelProvider::OpenRouter:
      return "OpenRouter";
    case WorkModelProvider::XAi:
      return "xAI";
    case WorkModelProvider::Mistral:
      return "Mistral";
    case WorkModelProvider::Groq:
      return "Groq";
    case WorkModelProvider::Cerebras:
      return "Cerebras";
    case WorkModelProvider::Compatible:
      break;
  }
  return "your server";
}

std::uint64_t page_assist_computed_cost(const PageAssistUsage& usage, const WorkModelPrice& price) {
  using u128 = unsigned __int128;
  constexpr u128 kMost = ~u128(0);
  const auto sum = [](u128 a, u128 b) { return a > kMost - b ? kMost : a + b; };
  const auto ceil_millionth = [](u128 v) { return v / 1'000'000 + (v % 1'000'000 != 0 ? 1 : 0); };
  const std::uint64_t cached = std::min(usage.cached, usage.input);
  const std::uint64_t uncached = usage.input - cached;
  // Each product of two 64-bit counts fits in 128 bits; only the sums can pass them.
  const u128 fresh = ceil_millionth(sum(u128(uncached) * price.input, u128(usage.output) * price.output));
  const u128 total = sum(fresh, ceil_millionth(u128(cached) * price.cached_input));
  return total > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(total);
}

pa::PageAssistCostV1 page_assist_reply_cost(const PageAssistReplyModel& model, const PageAssistUsage& usage) {
  const auto& price = model.price;
  // A compatible endpoint that charges nothing is a model on this device or network.
  if (model.provider == WorkModelProvider::Compatible && price && price->input == 0 && price->cached_input == 0 &&
      price->output == 0) {
    return pa::cost::Local{model.display_name};
  }
  pa::cost::Byok byok{model.display_name, std::string(page_assist_provider_name(model.provider)), std::nullopt};
  if (usage.reported_cost) {
    byok.usd = usd_estimate_text(*usage.reported_cost);
  } else if (price) {
    byok.usd = usd_estimate_text(page_assist_computed_cost(usage, *price));
  }
  return byok;
}

// Two significant digits below a dollar (every digit below 100 millionths), cents from a dollar up, rounded half up;
// trailing zeros dropped.
std::string usd_estimate_text(std::uint64_t micro_usd) {
  if (micro_usd == 0) return "0";
  std::uint64_t value = micro_usd;
  unsigned decimals = 6;
  if (micro_usd >= 1'000'000) {
    // Taken in 128 bits: the largest amount plus 5,000 does not fit in 64.
    value = static_cast<std::uint64_t>((static_cast<unsigned __int128>(micro_usd) + 5'000) / 10'000);
    decimals = 2;
  } else {
    unsigned digits = 0;
    for (std::uint64_t rest = micro_usd; rest >= 10; rest /= 10) ++digits;
    if (digits >= 2) {
      decimals = std::min(7U - digits, 6U);
      std::uint64_t step = 1;
      for (unsigned i = decimals; i < 6; ++i) step *= 10;
      value = (micro_usd + step / 2) / step;
    }
  }
  std::uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t whole = value / scale;
  const std::uint64_t fraction = value % scale;
  if (fraction == 0) return std::to_string(whole);
  std::string digits = fmt::format("{:0{}}", fraction, decimals);
  while (digits.ends_with('0')) digits.pop_back();
  return std::to_string(whole) + "." + digits;
}

}  // namespace nomvel::page_assist
