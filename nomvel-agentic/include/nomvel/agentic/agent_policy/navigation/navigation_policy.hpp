#pragma once
// The only way an agent context moves from page to page: each navigation is admitted against the run's ledger and
// the context's grant, started, and committed with the address where it really ended. From the committed history
// the policy proves, when asked, that the page the agent looks at now was reached by an unbroken chain of its own
// admitted navigations.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_policy/effect/effect_policy.hpp"
#include "nomvel/agentic/agent_policy/navigation/navigation_rules.hpp"
#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "nomvel/agentic/observation/page_registry.hpp"

namespace nomvel::agentic::agent_policy {

struct NavigationRequest {
  unsigned __int128 context_id = 0;
  std::uint64_t now_ms = 0;
  std::uint64_t observed_at_ms = 0;
  ContextState state{};
  ObservationIdentity observation{};
  observation::ObservationDigest ack_digest{};  // what the request acknowledges
  SourceKey source_key{};
};

// The navigation limit of a grant: the scope's, else the plan's length, else 1; never above the committed slots.
std::uint64_t navigation_limit(const ContextGrant& grant);

// The pending record, kept in the ledger; a refusal changes nothing. `observation` is the current one: its first
// item is the page the navigation leaves.
std::expected<NavigationRecord, PolicyRefusal> admit_navigation(RunBudgetLedger& ledger,
                                                                const NavigationRequest& request,
                                                                const ObservationSources& observation,
                                                                std::string_view target, bool history, bool reload);
// To the previous entry of the URL stack.
std::expected<NavigationRecord, PolicyRefusal> admit_back_navigation(RunBudgetLedger& ledger,
                                                                     const NavigationRequest& request,
                                                                     const ObservationSources& observation);

// The destination must continue the origin: same identity, both counters exactly one more.
std::expected<NavigationRecord, PolicyRefusal> start_navigation(RunBudgetLedger& ledger,
                                                                const NavigationRecord& pending,
                                                                const std::optional<ObservationIdentity>& destination,
                                                                std::uint64_t now_ms, std::uint64_t observed_at_ms);

struct NavigationResult {
  ObservationIdentity destination{};
  std::optional<std::string> final_url{};
  std::uint8_t outcome = 0;
  std::uint64_t completed_at_ms = 0;
};
// 39 once committed.
PolicyRefusal complete_navigation(RunBudgetLedger& ledger, const NavigationRecord& pending,
                                  const NavigationResult& result);

// The start page as the observation model reports it.
struct StartPageReport {
  bool valid = false;
  std::string first{};
  std::string second{};
  std::uint8_t rule = 0;
};
// 39 or 0.
PolicyRefusal record_start_page(RunBudgetLedger& ledger, const ObservationIdentity& start,
                                const StartPageReport& report);

// 4 free or unknown, 0 at the limit, 1 the current address, 3 a target that came back here, 2 revisited enough.
std::uint8_t classify_navigation_url(const RunBudgetLedger& ledger, unsigned __int128 context_id, std::string_view url);
// 39 when the grant has no plan, 0 with one, 2 or 38.
PolicyRefusal context_has_plan(const RunBudgetLedger& ledger, unsigned __int128 context_id);
// Whether the context's tab is between navigations: 2 unknown context, 38 no grant, 0 while a navigation of this
// context is pending, else 39.
PolicyRefusal tab_navigation_status(const RunBudgetLedger& ledger, unsigned __int128 context_id);

// One end of a navigation as the step checks see it: the document's identity block and the address it shows.
struct NavigationEnd {
  ObservationIdentity document{};
  std::string_view url{};
};
// Whether the context's grant lets it move from `from` to `to`: the ledger is open and the context leased under its
// grant; both documents are the run owner's, of one profile the grant lists; and `to` is a web address of at most
// 8,192 bytes that the scope admits, or, without a scope, one on the site of `from`. An address on the loopback or a
// private network passes only an explicit pattern or same-site scope. A step is accepted only when both directions
// hold, so each end must lie where the grant reaches from the other.
bool navigation_policy_allows(const RunBudgetLedger& ledger, unsigned __int128 context_id, const NavigationEnd& from,
                              const NavigationEnd& to);

// The navigation scope an operation recorded when it was created: the context, its grant and the grant's scope and
// expiry as they stood then.
struct RecordedNavigationScope {
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  std::optional<NavigationScope> scope{};
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const RecordedNavigationScope&, const RecordedNavigationScope&) = default;
};
// None for a closed ledger, an unleased context or a missing grant.
std::optional<RecordedNavigationScope> record_navigation_scope(const RunBudgetLedger& ledger,
                                                               unsigned __int128 context_id);
// True while the scope recorded with an operation is the one the operation's record holds now and its grant has
// not expired at `now_ms` (engine clock).
bool navigation_scope_current(const RecordedNavigationScope& recorded, const RecordedNavigationScope& current,
                              std::uint64_t now_ms);

struct NavigationSummary {
  SourceKey request_head{};
  ObservationIdentity observation{};
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  std::array<std::optional<PolicyDigest>, kCommittedNavigationSlots> progress{};
  std::optional<PolicyDigest> start_page_digest{};
  std::array<std::optional<std::string>, kCommittedNavigationSlots> requested_urls{};
  std::array<std::optional<std::string>, kCommittedNavigationSlots> final_urls{};
  std::uint64_t navigations = 0;
  std::uint64_t navigation_limit = 0;
  std::optional<std::string> next_plan_address{};
  std::optional<NavigationScope> scope{};
  std::optional<std::string> start_page_url{};
  bool scoped = false;
  bool scope_kind_not_zero = false;
};
// The grant has neither plan nor scope.
struct NoNavigationAuthority {
  friend bool operator==(const NoNavigationAuthority&, const NoNavigationAuthority&) = default;
};
using NavigationProof = std::variant<NavigationSummary, NoNavigationAuthority>;

// The proof that the current page was reached by the run's own committed navigations.
std::expected<NavigationProof, PolicyRefusal> check_navigation_request(const RunBudgetLedger& ledger,
                                                                       const NavigationRequest& request);
// The origins of the committed navigations, last first; empty without a scope.
std::expected<std::vector<ObservationIdentity>, PolicyRefusal> navigation_chain(const RunBudgetLedger& ledger,
                                                                                const NavigationRequest& request);

// The progress of a navigation as other parts compare it.
struct NavigationProgress {
  std::array<PolicyDigest, 2> identity_keys{};
  std::string target{};
  std::array<unsigned __int128, 2> ids{};
  std::uint64_t counter = 0;
  ObservationIdentity head{};
  std::uint64_t final_counter = 0;
};
PolicyDigest progress_authority_digest(const NavigationProgress& progress);

// Same ids and flag byte and first three counters; the last two exactly one more each.
bool navigation_continues(const ObservationIdentity& previous, const ObservationIdentity& next);

// Where a navigation is bound to go: the observation it leaves, the address and how the landing must match it.
struct NavigationTarget {
  ObservationIdentity head{};
  std::string url{};
  std::uint8_t rule = 0;
  friend bool operator==(const NavigationTarget&, const NavigationTarget&) = default;
};
// 0 without a head or without an address; 4 for rule 1 or an address the rule refuses.
std::expected<NavigationTarget, std::uint8_t> make_navigation_target(const std::optional<ObservationIdentity>& head,
                                                                     const std::optional<std::string>& url,
                                                                     std::uint8_t rule,
                                                                     const observation::PageUrlRules& rules);

// A navigation as the progress side follows it.
struct NavigationProgressIdentity {
  std::array<unsigned __int128, 2> ids{};
  std::array<std::uint64_t, 3> values{};
  friend bool operator==(const NavigationProgressIdentity&, const NavigationProgressIdentity&) = default;
};
struct NavigationProgressRecord {
  NavigationProgressIdentity identity{};
  std::uint64_t navigation_counter = 0;
  std::uint64_t commit_counter = 0;
  std::uint8_t state = 0;  // kNavigationReachedTarget once committed at its address
  bool closed = false;
  std::optional<ObservationIdentity> head{};
  std::optional<std::string> target{};
  std::uint8_t rule = 0;
};
struct BoundNavigationTarget {
  NavigationProgressIdentity identity{};
  PolicyDigest target_digest{};
};
bool navigation_reached_target(const BoundNavigationTarget& target, const NavigationProgressRecord& record);

struct NavigationProgressState {
  NavigationProgressIdentity identity{};
  std::uint64_t navigation_counter = 0;
  std::uint64_t commit_counter = 0;
  NavigationTarget target{};
  friend bool operator==(const NavigationProgressState&, const NavigationProgressState&) = default;
};
// None for a closed record, or one whose target does not form.
std::optional<NavigationProgressState> progress_from_navigation(const NavigationProgressRecord& record,
                                                                const observation::PageUrlRules& rules);

inline constexpr std::uint8_t kProgressReceiving = 3;
struct ProgressParty {
  PolicyDigest identity{};
  std::uint8_t state = 0;
  std::optional<NavigationProgressState> progress{};
  bool refused = false;
};
// 39 with the progress moved to the owner; otherwise the holder is marked refused and nothing moves (0).
PolicyRefusal hand_over_progress(ProgressParty& holder, ProgressParty& owner);

}  // namespace nomvel::agentic::agent_policy
