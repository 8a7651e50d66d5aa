#pragma once
// The Work models' hooks on this desktop: their settings through the store's application settings (nothing before
// the store is up), the provider keys in the program's credential store on the blocking pool, and the role routes
// the composer's readiness and the page assistant ask for.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_models/hooks.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::desktop {

class StoreSettingsReader final : public app::work_models::SettingsReader {
 public:
  explicit StoreSettingsReader(const platform::host::ManagedState& state) : state_(state) {}
  std::optional<std::string> read_setting(std::string_view key) override;
  bool write_setting(std::string_view key, std::string_view value) override;

 private:
  const platform::host::ManagedState& state_;
};

class ProgramWorkModelRoutes final : public WorkModelRoutes {
 public:
  WorkRoleRoutes resolve_role_routes(core::ids::ProfileId profile) override;
};

// Installs the settings reader and the provider keys' store on the process's Work models, and keeps the role
// routes in `state`. Once the credential store is installed.
void install_work_models(platform::host::ManagedState& state);

}  // namespace nomvel::desktop
