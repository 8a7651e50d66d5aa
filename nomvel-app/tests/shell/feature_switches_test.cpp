/*
 * Checks how stored setting texts become yes or no answers for feature switches and network uses.
 * Each test fills a store port, asks through the production functions, and compares both the
 * answer and the keys that were read. A feature memory carries the last value read from one call
 * to the next, so a failed read can be answered from it. The timeout cases park a reader on a
 * second thread and move a manual clock, so no real time has to pass.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell/settings_port.hpp"

namespace feature_switches_test {

using namespace nomvel::app;
using test_support::SettingsPort;
using namespace std::chrono_literals;

// The stored text is compared as it is, without trimming or case folding, so " false" and "FALSE"
// leave the feature on. A missing value also means on, while a failed read with nothing remembered
// means off.
TEST(FeatureSwitches, OnlyTheExactWordFalseSwitchesOff) {
  const struct {
    const char* name;
    std::optional<std::string> stored;
    bool failing;
    bool enabled;
  } cases[] = {
      {"false", "false", false, false},
      {"capital F", "False", false, true},
      {"capitals", "FALSE", false, true},
      {"digit", "0", false, true},
      {"no", "no", false, true},
      {"empty", "", false, true},
      {"padded", " false", false, true},
      {"true", "true", false, true},
      {"never written", std::nullopt, false, true},
      {"failed read with nothing read before", "true", true, false},
  };
  for (const auto& c : cases) {
    SettingsPort port;
    // A new memory for each row keeps an earlier row's value from answering the failing one, which
    // must come out off although "true" is stored.
    FeatureSwitchMemory memory;
    if (c.stored) port.values["notes.enabled"] = *c.stored;
    port.failing = c.failing;
    EXPECT_EQ(feature_switch_enabled(port, "notes", memory), c.enabled) << c.name;
    // One entry shows that a failed read is not repeated.
    EXPECT_EQ(port.reads, std::vector<std::string>{"notes.enabled"}) << c.name;
  }
}

// A store that answers from a map until it turns slow; then no answer comes, and a read gives up at the store's two
// seconds, measured on the manual clock.
class SlowStore final : public AppStorePort {
 public:
  // The clock is held by reference and must outlive the store.
  explicit SlowStore(nomvel::platform::Clock& clock) : clock_(clock) {}

  std::expected<std::optional<std::string>, ApplicationSettingReadFailure> read_application_setting_value(
      std::string_view key) override {
    std::unique_lock lock(mutex_);
    if (!slow) {
      const auto it = values.find(std::string(key));
      // A missing key is a successful read that holds no value. Callers must be able to tell it
      // from a failure, since the two give different answers.
      if (it == values.end()) return std::nullopt;
      return it->second;
    }
    // The predicate stays false, so nothing but the deadline can end the wait. The wait gives up
    // the mutex while the thread is parked.
    clock_.wait_until(lock, answered_, clock_.now() + 2s, [] { return false; });
    return std::unexpected(ApplicationSettingReadFailure::timed_out);
  }

  std::map<std::string, std::string> values;
  bool slow = false;

 private:
  nomvel::platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable answered_;
};

// Asks for the "ai" switch on another thread while the store is slow and moves the manual clock past the store's
// wait: the answer of a read that timed out.
bool ai_switch_after_timeout(SlowStore& store, nomvel::platform::ManualClock& clock, FeatureSwitchMemory& memory) {
  // Set before the thread starts, so the reader sees it without taking the mutex.
  store.slow = true;
  std::optional<bool> answer;
  std::thread asking([&] { answer = feature_switch_enabled(store, "ai", memory); });
  // The clock may move only after the reader is parked. Moved earlier, it would be part of the
  // reader's own deadline of now plus two seconds, and the join below would hang.
  const bool parked = clock.await_waiters(1);
  clock.advance(2s);
  asking.join();
  // Checked after the join, because a thread object that is still joinable must not be destroyed.
  EXPECT_TRUE(parked);
  return answer.value();
}

TEST(FeatureSwitches, AReadThatTimesOutAnswersTheLastValueReadAndOffWithoutOne) {
  const struct {
    const char* name;
    bool read_before;              // a read answered before the store turned slow
    std::optional<std::string> stored;  // what that read found
    bool enabled;
  } cases[] = {
      {"the person switched ai off", true, "false", false},
      {"the person switched ai on", true, "true", true},
      {"never written", true, std::nullopt, true},
      {"nothing read in this process", false, "true", false},
  };
  for (const auto& c : cases) {
    nomvel::platform::ManualClock clock;
    SlowStore store(clock);
    FeatureSwitchMemory memory;
    if (c.stored) store.values["ai.enabled"] = *c.stored;
    // This read fills the memory. A key that was never written is remembered as on, so the timeout
    // that follows answers on as well.
    if (c.read_before) EXPECT_EQ(feature_switch_enabled(store, "ai", memory), c.enabled) << c.name;
    EXPECT_EQ(ai_switch_after_timeout(store, clock, memory), c.enabled) << c.name;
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
  // Names are matched exactly: "AI" and "ai " are not "ai". An unknown name is on without a read
  // of the store.
  for (const char* other : {"AI", "ai ", "voice", ""}) EXPECT_TRUE(feature_switch_enabled(port, other)) << other;
  EXPECT_TRUE(port.reads.empty());
}

// Two gates in a row: the consent text must be exactly "answered", and then the use's own key
// follows the switch rule, where the exact text "false" alone turns it off.
TEST(NetworkUses, NeedTheConsentAnswerAndThenAreOnUnlessWrittenOff) {
  const struct {
    const char* name;
    std::optional<std::string> consent;
    std::optional<std::string> use;
    bool allowed;
  } cases[] = {
      {"consent unset, use true", std::nullopt, "true", false},
      {"consent other text", "Answered", "true", false},
      {"consent with a trailing space", "answered ", "true", false},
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
  // The consent read itself fails here, which counts as no consent.
  EXPECT_FALSE(network_use_allowed(failing, 3));
  // Consent given, then the use's own read fails or times out: no answer is not "never written".
  for (std::size_t use = 0; use < kNetworkUseSettings.size(); ++use) {
    SettingsPort slow_use;
    slow_use.values["network.consent"] = "answered";
    // Just the use's key fails, so the consent read still succeeds and the refusal comes from the
    // second read.
    slow_use.failing_keys.insert(std::string(kNetworkUseSettings[use]));
    EXPECT_FALSE(network_use_allowed(slow_use, use)) << "use " << use;
  }
  SettingsPort answered;
  answered.values["network.consent"] = "answered";
  // Consent is given and nothing is written against a use, yet index 5 is refused because it lies
  // past the end of the table.
  EXPECT_FALSE(network_use_allowed(answered, 5));
  // The index names the key.
  answered.values["network.site-icons"] = "false";
  // The key network.site-icons belongs to index 3. Its neighbour at index 4 stays allowed, so one
  // use's text does not affect another.
  EXPECT_FALSE(network_use_allowed(answered, 3));
  EXPECT_TRUE(network_use_allowed(answered, 4));
}

}  // namespace feature_switches_test
