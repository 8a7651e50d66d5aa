/*
 * Stores each connection secret as size-bounded chunks plus one manifest that names the chunks'
 * generation, total length and digest. A save writes the chunks under a fresh generation and then
 * the manifest, so the manifest write is the moment the value changes; a load starts from the
 * manifest and checks everything against it. Leftovers of other generations are swept around each
 * save. The free functions take the store lock first and hold it to their end, and the two classes
 * at the end only bind a store, clock and names to those functions.
 */
#include "nomvel/mcp/keychain.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/ipc/work_connections.hpp"

namespace nomvel::mcp {

namespace {

namespace creds = platform::credentials;
namespace conn = ipc::work::connections;
using KeychainStoreError = creds::CredentialStoreError;
using platform::SecretBytes;

// The manifest is a fixed layout with no gaps: magic, generation, four length bytes, 32 digest
// bytes. A change to one part has to change the total too.
static_assert(kSecretManifestMagic.size() + kSecretGenerationLength + 4 + 32 == kSecretManifestBytes);
// One chunk has to fit one credential, and the piece names computed on the connections side must
// count pieces by the same bound, or the names and the stored chunks would disagree.
static_assert(kMaxSecretChunkBytes == conn::kMaxSecretPieceBytes && kMaxSecretChunkBytes == creds::kMaxCredentialBytes);
static_assert(kMaxKeychainSecretBytes == conn::kMaxConnectionSecretBytes);

// Each offset is the previous field's offset plus its size, so the writer and the parser share one
// description of the layout.
constexpr std::size_t kKeychainGenerationAt = kSecretManifestMagic.size();
constexpr std::size_t kKeychainLengthAt = kKeychainGenerationAt + kSecretGenerationLength;
constexpr std::size_t kKeychainDigestAt = kKeychainLengthAt + 4;

// Only absence keeps its own meaning for callers; an invalid manifest, a platform error and the
// rest all become Failed.
KeychainError keychain_error_of(KeychainStoreError error) {
  return error == KeychainStoreError::NotFound ? KeychainError::NotFound : KeychainError::Failed;
}

std::unexpected<KeychainStoreError> keychain_refusal(KeychainStoreError error) { return std::unexpected(error); }

std::string keychain_manifest_target(std::string_view base) { return conn::connection_manifest_entry(base); }

// The chunk targets of a generation holding `length` bytes, chunk 0 first (the order their names sort in).
std::vector<std::string> keychain_chunk_targets(std::string_view base, const SecretManifest& manifest) {
  return conn::connection_piece_entries(base, manifest.generation_text(), manifest.length)
      .value_or(std::vector<std::string>());
}

// The current manifest: none when the store holds none; `Invalid` when it does not parse.
std::expected<std::optional<SecretManifest>, KeychainStoreError> keychain_current_manifest(CredentialStore& store,
                                                                                           std::string_view base) {
  const auto blob = creds::credential_read(store, keychain_manifest_target(base));
  if (!blob) {
    // Absence is a success with no value, since a first save has no manifest yet. Other read
    // errors are passed on, so a save stops before it sweeps something it could not identify.
    if (blob.error() == KeychainStoreError::NotFound) return std::optional<SecretManifest>();
    return keychain_refusal(blob.error());
  }
  auto parsed = parse_secret_manifest(blob->bytes());
  // An unreadable manifest also stops a save. Deleting the secret does not parse the manifest, so
  // that path still works on such an entry.
  if (!parsed) return keychain_refusal(KeychainStoreError::Invalid);
  return parsed;
}

// The assembled secret of the current manifest, whole or not at all: the chunk set must be exactly that of the
// manifest's generation, each chunk of its exact size, and the bytes of the manifest's length and digest.
std::expected<SecretBytes, KeychainStoreError> keychain_read_chunked(CredentialStore& store, std::string_view base) {
  const auto blob = creds::credential_read(store, keychain_manifest_target(base));
  if (!blob) return keychain_refusal(blob.error());
  const auto manifest = parse_secret_manifest(blob->bytes());
  if (!manifest) return keychain_refusal(KeychainStoreError::Invalid);
  // The listing is narrowed to the manifest's own generation, so chunks left by an interrupted
  // save under another generation do not make the current secret invalid.
  const auto listed = creds::enumerate_credentials(store, std::string(base) + std::string(manifest->generation_text()));
  if (!listed) return keychain_refusal(listed.error());
  const std::vector<std::string> chunks = keychain_chunk_targets(base, *manifest);
  // Both sorted and without repeats: equal lists are the same set.
  if (*listed != chunks) return keychain_refusal(KeychainStoreError::Invalid);
  // The buffer is sized from the manifest; the parser has already refused lengths above
  // kMaxKeychainSecretBytes, which bounds this allocation.
  SecretBytes assembled(manifest->length);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto chunk = creds::credential_read(store, chunks[i]);
    if (!chunk) return keychain_refusal(chunk.error());
    const std::size_t offset = i * kMaxSecretChunkBytes;
    // Each chunk but the last must be full, and the last holds the remainder. Were the bound 1000
    // bytes, a length of 2500 would need 1000, 1000 and 500 bytes at offsets 0, 1000 and 2000.
    // This check also keeps the copy below inside the buffer.
    if (chunk->size() != std::min(kMaxSecretChunkBytes, std::size_t{manifest->length} - offset)) {
      return keychain_refusal(KeychainStoreError::Invalid);
    }
    // An empty chunk may have a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!chunk->empty()) std::memcpy(assembled.data() + offset, chunk->data(), chunk->size());
  }
  // Names and sizes can match while the bytes differ, so the digest over the whole value has the
  // last word.
  if (core::work::sha256_digest(assembled.view()) != manifest->digest)
    return keychain_refusal(KeychainStoreError::Invalid);
  return assembled;
}

// Deletes every name under the base but the kept manifest and its generation's chunks (everything, without one);
// the first failing delete ends the sweep.
std::expected<void, KeychainStoreError> keychain_sweep(CredentialStore& store, std::string_view base,
                                                       const std::optional<SecretManifest>& keep) {
  const auto listed = creds::enumerate_credentials(store, base);
  if (!listed) return keychain_refusal(listed.error());
  std::vector<std::string> kept;
  // With no manifest to keep, the list stays empty and every listed name is deleted, the manifest
  // included.
  if (keep) {
    kept = keychain_chunk_targets(base, *keep);
    kept.push_back(keychain_manifest_target(base));
  }
  for (const std::string& name : *listed) {
    if (std::ranges::find(kept, name) != kept.end()) continue;
    if (auto deleted = creds::credential_delete(store, name); !deleted) return deleted;
  }
  return {};
}

// Takes the leading characters of a new ULID's text as the generation, so the chunks of a save get
// names of their own beside those of the current value.
std::array<char, kSecretGenerationLength> keychain_new_generation(platform::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Rounding down, not toward zero, keeps the nanosecond part non-negative for times before the
  // epoch: -0.25 s becomes -1 s and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const core::Ulid id = core::new_ulid_at(core::file_time_from_unix(seconds.count(), nanoseconds.count()));
  char text[core::kUlidTextLength];
  core::write_ulid(id, text);
  std::array<char, kSecretGenerationLength> generation{};
  std::copy_n(text, kSecretGenerationLength, generation.begin());
  return generation;
}

// The order carries the guarantee: until the new manifest is written, the old manifest and its
// chunks are untouched, so an interruption leaves the previous value readable. The caller must
// hold the store lock and have checked the size of the value.
std::expected<void, KeychainStoreError> keychain_save_chunked(CredentialStore& store, std::string_view base,
                                                              std::string_view value, platform::Clock& clock) {
  const auto current = keychain_current_manifest(store, base);
  if (!current) return keychain_refusal(current.error());
  // Removes what earlier interrupted saves left, keeping the current value. With no current
  // manifest, everything under the base counts as a leftover.
  if (auto swept = keychain_sweep(store, base, *current); !swept) return swept;

  SecretManifest written;
  written.generation = keychain_new_generation(clock);
  // The manifest has four bytes for the length; the narrowing relies on the size bound
  // save_connection_secret applies before calling.
  written.length = static_cast<std::uint32_t>(value.size());
  written.digest = core::work::sha256_digest(value);
  const std::vector<std::string> chunks = keychain_chunk_targets(base, written);
  const auto abandon = [&store, &chunks](std::size_t count) {
    // Best effort: a chunk left behind is swept by the next save or delete of the secret.
    for (std::size_t i = 0; i < count; ++i) static_cast<void>(creds::credential_delete(store, chunks[i]));
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // substr clips the count at the end of the value, so the last part is simply shorter.
    const std::string_view part = value.substr(i * kMaxSecretChunkBytes, kMaxSecretChunkBytes);
    if (auto put = creds::credential_write(store, chunks[i], part); !put) {
      // Chunk i was refused, so only the i chunks before it are taken back; the old manifest still
      // stands.
      abandon(i);
      return put;
    }
  }
  const auto blob = write_secret_manifest(written);
  // From this write on, a load returns the new value. If it is refused, all the new chunks are
  // withdrawn.
  if (auto put = creds::credential_write(store, keychain_manifest_target(base), blob); !put) {
    abandon(chunks.size());
    return put;
  }
  // Now the chunks of the previous generation go. An error here is returned to the caller although
  // the new value is already the current one.
  return keychain_sweep(store, base, written);
}

// Works from a single listing of the connection's names, walked twice, and stops at the first
// delete that fails.
std::expected<void, KeychainStoreError> keychain_delete_all_under(CredentialStore& store,
                                                                  std::string_view connection_prefix) {
  const auto listed = creds::enumerate_credentials(store, connection_prefix);
  if (!listed) return keychain_refusal(listed.error());
  // The slash in the suffix makes the whole last part of the name count, so a name that merely
  // ends in the same letters is not taken for a manifest.
  const auto is_manifest = [](const std::string& name) {
    return name.ends_with("/" + std::string(conn::kSecretManifestEntry));
  };
  // The manifests first: from the first one deleted on, its secret reads as absent, whatever stays of its chunks.
  for (const bool manifests : {true, false}) {
    for (const std::string& name : *listed) {
      if (is_manifest(name) != manifests) continue;
      if (auto deleted = creds::credential_delete(store, name); !deleted) return deleted;
    }
  }
  return {};
}

// The lock lasts as long as the returned value, so callers keep it in a local for their whole
// body. Loads take it as well: otherwise a save could sweep the chunks between a load's manifest
// read and its chunk reads.
std::expected<creds::CredentialStoreLock, KeychainError> keychain_gate(platform::Clock& clock) {
  auto lock = creds::credential_store_lock(creds::kCredentialStoreLockWait, clock);
  // Busy, which the Keychain reports as a failure like any other.
  if (!lock) return std::unexpected(KeychainError::Failed);
  return lock;
}

std::expected<void, KeychainError> keychain_result(const std::expected<void, KeychainStoreError>& done) {
  if (!done) return std::unexpected(keychain_error_of(done.error()));
  return {};
}

// Fixes the profile, connection and secret name, so the OAuth client can read and write its record
// without knowing where it lies. The names are copied because the views given to the constructor
// may end before the slot does.
class KeychainOAuthSlot final : public OAuthSecretSlot {
 public:
  KeychainOAuthSlot(std::shared_ptr<CredentialStore> store, std::string_view profile, std::string_view connection,
                    platform::Clock& clock)
      : secrets_(std::move(store), clock), profile_(profile), connection_(connection) {}

  std::expected<platform::SecretText, KeychainError> read() override {
    return secrets_.load(profile_, connection_, conn::kOAuthSecretName);
  }
  std::expected<void, KeychainError> write(std::string_view text) override {
    return secrets_.save(profile_, connection_, conn::kOAuthSecretName, text);
  }
  std::expected<void, KeychainError> remove() override {
    return secrets_.remove(profile_, connection_, conn::kOAuthSecretName);
  }

 private:
  ConnectionSecretStore secrets_;
  std::string profile_;
  std::string connection_;
};

}  // namespace

// The length is written lowest byte first whatever the machine's byte order: 300, which is 0x12C,
// becomes 2C 01 00 00.
std::array<std::uint8_t, kSecretManifestBytes> write_secret_manifest(const SecretManifest& manifest) {
  std::array<std::uint8_t, kSecretManifestBytes> blob{};
  std::memcpy(blob.data(), kSecretManifestMagic.data(), kSecretManifestMagic.size());
  std::memcpy(blob.data() + kKeychainGenerationAt, manifest.generation.data(), kSecretGenerationLength);
  for (std::size_t i = 0; i < 4; ++i) {
    blob[kKeychainLengthAt + i] = static_cast<std::uint8_t>(manifest.length >> (8 * i));
  }
  std::memcpy(blob.data() + kKeychainDigestAt, manifest.digest.data(), manifest.digest.size());
  return blob;
}

// Accepts only a blob of the exact size with the magic, a well-formed generation and a length in
// range. The digest is copied unchecked, as only the assembled chunks can confirm it.
std::optional<SecretManifest> parse_secret_manifest(std::span<const std::uint8_t> blob) {
  if (blob.size() != kSecretManifestBytes) return std::nullopt;
  if (std::memcmp(blob.data(), kSecretManifestMagic.data(), kSecretManifestMagic.size()) != 0) return std::nullopt;
  SecretManifest manifest;
  for (std::size_t i = 0; i < kSecretGenerationLength; ++i) {
    const char c = static_cast<char>(blob[kKeychainGenerationAt + i]);
    // The generation becomes part of credential names and of the listing prefix, so characters
    // outside the ULID alphabet are refused here.
    if (core::kCrockfordAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    manifest.generation[i] = c;
  }
  // Reverses the writer's byte order: 2C 01 00 00 gives 0x2C | 0x100, which is 300.
  for (std::size_t i = 0; i < 4; ++i) manifest.length |= std::uint32_t{blob[kKeychainLengthAt + i]} << (8 * i);
  if (manifest.length > kMaxKeychainSecretBytes) return std::nullopt;
  std::memcpy(manifest.digest.data(), blob.data() + kKeychainDigestAt, manifest.digest.size());
  return manifest;
}

std::string connection_secret_base(std::string_view profile, std::string_view connection, std::string_view secret) {
  return conn::connection_secret_prefix(profile, connection, secret);
}

std::expected<platform::SecretText, KeychainError> load_connection_secret(CredentialStore& store,
                                                                          std::string_view profile,
                                                                          std::string_view connection,
                                                                          std::string_view secret,
                                                                          platform::Clock& clock) {
  const auto gate = keychain_gate(clock);
  if (!gate) return std::unexpected(gate.error());
  const std::string base = connection_secret_base(profile, connection, secret);
  try {
    auto bytes = keychain_read_chunked(store, base);
    // A keyring still starting or briefly unreachable answers the second time.
    if (!bytes && bytes.error() == KeychainStoreError::Platform) {
      clock.sleep_for(kKeychainRetryDelay);
      bytes = keychain_read_chunked(store, base);
    }
    if (!bytes) return std::unexpected(keychain_error_of(bytes.error()));
    // The result is handed out as text, so bytes that match their digest but are not UTF-8 are
    // still a failure.
    if (!core::utf8::is_valid(bytes->view())) return std::unexpected(KeychainError::Failed);
    return platform::SecretText::copy_of(bytes->view());
  } catch (const std::bad_alloc&) {
    return std::unexpected(KeychainError::Failed);
  }
}

std::expected<void, KeychainError> save_connection_secret(CredentialStore& store, std::string_view profile,
                                                          std::string_view connection, std::string_view secret,
                                                          std::string_view value, platform::Clock& clock) {
  // Checked before the lock is taken, so an oversized value costs no waiting and leaves the stored
  // one alone.
  if (value.size() > kMaxKeychainSecretBytes) return std::unexpected(KeychainError::Failed);
  const auto gate = keychain_gate(clock);
  if (!gate) return std::unexpected(gate.error());
  try {
    return keychain_result(
        keychain_save_chunked(store, connection_secret_base(profile, connection, secret), value, clock));
  } catch (const std::bad_alloc&) {
    return std::unexpected(KeychainError::Failed);
  }
}

std::expected<void, KeychainError> delete_connection_secret(CredentialStore& store, std::string_view profile,
                                                            std::string_view connection, std::string_view secret,
                                                            platform::Clock& clock) {
  const auto gate = keychain_gate(clock);
  if (!gate) return std::unexpected(gate.error());
  const std::string base = connection_secret_base(profile, connection, secret);
  try {
    // The manifest goes first, so the secret already reads as absent if the sweep then fails. An
    // error here returns before the sweep, leaving the chunks in place.
    if (auto deleted = creds::credential_delete(store, keychain_manifest_target(base)); !deleted) {
      return keychain_result(deleted);
    }
    return keychain_result(keychain_sweep(store, base, std::nullopt));
  } catch (const std::bad_alloc&) {
    return std::unexpected(KeychainError::Failed);
  }
}

std::expected<void, KeychainError> delete_connection_secrets(CredentialStore& store, std::string_view profile,
                                                             std::string_view connection, platform::Clock& clock) {
  const auto gate = keychain_gate(clock);
  if (!gate) return std::unexpected(gate.error());
  try {
    // The trailing slash ends the prefix at a whole name; without it a base ending in "mail" would
    // also match one ending in "mail2".
    return keychain_result(keychain_delete_all_under(store, conn::connection_entry_base(profile, connection) + "/"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(KeychainError::Failed);
  }
}

// Asks only for the manifest, so true does not promise that a load succeeds. A busy lock or a
// store error also gives false, so false is no proof of absence.
bool connection_secret_exists(CredentialStore& store, std::string_view profile, std::string_view connection,
                              std::string_view secret, platform::Clock& clock) {
  const auto gate = keychain_gate(clock);
  if (!gate) return false;
  try {
    const auto held =
        creds::credential_exists(store, keychain_manifest_target(connection_secret_base(profile, connection, secret)));
    return held.value_or(false);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ConnectionSecretStore::ConnectionSecretStore(std::shared_ptr<CredentialStore> store, platform::Clock& clock)
    : store_(std::move(store)), clock_(clock) {}

std::expected<platform::SecretText, KeychainError> ConnectionSecretStore::load(std::string_view profile,
                                                                               std::string_view connection,
                                                                               std::string_view secret) const {
  // A store object may be built without a credential store; each of its operations then answers
  // Failed.
  if (!store_) return std::unexpected(KeychainError::Failed);
  return load_connection_secret(*store_, profile, connection, secret, clock_);
}

std::expected<void, KeychainError> ConnectionSecretStore::save(std::string_view profile, std::string_view connection,
                                                               std::string_view secret, std::string_view value) const {
  if (!store_) return std::unexpected(KeychainError::Failed);
  return save_connection_secret(*store_, profile, connection, secret, value, clock_);
}

std::expected<void, KeychainError> ConnectionSecretStore::remove(std::string_view profile, std::string_view connection,
                                                                 std::string_view secret) const {
  if (!store_) return std::unexpected(KeychainError::Failed);
  return delete_connection_secret(*store_, profile, connection, secret, clock_);
}

std::expected<void, KeychainError> ConnectionSecretStore::remove_all(std::string_view profile,
                                                                     std::string_view connection) const {
  if (!store_) return std::unexpected(KeychainError::Failed);
  return delete_connection_secrets(*store_, profile, connection, clock_);
}

// The slot shares ownership of the store, so it stays usable after the caller drops its own
// pointer.
std::shared_ptr<OAuthSecretSlot> oauth_credential_store(std::shared_ptr<CredentialStore> store,
                                                        std::string_view profile, std::string_view connection,
                                                        platform::Clock& clock) {
  return std::make_shared<KeychainOAuthSlot>(std::move(store), profile, connection, clock);
}

}  // namespace nomvel::mcp
