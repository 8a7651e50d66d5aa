#pragma once
// One registered profile with a real, migrated database file in a fresh folder, served by the profile store hub,
// on the manual clock; for the tests of the commands' handlers, run directly on the test's thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/platform/fakes.hpp"
#include "profile_store_hub.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {

class ProfileHubTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    state_->registered.insert(profile_);
    hub_.emplace(dir_.string(), state_);
    set_unix_seconds(1'700'000'000);
  }
  void TearDown() override {
    hub_.reset();
    SchemaTest::TearDown();
  }

  ProfileStoreHub& hub() { return *hub_; }
  Connection& db() { return hub_->connection(profile_); }
  void set_unix_seconds(std::int64_t seconds) {
    clock_.set_wall_now(std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds));
  }
  std::int64_t unix_seconds() { return platform::now_unix_seconds(clock_); }
  // What the call writes on standard error.
  template <class F>
  static std::string logged(F&& call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
  }

  const core::ids::ProfileId profile_ = core::ids::ProfileId::generate();
  std::shared_ptr<ProfileHubState> state_ = std::make_shared<ProfileHubState>();
  platform::ManualClock clock_;
  std::optional<ProfileStoreHub> hub_;
};

}  // namespace nomvel::store::test_support
