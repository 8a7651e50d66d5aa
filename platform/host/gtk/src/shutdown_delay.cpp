// The login manager's delay lock over D-Bus, with GIO's client on a private connection whose signals are served on a
// thread of their own, so that an announcement reaches the program whatever its loop is doing.

#include "nomvel/platform/host/shutdown_delay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

// Last: GLib's TRUE and FALSE are macros.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace nomvel::platform::host {

namespace shutdown_delay {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
// A login manager that does not answer within this is taken as absent: set-up waits for it.
constexpr int kCallTimeoutMs = 1000;

std::string taken_message(GError*& error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace shutdown_delay

struct ShutdownDelayLock::State {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  // Set, then the context woken, to end the thread: a loop's quit asked before it runs would be lost.
  std::atomic<bool> stopping{false};
  guint subscription = 0;
  std::function<void()> preparing;
  std::function<void(bool)> sleeping;
  std::atomic<bool> announced{false};
  std::mutex mutex;
  int fd = -1;
  std::optional<std::chrono::microseconds> longest;
  std::thread thread;

  ~State() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (thread.joinable()) {
      stopping.store(true);
      g_main_context_wakeup(context);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (bus != nullptr) {
      (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (context != nullptr) g_main_context_unref(context);
  }
};

std::expected<std::unique_ptr<ShutdownDelayLock>, std::string> ShutdownDelayLock::take(
    const std::string& who, const std::string& why, std::function<void()> preparing, const std::string& bus_address,
    std::function<void(bool)> sleeping) {
  using namespace shutdown_delay;
  auto state = std::make_unique<State>();
  state->preparing = std::move(preparing);
  state->sleeping = std::move(sleeping);
  GError* error = nullptr;
  gchar* address = bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                       : g_strdup(bus_address.c_str());
  if (address == nullptr) return std::unexpected(taken_message(error));
  state->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (state->bus == nullptr) return std::unexpected(taken_message(error));
  g_dbus_connection_set_exit_on_close(state->bus, FALSE);

  // Only the login manager itself may announce the shutdown: its signals are matched by the name's present owner,
  // not by the well-known name anyone could claim to send from.
  GVariant* owner_reply = g_dbus_connection_call_sync(
      state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kLoginName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (owner_reply == nullptr) return std::unexpected(taken_message(error));
  const gchar* owner = nullptr;
  g_variant_get(owner_reply, "(&s)", &owner);
  const std::string login_owner = owner != nullptr ? owner : "";
  g_variant_unref(owner_reply);

  // Watching before the lock is held, so that no announcement made while the lock holds the shutdown is missed.
  state->context = g_main_context_new();
  g_main_context_push_thread_default(state->context);
  // One subscription to the manager's signals: PrepareForShutdown and PrepareForSleep both carry one flag.
  state->subscription = g_dbus_connection_signal_subscribe(
      state->bus, login_owner.c_str(), kLoginManager, nullptr, kLoginPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
          gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean flag = FALSE;
        g_variant_get(parameters, "(b)", &flag);
        const std::string_view name = signal != nullptr ? signal : "";
        if (name == "PrepareForShutdown") {
          if (flag == TRUE && !self->announced.exchange(true) && self->preparing) self->preparing();
        } else if (name == "PrepareForSleep" && self->sleeping) {
          self->sleeping(flag == TRUE);
        }
      },
      state.get(), nullptr);
  g_main_context_pop_thread_default(state->context);

  GUnixFDList* handed = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      state->bus, kLoginName, kLoginPath, kLoginManager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", who.c_str(), why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &handed, nullptr, &error);
  if (reply == nullptr) return std::unexpected(taken_message(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  const int fd = handed != nullptr ? g_unix_fd_list_get(handed, index, &error) : -1;
  if (handed != nullptr) g_object_unref(handed);
  if (fd < 0) return std::unexpected(error != nullptr ? taken_message(error) : std::string("no lock was handed"));
  // No child of the program may keep the shutdown waiting.
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  state->fd = fd;

  GVariant* limit = g_dbus_connection_call_sync(
      state->bus, kLoginName, kLoginPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kLoginManager, "InhibitDelayMaxUSec"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (limit != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(limit, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) {
      state->longest = std::chrono::microseconds(static_cast<std::int64_t>(g_variant_get_uint64(value)));
    }
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(limit);
  }
  g_clear_error(&error);

  State* served = state.get();
  try {
    state->thread = std::thread([served] {
      (void)::pthread_setname_np(::pthread_self(), "nomvel-logind");
      g_main_context_push_thread_default(served->context);
      while (!served->stopping.load()) (void)g_main_context_iteration(served->context, TRUE);
      g_main_context_pop_thread_default(served->context);
    });
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  return std::unique_ptr<ShutdownDelayLock>(new ShutdownDelayLock(std::move(state)));
}

ShutdownDelayLock::ShutdownDelayLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

ShutdownDelayLock::~ShutdownDelayLock() = default;

void ShutdownDelayLock::release() {
  const std::lock_guard lock(state_->mutex);
  if (state_->fd >= 0) ::close(std::exchange(state_->fd, -1));
}

std::optional<std::chrono::microseconds> ShutdownDelayLock::longest_delay() const { return state_->longest; }

}  // namespace nomvel::platform::host
