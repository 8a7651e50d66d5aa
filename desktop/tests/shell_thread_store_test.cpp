// The shell thread as the program starts it, with the production dispatch, over the desktop's storage port on a real
// store in a fresh folder: what a message changes reaches the file and is what the next start reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace nomvel::desktop {
namespace shell_thread_store_test {

using namespace std::chrono_literals;

struct NoLinks final : app::ExternalLinkOpener {
  bool open(std::string_view) override { return false; }
};

class ShellThreadStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("nomvel-shell-store-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<StoreClientPort> open_port() {
    auto hub = store::open_store_databases(dir_.string(), store::WorkStorageChoice{});
    EXPECT_TRUE(hub) << hub.error().display_text();
    if (!hub) return nullptr;
    auto client = store::start_storage_actor(std::move(*hub), platform::real_clock());
    EXPECT_TRUE(client) << client.error().display_text();
    if (!client) return nullptr;
    return std::make_shared<StoreClientPort>(std::move(*client));
  }

  std::filesystem::path dir_;
};

TEST_F(ShellThreadStore, ASettingMessageIsStoredAndTheNextStartReadsIt) {
  auto port = open_port();
  ASSERT_TRUE(port);
  app::AppWorkerRuntime runtime;
  runtime.shell = app::make_shell_thread_body(app::make_browser_shell_dispatch(std::make_unique<NoLinks>()));
  auto started = app::start_app_workers(
      app::CompositionPorts(nullptr, port, nullptr, nullptr, nullptr, std::make_shared<app::ShellEventSink>()),
      std::move(runtime));
  ASSERT_TRUE(started) << app::debug_text(started.error());
  app::ShellActorHandle shell = std::move(*started);
  ASSERT_TRUE(app::release_shell_start_gate(shell.gate()));

  // An invalid value is refused before the store; the valid one is written.
  for (const std::string_view value : {"sideways", "previous"}) {
    app::ShellMessage message =
        app::text_command_message(app::kApplyShellSettingKind, std::string(core::setting_key::kTabsAfterClose));
    message.attach(app::kSettingValueAt, std::string(value));
    ASSERT_TRUE(app::send_to_shell_actor(shell, std::move(message)));
  }
  // What is still queued when the end is asked for need not run: the profile list's answer, queued after the
  // settings, shows that they ran.
  auto [sender, receiver] = base::make_reply<app::ShellBytes>();
  app::ShellMessage barrier(app::shell_kind::kProfilesGet);
  barrier.attach(8, std::move(sender));
  ASSERT_TRUE(app::send_to_shell_actor(shell, std::move(barrier)));
  ASSERT_TRUE(receiver.recv_until(platform::real_clock().now() + 10s));
  // The end is acknowledged as clean.
  const auto ended = app::await_shell_shutdown(app::request_shell_shutdown(shell));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 1);
  ASSERT_TRUE(port->stop_storage_actor(platform::real_clock().now() + 10s));
  port.reset();

  auto reopened = open_port();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->read_application_setting(core::setting_key::kTabsAfterClose), "previous");
  EXPECT_EQ(app::read_shell_start_settings(*reopened).tabs.after_close, app::AfterClose::Previous);
  EXPECT_TRUE(reopened->stop_storage_actor(platform::real_clock().now() + 10s));
}

}  // namespace shell_thread_store_test
}  // namespace nomvel::desktop
