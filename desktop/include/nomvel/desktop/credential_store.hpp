#pragma once
// The program's one credential store: chosen once at start (the session's secret service, else the sealed file
// under the state folder) and kept in the managed state as the `CredentialStore` itself, where the keepers of
// secrets (the provider keys first) find it. They call the credential operations on it, under the credential-store
// lock, on the blocking pool.

#include <memory>

#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/credentials/store_choice.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::desktop {

// Chooses the store, says in one line of `log` which one serves, and keeps it; a store kept already stays and
// nothing is chosen again.
void install_credential_store(platform::host::ManagedState& state, const platform::credentials::CredentialLogLine& log);

// The store kept by `install_credential_store`; null before.
std::shared_ptr<platform::credentials::CredentialStore> program_credential_store(
    const platform::host::ManagedState& state);

}  // namespace nomvel::desktop
