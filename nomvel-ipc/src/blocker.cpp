/*
 * Declares how the content blocker's views are written as JSON for the front-end, and holds the
 * rules that tie those views together. Raw counters go through the small builders, which narrow,
 * saturate or drop them, before they take their place in a status view. `blocker_status_check`
 * then judges whether a finished status contradicts itself, using `blocker_failure_may_retry` for
 * its retry rule. In the other direction, site and picker actions are checked against the context
 * the page echoes back and against the saved hides. The functions keep no state between calls
 * apart from the JSON declarations, which are built once.
 */
#include "nomvel/ipc/blocker.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "module_paths.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

// The pattern shared by the declarations below: the function-local static is initialised on the
// first call, thread-safely as C++ requires, and later calls return that same declaration. Each
// field ties a name to a member pointer, so renaming the C++ member alone leaves the contract as
// it is, while changing the quoted name changes it.
NOMVEL_JSON_TYPE(PersonalHideView) {
  using T = PersonalHideView;
  static const auto& decl = json::record<T>(modules::kLib, "PersonalHideView")
                                .field("id", &T::id, json::required)
                                .field("label", &T::label, json::required)
                                .field("enabled", &T::enabled, json::required)
                                .build();
  return decl;
}

// ---- Classifications ----------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(BlockerProtection) {
  using E = BlockerProtection;
  // The text given here only describes the rule about "active"; nothing in this declaration
  // enforces it. `blocker_status_check` does, by refusing `Active` unless `applied_enabled` holds
  // true.
  static const auto& decl =
      json::enumeration<E>(modules::kLib, "BlockerProtection",
                           " The protection that the focused profile's exact native policy really gives. While\n "
                           "`applied_enabled` is false it is never \"active\".")
          .rename_all(json::Rename::SnakeCase)
          .value(E::Disabled, "Disabled")
          .value(E::Pending, "Pending")
          .value(E::Active, "Active")
          .value(E::Degraded, "Degraded")
          .value(E::Unavailable, "Unavailable")
          .build();
  return decl;
}

// Two of these phases carry conditions in `blocker_status_check`: a status may be retryable only
// in `Failed`, and `Ready` demands that the retained and desired generations agree.
NOMVEL_JSON_TYPE(BlockerPhase) {
  using E = BlockerPhase;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BlockerPhase")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Unavailable, "Unavailable")
                                .value(E::Uninitialized, "Uninitialized")
                                .value(E::Compiling, "Compiling")
                                .value(E::Installing, "Installing")
                                .value(E::Ready, "Ready")
                                .value(E::Failed, "Failed")
                                .value(E::Retired, "Retired")
                                .build();
  return decl;
}

// `Reconciling` and `Unavailable` mean that the preference cannot be relied on, so
// `blocker_status_check` then accepts no protection but `Unavailable`. `Updating` brings no such
// limit.
NOMVEL_JSON_TYPE(BlockerPreferenceState) {
  using E = BlockerPreferenceState;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BlockerPreferenceState")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Authoritative, "Authoritative")
                                .value(E::Updating, "Updating")
                                .value(E::Reconciling, "Reconciling")
                                .value(E::Unavailable, "Unavailable")
                                .build();
  return decl;
}

// The quoted names pass through the snake-case rule, so `NativeCleanup` becomes `native_cleanup`
// for the front-end. A value added here also needs its place in `blocker_failure_may_retry`, which
// otherwise answers false for it.
NOMVEL_JSON_TYPE(BlockerFailure) {
  using E = BlockerFailure;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BlockerFailure")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::SitePreferencesUnavailable, "SitePreferencesUnavailable")
                                .value(E::GenerationExhausted, "GenerationExhausted")
                                .value(E::CompilerDispatchRejected, "CompilerDispatchRejected")
                                .value(E::CompilerUnavailable, "CompilerUnavailable")
                                .value(E::CompileSourceUnavailable, "CompileSourceUnavailable")
                                .value(E::CompileInvalidSource, "CompileInvalidSource")
                                .value(E::CompileResourceLimit, "CompileResourceLimit")
                                .value(E::CompileInternal, "CompileInternal")
                                .value(E::CompiledArtifactMismatch, "CompiledArtifactMismatch")
                                .value(E::NativeDispatchRejected, "NativeDispatchRejected")
                                .value(E::NativeUnsupported, "NativeUnsupported")
                                .value(E::NativeUnsupportedArtifact, "NativeUnsupportedArtifact")
                                .value(E::NativeInvalidArtifact, "NativeInvalidArtifact")
                                .value(E::NativeCompilation, "NativeCompilation")
                                .value(E::NativeInstallation, "NativeInstallation")
                                .value(E::NativeCleanup, "NativeCleanup")
                                .value(E::NativeSuperseded, "NativeSuperseded")
                                .value(E::ContradictoryNativeSettlement, "ContradictoryNativeSettlement")
                                .build();
  return decl;
}

// Tells whether the kind of failure allows another attempt at all. True is not enough to offer
// one: `blocker_status_check` also wants the `Failed` phase and at least one retry remaining.
bool blocker_failure_may_retry(BlockerFailure failure) {
  using E = BlockerFailure;
  // The switch has no default on purpose of coverage: compilers that warn about unhandled
  // enumerators can then point at a new failure that was not sorted into either group.
  switch (failure) {
    // The groups do not follow the name prefixes. Of the compile failures, for instance,
    // `CompileSourceUnavailable` and `CompileInternal` may be retried, while
    // `CompileInvalidSource` and `CompileResourceLimit` may not.
    case E::SitePreferencesUnavailable:
    case E::CompilerDispatchRejected:
    case E::CompileSourceUnavailable:
    case E::CompileInternal:
    case E::NativeDispatchRejected:
    case E::NativeCompilation:
    case E::NativeInstallation:
    case E::NativeSuperseded:
      return true;
    case E::GenerationExhausted:
    case E::CompilerUnavailable:
    case E::CompileInvalidSource:
    case E::CompileResourceLimit:
    case E::CompiledArtifactMismatch:
    case E::NativeUnsupported:
    case E::NativeUnsupportedArtifact:
    case E::NativeInvalidArtifact:
    case E::NativeCleanup:
    case E::ContradictoryNativeSettlement:
      return false;
  }
  // Reached only by a value that no case names, such as an integer cast to the enum. It counts as
  // not retryable, so an unknown failure never leads to an offered retry.
  return false;
}

// `Failed` is the one phase in which a status may carry a `source_failure`. The rule runs one way
// only: a `Failed` source phase without a stated failure still passes `blocker_status_check`.
NOMVEL_JSON_TYPE(BlockerSourcePhase) {
  using E = BlockerSourcePhase;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BlockerSourcePhase")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::NotConfigured, "NotConfigured")
                                .value(E::DurableActivationUnsupported, "DurableActivationUnsupported")
                                .value(E::StorageUnavailable, "StorageUnavailable")
                                .value(E::ClockUnsafe, "ClockUnsafe")
                                .value(E::Idle, "Idle")
                                .value(E::Fresh, "Fresh")
                                .value(E::Stale, "Stale")
                                .value(E::Refreshing, "Refreshing")
                                .value(E::Failed, "Failed")
                                .value(E::Shutdown, "Shutdown")
                                .build();
  return decl;
}

// These failures belong to the filter sources and travel in `source_failure`, apart from the
// `failure` that describes the blocker itself. `blocker_failure_may_retry` does not take them, and
// they play no part in the `retryable` rules.
NOMVEL_JSON_TYPE(BlockerSourceFailure) {
  using E = BlockerSourceFailure;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BlockerSourceFailure")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Transport, "Transport")
                                .value(E::Metadata, "Metadata")
                                .value(E::Clock, "Clock")
                                .value(E::Manifest, "Manifest")
                                .value(E::Target, "Target")
                                .value(E::License, "License")
                                .value(E::Rollback, "Rollback")
                                .value(E::Storage, "Storage")
                                .value(E::Catalog, "Catalog")
                                .value(E::Internal, "Internal")
                                .build();
  return decl;
}

// A status uses this type twice, once for the package and once for the installed sources, and
// either may be none. The two can therefore differ, for example while a package from one origin
// has not replaced what was installed from another.
NOMVEL_JSON_TYPE(BlockerSourceProvenance) {
  using E = BlockerSourceProvenance;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BlockerSourceProvenance")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::ReleaseBundle, "ReleaseBundle")
                                .value(E::TufRepository, "TufRepository")
                                .value(E::OfficialHttps, "OfficialHttps")
                                .build();
  return decl;
}

// ---- Diagnostics --------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(BlockerRuleCoverage) {
  using T = BlockerRuleCoverage;
  // The nine members are filled by position in `blocker_rule_coverage`. Changing their order in
  // the struct means changing the list there as well, since the compiler cannot tell one count
  // from another.
  static const auto& decl =
      json::record<T>(modules::kLib, "BlockerRuleCoverage")
          .field("source_rules", &T::source_rules, json::required)
          .field("accepted_rules", &T::accepted_rules, json::required)
          .field("rejected_rules", &T::rejected_rules, json::required)
          .field("platform_omitted_rules", &T::platform_omitted_rules, json::required)
          .field("platform_approximated_rules", &T::platform_approximated_rules, json::required)
          .field("platform_resource_approximated_rules", &T::platform_resource_approximated_rules, json::required)
          .field("platform_source_kind_approximated_rules", &T::platform_source_kind_approximated_rules,
                 json::required)
          .field("platform_attribution_approximated_rules", &T::platform_attribution_approximated_rules,
                 json::required)
          .field("blocking_rule_entries", &T::blocking_rule_entries, json::required)
          .build();
  return decl;
}

namespace {

// Gives none instead of a truncated number: 4294967295 passes unchanged, while 4294967296, which a
// bare cast would turn into 0, gives none.
std::optional<std::uint32_t> narrow_count(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

// Adds without wrapping: a sum beyond the 64-bit range stays at the maximum, so a counter that has
// reached its limit never appears to fall back to a small number.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // The subtraction cannot underflow, since `a` is at most the maximum, and it lets the overflow
  // be detected before adding. With `a` at the maximum less 5, `room` is 5: a `b` of 5 gives
  // exactly the maximum, and a `b` of 7 is held there.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Converts the counts as a whole or not at all. Null stands both for absent counts and for a count
// that does not fit 32 bits, so a reader of the status never sees a record in which some numbers
// are real and others cut short.
std::shared_ptr<const BlockerRuleCoverage> blocker_rule_coverage(const std::optional<BlockerRuleCounts>& counts) {
  if (!counts) return nullptr;
  // The order must be that of the members of `BlockerRuleCoverage`, because the values are handed
  // over by index below. Two swapped entries would still compile and would show each count under
  // the other's name.
  const std::uint64_t all[] = {
      counts->source_rules,
      counts->accepted_rules,
      counts->rejected_rules,
      counts->platform_omitted_rules,
      counts->platform_approximated_rules,
      counts->platform_resource_approximated_rules,
      counts->platform_source_kind_approximated_rules,
      counts->platform_attribution_approximated_rules,
      counts->blocking_rule_entries,
  };
  // Left uninitialised, which is sound because the record is built only after the loop has filled
  // every slot; a count that does not fit returns before anything is read.
  std::uint32_t narrowed[std::size(all)];
  for (std::size_t i = 0; i < std::size(all); ++i) {
    const auto n = narrow_count(all[i]);
    if (!n) return nullptr;
    narrowed[i] = *n;
  }
  return std::make_shared<const BlockerRuleCoverage>(BlockerRuleCoverage{narrowed[0], narrowed[1], narrowed[2],
                                                                         narrowed[3], narrowed[4], narrowed[5],
                                                                         narrowed[6], narrowed[7], narrowed[8]});
}

// The counters use the full 64-bit range, which a JavaScript number cannot hold exactly:
// 9007199254740993 would arrive as 9007199254740992. Decimal text keeps every digit, unlike the
// statistics below, which are capped instead.
NOMVEL_JSON_TYPE(BlockerRuntimeDiagnostics) {
  using T = BlockerRuntimeDiagnostics;
  static const auto& decl =
      json::record<T>(modules::kLib, "BlockerRuntimeDiagnostics",
                      " Volatile, process-local health counters of the applied runtime matcher, each\n saturating at "
                      "its maximum and written as decimal text.")
          .decimal_text_field("total_decisions", &T::total_decisions, json::required)
          .decimal_text_field("candidate_budget_exhausted", &T::candidate_budget_exhausted, json::required)
          .decimal_text_field("matcher_unavailable", &T::matcher_unavailable, json::required)
          .decimal_text_field("matcher_unprepared", &T::matcher_unprepared, json::required)
          .decimal_text_field("attribution_unavailable", &T::attribution_unavailable, json::required)
          .decimal_text_field("evaluation_errors", &T::evaluation_errors, json::required)
          .build();
  return decl;
}

// Merges two sets of counters member by member, each with its own saturation. Two inputs that
// satisfy `blocker_runtime_diagnostics_consistent` give a result that satisfies it too, since a
// saturating sum keeps the order of its terms.
BlockerRuntimeDiagnostics blocker_runtime_diagnostics_sum(const BlockerRuntimeDiagnostics& a,
                                                          const BlockerRuntimeDiagnostics& b) {
  // The braces fill the struct by position, so these lines must keep the order of its members; a
  // counter added to the struct needs a line here or the merged value loses it.
  return {
      saturating_sum(a.total_decisions, b.total_decisions),
      saturating_sum(a.candidate_budget_exhausted, b.candidate_budget_exhausted),
      saturating_sum(a.matcher_unavailable, b.matcher_unavailable),
      saturating_sum(a.matcher_unprepared, b.matcher_unprepared),
      saturating_sum(a.attribution_unavailable, b.attribution_unavailable),
      saturating_sum(a.evaluation_errors, b.evaluation_errors),
  };
}

// Holds when the total covers the five kinds of failed decision together, which assumes that one
// decision is counted under at most one kind. With 4 exhausted, 3 unavailable and the others at 0,
// a total of 7 or more passes and a total of 6 does not.
bool blocker_runtime_diagnostics_consistent(const BlockerRuntimeDiagnostics& counters) {
  std::uint64_t failed = 0;
  for (const std::uint64_t count : {counters.candidate_budget_exhausted, counters.matcher_unavailable,
                                    counters.matcher_unprepared, counters.attribution_unavailable,
                                    counters.evaluation_errors}) {
    // A plain addition could wrap to a small number and let an impossible set pass. Once
    // saturated, `failed` is matched only by a total that stands at the maximum itself.
    failed = saturating_sum(failed, count);
  }
  return counters.total_decisions >= failed;
}

// Each identity may be missing on its own and is then written as null. When all of them are
// missing, `blocker_source_identities` gives no record at all, so the status holds null in place
// of a record of nulls.
NOMVEL_JSON_TYPE(BlockerSourceIdentities) {
  using T = BlockerSourceIdentities;
  static const auto& decl =
      json::record<T>(modules::kLib, "BlockerSourceIdentities")
          .field("package_manifest_sha256", &T::package_manifest_sha256, json::null_when_none)
          .field("candidate_revision", &T::candidate_revision, json::null_when_none)
          .field("candidate_manifest_sha256", &T::candidate_manifest_sha256, json::null_when_none)
          .field("installed_manifest_sha256", &T::installed_manifest_sha256, json::null_when_none)
          .build();
  return decl;
}

// Compares with a default-constructed record, so a single known identity is enough to keep the
// whole. The comparison comes first because the move afterwards empties the argument.
std::shared_ptr<const BlockerSourceIdentities> blocker_source_identities(BlockerSourceIdentities identities) {
  if (identities == BlockerSourceIdentities{}) return nullptr;
  return std::make_shared<const BlockerSourceIdentities>(std::move(identities));
}

// None has two meanings here: the size is not known, or it is beyond 32 bits. A total of
// 4294967296 bytes is therefore left out and not shown as 0.
std::optional<std::uint32_t> blocker_source_bytes(std::optional<std::uint64_t> total) {
  return total ? narrow_count(*total) : std::nullopt;
}

// ---- Site controls ------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(BlockerSiteContext) {
  using T = BlockerSiteContext;
  // The page sends this record back with an action, and the action checks compare it whole. A
  // change of profile, tab, site or revision is thus enough to make an action prepared earlier
  // stale.
  static const auto& decl = json::record<T>(modules::kLib, "BlockerSiteContext")
                                .field("profile", &T::profile, json::required)
                                .field("tab", &T::tab, json::required)
                                .field("site", &T::site, json::required)
                                .field("revision", &T::revision, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BlockerSiteView) {
  using T = BlockerSiteView;
  static const auto& decl = json::record<T>(modules::kLib, "BlockerSiteView")
                                .field("context", &T::context, json::required)
                                .field("paused", &T::paused, json::required)
                                .field("private_session", &T::private_session, json::required)
                                .field("ready", &T::ready, json::required)
                                .field("busy", &T::busy, json::required)
                                .field("hides", &T::hides, json::required)
                                .build();
  return decl;
}

// ---- Status -------------------------------------------------------------------------------------------------------

BlockerStatusView::BlockerStatusView() = default;
// A copy shares the diagnostics with its source and only raises their reference counts. That is
// sound because the records are held as const: an update has to put a new record in place and
// cannot alter the one another copy still reads.
BlockerStatusView::BlockerStatusView(const BlockerStatusView&) = default;
// Declaring the destructor suppresses the implicit moves, so they have to be named; otherwise a
// move would quietly become a copy. Being noexcept also lets a growing `std::vector` move its
// entries.
BlockerStatusView::BlockerStatusView(BlockerStatusView&&) noexcept = default;
BlockerStatusView& BlockerStatusView::operator=(const BlockerStatusView&) = default;
BlockerStatusView& BlockerStatusView::operator=(BlockerStatusView&&) noexcept = default;
BlockerStatusView::~BlockerStatusView() = default;

namespace {
// Shared diagnostics are equal when they hold equal records, wherever they live.
template <class T>
bool same_shared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // The first test covers the same record and two nulls. The second dereferences only when both
  // are set, so one null against a record is unequal.
  return a == b || (a && b && *a == *b);
}
}  // namespace

// Written out because a defaulted comparison would compare the shared records by address, and two
// equal statuses built separately would then differ. The price is that a new member must be added
// by hand, or a change in it goes unnoticed by whoever compares statuses.
bool operator==(const BlockerStatusView& a, const BlockerStatusView& b) {
  // The projection revision takes part, so two statuses that agree in all else but carry different
  // revisions are unequal.
  return a.site == b.site && a.projection_revision == b.projection_revision && a.protection == b.protection &&
         a.phase == b.phase && a.preference == b.preference && a.config_revision == b.config_revision &&
         a.desired_enabled == b.desired_enabled && a.applied_enabled == b.applied_enabled &&
         a.desired_generation == b.desired_generation && a.retained_generation == b.retained_generation &&
         a.failure == b.failure && a.retryable == b.retryable && a.retries_remaining == b.retries_remaining &&
         same_shared(a.applied_coverage, b.applied_coverage) &&
         same_shared(a.runtime_diagnostics, b.runtime_diagnostics) && a.source_phase == b.source_phase &&
         a.source_failure == b.source_failure && a.source_package_revision == b.source_package_revision &&
         a.source_installed_revision == b.source_installed_revision &&
         a.source_package_provenance == b.source_package_provenance &&
         a.source_installed_provenance == b.source_installed_provenance &&
         same_shared(a.source_identities, b.source_identities) &&
         a.source_package_created_unix == b.source_package_created_unix &&
         a.source_package_expires_unix == b.source_package_expires_unix &&
         a.source_package_stale == b.source_package_stale && a.source_refresh_due == b.source_refresh_due &&
         a.source_count == b.source_count && a.source_bytes == b.source_bytes &&
         a.source_activation_pending == b.source_activation_pending &&
         a.source_material_repair_pending == b.source_material_repair_pending &&
         a.source_material_repair_retry_pending == b.source_material_repair_retry_pending &&
         a.source_repair_retry_pending == b.source_repair_retry_pending &&
         a.source_last_refresh_attempt_unix == b.source_last_refresh_attempt_unix &&
         a.source_refresh_operation == b.source_refresh_operation && a.can_enable == b.can_enable &&
         a.can_refresh_sources == b.can_refresh_sources;
}

// A new member of the status has to be added both here and in the equality above, and in
// `blocker_status_check` when it depends on another member. The shared diagnostics use the same
// null form as the optional members, with a null pointer as their none.
NOMVEL_JSON_TYPE(BlockerStatusView) {
  using T = BlockerStatusView;
  static const auto& decl =
      json::record<T>(modules::kLib, "BlockerStatusView",
                      " Front-end projection of the content blocker of the focused profile. Large or rarely\n needed "
                      "diagnostics are held by reference so that the projection entries queued on\n the shell's hot "
                      "path stay small.")
          .field("site", &T::site, json::null_when_none)
          .field("projection_revision", &T::projection_revision, json::required)
          .field("protection", &T::protection, json::required)
          .field("phase", &T::phase, json::required)
          .field("preference", &T::preference, json::required)
          .field("config_revision", &T::config_revision, json::null_when_none)
          .field("desired_enabled", &T::desired_enabled, json::null_when_none)
          .field("applied_enabled", &T::applied_enabled, json::null_when_none)
          .field("desired_generation", &T::desired_generation, json::null_when_none)
          .field("retained_generation", &T::retained_generation, json::null_when_none)
          .field("failure", &T::failure, json::null_when_none)
          .field("retryable", &T::retryable, json::required)
          .field("retries_remaining", &T::retries_remaining, json::required)
          .field("applied_coverage", &T::applied_coverage, json::null_when_none)
          .field("runtime_diagnostics", &T::runtime_diagnostics, json::null_when_none)
          .field("source_phase", &T::source_phase, json::required)
          .field("source_failure", &T::source_failure, json::null_when_none)
          .field("source_package_revision", &T::source_package_revision, json::null_when_none)
          .field("source_installed_revision", &T::source_installed_revision, json::null_when_none)
          .field("source_package_provenance", &T::source_package_provenance, json::null_when_none)
          .field("source_installed_provenance", &T::source_installed_provenance, json::null_when_none)
          .field("source_identities", &T::source_identities, json::null_when_none)
          .field("source_package_created_unix", &T::source_package_created_unix, json::null_when_none)
          .field("source_package_expires_unix", &T::source_package_expires_unix, json::null_when_none)
          .field("source_package_stale", &T::source_package_stale, json::null_when_none)
          .field("source_refresh_due", &T::source_refresh_due, json::required)
          .field("source_count", &T::source_count, json::null_when_none)
          .field("source_bytes", &T::source_bytes, json::null_when_none)
          .field("source_activation_pending", &T::source_activation_pending, json::required)
          .field("source_material_repair_pending", &T::source_material_repair_pending, json::required)
          .field("source_material_repair_retry_pending", &T::source_material_repair_retry_pending, json::required)
          .field("source_repair_retry_pending", &T::source_repair_retry_pending, json::required)
          .field("source_last_refresh_attempt_unix", &T::source_last_refresh_attempt_unix, json::null_when_none)
          .field("source_refresh_operation", &T::source_refresh_operation, json::null_when_none)
          .field("can_enable", &T::can_enable, json::required)
          .field("can_refresh_sources", &T::can_refresh_sources, json::required)
          .build();
  return decl;
}

// Gives the status to show before there is anything to project. The revision is a required text,
// so it takes the constant reserved for "no projection", while the other members keep the defaults
// of the struct.
BlockerStatusView empty_blocker_status() {
  BlockerStatusView view;
  view.projection_revision = std::string(kNoProjectionRevision);
  return view;
}

// Looks for contradictions between members and gives the first one found, or none when the status
// is coherent. The order of the tests decides the answer for a status that breaks several rules,
// and nothing in the status is corrected.
std::optional<BlockerStatusRule> blocker_status_check(const BlockerStatusView& v) {
  using R = BlockerStatusRule;
  // Comparing the optional with `true` rejects both false and none, so protection may be called
  // active only when blocking is known to be applied.
  if (v.protection == BlockerProtection::Active && v.applied_enabled != true) return R::ActiveWithoutBlockingGeneration;
  // An example: `Reconciling` together with `Degraded` is refused here, whereas `Reconciling`
  // together with `Unavailable` goes on to the next rule.
  if ((v.preference == BlockerPreferenceState::Reconciling || v.preference == BlockerPreferenceState::Unavailable) &&
      v.protection != BlockerProtection::Unavailable) {
    return R::PreferenceNotAuthoritative;
  }
  // The rules bind only a status that claims to be retryable. One that does not may hold a failure
  // of a retryable kind with retries left and still pass.
  if (v.retryable) {
    // Must come before the next test, which reads the failure through the optional: a missing
    // failure is turned away here.
    if (v.phase != BlockerPhase::Failed || !v.failure) return R::RetryableOutsideFailed;
    if (!blocker_failure_may_retry(*v.failure)) return R::RetryableFailureKind;
    if (v.retries_remaining == 0) return R::RetryableWithoutRetries;
  }
  // Enabling needs a package that is also the installed one. Package revision 5 beside installed
  // revision 4 refuses `can_enable`, as does either of them missing; testing for presence first
  // keeps the comparison from reading an empty optional.
  if (v.can_enable &&
      (!v.source_package_revision || !v.source_installed_revision ||
       *v.source_package_revision != *v.source_installed_revision)) {
    return R::EnableWithoutInstalledPackage;
  }
  if (v.source_failure && v.source_phase != BlockerSourcePhase::Failed) return R::SourceFailureOutsideFailed;
  // Compares the optionals themselves, so a generation on one side and none on the other is
  // refused, while none on both sides counts as agreement.
  if (v.phase == BlockerPhase::Ready && v.retained_generation != v.desired_generation) {
    return R::ReadyWithOtherRetainedGeneration;
  }
  return std::nullopt;
}

// ---- Site and picker actions --------------------------------------------------------------------------------------

namespace {
// The digits of a 256-bit value, four bits to each; shorter or longer text is refused by the
// action check.
constexpr std::size_t kSelectionIdentityDigits = 64;
// The digits of a 64-bit value with its leading zeros kept, so that one identifier has one
// spelling and can be compared as text.
constexpr std::size_t kHideIdDigits = 16;
}  // namespace

// Accepts the fixed hexadecimal form of a session number other than zero: "000000000000001f"
// stands for 31 and passes, while sixteen zeros parse but are refused. Zero is the number that
// `picker_session_token` gives no token for.
bool is_picker_session_token(std::string_view text) {
  const auto value = fixed_hex64_value(text);
  return value && *value != 0;
}

// The counterpart of `is_picker_session_token`: zero is turned away before it is formatted, so no
// token is handed out that the check would later refuse.
std::optional<std::string> picker_session_token(std::uint64_t session) {
  if (session == 0) return std::nullopt;
  return operation_id_text(session);
}

// Only a stale context is a matter of scope, where the action may have been right for the page it
// was made on. The other refusals, and any added later without a change here, are reported as
// invalid input.
OperationReason blocker_action_refusal_reason(BlockerActionRefusal refusal) {
  return refusal == BlockerActionRefusal::StaleContext ? OperationReason::InvalidScope : OperationReason::InvalidInput;
}

// Tests the context first, then the form of the identifiers, then whether the hide exists. A stale
// action is therefore reported as stale even when its identifiers are malformed too. Nothing is
// changed here; success only means that the action may go ahead.
std::expected<void, BlockerActionRefusal> blocker_site_action_check(const BlockerSiteContext& echoed,
                                                                    const BlockerSiteAction& action,
                                                                    const std::optional<BlockerSiteContext>& current,
                                                                    std::span<const PersonalHideView> hides) {
  using R = BlockerActionRefusal;
  // With no current context there is nothing an action could apply to, so it is stale as well. The
  // test for presence has to stand before the dereference.
  if (!current || echoed != *current) return std::unexpected(R::StaleContext);
  // Separates a malformed identifier from an unknown one. "ab" is too short and gives
  // `InvalidHideId`; "00000000000000ab" has the right form and gives `UnknownHide` unless `hides`
  // holds exactly that text.
  const auto known_hide = [&](const std::string& id) -> std::expected<void, R> {
    if (!core::is_fixed_lower_hex(id, kHideIdDigits)) return std::unexpected(R::InvalidHideId);
    const bool saved = std::ranges::any_of(hides, [&](const PersonalHideView& h) { return h.id == id; });
    if (!saved) return std::unexpected(R::UnknownHide);
    return {};
  };
  // Only the form of the two texts is settled here. This function is given no picker state, so
  // whether the session is still open and the selection still current is for the caller to decide.
  if (const auto* save = std::get_if<blocker_site_action::SaveSelection>(&action)) {
    if (!is_picker_session_token(save->session)) return std::unexpected(R::InvalidSession);
    if (!core::is_fixed_lower_hex(save->selection, kSelectionIdentityDigits)) {
      return std::unexpected(R::InvalidSelection);
    }
  } else if (const auto* set = std::get_if<blocker_site_action::SetHideEnabled>(&action)) {
    return known_hide(set->id);
  } else if (const auto* remove = std::get_if<blocker_site_action::RemoveHide>(&action)) {
    return known_hide(remove->id);
  }
  // An action that none of the branches names passes once its context matches. A new action that
  // carries an identifier therefore needs a branch of its own.
  return {};
}

// Applies the same staleness rule as `blocker_site_action_check`, and then checks the token of
// those actions that carry one.
std::expected<void, BlockerActionRefusal> blocker_picker_action_check(const BlockerSiteContext& echoed,
                                                                      const BlockerPickerAction& action,
                                                                      const std::optional<BlockerSiteContext>& current) {
  if (!current || echoed != *current) return std::unexpected(BlockerActionRefusal::StaleContext);
  const bool token_ok = std::visit(
      [](const auto& a) {
        // Decided at compile time for each alternative of the variant: one without a `session`
        // member has no token to check and passes. A new alternative is covered without a change
        // here as long as its token is called `session`.
        if constexpr (requires { a.session; }) {
          return is_picker_session_token(a.session);
        } else {
          return true;
        }
      },
      action);
  if (!token_ok) return std::unexpected(BlockerActionRefusal::InvalidSession);
  return {};
}

// ---- Picker -------------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(BlockerSelectionView) {
  using T = BlockerSelectionView;
  static const auto& decl = json::record<T>(modules::kLib, "BlockerSelectionView")
                                .field("identity", &T::identity, json::required)
                                .field("label", &T::label, json::required)
                                .field("count", &T::count, json::required)
                                .field("positional", &T::positional, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BlockerPickerView) {
  using T = BlockerPickerView;
  // The text on the session describes the form that `is_picker_session_token` accepts, so the two
  // have to change together. The selection is null while nothing is selected, which leaves the
  // session itself valid.
  static const auto& decl = json::record<T>(modules::kLib, "BlockerPickerView")
                                .field("session", &T::session, json::required,
                                       " 16 lower-case hexadecimal digits, not all zeros.")
                                .field("active", &T::active, json::required)
                                .field("selection", &T::selection, json::null_when_none)
                                .build();
  return decl;
}

// ---- Statistics ---------------------------------------------------------------------------------------------------

namespace {

// A count written as a JSON integer the front-end reads exactly: one beyond 2^53 - 1 is written as 2^53 - 1, since a
// larger number would reach the front-end rounded.
struct ExactCountCodec {
  // Reading is given the same upper bound that writing caps to, so whatever `write` produces lies
  // within the range `read` asks for.
  static bool read(json::Reader& r, std::uint64_t& v) { return r.read_unsigned(v, kMaxExactFrontEndInteger, "u64"); }
  // The cap loses the true count by design: 9007199254740992 is written as 9007199254740991. A
  // count at the cap therefore means "at least this many".
  static void write(json::Writer& w, std::uint64_t v) { w.unsigned_integer(std::min(v, kMaxExactFrontEndInteger)); }
  static json::TypeRef describe(json::Registry&) { return json::TypeRef::primitive("u64"); }
};

// Applies the count codec to each element, so a single huge day is capped without touching its
// neighbours. An empty list is read and written as an empty array.
struct ExactCountListCodec {
  static bool read(json::Reader& r, std::vector<std::uint64_t>& v) {
    // Drops what the caller's vector held before, since the elements are appended and would
    // otherwise follow the old ones.
    v.clear();
    if (!r.begin_array("a sequence")) return false;
    for (bool first = true;; first = false) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::End) break;
      // The element is appended first and read in place, so a failed read leaves a zero or partial
      // entry behind. Clearing the vector makes failure leave an empty list and never the first
      // part of one.
      if (step == json::Reader::Step::Fail || !ExactCountCodec::read(r, v.emplace_back())) {
        v.clear();
        return false;
      }
    }
    // Comes only after the end of the array was seen; the failure paths return without it.
    r.leave();
    return true;
  }
  static void write(json::Writer& w, const std::vector<std::uint64_t>& v) {
    w.begin_array();
    for (const std::uint64_t count : v) ExactCountCodec::write(w, count);
    w.end_array();
  }
  static json::TypeRef describe(json::Registry& reg) { return reg.list_of(json::TypeRef::primitive("u64")); }
};

}  // namespace

NOMVEL_JSON_TYPE(BlockerStatsView) {
  using T = BlockerStatsView;
  // The codec describes itself as u64, but the front-end holds these counts as doubles, so the
  // overrides below declare f64 instead. The cap at 2^53 - 1 is what keeps that type exact. Each
  // `type_override` and `json_key` follows the field it is meant for, so the order of the chain
  // matters.
  static const auto f64 = json::TypeRef::primitive("f64");
  static const auto& decl =
      json::record<T>(modules::kLib, "BlockerStatsView",
                      " Blocking statistics of one profile. Counts are JSON integers within the front-end's\n exact "
                      "range; a larger count is written as 2^53 - 1.")
          .codec_field<ExactCountCodec>("today", &T::today, json::required)
          .type_override(f64)
          .codec_field<ExactCountCodec>("last_7_days", &T::last_7_days, json::required)
          .json_key("last7Days")
          .type_override(f64)
          .codec_field<ExactCountListCodec>("days", &T::days, json::required)
          .type_override(json::TypeRef::list(f64))
          .build();
  return decl;
}

}  // namespace nomvel::ipc
