#pragma once
// The operations on a built agent context: navigate, suspend, resume, recover, close and cancel, as the
// agent-operation task hands them over on the UI thread, and the native events of the agent view (navigation
// finished, location changed, renderer lost, suspend finished) that settle what they started. Each operation is
// admitted against the entry's state and stamps (the first failing check answers its code), at most one is pending
// per entry, and every one is answered exactly once: by its terminal, its timeout (30 s for navigation and recovery,
// 10 s for a suspend), cancellation, renderer loss or retirement, whichever comes first; later answers are dropped.
// A contradiction the host cannot settle exactly sets the host's failed flag and reports one fixed text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/agent_contexts.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kAgentNavigationRotateText =
    "Windows agent navigation could not rotate its semantic document world";
inline constexpr std::string_view kAgentNavigationGateText =
    "Windows agent navigation gate retained a contradictory operation";
inline constexpr std::string_view kAgentNavigationTerminalText =
    "Windows agent navigation terminal lost its exact gate or target";
inline constexpr std::string_view kAgentLateSuspendText =
    "Windows agent late suspend callback could not restore active state";
inline constexpr std::string_view kAgentSuspendTwiceText = "Windows agent suspend callback completed more than once";
inline constexpr std::string_view kAgentResumeContractText =
    "Windows agent resume settlement violated its closed operation contract";
inline constexpr std::string_view kAgentRecoveryRotateText =
    "Windows agent recovery could not rotate its semantic document world";
inline constexpr std::string_view kAgentRecoveryGateText =
    "Windows agent recovery gate did not retain exact renderer loss";
inline constexpr std::string_view kAgentRecoveryTerminalText =
    "Windows agent recovery terminal lost its exact gate or target";
inline constexpr std::string_view kAgentCloseContractText =
    "Windows agent close settlement violated its closed operation contract";
inline constexpr std::string_view kAgentLocationDeferText =
    "Windows agent location callback could not defer across lifecycle work";
inline constexpr std::string_view kAgentLocationEscapedText =
    "Windows agent native location escaped its committed same-origin target";
inline constexpr std::string_view kAgentInvalidLocationText =
    "Windows agent invalid location lost its callback ownership";
inline constexpr std::string_view kAgentUnchangedLocationText =
    "Windows agent unchanged location lost its callback ownership";
inline constexpr std::string_view kAgentReplacementOwnershipText =
    "Windows agent replacement lost its callback ownership";
inline constexpr std::string_view kAgentRejoinContradictedText =
    "agent-context replacement rejoin contradicted native observer state";
inline constexpr std::string_view kAgentDeferredLossText = "agent-context deferred renderer loss lost its native owner";
inline constexpr std::string_view kAgentCancellationText =
    "Windows agent cancellation lost its exact native lifecycle gate";
inline constexpr std::string_view kAgentLossCookieText = "Windows renderer loss could not cancel its cookie transfer";
inline constexpr std::string_view kAgentLossNavigationText =
    "Windows agent renderer loss did not retire exact navigation state";
inline constexpr std::string_view kAgentPageLoadKindText =
    "Windows agent page-load callback carried an unsupported operation";
inline constexpr std::string_view kAgentCallbackIdentityText =
    "Windows agent navigation callback crossed context identity";
inline constexpr std::string_view kAgentCookieRefusalRequestText =
    "Windows agent cookie refusal lost its exact admitted request";
inline constexpr std::string_view kAgentCookieRefusalContractText =
    "Windows agent cookie refusal violated its closed request contract";

// The lifecycle sub-kinds the agent-operation task dispatches; 5 to 8 (and any other) are closed with 0.
inline constexpr std::uint8_t kAgentLifecycleSuspend = 2;
inline constexpr std::uint8_t kAgentLifecycleResume = 3;
inline constexpr std::uint8_t kAgentLifecycleRecover = 4;
inline constexpr std::uint8_t kAgentLifecycleClose = 9;

// The result kinds (terminal event types) of these operations.
inline constexpr std::uint8_t kAgentNavigationResult = 1;
inline constexpr std::uint8_t kAgentLifecycleResult = 2;
inline constexpr std::uint8_t kAgentCancelResult = 5;
inline constexpr std::uint8_t kAgentCookieRefusalResult = 6;

// Where a pending slot's callback cell stands: open, claimed by the native completion or by a synchronous failure,
// moved by cancellation, or cancelled (`kAgentCellCancelled`).
inline constexpr std::uint8_t kAgentCellOpen = 0;
inline constexpr std::uint8_t kAgentCellNative = 1;
inline constexpr std::uint8_t kAgentCellFailedAtOnce = 2;
inline constexpr std::uint8_t kAgentCellCancelMoved = 3;

AgentStampWords agent_stamp_words(const StoredAgentStamp& stamp);

struct AgentNavigateRequest {
  std::uint64_t reserved = 0;  // nonzero: malformed
  StoredAgentStamp stamp;
  std::string target;
  std::optional<std::uint64_t> expected_document;
  // Further pages the navigation may be redirected to (the target's site, as `agent_site_scope` gives it).
  std::optional<NavigationScope> scope{};
};

struct AgentLifecycleRequest {
  std::uint8_t sub_kind = 0;
  StoredAgentStamp stamp;
};

// How a navigation or recovery ended natively: failed with a kind byte, or finished with the committed location.
struct AgentNavigationOutcome {
  bool failed = false;
  std::uint8_t kind = 0;
  std::optional<std::string> location;
  // The navigation gate accepted the location for the navigation's target (its own page, or one of its scope
  // reached by redirects).
  bool admitted = false;
};

// What the operations need of the page runtime that this layer does not hold.
class AgentPageRuntime {
 public:
  virtual ~AgentPageRuntime() = default;
  // Starts a new semantic document world for the next document; false when it cannot.
  virtual bool rotate_semantic_document(AgentNativeContext& context) = 0;
  // 3 when the native context may recover, else a refusal 0 to 2.
  virtual std::uint8_t check_native_state(AgentNativeContext& context) = 0;
};

// Posts a state notice for the agent runtime as a class-5 host task of kind 17 (replacing an equal queued one); false
// when the queue refused it.
bool post_agent_state_notice_to_host(const AgentStateNotice& notice, const AgentRuntimeSink& sink);

// The agent host as its operations see it. Timers and native callbacks reach it through `anchor` while it lives.
struct AgentOperations {
  AgentOperations(AgentHost& host, AgentPageRuntime& runtime) : host(host), runtime(runtime) {}
  AgentOperations(const AgentOperations&) = delete;
  AgentOperations& operator=(const AgentOperations&) = delete;

  AgentHost& host;
  AgentPageRuntime& runtime;
  std::function<bool(const AgentStateNotice&, const AgentRuntimeSink&)> post_notice = post_agent_state_notice_to_host;
  // How the view's native callbacks and the operations' timers reach the operations: none runs them where they fire
  // (the caller holds the host already); the engine host's agent tasks post each as a host task of its own, so that
  // none runs inside another host task's native call. False when the post was refused: the callback then runs at once.
  std::function<bool(std::function<void()>)> defer;
  std::shared_ptr<AgentOperations*> anchor = std::make_shared<AgentOperations*>(this);
};

// ---- Operations ---------------------------------------------------------------------------------------------------

void begin_agent_navigation(AgentOperations& ops, const SharedAgentOperation& operation,
                            const AgentNavigateRequest& request);
void begin_agent_suspend(AgentOperations& ops, const SharedAgentOperation& operation,
                         const AgentLifecycleRequest& request);
void resume_agent_context(AgentOperations& ops, const SharedAgentOperation& operation,
                          const AgentLifecycleRequest& request);
void begin_agent_recovery(AgentOperations& ops, const SharedAgentOperation& operation,
                          const AgentLifecycleRequest& request);
void close_agent_context(AgentOperations& ops, const SharedAgentOperation& operation,
                         const AgentLifecycleRequest& request);
// The lifecycle operation by its sub-kind.
void run_agent_lifecycle(AgentOperations& ops, const SharedAgentOperation& operation,
                         const AgentLifecycleRequest& request);
// The cancel operation: the strict rejoin, then `cancel_agent_operations`, answered with result kind 5.
void run_agent_cancel(AgentOperations& ops, const SharedAgentOperation& operation, const StoredAgentStamp& stamp);

struct AgentRejoin {
  bool consumed = false;  // the rejoin answered the operation itself
  bool rejoined = false;
};
AgentRejoin rejoin_agent_replacement(AgentOperations& ops, const SharedAgentOperation& operation,
                                     const StoredAgentStamp& stamp, bool strict, bool pass_through);
// 11 when every pending operation ended cleanly, 6 otherwise, 9 for a stamp that does not fit.
std::uint8_t cancel_agent_operations(AgentOperations& ops, const StoredAgentStamp& stamp, bool exact);

// Answers a cookie request (an operation of kind 1 with its admission) with a kind-6 result carrying its destination,
// stamps and `code`. Another kind, or a refusal that cannot be built, reports its text and closes it with 6.
void refuse_agent_cookie_request(AgentOperations& ops, WindowsAgentOperation& request, std::uint8_t code);

// ---- Native events --------------------------------------------------------------------------------------------------

void settle_agent_navigation_terminal(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record,
                                      const AgentNavigationOutcome& outcome);
void settle_agent_recovery_terminal(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record,
                                    const AgentNavigationOutcome& outcome);
// A navigation completion of an agent view on its way to the host: the identity the view's handler was installed
// under, the operation byte (1 navigation terminal, 4 recovery terminal), the record of the pending operation it
// answers (whose stamp carries the callback's own identity) and the native outcome.
struct AgentCallbackRecord {
  ViewKey context;
  std::uint8_t operation = 0;
  StoredAgentStamp callback;
  AgentNavigationOutcome payload;
};
// The host task of a callback record: a record whose two identities differ, or whose operation byte is neither 1 nor
// 4, is a host fault and its payload is dropped; otherwise the terminal it names is settled.
void dispatch_agent_callback_task(AgentOperations& ops, const AgentCallbackRecord& record);

// The navigation-completed task of an agent view: the callback's target record must name the entry's own identity;
// operation kind 1 settles the navigation terminal, kind 4 the recovery terminal, any other is a host fault.
void run_agent_navigation_completed(AgentOperations& ops, const ViewKey& identity, std::uint8_t operation_kind,
                                    const StoredAgentStamp& record, const AgentNavigationOutcome& outcome);
void abandon_agent_suspend(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record);
// The view's suspend completion; `cell` is the slot's callback cell the completion was made with.
void settle_agent_suspend_callback(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record,
                                   const AgentStateCell& cell, bool suspended);
void handle_late_suspend_callback(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record);
void handle_agent_location_change(AgentOperations& ops, const ViewKey& identity,
                                  const AgentLifecycleStamp& native_stamp);
void handle_agent_renderer_loss(AgentOperations& ops, const ViewKey& identity,
                                const AgentLifecycleStamp& native_stamp);
// The view's browser ended: its page is lost as by a renderer loss (what was pending ends with 6, the gate enters
// recovery mode, the runtime is told once), the page's semantic channel fails, and a later recovery answers 6 at once,
// since the view cannot come back. Once per entry.
void handle_agent_browser_exit(AgentOperations& ops, const ViewKey& identity, const AgentLifecycleStamp& native_stamp);
void publish_agent_context(AgentOperations& ops, const ViewKey& identity);
// Posts a prepared notice as publication does; a refusal fails the entry's port.
void post_agent_state_notice(AgentOperations& ops, const AgentContextEntry& entry, const AgentStateNotice& notice);
// The port's failure, as its table of operations reaches it: the port fails unless it is closed already.
void release_agent_port(const AgentPortHandle& port);

// Whether a navigation the agent view's page starts may go on (1) or is cancelled (0): while a navigation is gated,
// only that navigation (or a blank page the gate allows once); between them, the page's own move, which the location
// callbacks judge when it lands.
std::uint8_t decide_agent_navigation_start(AgentNavigationGate& gate, std::string_view uri);

// Registers the agent view's navigation-starting, navigation-completed, source-changed and process-failed handlers,
// which route to the routines above with the entry's native stamp (a render process that exited or hung is a
// renderer loss, an ended browser a browser exit). The view's navigation gate takes every start,
// redirect and completion, and only the one outcome it lets out settles the pending navigation or recovery: a
// redirect out of the target, or an eighth one, is cancelled and settles it with 6; another navigation's completion
// settles nothing. False when the entry has no view or a registration failed.
bool watch_agent_view(AgentOperations& ops, const ViewKey& identity);

// When the entry's port is still open, delivers a failure record of kind 4 carrying `stamp`.
void fail_agent_port_with_stamp(const AgentContextEntry& entry, const AgentLifecycleStamp& stamp);

}  // namespace nomvel::engine
