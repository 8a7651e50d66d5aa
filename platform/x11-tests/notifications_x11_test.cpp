// The focus rounds' notifications as a notification server receives them, over a real message bus (a dbus-daemon of
// the test's own) on which the test plays the server, with the program's desktop entry in a data folder of its own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/notifications.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/login_manager_bus.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace notifications_x11_test {

using login_manager_bus::PlayedNotificationServer;
using login_manager_bus::PrivateBus;
using nomvel::platform::ScopedEnvironmentVariable;
namespace desktop = nomvel::desktop;

constexpr auto kReportGuard = std::chrono::seconds(30);

// What the toast threads reported, and on which thread. Shared with the cells' reports: a toast thread nobody waits
// for may report after a failed case has left its scope.
struct Reports : std::enable_shared_from_this<Reports> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> lines;  // thread name, line

  std::shared_ptr<desktop::ToastCell> cell(std::string identity) {
    auto made = std::make_shared<desktop::ToastCell>();
    made->set_failure_report([self = shared_from_this()](std::string_view line) {
      const std::lock_guard lock(self->mutex);
      self->lines.emplace_back(nomvel::base::current_thread_name(), std::string(line));
      self->changed.notify_all();
    });
    if (!identity.empty()) static_cast<void>(made->set_identity(std::move(identity)));
    return made;
  }
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kReportGuard, [&] { return lines.size() >= count; });
    return lines;
  }
};

TEST(FocusNotifications, EachAlertIsOneNotifyOnItsOwnThreadAndTheNextOfItsTagReplacesIt) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  nomvel::platform::ScratchDirectory home;
  std::filesystem::create_directories(home / "data/applications");
  std::ofstream(home / "data/applications/app.nomvel.desktop") << "[Desktop Entry]\nType=Application\nName=Nomvel\n";
  ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  ScopedEnvironmentVariable data_home("XDG_DATA_HOME", (home / "data").c_str());
  ScopedEnvironmentVariable data_dirs("XDG_DATA_DIRS", (home / "system").c_str());
  const auto shared_reports = std::make_shared<Reports>();
  Reports& reports = *shared_reports;

  {
    // The server holds its answers: the alert's caller does not wait for them.
    PlayedNotificationServer server(bus.address(), true, true);
    auto cell = reports.cell("app.nomvel");
    ASSERT_TRUE(desktop::show_focus_alert(false, "finished", cell));
    auto got = server.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app_name, "Nomvel");
    EXPECT_EQ(got[0].summary, "Focus complete");
    EXPECT_EQ(got[0].body, "Your round is done. Shut sites are open again.");
    EXPECT_EQ(got[0].desktop_entry, "app.nomvel");
    EXPECT_EQ(got[0].timeout, -1);
    EXPECT_EQ(got[0].replaces_id, 0u);
    server.release();
    // The server's id comes back to the cell on the toast thread; the next alert of the tag names it. Markup is
    // escaped in the body of a server that reads it, never in the summary.
    for (int tries = 0; cell->last_id(desktop::toast_tag(desktop::kFocusToastTagKey)) == 0 && tries < 3000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(desktop::show_toast(desktop::kFocusToastTagKey, "x<y", "a<b & c", cell));
    got = server.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].replaces_id, got[0].id);
    EXPECT_EQ(got[1].summary, "x<y");
    EXPECT_EQ(got[1].body, "a&lt;b &amp; c");
    // Another tag is a notification of its own.
    ASSERT_TRUE(desktop::show_toast("app.nomvel.work", "Work", "b", cell));
    got = server.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].replaces_id, 0u);
  }
  {
    // A server that reads no markup is given the body as it is.
    PlayedNotificationServer plain(bus.address(), false);
    ASSERT_TRUE(desktop::show_toast("plain", "t", "a<b & c", reports.cell("app.nomvel")));
    const auto got = plain.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "a<b & c");
  }
  const auto early = reports.wait_for(0);
  ASSERT_TRUE(early.empty()) << early.front().second;

  // No entry under the identity, and no bus: one line each, from the toast thread; the server hears nothing.
  PlayedNotificationServer server(bus.address(), true);
  ASSERT_TRUE(desktop::show_focus_alert(false, "break", reports.cell("app.other")));
  auto lines = reports.wait_for(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "toast");
  EXPECT_EQ(lines[0].second,
            "notifications: the toast was not shown: no desktop entry app.other.desktop in the applications folders");
  {
    ScopedEnvironmentVariable gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    ASSERT_TRUE(desktop::show_focus_alert(false, "focus", reports.cell("app.nomvel")));
    lines = reports.wait_for(2);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, "toast");
  EXPECT_TRUE(lines[1].second.starts_with("notifications: the toast was not shown: ")) << lines[1].second;
  EXPECT_GT(lines[1].second.size(), std::string_view("notifications: the toast was not shown: ").size());
  // An empty cell starts nothing and says nothing.
  EXPECT_FALSE(desktop::show_focus_alert(false, "focus", reports.cell("")));
  EXPECT_TRUE(server.wait_for(0).empty());
}

}  // namespace notifications_x11_test
