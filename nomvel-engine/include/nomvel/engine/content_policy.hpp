#pragma once
// Replacing a profile's content policy on its WebView2 views as one transaction on the UI thread: a new native
// registration is prepared for every view of the profile, and only when all of them could be prepared are they
// swapped in, each view's exact previous registration retired. A preparation that fails rolls back what was
// prepared, so a failed replacement leaves the profile exactly on its previous policy. A retirement that fails cannot
// be rolled back: it leaves cleanup debt, because a native filter that should be gone may still act on pages.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::core::blocker {
struct CompiledCosmetics;
}

namespace nomvel::engine {

inline constexpr std::uint8_t kPolicyOutcomeDone = 6;
inline constexpr std::uint8_t kPolicyOutcomeViewNotReady = 3;
inline constexpr std::uint8_t kPolicyOutcomeUnknownNativeState = 4;
// What `remove_view_filters` answers when the registration is gone.
inline constexpr std::uint8_t kFiltersRemoved = 6;
inline constexpr std::uint8_t kReplacementApply = 0;
inline constexpr std::uint8_t kReplacementNone = 2;
inline constexpr std::uint8_t kHadPolicyBefore = 1;
inline constexpr std::uint8_t kHadNoPolicyBefore = 2;
inline constexpr std::string_view kRetirementFailedLine =
    "content blocker: exact native registration retirement failed";
inline constexpr std::string_view kRetirementFailedText =
    "content-policy replacement could not retire its exact previous native registration";
static_assert(kRetirementFailedText.size() == 82);

struct RequestPolicy;

// A compiled filter set; two are the same when their identity digests are equal. `requests` are the rule engines
// that decide the profile's requests under it (none: the set blocks nothing); `hide_rules` the cosmetic side its
// documents' hide sheets come from (none: it hides nothing).
struct ContentFilterSet {
  std::string digest;
  std::shared_ptr<const RequestPolicy> requests{};
  std::shared_ptr<const core::blocker::CompiledCosmetics> hide_rules{};
  // The page script of the lists' scriptlet rules (`compile_scriptlet_program`); none without one.
  std::shared_ptr<const std::string> scriptlets{};
};
using SharedFilterSet = std::shared_ptr<const ContentFilterSet>;

struct ContentFilterRegistration;

// One view's request filters and handler for one filter set, as the native side installed them.
struct NativeFilterRegistration {
  ViewKey view;
  std::uint64_t id = 0;
  // The installed registration itself, which its retirement takes off; none where the native side keeps it.
  std::shared_ptr<ContentFilterRegistration> filters{};
  friend bool operator==(const NativeFilterRegistration&, const NativeFilterRegistration&) = default;
};

// Retires the registration's filters; 6 only when everything came off (also for a registration without filters).
std::uint8_t retire_filter_registration(const NativeFilterRegistration& registration);

// The content blocker's native side and the host's services the transaction calls.
class ContentPolicyNative {
 public:
  virtual ~ContentPolicyNative() = default;
  // A failure answers its code.
  virtual std::expected<NativeFilterRegistration, std::uint8_t> install_view_content_filter(
      ViewKey view, const ContentFilterSet& filters) = 0;
  // The filter state of a popup or work-resource view.
  virtual std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      ViewKey view, const ContentFilterSet& filters) = 0;
  // Retires exactly this registration; 6 only when every removal succeeded.
  virtual std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) = 0;
  virtual void rebind_content_protection_listener(ViewKey view) = 0;
  virtual void rebind_content_rules(ViewKey profile) = 0;
  virtual void refresh_content_styles(ViewKey profile) = 0;
  // True when the refresh finishes later: `report_rules_settled` then sends the report of `revision`.
  virtual bool refresh_scriptlets(ViewKey profile, std::uint64_t revision) = 0;
  // Closes a view and retires its exact registrations.
  virtual void retire_closing_view(ViewKey view) = 0;
  // The view's event target (none for a profile's report) and the event.
  virtual void emit_event(const ViewLiveFlag* target, EngineEvent event) = 0;
};

// A view of the host that enforces its profile's policy through its own registration slot.
struct FilteredView {
  ViewKey view;
  ViewKey profile;
  std::optional<NativeFilterRegistration> registration;
  bool content_protection_bound = false;
  ViewLiveFlag event_target;
};

struct PopupView {
  FilteredView filtered;
  bool closing = false;
  bool construction_finished = true;
  bool page_ready = true;
  bool presentation_ready = true;
};

struct WorkResourceView {
  FilteredView filtered;
  bool active = true;
};

// A replacement the driver queued.
struct InFlightReplacement {
  std::uint8_t kind = kReplacementApply;  // 2: none in flight
  SharedFilterSet filters;                // none: the request carries no filter set
  std::uint64_t generation = 0;
  std::uint8_t outcome = kPolicyOutcomeDone;  // reported when the request carries no filter set
};

// Where a profile's policy application stands: a new entry waits for its first application to be allowed, and only
// an idle entry applies a policy at once.
inline constexpr std::uint8_t kPolicyApplicationNew = 0;
inline constexpr std::uint8_t kPolicyApplicationWaiting = 1;
inline constexpr std::uint8_t kPolicyApplicationIdle = 2;

struct AwaitedPolicyReport {
  std::uint64_t generation = 0;
  bool had_policy = false;
  std::optional<std::uint64_t> previous_generation;
};

struct ProfileContentPolicy {
  SharedFilterSet current;
  std::optional<std::uint64_t> generation;       // the applied policy's revision
  std::optional<InFlightReplacement> in_flight;  // the pending policy
  std::uint8_t application = kPolicyApplicationNew;
  std::optional<std::uint64_t> applying;  // the revision last handed to the replacement
  // The report of a replacement whose scriptlet program is still reaching the views: sent when it settles.
  std::optional<AwaitedPolicyReport> awaiting_scriptlets;
};

// The boxed record of a kind-2 report.
struct ContentPolicyReport {
  std::uint8_t had_policy = kHadNoPolicyBefore;
  std::uint8_t outcome = kPolicyOutcomeDone;
  std::optional<std::uint64_t> previous_generation;
};

// ---- The per-profile native content-rule records.

// A profile's native identity: a pointer and two 128-bit values. A profile without native state has none.
struct NativeProfileIdentity {
  const void* object = nullptr;
  ViewKey first;
  ViewKey second;
};
// Shared on the UI thread only.
struct NativeProfileRecord {
  std::optional<NativeProfileIdentity> identity;
};
using SharedNativeProfile = std::shared_ptr<NativeProfileRecord>;
// A native content-rule registration handle, opaque to the engine's records.
using RuleRegistrationHandle = std::shared_ptr<const void>;

inline constexpr std::uint8_t kRulesInstalled = 0;
inline constexpr std::uint8_t kRulesReplacementPending = 2;
// The kinds of a pending rule replacement; any other kind leaves the rules as they are.
inline constexpr std::uint8_t kRuleReplacementNoRules = 0;
inline constexpr std::uint8_t kRuleReplacementRules = 1;

struct RuleRegistration {
  std::uint64_t generation = 0;
  std::array<RuleRegistrationHandle, 2> handles{};
  SharedFilterSet rules;  // only after a replacement with rules
};

struct PendingRuleReplacement {
  std::uint8_t kind = kRuleReplacementNoRules;
  SharedFilterSet rules;  // kind 1: the rule set with its rule block
  std::array<RuleRegistrationHandle, 2> handles{};
};

struct NativeProfileState {
  SharedNativeProfile record;
  std::uint64_t generation = 0;
  RuleRegistration current;
  std::uint8_t state = kRulesInstalled;
  std::shared_ptr<const PendingRuleReplacement> pending;
  std::uint64_t pending_generation = 0;
};

// A profile's published policy handles, behind its single-borrow cell.
struct ContentRuleRecord {
  std::shared_ptr<const void> policy;
  std::shared_ptr<const void> registration;
  std::set<std::string> rule_ids;
};
using SharedContentRuleRecord = std::shared_ptr<BorrowCell<ContentRuleRecord>>;

// The host's records the transaction reads and writes. `views` is in the host's order.
struct ContentPolicyHost {
  ViewKeyMap<ProfileContentPolicy> profiles;
  ViewKeySet frozen_profiles;  // profiles whose policy must stay as it is
  ViewKeySet tombstoned_profiles;  // profiles being erased: a policy for them is dropped unheard
  std::vector<FilteredView> views;
  std::optional<FilteredView> special_view;
  std::vector<PopupView> popups;
  std::vector<WorkResourceView> work_resources;
  bool cleanup_debt = false;  // set once any exact retirement failed; never cleared
  ViewKeyMap<NativeProfileState> native_profiles;
  ViewKeyMap<SharedContentRuleRecord> rule_records;
  EngineFailureCallback failure;
  ContentPolicyNative* native = nullptr;
};

enum class ReplacementEnd : std::uint8_t {
  Finished,       // handed back to the driver (reported or not)
  AwaitsScripts,  // the scriptlet refresh finishes later; the report comes then
  Kept,           // the in-flight replacement was put back unchanged
  Nothing,        // no profile state, or nothing in flight
};

ReplacementEnd replace_profile_content_policy(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation);

inline constexpr std::size_t kMaxContentPolicyProfiles = 64;
// The kind-2 outcomes of a policy the host would not take: no room for another profile, or a revision that is not
// newer than the one it would replace.
inline constexpr std::uint8_t kPolicyOutcomeNoProfileRoom = 3;
inline constexpr std::uint8_t kPolicyOutcomeNotNewer = 5;

// The host task of a profile's new content-rule policy: a tombstoned profile's is dropped without a word; one that
// finds no room (64 profiles), or is not newer than the pending, idle-applied or last applying revision, is answered
// and dropped; otherwise it becomes the profile's pending policy (a displaced pending one is answered with its
// revision). A new entry starts waiting, with one report; an idle one applies the policy now.
void apply_content_rule_policy(ContentPolicyHost& host, ViewKey profile, std::uint64_t revision,
                               SharedFilterSet policy);
// Forgets a profile whose erasure was proven: its policy entry and native rule records leave the bounded table, so a
// run that erases many profiles (each private session's) keeps room for new ones, and the profile is tombstoned for
// good, so nothing that arrives for it later (a policy, a settling replacement) brings its entry back.
void forget_erased_content_policy(ContentPolicyHost& host, ViewKey profile);
// Lets a waiting entry's first application happen: the entry becomes idle and its pending policy is applied now.
// Any other entry is left as it is.
void release_waiting_content_policy(ContentPolicyHost& host, ViewKey profile);
// What the port's content-rule policy operation carries for its host task: the profile's compiled filter set and
// the revision it was compiled as (the shell's compile ticket, which the settlement report names).
struct ContentRulePolicy {
  std::uint64_t revision = 0;
  SharedFilterSet filters;
};
// Retires each registration (and the further one), rebinding the content protection of views still bound.
bool retire_native_registrations(ContentPolicyHost& host, std::vector<NativeFilterRegistration> prepared,
                                 std::optional<NativeFilterRegistration> further);
bool retire_superseded_filter_sets(ContentPolicyHost& host, std::vector<NativeFilterRegistration> superseded);
// Re-installs a popup's filter after it was attached to its owner; a popup whose filter cannot be prepared is
// closed rather than left unfiltered.
void reinstall_view_content_filter(ContentPolicyHost& host, ViewKey view, bool lookup_profile);
// Sets `cleanup_debt` (the host's failed state), writes the line and tells the failure callback.
void report_registration_retirement_failure(ContentPolicyHost& host);

// The host's lists of the views a profile's policy replacement reaches, kept as the host creates and retires them.
// A tab's view joins `views` (a view listed before under its key leaves first, its registration retired); the warm
// spare is the special view until a tab adopts it or it is dropped; a work-resource view joins with the filter it
// was built with.
void list_policy_view(ContentPolicyHost& host, FilteredView view);
void list_special_policy_view(ContentPolicyHost& host, FilteredView view);
void list_work_resource_view(ContentPolicyHost& host, FilteredView view);
// Takes the view out of whichever list holds it and retires the registration its slot holds; false (the cleanup
// debt recorded) when that retirement did not take everything off. True for a view no list holds. With `owner`,
// only an entry listed with that event target leaves: a later view listed under the key keeps its own.
bool unlist_policy_view(ContentPolicyHost& host, ViewKey view, const ViewLiveFlag& owner = nullptr);

// What a view's event 27 carries: its policy drift (a filter or its scriptlet program not in place) with the count
// of stale filters, and the pause of blocking on its site with the count of blocked requests.
struct ViewContentState {
  bool drift = false;
  std::uint32_t stale_filters = 0;
  bool paused = false;
  std::uint64_t blocked_requests = 0;
};
// Event 27: the drift flag in flags[0] and the stale filters in `number`; the pause flag in flags[1] and the blocked
// requests, at most 4,294,967,295, in `amount`.
EngineEvent view_content_state_event(ViewKey view, const ViewContentState& state);

// Applies a profile's replaced rules to its views: the given rule set, or the current one when the rules did not
// change; the report of revision `generation` follows once the scriptlet program is in place.
void settle_profile_rules(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation,
                          std::optional<SharedFilterSet> change);
// A new reference to the profile's native record, or none.
SharedNativeProfile native_profile_of(const ContentPolicyHost& host, ViewKey profile);
// A new reference to `record` when both have the same native identity (both without native state, or both with
// equal 128-bit values); none otherwise or without a record.
SharedNativeProfile same_native_profile(const SharedNativeProfile& record, const SharedNativeProfile& other);
// Stores the profile's policy handles in its rule record (made empty on first use); false when the record is
// borrowed.
bool publish_profile_rules(ContentPolicyHost& host, ViewKey profile, std::shared_ptr<const void> policy,
                           std::shared_ptr<const void> registration);
// Installs the pending replacement and settles it; nothing unless the state is 2 and a replacement is pending.
bool commit_pending_rules(ContentPolicyHost& host, ViewKey profile);
// Sends the kind-2 report of `generation`, then commits a pending replacement.
void report_rules_settled(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation);

}  // namespace nomvel::engine
