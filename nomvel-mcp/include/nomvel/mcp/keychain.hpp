#pragma once
// The Keychain: the secrets of a profile's Work connections (a pasted bearer token, the secret variables of a local
// server, the sign-in record of a remote one), each up to 65,536 bytes, kept in the credential store as chunks of at
// most 2,560 bytes with a manifest naming them.
//
// A secret is identified by (profile, connection, secret name); its targets are the connection entry names of the
// front-end contract (`connection_secret_prefix`): a manifest under the secret's base, and the chunks of one
// generation beside it. Every save writes a fresh generation's chunks first and the manifest after them, so the
// manifest switches the value from the old generation to the new at once: an interrupted save leaves the old value
// or the new one readable, never neither, and the chunks of an abandoned generation are swept by the next save or
// delete of that secret.
//
// On a desktop without a keyring the credential store is the sealed file under the program's state folder: there,
// unlike on the keyring, the secrets do live in a file of the program's own (sealed with a key kept beside it).
//
// Each call is synchronous: it takes the process-wide credential lock itself (waiting at most 4 seconds), holds it
// for its whole sequence of reads, writes and sweeps, and releases it. Callers on a coroutine run it on the blocking
// pool. Failures are kinds without text; no secret reaches a log line. Every copy of a secret the Keychain makes is
// wiped before its memory is released.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::mcp {

inline constexpr std::string_view kSecretManifestMagic = "CVMCP001";
inline constexpr std::size_t kSecretManifestBytes = 70;
inline constexpr std::size_t kSecretGenerationLength = 26;
inline constexpr std::size_t kMaxSecretChunkBytes = 2560;
inline constexpr std::size_t kMaxKeychainSecretBytes = 65536;
inline constexpr std::size_t kMaxSecretChunks = kMaxKeychainSecretBytes / kMaxSecretChunkBytes + 1;
// A keyring that failed once is asked again after this long, once.
inline constexpr std::chrono::milliseconds kKeychainRetryDelay{40};

// `NotFound`: no manifest, or the store lost an item. `Failed`: everything else, a busy lock among it; a damaged
// secret is `Failed` and never a partial value.
enum class KeychainError : std::uint8_t { NotFound, Failed };

// The manifest credential's blob: the magic (8 bytes), the generation (26 characters of the identifier alphabet,
// upper case only), the secret's length (4 bytes, little-endian, at most 65,536) and its SHA-256 digest (32 bytes).
struct SecretManifest {
  std::array<char, kSecretGenerationLength> generation{};
  std::uint32_t length = 0;
  std::array<std::uint8_t, 32> digest{};

  std::string_view generation_text() const { return {generation.data(), generation.size()}; }
  friend bool operator==(const SecretManifest&, const SecretManifest&) = default;
};

std::array<std::uint8_t, kSecretManifestBytes> write_secret_manifest(const SecretManifest& manifest);
// Nothing unless the blob is exactly 70 bytes with the magic, 26 valid generation characters and a length of at
// most 65,536.
std::optional<SecretManifest> parse_secret_manifest(std::span<const std::uint8_t> blob);

// The targets of one connection's secrets: "app.nomvel.connection." + hex(profile) + "." + hex(connection) +
// "/" + hex(secret name) + "/" as the base, the manifest at base + "manifest", chunk i at base + generation + i in
// three zero-padded digits.
std::string connection_secret_base(std::string_view profile, std::string_view connection, std::string_view secret);

using platform::credentials::CredentialStore;

// The whole secret as text. `Failed` when it is not UTF-8. A store that fails as a keyring does in passing is read
// once more, 40 ms later on `clock`; the second answer stands.
std::expected<platform::SecretText, KeychainError> load_connection_secret(
    CredentialStore& store, std::string_view profile, std::string_view connection, std::string_view secret,
    platform::Clock& clock = platform::real_clock());
// Replaces the secret with `value` (at most 65,536 bytes; a longer one is `Failed` and the store is not asked).
// A current manifest that does not parse fails the save with nothing changed, until the secret is deleted.
std::expected<void, KeychainError> save_connection_secret(CredentialStore& store, std::string_view profile,
                                                          std::string_view connection, std::string_view secret,
                                                          std::string_view value,
                                                          platform::Clock& clock = platform::real_clock());
// Removes the manifest first, so that the secret reads as absent from then on, even when a chunk stays behind.
std::expected<void, KeychainError> delete_connection_secret(CredentialStore& store, std::string_view profile,
                                                            std::string_view connection, std::string_view secret,
                                                            platform::Clock& clock = platform::real_clock());
// Every secret of the connection: all manifests first, then the rest; the first failure ends it.
std::expected<void, KeychainError> delete_connection_secrets(CredentialStore& store, std::string_view profile,
                                                             std::string_view connection,
                                                             platform::Clock& clock = platform::real_clock());
// Whether the secret's manifest is there; any failure reads as no.
bool connection_secret_exists(CredentialStore& store, std::string_view profile, std::string_view connection,
                              std::string_view secret, platform::Clock& clock = platform::real_clock());

// The secret store the connection operations take: the four Keychain operations over one credential store, each
// passing its arguments on unchanged and answering what the Keychain answers, with no check, retry or lock of its own.
class ConnectionSecretStore {
 public:
  explicit ConnectionSecretStore(std::shared_ptr<CredentialStore> store,
                                 platform::Clock& clock = platform::real_clock());

  std::expected<platform::SecretText, KeychainError> load(std::string_view profile, std::string_view connection,
                                                          std::string_view secret) const;
  std::expected<void, KeychainError> save(std::string_view profile, std::string_view connection,
                                          std::string_view secret, std::string_view value) const;
  std::expected<void, KeychainError> remove(std::string_view profile, std::string_view connection,
                                            std::string_view secret) const;
  std::expected<void, KeychainError> remove_all(std::string_view profile, std::string_view connection) const;

  // The credential store itself, for the callers that also read what older builds kept there.
  const std::shared_ptr<CredentialStore>& credentials() const { return store_; }
  platform::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  platform::Clock& clock_;
};

// Where one remote server's sign-in record text lives: read (the text, or why there is none), write and delete.
class OAuthSecretSlot {
 public:
  virtual ~OAuthSecretSlot() = default;
  virtual std::expected<platform::SecretText, KeychainError> read() = 0;
  virtual std::expected<void, KeychainError> write(std::string_view text) = 0;
  virtual std::expected<void, KeychainError> remove() = 0;
};

// The slot of the secret "oauth" of (profile, connection) in the Keychain.
std::shared_ptr<OAuthSecretSlot> oauth_credential_store(std::shared_ptr<CredentialStore> store,
                                                        std::string_view profile, std::string_view connection,
                                                        platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::mcp
