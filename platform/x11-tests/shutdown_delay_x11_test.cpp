// The login manager's delay lock against a real message bus (a dbus-daemon of the test's own, a second process) on
// which the test plays the login manager: the system's own manager and its system bus are not the test's to use.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/host/shutdown_delay.hpp"

// Last, and in a unit of its own (GLib's TRUE and FALSE are macros).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

extern char** environ;

namespace shutdown_delay_x11_test {

using namespace std::chrono_literals;
using nomvel::platform::host::ShutdownDelayLock;

// A bound on each wait for the other side, so that a fault fails the case instead of hanging the binary.
constexpr int kHangGuardMs = 30'000;

// A message bus of the test's own: dbus-daemon with the session bus's configuration, its address read from a pipe.
class PrivateBus {
 public:
  PrivateBus() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    const std::string print = "--print-address=" + std::to_string(ends[1]);
    std::vector<std::string> arguments = {"dbus-daemon", "--session", "--nofork", "--nopidfile", print};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, ends[0]);
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(ends[0]);
      return;
    }
    char c = 0;
    pollfd watched{ends[0], POLLIN, 0};
    while (::poll(&watched, 1, kHangGuardMs) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(ends[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

constexpr const char* kManagerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "<property name='InhibitDelayMaxUSec' type='t' access='read'/>"
    "<signal name='PrepareForShutdown'><arg type='b'/></signal></interface></node>";

// The login manager as the test plays it: owns its name, hands the write end of a pipe as each lock and keeps the
// read end, whose end of file shows the lock released. Its calls are served on a thread of its own.
class PlayedLoginManager {
 public:
  explicit PlayedLoginManager(const std::string& address) : bus_(connect_to(address)) {
    if (bus_ == nullptr) return;
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<PlayedLoginManager*>(data);
          const gchar* fields[4] = {};
          g_variant_get(parameters, "(&s&s&s&s)", &fields[0], &fields[1], &fields[2], &fields[3]);
          int ends[2];
          if (::pipe(ends) != 0) return;
          GUnixFDList* handed = g_unix_fd_list_new_from_array(&ends[1], 1);
          {
            const std::lock_guard lock(self->mutex_);
            self->asked_.push_back({fields[0], fields[1], fields[2], fields[3]});
            self->held_.push_back(ends[0]);
          }
          g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), handed);
          g_object_unref(handed);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
          return g_variant_new_uint64(5'000'000);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    GVariant* named = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4U), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kHangGuardMs, nullptr, nullptr);
    if (named != nullptr) g_variant_unref(named);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stopping_.load()) (void)g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~PlayedLoginManager() {
    if (thread_.joinable()) {
      stopping_.store(true);
      g_main_context_wakeup(context_);
      thread_.join();
    }
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    for (const int fd : held_) ::close(fd);
    if (bus_ != nullptr) {
      (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  void announce(bool starting) {
    (void)g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForShutdown", g_variant_new("(b)", starting ? TRUE : FALSE), nullptr);
    (void)g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  std::vector<std::vector<std::string>> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  // Whether the latest lock's holder let it go: its pipe reaches end of file once no write end is left.
  bool released() {
    int fd = -1;
    {
      const std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      fd = held_.back();
    }
    pollfd watched{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&watched, 1, kHangGuardMs) == 1 && ::read(fd, &byte, 1) == 0;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  guint registration_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> asked_;
  std::vector<int> held_;
};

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
      EXPECT_TRUE(manager.released());
      lock->reset();
    } else {
      lock->reset();
      EXPECT_TRUE(manager.released());
    }
  }
  EXPECT_EQ(announcements.count, 1);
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
