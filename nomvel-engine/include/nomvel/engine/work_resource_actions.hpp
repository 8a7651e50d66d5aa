#pragma once
// The running action of a Work resource view: once admitted (work_resource_action.hpp) the action is a small timed
// state machine the view's pump advances at every wake. It waits until the view's rendering is ready while no other
// view presents, dispatches the action once through the view's semantic runtime, lets the page settle, then answers
// the requester with the outcome (code 10 when none was produced) and, after a settled action, asks for a fresh frame
// of the view. Its 50 ms ticks are bounded at 104 (5.2 s), beyond which the record is marked closing. An action that
// runs out of time leaves its phase's name in a process-wide slot that diagnostics read from any thread. UI thread
// only, but for that slot.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/posting_closures.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

inline constexpr std::uint8_t kActionTickBudget = 104;
inline constexpr std::chrono::milliseconds kActionTickPeriod{50};
// The answer of an action that produced no outcome.
inline constexpr std::uint8_t kWorkActionNoOutcome = 10;
// The codes an abandoned port entry is given.
inline constexpr std::uint8_t kAbandonedEntryFirst = 3;
inline constexpr std::uint8_t kAbandonedEntrySecond = 9;

// The phase an expired action was in.
inline constexpr std::string_view kActionPhaseDispatch = "dispatch";
inline constexpr std::string_view kActionPhasePage = "page";
inline constexpr std::string_view kActionPhaseNavigation = "navigation";
inline constexpr std::string_view kActionPhaseSettle = "settle";
// The phase of the last action that ran out of time; empty before any did.
std::string last_expired_action_phase();
void record_expired_action_phase(std::string_view phase);

// The request of a running action with its one-shot answer: an outcome goes to its outcome sink, anything else is a
// code through its completion. Dropped unanswered, it answers 10: every request is answered once.
class WorkActionReply {
 public:
  explicit WorkActionReply(PendingWorkAction action) : action_(std::move(action)) {}
  WorkActionReply(const WorkActionReply&) = delete;
  WorkActionReply& operator=(const WorkActionReply&) = delete;
  ~WorkActionReply();

  bool pending() const { return !answered_; }
  const PendingWorkAction& request() const { return action_; }
  void refuse(std::uint8_t code, std::uint64_t at_ms);
  // With an outcome and a sink for it, the outcome; otherwise code 10.
  void answer(std::optional<WorkActionOutcome> outcome, std::uint64_t at_ms);

 private:
  PendingWorkAction action_;
  bool answered_ = false;
};

// Fills the view's action cell for the admitted action (`resource.actions.running`) and runs its first step. Refused
// with 13 when the view has no web view or no page runtime to act through, with 4 when another view holds the
// presentation while this view's post-action rendering cannot be given back yet, or when no rendering can be made or
// extended to the action's expiry. A tick that cannot be started finishes the action and closes the record.
void fill_work_action_cell(WorkResourceHost& host, WorkResource& resource, PendingWorkAction action);

// The action step of the view under `key` for the record that was woken: nothing unless the view answers to that
// record and runs an action.
void run_work_resource_action(WorkResourceHost& host, const ViewKey& key, const SharedOperation& record);

// Ends the action: its ticks stop; a dispatched action on a page that never loaded closes the record, and one on a
// loaded page that never settled has its port entry abandoned (3, 9).
void finish_work_resource_action(WorkResourceHost& host, WorkResource& resource);
// Stops the action's ticks; true when it has no rendering or its rendering released.
bool stop_action_ticks(WorkResourceHost& host, WorkResource& resource);
// After a settled action: its rendering becomes the view's post-action rendering and a frame capture is requested;
// the pump's frame step that follows in the same pass captures it.
void request_post_action_frame(WorkResource& resource, RunningWorkAction& action);

// The page's settling evidence for the action `serial`, from the semantic path; an action already gone ignores it.
// `settle_until` keeps the action ticking that long while its rendering stays ready.
void note_work_action_settled(WorkResourceHost& host, const ViewKey& key, std::uint64_t serial, std::string record,
                              std::optional<platform::Clock::time_point> settle_until = std::nullopt);

// The dispatch an action's preparation belongs to.
class WorkActionDispatch final : public SemanticDispatchContext {
 public:
  WorkActionDispatch(WorkResourceHost& host, ViewKey key, const RunningWorkAction& action, SharedOperation record,
                     bool runtime_retired);
  bool retired() const override { return runtime_retired_; }
  // The action's page request is its encoding.
  std::optional<std::string> encode_page_action(const SemanticCdpAction& action) override;
  bool check_action_dispatch_still_valid(const SemanticCdpAction& action, std::uint64_t serial) override;

  WorkResourceHost& host;
  ViewKey key;
  platform::Clock::time_point expiry{};
  std::array<std::uint64_t, 2> document{};
  std::shared_ptr<std::atomic<std::uint8_t>> reply_state;
  std::uint64_t window_end_ms = 0;
  std::shared_ptr<WorkRendering> rendering;
  SharedOperation record;
  std::uint64_t serial = 0;
  std::string page_request;
  // The two request bytes handed to the dispatch: the attempt was above 1, and the page read was granted.
  bool retried = false;
  bool page_read_granted = false;

 private:
  bool runtime_retired_ = false;
};

// True only while now is before the expiry, the context's rendering is still ready, the record still waits for the
// request and the view is still on the document the action was made for; on false the record is marked closing.
bool check_action_dispatch_still_valid(const WorkActionDispatch& dispatch);

}  // namespace nomvel::engine
