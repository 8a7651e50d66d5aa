// The network consent gate over a real store: the content-policy service may download filter lists only once the
// person answered the consent and did not switch the updates off, and a change of either setting reaches the flag
// through a refresh on another thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/network_consent_gate.hpp"
#include "nomvel/platform/fakes.hpp"
#include "real_store.hpp"

namespace nomvel::desktop {
namespace network_consent_gate_test {

// The blocking pool as real threads that the test joins before it looks at the flag.
class Threads {
 public:
  // Destroying a std::thread that is still joinable ends the process, so leftovers are joined even
  // when a test stops early.
  ~Threads() { join(); }
  NetworkConsentGate::BlockingStart start() {
    // The function captures this object, so it must not be called after the Threads object is
    // gone. Each job starts on its own thread at once, and true tells the gate that the job was
    // taken.
    return [this](std::move_only_function<void()> job) {
      const std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(job));
      return true;
    };
  }
  // Counts the threads since the last join, because join empties the list. Zero right after a join
  // therefore means that no new refresh was started.
  std::size_t started() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }
  void join() {
    // The list is swapped out under the lock and joined without it, so a job that starts another
    // one while join waits cannot deadlock on the mutex.
    std::vector<std::thread> threads;
    {
      const std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class NetworkConsentGateTest : public ::testing::Test {
 protected:
  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-consent-gate", clock_};
  Threads threads_;
  std::shared_ptr<app::AppStorePort> installed_ = store_.port();
  // The store is looked up through installed_ at the time of the call, not copied here, so a test
  // can take the store away or put it back under a living gate. Members are built in declaration
  // order, so installed_ and threads_ must stay above the gate.
  NetworkConsentGate gate_{[this] { return installed_; }, threads_.start()};
  std::shared_ptr<AllowAllContentPolicy> service_ = std::make_shared<AllowAllContentPolicy>();

  void write(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_.port()->write_application_setting(key, value));
    // Reads the value back, so a later wrong flag points at the gate and not at a setting that
    // never arrived. A failed ASSERT here leaves this helper, not the calling test.
    ASSERT_EQ(store_.setting(key), std::optional<std::string>(value));
  }
  std::uint8_t flag() const { return service_->filter_downloads_allowed.load(); }
};

TEST_F(NetworkConsentGateTest, AllowsDownloadsOnlyForTheAnsweredConsentAndUpdatesNotExactlyFalse) {
  struct Case {
    std::optional<std::string> consent;
    std::optional<std::string> updates;
    std::uint8_t allowed;
  };
  // Both comparisons are exact and case-sensitive. "Answered" and "answered " do not count as
  // consent, while "False", "0" and an empty updates value do not count as switched off. The last
  // row repeats an allowed pair after the "false" row, so the flag is also seen to come back.
  const Case cases[] = {
      {"Answered", "true", 0}, {"answered ", "true", 0}, {"", "true", 0},         {"answered", "true", 1},
      {"answered", "False", 1}, {"answered", "", 1},     {"answered", "0", 1},    {"answered", "false", 0},
      {"answered", "true", 1},
  };
  gate_.install(service_);
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.consent + " / " + *c.updates);
    write("network.consent", *c.consent);
    write("network.blocker-updates", *c.updates);
    // Starts from the opposite of the expected value, so a refresh that writes nothing fails the
    // case: for allowed 1 the flag is first set to 0.
    service_->filter_downloads_allowed.store(c.allowed ? 0 : 1);
    EXPECT_TRUE(gate_.setting_changed("network.blocker-updates"));
    // The refresh runs on another thread, so the flag is settled only after the join.
    threads_.join();
    EXPECT_EQ(flag(), c.allowed);
  }
}

TEST_F(NetworkConsentGateTest, AbsentSettingsReadAsTheirDefaults) {
  struct Case {
    std::optional<std::string> consent;
    std::optional<std::string> updates;
    std::uint8_t allowed;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, 0}, Case{std::nullopt, "true", 0},
                        Case{std::nullopt, "false", 0}, Case{"answered", std::nullopt, 1}}) {
    SCOPED_TRACE(c.consent.value_or("<absent>") + " / " + c.updates.value_or("<absent>"));
    // Each case gets a store of its own, because a setting once written cannot be made absent
    // again through write.
    platform::ManualClock clock;
    real_store::RealStore store("nomvel-consent-gate-defaults", clock);
    if (c.consent) ASSERT_TRUE(store.port()->write_application_setting("network.consent", *c.consent));
    if (c.updates) ASSERT_TRUE(store.port()->write_application_setting("network.blocker-updates", *c.updates));
    ASSERT_TRUE(store.port()->flush_application_settings(clock.now() + std::chrono::seconds(10)));
    NetworkConsentGate gate([port = store.port()] { return port; }, threads_.start());
    auto service = std::make_shared<AllowAllContentPolicy>();
    service->filter_downloads_allowed.store(c.allowed ? 0 : 1);
    // install computes the flag before it returns, on the calling thread, so no join is needed
    // before the check. With both settings absent the result is 0; with the consent answered and
    // updates absent it is 1.
    gate.install(service);
    EXPECT_EQ(service->filter_downloads_allowed.load(), c.allowed);
  }
}

TEST_F(NetworkConsentGateTest, AnsweringTheConsentLaterAllowsWithoutARestartAndOtherKeysDoNotRefresh) {
  write("network.blocker-updates", "true");
  gate_.install(service_);
  EXPECT_EQ(flag(), 0);

  write("network.consent", "answered");
  EXPECT_TRUE(gate_.setting_changed("network.consent"));
  threads_.join();
  EXPECT_EQ(flag(), 1);

  // The updates switched off, but the change reported is another setting's: the flag is not recomputed.
  write("network.blocker-updates", "false");
  // "network.consent.x" begins with a key the gate does react to, which shows that the whole key
  // has to match.
  for (std::string_view other : {"network.site-icons", "network.consent.x", "appearance", ""}) {
    EXPECT_FALSE(gate_.setting_changed(other)) << other;
  }
  EXPECT_EQ(threads_.started(), 0U);
  EXPECT_EQ(flag(), 1);

  EXPECT_TRUE(gate_.setting_changed("network.blocker-updates"));
  threads_.join();
  EXPECT_EQ(flag(), 0);
}

TEST_F(NetworkConsentGateTest, KeepsTheFirstServiceAndDoesNothingBeforeInstallationOrOnceTheServiceIsGone) {
  write("network.consent", "answered");
  // Not installed yet: the refresh started for the change finds no service.
  EXPECT_TRUE(gate_.setting_changed("network.consent"));
  threads_.join();
  EXPECT_EQ(flag(), 0);

  gate_.install(service_);
  // The answer was stored before the installation, and install catches up with it by reading the
  // store itself.
  EXPECT_EQ(flag(), 1);
  auto second = std::make_shared<AllowAllContentPolicy>();
  gate_.install(second);
  // The settings allow downloads at this point, so a second service that had been accepted would
  // show 1 here.
  EXPECT_EQ(second->filter_downloads_allowed.load(), 0);

  write("network.blocker-updates", "false");
  EXPECT_TRUE(gate_.start_refresh());
  threads_.join();
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(second->filter_downloads_allowed.load(), 0);

  service_.reset();
  gate_.refresh();  // the weak reference no longer resolves: nothing to write, nothing to crash on
}

TEST_F(NetworkConsentGateTest, AStoreNotInstalledOrNotAnsweringForbidsDownloads) {
  write("network.consent", "answered");
  write("network.blocker-updates", "true");
  gate_.install(service_);
  ASSERT_EQ(flag(), 1);

  // A missing store turns an allowed flag back to 0; the last known answer is not kept.
  installed_ = nullptr;
  gate_.refresh();
  EXPECT_EQ(flag(), 0);

  installed_ = store_.port();
  gate_.refresh();
  // Back to 1 first, so that the 0 below can come only from the stopped store.
  ASSERT_EQ(flag(), 1);
  // The port is still installed but its store no longer answers, a different path from the null
  // port above with the same result.
  ASSERT_TRUE(store_.stop());
  gate_.refresh();
  EXPECT_EQ(flag(), 0);
}

}  // namespace network_consent_gate_test
}  // namespace nomvel::desktop
