/*
 * Decides whether a new revision of user content may replace what a scope has, and reports the
 * outcome as an event. A port task is turned into a scope key and passed to
 * apply_user_content_policy, which checks owner, revision and scope count, records the revision,
 * and lets register_content check and store the content. After success the running views are
 * updated before the event goes out. A refusal leaves the earlier registrations and charge in
 * place.
 */
#include "nomvel/engine/user_content_policy.hpp"

#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/user_content_views.hpp"

namespace nomvel::engine {

namespace user_content_policy {

using core::UserContentErrorKind;

std::unexpected<core::UserContentError> refusal(UserContentErrorKind kind) {
  return std::unexpected(core::UserContentError{kind, {}});
}

// Checks from the content rule to the registrations; the revision is already recorded.
std::expected<void, core::UserContentError> register_content(UserContentScopes& scopes, const UserContentScopeKey& key,
                                                             std::uint64_t revision,
                                                             const core::UserContentSet& content,
                                                             ReservedScopeCheck* reserved) {
  if (auto checked = core::check_user_content_set(content); !checked) return std::unexpected(checked.error());
  // Without a checker the reserved scope check is skipped and the remaining checks still run.
  if (reserved != nullptr) {
    if (auto problems = validate_user_content(content, *reserved)) return std::unexpected(scripts_refusal(*problems));
  }
  const auto size = core::user_content_retained_bytes(content);
  if (!size) return refusal(UserContentErrorKind::TotalRetainedTooLarge);
  std::uint64_t others = 0;
  for (const auto& [scope, charge] : scopes.charges) {
    // The scope's own old charge is left out because the new content replaces it.
    if (scope == key) continue;
    // Comparing with the room left avoids overflow in the sum: with a limit of 100 and 70 already
    // counted, a charge of 40 is tested against 30 and refused without being added.
    if (charge > kMaxProcessUserContentBytes - others) return refusal(UserContentErrorKind::ProcessBudgetExceeded);
    others += charge;
  }
  if (*size > kMaxProcessUserContentBytes - others) return refusal(UserContentErrorKind::ProcessBudgetExceeded);
  // The registrations are built for what the page engine installs; an entry it cannot install as it asks is refused.
  if (auto unsupported = unsupported_user_content(content); !unsupported.empty()) {
    return std::unexpected(core::UserContentError{UserContentErrorKind::Scripts, std::move(unsupported)});
  }
  // Built aside, so a failed charge never leaves a half-filled table registered.
  UserContentTable built = new_user_content_table();
  if (!charge_user_content(built, UserContentOwnerKey::owner(key.owner.hi, key.owner.lo), revision, content)) {
    return refusal(UserContentErrorKind::NativeInstallation);
  }
  scopes.registrations.insert_or_assign(key, std::move(built));
  scopes.charges.insert_or_assign(key, *size);
  return {};
}

}  // namespace user_content_policy

UserContentPolicySettlement apply_user_content_policy(UserContentScopes& scopes, UserContentScopeKey key,
                                                      std::uint64_t revision, const core::UserContentSet& content,
                                                      ReservedScopeCheck* reserved) {
  using core::UserContentErrorKind;
  UserContentPolicySettlement settlement{key, revision, {}, std::nullopt};
  // Read before any change, so the settlement tells what the scope held beforehand, even when the
  // new content is applied.
  if (const auto charged = scopes.charges.find(key); charged != scopes.charges.end()) {
    settlement.previous_charge = charged->second;
  }
  if (key.owner == core::Ulid{}) {
    settlement.result = user_content_policy::refusal(UserContentErrorKind::ReservedScope);
    return settlement;
  }
  const auto recorded = scopes.revisions.find(key);
  // An equal revision is stale too: with 7 recorded, 7 is refused and 8 goes on.
  if (recorded != scopes.revisions.end() && recorded->second >= revision) {
    settlement.result = user_content_policy::refusal(UserContentErrorKind::StaleGeneration);
    return settlement;
  }
  // Only a scope with no recorded revision counts against the limit, so known scopes can still be
  // updated when the table is full.
  if (recorded == scopes.revisions.end() && scopes.revisions.size() >= kMaxUserContentPolicyScopes) {
    settlement.result = user_content_policy::refusal(UserContentErrorKind::TooManyScopes);
    return settlement;
  }
  // Recorded before the content is checked and kept when it is refused, so a corrected set must
  // come with a higher revision.
  scopes.revisions.insert_or_assign(key, revision);
  settlement.result = user_content_policy::register_content(scopes, key, revision, content, reserved);
  return settlement;
}

EngineEvent user_content_settlement_event(const UserContentPolicySettlement& settlement) {
  UserContentSettlement event;
  event.generation = settlement.revision;
  event.scope = core::ids::ProfileId(settlement.key.scope);
  event.owner = settlement.key.owner;
  event.previous_charge = settlement.previous_charge;
  if (settlement.result) {
    event.outcome = UserContentOutcome{UserContentOutcomeKind::Applied, settlement.revision, {}};
  } else {
    // The previous content stays registered after a refusal: retained when there is any.
    const auto kind =
        settlement.previous_charge ? UserContentOutcomeKind::Retained : UserContentOutcomeKind::Unavailable;
    // Generation 0 marks that this revision was not applied; the error text gives the reason.
    event.outcome = UserContentOutcome{kind, 0, core::debug_text(settlement.result.error())};
  }
  return EngineEvent::of<EngineEventKind::UserContentSettled>(std::move(event));
}

void UserContentPolicyBodies::run_port_task(EngineHost& host, PortTask& task) {
  // Other operations go to the next handler, or are dropped when there is none.
  if (task.operation != kUserContentPolicyOperation) {
    if (others_) others_->run_port_task(host, task);
    return;
  }
  const auto* content = task.call.payload.get<core::UserContentSet>();
  auto* charge = task.call.second_payload.get<UserContentCharge>();
  if (content == nullptr || charge == nullptr) return;
  // The scope number fills the low word of an otherwise zero id, and the owner is the profile the
  // call names.
  const UserContentScopeKey key{core::Ulid{0, charge->charge().key.scope},
                                core::Ulid{task.call.profile.high, task.call.profile.low}};
  const auto settlement = apply_user_content_policy(host.user_content_scopes(), key, task.call.token, *content,
                                                    reserved_);
  if (settlement.result) {
    // The charge is settled only when the content was applied; a refusal leaves it unsettled here.
    charge->settle();
    // The running pages of the scope's profile take the new content at once and leave the replaced one behind.
    install_scope_in_running_views(host, key);
  }
  // Sent for refusals as well, and last, so a listener hears of applied content after the running
  // views were given it.
  if (const auto& events = host.wiring().events) events(user_content_settlement_event(settlement), std::nullopt);
}

}  // namespace nomvel::engine
