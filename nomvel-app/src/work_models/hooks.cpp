#include "nomvel/app/work_models/hooks.hpp"

#include "nomvel/app/work_models/model_routes.hpp"

namespace nomvel::app::work_models {

void install_work_settings_reader(std::shared_ptr<SettingsReader> reader) {
  process_work_models().install_settings_reader(std::move(reader));
}

void install_work_models_changed_notifier(std::shared_ptr<WorkModelsNotifier> notifier) {
  process_work_models().install_models_changed_notifier(std::move(notifier));
}

void install_work_provider_credentials(std::shared_ptr<platform::credentials::CredentialStore> credentials,
                                       asio::any_io_executor blocking) {
  process_work_models().install_provider_key_access({std::move(credentials), &platform::real_clock(),
                                                     std::move(blocking)});
}

WorkRoleReadiness work_role_readiness(core::ids::ProfileId profile) {
  return work_role_readiness(process_work_models(), profile);
}

WorkRoleReadiness work_role_readiness(WorkModels& models, core::ids::ProfileId profile) {
  using core::work::model::WorkSearchReadyV1;
  refresh_provider_key_states_now(models);
  const auto locked = models.lock_state();
  WorkRoleReadiness readiness;
  bool native = false;
  for (const auto& [role, ready] : {std::pair{WorkModelRole::Lead, &readiness.lead},
                                    {WorkModelRole::Page, &readiness.page},
                                    {WorkModelRole::Light, &readiness.light}}) {
    const auto model = effective_model_for_role(locked, profile, role);
    if (!model || !route_for_model(locked, *model)) continue;
    *ready = true;
    native = native || model->supports.native_search;
  }
  if (!readiness.lead) {
    readiness.search = WorkSearchReadyV1::Unavailable;
  } else if (native) {
    readiness.search = WorkSearchReadyV1::Native;
  } else if (provider_is_usable(locked, ProviderKind::OpenAi)) {
    readiness.search = WorkSearchReadyV1::OpenAi;
  } else {
    readiness.search = WorkSearchReadyV1::Unavailable;
  }
  return readiness;
}

}  // namespace nomvel::app::work_models
