#pragma once
// A started storage actor over the in-memory hub, on the manual clock, with a gate that holds the actor inside one
// command so that a test can queue behind it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "fake_store_hub.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store::test_support {

using namespace std::chrono_literals;

// Holds the actor inside a command until released.
class Gate {
 public:
  // Reports that the actor is inside, then waits (in real time) for the release.
  void enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Work for a command that holds the actor in it.
  CommandWork hold() {
    return [this](StoreHub&) { enter(); };
  }
  bool await_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  ~Gate() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_storage_actor(std::make_unique<FakeStoreHub>(hub), clock);
    ASSERT_TRUE(started) << started.error().display_text();
    client.emplace(std::move(*started));
  }
  void TearDown() override {
    if (!client) return;
    for (auto& gate : gates) gate->release();
    hub->with([](FakeHubState& s) {
      s.session_failure.reset();
      s.setting_outcomes.clear();
      s.visit_outcomes.clear();
      s.activity_script.clear();
      return 0;
    });
    EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
  }

  // Holds the actor inside a command (kind `list_chats`) until the gate is released.
  Gate& block_actor() {
    auto& gate = *gates.emplace_back(std::make_unique<Gate>());
    EXPECT_TRUE(client->send(StoreCommandKind::list_chats, gate.hold()));
    EXPECT_TRUE(gate.await_entered());
    return gate;
  }

  // Work that records `event` on the hub's list when the actor serves it.
  CommandWork note(std::string event) {
    return [h = hub, event = std::move(event)](StoreHub&) { h->record(event); };
  }

  platform::ManualClock clock;
  std::shared_ptr<FakeHubState> hub = std::make_shared<FakeHubState>();
  std::optional<StoreClient> client;
  std::vector<std::unique_ptr<Gate>> gates;
};

}  // namespace nomvel::store::test_support
