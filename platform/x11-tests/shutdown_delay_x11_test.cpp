// The login manager's delay lock against a real message bus (a dbus-daemon of the test's own, a second process) on
// which the test plays the login manager.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/host/login_manager_bus.hpp"
#include "nomvel/platform/host/shutdown_delay.hpp"

namespace shutdown_delay_x11_test {

using namespace std::chrono_literals;
using login_manager_bus::PlayedLoginManager;
using login_manager_bus::PrivateBus;
using nomvel::platform::host::ShutdownDelayLock;

// A bound on each wait for the other side, so that a fault fails the case instead of hanging the binary.
constexpr int kHangGuardMs = 30'000;

// Counts the announcements that reached the program and lets the case wait for the first.
struct Announcements {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void note() {
    const std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait_for_first() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kHangGuardMs), [&] { return count > 0; });
  }
};

bool bus_ready(const PrivateBus& bus) { return !bus.address().empty(); }

TEST(ShutdownDelayLock, IsADelayLockOnShutdownHeldUntilReleasedAndAnnouncesTheShutdownsStartOnce) {
  PrivateBus bus;
  if (!bus_ready(bus)) GTEST_SKIP() << "dbus-daemon could not be started";
  PlayedLoginManager manager(bus.address());
  Announcements announcements;

  struct Ending {
    const char* name;
    bool release;  // released by the holder, or by the lock's end
  };
  for (const Ending ending : {Ending{"released", true}, Ending{"destroyed", false}}) {
    SCOPED_TRACE(ending.name);
    auto lock = ShutdownDelayLock::take("Nomvel", "Saving your browsing session", [&] { announcements.note(); },
                                        bus.address());
    ASSERT_TRUE(lock) << lock.error();
    const auto asked = manager.asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), (std::vector<std::string>{"shutdown", "Nomvel", "Saving your browsing session", "delay"}));
    EXPECT_EQ((*lock)->longest_delay(), std::optional(std::chrono::microseconds(5'000'000)));
    if (ending.release) {
      // A shutdown that was called off announces nothing the program acts on; the start does, once.
      manager.announce(false);
      manager.announce(true);
      ASSERT_TRUE(announcements.wait_for_first());
      (*lock)->release();
      (*lock)->release();
      EXPECT_TRUE(manager.released(manager.asked().size() - 1));
      lock->reset();
    } else {
      lock->reset();
      EXPECT_TRUE(manager.released(manager.asked().size() - 1));
    }
  }
  EXPECT_EQ(announcements.count, 1);
}

// Each sleep and wake the login manager announces reaches the program in order; none of them is a shutdown.
TEST(ShutdownDelayLock, PassesOnEachSleepAndWakeInOrder) {
  PrivateBus bus;
  if (!bus_ready(bus)) GTEST_SKIP() << "dbus-daemon could not be started";
  PlayedLoginManager manager(bus.address());
  Announcements shutdowns;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> sleeps;
  auto lock = ShutdownDelayLock::take(
      "Nomvel", "Saving your browsing session", [&] { shutdowns.note(); }, bus.address(), [&](bool going) {
        const std::lock_guard held(mutex);
        sleeps.push_back(going);
        changed.notify_all();
      });
  ASSERT_TRUE(lock) << lock.error();
  const std::vector<bool> announced{true, false, true, false};
  for (const bool going : announced) manager.announce_sleep(going);
  {
    std::unique_lock held(mutex);
    ASSERT_TRUE(changed.wait_for(held, std::chrono::milliseconds(kHangGuardMs),
                                 [&] { return sleeps.size() >= announced.size(); }));
    EXPECT_EQ(sleeps, announced);
  }
  lock->reset();
  EXPECT_EQ(shutdowns.count, 0);
}

TEST(ShutdownDelayLock, IsRefusedWithTheBussTextWhereNoLoginManagerAnswers) {
  PrivateBus bus;
  if (!bus_ready(bus)) GTEST_SKIP() << "dbus-daemon could not be started";
  struct Absent {
    const char* name;
    std::string address;
    const char* text;
  };
  const Absent cases[] = {
      {"no login manager on the bus", bus.address(), "org.freedesktop.login1"},
      {"no bus at the address", "unix:path=/nonexistent/bus", "Could not connect"},
  };
  for (const auto& absent : cases) {
    SCOPED_TRACE(absent.name);
    bool called = false;
    const auto lock = ShutdownDelayLock::take("Nomvel", "why", [&] { called = true; }, absent.address);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().find(absent.text), std::string::npos) << lock.error();
    EXPECT_FALSE(called);
  }
}

}  // namespace shutdown_delay_x11_test
