// In a unit of its own: GLib's TRUE and FALSE are macros.

#include "nomvel/platform/host/login_manager_bus.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

// POSIX leaves this declaration to the program; the bus daemon is started with it and so inherits
// the test's environment.
extern char** environ;

namespace login_manager_bus {

namespace {

// A bound on each wait for the other side, so that a fault fails the case instead of hanging the binary.
constexpr int kBusHangGuardMs = 30'000;

// GDBus checks incoming arguments against this text and rejects mismatches itself, so the
// handler's format strings must agree with it. Type 'h' is an index into the descriptors sent
// along with a message, and 't' is an unsigned 64-bit number.
constexpr const char* kManagerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "<property name='InhibitDelayMaxUSec' type='t' access='read'/>"
    "<signal name='PrepareForShutdown'><arg type='b'/></signal></interface></node>";

// Blocks until authenticated. The message bus flag makes GDBus send the opening Hello, without
// which the daemon would not route calls. The error is dropped, so failure shows only as null;
// otherwise the caller owns the reference.
GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// One object a test serves on the bus under a well-known name, its calls answered on a thread of its own.
struct ServedObject {
  // Stays null when the connection failed, in which case no object is registered and no thread
  // starts.
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  // Set by the thread that calls `stop` and read by the serving thread, hence atomic.
  std::atomic<bool> stopping{false};
  guint registration = 0;
  std::thread thread;

  // Connects, registers the interface of `xml` at `path` with `vtable` over `data`, takes `name` and starts
  // serving; does nothing more once the connection fails.
  void serve(const std::string& address, const char* xml, const char* path, const GDBusInterfaceVTable* vtable,
             gpointer data, const char* name) {
    bus = connect_to(address);
    if (bus == nullptr) return;
    context = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the thread default at registration.
    // Without this push they would go to the global context, which the serving thread does not
    // run. The pop below gives the context up so that the serving thread can take it over.
    g_main_context_push_thread_default(context);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The registration keeps its own reference to the interface description, so the node can be
    // released right after.
    registration = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the object. Calls that arrive before the thread starts wait in the context.
    GVariant* named = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4U), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kBusHangGuardMs, nullptr, nullptr);
    if (named != nullptr) g_variant_unref(named);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      while (!stopping.load()) (void)g_main_context_iteration(context, TRUE);
      g_main_context_pop_thread_default(context);
    });
  }
  // Can be called again: a joined thread is no longer joinable and the registration id is cleared.
  // Once the join returns, no handler runs on the serving thread any more.
  void stop() {
    if (thread.joinable()) {
      stopping.store(true);
      // The serving loop blocks while idle, so the flag alone would not be noticed. A wakeup sent
      // before the loop blocks is not lost; it makes the next iteration return.
      g_main_context_wakeup(context);
      thread.join();
    }
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    registration = 0;
  }
  // The thread uses both the connection and the context, so it is stopped before either is
  // released.
  ~ServedObject() {
    stop();
    if (bus != nullptr) {
      (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (context != nullptr) g_main_context_unref(context);
  }
};

}  // namespace

// Starts the daemon with the write end of a pipe and reads its address back up to the newline. A
// write end numbered 5, for example, gives "--print-address=5".
PrivateBus::PrivateBus() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  const std::string print = "--print-address=" + std::to_string(ends[1]);
  // With --nofork the daemon remains the direct child, so the pid from the spawn is the one to
  // signal and wait for.
  std::vector<std::string> arguments = {"dbus-daemon", "--session", "--nofork", "--nopidfile", print};
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the
  // spawn; the list has to end in null.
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
    // A failed spawn may leave the pid unspecified, and the destructor relies on it to decide
    // whether there is a child.
    pid_ = -1;
    ::close(ends[0]);
    return;
  }
  char c = 0;
  // The time limit applies to each byte. The parent's write end is closed by now, so a daemon that
  // exits early gives end of file instead of a long wait.
  pollfd watched{ends[0], POLLIN, 0};
  while (::poll(&watched, 1, kBusHangGuardMs) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(ends[0]);
}

// The check matters because kill with -1 would signal every process the user may signal. Waiting
// afterwards reaps the child.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// `asked` and `held` grow together under the mutex, so one index means the same Inhibit call in
// both. `held` owns the read ends until the destructor closes them.
struct PlayedLoginManager::State {
  ServedObject served;
  std::mutex mutex;
  std::vector<std::vector<std::string>> asked;
  std::vector<int> held;
};

PlayedLoginManager::PlayedLoginManager(const std::string& address) : state_(std::make_unique<State>()) {
  // The handlers capture nothing, so they convert to plain function pointers and one table serves
  // every instance; the state arrives through `data`.
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar* fields[4] = {};
        // The & formats borrow the strings from `parameters`, so they are copied into `asked`
        // before the handler returns.
        g_variant_get(parameters, "(&s&s&s&s)", &fields[0], &fields[1], &fields[2], &fields[3]);
        int ends[2];
        if (::pipe(ends) != 0) return;
        // The list takes over the write end and closes it once its last reference goes. After that
        // only the client's copy keeps the pipe open, which is what makes a release visible.
        GUnixFDList* handed = g_unix_fd_list_new_from_array(&ends[1], 1);
        {
          // Recorded before the reply goes out, so a client that has its lock can already be found
          // through `asked` and `released`.
          const std::lock_guard lock(self->mutex);
          self->asked.push_back({fields[0], fields[1], fields[2], fields[3]});
          self->held.push_back(ends[0]);
        }
        // The 0 is the position in the descriptor list, not a descriptor number.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), handed);
        g_object_unref(handed);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
        return g_variant_new_uint64(5'000'000);
      },
      nullptr,
      {}};
  state_->served.serve(address, kManagerXml, "/org/freedesktop/login1", &vtable, state_.get(),
                       "org.freedesktop.login1");
}

PlayedLoginManager::~PlayedLoginManager() {
  // Serving ends before the handed locks' read ends close.
  state_->served.stop();
  for (const int fd : state_->held) ::close(fd);
}

namespace {

// A null destination broadcasts the signal to every subscriber whose match fits.
void emit_manager_signal(GDBusConnection* bus, const char* name, bool flag) {
  (void)g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", name,
                                      g_variant_new("(b)", flag ? TRUE : FALSE), nullptr);
  (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

void PlayedLoginManager::announce(bool starting) { emit_manager_signal(state_->served.bus, "PrepareForShutdown", starting); }

void PlayedLoginManager::announce_sleep(bool going) { emit_manager_signal(state_->served.bus, "PrepareForSleep", going); }

std::vector<std::vector<std::string>> PlayedLoginManager::asked() {
  const std::lock_guard lock(state_->mutex);
  return state_->asked;
}

// The handler writes nothing into the pipe, so the poll wakes on hang-up, and a read of 0 bytes
// means every copy of the write end is closed. An unknown index gives false at once, and a lock
// still held gives false after the bound.
bool PlayedLoginManager::released(std::size_t which) {
  int fd = -1;
  {
    const std::lock_guard lock(state_->mutex);
    if (which >= state_->held.size()) return false;
    // The descriptor is copied out so that the wait runs without the mutex; otherwise the serving
    // thread could not record further Inhibit calls meanwhile.
    fd = state_->held[which];
  }
  pollfd watched{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&watched, 1, kBusHangGuardMs) == 1 && ::read(fd, &byte, 1) == 0;
}

namespace {

constexpr const char* kSettingsXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method></interface></node>";

}  // namespace

struct PlayedSettingsPortal::State {
  ServedObject served;
  std::mutex mutex;
  std::optional<std::uint32_t> answer;
  bool as_text = false;
  std::vector<std::pair<std::string, std::string>> asked;
};

PlayedSettingsPortal::PlayedSettingsPortal(const std::string& address, std::optional<std::uint32_t> answer,
                                           bool as_text)
    : state_(std::make_unique<State>()) {
  // Both values are set before serving starts, and the handler reads them without the mutex, so
  // they must not change afterwards.
  state_->answer = answer;
  state_->as_text = as_text;
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(&s&s)", &space, &key);
        {
          const std::lock_guard lock(self->mutex);
          self->asked.emplace_back(space, key);
        }
        // The request is already recorded here, so a read that ends in the error still appears in
        // `asked`. The answer does not depend on the namespace or key.
        if (!self->answer) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                     "Requested setting not found");
          return;
        }
        // With `as_text` the number only has to be present; its value is not sent. The "(v)"
        // format adds the outer variant around the inner one, so an answer of 1 travels as a
        // variant holding a variant holding uint32 1.
        GVariant* value = self->as_text ? g_variant_new_string("dark") : g_variant_new_uint32(*self->answer);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", g_variant_new_variant(value)));
      },
      nullptr, nullptr, {}};
  state_->served.serve(address, kSettingsXml, "/org/freedesktop/portal/desktop", &vtable, state_.get(),
                       "org.freedesktop.portal.Desktop");
}

PlayedSettingsPortal::~PlayedSettingsPortal() = default;

std::vector<std::pair<std::string, std::string>> PlayedSettingsPortal::asked() {
  const std::lock_guard lock(state_->mutex);
  return state_->asked;
}

namespace {

constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "</interface></node>";

}  // namespace

// The mutex guards everything from `held` down, and `changed` is signalled for each new entry in
// `notified`. `waiting` keeps the calls not yet answered, each with the id it was given.
struct PlayedNotificationServer::State {
  ServedObject served;
  std::mutex mutex;
  std::condition_variable changed;
  bool markup = false;
  bool held = false;
  std::vector<Notified> notified;
  std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> waiting;
  std::uint32_t next_id = 7;
};

PlayedNotificationServer::PlayedNotificationServer(const std::string& address, bool markup, bool held)
    : state_(std::make_unique<State>()) {
  state_->markup = markup;
  state_->held = held;
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        // One handler serves both methods. GDBus refuses methods absent from the interface text,
        // so whatever passes this branch is a Notify.
        if (std::string_view(method) == "GetCapabilities") {
          GVariantBuilder capabilities;
          g_variant_builder_init(&capabilities, G_VARIANT_TYPE("as"));
          g_variant_builder_add(&capabilities, "s", "body");
          if (self->markup) g_variant_builder_add(&capabilities, "s", "body-markup");
          // The "as" format consumes the builder, so it needs no separate cleanup.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &capabilities));
          return;
        }
        Notified got;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The & strings are borrowed from `parameters`, but the action iterator and the hints are
        // handed over and must be released below.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &got.replaces_id, &icon, &summary, &body, &actions,
                      &hints, &got.timeout);
        got.app_name = app;
        got.summary = summary;
        got.body = body;
        const gchar* entry = nullptr;
        // The lookup succeeds only for a hint of string type. `entry` points into `hints`, so it
        // is copied before `hints` is released.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) got.desktop_entry = entry;
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // The lock spans the check of `held` and the queueing, so `release` cannot empty the list
        // in between and leave this call unanswered. Three calls in a row get ids 7, 8 and 9.
        const std::lock_guard lock(self->mutex);
        got.id = self->next_id++;
        self->notified.push_back(got);
        self->changed.notify_all();
        if (self->held) {
          self->waiting.emplace_back(invocation, got.id);
          return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", got.id));
      },
      nullptr, nullptr, {}};
  state_->served.serve(address, kNotificationsXml, "/org/freedesktop/Notifications", &vtable, state_.get(),
                       "org.freedesktop.Notifications");
}

// Waiting senders get their answers while the connection is still open; notifications that arrive
// between the two steps are answered directly.
PlayedNotificationServer::~PlayedNotificationServer() {
  release();
  state_->served.stop();
}

// When the bound runs out the result holds fewer than `count` entries, so callers should check its
// size; it can also hold more.
std::vector<PlayedNotificationServer::Notified> PlayedNotificationServer::wait_for(std::size_t count) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, std::chrono::milliseconds(kBusHangGuardMs),
                           [&] { return state_->notified.size() >= count; });
  return state_->notified;
}

// Swapping the list out under the lock means each call is answered once, even if `release` runs
// again. Later notifications are answered at once, because `held` is not set again.
void PlayedNotificationServer::release() {
  std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> waiting;
  {
    const std::lock_guard lock(state_->mutex);
    state_->held = false;
    waiting.swap(state_->waiting);
  }
  // GDBus takes a reply from any thread.
  for (const auto& [invocation, id] : waiting) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

}  // namespace login_manager_bus
