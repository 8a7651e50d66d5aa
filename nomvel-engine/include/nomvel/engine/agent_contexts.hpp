#pragma once
// The UI thread's agent contexts: the browsing contexts the agent runtime drives, each a WebView2 view of its own in
// a chosen profile, kept in the host's agent table (at most 8) and reached by the agent side only through its port.
// Construction builds the view under a native-resource lease (class 5 while it is built, class 3 while the entry
// lives, class 2 while native cleanup is still owed), settles the construction operation against its closed contract,
// and retirement takes every pending operation, filter, runtime and debt down with an exact account of what failed.
// Everything here runs inside the host queue: nothing is locked.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/engine/agent_action_channel.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/agent_gate_cell.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class Environment;
class WebView;
}

namespace nomvel::engine {

class ExitObserverHost;

// The one-byte refusal codes handed to `close_agent_operation`, and the accepted answer.
inline constexpr std::uint8_t kAgentUnsupported = 0;
inline constexpr std::uint8_t kAgentBusy = 1;
inline constexpr std::uint8_t kAgentProfileUnfit = 2;
inline constexpr std::uint8_t kAgentBootstrapBusy = 3;
inline constexpr std::uint8_t kAgentOccupied = 5;
inline constexpr std::uint8_t kAgentNativeFailure = 6;
inline constexpr std::uint8_t kAgentEndedCleanly = 7;
inline constexpr std::uint8_t kAgentStale = 9;
inline constexpr std::uint8_t kAgentAccepted = 11;

inline constexpr std::size_t kAgentTableCapacity = 8;
inline constexpr std::uint64_t kAgentConstructionAllowanceMs = 5'000;

// The outcome bits of `retire_agent_entry`.
inline constexpr std::uint32_t kAgentGateRetired = 1u << 0;
inline constexpr std::uint32_t kAgentFilterRemoved = 1u << 8;
inline constexpr std::uint32_t kAgentRuntimeRetired = 1u << 16;
inline constexpr std::uint32_t kAgentNoCleanupOwed = 1u << 24;
inline constexpr std::uint32_t kAgentRetiredCompletely =
    kAgentGateRetired | kAgentFilterRemoved | kAgentRuntimeRetired | kAgentNoCleanupOwed;

// A shared callback or transfer cell's state byte once cancelled.
inline constexpr std::uint8_t kAgentCellCancelled = 4;

inline constexpr std::string_view kAgentAccountingFailedText = "Windows agent native resource accounting failed";
inline constexpr std::string_view kAgentLeaseLostText = "Windows agent construction lost its native resource lease";
inline constexpr std::string_view kAgentReclassifiedLeaseLostText =
    "Windows agent construction lost its reclassified resource lease";
inline constexpr std::string_view kAgentIdentityOccupiedText =
    "Windows agent-context identity became occupied during native construction";
inline constexpr std::string_view kAgentContractViolationText =
    "Windows agent construction settlement violated its closed contract";
inline constexpr std::string_view kAgentCookieTerminalText =
    "Windows agent context retired before its cookie transfer terminal";
inline constexpr std::string_view kAgentGateLostText = "Windows agent teardown lost its exact native navigation gate";
inline constexpr std::string_view kAgentRuntimeNotRetiredText = "Windows agent semantic runtime did not retire exactly";
inline constexpr std::string_view kAgentCleanupDebtText =
    "Windows agent cleanup debt exceeded native resource accounting";
inline constexpr std::string_view kUnpublishedRuntimeNotRetiredText =
    "unpublished Windows agent semantic runtime did not retire exactly";

// ---- Lifecycle stamps ------------------------------------------------------------------------------------------------

// Copied by value and compared field by field. c3 (`counters[2]`) is an owner word compared for equality only.
struct AgentLifecycleStamp {
  ViewKey identity;
  std::array<ViewKey, 2> generation{};
  std::uint8_t mode = 0;
  std::array<std::uint64_t, 5> counters{};
  friend bool operator==(const AgentLifecycleStamp&, const AgentLifecycleStamp&) = default;
};

// A stamp stored with an operation.
struct StoredAgentStamp {
  AgentLifecycleStamp stamp;
  std::uint64_t owner = 0;
  std::uint8_t tag = 0;
  friend bool operator==(const StoredAgentStamp&, const StoredAgentStamp&) = default;
};

// c1, c2, c4 and c5 each exactly one more; a stored counter at the maximum fails.
bool stamp_follows_by_one(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next);
// Each exactly two more; a stored counter at the maximum or one below fails.
bool stamp_follows_by_two(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next);
// c1 equal, c2 and c4 one more, c5 equal.
bool navigation_stamp_follows(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next);

// ---- The entry ----------------------------------------------------------------------------------------------------

// The agent view's native record.
struct AgentNativeContext {
  std::uint8_t native_kind = 0;  // 0 to 7
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  // The web-view layer's record that owns the view's container; none when the builder keeps it itself.
  std::shared_ptr<void> host_record;
  std::uint8_t runtime_state = 0;  // kSemanticRuntimeRetired once retired
  std::shared_ptr<NavigationGate> navigation_gate = std::make_shared<NavigationGate>();
  // The gate the agent operations open, retire and own callbacks through; shared with the view's native callbacks.
  std::shared_ptr<AgentGateCell> gate_cell = std::make_shared<AgentGateCell>();
  std::string location;
  // Which semantic request the page may run, and the page's semantic document; activated with the built view.
  std::shared_ptr<AgentCdpChannel> action_channel = std::make_shared<AgentCdpChannel>();
};

using AgentStateCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// A pending navigation or recovery: the operation it answers, with its gate and target, the stamp record it was
// admitted with, its timeout and the cell its native completion and a synchronous failure race for.
struct AgentPendingNavigation {
  SharedAgentOperation operation;
  std::shared_ptr<NavigationGate> gate;
  std::string target;
  StoredAgentStamp record{};
  std::optional<NativeTimerHandle> timer{};
  AgentStateCell callback_cell = std::make_shared<std::atomic<std::uint8_t>>(0);
};

struct AgentPendingSuspend {
  SharedAgentOperation operation;
  AgentStateCell callback_cell = std::make_shared<std::atomic<std::uint8_t>>(0);
  StoredAgentStamp record{};
  std::optional<NativeTimerHandle> timer{};
};

// What the agent runtime hears of a context besides operation answers: state notices (a replacement's among them)
// through the result slot, and failures carrying a 14-word stamp through the failure slot.
struct AgentStateNotice {
  ViewKey identity;
  AgentLifecycleStamp stamp;
  std::string location;  // empty: no location (such a notice is never posted)
  bool replacement = false;
  friend bool operator==(const AgentStateNotice&, const AgentStateNotice&) = default;
};
inline constexpr std::uint8_t kAgentPortFailureWithStamp = 4;
struct AgentPortFailure {
  std::uint8_t kind = kAgentPortFailureWithStamp;
  std::array<std::uint64_t, 14> words{};
  friend bool operator==(const AgentPortFailure&, const AgentPortFailure&) = default;
};
struct AgentRuntimeSink {
  std::function<void(const AgentStateNotice&)> result;
  std::function<void(const AgentPortFailure&)> failure;
};

inline constexpr std::uint8_t kAgentActive = 3;
inline constexpr std::uint8_t kAgentSuspended = 4;
inline constexpr std::uint8_t kAgentSuspending = 5;

struct AgentLifecycle {
  std::uint8_t state = kAgentActive;
  std::optional<AgentLifecycleStamp> suspend_stamp;  // with `kAgentSuspending`
};

inline constexpr std::uint8_t kAgentCapabilityNavigate = 1u << 0;
inline constexpr std::uint8_t kAgentCapabilitySuspend = 1u << 4;
inline constexpr std::uint8_t kAgentCapabilityRecover = 1u << 5;

struct AgentEntryFlags {
  bool identity_occupied = false;
  bool renderer_lost = false;
  bool renderer_loss_delivered = false;
  bool renderer_loss_deferred = false;
  bool replacement_pending = false;
  bool cookie_failed = false;  // the last cookie transfer into the context failed
  bool browser_exited = false;  // the view's browser ended: its page is lost for good, no recovery is tried
};

struct AgentContextEntry {
  ViewKey identity;
  ViewKey profile;
  AgentNativeContext native;
  std::optional<AgentPendingNavigation> pending_navigation;
  std::optional<AgentPendingNavigation> pending_recovery;
  std::optional<AgentPendingSuspend> pending_suspend;
  AgentLifecycle lifecycle;
  AgentStateCell cookie_transfer;  // none: no transfer
  std::uint64_t cookie_transfer_id = 0;  // the identity of the transfer running into the context; 0: none
  ViewKey cookie_source_profile;         // the profile that transfer copies from
  HeldReservation lease;
  EngineFailureCallback fault_reporter;
  std::optional<NativeFilterRegistration> content_filter;
  std::string pending_location;
  std::shared_ptr<void> cookie_callback;  // the owner of an awaited cookie-transfer terminal
  std::uint8_t capabilities = kAgentCapabilityNavigate | kAgentCapabilitySuspend | kAgentCapabilityRecover;
  AgentEntryFlags flags;
  AgentLifecycleStamp admitted_stamp;
  AgentLifecycleStamp native_stamp;
  std::optional<AgentLifecycleStamp> pending_suspend_stamp;
  std::optional<StoredAgentStamp> parked_suspend;
  AgentPortHandle answer_sink;
  AgentRuntimeSink runtime_sink;
  std::uint64_t owner = 0;
  std::uint16_t setting_wide = 0;
  std::uint8_t setting_narrow = 0;
  bool debt_settled = false;
};

// ---- The host's neighbours ------------------------------------------------------------------------------------------

// What the agent views need of the web-view host layer, the page runtime and the extension runtime.
class AgentNative {
 public:
  virtual ~AgentNative() = default;
  virtual bool has_native_profile(const ViewKey& profile) = 0;
  virtual std::expected<void, BootstrapRefusal> run_native_extension_bootstrap(const ViewKey& profile,
                                                                               std::uint64_t deadline_ms,
                                                                               const std::string& data_path,
                                                                               bool admit, bool keep) = 0;
  virtual std::shared_ptr<platform::webview2::Environment> profile_environment(const ViewKey& profile) = 0;
  // The id of the browser process that serves the environment; 0 when it cannot tell.
  virtual std::uint32_t environment_browser_process(platform::webview2::Environment& environment) = 0;
  // The native context, or the refusal's kind byte.
  virtual std::expected<AgentNativeContext, std::uint8_t> build_agent_view(
      const NativeReservation& lease, const std::shared_ptr<platform::webview2::Environment>& environment,
      const std::string& data_path, std::uint64_t deadline_ms, std::uint8_t persistence,
      const std::string& view_name) = 0;
  virtual std::expected<std::uint32_t, std::string> read_controller_process(AgentNativeContext& context) = 0;
  // A failure answers its kind; 4 when a previous registration could not be retired exactly.
  virtual std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      AgentNativeContext& context) = 0;
  // `kFiltersRemoved` only when every removal succeeded.
  virtual std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) = 0;
  virtual void report_registration_retirement_failure() = 0;
  virtual bool retire_semantic_runtime(AgentNativeContext& context) = 0;
  // 2 unavailable, 1 idle, 0 busy with a request.
  virtual std::uint8_t semantic_runtime_readiness(const AgentNativeContext& context) = 0;
  virtual std::optional<CleanupIncident> take_cleanup_debt(AgentNativeContext& context) = 0;
  virtual void close_lifecycle_gate(AgentNativeContext& context) = 0;
  // Retires the pending navigation's (or recovery's) gate exactly.
  virtual bool retire_navigation_exactly(AgentNativeContext& context, const AgentPendingNavigation& pending) = 0;
  virtual bool retire_recovery_exactly(AgentNativeContext& context, const AgentPendingNavigation& pending) = 0;
};

struct AgentConstructionRequest {
  std::uint64_t first_word = 0;
  std::uint8_t marker = 0;
  ViewKey identity;
  ViewKey profile;
  std::uint8_t persistence = 0;  // 0 persistent, 1 private
  std::uint8_t mode_tag = 0;
  AgentLifecycleStamp stamp;
  std::uint64_t owner = 0;
  std::uint16_t setting_wide = 0;
  std::uint8_t setting_narrow = 0;
  // Where the context's owner hears of it besides its operations' answers: its state notices and its losses.
  AgentRuntimeSink runtime_sink;
};

// The engine host's set of profiles closed to new native work on behalf of an agent.
using ProfileAvoidSet = std::unordered_set<ViewKey, ViewKeyHash>;

// The host as agent contexts see it: the view-construction tables (ledger, block sets, data roots, pending
// constructions, failed and torn-down flags) with their services, and the tables of its own.
struct AgentHost {
  AgentHost(ViewConstructionTables& tables, ViewConstructionServices& services, AgentNative& native,
            EngineFailureCallback fault_reporter)
      : tables(tables), services(services), native(native), fault_reporter(std::move(fault_reporter)) {}

  ViewConstructionTables& tables;
  ViewConstructionServices& services;
  AgentNative& native;
  EngineFailureCallback fault_reporter;
  std::unordered_map<ViewKey, AgentContextEntry, ViewKeyHash> agents;
  std::unordered_set<ViewKey, ViewKeyHash> admitted_cookie_requests;
  std::unordered_set<ViewKey, ViewKeyHash> retiring_profiles;
  // Profiles that new native work avoids: a cookie transfer, a Work-resource cookie copy and an agent view are not
  // started for them.
  ProfileAvoidSet pending_profile_operations;
  // The engine's teardown-debt list: native cleanup still running, with the lease that keeps it counted.
  std::vector<PendingTeardown> teardown_debts;
  std::function<EngineClockReading()> engine_now = engine_clock_now_ms;
  // The rest of the engine host as the exit check asks it; without it a construction never waits for a previous
  // browser of its profile to be proven gone.
  ExitObserverHost* exit_observer = nullptr;
};

// Sets the host's failed flag and reports the text.
void report_host_fault(AgentHost& host, std::string_view text);

// ---- Construction --------------------------------------------------------------------------------------------------

// The native kind byte, or the refusal code; a refusal drops `answer_sink` and leaves no entry, lease or filter.
std::expected<std::uint8_t, std::uint8_t> construct_agent_context(AgentHost& host,
                                                                  const AgentConstructionRequest& request,
                                                                  AgentPortHandle answer_sink);

// The part of the construction request the answer carries back.
struct AgentConstructionTail {
  std::uint8_t mode_tag = 0;
  bool answered = false;
  std::array<std::uint8_t, 127> bytes{};
};

// The mode tag a native kind requires: 0 for kinds 0, 1, 2 and 7, 1 for 3 and 4, 2 for 5 and 6.
std::uint8_t agent_mode_tag_of(std::uint8_t native_kind);

// Answers the construction operation (result kind 0) with the refused flag and the code or native kind; a contract
// violation is reported and closes it with 6. True when the operation took the answer.
bool settle_agent_construction(AgentHost& host, WindowsAgentOperation& operation, AgentConstructionTail& tail,
                               bool refused, std::uint8_t code);

// ---- Retirement ----------------------------------------------------------------------------------------------------

std::uint32_t retire_agent_entry(AgentHost& host, AgentContextEntry& entry, std::uint8_t code);
// True only with all four bits; the first missing bit is reported as a host fault.
bool report_agent_retirement(AgentHost& host, std::uint32_t outcome);
// Takes every entry `which` selects (none: every entry) out of the agent table, then retires each with `code` and
// reports its outcome; true when every retirement was complete.
bool retire_agent_entries(AgentHost& host, std::uint8_t code,
                          const std::function<bool(const AgentContextEntry&)>& which = {});
void retire_unpublished_agent(AgentHost& host, const ViewKey& profile, AgentNativeContext& context,
                              HeldReservation lease);
// True when no native cleanup was owed; once per entry (a second call answers false).
bool settle_agent_cleanup_debt(AgentHost& host, AgentContextEntry& entry);
bool agent_identity_in_use(const AgentHost& host, const ViewKey& identity);

// What a request recorded of the view it was made for, and the view as it is now.
struct AgentViewMark {
  std::uint64_t committed_document = 0;
  std::uint64_t liveness_epoch = 0;
  std::uint64_t target_generation = 0;
  friend bool operator==(const AgentViewMark&, const AgentViewMark&) = default;
};
struct AgentViewRecord {
  ViewLiveFlag event_target;
  AgentViewMark current;
};
// True while the view's event target is live and its document, liveness epoch and target generation are the ones
// recorded with the request.
bool view_still_current(const AgentViewRecord& view, const AgentViewMark& recorded);
// 0, 1 or 2, for the agent-operation task's admission count.
std::uint8_t classify_agent_load(AgentHost& host, const AgentContextEntry& entry);

}  // namespace nomvel::engine
