/*
 * Keeps a password vault in two forms: a header with a sealed body, ready for the file, and, while
 * unlocked, the vault key with the entry list. The master password yields a key that only wraps
 * the random vault key; the vault key seals the body and, separately, the password and note of
 * each entry, so an unlocked list still holds those two sealed. Adding, updating and deleting
 * build a changed copy of the list and end in persist_vault_entries, which reseals the body before
 * it replaces the list. Those calls change memory only; save_vault_file or a caller that takes
 * vault_file_bytes does the writing.
 */
#include "nomvel/vault/vault.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"
#include "vault_bytes.hpp"

namespace nomvel::vault {
namespace {

using enum VaultErrorKind;

// The view borrows the bytes, so it must not outlive the array behind the span.
std::string_view bytes_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lengths are counted in bytes. An empty password is refused, an empty note is accepted.
bool secret_lengths_ok(std::string_view password, std::string_view note) {
  return !password.empty() && password.size() <= kVaultPasswordLimit && note.size() <= kVaultNoteLimit;
}

// Compares byte for byte, so the origin passed in must already have gone through normalize_origin.
bool same_login(const VaultEntry& entry, std::string_view origin, std::string_view username) {
  return entry.origin == origin && entry.username == username;
}

// The count and the entries in vault order, sealed under the vault key with a fresh nonce.
VaultResult<SealedData> seal_vault_entries(const SecretBytes& key, const VaultHeader& header,
                                           const std::vector<VaultEntry>& entries) {
  if (entries.size() > kVaultEntryLimit) return vault_failure(Limit);
  // The exact plaintext size: 4 bytes for the count, then per entry 50 fixed bytes (id 16, two
  // times 16, nonce 12, three length prefixes 6) plus the texts. One entry with texts of 19, 5 and
  // 40 bytes gives 4 + 50 + 64 = 118. A new field has to be added to this sum as well.
  std::size_t size = 4;
  for (const auto& e : entries) size += 50 + e.origin.size() + e.username.size() + e.sealed_secret.size();
  if (size > kVaultBodyPlaintextLimit) return vault_failure(Limit);
  std::string plain;
  // With the full size reserved, the string does not reallocate while it grows, which would leave
  // usernames behind in a freed buffer that the wipe below cannot reach.
  plain.reserve(size);
  put_u32(plain, static_cast<std::uint32_t>(entries.size()));
  // read_body takes the fields in this same order, so the two must change together.
  for (const auto& e : entries) {
    put_bytes(plain, e.id);
    put_u64(plain, e.created_ms);
    put_u64(plain, e.updated_ms);
    put_text16(plain, e.origin);
    put_text16(plain, e.username);
    put_bytes(plain, e.secret_nonce);
    put_text16(plain, e.sealed_secret);
  }
  auto sealed = seal_vault_data(key, plain, body_associated_data(header));
  // Wiped before the result is looked at, so the plaintext is cleared when sealing fails too.
  wipe_text(plain);
  return sealed;
}

// Hashes an (origin, username) pair for the duplicate check in read_body. The second hash is mixed
// with shifts of the first, so swapping the two texts normally gives another value.
struct LoginHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& login) const {
    const std::size_t h = std::hash<std::string_view>{}(login.first);
    return h ^ (std::hash<std::string_view>{}(login.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

// Reads the opened body plaintext into entries; any fault of its layout is Malformed.
VaultResult<std::vector<VaultEntry>> read_body(std::string_view plain) {
  ByteReader in(plain);
  const auto count = in.try_u32();
  if (!count) return vault_failure(Malformed);
  // Tested before the reserve, so a huge stated count cannot ask for a huge allocation. This case
  // is Limit, not Malformed.
  if (*count > kVaultEntryLimit) return vault_failure(Limit);
  std::vector<VaultEntry> entries;
  entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    VaultEntry e;
    const bool fixed = in.try_copy_to(e.id);
    const auto created = in.try_u64();
    const auto updated = in.try_u64();
    if (!fixed || !created || !updated) return vault_failure(Malformed);
    e.created_ms = *created;
    e.updated_ms = *updated;
    const auto origin = in.try_text16();
    if (!origin || origin->size() > kVaultOriginLimit || !core::utf8::is_valid(*origin)) return vault_failure(Malformed);
    const auto normal = normalize_origin(*origin);
    if (!normal || *normal != *origin) return vault_failure(Malformed);
    const auto username = in.try_text16();
    if (!username || !check_login_text(*username)) return vault_failure(Malformed);
    if (!in.try_copy_to(e.secret_nonce)) return vault_failure(Malformed);
    const auto sealed = in.try_text16();
    if (!sealed || sealed->size() < kVaultSealedSecretMin || sealed->size() > kVaultSealedSecretMax) {
      return vault_failure(Malformed);
    }
    // update_vault_login keeps this order even when the clock has gone back.
    if (e.created_ms > e.updated_ms) return vault_failure(Malformed);
    e.origin = std::string(*origin);
    e.username = std::string(*username);
    e.sealed_secret = std::string(*sealed);
    entries.push_back(std::move(e));
  }
  // Bytes left after the last entry mean that the count and the content disagree.
  if (in.left() != 0) return vault_failure(Malformed);
  // Both sets hold views into the entries, so the vector must not change from here on while they
  // are in use.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::pair<std::string_view, std::string_view>, LoginHash> logins;
  ids.reserve(entries.size());
  logins.reserve(entries.size());
  for (const auto& e : entries) {
    // Ids must be unique, and so must each pair of origin and username. The same username under
    // two origins is fine.
    const bool fresh_login = logins.emplace(e.origin, e.username).second;
    if (!ids.insert(bytes_view(e.id)).second || !fresh_login) return vault_failure(Malformed);
  }
  return entries;
}

// Returns null when no entry has the id. The pointer leads into the vector and is good only until
// the vector changes.
const VaultEntry* find_entry(const std::vector<VaultEntry>& entries, const EntryId& id) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const VaultEntry& e) { return e.id == id; });
  return it == entries.end() ? nullptr : &*it;
}

}  // namespace

VaultEntry::VaultEntry() = default;
VaultEntry::VaultEntry(const VaultEntry& other) = default;
// Being noexcept lets a growing vector move its entries instead of copying them.
VaultEntry::VaultEntry(VaultEntry&& other) noexcept
    : origin(std::move(other.origin)),
      username(std::move(other.username)),
      sealed_secret(std::move(other.sealed_secret)),
      id(other.id),
      created_ms(other.created_ms),
      updated_ms(other.updated_ms),
      secret_nonce(other.secret_nonce) {
  // Moving a short string may copy its characters rather than hand over a buffer, so the source is
  // wiped as well.
  wipe_text(other.username);
}
// Copies first and then moves, so a failed allocation leaves this entry as it was, and the old
// username is wiped by the move assignment.
VaultEntry& VaultEntry::operator=(const VaultEntry& other) {
  if (this != &other) {
    VaultEntry copy(other);
    *this = std::move(copy);
  }
  return *this;
}
VaultEntry& VaultEntry::operator=(VaultEntry&& other) noexcept {
  // Without this test a self-move would wipe the entry's own username.
  if (this != &other) {
    // The old text has to be wiped before the assignment overwrites it or releases its buffer.
    wipe_text(username);
    origin = std::move(other.origin);
    username = std::move(other.username);
    wipe_text(other.username);
    sealed_secret = std::move(other.sealed_secret);
    id = other.id;
    created_ms = other.created_ms;
    updated_ms = other.updated_ms;
    secret_nonce = other.secret_nonce;
  }
  return *this;
}
// Covers entries in temporary lists too, such as the copies made for each change.
VaultEntry::~VaultEntry() { wipe_text(username); }

PasswordVault::PasswordVault() = default;
PasswordVault::PasswordVault(const PasswordVault& other) = default;
PasswordVault::PasswordVault(PasswordVault&& other) noexcept = default;
PasswordVault& PasswordVault::operator=(const PasswordVault& other) = default;
// transact adopts its finished copy through this move and asserts at compile time that it cannot
// throw.
PasswordVault& PasswordVault::operator=(PasswordVault&& other) noexcept = default;
PasswordVault::~PasswordVault() = default;

// A wall clock before the epoch counts as 0, since a cast of -5 to unsigned would give an enormous
// time.
std::uint64_t vault_now_ms(platform::Clock& clock) {
  const std::int64_t ms = clock.wall_now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

VaultResult<std::string> normalize_origin(std::string_view address) {
  if (address.empty() || address.size() > kVaultAddressLimit) return vault_failure(InvalidOrigin);
  const auto url = url::parse(address);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return vault_failure(InvalidOrigin);
  std::string origin = url->origin();
  if (origin.size() > kVaultOriginLimit) return vault_failure(InvalidOrigin);
  return origin;
}

// Accepts valid UTF-8 without control characters, up to the limit in bytes. Empty text passes, so
// a login may have no username. The same check runs on new input and on entries read from the
// body.
VaultResult<void> check_login_text(std::string_view text) {
  if (text.size() > kVaultUsernameLimit) return vault_failure(InvalidText);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = core::utf8::next(text, pos);
    if (!c || core::utf8::is_control(*c)) return vault_failure(InvalidText);
  }
  return {};
}

// Reads exactly 32 lowercase hex digits, the form entry_id_text writes. Uppercase is refused,
// which leaves one spelling per id.
VaultResult<EntryId> read_vault_entry_id(std::string_view text) {
  if (text.size() != 32) return vault_failure(InvalidText);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  EntryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return vault_failure(InvalidText);
    // For "af" the digits are 10 and 15, giving 10 * 16 + 15 = 175.
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

std::string entry_id_text(const EntryId& id) { return core::hex_lower(id); }

// Returns a new vault already unlocked and without entries; nothing is written to disk. The key is
// random and does not depend on the password.
VaultResult<PasswordVault> create_vault(std::string_view master_password, const KdfParams& params) {
  SecretBytes key(kVaultKeySize);
  if (auto drawn = fill_vault_random({key.data(), key.size()}); !drawn) return std::unexpected(drawn.error());
  if (master_password.empty() || master_password.size() > kVaultPasswordLimit) return vault_failure(InvalidText);
  PasswordVault vault;
  // The salt must be drawn before the derivation below, which uses it and which unlock_vault
  // repeats from the header.
  if (auto drawn = fill_vault_random(vault.header.salt); !drawn) return std::unexpected(drawn.error());
  vault.header.params = params;
  auto kek = derive_key_encryption_key(master_password, vault.header.salt, params);
  if (!kek) return std::unexpected(kek.error());
  // The wrap's associated data covers the header prefix only, which the wrap itself does not touch.
  auto wrapped = seal_vault_data(*kek, key.view(), key_wrap_associated_data(vault.header));
  // The derived key is dropped as soon as the wrap is done, before the result is tested, so the
  // failure path drops it too.
  kek->reset();
  if (!wrapped) return std::unexpected(wrapped.error());
  // Guards the copy below, which reads as many bytes as the header field holds.
  if (wrapped->sealed.size() != vault.header.wrapped_key.size()) return vault_failure(Malformed);
  std::memcpy(vault.header.wrapped_key.data(), wrapped->sealed.data(), vault.header.wrapped_key.size());
  vault.header.wrap_nonce = wrapped->nonce;
  // The header has to be complete here: the body is sealed against it, and unlock_vault rebuilds
  // the same associated data from the stored header. An empty list still seals a 4-byte count of
  // 0.
  auto body = seal_vault_entries(key, vault.header, {});
  if (!body) return std::unexpected(body.error());
  vault.body_nonce = body->nonce;
  vault.sealed_body = std::move(body->sealed);
  vault.unlocked.emplace();
  vault.unlocked->key = std::move(key);
  return vault;
}

// Gives a locked vault. Only the outer layout is parsed; the sealed body is not opened until
// unlock_vault.
VaultResult<PasswordVault> vault_from_file_bytes(std::string_view bytes) {
  auto parsed = parse_vault_file(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  PasswordVault vault;
  vault.header = std::move(parsed->header);
  vault.body_nonce = parsed->body_nonce;
  vault.sealed_body = std::move(parsed->sealed_body);
  return vault;
}

// Opens the wrapped key, then the body, then reads the entries. An already unlocked vault succeeds
// at once without looking at the password, so success here does not prove that the password is
// right.
VaultResult<void> unlock_vault(PasswordVault& vault, std::string_view master_password) {
  if (vault.unlocked) return {};
  // create_vault refuses these lengths, so they cannot match, and the key derivation is spared.
  if (master_password.empty() || master_password.size() > kVaultPasswordLimit) return vault_failure(WrongPassword);
  auto kek = derive_key_encryption_key(master_password, vault.header.salt, vault.header.params);
  if (!kek) return std::unexpected(kek.error());
  auto key = open_vault_data(*kek, vault.header.wrap_nonce, bytes_view(vault.header.wrapped_key),
                             key_wrap_associated_data(vault.header));
  kek->reset();
  // Any failure to open the wrap is reported as WrongPassword, because a wrong password and
  // altered wrap data look the same here.
  if (!key) return vault_failure(WrongPassword);
  if (key->size() != kVaultKeySize) return vault_failure(Tampered);
  auto plain = open_vault_data(*key, vault.body_nonce, vault.sealed_body, body_associated_data(vault.header));
  if (!plain) return std::unexpected(plain.error());
  auto entries = read_body(plain->view());
  if (!entries) return std::unexpected(entries.error());
  // The unlocked state is set only after every step has succeeded, so a failed attempt leaves the
  // vault locked.
  vault.unlocked.emplace();
  vault.unlocked->entries = std::move(*entries);
  vault.unlocked->key = std::move(*key);
  return {};
}

// Drops the key and the entries, whose destructors wipe the usernames. The header and sealed body
// stay, so the vault can be unlocked again.
void lock_vault(PasswordVault& vault) { vault.unlocked.reset(); }

// A locked vault gives an empty list, the same as a vault without entries; match_vault_logins
// reports Locked instead.
std::vector<LoginSummary> list_vault_logins(const PasswordVault& vault) {
  std::vector<LoginSummary> out;
  if (!vault.unlocked) return out;
  out.reserve(vault.unlocked->entries.size());
  for (const auto& e : vault.unlocked->entries) out.push_back({e.origin, e.username, e.id, e.created_ms, e.updated_ms});
  return out;
}

VaultResult<std::vector<LoginSummary>> match_vault_logins(const PasswordVault& vault, std::string_view origin) {
  if (!vault.unlocked) return vault_failure(Locked);
  std::vector<LoginSummary> out;
  for (const auto& e : vault.unlocked->entries) {
    if (e.origin == origin) out.push_back({e.origin, e.username, e.id, e.created_ms, e.updated_ms});
  }
  return out;
}

// The associated data ties the secret to the entry's id and origin, so a sealed secret moved to
// another entry does not open.
VaultResult<RevealedLogin> open_entry_secret(const SecretBytes& key, const VaultEntry& entry) {
  auto plain = open_vault_data(key, entry.secret_nonce, entry.sealed_secret,
                               entry_secret_associated_data(entry.id, entry.origin));
  if (!plain) return std::unexpected(plain.error());
  ByteReader in(plain->view());
  const auto password = in.try_text16();
  const auto note = password ? in.try_text16() : std::nullopt;
  // The plaintext must be exactly two texts with nothing after them, within the limits applied on
  // sealing.
  if (!password || !note || password->empty() || password->size() > kVaultPasswordLimit ||
      note->size() > kVaultNoteLimit || in.left() != 0 || !core::utf8::is_valid(*password) ||
      !core::utf8::is_valid(*note)) {
    return vault_failure(Malformed);
  }
  return RevealedLogin{SecretText(std::string(*password)), SecretText(std::string(*note))};
}

// The entry's id and origin must be final before this call, since they go into the associated
// data. The entry changes only when sealing succeeds.
VaultResult<void> seal_entry_secret(const SecretBytes& key, VaultEntry& entry, std::string_view password,
                                    std::string_view note) {
  std::string plain;
  // Two 2-byte length prefixes plus the texts: a password of 8 bytes and an empty note take 12.
  // Reserving it all avoids a reallocation that would leave an unwiped copy.
  plain.reserve(4 + password.size() + note.size());
  put_text16(plain, password);
  put_text16(plain, note);
  auto sealed = seal_vault_data(key, plain, entry_secret_associated_data(entry.id, entry.origin));
  wipe_text(plain);
  if (!sealed) return std::unexpected(sealed.error());
  entry.secret_nonce = sealed->nonce;
  entry.sealed_secret = std::move(sealed->sealed);
  return {};
}

// Draws again while the id is taken, as read_body refuses a body with a repeated id.
VaultResult<EntryId> new_entry_id(const std::vector<VaultEntry>& entries) {
  EntryId id{};
  do {
    if (auto drawn = fill_vault_random(id); !drawn) return std::unexpected(drawn.error());
  } while (find_entry(entries, id) != nullptr);
  return id;
}

VaultResult<RevealedLogin> reveal_vault_login(const PasswordVault& vault, const EntryId& id) {
  if (!vault.unlocked) return vault_failure(Locked);
  const VaultEntry* entry = find_entry(vault.unlocked->entries, id);
  if (entry == nullptr) return vault_failure(NotFound);
  return open_entry_secret(vault.unlocked->key, *entry);
}

// Every check comes before any change, and the list is replaced only by the last step, so a
// failure leaves the vault as it was.
VaultResult<EntryId> add_vault_login(PasswordVault& vault, std::string_view address, std::string_view username,
                                     std::string_view password, std::string_view note, std::uint64_t now_ms) {
  if (!vault.unlocked) return vault_failure(Locked);
  const auto& entries = vault.unlocked->entries;
  if (entries.size() >= kVaultEntryLimit) return vault_failure(Limit);
  auto origin = normalize_origin(address);
  if (!origin) return std::unexpected(origin.error());
  if (auto text = check_login_text(username); !text) return std::unexpected(text.error());
  if (!secret_lengths_ok(password, note)) return vault_failure(InvalidText);
  if (std::any_of(entries.begin(), entries.end(), [&](const VaultEntry& e) { return same_login(e, *origin, username); })) {
    return vault_failure(Duplicate);
  }
  VaultEntry entry;
  auto id = new_entry_id(entries);
  if (!id) return std::unexpected(id.error());
  entry.id = *id;
  entry.origin = std::move(*origin);
  entry.username = std::string(username);
  if (auto sealed = seal_entry_secret(vault.unlocked->key, entry, password, note); !sealed) {
    return std::unexpected(sealed.error());
  }
  entry.created_ms = entry.updated_ms = now_ms;
  // Works on a copy because persist_vault_entries may still fail, for instance when the body grows
  // past its size limit.
  std::vector<VaultEntry> copy = entries;
  copy.push_back(std::move(entry));
  if (auto persisted = persist_vault_entries(vault, &copy); !persisted) return std::unexpected(persisted.error());
  return *id;
}

// Fields missing from the change keep their present values. The id, creation time and place in the
// list stay the same.
VaultResult<void> update_vault_login(PasswordVault& vault, const EntryId& id, const LoginChange& change,
                                     std::uint64_t now_ms) {
  if (!vault.unlocked) return vault_failure(Locked);
  const auto& entries = vault.unlocked->entries;
  const VaultEntry* current = find_entry(entries, id);
  if (current == nullptr) return vault_failure(NotFound);
  std::string origin = current->origin;
  if (change.origin) {
    auto normal = normalize_origin(*change.origin);
    if (!normal) return std::unexpected(normal.error());
    origin = std::move(*normal);
  }
  // This may view the current entry's own text, which holds because the live list is not touched
  // before the persist at the end.
  const std::string_view username = change.username ? std::string_view(*change.username) : current->username;
  if (auto text = check_login_text(username); !text) return std::unexpected(text.error());
  // The old secret is opened even when only the username changes, because the secret is always
  // sealed again and a new origin would no longer fit the old seal. If it cannot be opened, the
  // update fails.
  auto secret = open_entry_secret(vault.unlocked->key, *current);
  if (!secret) return std::unexpected(secret.error());
  const std::string_view password = change.password ? std::string_view(*change.password) : secret->password.view();
  const std::string_view note = change.note ? std::string_view(*change.note) : secret->note.view();
  if (!secret_lengths_ok(password, note)) return vault_failure(InvalidText);
  // The entry itself is skipped, otherwise saving it with an unchanged origin and username would
  // be a Duplicate.
  if (std::any_of(entries.begin(), entries.end(),
                  [&](const VaultEntry& e) { return e.id != id && same_login(e, origin, username); })) {
    return vault_failure(Duplicate);
  }
  VaultEntry changed = *current;
  changed.origin = std::move(origin);
  changed.username = std::string(username);
  if (auto sealed = seal_entry_secret(vault.unlocked->key, changed, password, note); !sealed) {
    return std::unexpected(sealed.error());
  }
  // With a creation time of 1000 and a clock now at 400, the update time becomes 1000. A smaller
  // value would make read_body refuse the whole body at the next unlock.
  changed.updated_ms = now_ms < changed.created_ms ? changed.created_ms : now_ms;
  std::vector<VaultEntry> copy = entries;
  // The pointer leads into the live list; its index finds the same entry in the copy.
  const auto position = static_cast<std::size_t>(current - entries.data());
  copy[position] = std::move(changed);
  return persist_vault_entries(vault, &copy);
}

VaultResult<void> delete_vault_login(PasswordVault& vault, const EntryId& id) {
  if (!vault.unlocked) return vault_failure(Locked);
  std::vector<VaultEntry> copy;
  copy.reserve(vault.unlocked->entries.size());
  for (const auto& e : vault.unlocked->entries) {
    if (e.id != id) copy.push_back(e);
  }
  // Equal sizes mean that nothing was left out, so no entry had the id.
  if (copy.size() == vault.unlocked->entries.size()) return vault_failure(NotFound);
  return persist_vault_entries(vault, &copy);
}

// Seals the given list, or the present one again when the pointer is null. On success a given list
// is moved into the vault, so the caller must not rely on its content afterwards.
VaultResult<void> persist_vault_entries(PasswordVault& vault, std::vector<VaultEntry>* entries) {
  if (!vault.unlocked) return vault_failure(Locked);
  const auto& list = entries != nullptr ? *entries : vault.unlocked->entries;
  auto sealed = seal_vault_entries(vault.unlocked->key, vault.header, list);
  if (!sealed) return std::unexpected(sealed.error());
  // Nonce and body belong together and are replaced only once sealing has succeeded; one without
  // the other could not be opened.
  vault.body_nonce = sealed->nonce;
  vault.sealed_body = std::move(sealed->sealed);
  if (entries != nullptr) vault.unlocked->entries = std::move(*entries);
  return {};
}

// Writes the header, the body nonce, a 4-byte body length and the sealed body. It needs no key, so
// it works on a locked vault too.
std::string vault_file_bytes(const PasswordVault& vault) {
  std::string out = vault_header_bytes(vault.header);
  // The extra 16 bytes are the 12-byte nonce and the 4-byte length.
  out.reserve(out.size() + 16 + vault.sealed_body.size());
  put_bytes(out, vault.body_nonce);
  put_u32(out, static_cast<std::uint32_t>(vault.sealed_body.size()));
  out += vault.sealed_body;
  return out;
}

// Writes the sealed state as it stands; changes made through persist_vault_entries are already in
// it.
VaultResult<void> save_vault_file(const PasswordVault& vault, const std::string& path) {
  return write_vault_file(path, vault_file_bytes(vault));
}

}  // namespace nomvel::vault
