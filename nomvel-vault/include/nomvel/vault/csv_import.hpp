#pragma once
// Saved logins brought from another password manager as CSV text, read strictly and merged into a vault copy.
#include <cstdint>
#include <string_view>

#include "nomvel/vault/vault.hpp"

namespace nomvel::vault {

inline constexpr std::size_t kVaultCsvLimit = 8'388'608;
inline constexpr std::size_t kVaultCsvFieldsPerRecord = 32;
inline constexpr std::size_t kVaultCsvRecordBytes = 65'536;

struct ImportCounts {
  std::uint32_t added = 0;
  std::uint32_t duplicates = 0;  // already in the vault with the same password
  std::uint32_t skipped = 0;     // refused, or in conflict with an entry's password
  friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

// `vault` is a copy of the live vault: on success it holds the merged entries and a resealed body, and the caller
// writes it. On failure it may hold nothing the caller should keep.
VaultResult<ImportCounts> import_password_csv(PasswordVault& vault, std::string_view bytes, std::uint64_t now_ms);

}  // namespace nomvel::vault
