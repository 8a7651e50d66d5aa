#pragma once
// What the desktop gives the Work models at start: the settings every models read and write passes, the notifier
// that tells the front-end the models changed, and the credential store with the pool its blocking calls run on;
// and the one question it asks of them for the composer and the page assistant, which roles have a route.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"

namespace nomvel::app::work_models {

class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  virtual std::optional<std::string> read_setting(std::string_view key) = 0;
  // An empty value clears the setting; true when the write was accepted.
  virtual bool write_setting(std::string_view key, std::string_view value) = 0;
};

class WorkModelsNotifier {
 public:
  virtual ~WorkModelsNotifier() = default;
  virtual void models_changed() = 0;
};

// On the process's Work models.
void install_work_settings_reader(std::shared_ptr<SettingsReader> reader);
void install_work_models_changed_notifier(std::shared_ptr<WorkModelsNotifier> notifier);
// The provider keys are read from `credentials` on `blocking`, the credential lock waited for on the real clock.
void install_work_provider_credentials(std::shared_ptr<platform::credentials::CredentialStore> credentials,
                                       asio::any_io_executor blocking);

// Which roles have a route for the profile, after the key states are refreshed; blocks on the credential store.
struct WorkRoleReadiness {
  bool lead = false;
  bool page = false;
  bool light = false;
  // Native when one of the three models searches on its own, else OpenAi when that provider is usable, else (and
  // without a lead) Unavailable.
  core::work::model::WorkSearchReadyV1 search = core::work::model::WorkSearchReadyV1::Unavailable;
};
WorkRoleReadiness work_role_readiness(core::ids::ProfileId profile);
class WorkModels;
WorkRoleReadiness work_role_readiness(WorkModels& models, core::ids::ProfileId profile);

}  // namespace nomvel::app::work_models
