#include "nomvel/core/consent.hpp"

#include "nomvel/core/preferences.hpp"

namespace nomvel::core {
namespace {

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

const ConsentRow& row(NetworkConsentItem item) { return kRows[static_cast<std::size_t>(item)]; }

}  // namespace

std::string_view network_consent_key(NetworkConsentItem item) { return row(item).key; }

ConsentSetting network_consent_setting(NetworkConsentItem item, const NetworkConsent& consent) {
  const auto& r = row(item);
  return {r.key, consent.*r.allowed ? "true" : "false"};
}

std::array<ConsentSetting, kNetworkConsentItemCount> network_consent_settings(
    const NetworkConsent& consent, const std::array<NetworkConsentItem, kNetworkConsentItemCount>& order) {
  std::array<ConsentSetting, kNetworkConsentItemCount> out;
  for (std::size_t i = 0; i < order.size(); ++i) out[i] = network_consent_setting(order[i], consent);
  return out;
}

bool setting_key_is(NetworkConsentItem item, std::string_view key) {
  return key == kNetworkConsentKey || key == row(item).key;
}

}  // namespace nomvel::core
