// The shell thread as the program starts it, with the production dispatch, over the desktop's storage port on a real
// store in a fresh folder: what a message changes reaches the file and is what the next start reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/engine_port.hpp"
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

// The engine and the content-policy service end cleanly when the shell asks, so that its end is proven by the
// storage alone.
struct CleanEngine final : app::EnginePort {
  bool post_native_cleanup(base::ReplySender<bool> acknowledgement) override { return acknowledgement.send(true); }
};
struct StoppingPolicy final : app::ContentPolicyService {
  bool shut_down_content_policy(platform::Clock::time_point) override { return false; }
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

  // The shell thread as the program starts it, with the production dispatch over the port, its gate released.
  static std::optional<app::ShellActorHandle> start_shell(const std::shared_ptr<StoreClientPort>& port) {
    app::AppWorkerRuntime runtime;
    runtime.shell = app::make_shell_thread_body(app::make_browser_shell_dispatch(std::make_unique<NoLinks>()));
    auto started = app::start_app_workers(
        app::CompositionPorts(std::make_shared<CleanEngine>(), port, std::make_shared<StoppingPolicy>(), nullptr,
                             nullptr, std::make_shared<app::ShellEventSink>()),
        std::move(runtime));
    EXPECT_TRUE(started) << app::debug_text(started.error());
    if (!started) return std::nullopt;
    EXPECT_TRUE(app::release_shell_start_gate(started->gate()));
    return std::move(*started);
  }

  std::filesystem::path dir_;
};

TEST_F(ShellThreadStore, ASettingMessageIsStoredAndTheNextStartReadsIt) {
  auto port = open_port();
  ASSERT_TRUE(port);
  auto started = start_shell(port);
  ASSERT_TRUE(started);
  app::ShellActorHandle shell = std::move(*started);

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

// The profile list as the shell answers it; queued after other messages, its answer also shows that they ran.
std::string profiles_json(app::ShellActorHandle& shell) {
  auto [sender, receiver] = base::make_reply<app::ShellBytes>();
  app::ShellMessage request(app::shell_kind::kProfilesGet);
  request.attach(8, std::move(sender));
  if (!app::send_to_shell_actor(shell, std::move(request))) return "not sent";
  const auto bytes = receiver.recv_until(platform::real_clock().now() + 10s);
  if (!bytes) return "no answer";
  return std::string(bytes->begin(), bytes->end());
}

TEST_F(ShellThreadStore, ASecondStartFindsTheSessionTheFirstSaved) {
  const auto run_shell = [&](auto&& during) {
    auto port = open_port();
    ASSERT_TRUE(port);
    auto started = start_shell(port);
    ASSERT_TRUE(started);
    app::ShellActorHandle shell = std::move(*started);
    ASSERT_TRUE(app::send_to_shell_actor(shell, app::ShellMessage(app::shell_kind::kBootstrap)));
    during(shell);
    const auto ended = app::await_shell_shutdown(app::request_shell_shutdown(shell));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 1);
    ASSERT_TRUE(port->stop_storage_actor(platform::real_clock().now() + 10s));
  };

  // The first start is a first run: it makes the default profile and saves it; the rename is saved at the end.
  std::string first;
  run_shell([&](app::ShellActorHandle& shell) {
    first = profiles_json(shell);
    ASSERT_TRUE(app::send_to_shell_actor(shell, app::text_command_message(app::shell_kind::kProfileRename, "Kept")));
    EXPECT_NE(profiles_json(shell).find("\"Kept\""), std::string::npos);
  });
  EXPECT_NE(first.find("\"Personal\""), std::string::npos) << first;

  // The second start restores that profile, renamed, and makes no other.
  std::string second;
  run_shell([&](app::ShellActorHandle& shell) { second = profiles_json(shell); });
  EXPECT_NE(second.find("\"Kept\""), std::string::npos) << second;
  EXPECT_EQ(second.find("\"Personal\""), std::string::npos) << second;
}

}  // namespace shell_thread_store_test
}  // namespace nomvel::desktop
