#pragma once
// The program's secrets (provider keys, service keys, sign-in credentials) kept one per target name, each at most
// 2,560 bytes, in the person's keyring or, without one, in a sealed file of the program's own. Two layers:
//
// - `CredentialStore`: a backend, chosen once at start (see store_choice.hpp). It sees only targets and secrets the
//   operations below have already checked.
// - The six operations, which every caller uses: they check the target and the size before the backend is asked,
//   keep their copies of a secret in wiped memory, and take the process-wide lock.
//
// Every call blocks its thread: asynchronous callers run them on the blocking pool. A caller takes
// `credential_store_lock` around each operation (or each sequence that must not interleave with another).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::platform::credentials {

// Every target begins with the program's reverse-domain name, full stop included.
inline constexpr std::string_view kTargetPrefix = "app.nomvel.";
// The longest secret one target holds; longer values are refused, never cut.
inline constexpr std::size_t kMaxCredentialBytes = 2560;
// The longest target, counted in UTF-16 code units as the keyrings of other systems count it, so that a name that
// works here works wherever the same secrets are kept.
inline constexpr std::size_t kMaxTargetUtf16Units = 32767;
// The longest prefix an enumeration takes: one unit is left for the wildcard other keyrings append to it.
inline constexpr std::size_t kMaxEnumerationPrefixUtf16Units = kMaxTargetUtf16Units - 1;
// The most names one enumeration answers; more matches are refused whole, never cut.
inline constexpr std::size_t kMaxEnumeratedCredentials = 4096;
// How long every caller waits for the process-wide lock.
inline constexpr std::chrono::seconds kCredentialStoreLockWait{4};

enum class CredentialStoreError : unsigned char {
  NotFound,  // no secret under the target
  Platform,  // the store failed: the keyring did not answer, the sealed file is damaged or not ours
  Invalid,   // a refused target, or a secret over 2,560 bytes
  Capacity,  // memory for the secret could not be had, the sealed file would pass its bound, or an enumeration
             // matched more than 4,096 names
  Busy,      // the process-wide lock was not obtained within its wait
};

// Lower-case words for log lines; never a secret.
std::string_view credential_store_error_name(CredentialStoreError error);

// A backend: one secret per target. Targets and sizes are checked before a backend sees them; a backend answers
// `NotFound` for an absent target on read and on remove.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The backend's name for the start-up line ("secret service", "sealed file").
  virtual std::string_view backend_name() const = 0;
  virtual std::expected<SecretBytes, CredentialStoreError> read(std::string_view target) = 0;
  // Creates or replaces.
  virtual std::expected<void, CredentialStoreError> write(std::string_view target,
                                                          std::span<const std::uint8_t> secret) = 0;
  virtual std::expected<void, CredentialStoreError> remove(std::string_view target) = 0;
  // The targets that begin with `prefix` (byte for byte), in no particular order, each once; an empty list when
  // none does. `Capacity` as soon as more than 4,096 match, so that a keyring crowded by another program costs no
  // more than the bound.
  virtual std::expected<std::vector<std::string>, CredentialStoreError> enumerate(std::string_view prefix) = 0;
};

// The target rule: "app.nomvel." at the start, no NUL, no "*", valid UTF-8 of at most 32,767 UTF-16 code units.
bool credential_target_is_valid(std::string_view target);
// The same rule for the prefix of an enumeration, with one UTF-16 unit less: at most 32,766.
bool credential_prefix_is_valid(std::string_view prefix);

// The secret under `target`. `Invalid` for a refused target or a stored secret over 2,560 bytes (wiped unread);
// `NotFound`, `Platform`, `Capacity` as the store answers.
std::expected<SecretBytes, CredentialStoreError> credential_read(CredentialStore& store, std::string_view target);
// Stores a copy of `secret` under `target`; the copy is wiped whether the write succeeds or not. `Invalid` for a
// refused target or a secret over 2,560 bytes, and then nothing is written.
std::expected<void, CredentialStoreError> credential_write(CredentialStore& store, std::string_view target,
                                                           std::span<const std::uint8_t> secret);
std::expected<void, CredentialStoreError> credential_write(CredentialStore& store, std::string_view target,
                                                           std::string_view secret);
// Done also when there was nothing under the target.
std::expected<void, CredentialStoreError> credential_delete(CredentialStore& store, std::string_view target);
// Whether a read succeeds: true after a read, false for `NotFound`; every other failure is passed on, so a store that
// fails is never taken for an empty one. The bytes read are wiped at once.
std::expected<bool, CredentialStoreError> credential_exists(CredentialStore& store, std::string_view target);
// The targets that begin with `prefix`, sorted bytewise. `Invalid` for a refused prefix (and the store is not asked)
// or for a stored name that breaks the target rule's encoding or length; `Capacity` above 4,096 matches; an empty
// list when nothing matches.
std::expected<std::vector<std::string>, CredentialStoreError> enumerate_credentials(CredentialStore& store,
                                                                                    std::string_view prefix);

// The hold on the process-wide lock; releases it when it goes, on every path out of the operation it guards.
class CredentialStoreLock {
 public:
  CredentialStoreLock() = default;
  CredentialStoreLock(CredentialStoreLock&& other) noexcept : held_(other.held_) { other.held_ = false; }
  CredentialStoreLock& operator=(CredentialStoreLock&& other) noexcept;
  CredentialStoreLock(const CredentialStoreLock&) = delete;
  CredentialStoreLock& operator=(const CredentialStoreLock&) = delete;
  ~CredentialStoreLock() { release(); }

  bool obtained() const { return held_; }
  explicit operator bool() const { return held_; }
  void release() noexcept;

 private:
  friend CredentialStoreLock credential_store_lock(std::chrono::milliseconds wait, Clock& clock);
  explicit CredentialStoreLock(bool held) : held_(held) {}
  bool held_ = false;
};

// Waits at most `wait`, measured on `clock`, for the one lock of the process; the answer tells whether it was
// obtained. One lock serialises every credential operation of the process, so that a read-modify-write of the
// sealed file, or a sequence a caller makes of several operations, never meets another halfway.
[[nodiscard]] CredentialStoreLock credential_store_lock(std::chrono::milliseconds wait, Clock& clock = real_clock());

}  // namespace nomvel::platform::credentials
