#pragma once
// The page task record: where the shell's side of a Work page task (its lane entry and application resource) meets
// the durable page runtime and the desktop's person commands. The runtime and the desktop leave requests here from
// their own threads; the shell's pump takes them out and publishes the resource's state back. Every operation takes
// the record's lock once, copies what it needs and wakes the shell only after unlocking, so no caller ever holds the
// record lock while the shell runs. A request that misses its conditions is dropped without an answer: the caller
// learns what happened from the published phase, decision block and publication status. A poisoned lock leaves the
// record as it is and answers the empty result.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {
class WeakShellActorHandle;
}

namespace nomvel::app::work_resources {

using Instant = platform::Clock::time_point;

// Fault kinds as the record publishes them (one byte; 88 is none).
inline constexpr std::uint8_t kFaultDeadline = 60;
inline constexpr std::uint8_t kFaultContextLost = 69;
inline constexpr std::uint8_t kFaultContract = 82;
inline constexpr std::uint8_t kFaultNone = 88;

inline constexpr std::size_t kPageTaskCommandCapacity = 64;
// A command of this kind never enters the queue: it ends a move from the resource's ring.
inline constexpr std::uint8_t kCommandEndsMove = 35;
inline constexpr std::size_t kPageCommandBytes = 176;
inline constexpr std::size_t kPageJournalItemBytes = 96;
// The longest an output task may run, whatever is left on the page hold.
inline constexpr std::chrono::milliseconds kOutputLimitAtMost{8'000};
// An open journal this full reports Capacity when nothing else went wrong.
inline constexpr std::size_t kOpenItemsForCapacity = 1'024;

// The published phase: the resource's own code + 1, with the lane's own 0, 12 and 13.
enum class PageTaskPhase : std::uint8_t {
  Attaching = 0,
  Constructing = 1,
  Loading = 2,
  NeedsReview = 3,
  Reviewing = 4,
  Ready = 5,
  Acquiring = 6,
  Admitting = 7,
  Starting = 8,
  Running = 9,
  Closing = 10,
  Terminal = 11,
  Uncertain = 12,
  Refused = 13,
};

// The failure of a journal operation; wherever the byte is stored, `kOutcomeNone` (7) stands for no failure.
enum class PageJournalError : std::uint8_t {
  Unavailable = 0,
  Fenced = 1,
  Conflict = 2,
  Transition = 3,
  Capacity = 4,
  Uncertain = 5,
  Shutdown = 6,
};
// The error's name as log lines give it.
std::string_view page_journal_error_text(PageJournalError error);

inline constexpr std::uint8_t kOutcomeCapacity = static_cast<std::uint8_t>(PageJournalError::Capacity);
inline constexpr std::uint8_t kOutcomeNone = 7;
inline constexpr std::uint8_t kStatusPending = 2;
inline constexpr std::uint8_t kRefusalCauseNone = 2;
inline constexpr std::uint8_t kEffectClassNone = 2;
// The scoped context states the record's requests look for.
inline constexpr std::uint8_t kScopedStateOutput = 6;
inline constexpr std::uint8_t kScopedStateHandOver = 12;
// The journal item kinds a publication and an effect decision are asked for.
inline constexpr std::uint8_t kItemKindPublishable = 6;
inline constexpr std::uint8_t kItemKindEffectLow = 4;
inline constexpr std::uint8_t kItemKindEffectHigh = 5;

// A journal item as the page runtime writes it: byte 1 its kind, byte 2 its debt, bytes 16 to 31 its journal's
// identity, bytes 32 to 63 its key (the layout of an approved step).
struct PageJournalItem {
  std::array<std::uint8_t, kPageJournalItemBytes> bytes{};
  std::uint8_t kind() const { return bytes[1]; }
  friend bool operator==(const PageJournalItem&, const PageJournalItem&) = default;
};

struct PageTaskCommand {
  std::array<std::uint8_t, kPageCommandBytes> bytes{};
  std::uint8_t kind() const { return bytes[0]; }
  friend bool operator==(const PageTaskCommand&, const PageTaskCommand&) = default;
};

// Hand-over stages: none, first step running, first step done, second step running, done, failed.
enum class HandOverStage : std::uint8_t { None = 0, FirstRunning = 1, FirstDone = 2, SecondRunning = 3, Done = 4, Failed = 5 };

struct HandOverState {
  std::optional<Instant> deadline;
  std::uint32_t generation = 0;
  HandOverStage stage = HandOverStage::None;
  std::uint8_t mode = 0;
  bool first_ready = false;
  bool second_ready = false;
  friend bool operator==(const HandOverState&, const HandOverState&) = default;
};

// The hand-over's result: the hold's result and the terminal summary, compared whole with a continue claim's.
struct HandOverOutcome {
  std::uint8_t hold_result = 0;
  std::uint32_t first_count = 0;
  std::uint32_t second_count = 0;
  std::uint64_t number = 0;
  bool clean = false;
  friend bool operator==(const HandOverOutcome&, const HandOverOutcome&) = default;
};

// A step the runtime asks for: kind 0 or 1 the first step, 2 the second, 3 none.
inline constexpr std::uint8_t kHandOverStepNone = 3;
inline constexpr std::uint8_t kHandOverStepSecond = 2;
struct HandOverStepRequest {
  std::uint8_t kind = kHandOverStepNone;
  std::uint32_t generation = 0;
  std::vector<std::uint8_t> arguments;
};

// The running first step, shared with the desktop so that the person's check reaches it. Its check is the page
// hold's check; its answer is a status byte.
class HandOverStep {
 public:
  virtual ~HandOverStep() = default;
  virtual std::uint8_t check(const std::vector<std::uint8_t>& request) = 0;
};
// The answer of a check that could not be asked.
inline constexpr std::uint8_t kHandOverCheckRefused = 3;

// With what Work continues after a finished hand-over; the controller and the runtime's values stay opaque here.
struct ContinueClaim {
  std::uint32_t generation = 0;
  Instant deadline;
  HandOverOutcome outcome;
  std::shared_ptr<void> controller;
  // Stamped by the pump when it accepts the claim.
  std::optional<std::uint64_t> progress;
};

// An output request of the runtime: kinds 1 to 12 are output requests.
struct PageOutputRequest {
  std::uint8_t kind = 0;
  std::uint8_t mode = 0;
  std::vector<std::uint8_t> payload;
};

struct PageFault {
  std::uint8_t kind = kFaultNone;
  std::array<std::uint8_t, 4> payload{};
  friend bool operator==(const PageFault&, const PageFault&) = default;
};

struct ScopedContextBlock {
  bool present = false;
  std::uint8_t state = 0;
  std::uint8_t status = 0;
  friend bool operator==(const ScopedContextBlock&, const ScopedContextBlock&) = default;
};

// The record's fields under its lock.
struct PageTaskFields {
  PageTaskPhase phase = PageTaskPhase::Attaching;
  PageFault fault;
  std::uint8_t outcome = kOutcomeNone;
  std::uint8_t refusal_cause = kRefusalCauseNone;
  std::uint8_t refusal_detail = 0;
  ScopedContextBlock scoped;
  std::uint8_t decision_status = 0;
  std::uint8_t publication_status = 0;
  std::uint8_t publication_code = 0;
  bool attention = false;
  std::deque<PageTaskCommand> commands;
  std::optional<PageOutputRequest> output_request;
  bool output_requested_once = false;
  std::optional<std::vector<std::uint8_t>> output_list;
  std::optional<HandOverOutcome> hand_over_outcome;
  std::optional<ContinueClaim> continue_claim;
  std::optional<std::vector<std::uint8_t>> publication_result;
  std::optional<std::vector<std::uint8_t>> terminal_record;
  std::optional<std::vector<std::uint8_t>> final_value;
  Instant hold_deadline{};
  HandOverState hand_over;
  std::vector<PageJournalItem> journal_items;
  HandOverStepRequest step_request;
  std::shared_ptr<HandOverStep> step_handle;
  std::shared_ptr<void> page_view;
  bool publication_requested = false;
  PageJournalItem publication_item;
  bool publication_taken = false;
  PageJournalItem effect_item;
  std::uint8_t effect_class = kEffectClassNone;
  bool effect_taken = false;
};

// Sends the shell its wake (kind 46) so that it runs its pumps; called with no lock held.
using PageTaskWake = std::function<void()>;
PageTaskWake shell_page_task_wake(WeakShellActorHandle handle);

class PageTaskRecord {
 public:
  PageTaskRecord(platform::Clock& clock, PageTaskWake wake) : clock_(clock), wake_(std::move(wake)) {}

  // ---- the runtime ----
  std::optional<PageTaskCommand> pop_page_task_command();
  std::optional<HandOverOutcome> read_hand_over_outcome();
  void request_hand_over_step(std::uint32_t generation, HandOverStage stage, HandOverStepRequest request);
  void request_publication_of_item(const PageJournalItem& item);
  Instant read_page_hold_deadline();
  std::optional<std::vector<std::uint8_t>> take_final_value();
  void request_output(PageOutputRequest request, std::uint8_t mode);
  std::optional<std::vector<std::uint8_t>> take_terminal_record();
  std::optional<std::vector<std::uint8_t>> take_output_list();
  void request_continue_after_hand_over(ContinueClaim claim);
  std::optional<std::vector<std::uint8_t>> take_publication_result();
  std::shared_ptr<void> page_view_handle();
  void request_effect_decision(const PageJournalItem& item, std::uint8_t effect_class);
  std::vector<PageJournalItem> read_journal_items();

  // ---- the runtime and the desktop ----
  std::optional<HandOverState> read_hand_over_state();
  std::shared_ptr<HandOverStep> hand_over_step_handle(std::uint32_t generation);
  std::uint8_t check_hand_over_step(std::uint32_t generation, const std::vector<std::uint8_t>& request);

  // ---- the shell ----
  // The shell's own access to the fields; a poisoned lock answers Poisoned.
  template <class F>
  auto with_fields(F&& f) {
    return fields_.with(std::forward<F>(f));
  }
  // Flags that move only from clear to set, readable without the lock.
  void set_stop_requested() { stop_requested_.store(true); }
  void set_end_requested() { end_requested_.store(true); }
  void set_drain_ready() { drain_ready_.store(true); }
  void set_wind_down_open() { wind_down_open_.store(true); }
  void set_closed() { closed_.store(true); }
  bool stop_requested() const { return stop_requested_.load(); }
  bool end_requested() const { return end_requested_.load(); }
  bool drain_ready() const { return drain_ready_.load(); }
  bool wind_down_open() const { return wind_down_open_.load(); }
  bool closed() const { return closed_.load(); }
  // Other threads ask for one retry of the pending journal write; the pump takes it by exchange.
  void request_retry() { retry_.store(true); }
  bool take_retry() { return retry_.exchange(false); }

  platform::Clock& clock() { return clock_; }
  // Sends the shell its wake, as an accepted request does; for the hub's notifier. Called with no lock held.
  void wake_shell() {
    if (wake_) wake_();
  }

 private:
  // Runs `accept` under the lock; wakes after unlocking when it accepted.
  template <class F>
  void request(F&& accept);
  bool step_reachable(const PageTaskFields& fields, std::uint32_t generation, Instant now) const;

  platform::Clock& clock_;
  PageTaskWake wake_;
  base::PoisonableLock<PageTaskFields> fields_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> end_requested_{false};
  std::atomic<bool> drain_ready_{false};
  std::atomic<bool> wind_down_open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> retry_{false};
};

// The limit of an output task started at `now`: the progress value plus the time left on the hold, at most 8 s; no
// time left counts as none.
std::uint64_t output_task_limit(std::uint64_t progress, Instant now, Instant hold_deadline);

}  // namespace nomvel::app::work_resources
