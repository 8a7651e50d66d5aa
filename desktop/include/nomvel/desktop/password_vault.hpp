#pragma once
// The password vault's place in the program: its service, started once by set-up and kept in the managed state,
// where the vault's command finds it, and handed to the shell, which wakes the vault when its focus moves and shuts
// it down when the shell stops. Nothing else reaches the vault's folder.
#include <expected>
#include <memory>
#include <string>

#include "nomvel/app/shell/focus_leases.hpp"
#include "nomvel/app/shell/work_data_erasure.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::engine {
class EnginePort;
}
namespace nomvel::app {
class ShellActorHandle;
}
namespace nomvel::vault {
class PasswordPort;
}

namespace nomvel::desktop {

// Creates "passwords" under the application-data folder, starts the thread "password-vault" on it, hands its port to
// the shell and keeps its `vault::PasswordService`, whose main-thread handle posts to the application's UI loop. A
// folder that cannot be made or is not a directory itself, a thread that cannot start, or a shell that hands the port
// back (a broken pipe: the thread is told to stop) is a failed set-up.
std::expected<void, std::string> start_password_vault(platform::host::Application& app,
                                                      const std::string& app_data_folder,
                                                      const app::ShellActorHandle& shell,
                                                      std::weak_ptr<engine::EnginePort> page_engine = {});

// The shell's listener over the vault's port: a moved focus has the thread look at its leases at once (a revoked one
// closes the session), a stopped shell stops the thread, a deleted profile's vault file goes with the profile.
class PasswordFocusListener final : public app::WorkResourceObserver, public app::WorkDataEraser {
 public:
  explicit PasswordFocusListener(std::shared_ptr<vault::PasswordPort> port) : port_(std::move(port)) {}
  void focus_released() override;
  void shell_stopped() override;
  bool erase_profile_data(core::ids::ProfileId profile, std::move_only_function<void()> done) override;

 private:
  std::shared_ptr<vault::PasswordPort> port_;
};

// The page engine the vault's command reads a tab's waiting save offer from, on the UI thread.
struct PasswordPageEngine {
  std::weak_ptr<engine::EnginePort> engine;
};

}  // namespace nomvel::desktop
