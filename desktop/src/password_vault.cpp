#include "nomvel/desktop/password_vault.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/platform/fs_error.hpp"
#include "nomvel/vault/password_service.hpp"

namespace nomvel::desktop {

void PasswordFocusListener::focus_released() { port_->wake_password_worker(); }
void PasswordFocusListener::shell_stopped() { port_->shut_down_password_vault(); }
bool PasswordFocusListener::erase_profile_data(core::ids::ProfileId profile, std::move_only_function<void()> done) {
  return port_->erase_profile_vault(profile.to_string(), std::move(done));
}

std::expected<void, std::string> start_password_vault(platform::host::Application& app,
                                                      const std::string& app_data_folder,
                                                      const app::ShellActorHandle& shell,
                                                      std::weak_ptr<engine::EnginePort> page_engine) {
  auto started = vault::start_password_vault_service(
      app_data_folder, [&app](std::move_only_function<void()> task) { return app.post_to_main_thread(std::move(task)); });
  if (!started) return std::unexpected("password vault: " + started.error().message);
  const std::shared_ptr<vault::PasswordService> service = *started;
  app::ShellMessage handover(app::shell_kind::kFocusListener);
  handover.attach(8, std::shared_ptr<app::WorkResourceObserver>(std::make_shared<PasswordFocusListener>(service)));
  if (!app::try_send_to_shell_actor(shell, std::move(handover))) {
    service->shut_down_password_vault();
    return std::unexpected("password vault: " + platform::FsError::from_errno(EPIPE).message);
  }
  if (!app.state().manage(service)) {
    service->shut_down_password_vault();
    return std::unexpected(std::string("password vault state is already installed"));
  }
  app.state().manage(std::make_shared<PasswordPageEngine>(PasswordPageEngine{std::move(page_engine)}));
  return {};
}

}  // namespace nomvel::desktop
