/*
 * Reads the decision service key from a credential store and reduces what can go wrong to a
 * DecisionKeyFailure. The factory hands out a reader that shares ownership of the store; each read
 * loads the key afresh, so nothing is cached between calls.
 */
#include "nomvel/work_composition/seams/decision_key.hpp"

#include <array>

#include "nomvel/agentic/provider_transport/service_keys.hpp"

namespace nomvel::work_composition::seams {

namespace {

namespace transport = agentic::provider_transport;

DecisionKeyFailure failure_of(transport::ProviderKeyError error) {
  switch (error) {
    case transport::ProviderKeyError::Missing:
      return DecisionKeyFailure::Missing;
    case transport::ProviderKeyError::Unusable:
      return DecisionKeyFailure::Invalid;
    case transport::ProviderKeyError::StoreFailed:
    case transport::ProviderKeyError::StoreBusy:
      break;
  }
  // A failed store and a busy one both end here: the key may exist but could not be read.
  return DecisionKeyFailure::Inaccessible;
}

class StoredDecisionKeyReader final : public DecisionKeyReader {
 public:
  explicit StoredDecisionKeyReader(std::shared_ptr<platform::credentials::CredentialStore> credentials)
      : credentials_(std::move(credentials)) {}

  std::expected<platform::SecretText, DecisionKeyFailure> read_decision_service_key() override {
    // A reader may be built without a store; it then reports Inaccessible on each read.
    if (!credentials_) return std::unexpected(DecisionKeyFailure::Inaccessible);
    auto key = transport::load_service_key(*credentials_);
    if (!key) return std::unexpected(failure_of(key.error()));
    return std::move(*key);
  }

 private:
  std::shared_ptr<platform::credentials::CredentialStore> credentials_;
};

}  // namespace

std::string_view decision_key_failure_name(DecisionKeyFailure failure) {
  // Indexed by enumerator value, so the names must keep the order of DecisionKeyFailure.
  static constexpr std::array<std::string_view, 5> kNames = {"Missing", "Inaccessible", "Invalid", "Capacity",
                                                             "AwaitingApproval"};
  return kNames[static_cast<std::size_t>(failure)];
}

std::shared_ptr<DecisionKeyReader> stored_decision_key_reader(
    std::shared_ptr<platform::credentials::CredentialStore> credentials) {
  return std::make_shared<StoredDecisionKeyReader>(std::move(credentials));
}

}  // namespace nomvel::work_composition::seams
