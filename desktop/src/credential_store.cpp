#include "nomvel/desktop/credential_store.hpp"

namespace nomvel::desktop {

namespace credentials = platform::credentials;

void install_credential_store(platform::host::ManagedState& state, const credentials::CredentialLogLine& log) {
  if (state.try_state<credentials::CredentialStore>()) return;
  (void)state.manage(credentials::open_credential_store(log));
}

std::shared_ptr<credentials::CredentialStore> program_credential_store(const platform::host::ManagedState& state) {
  return state.try_state<credentials::CredentialStore>();
}

}  // namespace nomvel::desktop
