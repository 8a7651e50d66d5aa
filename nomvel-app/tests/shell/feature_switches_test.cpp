#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/feature_switches.hpp"
#include "shell/settings_port.hpp"

namespace feature_switches_test {

using namespace nomvel::app;
using test_support::SettingsPort;

TEST(FeatureSwitches, OnlyTheExactWordFalseSwitchesOff) {
  const struct {
    const char* name;
    std::optional<std::string> stored;
    bool failing;
    bool enabled;
  } cases[] = {
      {"false", "false", false, false},
      {"capital F", "False", false, true},
      {"digit", "0", false, true},
      {"padded", " false", false, true},
      {"true", "true", false, true},
      {"never written", std::nullopt, false, true},
      {"failed read", "false", true, true},
  };
  for (const auto& c : cases) {
    SettingsPort port;
    if (c.stored) port.values["notes.enabled"] = *c.stored;
    port.failing = c.failing;
    EXPECT_EQ(feature_switch_enabled(port, "notes"), c.enabled) << c.name;
    EXPECT_EQ(port.reads, std::vector<std::string>{"notes.enabled"}) << c.name;
  }
}

TEST(FeatureSwitches, EachFeatureReadsItsOwnKeyAndOthersReadNothing) {
  SettingsPort port;
  for (const char* key : {"ai.enabled", "notes.enabled", "tasks.enabled", "work.enabled", "time.enabled"}) {
    port.values[key] = "false";
  }
  for (const char* feature : {"ai", "notes", "tasks", "work", "time"}) {
    port.reads.clear();
    EXPECT_FALSE(feature_switch_enabled(port, feature)) << feature;
    EXPECT_EQ(port.reads, std::vector<std::string>{std::string(feature) + ".enabled"});
  }
  port.reads.clear();
  for (const char* other : {"AI", "ai ", "voice", ""}) EXPECT_TRUE(feature_switch_enabled(port, other)) << other;
  EXPECT_TRUE(port.reads.empty());
}

TEST(NetworkUses, NeedTheConsentAnswerAndThenAreOnUnlessWrittenOff) {
  const struct {
    const char* name;
    std::optional<std::string> consent;
    std::optional<std::string> use;
    bool allowed;
  } cases[] = {
      {"consent unset, use true", std::nullopt, "true", false},
      {"consent other text", "Answered", "true", false},
      {"answered, use unset", "answered", std::nullopt, true},
      {"answered, use true", "answered", "true", true},
      {"answered, use off", "answered", "false", false},
      {"answered, use other text", "answered", "no", true},
  };
  for (const auto& c : cases) {
    for (std::size_t use = 0; use < kNetworkUseSettings.size(); ++use) {
      SettingsPort port;
      if (c.consent) port.values["network.consent"] = *c.consent;
      if (c.use) port.values[std::string(kNetworkUseSettings[use])] = *c.use;
      EXPECT_EQ(network_use_allowed(port, use), c.allowed) << c.name << " use " << use;
    }
  }
  SettingsPort failing;
  failing.failing = true;
  EXPECT_FALSE(network_use_allowed(failing, 3));
  SettingsPort answered;
  answered.values["network.consent"] = "answered";
  EXPECT_FALSE(network_use_allowed(answered, 5));
  // The index names the key.
  answered.values["network.site-icons"] = "false";
  EXPECT_FALSE(network_use_allowed(answered, 3));
  EXPECT_TRUE(network_use_allowed(answered, 4));
}

}  // namespace feature_switches_test
