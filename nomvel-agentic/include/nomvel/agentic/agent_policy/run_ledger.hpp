#pragma once
// The run's one account of authority and consumption: which contexts it leases and under which grant, what the run
// and each grant may spend, what is in flight and what has been settled. Every check is arithmetic on the ledger and
// on values the caller passes, the current time included; an admission refusal changes nothing, and a settlement
// that does not match what was admitted closes the ledger for the rest of the run.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_policy/policy_refusal.hpp"
#include "nomvel/agentic/agent_policy/source_records.hpp"
#include "nomvel/agentic/observation/run_grants.hpp"
#include "nomvel/agentic/provider_transport/agent_policy.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::policy {
struct PageRecordGuard;
}

namespace nomvel::agentic::agent_policy {

using provider_transport::RunIdentity;
using PolicyDigest = std::array<std::uint8_t, 32>;

struct RunBudgetLimits {
  std::uint64_t tokens = 0;
  std::uint64_t cost = 0;
  std::uint32_t operations = 0;
  friend bool operator==(const RunBudgetLimits&, const RunBudgetLimits&) = default;
};

// Where a grant lets its context navigate: the page model's scope, carried by the grant as the manifest sealed it.
using NavigationScope = observation::NavigationScope;
inline constexpr std::size_t kMaxScopedUrlBytes = observation::kMaxScopeUrlBytes;
using observation::scope_admits_url;

inline constexpr std::uint8_t kReadingEffect = 1;  // bit 0: the read class

// A context's grant is the sealed manifest's record itself: its identifiers are the allowed profiles, its optional
// identifiers the allowed sources, its addresses the allowed URL texts, its routes the navigation plan, its level
// the sensitivity ceiling, its flag bits the permitted effects and limits a, b and c its token, cost and operation
// limits. The context identifier is the grant key.
using ContextGrant = observation::RunGrant;

Id128 id_of_ulid(const core::Ulid& id);
unsigned __int128 key_of_ulid(const core::Ulid& id);
core::Ulid ulid_of_key(unsigned __int128 key);
core::Ulid ulid_of_id(const Id128& id);
inline unsigned __int128 grant_key_of(const ContextGrant& grant) { return key_of_ulid(grant.context_id); }
RunBudgetLimits grant_limits(const ContextGrant& grant);
bool grant_lists_profile(const ContextGrant& grant, const Id128& profile);
bool grant_lists_source(const ContextGrant& grant, const SourceKey& key);
bool grant_lists_url(const ContextGrant& grant, std::string_view url);
// The plan's address at `index` as text; none past its end or without a plan.
std::optional<std::string_view> plan_address(const ContextGrant& grant, std::size_t index);

// Which data may flow into which effects.
struct DataFlowAllowance {
  std::string url{};
  SourceKey source_key{};
  SourceKey effect_source_key{};
  std::uint8_t max_sensitivity = 0;
  std::uint8_t effect_classes = 0;
  friend bool operator==(const DataFlowAllowance&, const DataFlowAllowance&) = default;
};

struct RunLedgerConfig {
  RunIdentity run{};
  Id128 owner_id{};
  RunBudgetLimits limits{};
  std::uint64_t not_before_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::vector<Id128> allowed_profiles{};
  std::vector<SourceKey> allowed_sources{};
  std::vector<std::string> allowed_urls{};
  std::vector<DataFlowAllowance> data_flows{};
  std::uint8_t sensitivity_ceiling = 0;
  std::uint8_t permitted_effects = 0;
  std::vector<ContextGrant> grants{};  // sorted by key
  friend bool operator==(const RunLedgerConfig&, const RunLedgerConfig&) = default;
};

// The grant with the key given as its low and high words, by binary search; none when absent.
using observation::find_entry_by_id_pair;
const ContextGrant* find_grant(const RunLedgerConfig& config, unsigned __int128 key);

struct ContextLease {
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  std::uint64_t tokens_used = 0;
  std::uint64_t cost_used = 0;
  std::uint32_t operations_settled = 0;
  friend bool operator==(const ContextLease&, const ContextLease&) = default;
};

struct ContextAssignment {
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
};

struct PendingModelCall {
  std::array<std::uint8_t, 32> payload_digest{};
  std::array<std::uint8_t, 32> admission_digest{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  std::uint64_t reserved_input = 0;
  std::uint64_t reserved_output = 0;
  std::uint64_t reserved_cost = 0;
  std::uint64_t sequence = 0;
  SourceRecordSet records{};
  std::uint8_t kind = 0;
  bool sources_taken = false;
  friend bool operator==(const PendingModelCall&, const PendingModelCall&) = default;
};

// The class every page action declares, by its wire name; permitted-effect sets are bit sets over it.
using EffectClass = wires::ActionEffect;
constexpr std::uint8_t effect_bit(EffectClass effect_class) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(effect_class));
}
// External write, communication, purchase and destructive.
constexpr bool is_external_effect(EffectClass effect_class) {
  return effect_class >= EffectClass::ExternalWrite && effect_class <= EffectClass::Destructive;
}

// The 32-byte reference of an approved target: the page reference, then the target key.
using TargetReference = std::array<std::uint8_t, 32>;

// The identity part of an effect request, kept with the effect it admitted.
struct EffectRequestHead {
  std::array<ObservationIdentity, 2> identities{};
  unsigned __int128 head_key = 0;  // the key that follows the first identity block
  SourceKey source_key{};
  friend bool operator==(const EffectRequestHead&, const EffectRequestHead&) = default;
};

// What binds an admitted effect's attempt and settlement to its admission.
struct EffectBinding {
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  TargetReference target{};
  PolicyDigest permit_digest{};
  friend bool operator==(const EffectBinding&, const EffectBinding&) = default;
};

struct PendingEffect {
  EffectRequestHead head{};
  EffectBinding binding{};
  std::string url{};
  std::uint64_t sequence = 0;
  std::uint64_t attempt = 0;  // 0: none yet
  EffectClass effect_class = EffectClass::Read;
  friend bool operator==(const PendingEffect&, const PendingEffect&) = default;
};

// One navigation of a context: pending from admission to commit, then kept in its committed slot, where the
// addresses survive only as their exact-target digests.
inline constexpr std::uint8_t kNavigationReachedTarget = 11;
struct NavigationRecord {
  SourceKey request_head{};
  ObservationIdentity origin{};
  std::optional<ObservationIdentity> destination{};  // set when started
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  std::string target{};          // while pending
  PolicyDigest target_digest{};  // once committed
  PolicyDigest final_digest{};   // zero without a final address
  std::uint64_t time_ms = 0;     // admission time, then commit time
  std::uint64_t index = 0;
  bool history = false;
  std::uint8_t rule = 0;
  std::uint8_t outcome = 0;
  friend bool operator==(const NavigationRecord&, const NavigationRecord&) = default;
};

struct StartPageRecord {
  ObservationIdentity identity{};
  std::string url{};
  friend bool operator==(const StartPageRecord&, const StartPageRecord&) = default;
};

// What is passed on to the engine side's observer of the bound context.
struct BindingRequest {
  Id128 owner_id{};
  ObservationIdentity identity{};
  std::uint64_t now_ms = 0;
  friend bool operator==(const BindingRequest&, const BindingRequest&) = default;
};

// Monotonic seconds and nanoseconds.
struct MonotonicInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend auto operator<=>(const MonotonicInstant&, const MonotonicInstant&) = default;
};

// A screenshot delivery and the engine's side of it (screenshot_delivery.hpp).
struct ScreenshotDelivery;
class ScreenshotEngineHandle;
class PendingBindingCall;

// The engine object that serves the bound context. A binding that delivers no screenshots starts none.
class BindingHandleA {
 public:
  virtual ~BindingHandleA() = default;
  virtual Id128 owner_id() = 0;
  virtual void notify(const BindingRequest& request, bool reading_only) = 0;
  virtual bool slot_free() = 0;
  virtual void forward(const BindingRequest& request) = 0;
  // Starts delivering `delivery` with the records it declassifies, to be finished by `deadline`.
  virtual std::shared_ptr<PendingBindingCall> start_screenshot_delivery(const ScreenshotDelivery& delivery,
                                                                        std::span<const SourceRecord> records,
                                                                        MonotonicInstant deadline) {
    (void)delivery, (void)records, (void)deadline;
    return nullptr;
  }
};
// The engine object that vouches for the first one.
class BindingHandleB {
 public:
  virtual ~BindingHandleB() = default;
  virtual bool accepts_owner(const Id128& owner_id) = 0;
  virtual bool accepts_identity(const ObservationIdentity& identity) = 0;
  virtual bool agrees() = 0;
  // The engine's handle for delivering this screenshot; none when it cannot.
  virtual std::shared_ptr<ScreenshotEngineHandle> screenshot_handle(const ScreenshotDelivery& delivery) {
    (void)delivery;
    return nullptr;
  }
  // Whether the run's page guard must end now (the engine saw the page leave the run).
  virtual bool guard_must_end() { return false; }
};
// The guard that watches the bound page.
class BindingGuard {
 public:
  virtual ~BindingGuard() = default;
  virtual bool guard_identity_live(const ObservationIdentity& identity, std::uint64_t now_ms) = 0;
  // The page record's guard that a task waiting on the page registers with; none for a page without one.
  virtual std::shared_ptr<policy::PageRecordGuard> record_guard() { return nullptr; }
};
class DeliveryHolder {
 public:
  virtual ~DeliveryHolder() = default;
  virtual bool expired() = 0;
};

// One delivered screenshot: its delivery identity and the records it declassified.
struct DeclassifiedRecords {
  PolicyDigest delivery{};
  SourceRecordSet records{};
  friend bool operator==(const DeclassifiedRecords&, const DeclassifiedRecords&) = default;
};

// Screenshots a run delivers at most, one declassified list each.
inline constexpr std::size_t kMaxDeclassifiedDeliveries = 32;

struct ContextBinding {
  unsigned __int128 context_id = 0;
  std::shared_ptr<BindingHandleA> handle_a{};
  std::shared_ptr<BindingHandleB> handle_b{};
  std::shared_ptr<BindingGuard> guard{};
  std::shared_ptr<DeliveryHolder> delivery{};
  std::vector<DeclassifiedRecords> declassified{};
  friend bool operator==(const ContextBinding&, const ContextBinding&) = default;
};

inline constexpr std::size_t kCommittedNavigationSlots = 16;
inline constexpr std::size_t kUrlStackSlots = 17;
inline constexpr std::size_t kMaxPendingCalls = 4;
inline constexpr std::size_t kMaxPendingEffects = 4;

struct RunBudgetLedger {
  std::optional<NavigationRecord> pending_navigation{};
  std::array<std::optional<NavigationRecord>, kCommittedNavigationSlots> committed_navigations{};
  bool start_page_set = false;
  std::uint64_t current_stack_index = 0;
  RunLedgerConfig config{};
  std::array<std::optional<std::string>, kCommittedNavigationSlots> requested_urls{};
  std::array<std::optional<std::string>, kCommittedNavigationSlots> final_urls{};
  std::optional<ContextBinding> binding{};
  std::optional<StartPageRecord> start_page{};
  std::vector<ContextLease> leases{};
  SourceRecordSet run_sources{};
  std::vector<PendingModelCall> pending_calls{};
  std::vector<PendingEffect> pending_effects{};
  std::array<std::optional<std::string>, kUrlStackSlots> url_stack{};
  std::uint64_t tokens_used = 0;
  std::uint64_t cost_used = 0;
  std::uint32_t operations_settled = 0;
  std::uint64_t navigations_admitted = 0;
  std::uint64_t last_call_sequence = 0;
  std::uint64_t last_effect_sequence = 0;
  std::uint64_t last_attempt_sequence = 0;
  bool closed = false;
  friend bool operator==(const RunBudgetLedger&, const RunBudgetLedger&) = default;
};

// 3 when the assignments do not pair one-to-one with the config's grants.
std::expected<RunBudgetLedger, PolicyRefusal> open_run_ledger(RunLedgerConfig config,
                                                              std::vector<ContextAssignment> assignments);

struct RunUsage {
  std::uint64_t tokens_used = 0;
  std::uint64_t tokens_reserved = 0;
  std::uint64_t cost_used = 0;
  std::uint64_t cost_reserved = 0;
  std::uint32_t operations_settled = 0;
  std::uint32_t operations_in_flight = 0;
  friend bool operator==(const RunUsage&, const RunUsage&) = default;
};
struct ContextUsage {
  bool found = false;
  RunUsage usage{};
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// The sums saturate instead of failing.
RunUsage sum_run_usage(const RunBudgetLedger& ledger);
ContextUsage context_usage(const RunBudgetLedger& ledger, unsigned __int128 context_id);

// 39 when the usage with the extra tokens and cost, and one more operation, stays within the limits; else 34.
PolicyRefusal check_budget(const RunBudgetLimits& limits, const RunUsage& usage, std::uint64_t extra_tokens,
                           std::uint64_t extra_cost);

const ContextLease* find_lease(const RunBudgetLedger& ledger, unsigned __int128 context_id);
// The lease's grant, or none.
const ContextGrant* lease_grant(const RunBudgetLedger& ledger, const ContextLease& lease);

// What the context may still start or spend: the smaller of the run's and its grant's remainder. 0 is an answer;
// 2 unknown context, 38 no grant, 34 usage already past a limit.
std::expected<std::uint32_t, PolicyRefusal> remaining_call_budget(const RunBudgetLedger& ledger,
                                                                  unsigned __int128 context_id);
std::expected<std::uint64_t, PolicyRefusal> remaining_token_budget(const RunBudgetLedger& ledger,
                                                                   unsigned __int128 context_id);
std::expected<std::uint64_t, PolicyRefusal> remaining_cost_budget(const RunBudgetLedger& ledger,
                                                                  unsigned __int128 context_id);
// The run's time window: 37 before not-before or the observation, 20 at the grant's expiry or the run's deadline,
// 22 for an observation more than 30,000 ms old; 39 otherwise.
inline constexpr std::uint64_t kMaxObservationAgeMs = 30'000;
PolicyRefusal check_time_window(const RunLedgerConfig& config, const ContextGrant& grant, std::uint64_t now_ms,
                                std::uint64_t observed_at_ms);

// The model-request side's names for the last two.
inline std::expected<std::uint64_t, PolicyRefusal> unreserved_token_allowance(const RunBudgetLedger& ledger,
                                                                              unsigned __int128 context_id) {
  return remaining_token_budget(ledger, context_id);
}
inline std::expected<std::uint64_t, PolicyRefusal> unreserved_cost_allowance(const RunBudgetLedger& ledger,
                                                                             unsigned __int128 context_id) {
  return remaining_cost_budget(ledger, context_id);
}

bool context_may_see_sensitive(const RunBudgetLedger& ledger, unsigned __int128 context_id);
// True while the context is leased and its grant is in the config.
bool context_grant_active(const RunBudgetLedger& ledger, unsigned __int128 context_id);
// 39, 2 unknown context or 38 no grant.
PolicyRefusal check_context_grant(const RunBudgetLedger& ledger, unsigned __int128 context_id);
// Pending effects of the external classes; none when the count would not fit.
std::optional<std::uint32_t> pending_external_effects(const RunBudgetLedger& ledger);

// 39, or 21 with both handles released.
PolicyRefusal bind_context(RunBudgetLedger& ledger, unsigned __int128 context_id,
                           std::shared_ptr<BindingHandleA> handle_a, std::shared_ptr<BindingHandleB> handle_b,
                           std::shared_ptr<BindingGuard> guard);
bool binding_admits(const RunBudgetLedger& ledger, unsigned __int128 context_id);
// The read-only condition a notification is told: the run and the context's grant permit reading alone, and the
// binding's guard and handle B still hold the page `identity`.
bool binding_reads_only(const RunBudgetLedger& ledger, const ObservationIdentity& identity, std::uint64_t now_ms);
// Whether handle A was called.
bool notify_binding(const RunBudgetLedger& ledger, const BindingRequest& request);
bool forward_to_binding(const RunBudgetLedger& ledger, const BindingRequest& request);

// The parts of a read request a permit is checked on.
struct ReadRequest {
  Id128 owner_id{};
  Id128 profile_id{};
  std::uint8_t flags = 0;
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};
struct ReadPermit {
  ReadRequest request{};
  std::string url{};
  std::uint64_t deadline_ms = 0;
  MonotonicInstant deadline_instant{};
  std::vector<std::string> reads{};
  std::uint64_t counter = 0;
};

std::shared_ptr<ReadPermit> issue_read_permit(const RunLedgerConfig& config, std::uint64_t grant_low,
                                              std::uint64_t grant_high, const ReadRequest& request,
                                              std::string_view url, std::uint64_t now_ms, MonotonicInstant now,
                                              MonotonicInstant deadline_instant);

// The three records a run's controller reconciles the ledger with at its end.
struct RunCounts {
  std::uint32_t operations = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cost = 0;
  friend bool operator==(const RunCounts&, const RunCounts&) = default;
};
struct RunOutcomeRecord {
  RunIdentity run{};
  unsigned __int128 outcome_id = 0;
  RunCounts counts{};
  std::uint64_t sequence = 0;
};
struct ContextStatement {
  std::uint32_t operations = 0;
  std::uint64_t tokens = 0;
  std::uint64_t cost = 0;
};
struct TerminalStatement {
  RunIdentity run{};
  unsigned __int128 outcome_id = 0;
  RunCounts counts{};
  std::array<std::optional<NavigationRecord>, kCommittedNavigationSlots> committed_navigations{};
  std::vector<ContextStatement> contexts{};
  std::array<std::uint64_t, 2> completion_counters{};
};
inline constexpr std::uint8_t kProgressFinished = 3;
struct FinalProgressRecord {
  RunIdentity run{};
  unsigned __int128 outcome_id = 0;
  bool failed = false;
  std::uint8_t state = 0;
  std::uint64_t leftover_work = 0;
  std::uint64_t sequence = 0;
};

struct SettledRun {
  RunOutcomeRecord outcome{};
  RunUsage usage{};
  bool completion_counters_equal = false;
};
struct UnsettledRun {
  std::uint8_t status = 0;
  RunBudgetLedger ledger{};
};

std::expected<SettledRun, UnsettledRun> close_run_ledger(RunBudgetLedger ledger, const RunOutcomeRecord& outcome,
                                                         const TerminalStatement& statement,
                                                         const FinalProgressRecord& progress);

// The navigation chain's observations a call's records may also come from.
using NavigationChain = std::span<const ObservationIdentity>;

// 39, or 21, 24, 23, 25 in that order of checks.
PolicyRefusal check_call_sources(const RunLedgerConfig& config, const ContextGrant& grant,
                                 const ObservationIdentity& call_observation, const SourceRequest& request,
                                 std::span<const SourceRecord> records, NavigationChain chain);

// Whether the source key is in both the run's and the grant's allowed sources.
bool is_known_source(const RunLedgerConfig& config, const ContextGrant& grant, const SourceKey& key);

// The observation's records merged into the run's: 39, 3 when the ledger is closed, or the builder's code.
PolicyRefusal record_observation_sources(RunBudgetLedger& ledger, const ObservationSources& observation,
                                         const SourceRequest& request);

}  // namespace nomvel::agentic::agent_policy
