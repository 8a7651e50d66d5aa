#include "nomvel/app/shell/feature_switches.hpp"

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

bool feature_switch_enabled(AppStorePort& settings, std::string_view feature) {
  for (std::size_t i = 0; i < kFeatureNames.size(); ++i) {
    if (feature != kFeatureNames[i]) continue;
    const auto value = settings.read_application_setting(kFeatureSettings[i]);
    return value != kSwitchedOff;
  }
  return true;
}

bool network_use_allowed(AppStorePort& settings, std::size_t use) {
  if (use >= kNetworkUseSettings.size()) return false;
  return read_consented_switch(settings, kNetworkUseSettings[use]);
}

bool read_consented_switch(AppStorePort& settings, std::string_view key) {
  if (settings.read_application_setting(kNetworkConsentSetting) != kNetworkConsentAnswered) return false;
  return settings.read_application_setting(key) != kSwitchedOff;
}

}  // namespace nomvel::app
