#pragma once
// One profile's vault in memory and every operation on it. Operations are plain functions without threads or files:
// a failure leaves the vault it was given unchanged.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/vault/format.hpp"
#include "nomvel/vault/secret.hpp"
#include "nomvel/vault/vault_error.hpp"

namespace nomvel::vault {

inline constexpr std::size_t kVaultEntryLimit = 10'000;
inline constexpr std::size_t kVaultOriginLimit = 512;
inline constexpr std::size_t kVaultUsernameLimit = 512;
inline constexpr std::size_t kVaultAddressLimit = 8'192;
inline constexpr std::size_t kVaultPasswordLimit = 1'024;
inline constexpr std::size_t kVaultNoteLimit = 4'096;
inline constexpr std::size_t kVaultSealedSecretMin = 21;
inline constexpr std::size_t kVaultSealedSecretMax = 5'140;
inline constexpr std::size_t kVaultBodyPlaintextLimit = 33'550'202;

using EntryId = std::array<std::uint8_t, 16>;

struct VaultEntry {
  std::string origin;
  std::string username;  // wiped when the entry goes away
  std::string sealed_secret;
  EntryId id{};
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  Nonce secret_nonce{};

  VaultEntry();
  VaultEntry(const VaultEntry& other);
  VaultEntry(VaultEntry&& other) noexcept;
  VaultEntry& operator=(const VaultEntry& other);
  VaultEntry& operator=(VaultEntry&& other) noexcept;
  ~VaultEntry();
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};

struct UnlockedVault {
  std::vector<VaultEntry> entries;  // in the order they were added
  SecretBytes key;                  // the 32-byte vault key
};

struct PasswordVault {
  std::string sealed_body;
  Nonce body_nonce{};
  VaultHeader header;
  std::optional<UnlockedVault> unlocked;  // absent while locked

  PasswordVault();
  PasswordVault(const PasswordVault& other);
  PasswordVault(PasswordVault&& other) noexcept;
  PasswordVault& operator=(const PasswordVault& other);
  PasswordVault& operator=(PasswordVault&& other) noexcept;
  ~PasswordVault();
};

// The vault state the change transactions work on.
using VaultContents = PasswordVault;

struct LoginSummary {
  std::string origin;
  std::string username;
  EntryId id{};
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  friend bool operator==(const LoginSummary&, const LoginSummary&) = default;
};

struct RevealedLogin {
  SecretText password;
  SecretText note;
};

// Each of the four may be left out to keep the entry's own.
struct LoginChange {
  std::optional<std::string> origin;  // a site address, normalised like a new entry's
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> note;
};

// Now in Unix milliseconds from the wall clock; a clock before 1970 gives 0.
std::uint64_t vault_now_ms(platform::Clock& clock);

VaultResult<std::string> normalize_origin(std::string_view address);
VaultResult<void> check_login_text(std::string_view text);
// 32 lower-case hexadecimal digits, two per byte in byte order.
VaultResult<EntryId> read_vault_entry_id(std::string_view text);
std::string entry_id_text(const EntryId& id);

VaultResult<PasswordVault> create_vault(std::string_view master_password, const KdfParams& params);
// A vault read from its file starts locked.
VaultResult<PasswordVault> vault_from_file_bytes(std::string_view bytes);
VaultResult<void> unlock_vault(PasswordVault& vault, std::string_view master_password);
void lock_vault(PasswordVault& vault);

std::vector<LoginSummary> list_vault_logins(const PasswordVault& vault);
VaultResult<std::vector<LoginSummary>> match_vault_logins(const PasswordVault& vault, std::string_view origin);
VaultResult<RevealedLogin> reveal_vault_login(const PasswordVault& vault, const EntryId& id);

VaultResult<EntryId> add_vault_login(PasswordVault& vault, std::string_view address, std::string_view username,
                                     std::string_view password, std::string_view note, std::uint64_t now_ms);
VaultResult<void> update_vault_login(PasswordVault& vault, const EntryId& id, const LoginChange& change,
                                     std::uint64_t now_ms);
VaultResult<void> delete_vault_login(PasswordVault& vault, const EntryId& id);

// Reseals the body from `entries` (or the vault's own list) and, on success, adopts the list and the new body.
VaultResult<void> persist_vault_entries(PasswordVault& vault, std::vector<VaultEntry>* entries = nullptr);

// Opens one entry's secret with the vault key; the caller holds an unlocked vault.
VaultResult<RevealedLogin> open_entry_secret(const SecretBytes& key, const VaultEntry& entry);
// Seals (password, note) for the entry's id and origin into the entry, with a fresh nonce.
VaultResult<void> seal_entry_secret(const SecretBytes& key, VaultEntry& entry, std::string_view password,
                                    std::string_view note);
// A fresh id that no entry of `entries` has.
VaultResult<EntryId> new_entry_id(const std::vector<VaultEntry>& entries);

// The whole file of an in-memory vault: header, body nonce, length and sealed body.
std::string vault_file_bytes(const PasswordVault& vault);
VaultResult<void> save_vault_file(const PasswordVault& vault, const std::string& path);

}  // namespace nomvel::vault
