#pragma once
// The application store on a real store in a fresh folder of the test's own, its storage actor started, for the
// tests that read back what a command wrote. Stopped and removed when the test ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace real_store {

class RealStore {
 public:
  // `prefix` names the folder, with the process and the running test.
  RealStore(std::string_view prefix, nomvel::platform::ManualClock& clock) : clock_(clock) {
    folder_ = std::filesystem::temp_directory_path() /
              (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    auto hub = nomvel::store::open_store_databases(folder_.string(), nomvel::store::WorkStorageChoice{});
    if (!hub) {
      ADD_FAILURE() << hub.error().display_text();
      return;
    }
    auto client = nomvel::store::start_storage_actor(std::move(*hub), clock_);
    if (!client) {
      ADD_FAILURE() << client.error().display_text();
      return;
    }
    port_ = std::make_shared<nomvel::desktop::StoreClientPort>(std::move(*client));
  }
  ~RealStore() {
    if (port_ && !stopped_) EXPECT_TRUE(stop());
    port_.reset();
    std::filesystem::remove_all(folder_);
  }
  RealStore(const RealStore&) = delete;
  RealStore& operator=(const RealStore&) = delete;

  // Null when the store could not be opened (the test has failed then).
  const std::shared_ptr<nomvel::desktop::StoreClientPort>& port() const { return port_; }
  // Where its databases are, for a test that reads one through a connection of its own.
  const std::filesystem::path& folder() const { return folder_; }
  // Stops the storage actor: every later write is refused.
  bool stop() {
    stopped_ = true;
    return port_->stop_storage_actor(clock_.now() + std::chrono::seconds(10));
  }
  // The setting as stored, once the buffered writes were flushed.
  std::optional<std::string> setting(std::string_view key) {
    EXPECT_TRUE(port_->flush_application_settings(clock_.now() + std::chrono::seconds(10)));
    return port_->read_application_setting(key);
  }

 private:
  nomvel::platform::ManualClock& clock_;
  std::filesystem::path folder_;
  std::shared_ptr<nomvel::desktop::StoreClientPort> port_;
  bool stopped_ = false;
};

}  // namespace real_store
