/*
 * Keeps one process-wide provider slot, built on first use, and turns a raw answer into one hint
 * per site.
 */
#include "nomvel/app/work_context/run_services.hpp"

#include <algorithm>

namespace nomvel::app::work_context {

work_runtime::ProviderSlot<SignedInHintProvider>& signed_in_hint_provider_slot() {
  static work_runtime::ProviderSlot<SignedInHintProvider> slot;
  return slot;
}

std::vector<SignedInHint> signed_in_hints_of(std::size_t sites, const std::vector<std::uint8_t>* answer) {
  constexpr auto kUnknown = static_cast<std::uint8_t>(SignedInHint::Unknown);
  // The answer counts whole or not at all: for 3 sites, two values or one above Unknown gives
  // three Unknown.
  if (answer == nullptr || answer->size() != sites ||
      std::ranges::any_of(*answer, [](std::uint8_t hint) { return hint > kUnknown; })) {
    return std::vector<SignedInHint>(sites, SignedInHint::Unknown);
  }
  std::vector<SignedInHint> hints;
  hints.reserve(sites);
  for (const std::uint8_t hint : *answer) hints.push_back(static_cast<SignedInHint>(hint));
  return hints;
}

}  // namespace nomvel::app::work_context
