#pragma once
// The on/off questions the shell and its launcher ask before they offer a feature or use the network, answered from
// the application settings. A feature is on unless the person wrote exactly "false" for it (while the store does not
// answer, as last read); the network is off until the person answered the consent question, and then each use is on
// unless written off.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::app {

class AppStorePort;

// The five features and their settings.
inline constexpr std::array<std::string_view, 5> kFeatureNames = {"notes", "tasks", "work", "time", "ai"};
inline constexpr std::array<std::string_view, 5> kFeatureSettings = {"notes.enabled", "tasks.enabled", "work.enabled",
                                                                     "time.enabled", "ai.enabled"};

inline constexpr std::string_view kNetworkConsentSetting = "network.consent";
inline constexpr std::string_view kNetworkConsentAnswered = "answered";
// The network uses, by index.
inline constexpr std::array<std::string_view, 5> kNetworkUseSettings = {
    "updates.auto-check", "network.blocker-updates", "network.extension-updates", "network.site-icons",
    "search.suggestions"};

// The only value that switches something off.
inline constexpr std::string_view kSwitchedOff = "false";

// What this process last read of each feature's switch, so that a store that fails or is slow to answer does not
// turn a feature the person switched off back on. Safe to share between threads.
class FeatureSwitchMemory {
 public:
  // The value last read for the feature at `index` (of kFeatureNames); none before the first read that answered.
  std::optional<bool> last(std::size_t index) const;
  void remember(std::size_t index, bool enabled);

 private:
  // 0: nothing read yet; 1: off; 2: on.
  std::array<std::atomic<std::uint8_t>, kFeatureNames.size()> values_{};
};

// The program's own memory of the switches.
FeatureSwitchMemory& process_feature_switches();

// A name outside the five is on without a read. A read that fails or times out answers the value this process last
// read for the feature, and off when it has read none: all five are on by default, and a slow store must not switch
// on what the person switched off.
bool feature_switch_enabled(AppStorePort& settings, std::string_view feature,
                            FeatureSwitchMemory& memory = process_feature_switches());
// Off without the consent answer; an index outside 0 to 4 is off.
bool network_use_allowed(AppStorePort& settings, std::size_t use);
// A switch behind the consent answer: off unless "network.consent" holds "answered", then on unless written off.
bool read_consented_switch(AppStorePort& settings, std::string_view key);

}  // namespace nomvel::app
