/*
 * Follows the login session over D-Bus and turns its lock and activity changes into inactivity
 * reasons. SessionLockWatch hands a sink to the source, and LogindSessionSource runs a thread with
 * its own GLib main context, where it connects, finds the session, subscribes and reads the
 * current state once. After that the loop on the same thread delivers signals to the sink.
 * Destruction asks the loop to quit and joins the thread before the loop and context are released.
 */
#include "nomvel/desktop/session_lock.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nomvel/base/log_line.hpp"

namespace nomvel::desktop {

// Locked and Unlocked carry their meaning in the signal itself, so value is ignored for them.
// Active works the other way round from LockedHint: false sets a reason and true clears it. The
// two reasons are independent, so unlocking a session that is not active leaves
// ConsoleDisconnected set.
void apply_session_signal(SystemActivity& activity, SessionSignal signal, bool value) {
  switch (signal) {
    case SessionSignal::Locked:
      activity.set_reason(InactivityReason::SessionLocked);
      return;
    case SessionSignal::Unlocked:
      activity.clear_reason(InactivityReason::SessionLocked);
      return;
    case SessionSignal::LockedHint:
      value ? activity.set_reason(InactivityReason::SessionLocked)
            : activity.clear_reason(InactivityReason::SessionLocked);
      return;
    case SessionSignal::Active:
      value ? activity.clear_reason(InactivityReason::ConsoleDisconnected)
            : activity.set_reason(InactivityReason::ConsoleDisconnected);
      return;
  }
}

void SessionLockWatch::start() {
  if (!source_) return;
  // The sink keeps a reference to the activity object, which must outlive the source. The logind
  // source calls both functions from its own thread.
  source_->start(
      [&activity = activity_](SessionSignal signal, bool value) { apply_session_signal(activity, signal, value); },
      [](const std::string& why) { base::write_log_line("system activity: session lock not watched: " + why); });
}

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 3000;
// Longer than any session id the login manager hands out; anything past it is not one.
constexpr std::size_t kMaxSessionIdBytes = 64;

// Takes ownership of the error: the text is copied and the error freed. Only the local pointer is
// cleared, so the caller must not touch its own afterwards.
std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// The session's properties by name, from either a GetAll reply or a change; values of other types are not theirs.
void deliver_properties(GVariant* dictionary, const SessionStateSource::Sink& sink) {
  gboolean value = FALSE;
  // A lookup that finds no boolean of this name sends nothing, so a change that lists just Active
  // leaves the lock state as it was.
  if (g_variant_lookup(dictionary, "LockedHint", "b", &value)) sink(SessionSignal::LockedHint, value != FALSE);
  if (g_variant_lookup(dictionary, "Active", "b", &value)) sink(SessionSignal::Active, value != FALSE);
}

// The connection, the session path and the subscriptions are used on the worker thread alone. The
// destructor reaches that thread through the stop flag and a source attached to its context.
class LogindSessionSource final : public SessionStateSource {
 public:
  explicit LogindSessionSource(std::string address)
      : address_(std::move(address)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  ~LogindSessionSource() override {
    // Quitting the loop directly would be lost if it were not yet running. An attached source
    // stays pending until the loop runs, and the flag covers a thread that has not reached the
    // loop. The join may have to wait for a synchronous bus call to end.
    if (thread_.joinable()) {
      stopping_.store(true, std::memory_order_release);
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void start(Sink sink, Unavailable unavailable) override {
    // A thread that has finished is still joinable, so a second start is ignored even after a
    // failed connection.
    if (thread_.joinable()) return;
    sink_ = std::move(sink);
    thread_ = std::thread([this, unavailable = std::move(unavailable)] {
      // GDBus delivers signals to the context that is the thread's default at the time of
      // subscribing, so this must come before connect().
      g_main_context_push_thread_default(context_);
      if (const auto why = connect(); !why.empty()) {
        if (unavailable) unavailable(why);
      } else if (!stopping_.load(std::memory_order_acquire)) {
        g_main_loop_run(loop_);
      }
      // Runs after a failed connect() as well, which may have left an open connection or
      // subscriptions behind.
      disconnect();
      g_main_context_pop_thread_default(context_);
    });
  }

 private:
  // Empty when the session is found and its signals are heard, else what stood in the way.
  std::string connect() {
    GError* error = nullptr;
    std::string address = address_;
    if (address.empty()) {
      gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (system == nullptr) return take_message(error);
      address = system;
      g_free(system);
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) return take_message(error);
    // Keeps the loss of the bus from ending the whole process.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    // The id comes from the environment: only a short valid text is asked about, else our process id decides.
    const char* id = std::getenv("XDG_SESSION_ID");
    // An id of 64 bytes is still used, one of 65 is not. The UTF-8 check matters because a
    // GVariant string must be valid UTF-8.
    const bool by_id =
        id != nullptr && *id != '\0' && std::strlen(id) <= kMaxSessionIdBytes && g_utf8_validate(id, -1, nullptr);
    GVariant* found = g_dbus_connection_call_sync(
        bus_, kLogin, kManagerPath, kManager, by_id ? "GetSession" : "GetSessionByPID",
        by_id ? g_variant_new("(s)", id) : g_variant_new("(u)", static_cast<guint32>(::getpid())),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (found == nullptr) return take_message(error);
    // "&o" borrows the text from the reply, so it is copied into path_ before the reply is
    // released.
    const gchar* path = nullptr;
    g_variant_get(found, "(&o)", &path);
    path_ = path;
    g_variant_unref(found);

    // Subscribed before the first read, so that a change between the two is not lost.
    subscriptions_[0] = g_dbus_connection_signal_subscribe(bus_, kLogin, kSession, nullptr, path_.c_str(), nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_session_signal, this, nullptr);
    // The interface name is the first-argument filter, so property changes of other interfaces on
    // this object are not delivered.
    subscriptions_[1] =
        g_dbus_connection_signal_subscribe(bus_, kLogin, kProperties, "PropertiesChanged", path_.c_str(), kSession,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_properties_changed, this, nullptr);
    GVariant* all =
        g_dbus_connection_call_sync(bus_, kLogin, path_.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSession),
                                    G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (all == nullptr) return take_message(error);
    GVariant* dictionary = g_variant_get_child_value(all, 0);
    // Delivered before the loop starts, so signals that arrived meanwhile follow the first reading
    // and may repeat a value.
    deliver_properties(dictionary, sink_);
    g_variant_unref(dictionary);
    g_variant_unref(all);
    return {};
  }

  // Unsubscribes before closing, because the callbacks hold a raw pointer to this object. A null
  // bus_ makes it do nothing.
  void disconnect() {
    if (bus_ == nullptr) return;
    for (auto& subscription : subscriptions_) {
      if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription);
      subscription = 0;
    }
    (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  // The subscription names no member, so other session signals arrive here too and are passed
  // over.
  static void on_session_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                GVariant*, gpointer self) {
    const auto& sink = static_cast<LogindSessionSource*>(self)->sink_;
    if (std::strcmp(member, "Lock") == 0) sink(SessionSignal::Locked, true);
    if (std::strcmp(member, "Unlock") == 0) sink(SessionSignal::Unlocked, false);
  }

  static void on_properties_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer self) {
    // The type check makes child 1, the dictionary of changed values, certain to exist. The names
    // in the third member are not read.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    deliver_properties(changed, static_cast<LogindSessionSource*>(self)->sink_);
    g_variant_unref(changed);
  }

  std::string address_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  std::string path_;
  guint subscriptions_[2] = {0, 0};
  // Set by the destructor and read once by the worker, between connecting and entering the loop.
  std::atomic<bool> stopping_{false};
  Sink sink_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SessionStateSource> logind_session_source(std::string bus_address) {
  return std::make_unique<LogindSessionSource>(std::move(bus_address));
}

}  // namespace nomvel::desktop
