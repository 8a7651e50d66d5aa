#pragma once
// The five changes of the unlocked vault, each one transaction: the change is made on a working copy of the whole
// state, the copy's file bytes are written, and only then does the copy replace the live state. They run on the vault
// worker's thread, one at a time.
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/clock.hpp"
#include "nomvel/vault/csv_import.hpp"
#include "nomvel/vault/vault.hpp"

namespace nomvel::vault {

// Where the working copy's file bytes go; a write that fails leaves the live state as it was.
class VaultFileStore {
 public:
  virtual ~VaultFileStore() = default;
  virtual VaultResult<void> write_vault_bytes(std::string_view bytes) = 0;
};

// The profile's vault file, replaced atomically.
class VaultFileAtPath final : public VaultFileStore {
 public:
  explicit VaultFileAtPath(std::string path) : path_(std::move(path)) {}
  VaultResult<void> write_vault_bytes(std::string_view bytes) override;

 private:
  std::string path_;
};

struct VaultEntryFields {
  std::string address;  // the site address, normalised to the entry's origin
  std::string username;
  std::optional<std::string> password;  // absent on an edit keeps the entry's own
  std::string note;
};

struct OfferedLogin {
  std::string address;
  std::string username;
  std::string password;
};

// Without an id text a new entry is made (its password is required); with one, that entry is updated.
VaultResult<void> save_vault_entry(VaultContents& live, const std::optional<std::string>& entry_id_text,
                                   const VaultEntryFields& fields, VaultFileStore& store, platform::Clock& clock);
VaultResult<void> delete_vault_entry(VaultContents& live, std::string_view entry_id_text, VaultFileStore& store);
VaultResult<ImportCounts> import_vault_logins(VaultContents& live, std::string_view csv_text, VaultFileStore& store,
                                              platform::Clock& clock);
VaultResult<void> insert_offered_login(VaultContents& live, const OfferedLogin& offer, VaultFileStore& store,
                                       platform::Clock& clock);
// `matched` is the entry the offer was found to match; the offer's password replaces its own, the note stays.
VaultResult<void> update_offered_login(VaultContents& live, const EntryId& matched, const OfferedLogin& offer,
                                       VaultFileStore& store, platform::Clock& clock);

}  // namespace nomvel::vault
