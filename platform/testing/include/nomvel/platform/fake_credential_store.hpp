#pragma once
// The credential store held in memory, for tests of the code that keeps secrets: answers as a keyring does, and
// fails, or takes its time, when a test says so. Its record of calls names the operation and the target only, never
// a secret's bytes, so a test can show what reached the store (or that nothing did) without holding a copy.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"

namespace nomvel::platform::credentials {

enum class FakeCredentialCall : unsigned char { read, write, remove, enumerate };

struct FakeCredentialCallRecord {
  FakeCredentialCall call = FakeCredentialCall::read;
  std::string target;
  friend bool operator==(const FakeCredentialCallRecord&, const FakeCredentialCallRecord&) = default;
};

class FakeCredentialStore final : public CredentialStore {
 public:
  // `clock` is what a slow call sleeps on.
  explicit FakeCredentialStore(Clock& clock = real_clock()) : clock_(clock) {}

  // The next `times` calls answer `error` and change nothing: `Platform` once is the keyring's passing failure,
  // `NotFound` a keyring that lost the item.
  void fail_next(CredentialStoreError error, int times = 1);
  // The first `times` calls that `matches` answer `error` and change nothing, whatever comes between them: the
  // failure of one chosen step of a longer sequence (its third write, the delete of its manifest).
  using CallMatch = std::function<bool(const FakeCredentialCallRecord&)>;
  void fail_when(CallMatch matches, CredentialStoreError error, int times = 1);
  // The next call sleeps `duration` on the clock before it answers, as a keyring that prompts or is slow to start.
  void slow_next(std::chrono::milliseconds duration);

  std::vector<FakeCredentialCallRecord> calls() const;
  bool holds(std::string_view target) const;
  // A copy of what is stored under `target`, without a call on the record.
  std::optional<SecretBytes> peek(std::string_view target) const;
  // Every stored target, in order.
  std::vector<std::string> targets() const;

  std::string_view backend_name() const override { return "fake"; }
  std::expected<SecretBytes, CredentialStoreError> read(std::string_view target) override;
  std::expected<void, CredentialStoreError> write(std::string_view target,
                                                  std::span<const std::uint8_t> secret) override;
  std::expected<void, CredentialStoreError> remove(std::string_view target) override;
  std::expected<std::vector<std::string>, CredentialStoreError> enumerate(std::string_view prefix) override;

 private:
  struct MatchedFailure {
    CallMatch matches;
    CredentialStoreError error;
    int times;
  };

  // Records the call, sleeps when a slow call is due; the scripted failure when one is due.
  std::expected<void, CredentialStoreError> begin(FakeCredentialCall call, std::string_view target);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, SecretBytes, std::less<>> stored_;
  std::deque<CredentialStoreError> failures_;
  std::vector<MatchedFailure> matched_failures_;
  std::deque<std::chrono::milliseconds> delays_;
  std::vector<FakeCredentialCallRecord> calls_;
};

}  // namespace nomvel::platform::credentials
