#pragma once
// A message bus of the tests' own (a real dbus-daemon, a second process) on which a test plays the login manager:
// the system's own manager and its system bus are not the tests' to use.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace login_manager_bus {

// dbus-daemon with the session bus's configuration, its address read from a pipe; empty when it did not start.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The login manager as a test plays it: owns its name, answers InhibitDelayMaxUSec with 5 s, hands the write end of
// a pipe as each lock and keeps the read end, whose end of file shows the lock released. Its calls are served on a
// thread of its own.
class PlayedLoginManager {
 public:
  explicit PlayedLoginManager(const std::string& address);
  ~PlayedLoginManager();
  PlayedLoginManager(const PlayedLoginManager&) = delete;
  PlayedLoginManager& operator=(const PlayedLoginManager&) = delete;

  // Emits PrepareForShutdown with `starting` and flushes it to the bus.
  void announce(bool starting);
  // Emits PrepareForSleep with `going` and flushes it to the bus.
  void announce_sleep(bool going);
  // The arguments of every Inhibit call so far, in order.
  std::vector<std::vector<std::string>> asked();
  // Whether the holder of the lock handed by the `which`-th Inhibit call let it go (waits for it within a bound that
  // only guards against a hang).
  bool released(std::size_t which);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The desktop's settings portal as a test plays it: owns its name and answers Read of
// "org.freedesktop.appearance" "color-scheme" with `answer` (a uint32 in two variants, as the portal sends it), a
// text when `as_text`, or the portal's not-found error when `answer` is none.
class PlayedSettingsPortal {
 public:
  PlayedSettingsPortal(const std::string& address, std::optional<std::uint32_t> answer, bool as_text = false);
  ~PlayedSettingsPortal();
  PlayedSettingsPortal(const PlayedSettingsPortal&) = delete;
  PlayedSettingsPortal& operator=(const PlayedSettingsPortal&) = delete;
  // The namespace and key of every Read so far.
  std::vector<std::pair<std::string, std::string>> asked();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The desktop's notification server as a test plays it: owns org.freedesktop.Notifications, advertises "body-markup"
// when `markup`, records every Notify and answers it with ids counted from 7. While `held` the answers wait until
// `release`, so a test sees whether the sender waits for them.
class PlayedNotificationServer {
 public:
  struct Notified {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string summary;
    std::string body;
    std::string desktop_entry;  // the "desktop-entry" hint; empty without one
    std::int32_t timeout = 0;
    std::uint32_t id = 0;
  };
  PlayedNotificationServer(const std::string& address, bool markup, bool held = false);
  ~PlayedNotificationServer();
  PlayedNotificationServer(const PlayedNotificationServer&) = delete;
  PlayedNotificationServer& operator=(const PlayedNotificationServer&) = delete;
  // Waits (within a bound that only guards against a hang) until `count` notifications arrived; all of them so far.
  std::vector<Notified> wait_for(std::size_t count);
  void release();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace login_manager_bus
