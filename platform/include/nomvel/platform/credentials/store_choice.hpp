#pragma once
// The one choice of where the program keeps its secrets, made once at start: the Secret Service when the session
// bus and a secret service answer, else the sealed file under the state folder. Whichever serves is said in one
// diagnostic line ("credentials: ..."), which names no secret.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "nomvel/platform/credentials/credential_store.hpp"

namespace nomvel::platform::credentials {

// How long start-up waits for a secret service to answer before it keeps secrets in the sealed file.
inline constexpr std::chrono::milliseconds kSecretServiceAnswerWait{2000};

using CredentialLogLine = std::function<void(std::string_view)>;

// Never empty: without a state folder either, a store that answers `Platform` to everything.
std::shared_ptr<CredentialStore> open_credential_store(const CredentialLogLine& log);

}  // namespace nomvel::platform::credentials
