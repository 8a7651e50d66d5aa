#pragma once
// The Work models' hooks on this desktop: their settings through the store's application settings (nothing before
// the store is up), the provider keys in the program's credential store on the blocking pool, and the role routes
// the composer's readiness and the page assistant ask for.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/work_models/hooks.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::desktop {

// The program's store once it is open; null before.
using AppStoreSource = std::function<std::shared_ptr<app::AppStorePort>()>;

class StoreSettingsReader final : public app::work_models::SettingsReader {
 public:
  explicit StoreSettingsReader(AppStoreSource store) : store_(std::move(store)) {}
  std::optional<std::string> read_setting(std::string_view key) override;
  bool write_setting(std::string_view key, std::string_view value) override;

 private:
  AppStoreSource store_;
};

// Tells the main window's front-end that the models changed: the typed event "nomvel:work-models-changed" with
// version 1, evaluated on the UI thread whichever thread the change came from. Nothing while the window's script
// runner or the UI thread's runner is not installed yet (before the main window), or once they are gone.
inline constexpr std::string_view kWorkModelsChangedEvent = "nomvel:work-models-changed";
class MainWindowModelsNotifier final : public app::work_models::WorkModelsNotifier {
 public:
  explicit MainWindowModelsNotifier(const platform::host::ManagedState& state) : state_(state) {}
  void models_changed() override;

 private:
  const platform::host::ManagedState& state_;
};

class ProgramWorkModelRoutes final : public WorkModelRoutes {
 public:
  WorkRoleRoutes resolve_role_routes(core::ids::ProfileId profile) override;
};

// Installs the settings reader, the notifier and the provider keys' store on the process's Work models, in that
// order, and keeps the role routes in `state`. Once the credential store is installed.
void install_work_models(platform::host::ManagedState& state, AppStoreSource store);

}  // namespace nomvel::desktop
