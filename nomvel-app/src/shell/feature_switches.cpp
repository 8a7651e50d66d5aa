#include "nomvel/app/shell/feature_switches.hpp"

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

std::optional<bool> FeatureSwitchMemory::last(std::size_t index) const {
  const std::uint8_t value = values_[index].load(std::memory_order_relaxed);
  if (value == 0) return std::nullopt;
  return value == 2;
}

void FeatureSwitchMemory::remember(std::size_t index, bool enabled) {
  values_[index].store(enabled ? 2 : 1, std::memory_order_relaxed);
}

FeatureSwitchMemory& process_feature_switches() {
  static FeatureSwitchMemory memory;
  return memory;
}

bool feature_switch_enabled(AppStorePort& settings, std::string_view feature, FeatureSwitchMemory& memory) {
  for (std::size_t i = 0; i < kFeatureNames.size(); ++i) {
    if (feature != kFeatureNames[i]) continue;
    const auto value = settings.read_application_setting_value(kFeatureSettings[i]);
    if (!value) return memory.last(i).value_or(false);
    const bool enabled = *value != kSwitchedOff;
    memory.remember(i, enabled);
    return enabled;
  }
  return true;
}

bool network_use_allowed(AppStorePort& settings, std::size_t use) {
  if (use >= kNetworkUseSettings.size()) return false;
  return read_consented_switch(settings, kNetworkUseSettings[use]);
}

bool read_consented_switch(AppStorePort& settings, std::string_view key) {
  if (settings.read_application_setting(kNetworkConsentSetting) != kNetworkConsentAnswered) return false;
  // A read that failed or timed out is no answer: taking it for "missing" would turn on a network use the person
  // switched off whenever the store is slow.
  const auto value = settings.read_application_setting_value(key);
  if (!value) return false;
  return *value != kSwitchedOff;
}

}  // namespace nomvel::app
