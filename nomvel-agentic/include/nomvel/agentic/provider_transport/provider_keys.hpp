#pragma once
// The person's provider API keys: the form a key must have, and the process's one store of them, a cache over one
// credential per provider. Every copy of a key is wiped before its memory is released.
//
// The store's calls block (the credential store may be a keyring over the session bus): asynchronous callers run
// them on the blocking pool. Each access to the credentials takes the process-wide credential lock, waiting at most
// 4 seconds on the store's clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxProviderKeyBytes = 4096;
inline constexpr std::size_t kMaxHostedServiceKeyBytes = 1024;
inline constexpr std::string_view kProviderKeyTargetPrefix = "app.nomvel.agent-provider.";
// The hosted decision service's key lives beside the provider keys, under a target of the same form.
inline constexpr std::string_view kHostedServiceKeyTarget = "app.nomvel.agent-provider.typesafe";
// A credential read that failed for a passing reason is tried once more after this.
inline constexpr std::chrono::milliseconds kKeyReadRetryDelay{40};

// Trimmed of Unicode white space, 1 to 4,096 bytes of printable ASCII without space; else `BadRequest`. The given
// buffer is wiped over its whole capacity on both paths.
std::expected<platform::SecretText, LeadModelFailure> validate_provider_api_key(std::string& key);

enum class ProviderKeyError : std::uint8_t {
  Missing,      // nothing stored
  StoreFailed,  // the credential store failed
  Unusable,     // the stored or given text is not a key, or the store refused target or secret
  StoreBusy,    // the credential lock was not had within 4 seconds
};

// Shared by every turn that sends it; never changed, wiped when the last holder lets go.
using SharedProviderKey = std::shared_ptr<const platform::SecretText>;

// Which stored key of a provider a client was opened with: a key stored or cleared later gets another identity, so
// that what a call learns about the key it used is never applied to the one after it. Identities start at 1.
struct ProviderKeyHandle {
  std::uint64_t identity = 0;
};
using SharedKeyHandle = std::shared_ptr<const ProviderKeyHandle>;
// A handle no other handle of this process shares.
SharedKeyHandle new_provider_key_handle();

// "app.nomvel.agent-provider." and the provider id: 32 characters for "openai".
std::string provider_key_target(ProviderKind kind);

class ProviderKeyStore {
 public:
  // `clock` measures the lock's wait and the retry's delay.
  explicit ProviderKeyStore(std::shared_ptr<platform::credentials::CredentialStore> credentials,
                            platform::Clock& clock = platform::real_clock());
  ProviderKeyStore(const ProviderKeyStore&) = delete;
  ProviderKeyStore& operator=(const ProviderKeyStore&) = delete;

  // The cached key, else the stored one (read again once, 40 ms later, when the store failed), checked for its form
  // and then cached.
  std::expected<SharedProviderKey, ProviderKeyError> load_provider_key(ProviderKind kind);
  // Drops the cached key, then writes; only a written key is cached.
  std::expected<void, ProviderKeyError> store_provider_key(ProviderKind kind, platform::SecretText key);
  // Drops the cached key, then deletes; nothing stored counts as deleted.
  std::expected<void, ProviderKeyError> delete_provider_key(ProviderKind kind);
  // True for a cached or readable key, false when none is stored; a failing store is never taken for an empty one.
  std::expected<bool, ProviderKeyError> has_provider_key(ProviderKind kind);
  // The hosted decision service's key, at most 1,024 bytes (else `Unusable`, nothing written).
  std::expected<void, ProviderKeyError> store_hosted_service_key(platform::SecretText key);
  // Nothing stored counts as deleted.
  std::expected<void, ProviderKeyError> delete_decision_service_key();

 private:
  using Cache = std::array<SharedProviderKey, 10>;
  void drop_cached(ProviderKind kind);
  std::expected<void, ProviderKeyError> write_locked(std::string_view target, std::string_view key);
  std::expected<void, ProviderKeyError> delete_locked(std::string_view target);

  std::shared_ptr<platform::credentials::CredentialStore> credentials_;
  platform::Clock& clock_;
  base::PoisonableLock<Cache> cache_;
};

}  // namespace nomvel::agentic::provider_transport
