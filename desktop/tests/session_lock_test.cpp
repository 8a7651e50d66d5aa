#include "nomvel/desktop/session_lock.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace nomvel::desktop {
namespace {

// reasons() is a bit mask in which several reasons can be set at once, hence the casts to plain
// bytes that can be combined with |.
constexpr auto kLocked = static_cast<std::uint8_t>(InactivityReason::SessionLocked);
constexpr auto kDisconnected = static_cast<std::uint8_t>(InactivityReason::ConsoleDisconnected);

// Hands the test's own sequence of signals to the watch, or reports no login manager.
class ScriptedSource final : public SessionStateSource {
 public:
  explicit ScriptedSource(bool present) : present_(present) {}
  // With a login manager present the sink is kept for later; otherwise the report is made inside
  // start itself and no sink is stored.
  void start(Sink sink, Unavailable unavailable) override {
    if (present_) {
      sink_ = std::move(sink);
    } else {
      unavailable("no login manager");
    }
  }
  // Needs an earlier start on a source that is present, since there is no sink to call before
  // that.
  void send(SessionSignal signal, bool value) { sink_(signal, value); }

 private:
  bool present_;
  Sink sink_;
};

TEST(SessionLock, EachSignalMovesOnlyItsOwnReason) {
  struct Step {
    SessionSignal signal;
    bool value;
    std::uint8_t reasons_after;
  };
  // Lock signals and LockedHint move the same bit, and Active moves the other one inverted. When
  // the session is locked and then goes inactive both bits are set; Unlocked clears the first and
  // leaves kDisconnected, which Active true then clears.
  const std::vector<Step> steps = {
      {SessionSignal::LockedHint, false, 0},
      {SessionSignal::Active, true, 0},
      {SessionSignal::Locked, true, kLocked},
      {SessionSignal::LockedHint, true, kLocked},
      {SessionSignal::Active, false, kLocked | kDisconnected},
      {SessionSignal::Unlocked, false, kDisconnected},
      {SessionSignal::Active, true, 0},
      {SessionSignal::LockedHint, true, kLocked},
      {SessionSignal::LockedHint, false, 0},
  };
  SystemActivity activity;
  auto source = std::make_unique<ScriptedSource>(true);
  // Ownership of the source moves into the watch, so this plain pointer is valid only while the
  // watch lives.
  auto* script = source.get();
  SessionLockWatch watch(std::move(source), activity);
  watch.start();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    script->send(steps[i].signal, steps[i].value);
    EXPECT_EQ(activity.reasons(), steps[i].reasons_after) << "step " << i;
  }
}

TEST(SessionLock, WithoutALoginManagerTheReasonsStayClear) {
  SystemActivity activity;
  // A reason from elsewhere is set first, to show that an unavailable source neither adds bits nor
  // clears those of others.
  activity.set_reason(InactivityReason::DisplayOff);
  SessionLockWatch watch(std::make_unique<ScriptedSource>(false), activity);
  watch.start();
  EXPECT_EQ(activity.reasons(), static_cast<std::uint8_t>(InactivityReason::DisplayOff));
}

// A private message bus with a stand-in login manager exported by the test: one session with the lock signals and the
// two properties, served from the test's own main context.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <signal name="Lock"/>
    <signal name="Unlock"/>
    <property name="LockedHint" type="b" access="read"/>
    <property name="Active" type="b" access="read"/>
  </interface>
</node>)";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// What the property reads answer. The defaults, unlocked and active, stand for a session without
// any reason set. Its address is registered with the bus object, so it has to stay in place until
// TearDown unregisters that object.
struct StandIn {
  bool locked_hint = false;
  bool active = true;
};

class SessionLockBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    context_ = g_main_context_new();
    // Pushed before the connection and the objects are made: GDBus delivers callbacks to the
    // context that is the thread's default at registration, which here is the one serve_until
    // iterates.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection_, nullptr) << (error ? error->message : "");
    // With exit-on-close set, GDBus would end the test process when the daemon closes the
    // connection.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  // Undoes SetUp in reverse: objects before their connection, the connection before the context it
  // delivers to, the daemon last. The null checks cover a SetUp that failed half-way and tests
  // that exported nothing.
  void TearDown() override {
    for (const auto id : objects_) g_dbus_connection_unregister_object(connection_, id);
    if (node_) g_dbus_node_info_unref(node_);
    if (connection_) {
      (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void export_login_manager() {
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable manager = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation,
           gpointer) { g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath)); },
        nullptr,
        nullptr,
        {}};
    // Reads state_ at the time of the request. The interface declares two properties, so a name
    // other than "Active" is LockedHint.
    static const GDBusInterfaceVTable session = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer data) -> GVariant* {
          const auto* state = static_cast<StandIn*>(data);
          return g_variant_new_boolean(g_strcmp0(name, "Active") == 0 ? state->active : state->locked_hint);
        },
        nullptr,
        {}};
    // The index follows the order in the XML: 0 is the Manager interface, 1 the Session interface.
    objects_.push_back(g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", node_->interfaces[0],
                                                         &manager, nullptr, nullptr, nullptr));
    objects_.push_back(g_dbus_connection_register_object(connection_, kSessionPath, node_->interfaces[1], &session,
                                                         &state_, nullptr, nullptr));
    // The name is claimed after both objects are registered, so a client that sees the name appear
    // can use them at once. A null reply means the call failed or took longer than 3000 ms.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000,
        nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
  }

  // Sends a signal without arguments to whoever subscribed. state_ is not touched, so a property
  // read can still give the earlier value.
  void emit(const char* member) {
    g_dbus_connection_emit_signal(connection_, nullptr, kSessionPath, "org.freedesktop.login1.Session", member, nullptr,
                                  nullptr);
  }
  // Stores the value before announcing it, so that a read prompted by the signal agrees with it.
  // The null at the end of the signal's arguments becomes an empty list of invalidated properties.
  void change(const char* name, bool value) {
    (name == std::string("Active") ? state_.active : state_.locked_hint) = value;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, g_variant_new_boolean(value));
    g_dbus_connection_emit_signal(
        connection_, nullptr, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr), nullptr);
  }

  // Serves the stand-in until the condition holds or five seconds pass.
  template <typename Condition>
  bool serve_until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested first, so one that already holds returns without serving anything.
    // Otherwise pending events are drained without blocking, followed by a 2 ms pause.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (g_main_context_iteration(context_, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> objects_;
  StandIn state_;
};

TEST_F(SessionLockBus, TheLoginManagersSignalsAndPropertiesDriveTheReasons) {
  export_login_manager();
  // Set before the watch starts and without a signal, so the locked reason can come only from the
  // source's first read of the properties.
  state_.locked_hint = true;
  SystemActivity activity;
  SessionLockWatch watch(logind_session_source(address_), activity);
  watch.start();
  EXPECT_TRUE(serve_until([&] { return activity.reasons() == kLocked; })) << "the first read sets the locked reason";
  emit("Unlock");
  EXPECT_TRUE(serve_until([&] { return activity.reasons() == 0; }));
  emit("Lock");
  EXPECT_TRUE(serve_until([&] { return activity.reasons() == kLocked; }));
  change("Active", false);
  EXPECT_TRUE(serve_until([&] { return activity.reasons() == (kLocked | kDisconnected); }));
  change("LockedHint", false);
  change("Active", true);
  EXPECT_TRUE(serve_until([&] { return activity.reasons() == 0; }));
}

TEST_F(SessionLockBus, ABusWithoutALoginManagerIsReportedOnceAndDeliversNothing) {
  SystemActivity activity;
  // Atomic because the callbacks may run on another thread than the one that reads the counters.
  std::atomic<int> unavailable{0};
  std::atomic<int> delivered{0};
  {
    // The block ends the source before the counters are compared, so a second report made while it
    // stops would be noticed.
    auto source = logind_session_source(address_);
    source->start([&](SessionSignal, bool) { ++delivered; }, [&](const std::string&) { ++unavailable; });
    EXPECT_TRUE(serve_until([&] { return unavailable.load() == 1; }));
  }
  EXPECT_EQ(unavailable.load(), 1);
  EXPECT_EQ(delivered.load(), 0);
  // A source stopped before it had a bus at all ends as well.
  auto unreachable = logind_session_source("unix:path=/nonexistent/nomvel-bus");
  unreachable->start([&](SessionSignal, bool) { ++delivered; }, [&](const std::string&) { ++unavailable; });
  // Destroyed right after the start: this has to return although no connection was ever made.
  unreachable.reset();
  EXPECT_EQ(delivered.load(), 0);
}

}  // namespace
}  // namespace nomvel::desktop
