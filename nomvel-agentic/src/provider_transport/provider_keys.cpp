/*
 * Reads, caches, writes and deletes provider API keys kept in a credential store. A load tries the
 * cache slot, then reads the store under the credential store lock, validates the text and leaves
 * it in the slot as a shared, immutable secret. Storing and deleting a provider key empty the slot
 * first, so a store call that fails is not hidden behind the old cached key. The cache's lock and
 * the store's lock are taken one after the other, never nested.
 */
#include "nomvel/agentic/provider_transport/provider_keys.hpp"

#include <algorithm>
#include <atomic>

#include "nomvel/core/utf8.hpp"
#include "provider_transport/key_reads.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

namespace credentials = platform::credentials;
using credentials::CredentialStoreError;

// Holds a reference, so the caller's own string is wiped when the scope ends, whichever return is
// taken. The string must outlive this object.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { platform::wipe_text(text); }
};

// Platform and Capacity fold into StoreFailed, so callers can't tell them apart. Busy stays
// separate and matches what a failed wait for the store lock reports.
ProviderKeyError key_error_of(CredentialStoreError error) {
  switch (error) {
    case CredentialStoreError::NotFound: return ProviderKeyError::Missing;
    case CredentialStoreError::Invalid: return ProviderKeyError::Unusable;
    case CredentialStoreError::Platform:
    case CredentialStoreError::Capacity: return ProviderKeyError::StoreFailed;
    case CredentialStoreError::Busy: return ProviderKeyError::StoreBusy;
  }
  return ProviderKeyError::StoreFailed;
}

// The remainder keeps the index within 0 to 9. A kind of value 3 gets slot 3 and one of value 13
// would get it too, so kinds stay apart only while their values differ modulo 10.
std::size_t slot_of(ProviderKind kind) { return static_cast<std::size_t>(kind) % 10; }

}  // namespace

// The counter is shared by the whole process and atomic, so concurrent callers get different
// numbers. The first handle carries 1, since fetch_add returns the old 0.
SharedKeyHandle new_provider_key_handle() {
  static std::atomic<std::uint64_t> last{0};
  return std::make_shared<const ProviderKeyHandle>(ProviderKeyHandle{last.fetch_add(1) + 1});
}

// The store lock is held from the first read to the last, the retry delay included, so others
// wanting it wait through the sleep as well. A missing credential is reported at once. A Platform
// error is retried under either policy, while Busy is retried only with AfterAnyFailure.
std::expected<platform::SecretBytes, ProviderKeyError> read_key_credential(credentials::CredentialStore& store,
                                                                           std::string_view target,
                                                                           platform::Clock& clock,
                                                                           KeyReadRetry retry) {
  const auto lock = credentials::credential_store_lock(credentials::kCredentialStoreLockWait, clock);
  if (!lock) return std::unexpected(ProviderKeyError::StoreBusy);
  auto stored = credentials::credential_read(store, target);
  // A keyring that is still starting or was briefly unreachable answers the second time.
  const bool again = !stored && stored.error() != CredentialStoreError::NotFound &&
                     (retry == KeyReadRetry::AfterAnyFailure || stored.error() == CredentialStoreError::Platform);
  if (again) {
    clock.sleep_for(kKeyReadRetryDelay);
    stored = credentials::credential_read(store, target);
  }
  if (!stored) return std::unexpected(key_error_of(stored.error()));
  return std::move(*stored);
}

// Wipes the passed string on success and on failure alike, so the caller can't use it afterwards.
// The returned secret is copied from the trimmed view before that wipe runs.
std::expected<platform::SecretText, LeadModelFailure> validate_provider_api_key(std::string& key) {
  const WipeOnExit wipe{key};
  const std::string_view trimmed = core::utf8::trim_white_space(key);
  // Codes 33 to 126 leave out the space, control characters and non-ASCII bytes. Outer white space
  // is already trimmed, but "ab cd" fails on its inner space, code 32.
  const bool printable = std::ranges::all_of(trimmed, [](char c) { return c >= 33 && c <= 126; });
  if (trimmed.empty() || trimmed.size() > kMaxProviderKeyBytes || !printable) {
    return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
  }
  return platform::SecretText::copy_of(trimmed);
}

std::string provider_key_target(ProviderKind kind) {
  std::string target(kProviderKeyTargetPrefix);
  target.append(provider_id_text(kind));
  return target;
}

ProviderKeyStore::ProviderKeyStore(std::shared_ptr<credentials::CredentialStore> credentials, platform::Clock& clock)
    : credentials_(std::move(credentials)), clock_(clock) {}

// Moving the pointer out leaves the slot null, which load_provider_key and has_provider_key read
// as a miss. Callers that already hold the key keep it.
void ProviderKeyStore::drop_cached(ProviderKind kind) {
  // Taken out under the lock, released after it: the last holder's wipe runs outside the cache's lock.
  SharedProviderKey dropped;
  (void)cache_.with([&](Cache& cache) { dropped = std::move(cache[slot_of(kind)]); });
}

std::expected<SharedProviderKey, ProviderKeyError> ProviderKeyStore::load_provider_key(ProviderKind kind) {
  // A poisoned cache is a miss.
  if (auto cached = cache_.with([&](Cache& cache) { return cache[slot_of(kind)]; }); cached && *cached) {
    return *cached;
  }
  auto stored = read_key_credential(*credentials_, provider_key_target(kind), clock_, KeyReadRetry::AfterStoreFailure);
  if (!stored) return std::unexpected(stored.error());
  if (!core::utf8::is_valid(stored->view())) return std::unexpected(ProviderKeyError::Unusable);
  std::string text(stored->view());
  // The store's copy is released as soon as the text is taken. The validation that follows wipes
  // text, leaving the shared secret as this method's remaining copy.
  stored->reset();
  auto key = validate_provider_api_key(text);
  if (!key) return std::unexpected(ProviderKeyError::Unusable);
  auto shared = std::make_shared<const platform::SecretText>(std::move(*key));
  // Two loads that both miss will both read the store, and the later one fills the slot last. The
  // key it displaces is let go after the cache's lock is released.
  SharedProviderKey replaced;
  (void)cache_.with([&](Cache& cache) { replaced = std::exchange(cache[slot_of(kind)], shared); });
  return shared;
}

std::expected<void, ProviderKeyError> ProviderKeyStore::write_locked(std::string_view target, std::string_view key) {
  const auto lock = credentials::credential_store_lock(credentials::kCredentialStoreLockWait, clock_);
  if (!lock) return std::unexpected(ProviderKeyError::StoreBusy);
  if (auto written = credentials::credential_write(*credentials_, target, key); !written) {
    return std::unexpected(key_error_of(written.error()));
  }
  return {};
}

std::expected<void, ProviderKeyError> ProviderKeyStore::delete_locked(std::string_view target) {
  const auto lock = credentials::credential_store_lock(credentials::kCredentialStoreLockWait, clock_);
  if (!lock) return std::unexpected(ProviderKeyError::StoreBusy);
  if (auto deleted = credentials::credential_delete(*credentials_, target); !deleted) {
    return std::unexpected(key_error_of(deleted.error()));
  }
  return {};
}

// The slot is emptied, the store written, and the slot refilled only once the write succeeded.
// After a failed write the next load therefore asks the store. The key is moved into shared
// ownership after write_locked has finished with the view into it.
std::expected<void, ProviderKeyError> ProviderKeyStore::store_provider_key(ProviderKind kind,
                                                                           platform::SecretText key) {
  drop_cached(kind);
  if (auto written = write_locked(provider_key_target(kind), key.view()); !written) return written;
  // A poisoned cache stays as it is; `key` is then wiped as it goes.
  auto shared = std::make_shared<const platform::SecretText>(std::move(key));
  SharedProviderKey replaced;
  (void)cache_.with([&](Cache& cache) { replaced = std::exchange(cache[slot_of(kind)], std::move(shared)); });
  return {};
}

std::expected<void, ProviderKeyError> ProviderKeyStore::delete_provider_key(ProviderKind kind) {
  drop_cached(kind);
  return delete_locked(provider_key_target(kind));
}

// A cached key answers without the store or its lock. Otherwise the store is asked only whether
// the entry exists, so true doesn't promise that load_provider_key will accept the text. A failed
// query becomes StoreFailed whatever its cause.
std::expected<bool, ProviderKeyError> ProviderKeyStore::has_provider_key(ProviderKind kind) {
  if (auto cached = cache_.with([&](Cache& cache) { return cache[slot_of(kind)] != nullptr; }); cached && *cached) {
    return true;
  }
  const auto lock = credentials::credential_store_lock(credentials::kCredentialStoreLockWait, clock_);
  if (!lock) return std::unexpected(ProviderKeyError::StoreBusy);
  const auto exists = credentials::credential_exists(*credentials_, provider_key_target(kind));
  if (!exists) return std::unexpected(ProviderKeyError::StoreFailed);
  return *exists;
}

// This key bypasses the cache, so there is no slot to empty here or in
// delete_decision_service_key, which uses the same target. An oversized key is refused before the
// store lock is taken.
std::expected<void, ProviderKeyError> ProviderKeyStore::store_hosted_service_key(platform::SecretText key) {
  if (key.view().size() > kMaxHostedServiceKeyBytes) return std::unexpected(ProviderKeyError::Unusable);
  return write_locked(kHostedServiceKeyTarget, key.view());
}

std::expected<void, ProviderKeyError> ProviderKeyStore::delete_decision_service_key() {
  return delete_locked(kHostedServiceKeyTarget);
}

}  // namespace nomvel::agentic::provider_transport
