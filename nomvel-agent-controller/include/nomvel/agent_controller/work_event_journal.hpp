#pragma once
// A work's journal of timed events, which the application side reads from its own threads while the task runs. It
// holds at most 64 fixed-size events in a ring reserved when it is made, so an ordinary append allocates nothing,
// and it closes for good the first time it overflows: a reader that fell behind learns that events were lost
// rather than reading a journal with a silent gap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

inline constexpr std::size_t kWorkEventJournalCapacity = 64;
inline constexpr std::uint8_t kWorkEventKindCount = 35;
inline constexpr std::size_t kWorkEventPayloadBytes = 48;

using WorkEventJournalKey = std::array<std::uint8_t, 16>;

// The controller's own event kinds; the others (up to 34) are built by the supervisor, progress and step layers,
// whose fields this journal carries as an opaque payload.
namespace work_event_kind {
inline constexpr std::uint8_t kProgressOpened = 2;
inline constexpr std::uint8_t kInspection = 4;
inline constexpr std::uint8_t kStepStarted = 5;
inline constexpr std::uint8_t kInspectionEnded = 18;
inline constexpr std::uint8_t kPageStepAccounted = 25;  // plus the step class
}  // namespace work_event_kind

struct WorkEventBody {
  std::uint8_t kind = 0;  // 0 to 34
  std::array<std::uint8_t, kWorkEventPayloadBytes> payload{};
  friend bool operator==(const WorkEventBody&, const WorkEventBody&) = default;
};

struct WorkEvent {
  WorkEventJournalKey key{};
  WorkEventBody body;
  std::uint64_t sequence = 0;    // from 1
  std::uint64_t elapsed_ms = 0;  // whole milliseconds since the journal was made, saturating
  friend bool operator==(const WorkEvent&, const WorkEvent&) = default;
};

// Called after each append with the journal's lock held: it may only schedule, never block or reach the journal.
using WorkEventWaker = std::function<void()>;

class WorkEventJournal {
 public:
  WorkEventJournal(const WorkEventJournal&) = delete;
  WorkEventJournal& operator=(const WorkEventJournal&) = delete;

  // Whole milliseconds of a duration, saturating at the largest value; a negative duration counts as zero.
  static std::uint64_t elapsed_ms(platform::Clock::time_point::duration since_start);

 private:
  struct State {
    std::unique_ptr<WorkEvent[]> ring;
    std::size_t head = 0;
    std::size_t length = 0;
    WorkEventJournalKey key{};
    platform::Clock::time_point start{};
    std::optional<WorkEventWaker> waker;
    std::uint64_t next_sequence = 1;
    bool closed = false;
  };
  struct Private {};

 public:
  WorkEventJournal(Private, platform::Clock& clock, State state) : clock_(clock), state_(std::move(state)) {}

 private:
  friend ControllerResult<std::shared_ptr<WorkEventJournal>> create_work_event_journal(WorkEventJournalKey,
                                                                                       platform::Clock&);
  friend ControllerResult<void> push_work_event(WorkEventJournal&, const WorkEventBody&);
  friend std::optional<WorkEvent> take_work_event(WorkEventJournal&);
  friend bool has_work_events(WorkEventJournal&);
  friend bool work_event_journal_closed(WorkEventJournal&);
  friend void set_work_event_waker(WorkEventJournal&, WorkEventWaker);
  friend void set_next_work_event_sequence_for_testing(WorkEventJournal&, std::uint64_t);

  platform::Clock& clock_;
  base::PoisonableLock<State> state_;
};

// Makes a journal whose start instant is now; Backpressure when its room cannot be reserved. The clock must outlive
// every holder of the journal.
ControllerResult<std::shared_ptr<WorkEventJournal>> create_work_event_journal(WorkEventJournalKey key,
                                                                              platform::Clock& clock);
// Appends one event. Backpressure when the journal is closed or holds 64 events (both close it, for good), or when
// the sequence is spent (the journal stays open). Wakes the stored waker, which stays stored.
ControllerResult<void> push_work_event(WorkEventJournal& journal, const WorkEventBody& body);
// The oldest event, removed; none when the journal is empty.
std::optional<WorkEvent> take_work_event(WorkEventJournal& journal);
bool has_work_events(WorkEventJournal& journal);
bool work_event_journal_closed(WorkEventJournal& journal);
// Replaces the stored waker and, when events are already queued, wakes the new one at once.
void set_work_event_waker(WorkEventJournal& journal, WorkEventWaker waker);

// Puts the journal's numbering at `next`, so that a test reaches the end of the sequence without 2^64 appends.
void set_next_work_event_sequence_for_testing(WorkEventJournal& journal, std::uint64_t next);

}  // namespace nomvel::agent_controller
