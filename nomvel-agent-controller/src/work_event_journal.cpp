#include "nomvel/agent_controller/work_event_journal.hpp"

#include <chrono>
#include <limits>
#include <new>
#include <utility>

namespace nomvel::agent_controller {

namespace {

ControllerFaultKind journal_backpressure() { return ControllerFaultKind::of(FaultKind::Backpressure); }

}  // namespace

std::uint64_t WorkEventJournal::elapsed_ms(platform::Clock::time_point::duration since_start) {
  using namespace std::chrono;
  if (since_start <= platform::Clock::time_point::duration::zero()) return 0;
  const auto whole_seconds = duration_cast<seconds>(since_start);
  const auto nanos = duration_cast<nanoseconds>(since_start - whole_seconds).count();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto secs = static_cast<std::uint64_t>(whole_seconds.count());
  if (secs > kMax / 1'000) return kMax;
  const std::uint64_t millis = secs * 1'000;
  const auto rest = static_cast<std::uint64_t>(nanos) / 1'000'000;
  return millis > kMax - rest ? kMax : millis + rest;
}

ControllerResult<std::shared_ptr<WorkEventJournal>> create_work_event_journal(WorkEventJournalKey key,
                                                                              platform::Clock& clock) {
  WorkEventJournal::State state;
  state.ring.reset(new (std::nothrow) WorkEvent[kWorkEventJournalCapacity]);
  if (!state.ring) return std::unexpected(journal_backpressure());
  state.key = key;
  state.start = clock.now();
  return std::make_shared<WorkEventJournal>(WorkEventJournal::Private{}, clock, std::move(state));
}

ControllerResult<void> push_work_event(WorkEventJournal& journal, const WorkEventBody& body) {
  const auto now = journal.clock_.now();
  const auto taken = journal.state_.with([&](WorkEventJournal::State& s) -> bool {
    if (s.closed || s.length >= kWorkEventJournalCapacity) {
      s.closed = true;
      return false;
    }
    if (s.next_sequence == std::numeric_limits<std::uint64_t>::max()) return false;
    const auto sequence = s.next_sequence++;
    auto& slot = s.ring[(s.head + s.length) % kWorkEventJournalCapacity];
    slot = WorkEvent{s.key, body, sequence, WorkEventJournal::elapsed_ms(now - s.start)};
    ++s.length;
    if (s.waker && *s.waker) (*s.waker)();
    return true;
  });
  if (!taken.value_or(false)) return std::unexpected(journal_backpressure());
  return {};
}

std::optional<WorkEvent> take_work_event(WorkEventJournal& journal) {
  return journal.state_
      .with([](WorkEventJournal::State& s) -> std::optional<WorkEvent> {
        if (s.length == 0) return std::nullopt;
        WorkEvent event = s.ring[s.head];
        s.head = (s.head + 1) % kWorkEventJournalCapacity;
        --s.length;
        return event;
      })
      .value_or(std::nullopt);
}

bool has_work_events(WorkEventJournal& journal) {
  return journal.state_.with([](WorkEventJournal::State& s) { return s.length > 0; }).value_or(false);
}

bool work_event_journal_closed(WorkEventJournal& journal) {
  return journal.state_.with([](WorkEventJournal::State& s) { return s.closed; }).value_or(true);
}

void set_work_event_waker(WorkEventJournal& journal, WorkEventWaker waker) {
  (void)journal.state_.with([&](WorkEventJournal::State& s) {
    s.waker = std::move(waker);
    if (s.length > 0 && *s.waker) (*s.waker)();
  });
}

void set_next_work_event_sequence_for_testing(WorkEventJournal& journal, std::uint64_t next) {
  (void)journal.state_.with([&](WorkEventJournal::State& s) { s.next_sequence = next; });
}

}  // namespace nomvel::agent_controller
