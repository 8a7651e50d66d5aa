/*
 * Answers, from a provider kind and a model id, which reasoning efforts may be offered and which
 * one to start with. Ids are matched by prefix or by a contained piece of text, so dated and
 * suffixed names fall under the same rule as their base name. The list from supported_efforts is
 * meant to be handed on to default_effort, which picks a target and lets nearest_effort settle it
 * against that list. An empty list stands for a model without a choice of effort, and leads to no
 * default. Nothing is kept between calls.
 */
#include "nomvel/agentic/provider_transport/efforts.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace nomvel::agentic::provider_transport {

namespace {

using E = ReasoningEffort;

// Counts through the enumerators' integer values, so those from Low to `highest` must stay
// consecutive and in rising strength.
std::vector<E> low_to(E highest) {
  std::vector<E> efforts;
  for (auto effort = static_cast<int>(E::Low); effort <= static_cast<int>(highest); ++effort) {
    efforts.push_back(static_cast<E>(effort));
  }
  return efforts;
}

bool begins_with_any(std::string_view id, std::span<const std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<E> anthropic_efforts(std::string_view id) {
  static constexpr std::array<std::string_view, 2> kWithMax = {"claude-opus-4-6", "claude-sonnet-4-6"};
  // Tested first: models steered by a thinking budget stop at High.
  if (takes_thinking_budget(id)) return low_to(E::High);
  if (begins_with_any(id, kWithMax)) return {E::Low, E::Medium, E::High, E::Max};
  return low_to(E::Max);
}

// The minor version is the run of digits right after "grok-4."; none without one or past 32 bits.
std::vector<E> xai_efforts(std::string_view id) {
  static constexpr std::string_view kPrefix = "grok-4.";
  if (!id.starts_with(kPrefix)) return {};
  const std::string_view rest = id.substr(kPrefix.size());
  std::uint32_t minor = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (error != std::errc() || end == rest.data()) return {};
  // The minor is compared as a whole number: "grok-4.20" gives 20 and reaches XHigh, while
  // "grok-4.5-fast" gives 5 and stops at High.
  if (minor >= 6) return low_to(E::XHigh);
  if (minor == 5) return low_to(E::High);
  return {};
}

}  // namespace

bool takes_thinking_budget(std::string_view model_id) {
  // The "-2025" entries match dated ids of the first version 4 models without also taking in later
  // ones such as "claude-opus-4-6".
  static constexpr std::array<std::string_view, 7> kBudgetModels = {
      "claude-3",        "claude-haiku-4",     "claude-opus-4-5",     "claude-sonnet-4-5",
      "claude-opus-4-1", "claude-opus-4-2025", "claude-sonnet-4-2025"};
  return begins_with_any(model_id, kBudgetModels);
}

bool takes_reasoning_effort(std::string_view model_id) {
  if (model_id.find("gpt-oss") != std::string_view::npos) return true;
  std::string_view rest = model_id;
  while (rest.starts_with("qwen/")) rest.remove_prefix(5);
  // "qwen/qwen3" is cut to "qwen3" and passes; "qwen/other" is cut to "other" and does not.
  return rest.starts_with("qwen");
}

std::vector<E> supported_efforts(ProviderKind kind, std::string_view model_id) {
  switch (kind) {
    case ProviderKind::OpenAi:
      return model_id.starts_with("gpt-6") || model_id.starts_with("gpt-5.6") ? low_to(E::Max) : low_to(E::High);
    case ProviderKind::Anthropic: return anthropic_efforts(model_id);
    case ProviderKind::Google:
      return model_id.starts_with("gemini-3-pro") ? std::vector<E>{E::Low, E::High} : low_to(E::High);
    case ProviderKind::DeepSeek: return {E::Low, E::High};
    case ProviderKind::OpenRouter: return low_to(E::High);
    case ProviderKind::XAi: return xai_efforts(model_id);
    case ProviderKind::Groq:
    case ProviderKind::Cerebras:
      return takes_reasoning_effort(model_id) ? low_to(E::High) : std::vector<E>{};
    case ProviderKind::Mistral:
    case ProviderKind::Compatible: return {};
  }
  return {};
}

std::optional<E> nearest_effort(E target, std::span<const E> supported) {
  std::optional<E> nearest;
  int nearest_distance = 0;
  for (const E effort : supported) {
    const int distance = std::abs(static_cast<int>(effort) - static_cast<int>(target));
    // On equal distance the stronger effort wins, whatever the order of the list: target Medium
    // against {Low, High} gives High.
    if (!nearest || distance < nearest_distance || (distance == nearest_distance && effort > *nearest)) {
      nearest = effort;
      nearest_distance = distance;
    }
  }
  return nearest;
}

std::optional<E> default_effort(ProviderKind kind, std::string_view model_id, std::span<const E> supported) {
  const E target =
      kind == ProviderKind::Google && model_id.find("-pro") != std::string_view::npos ? E::High : E::Medium;
  return nearest_effort(target, supported);
}

}  // namespace nomvel::agentic::provider_transport
