// One desktop notification's round trip on a message bus of the bench's own (a real dbus-daemon with the
// notification server played on it): the blocking send the toast thread makes, from its private connection to the
// server's id in hand, and the whole toast, from `show_toast` to that id back in the cell.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "nomvel/desktop/notifications.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/desktop_notifications.hpp"
#include "nomvel/platform/host/login_manager_bus.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace notifications_bench {

using namespace nomvel;
using login_manager_bus::PlayedNotificationServer;
using login_manager_bus::PrivateBus;

constexpr const char* kNotificationsBenchIdentity = "app.nomvel";
// A bound on the wait for a toast's id, so that a lost answer ends the run instead of hanging it.
constexpr auto kNotificationsBenchGuard = std::chrono::seconds(10);

void BM_NotifyRoundTrip(benchmark::State& state) {
  PrivateBus bus;
  if (bus.address().empty()) {
    state.SkipWithError("dbus-daemon could not be started");
    return;
  }
  PlayedNotificationServer server(bus.address(), true);
  platform::host::DesktopNotification notification;
  notification.app_name = std::string(desktop::kToastAppName);
  notification.summary = "Focus complete";
  notification.body = "Your round is done. Shut sites are open again.";
  notification.body_markup = notification.body;
  notification.desktop_entry = kNotificationsBenchIdentity;
  for (auto _ : state) {
    const auto shown = platform::host::send_desktop_notification(notification, bus.address());
    if (!shown) {
      state.SkipWithError(shown.error().c_str());
      break;
    }
    // Each answer replaces the last, as the alerts of one tag do.
    notification.replaces_id = *shown;
  }
}
BENCHMARK(BM_NotifyRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ToastUntilItsIdIsBack(benchmark::State& state) {
  PrivateBus bus;
  if (bus.address().empty()) {
    state.SkipWithError("dbus-daemon could not be started");
    return;
  }
  platform::ScratchDirectory home;
  std::filesystem::create_directories(home / "data/applications");
  std::ofstream(home / "data/applications/app.nomvel.desktop") << "[Desktop Entry]\nType=Application\nName=Nomvel\n";
  const platform::ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  const platform::ScopedEnvironmentVariable data_home("XDG_DATA_HOME", (home / "data").c_str());
  const platform::ScopedEnvironmentVariable data_dirs("XDG_DATA_DIRS", (home / "system").c_str());
  PlayedNotificationServer server(bus.address(), true);
  auto cell = std::make_shared<desktop::ToastCell>();
  static_cast<void>(cell->set_identity(kNotificationsBenchIdentity));
  // Reported on the toast thread: the loop reads it.
  std::atomic<bool> failed = false;
  cell->set_failure_report([&failed](std::string_view) { failed.store(true); });
  const std::string tag = desktop::toast_tag(desktop::kFocusToastTagKey);
  for (auto _ : state) {
    const std::uint32_t before = cell->last_id(tag);
    if (!desktop::show_focus_alert(false, "finished", cell)) {
      state.SkipWithError("the toast thread did not start");
      break;
    }
    // The server counts its ids up: a new one in the cell is this toast's answer.
    const auto deadline = std::chrono::steady_clock::now() + kNotificationsBenchGuard;
    while (cell->last_id(tag) == before && !failed.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (cell->last_id(tag) == before) {
      state.SkipWithError("the toast's id did not come back");
      break;
    }
  }
}
BENCHMARK(BM_ToastUntilItsIdIsBack)->Unit(benchmark::kMicrosecond);

}  // namespace notifications_bench
