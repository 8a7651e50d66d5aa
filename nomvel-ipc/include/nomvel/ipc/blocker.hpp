#pragma once
// The content blocker's records as the chrome shows them (module "nomvel_ipc"): the status of the focused profile's
// blocker and of its filter-package supply, the controls of the focused tab's site, the element picker and the
// blocking statistics. The blocker reaches them only through closed classifications: no native, parser, endpoint
// or filter text ever enters them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// One element-hiding rule that the person saved for the current site; the blocker's site actions name it by `id`
// to switch it on or off or to remove it.
struct PersonalHideView {
  std::string id;
  std::string label;
  bool enabled = false;
  friend bool operator==(const PersonalHideView&, const PersonalHideView&) = default;
};
NOMVEL_JSON_TYPE(PersonalHideView);

// ---- Classifications ----------------------------------------------------------------------------------------------

// The protection the focused profile's exact native policy really gives.
enum class BlockerProtection : std::uint8_t { Disabled, Pending, Active, Degraded, Unavailable };
NOMVEL_JSON_TYPE(BlockerProtection);

enum class BlockerPhase : std::uint8_t { Unavailable, Uninitialized, Compiling, Installing, Ready, Failed, Retired };
NOMVEL_JSON_TYPE(BlockerPhase);

// The authority of the profile's durable on/off preference.
enum class BlockerPreferenceState : std::uint8_t { Authoritative, Updating, Reconciling, Unavailable };
NOMVEL_JSON_TYPE(BlockerPreferenceState);

// Why the last policy generation failed.
enum class BlockerFailure : std::uint8_t {
  SitePreferencesUnavailable,
  GenerationExhausted,
  CompilerDispatchRejected,
  CompilerUnavailable,
  CompileSourceUnavailable,
  CompileInvalidSource,
  CompileResourceLimit,
  CompileInternal,
  CompiledArtifactMismatch,
  NativeDispatchRejected,
  NativeUnsupported,
  NativeUnsupportedArtifact,
  NativeInvalidArtifact,
  NativeCompilation,
  NativeInstallation,
  NativeCleanup,
  NativeSuperseded,
  ContradictoryNativeSettlement,
};
NOMVEL_JSON_TYPE(BlockerFailure);
// Whether a retry may ever be offered after this failure ("compile_source_unavailable" only under a further native
// condition, which the shell judges).
bool blocker_failure_may_retry(BlockerFailure failure);

// The sanitized state of the filter-package supply: the first four say why it is not running.
enum class BlockerSourcePhase : std::uint8_t {
  NotConfigured,
  DurableActivationUnsupported,
  StorageUnavailable,
  ClockUnsafe,
  Idle,
  Fresh,
  Stale,
  Refreshing,
  Failed,
  Shutdown,
};
NOMVEL_JSON_TYPE(BlockerSourcePhase);

enum class BlockerSourceFailure : std::uint8_t {
  Transport,
  Metadata,
  Clock,
  Manifest,
  Target,
  License,
  Rollback,
  Storage,
  Catalog,
  Internal,
};
NOMVEL_JSON_TYPE(BlockerSourceFailure);

// The authority that admitted a filter package.
enum class BlockerSourceProvenance : std::uint8_t { ReleaseBundle, TufRepository, OfficialHttps };
NOMVEL_JSON_TYPE(BlockerSourceProvenance);

// ---- Diagnostics, held by reference -------------------------------------------------------------------------------

// The rule coverage of the retained generation.
struct BlockerRuleCoverage {
  std::uint32_t source_rules = 0;
  std::uint32_t accepted_rules = 0;
  std::uint32_t rejected_rules = 0;
  std::uint32_t platform_omitted_rules = 0;
  std::uint32_t platform_approximated_rules = 0;
  std::uint32_t platform_resource_approximated_rules = 0;
  std::uint32_t platform_source_kind_approximated_rules = 0;
  std::uint32_t platform_attribution_approximated_rules = 0;
  std::uint32_t blocking_rule_entries = 0;
  friend bool operator==(const BlockerRuleCoverage&, const BlockerRuleCoverage&) = default;
};
NOMVEL_JSON_TYPE(BlockerRuleCoverage);

// The same counts as the compiler keeps them.
struct BlockerRuleCounts {
  std::uint64_t source_rules = 0;
  std::uint64_t accepted_rules = 0;
  std::uint64_t rejected_rules = 0;
  std::uint64_t platform_omitted_rules = 0;
  std::uint64_t platform_approximated_rules = 0;
  std::uint64_t platform_resource_approximated_rules = 0;
  std::uint64_t platform_source_kind_approximated_rules = 0;
  std::uint64_t platform_attribution_approximated_rules = 0;
  std::uint64_t blocking_rule_entries = 0;
};
// The coverage to show: none without counts or when any count reaches 2^32, never a cut-down count.
std::shared_ptr<const BlockerRuleCoverage> blocker_rule_coverage(const std::optional<BlockerRuleCounts>& counts);

// Volatile health counters of the applied runtime matcher, each saturating at 2^64 - 1 and written as decimal text
// so that the front-end keeps its exact value.
struct BlockerRuntimeDiagnostics {
  std::uint64_t total_decisions = 0;
  std::uint64_t candidate_budget_exhausted = 0;
  std::uint64_t matcher_unavailable = 0;
  std::uint64_t matcher_unprepared = 0;
  std::uint64_t attribution_unavailable = 0;
  std::uint64_t evaluation_errors = 0;
  friend bool operator==(const BlockerRuntimeDiagnostics&, const BlockerRuntimeDiagnostics&) = default;
};
NOMVEL_JSON_TYPE(BlockerRuntimeDiagnostics);
// The counters of two matchers (or of two reports of one) together; each sum stops at 2^64 - 1 rather than wrap.
BlockerRuntimeDiagnostics blocker_runtime_diagnostics_sum(const BlockerRuntimeDiagnostics& a,
                                                          const BlockerRuntimeDiagnostics& b);
// Whether the counters hold together: every decision that went wrong is one of the decisions counted, so the total is
// at least the (saturating) sum of the other five.
bool blocker_runtime_diagnostics_consistent(const BlockerRuntimeDiagnostics& counters);

// Authenticated package identities for diagnosing a transition; each none when unknown.
struct BlockerSourceIdentities {
  std::optional<std::string> package_manifest_sha256;
  std::optional<std::string> candidate_revision;
  std::optional<std::string> candidate_manifest_sha256;
  std::optional<std::string> installed_manifest_sha256;
  friend bool operator==(const BlockerSourceIdentities&, const BlockerSourceIdentities&) = default;
};
NOMVEL_JSON_TYPE(BlockerSourceIdentities);
// The identities to show: none when all four are unknown.
std::shared_ptr<const BlockerSourceIdentities> blocker_source_identities(BlockerSourceIdentities identities);

// The total size of the filter sources to show: none when unknown or at 2^32 bytes or more.
std::optional<std::uint32_t> blocker_source_bytes(std::optional<std::uint64_t> total);

// ---- Site controls ------------------------------------------------------------------------------------------------

// The exact privileged context that site and picker actions echo; never accepted from ordinary page IPC.
struct BlockerSiteContext {
  std::string profile;   // 26-character identifier
  std::string tab;       // 26-character identifier
  std::string site;      // as the blocker's per-site settings key it
  std::string revision;  // of the per-site settings the view reflects, 16 hex digits
  friend bool operator==(const BlockerSiteContext&, const BlockerSiteContext&) = default;
};
NOMVEL_JSON_TYPE(BlockerSiteContext);

struct BlockerSiteView {
  BlockerSiteContext context;
  bool paused = false;
  bool private_session = false;
  bool ready = false;
  bool busy = false;
  std::vector<PersonalHideView> hides;
  friend bool operator==(const BlockerSiteView&, const BlockerSiteView&) = default;
};
NOMVEL_JSON_TYPE(BlockerSiteView);

// ---- Status -------------------------------------------------------------------------------------------------------

// The projection of the focused profile's blocker. The large, rarely read diagnostics are shared immutable records,
// so that the entries queued on the shell's hot path stay small; on the wire they are plain objects or null.
struct BlockerStatusView {
  BlockerStatusView();
  BlockerStatusView(const BlockerStatusView&);
  BlockerStatusView(BlockerStatusView&&) noexcept;
  BlockerStatusView& operator=(const BlockerStatusView&);
  BlockerStatusView& operator=(BlockerStatusView&&) noexcept;
  ~BlockerStatusView();
  friend bool operator==(const BlockerStatusView&, const BlockerStatusView&);

  std::optional<BlockerSiteView> site;
  std::string projection_revision;
  BlockerProtection protection = BlockerProtection::Unavailable;
  BlockerPhase phase = BlockerPhase::Unavailable;
  BlockerPreferenceState preference = BlockerPreferenceState::Unavailable;
  std::optional<std::string> config_revision;
  std::optional<bool> desired_enabled;
  std::optional<bool> applied_enabled;
  std::optional<std::string> desired_generation;
  std::optional<std::string> retained_generation;
  std::optional<BlockerFailure> failure;
  bool retryable = false;
  std::uint8_t retries_remaining = 0;
  std::shared_ptr<const BlockerRuleCoverage> applied_coverage;
  std::shared_ptr<const BlockerRuntimeDiagnostics> runtime_diagnostics;
  BlockerSourcePhase source_phase = BlockerSourcePhase::NotConfigured;
  std::optional<BlockerSourceFailure> source_failure;
  std::optional<std::string> source_package_revision;
  std::optional<std::string> source_installed_revision;
  std::optional<BlockerSourceProvenance> source_package_provenance;
  std::optional<BlockerSourceProvenance> source_installed_provenance;
  std::shared_ptr<const BlockerSourceIdentities> source_identities;
  std::optional<std::string> source_package_created_unix;
  std::optional<std::string> source_package_expires_unix;
  std::optional<bool> source_package_stale;
  bool source_refresh_due = false;
  std::optional<std::uint32_t> source_count;
  std::optional<std::uint32_t> source_bytes;
  bool source_activation_pending = false;
  bool source_material_repair_pending = false;
  bool source_material_repair_retry_pending = false;
  bool source_repair_retry_pending = false;
  std::optional<std::string> source_last_refresh_attempt_unix;
  std::optional<std::string> source_refresh_operation;
  bool can_enable = false;
  bool can_refresh_sources = false;
};
NOMVEL_JSON_TYPE(BlockerStatusView);

// The view of a blocker whose status cannot be obtained: revision all zeros, everything unavailable or unknown.
BlockerStatusView empty_blocker_status();

// The rules a status must keep, in the order `blocker_status_check` tries them.
enum class BlockerStatusRule : std::uint8_t {
  ActiveWithoutBlockingGeneration,   // `applied_enabled` not true with `protection` "active"
  PreferenceNotAuthoritative,        // "reconciling" or "unavailable" without `protection` "unavailable"
  RetryableOutsideFailed,            // `retryable` without `phase` "failed" and a `failure`
  RetryableFailureKind,              // `retryable` for a failure that never retries
  RetryableWithoutRetries,           // `retryable` with `retries_remaining` 0
  EnableWithoutInstalledPackage,     // `can_enable` while the two package revisions differ or one is null
  SourceFailureOutsideFailed,        // `source_failure` without `source_phase` "failed"
  ReadyWithOtherRetainedGeneration,  // "ready" with `retained_generation` other than `desired_generation`
};
// The first rule the view breaks, or none.
std::optional<BlockerStatusRule> blocker_status_check(const BlockerStatusView& view);

// ---- Site and picker actions --------------------------------------------------------------------------------------

// A picker session's token: 16 lower-case hexadecimal digits, not all zeros.
bool is_picker_session_token(std::string_view text);
// The token of a session number; none for zero, which names no session.
std::optional<std::string> picker_session_token(std::uint64_t session);

enum class BlockerActionRefusal : std::uint8_t {
  StaleContext,      // the echoed context differs from the current one in some byte
  InvalidSession,    // not a picker session token
  InvalidSelection,  // not exactly 64 lower-case hexadecimal digits
  InvalidHideId,     // not exactly 16 lower-case hexadecimal digits
  UnknownHide,       // names no hide saved for the site
};
// The outcome a refused action is reported with.
OperationReason blocker_action_refusal_reason(BlockerActionRefusal refusal);

// A site action as `blocker_site_change` takes it: carried out only with the context the native side computes now
// (`current`, none when the focused window has no site controls) and with tokens and ids that name what exists.
std::expected<void, BlockerActionRefusal> blocker_site_action_check(const BlockerSiteContext& echoed,
                                                                    const BlockerSiteAction& action,
                                                                    const std::optional<BlockerSiteContext>& current,
                                                                    std::span<const PersonalHideView> hides);
// A picker action as `blocker_picker` takes it: the same context rule, and a session token where one is named.
std::expected<void, BlockerActionRefusal> blocker_picker_action_check(const BlockerSiteContext& echoed,
                                                                      const BlockerPickerAction& action,
                                                                      const std::optional<BlockerSiteContext>& current);

// ---- Picker -------------------------------------------------------------------------------------------------------

struct BlockerSelectionView {
  std::string identity;  // `save_selection` names the selection by it
  std::string label;
  std::uint32_t count = 0;  // elements of the page the selection matches
  bool positional = false;
  friend bool operator==(const BlockerSelectionView&, const BlockerSelectionView&) = default;
};
NOMVEL_JSON_TYPE(BlockerSelectionView);

struct BlockerPickerView {
  std::string session;  // a picker session token
  bool active = false;
  std::optional<BlockerSelectionView> selection;
  friend bool operator==(const BlockerPickerView&, const BlockerPickerView&) = default;
};
NOMVEL_JSON_TYPE(BlockerPickerView);

// ---- Statistics ---------------------------------------------------------------------------------------------------

// The largest count a JSON number carries exactly to the front-end (2^53 - 1): a larger one is written as this.
inline constexpr std::uint64_t kMaxExactFrontEndInteger = (std::uint64_t{1} << 53) - 1;

struct BlockerStatsView {
  std::uint64_t today = 0;
  std::uint64_t last_7_days = 0;  // crosses as "last7Days"
  std::vector<std::uint64_t> days;
  friend bool operator==(const BlockerStatsView&, const BlockerStatsView&) = default;
};
NOMVEL_JSON_TYPE(BlockerStatsView);
NOMVEL_JSON_HOLDS_REALS(BlockerStatsView);

inline constexpr std::string_view kBlockerStatusPage = "nomvel:blocker-status";
inline constexpr std::string_view kBlockerStatusTyped = "blocker-status-changed";

}  // namespace nomvel::ipc
