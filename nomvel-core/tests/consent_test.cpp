#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "nomvel/core/consent.hpp"
#include "nomvel/core/preferences.hpp"

namespace consent_test {

using namespace nomvel::core;

constexpr std::array<std::string_view, 5> kItemKeys = {"updates.auto-check", "network.blocker-updates",
                                                       "network.extension-updates", "network.site-icons",
                                                       "search.suggestions"};

TEST(NetworkConsent, KeyMatching) {
  for (std::size_t i = 0; i < kNetworkConsentItemOrder.size(); ++i) {
    const auto item = kNetworkConsentItemOrder[i];
    EXPECT_EQ(network_consent_key(item), kItemKeys[i]);
    EXPECT_TRUE(setting_key_is(item, "network.consent")) << i;
    EXPECT_FALSE(setting_key_is(item, "network.consent ")) << i;
    EXPECT_FALSE(setting_key_is(item, "Network.consent")) << i;
    for (std::size_t j = 0; j < kItemKeys.size(); ++j) {
      EXPECT_EQ(setting_key_is(item, kItemKeys[j]), i == j) << i << " " << kItemKeys[j];
    }
  }
}

TEST(NetworkConsent, SettingsFollowTheRequestedOrder) {
  const NetworkConsent icons_only{.site_icons = true};
  const auto in_order = *network_consent_settings(icons_only, kNetworkConsentItemOrder);
  const std::array<ConsentSetting, 5> expected = {{{"updates.auto-check", "false"},
                                                   {"network.blocker-updates", "false"},
                                                   {"network.extension-updates", "false"},
                                                   {"network.site-icons", "true"},
                                                   {"search.suggestions", "false"}}};
  EXPECT_EQ(in_order, expected);

  const NetworkConsent all_but_updates{false, true, true, true, true};
  const auto reversed = *network_consent_settings(
      all_but_updates, {NetworkConsentItem::SearchSuggestions, NetworkConsentItem::SiteIcons,
                        NetworkConsentItem::ExtensionUpdates, NetworkConsentItem::BlockerUpdates,
                        NetworkConsentItem::UpdateChecks});
  const std::array<ConsentSetting, 5> expected_reversed = {{{"search.suggestions", "true"},
                                                            {"network.site-icons", "true"},
                                                            {"network.extension-updates", "true"},
                                                            {"network.blocker-updates", "true"},
                                                            {"updates.auto-check", "false"}}};
  EXPECT_EQ(reversed, expected_reversed);

  // Every pair the shell stores must pass the settings rule it is stored under.
  for (const auto& [key, value] : in_order) EXPECT_TRUE(check_profile_setting_value(key, value)) << key;
  for (const auto& [key, value] : reversed) EXPECT_TRUE(check_profile_setting_value(key, value)) << key;
}

// Item numbers come from the front end; any outside the five is refused, never used as a table index.
TEST(NetworkConsent, OutOfRangeItemsAreRefused) {
  for (std::uint64_t n = 0; n < kNetworkConsentItemCount; ++n) {
    EXPECT_EQ(network_consent_item(n), kNetworkConsentItemOrder[n]);
  }
  const NetworkConsent all{true, true, true, true, true};
  for (const std::uint64_t n : std::array<std::uint64_t, 5>{5, 7, 255, 256, UINT64_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(network_consent_item(n), std::nullopt);
    if (n > 255) continue;
    const auto item = static_cast<NetworkConsentItem>(n);
    EXPECT_EQ(network_consent_key(item), std::nullopt);
    EXPECT_EQ(network_consent_setting(item, all), std::nullopt);
    EXPECT_FALSE(setting_key_is(item, "network.consent"));
    auto order = kNetworkConsentItemOrder;
    order[2] = item;
    EXPECT_EQ(network_consent_settings(all, order), std::nullopt);
  }
}

}  // namespace
