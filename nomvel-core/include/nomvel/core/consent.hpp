#pragma once
// A profile's network consent: the five features that reach the network only when the person allows it. Each is
// stored as its own boolean setting; "network.consent" names all five at once when a caller asks which feature a
// stored key concerns.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace nomvel::core {

// The items in their fixed order.
enum class NetworkConsentItem : std::uint8_t {
  UpdateChecks = 0,
  BlockerUpdates = 1,
  ExtensionUpdates = 2,
  SiteIcons = 3,
  SearchSuggestions = 4,
};

inline constexpr std::size_t kNetworkConsentItemCount = 5;
inline constexpr std::string_view kNetworkConsentKey = "network.consent";
inline constexpr std::array<NetworkConsentItem, kNetworkConsentItemCount> kNetworkConsentItemOrder = {
    NetworkConsentItem::UpdateChecks, NetworkConsentItem::BlockerUpdates, NetworkConsentItem::ExtensionUpdates,
    NetworkConsentItem::SiteIcons, NetworkConsentItem::SearchSuggestions};

struct NetworkConsent {
  bool update_checks = false;
  bool blocker_updates = false;
  bool extension_updates = false;
  bool site_icons = false;
  bool search_suggestions = false;
  friend constexpr bool operator==(const NetworkConsent&, const NetworkConsent&) = default;
};

// A setting to store: the item's key and "true" or "false".
using ConsentSetting = std::pair<std::string_view, std::string_view>;

// Item numbers come from the front end, so a number outside the five is refused here rather than trusted: each
// function below answers none (or false) for it and never reads past its table.
std::optional<NetworkConsentItem> network_consent_item(std::uint64_t number);
std::optional<std::string_view> network_consent_key(NetworkConsentItem item);
std::optional<ConsentSetting> network_consent_setting(NetworkConsentItem item, const NetworkConsent& consent);
// The five settings in the given order (none if any item is out of range); the shell stores a whole consent with
// `kNetworkConsentItemOrder`.
std::optional<std::array<ConsentSetting, kNetworkConsentItemCount>> network_consent_settings(
    const NetworkConsent& consent, const std::array<NetworkConsentItem, kNetworkConsentItemCount>& order);
// Whether storing `key` concerns the item: its own key, or exactly "network.consent".
bool setting_key_is(NetworkConsentItem item, std::string_view key);

}  // namespace nomvel::core
