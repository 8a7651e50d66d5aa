#pragma once
// Posting to the engine host on the UI thread. A task runs at once when the host is free; a task posted while the
// host is in use (from inside a running task, or from a callback that task caused) waits in the thread's host queue
// and runs right after the running task, before the outermost post returns. The queue is bounded at 4,096 tasks and
// sheds by class: `Ordinary` work first, then keyed upkeep and view state by eviction of lower classes, while the
// higher classes keep room of their own. Everything here runs on the UI thread and touches only the calling
// thread's state; a post from any other thread finds no host there and is refused.

#include <atomic>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/engine/host_task.hpp"

namespace nomvel::engine {

inline constexpr std::size_t kHostQueueCapacity = 4'096;
// `Ordinary` tasks are refused once this many tasks are queued.
inline constexpr std::size_t kOrdinaryQueueLimit = 960;
// Classes 4 and 5 may have at most this many tasks queued each.
inline constexpr std::size_t kQueuedClassLimit = 16;

inline constexpr std::string_view kBorrowedQueueAdmissionText =
    "engine: rejected recursively borrowed host queue admission";
inline constexpr std::string_view kBoundedCapacityRefusalText =
    "engine: dropping reentrant native task at bounded capacity";

// A double-ended ring of tasks in arrival order, oldest at the head. It starts without storage and doubles on
// demand up to 4,096 slots; it never shrinks. It counts its tasks per class so that admission can ask for a class
// without walking the ring. Removing a task moves it out before the ring is touched again, so a task's captured
// state is released by the caller, with the ring already consistent.
class HostQueue {
 public:
  HostQueue() = default;
  HostQueue(const HostQueue&) = delete;
  HostQueue& operator=(const HostQueue&) = delete;
  // The tasks still queued are dropped unrun, oldest first.
  ~HostQueue();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t count(HostTaskClass task_class) const { return class_counts_[static_cast<std::size_t>(task_class)]; }
  // 0 is the oldest task.
  const HostTask& at(std::size_t index) const { return slots_[slot(index)]; }

  // Callers keep the queue within its capacity; both answer false (the task untouched) at 4,096 tasks.
  bool push_back(HostTask& task);
  bool push_front(HostTask& task);
  HostTask pop_front();
  // Removes the task at `index`, keeping the others in order.
  HostTask take(std::size_t index);

 private:
  std::size_t slot(std::size_t index) const { return (head_ + index) & (capacity_ - 1); }
  bool reserve_one();
  void counted(const HostTask& task, int delta);

  std::unique_ptr<HostTask[]> slots_;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::array<std::uint16_t, kHostTaskClassCount> class_counts_{};
};

// The admission policy: a `Closing` task queued refuses everything; classes 4 and 5 are capped at 16 queued each; a
// `PresentationRearm` task replaces the newest equal task of any class; a keyed task equal to the newest queued one
// is absorbed by it (lower class) or replaces it; everything else goes to the bounded append. True when the task was
// queued or absorbed. Tasks refused, absorbed, replaced or evicted are destroyed unrun before the answer.
bool admit_host_task(HostQueue& queue, HostTask&& task);
// The bounded append with the limits of each class: 960 for `Ordinary`, then 3,907 for classes 0 to 3 (3,999 with a
// `PresentationRearm` key), 4,015 for `WorkResource`, 4,031 for `AgentCallback`, 4,095 for `ProfileErasure` and
// 4,096 for `Closing`. At its limit a keyed task replaces or is absorbed by an equal queued task, and classes 1 to 3
// evict the oldest task of a lower class.
bool push_host_task_bounded(HostQueue& queue, HostTask&& task);

// The process-wide budget of refusal reports: four lines over the life of the process, whatever the thread.
class RefusalReportBudget {
 public:
  explicit constexpr RefusalReportBudget(std::uint64_t reports) : left_(reports) {}
  // True for the caller whose decrement took one report; false once the budget is spent.
  bool take();

 private:
  std::atomic<std::uint64_t> left_;
};
RefusalReportBudget& refusal_report_budget();

enum class HostRunOutcome : std::uint8_t { Ran, Busy, NoHost };

// Runs the task when the host cell is free and holds a host (setting `host_closed` first for a `Closing` task),
// then settles the finished view constructions while the host is still borrowed. Busy leaves the task untouched;
// NoHost destroys it unrun.
HostRunOutcome run_task_if_host_free(HostTaskClass task_class, HostTaskFn& task);
// The re-entrant path: admits the task under the queue's exclusive borrow. False when the queue was borrowed or the
// policy refused; the task is then destroyed unrun.
bool admit_to_host_queue(HostTaskClass task_class, OptionalHostTaskKey key, HostTaskFn&& task);

enum class HostQueueState : std::uint8_t { Empty, Busy };
// The oldest queued task; Busy when the queue cell is borrowed.
std::expected<HostTask, HostQueueState> pop_host_task();
// Runs a popped task with the host and settles constructions; false (the task untouched) when the host cell is
// borrowed or holds no host.
bool run_popped_host_task(HostTask& task);
// Puts a task back at the head of the queue; destroys it unrun when the queue cell is borrowed.
void requeue_host_task(HostTask&& task);
// Runs every queued task, oldest first, the ones they queue in turn included, until the queue is empty (true). A
// queue or host that cannot be borrowed closes the thread: a task that could not run goes back to the head and stays
// there (false). Posts drain after running their own task; tasks queued while an engine operation held the host
// directly wait for the next such post.
bool drain_host_queue();
// The queued `AgentCallback` tasks, under a shared borrow; nothing while the queue is exclusively borrowed.
std::optional<std::size_t> count_queued_agent_callbacks();

// The one entry point, with the task already boxed. True: the task ran (and the queue drained), was queued or was
// absorbed. False: it was destroyed unrun (host closed, none installed on this thread, admission refused), or it
// ran and the drain that followed could not run a queued task.
bool post_boxed_to_engine_host(HostTaskClass task_class, OptionalHostTaskKey key, HostTaskFn&& task);

bool host_closed();

// Posts `task` (callable with `EngineHost&`). A closed host refuses it before it is boxed.
template <class F>
bool post_to_engine_host(HostTaskClass task_class, OptionalHostTaskKey key, F&& task) {
  if (host_closed()) return false;
  return post_boxed_to_engine_host(task_class, key, HostTaskFn(std::forward<F>(task)));
}

}  // namespace nomvel::engine
