#pragma once
// How site work gets the hosted decision service's key: one blocking read of the stored credential, answering the
// key or one of five failure kinds. The stored read of the agent side stands behind it in the running program;
// tests hand in a reader of their own.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "nomvel/platform/secret.hpp"

namespace nomvel::platform::credentials {
class CredentialStore;
}  // namespace nomvel::platform::credentials

namespace nomvel::work_composition::seams {

// The order is fixed: the names below are written into the decisions log line.
enum class DecisionKeyFailure : std::uint8_t { Missing, Inaccessible, Invalid, Capacity, AwaitingApproval };

// "Missing", "Inaccessible", "Invalid", "Capacity", "AwaitingApproval".
std::string_view decision_key_failure_name(DecisionKeyFailure failure);

class DecisionKeyReader {
 public:
  virtual ~DecisionKeyReader() = default;

  // Blocks: callers run it on the blocking pool. The key is wiped wherever it is let go.
  virtual std::expected<platform::SecretText, DecisionKeyFailure> read_decision_service_key() = 0;
};

// The reader over the credential under the decision service's target, with the agent side's form check and its
// one retry: nothing stored is `Missing`, a failed or busy store `Inaccessible`, a stored text that is no key
// `Invalid`.
std::shared_ptr<DecisionKeyReader> stored_decision_key_reader(
    std::shared_ptr<platform::credentials::CredentialStore> credentials);

}  // namespace nomvel::work_composition::seams
