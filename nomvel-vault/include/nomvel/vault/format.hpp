#pragma once
// The bytes of a profile's vault file and the cryptography that protects it. The master password is stretched with
// Argon2id into a key-encryption key that only opens the wrapped vault key; the vault key seals the body and, apart,
// each entry's secret, every seal AES-256-GCM with a fresh nonce and associated data binding it to its place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/vault/secret.hpp"
#include "nomvel/vault/vault_error.hpp"

namespace nomvel::vault {

inline constexpr std::size_t kVaultFileLimit = 33'554'432;
inline constexpr std::size_t kVaultExtensionLimit = 4'096;
inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kVaultTagSize = 16;
inline constexpr std::size_t kVaultHeaderPrefixSize = 40;
inline constexpr std::size_t kVaultFixedHeaderSize = 102;

using Nonce = std::array<std::uint8_t, 12>;
using Salt = std::array<std::uint8_t, 16>;
using WrappedKey = std::array<std::uint8_t, kVaultKeySize + kVaultTagSize>;

struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// What a new vault is made with.
inline constexpr KdfParams kNewVaultKdfParams{65'536, 3, 1};

// Everything of the file before the body nonce; made once when the vault is created and carried unchanged.
struct VaultHeader {
  std::optional<std::string> extension;  // opaque; kept and written back, never made here
  Salt salt{};
  WrappedKey wrapped_key{};
  KdfParams params;
  Nonce wrap_nonce{};
  friend bool operator==(const VaultHeader&, const VaultHeader&) = default;
};

struct ParsedVaultFile {
  VaultHeader header;
  Nonce body_nonce{};
  std::string sealed_body;
};

struct SealedData {
  Nonce nonce{};
  std::string sealed;  // ciphertext with the 16-byte tag appended
};

// The associated data of the three seals.
std::string key_wrap_associated_data(const VaultHeader& header);
std::string body_associated_data(const VaultHeader& header);
std::string entry_secret_associated_data(std::span<const std::uint8_t, 16> id, std::string_view origin);

// Bytes 0 to 101 of the file and the extension block.
std::string vault_header_bytes(const VaultHeader& header);

// Fills `out` from the system's random source.
VaultResult<void> fill_vault_random(std::span<std::uint8_t> out);

VaultResult<SecretBytes> derive_key_encryption_key(std::string_view master_password, const Salt& salt,
                                                   const KdfParams& params);
VaultResult<SealedData> seal_vault_data(const SecretBytes& key, std::string_view plaintext,
                                        std::string_view associated_data);
VaultResult<SecretBytes> open_vault_data(const SecretBytes& key, const Nonce& nonce, std::string_view sealed,
                                         std::string_view associated_data);

// Opening the vault also removes the temporary files that killed writes left beside it (below).
VaultResult<std::string> read_vault_file(const std::string& path);
// Checks the layout in file order; does not decrypt.
VaultResult<ParsedVaultFile> parse_vault_file(std::string_view bytes);
// Replaces the file through a temporary file in the same folder (".<name>.<16 hex digits>.tmp"): created new,
// written, flushed, renamed over it, and the folder flushed so that the rename lasts. A failure up to the rename
// leaves the old file as it was and removes the temporary file; a failure to flush the folder leaves the new file in
// place but is reported, since it may not survive a crash. After a success the temporaries of earlier writes that
// never reached their rename are removed: they may hold entries deleted since.
VaultResult<void> write_vault_file(const std::string& path, std::string_view bytes);

}  // namespace nomvel::vault
