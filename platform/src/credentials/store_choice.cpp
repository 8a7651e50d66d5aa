/*
 * Picks the place where credentials are kept, in a fixed order: the secret service of the session
 * if it answers, else a sealed file under the user's state folder, else a store that fails its
 * reads, writes, removals and listings. The caller gets a non-null store in each case, so having
 * no place to keep secrets shows in the log and in the Platform error of later calls, not in the
 * result of opening.
 */
#include "nomvel/platform/credentials/store_choice.hpp"

#include <string>

#include "nomvel/platform/credentials/sealed_file_store.hpp"
#include "nomvel/platform/credentials/secret_service_store.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace nomvel::platform::credentials {

namespace {

// Where neither place can be had: every call fails as a store that does not answer.
class UnavailableStore final : public CredentialStore {
 public:
  std::string_view backend_name() const override { return "none"; }
  std::expected<SecretBytes, CredentialStoreError> read(std::string_view) override {
    return std::unexpected(CredentialStoreError::Platform);
  }
  std::expected<void, CredentialStoreError> write(std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(CredentialStoreError::Platform);
  }
  std::expected<void, CredentialStoreError> remove(std::string_view) override {
    return std::unexpected(CredentialStoreError::Platform);
  }
  std::expected<std::vector<std::string>, CredentialStoreError> enumerate(std::string_view) override {
    return std::unexpected(CredentialStoreError::Platform);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> open_credential_store(const CredentialLogLine& log) {
  if (auto service = SecretServiceStore::connect(kSecretServiceAnswerWait)) {
    log("credentials: secrets are kept by the secret service of the session");
    return service;
  }
  // Looked up only once the service has not answered, so a session with a working service needs no
  // state folder.
  const auto state = registry::user_state_folder();
  if (!state) {
    log("credentials: no secret service and no state folder (" + state.error().message +
        "): secrets cannot be kept");
    return std::make_shared<UnavailableStore>();
  }
  auto sealed = std::make_shared<SealedFileStore>(*state + "/" + std::string(kSealedFolderName));
  log("credentials: no secret service answers; secrets are kept in the sealed file " + sealed->sealed_path());
  return sealed;
}

}  // namespace nomvel::platform::credentials
