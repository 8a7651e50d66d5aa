/*
 * Keeps credentials in a map in memory and lets a test script how the store's calls behave. Each
 * of read, write, remove and enumerate first goes through begin, which records the call, sleeps a
 * queued delay and may hand back a scripted error; the map is touched only when begin answers
 * success. The test's own views (calls, holds, peek, targets) skip begin, so looking at the store
 * neither adds a record nor uses up a delay or failure. One mutex guards the map, the records and
 * the scripts.
 */
#include "nomvel/platform/fake_credential_store.hpp"

#include <optional>

namespace nomvel::platform::credentials {

void FakeCredentialStore::fail_next(CredentialStoreError error, int times) {
  const std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) failures_.push_back(error);
}

// The error goes to the first `times` calls that `matches` accepts; calls it rejects pass by
// without using any of them up.
void FakeCredentialStore::fail_when(CallMatch matches, CredentialStoreError error, int times) {
  const std::lock_guard lock(mutex_);
  matched_failures_.push_back({std::move(matches), error, times});
}

void FakeCredentialStore::slow_next(std::chrono::milliseconds duration) {
  const std::lock_guard lock(mutex_);
  delays_.push_back(duration);
}

std::vector<FakeCredentialCallRecord> FakeCredentialStore::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeCredentialStore::holds(std::string_view target) const {
  const std::lock_guard lock(mutex_);
  return stored_.find(target) != stored_.end();
}

std::optional<SecretBytes> FakeCredentialStore::peek(std::string_view target) const {
  const std::lock_guard lock(mutex_);
  const auto found = stored_.find(target);
  if (found == stored_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeCredentialStore::targets() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [target, secret] : stored_) out.push_back(target);
  return out;
}

// Must be called without the mutex held, since it takes it itself, twice. The record is made
// before the delay, so a test can see a call that is still asleep.
std::expected<void, CredentialStoreError> FakeCredentialStore::begin(FakeCredentialCall call,
                                                                     std::string_view target) {
  const FakeCredentialCallRecord made{call, std::string(target)};
  std::optional<std::chrono::milliseconds> delay;
  {
    const std::lock_guard lock(mutex_);
    calls_.push_back(made);
    if (!delays_.empty()) {
      delay = delays_.front();
      delays_.pop_front();
    }
  }
  // Slept without the mutex, so that a test can look at the store meanwhile.
  if (delay) clock_.sleep_for(*delay);
  // Failures are chosen after the sleep, so one scripted while the call slept still applies to it.
  const std::lock_guard lock(mutex_);
  for (auto it = matched_failures_.begin(); it != matched_failures_.end(); ++it) {
    if (!it->matches(made)) continue;
    const CredentialStoreError error = it->error;
    // With times at 2, the first match leaves 1 and the entry stays; the second leaves 0 and
    // erases it. The error was copied out beforehand because erasing destroys the entry.
    if (--it->times <= 0) matched_failures_.erase(it);
    return std::unexpected(error);
  }
  // Reached only when no matcher took the call, so a matched failure leaves the fail_next queue as
  // it was.
  if (failures_.empty()) return {};
  const CredentialStoreError error = failures_.front();
  failures_.pop_front();
  return std::unexpected(error);
}

std::expected<SecretBytes, CredentialStoreError> FakeCredentialStore::read(std::string_view target) {
  if (auto due = begin(FakeCredentialCall::read, target); !due) return std::unexpected(due.error());
  const std::lock_guard lock(mutex_);
  const auto found = stored_.find(target);
  if (found == stored_.end()) return std::unexpected(CredentialStoreError::NotFound);
  return found->second;
}

std::expected<void, CredentialStoreError> FakeCredentialStore::write(std::string_view target,
                                                                     std::span<const std::uint8_t> secret) {
  if (auto due = begin(FakeCredentialCall::write, target); !due) return due;
  SecretBytes copy(secret);
  const std::lock_guard lock(mutex_);
  stored_.insert_or_assign(std::string(target), std::move(copy));
  return {};
}

std::expected<void, CredentialStoreError> FakeCredentialStore::remove(std::string_view target) {
  if (auto due = begin(FakeCredentialCall::remove, target); !due) return due;
  const std::lock_guard lock(mutex_);
  const auto found = stored_.find(target);
  if (found == stored_.end()) return std::unexpected(CredentialStoreError::NotFound);
  stored_.erase(found);
  return {};
}

std::expected<std::vector<std::string>, CredentialStoreError> FakeCredentialStore::enumerate(std::string_view prefix) {
  if (auto due = begin(FakeCredentialCall::enumerate, prefix); !due) return std::unexpected(due.error());
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map is sorted, so the names sharing a prefix stand together: start at the first name not
  // below it and stop at the first without it. An empty prefix lists everything.
  for (auto it = stored_.lower_bound(prefix); it != stored_.end() && it->first.starts_with(prefix); ++it) {
    // Checked before adding, so exactly the maximum still succeeds; one more name turns the whole
    // answer into Capacity rather than a shortened list.
    if (names.size() == kMaxEnumeratedCredentials) return std::unexpected(CredentialStoreError::Capacity);
    names.push_back(it->first);
  }
  return names;
}

}  // namespace nomvel::platform::credentials
