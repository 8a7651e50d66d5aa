#pragma once
// The application resource of a Work page task: the shell thread's record of one page that a Work's agent uses for
// one durable page task. It decides the task's phase, keeps a copy of the task's journal in step with it (every phase
// change takes effect only when the journal answers), decides the agent's effects against that copy, and ends either
// with a terminal record or with its first fault. Everything here runs on the shell thread; the only shared parts are
// a write's completion cell (with the journal sink) and the hub. Refusals are values; nothing throws.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

#include "nomvel/app/work/page_agent.hpp"
#include "nomvel/app/work/tool_routines.hpp"
#include "nomvel/app/work_resources/seams/journal_services.hpp"
#include "nomvel/app/work_resources_application/page_lane_pump.hpp"
#include "nomvel/app/work_resources_application/resource_hub.hpp"
#include "nomvel/app/work_resources_human/hand_over.hpp"

namespace nomvel::app::work_resources {

// ---- journal items ----

inline constexpr std::uint8_t kItemKindOther = 9;
inline constexpr std::uint8_t kDebtUnknown = 63;
inline constexpr std::size_t kSnapshotItemsAtMost = 1'280;
inline constexpr std::size_t kOpenItemsAtMost = 1'023;

// The kind, 1 to 12; any other byte reads as 9.
std::uint8_t journal_item_kind(const PageJournalItem& item);
std::uint8_t journal_item_debt(const PageJournalItem& item);
JournalId journal_item_identity(const PageJournalItem& item);
JournalKey journal_item_key(const PageJournalItem& item);
// Kinds 1 to 5, or an open debt on an item of a kind other than 7, 8 and 9.
bool journal_item_needs_review(const PageJournalItem& item);
// Kinds 1 to 5 or an open debt; other items are settled.
bool journal_item_open(const PageJournalItem& item);
std::size_t open_journal_items(const std::vector<PageJournalItem>& items);

// ---- the lane group ----

inline constexpr std::size_t kLaneGroupEntries = 3;
inline constexpr std::uint8_t kLaneGroupRefused = 4;
struct LaneGroupEntry {
  PageId128 owner{};
  PageJournalItem item;
  bool finished = false;
};
struct LaneGroupState {
  std::vector<LaneGroupEntry> entries;
  bool failed = false;
  bool closed = false;
};
// The pages of one lane key share it: their held items, what they decided about effects, and whether it failed.
struct PageLaneGroup {
  // The seats of the lane key's size, at most 3 (the agent runtime's core of the group is not here yet).
  std::size_t capacity = kLaneGroupEntries;
  base::PoisonableLock<LaneGroupState> state;
  std::unique_ptr<work::DecisionCache> decisions = std::make_unique<work::DecisionCache>();
  // A poisoned lock reads as failed.
  void mark_failed();
};
bool lane_group_holds(PageLaneGroup& group, const PageJournalItem& item);
// Whether an unfinished held item is among `items` and needs review.
bool lane_group_reviews(PageLaneGroup& group, const std::vector<PageJournalItem>& items);
// Whether the group holds an entry of `owner` (a poisoned lock answers true: the caller must treat it as failed).
bool lane_group_holds_owner(PageLaneGroup& group, const PageId128& owner);
// Enters (or replaces) the owner's item; 5, or 4 when the group failed, closed, is full or its lock is poisoned.
std::uint8_t lane_group_enter(PageLaneGroup& group, const PageId128& owner, const PageJournalItem& item);
void lane_group_finish(PageLaneGroup& group, const PageJournalItem& item);

enum class LaneDecisionKind : std::uint8_t { Changed = 0, Refused = 1, Deferred = 2 };
struct LaneDecision {
  LaneDecisionKind kind = LaneDecisionKind::Deferred;
  PageJournalItem item;
  std::uint8_t code = 0;
};
// The group's decision cache decides an effect: a decided entry gives the changed item (its value byte first), a
// pending or unusable one refuses, a new one (or no cache) defers.
LaneDecision lane_group_decide(PageLaneGroup& group, const PageJournalItem& item, std::uint8_t effect_class);

// ---- the record ----

// Resource phases (the published `PageTaskPhase` is one higher).
inline constexpr std::uint8_t kPhaseBuilt = 0;
inline constexpr std::uint8_t kPhaseLoaded = 1;
inline constexpr std::uint8_t kPhaseReviewing = 2;
inline constexpr std::uint8_t kPhaseDeciding = 3;
inline constexpr std::uint8_t kPhaseReady = 4;
inline constexpr std::uint8_t kPhaseAcquiring = 5;
inline constexpr std::uint8_t kPhaseAdmitting = 6;
inline constexpr std::uint8_t kPhaseStarting = 7;
inline constexpr std::uint8_t kPhaseRunning = 8;
inline constexpr std::uint8_t kPhaseClosing = 9;
inline constexpr std::uint8_t kPhaseTerminal = 10;
inline constexpr std::uint8_t kPhaseUncertain = 11;

inline constexpr std::uint8_t kFaultCancelled = 56;
inline constexpr std::uint8_t kFaultBackpressure = 61;
inline constexpr std::uint8_t kFaultRedirected = 70;
inline constexpr std::uint8_t kFaultArtifactPublication = 80;

inline constexpr std::uint8_t kJournalApplied = kOutcomeNone;
inline constexpr std::uint8_t kDecisionGranted = 0;
inline constexpr std::uint8_t kDecisionRefused = 1;
inline constexpr std::uint8_t kDecisionNone = 2;
inline constexpr std::chrono::seconds kJournalAnswerWithin{2};
inline constexpr std::chrono::milliseconds kJournalRetryBase{500};
inline constexpr std::uint32_t kJournalResendsAtMost = 4;
inline constexpr std::uint8_t kCancelReasonFault = 1;
// The operations an effect is permitted for.
inline constexpr std::uint8_t kOperationStart = 2;
inline constexpr std::uint8_t kOperationClose = 4;
inline constexpr std::uint8_t kOperationEffectFirst = 7;
inline constexpr std::uint8_t kOperationStop = 9;

inline WrittenRecord plain_journal_record(const PageJournalItem& item, bool release = false) {
  WrittenRecord written;
  written.item = item;
  written.release = release;
  return written;
}
inline WrittenRecord snapshot_request_record() {
  WrittenRecord written;
  written.snapshot_request = true;
  return written;
}

struct PendingJournalWrite {
  WrittenRecord written;
  std::shared_ptr<JournalCompletion> completion;
  // The answer deadline while awaiting; the retry deadline once a retry is due; none after the last send failed.
  std::optional<Instant> deadline;
  bool retry_due = false;
  std::uint8_t phase = 0;
  std::uint32_t attempt = 0;
};

struct EffectDecision {
  std::uint8_t status = kDecisionNone;
  PageJournalItem item;
  std::uint8_t code = 0;
};
struct PublicationStatus {
  std::uint8_t status = kDecisionNone;
  bool value_came = false;
  std::uint8_t code = 0;
};

// The page's admitted agent work, held between the takeover admission and the scoped drain.
struct RetainedState {
  Instant deadline{};
  std::uint64_t limit = 0;
  std::vector<std::uint8_t> content;
};

// The scoped agent context of the running task with what the ending has seen of it.
struct ScopedContextSlot {
  std::shared_ptr<ScopedAgentContext> context;
  // Running until its end fault was seen; finished once its final result was taken or it ended.
  bool finished = false;
  bool ended = false;
  std::uint8_t end_fault = kFaultNone;
  // The end was taken: its fault raised (or the record stopped for an end without one).
  bool end_observed = false;
  bool end_taken = false;
  // A command waits in the relay slot.
  bool pending = false;
  std::optional<PageTaskCommand> relay;
  // The drain handle is held until the drain finished with its drained value.
  bool drain_pending = true;
  bool drain_finished = false;
  std::optional<DrainedValue> drained;
  std::optional<std::uint64_t> final_observation;
  std::optional<std::vector<std::uint8_t>> final_value;
};

// A kind-0 task that produces the output list, limited on the progress value.
struct OutputTask {
  HeldHoldTask task;
  std::uint64_t limit = 0;
  bool given_up = false;
};

// Recovery states: 0 ready for an attempt, 1, 4 and 7 failed, 2 and 5 running, 3 waiting, 6 a result ready, 8 closed.
inline constexpr std::uint8_t kRecoveryReady = 0;
inline constexpr std::uint8_t kRecoveryWaiting = 3;
inline constexpr std::uint8_t kRecoveryResult = 6;
inline constexpr std::uint8_t kRecoveryFailedLast = 7;
inline constexpr std::uint8_t kRecoveryClosed = 8;
inline constexpr std::uint32_t kRecoveryAttemptsAtMost = 8;

struct RecoveryState {
  bool started = false;
  // The sub-state exists from the first pass on.
  bool planned = false;
  bool finished = false;
  bool closed = false;
  std::optional<Instant> deadline;
  std::uint8_t state = kRecoveryReady;
  std::uint32_t attempts = 0;
  // The result a recovery event offered, and the one recovery kept.
  std::optional<std::vector<std::uint8_t>> offered;
  std::optional<std::vector<std::uint8_t>> result;
};
// A recovery event: kind 7 moves the state to its first byte, kind 8 offers a result (state 6). False when the
// sub-state takes no events (not started, or closed).
bool deliver_recovery_event(RecoveryState& recovery, const HubEvent& event);

// The terminal record's summary: its item, two counts and, when both fit in 32 bits, a third number and the clean
// flag (2 when they did not).
inline constexpr std::uint8_t kSummaryUnfit = 2;
struct TerminalSummary {
  PageJournalItem item;
  std::uint32_t first_count = 0;
  std::uint32_t second_count = 0;
  std::uint64_t number = 0;
  std::uint8_t clean = kSummaryUnfit;
  friend bool operator==(const TerminalSummary&, const TerminalSummary&) = default;
};

inline constexpr std::size_t kCommandRingCapacity = 64;

struct ControllerSeat;

struct ApplicationResource {
  PageIdentity page;
  std::shared_ptr<ResourceHub> hub;
  std::optional<base::Receiver<HubEvent>> hub_events;
  std::shared_ptr<JournalSink> sink;
  std::shared_ptr<AdmissionPort> admission;
  std::shared_ptr<EffectApproval> approval;
  std::shared_ptr<ScopedContextOpener> scoped_opener;
  // What the resource controller of the scoped agent context is built from; without it the context is opened
  // without a controller.
  std::shared_ptr<const ControllerSeat> controller_seat;
  std::shared_ptr<ValueArchive> archive;
  ResourceWaker waker;
  platform::Clock* clock = nullptr;

  std::vector<PageJournalItem> journal;
  std::optional<JournalId> journal_identity;
  std::optional<PendingJournalWrite> pending_write;
  std::deque<PageTaskCommand> command_ring;
  std::optional<HubEvent> intake;
  std::optional<HandOverSubState> hand_over;
  std::optional<HeldHoldTask> hand_over_task;
  std::optional<std::vector<std::uint8_t>> retained_request;
  std::optional<RetainedState> retained;
  std::optional<std::vector<std::uint8_t>> retained_result;
  bool retained_result_ready = false;
  std::optional<ScopedContextSlot> scoped;
  RecoveryState recovery;
  std::optional<HeldHoldTask> opening_task;
  std::optional<HeldHoldTask> takeover_task;
  std::optional<HeldHoldTask> wind_down_task;
  std::optional<OutputTask> output_task;
  std::optional<std::vector<std::uint8_t>> output_slot;
  std::shared_ptr<PageRedirect> redirect;
  std::shared_ptr<PageLaneGroup> lane_group;
  std::optional<PageJournalItem> current_item;
  std::optional<TakeoverClaim> takeover_claim;
  std::optional<std::vector<std::uint8_t>> takeover_data;
  std::optional<std::vector<std::uint8_t>> publication_result;
  std::optional<TerminalSummary> terminal_summary;
  bool seated = false;
  bool seat_released = false;
  EffectDecision effect;
  PublicationStatus publication;
  bool stopping = false;
  bool drain_done = false;
  std::uint8_t outcome = kOutcomeNone;
  std::uint8_t phase = kPhaseBuilt;
  PageFault fault;

  Instant now() const { return clock->now(); }
};

// ---- faults ----

// Records the fault (the first one only) with a site naming the raising line, and stops the record.
void raise_resource_fault(ApplicationResource& resource, std::uint8_t kind, std::array<std::uint8_t, 4> payload = {},
                          std::source_location where = std::source_location::current());
void request_resource_stop(ApplicationResource& resource);
void stop_application_resource(ApplicationResource& resource);

// ---- the journal protocol ----

void write_page_journal(ApplicationResource& resource, WrittenRecord written, std::uint8_t phase,
                        std::uint32_t attempt);
// Permits `operation` on the item and journals the permitted item as a plain record in `phase`; 7, or the refusal.
std::uint8_t journal_permitted_item(ApplicationResource& resource, const PageJournalItem& item, std::uint8_t operation,
                                    std::uint8_t phase);
// A closing record (phase 9) of the item; a refused permit becomes the outcome when none is set.
void journal_closing_record(ApplicationResource& resource, const PageJournalItem& item, std::uint8_t operation);
// Takes the pending write's answer out of its cell and handles it.
void handle_pending_journal_write(ApplicationResource& resource);
void retry_page_journal_write(ApplicationResource& resource);
std::uint8_t apply_journal_answer(ApplicationResource& resource, const WrittenRecord& written,
                                  const JournalAnswer& answer, std::uint8_t phase);
void decide_page_effect(ApplicationResource& resource, const PageJournalItem& item, std::uint8_t effect_class);
bool request_page_publication(ApplicationResource& resource, const PageJournalItem& item);
// Claims the page for a takeover, or hands the claim back when it does not apply.
std::optional<TakeoverClaim> claim_page_takeover(ApplicationResource& resource, TakeoverClaim claim,
                                                 std::uint64_t progress);
// The admission of a claimed page once its takeover task finished; part of the step.
void admit_claimed_page(ApplicationResource& resource, std::uint64_t progress);
// Enters the admission's first item in the lane group and journals it in phase 6 with the admission record's head.
void finish_page_admission(ApplicationResource& resource, const PageJournalItem& item, std::vector<std::uint8_t> head);

// ---- the step ----

// One step; a scoped drain waits at most until `deadline`, or 100 ms when none is given.
void step_application_resource(ApplicationResource& resource, std::uint64_t progress,
                               std::optional<Instant> deadline = std::nullopt);
std::optional<Instant> next_resource_wake(const ApplicationResource& resource);

// ---- the ending ----

inline constexpr std::chrono::milliseconds kScopedDrainWait{100};
// Opens the scoped agent context from the retained state and sets phase 8.
void start_scoped_drain(ApplicationResource& resource);
// The relay of the context's commands, its drain and its final result; part of the step.
void step_scoped_context(ApplicationResource& resource, std::optional<Instant> deadline);
// Journals the terminal record (and publishes the final artifact); part of the step in phase 8.
void run_terminal_stage(ApplicationResource& resource);
// The scoped context's final value, once, for a terminal record of a publishable item.
std::optional<std::vector<std::uint8_t>> take_scoped_final_value(ApplicationResource& resource);
std::optional<TerminalSummary> read_terminal_summary(const ApplicationResource& resource);

struct EndingAnswer {
  std::uint8_t status = kResourceGo;
  bool finished = false;
  std::uint8_t code = 0;
  friend bool operator==(const EndingAnswer&, const EndingAnswer&) = default;
};
EndingAnswer wind_down_application_resource(ApplicationResource& resource, std::uint64_t progress,
                                            std::optional<Instant> deadline);
EndingAnswer step_page_recovery(ApplicationResource& resource, std::optional<Instant> deadline);
void report_unclean_recovery(const ApplicationResource& resource, std::optional<Instant> deadline);

// ---- predicates ----

bool resource_ready_for_takeover(const ApplicationResource& resource);
bool resource_settled(const ApplicationResource& resource);
bool resource_can_close(const ApplicationResource& resource);
bool resource_idle(const ApplicationResource& resource);
bool resource_closable(const ApplicationResource& resource);
bool resource_idle_unsettled(const ApplicationResource& resource);

// Starts the output task for a published follow-up; false when the hub or the page's group cannot take it.
bool start_resource_output_task(ApplicationResource& resource, PageHoldRequest request, std::uint64_t limit);

// The resource as the pump hands it the page task record's requests.
class ResourceRequestSink final : public PageRequestSink, public PageFollowUpStarter {
 public:
  explicit ResourceRequestSink(ApplicationResource& resource) : resource_(resource) {}
  void decide_page_effect(const PageJournalItem& item, std::uint8_t effect_class) override {
    work_resources::decide_page_effect(resource_, item, effect_class);
  }
  bool request_page_publication(const PageJournalItem& item) override {
    return work_resources::request_page_publication(resource_, item);
  }
  bool start_published_follow_up(const PageOutputRequest& request, std::uint64_t limit) override {
    return start_resource_output_task(resource_, PageHoldRequest{request.mode, request.payload}, limit);
  }

 private:
  ApplicationResource& resource_;
};

}  // namespace nomvel::app::work_resources
