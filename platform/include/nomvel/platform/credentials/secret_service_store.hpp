#pragma once
// The credential store of a desktop with a keyring: one item of the Secret Service per target, under the schema
// "app.nomvel.Credential" with the attribute "target", in the default collection (the person's login keyring).
// Reached through libsecret's blocking calls; the keyring itself may ask the person to unlock it.

#include <chrono>
#include <memory>

#include "nomvel/platform/credentials/credential_store.hpp"

namespace nomvel::platform::credentials {

inline constexpr std::string_view kSecretSchemaName = "app.nomvel.Credential";
inline constexpr std::string_view kSecretTargetAttribute = "target";

class SecretServiceStore final : public CredentialStore {
 public:
  // The store when the session bus is there and a secret service on it answers within `wait`; nothing otherwise.
  // Only a bus that is already there is tried: none is started for the program.
  static std::unique_ptr<SecretServiceStore> connect(std::chrono::milliseconds wait);

  std::string_view backend_name() const override { return "secret service"; }
  std::expected<SecretBytes, CredentialStoreError> read(std::string_view target) override;
  std::expected<void, CredentialStoreError> write(std::string_view target,
                                                  std::span<const std::uint8_t> secret) override;
  std::expected<void, CredentialStoreError> remove(std::string_view target) override;
  std::expected<std::vector<std::string>, CredentialStoreError> enumerate(std::string_view prefix) override;

 private:
  SecretServiceStore() = default;
};

// Whether the session bus can be reached without starting one: its address is set, or the user's runtime folder
// holds its socket.
bool session_bus_is_set_up();

}  // namespace nomvel::platform::credentials
