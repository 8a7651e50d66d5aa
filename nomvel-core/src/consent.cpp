/*
 * Maps each network consent item to its setting key and to its flag in NetworkConsent, through one
 * constant table indexed by the item's number. Every lookup by item goes through the same
 * bounds-checked row function, so an item outside the table gives an empty result or false.
 */
#include "nomvel/core/consent.hpp"

#include "nomvel/core/preferences.hpp"

namespace nomvel::core {
namespace {

// The member pointer lets one table serve every NetworkConsent object: it names which flag to
// read, not a value.
struct ConsentRow {
  std::string_view key;
  bool NetworkConsent::*allowed;
};

// One row per item, in item order.
constexpr std::array<ConsentRow, kNetworkConsentItemCount> kRows = {{
    {setting_key::kUpdatesAutoCheck, &NetworkConsent::update_checks},
    {setting_key::kNetworkBlockerUpdates, &NetworkConsent::blocker_updates},
    {setting_key::kNetworkExtensionUpdates, &NetworkConsent::extension_updates},
    {setting_key::kNetworkSiteIcons, &NetworkConsent::site_icons},
    {setting_key::kSearchSuggestions, &NetworkConsent::search_suggestions},
}};

const ConsentRow* row(NetworkConsentItem item) {
  const auto index = static_cast<std::size_t>(item);
  return index < kRows.size() ? &kRows[index] : nullptr;
}

}  // namespace

std::optional<NetworkConsentItem> network_consent_item(std::uint64_t number) {
  // Compared at full 64-bit width before the cast, so a large number cannot be narrowed into a
  // valid item.
  if (number >= kNetworkConsentItemCount) return std::nullopt;
  return static_cast<NetworkConsentItem>(number);
}

std::optional<std::string_view> network_consent_key(NetworkConsentItem item) {
  const auto* r = row(item);
  return r ? std::optional(r->key) : std::nullopt;
}

std::optional<ConsentSetting> network_consent_setting(NetworkConsentItem item, const NetworkConsent& consent) {
  const auto* r = row(item);
  if (!r) return std::nullopt;
  return ConsentSetting{r->key, consent.*r->allowed ? "true" : "false"};
}

std::optional<std::array<ConsentSetting, kNetworkConsentItemCount>> network_consent_settings(
    const NetworkConsent& consent, const std::array<NetworkConsentItem, kNetworkConsentItemCount>& order) {
  std::array<ConsentSetting, kNetworkConsentItemCount> out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto setting = network_consent_setting(order[i], consent);
    // All or nothing: one unknown item discards the settings already gathered.
    if (!setting) return std::nullopt;
    out[i] = *setting;
  }
  return out;
}

bool setting_key_is(NetworkConsentItem item, std::string_view key) {
  const auto* r = row(item);
  // The shared key matches for every item in the table, but an unknown item matches no key, not
  // even that one.
  return r && (key == kNetworkConsentKey || key == r->key);
}

}  // namespace nomvel::core
