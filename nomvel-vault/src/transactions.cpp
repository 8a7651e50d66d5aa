#include "nomvel/vault/transactions.hpp"

#include <utility>

namespace nomvel::vault {
namespace {

using enum VaultErrorKind;

// The whole state in order: the plain fields, then the key (which must be a whole vault key), then the entries.
// Everything is copied before the live state is touched, so an allocation failure here changes nothing.
VaultResult<PasswordVault> working_copy(const PasswordVault& live) {
  PasswordVault copy;
  copy.sealed_body = live.sealed_body;
  copy.body_nonce = live.body_nonce;
  copy.header = live.header;
  if (live.unlocked->key.size() != kVaultKeySize) return vault_failure(Tampered);
  copy.unlocked.emplace();
  copy.unlocked->key = live.unlocked->key;
  copy.unlocked->entries = live.unlocked->entries;
  return copy;
}

// One transaction: `change` reads its inputs, takes the time it needs and changes the copy; the copy is written and
// then adopted. The live state changes only in the last step, by a move that cannot fail.
template <class Change>
auto transact(PasswordVault& live, VaultFileStore& store, Change&& change)
    -> decltype(change(std::declval<PasswordVault&>())) {
  if (!live.unlocked) return vault_failure(Locked);
  auto copy = working_copy(live);
  if (!copy) return std::unexpected(copy.error());
  auto outcome = change(*copy);
  if (!outcome) return outcome;
  if (auto written = store.write_vault_bytes(vault_file_bytes(*copy)); !written) {
    return std::unexpected(written.error());
  }
  static_assert(std::is_nothrow_move_assignable_v<PasswordVault>);
  live = std::move(*copy);
  return outcome;
}

}  // namespace

VaultResult<void> VaultFileAtPath::write_vault_bytes(std::string_view bytes) { return write_vault_file(path_, bytes); }

VaultResult<void> save_vault_entry(VaultContents& live, const std::optional<std::string>& entry_id_text,
                                   const VaultEntryFields& fields, VaultFileStore& store, platform::Clock& clock) {
  return transact(live, store, [&](PasswordVault& copy) -> VaultResult<void> {
    if (!entry_id_text) {
      if (!fields.password) return vault_failure(InvalidText);
      const auto now = vault_now_ms(clock);
      auto added = add_vault_login(copy, fields.address, fields.username, *fields.password, fields.note, now);
      if (!added) return std::unexpected(added.error());
      return {};
    }
    const auto id = read_vault_entry_id(*entry_id_text);
    if (!id) return std::unexpected(id.error());
    const LoginChange change{fields.address, fields.username, fields.password, fields.note};
    return update_vault_login(copy, *id, change, vault_now_ms(clock));
  });
}

VaultResult<void> delete_vault_entry(VaultContents& live, std::string_view entry_id_text, VaultFileStore& store) {
  return transact(live, store, [&](PasswordVault& copy) -> VaultResult<void> {
    const auto id = read_vault_entry_id(entry_id_text);
    if (!id) return std::unexpected(id.error());
    return delete_vault_login(copy, *id);
  });
}

VaultResult<ImportCounts> import_vault_logins(VaultContents& live, std::string_view csv_text, VaultFileStore& store,
                                              platform::Clock& clock) {
  return transact(live, store, [&](PasswordVault& copy) -> VaultResult<ImportCounts> {
    return import_password_csv(copy, csv_text, vault_now_ms(clock));
  });
}

VaultResult<void> insert_offered_login(VaultContents& live, const OfferedLogin& offer, VaultFileStore& store,
                                       platform::Clock& clock) {
  return transact(live, store, [&](PasswordVault& copy) -> VaultResult<void> {
    auto added = add_vault_login(copy, offer.address, offer.username, offer.password, "", vault_now_ms(clock));
    if (!added) return std::unexpected(added.error());
    return {};
  });
}

VaultResult<void> update_offered_login(VaultContents& live, const EntryId& matched, const OfferedLogin& offer,
                                       VaultFileStore& store, platform::Clock& clock) {
  return transact(live, store, [&](PasswordVault& copy) -> VaultResult<void> {
    const LoginChange change{offer.address, offer.username, offer.password, std::nullopt};
    return update_vault_login(copy, matched, change, vault_now_ms(clock));
  });
}

}  // namespace nomvel::vault
