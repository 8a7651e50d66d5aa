#include "nomvel/desktop/password_vault.hpp"

#include <memory>
#include <utility>

#include "nomvel/vault/password_service.hpp"

namespace nomvel::desktop {

std::expected<void, std::string> start_password_vault(platform::host::Application& app,
                                                      const std::string& app_data_folder,
                                                      std::weak_ptr<engine::EnginePort> page_engine) {
  auto started = vault::start_password_vault_service(
      app_data_folder, [&app](std::move_only_function<void()> task) { return app.post_to_main_thread(std::move(task)); });
  if (!started) return std::unexpected("password vault: " + started.error().message);
  if (!app.state().manage(*started)) {
    (*started)->shut_down_password_vault();
    return std::unexpected(std::string("password vault state is already installed"));
  }
  app.state().manage(std::make_shared<PasswordPageEngine>(PasswordPageEngine{std::move(page_engine)}));
  return {};
}

}  // namespace nomvel::desktop
