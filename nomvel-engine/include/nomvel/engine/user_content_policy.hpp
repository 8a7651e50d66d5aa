#pragma once
// A scope's user-content policy on the running engine host: each (owner, scope) pair keeps the last revision it
// accepted, the retained-memory charge of its content and its registrations. A new policy is checked against the
// revision and scope bounds, recorded, validated, charged against the process budget and registered; every outcome,
// refusal or not, is answered as one user-content settlement (event 3).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/user_content.hpp"

namespace nomvel::engine {

class EngineHost;

// The operation number whose task this body runs.
inline constexpr std::uint8_t kUserContentPolicyOperation = 59;
inline constexpr std::size_t kMaxUserContentPolicyScopes = 64;
inline constexpr std::uint64_t kMaxProcessUserContentBytes = 67'108'864;  // 64 MiB

struct UserContentPolicySettlement {
  UserContentScopeKey key;
  std::uint64_t revision = 0;
  std::expected<void, core::UserContentError> result;
  std::optional<std::uint64_t> previous_charge;  // the scope's charge before, when it had one
};

// The steps in order, the first refusal being the result: the all-zero owner (ReservedScope), a revision not above
// the recorded one (StaleGeneration), a new scope beyond 64 (TooManyScopes); then the revision is recorded; the
// core's content rule and the reserved scopes of `reserved` (when given; its problems are a `Scripts` refusal), the
// retained size (TotalRetainedTooLarge), the process total over 64 MiB or overflowing (ProcessBudgetExceeded), the
// entries the page engine cannot install as they ask (`unsupported_user_content`, a `Scripts` refusal), and the
// registrations' build (NativeInstallation).
UserContentPolicySettlement apply_user_content_policy(UserContentScopes& scopes, UserContentScopeKey key,
                                                      std::uint64_t revision, const core::UserContentSet& content,
                                                      ReservedScopeCheck* reserved = nullptr);

// Event 3 for the settlement: applied at the revision; a refusal of a scope that keeps earlier content is retained,
// of one without any unavailable, with the refusal's debug text as the failure.
EngineEvent user_content_settlement_event(const UserContentPolicySettlement& settlement);

// The body of the user-content policy operation: the policy settles in the host's scope tables and its event goes to
// the host's event sink; the port's charge is settled when the content was registered, and the registrations then
// replace the scope's earlier ones in the running views of its profile. Every other operation goes on to `others`.
class UserContentPolicyBodies final : public PortTaskBodies {
 public:
  explicit UserContentPolicyBodies(std::shared_ptr<PortTaskBodies> others = {}, ReservedScopeCheck* reserved = nullptr)
      : others_(std::move(others)), reserved_(reserved) {}
  void run_port_task(EngineHost& host, PortTask& task) override;
  bool performs(std::uint8_t operation) const override {
    return operation == kUserContentPolicyOperation || (others_ && others_->performs(operation));
  }

 private:
  std::shared_ptr<PortTaskBodies> others_;
  ReservedScopeCheck* reserved_ = nullptr;
};

}  // namespace nomvel::engine
