/*
 * Runs tasks against the thread's engine host, one at a time, and queues those that arrive while
 * it is borrowed. A post first tries to run its task at once; if the host is busy the task goes
 * through admission into a bounded ring, and the post that did run its task then drains that ring.
 * Admission merges tasks with equal keys and keeps the last places for certain classes. Host,
 * queue and closed flag live in host_cells, and once the flag is set new posts are refused.
 */
#include "nomvel/engine/host_queue.hpp"

#include <utility>

#include "host/thread_cells.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::engine {

namespace {

// Must be a power of two: growth doubles it, and push_front wraps its index with capacity - 1 as a
// mask.
constexpr std::size_t kFirstRingCapacity = 16;

constexpr std::size_t class_index(HostTaskClass task_class) { return static_cast<std::size_t>(task_class); }

bool is_presentation_rearm(const OptionalHostTaskKey& key) {
  return key && key->kind() == HostTaskKeyKind::PresentationRearm;
}

// The append limit of a class: the queue length below which the task is appended without a fight for room.
std::size_t append_limit(const HostTask& task) {
  // The rising limits keep the last places free for some classes. With 3,950 tasks queued a
  // ViewClose without a rearm key is no longer appended, but an AgentCallback is; with 4,095
  // queued only Closing is.
  switch (task.task_class) {
    case HostTaskClass::Ordinary:
    case HostTaskClass::PageUpkeep:
    case HostTaskClass::ViewState:
    case HostTaskClass::ViewClose: return is_presentation_rearm(task.key) ? 3'999 : 3'907;
    case HostTaskClass::WorkResource: return 4'015;
    case HostTaskClass::AgentCallback: return 4'031;
    case HostTaskClass::ProfileErasure: return 4'095;
    case HostTaskClass::Closing: return 4'096;
  }
  return 0;
}

// The newest queued task with a key equal to `key`, searched from the tail.
std::optional<std::size_t> newest_equal(const HostQueue& queue, const HostTaskKey& key) {
  for (std::size_t i = queue.size(); i-- > 0;) {
    if (queue.at(i).key == key) return i;
  }
  return std::nullopt;
}

// Removes the task at `index` and appends `task` in its place at the tail: the length is unchanged, and the removed
// task is destroyed unrun once the queue is whole again.
void replace_at(HostQueue& queue, std::size_t index, HostTask& task) {
  // Taking first frees a slot, so the append cannot fail even in a full ring. Replacing B by D in
  // A, B, C gives A, C, D.
  HostTask dropped = queue.take(index);
  queue.push_back(task);
}

void report_refusal() {
  if (refusal_report_budget().take()) base::write_log_line(kBoundedCapacityRefusalText);
}

// Runs a task with the host borrowed exclusively, frees its box, then settles the constructions that finished
// meanwhile, all before the borrow ends.
void run_with_host(EngineHost& host, HostTaskFn& task) {
  HostTaskFn running = std::move(task);
  running(host);
  // Destroys the captures while the host is still borrowed, so a post made by one of their
  // destructors is not run nested here.
  running = nullptr;
  settle_view_constructions(host, 1);
}

}  // namespace

// ---- The ring ----------------------------------------------------------------------------------------------------

bool HostQueue::reserve_one() {
  if (size_ < capacity_) return true;
  if (capacity_ >= kHostQueueCapacity) return false;
  const std::size_t grown = capacity_ == 0 ? kFirstRingCapacity : capacity_ * 2;
  auto slots = std::make_unique<HostTask[]>(grown);
  // Copies the ring out in queue order, which is why the head can restart at 0: with 16 slots and
  // the head at 14, slots 14, 15, 0 become 0, 1, 2.
  for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[slot(i)]);
  slots_ = std::move(slots);
  capacity_ = grown;
  head_ = 0;
  return true;
}

void HostQueue::counted(const HostTask& task, int delta) {
  auto& count = class_counts_[class_index(task.task_class)];
  count = static_cast<std::uint16_t>(count + delta);
}

bool HostQueue::push_back(HostTask& task) {
  // On refusal the task has not been moved from and stays with the caller.
  if (!reserve_one()) return false;
  counted(task, 1);
  slots_[slot(size_)] = std::move(task);
  ++size_;
  return true;
}

bool HostQueue::push_front(HostTask& task) {
  if (!reserve_one()) return false;
  counted(task, 1);
  // Adding capacity - 1 steps back one slot without going below zero: with 16 slots, head 0
  // becomes 15 and head 5 becomes 4.
  head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
  slots_[head_] = std::move(task);
  ++size_;
  return true;
}

HostTask HostQueue::pop_front() { return take(0); }

// The index must be below the size. Taking the front just moves the head; any other index shifts
// the later tasks forward by one, which keeps their order but costs time in proportion to their
// number.
HostTask HostQueue::take(std::size_t index) {
  HostTask task = std::move(slots_[slot(index)]);
  counted(task, -1);
  if (index == 0) {
    head_ = slot(1);
  } else {
    for (std::size_t i = index; i + 1 < size_; ++i) slots_[slot(i)] = std::move(slots_[slot(i + 1)]);
  }
  --size_;
  return task;
}

HostQueue::~HostQueue() {
  while (size_ > 0) pop_front();
}

// ---- Admission ---------------------------------------------------------------------------------------------------

bool push_host_task_bounded(HostQueue& queue, HostTask&& task) {
  // Held locally, so a task that is refused or absorbed is destroyed unrun when this function
  // returns.
  HostTask incoming = std::move(task);
  const std::size_t queued = queue.size();
  // Tested before the key, so at this length an Ordinary task is refused even if an equal one is
  // queued.
  if (incoming.task_class == HostTaskClass::Ordinary && queued >= kOrdinaryQueueLimit) return false;
  if (queued < append_limit(incoming)) return queue.push_back(incoming);

  if (incoming.key) {
    if (const auto equal = newest_equal(queue, *incoming.key)) {
      // Admitted either way: the newer task takes the place of an equal one of no higher class, or is absorbed.
      if (incoming.task_class >= queue.at(*equal).task_class) replace_at(queue, *equal, incoming);
      return true;
    }
  }
  switch (incoming.task_class) {
    case HostTaskClass::PageUpkeep:
    case HostTaskClass::ViewState:
    case HostTaskClass::ViewClose:
      // The order of the class values is their rank. The oldest task of a lower class gives way;
      // if there is none, the new task is refused.
      for (std::size_t i = 0; i < queue.size(); ++i) {
        if (queue.at(i).task_class < incoming.task_class) {
          replace_at(queue, i, incoming);
          return true;
        }
      }
      return false;
    default: return false;
  }
}

bool admit_host_task(HostQueue& queue, HostTask&& task) {
  HostTask incoming = std::move(task);
  // Nothing may be queued behind a closing task.
  if (queue.count(HostTaskClass::Closing) > 0) return false;
  if (incoming.task_class == HostTaskClass::AgentCallback || incoming.task_class == HostTaskClass::WorkResource) {
    if (queue.count(incoming.task_class) >= kQueuedClassLimit) return false;
    return push_host_task_bounded(queue, std::move(incoming));
  }
  if (is_presentation_rearm(incoming.key)) {
    // A rearm replaces its equal wherever that stands and whatever its class, so repeats do not
    // pile up.
    if (const auto equal = newest_equal(queue, *incoming.key)) {
      replace_at(queue, *equal, incoming);
      return true;
    }
  } else if (!incoming.key) {
    return push_host_task_bounded(queue, std::move(incoming));
  }
  // Other keyed tasks merge with the tail alone, which keeps their order relative to tasks in
  // between: with A, B queued, a new A is appended while there is room, but a new B replaces the
  // old one.
  if (!queue.empty() && queue.at(queue.size() - 1).key == incoming.key) {
    // Absorbed by the newest task when that one outranks it; otherwise it takes the newest task's place.
    if (incoming.task_class < queue.at(queue.size() - 1).task_class) return true;
    replace_at(queue, queue.size() - 1, incoming);
    return true;
  }
  return push_host_task_bounded(queue, std::move(incoming));
}

bool RefusalReportBudget::take() {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads the count, so the loop tests for zero again and concurrent callers
    // cannot take it below zero.
    if (left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

RefusalReportBudget& refusal_report_budget() {
  // One budget for the whole process: four refusals are logged, later ones are silent.
  static RefusalReportBudget budget(4);
  return budget;
}

// ---- Posting -----------------------------------------------------------------------------------------------------

bool host_closed() { return host_cells::closed; }

// Busy leaves the task untouched so that the caller can queue it; the other outcomes use it up.
HostRunOutcome run_task_if_host_free(HostTaskClass task_class, HostTaskFn& task) {
  auto& cell = host_cells::host();
  if (cell.is_borrowed()) return HostRunOutcome::Busy;
  auto host = cell.try_borrow_mut();
  if (!host->has_value()) {
    // The borrow ends first, so destructors of the task's captures do not find the host borrowed.
    host.release();
    task = nullptr;
    return HostRunOutcome::NoHost;
  }
  // From here every post on the thread, the closing task's own included, is refused at entry.
  if (task_class == HostTaskClass::Closing) host_cells::closed = true;
  run_with_host(**host, task);
  return HostRunOutcome::Ran;
}

bool admit_to_host_queue(HostTaskClass task_class, OptionalHostTaskKey key, HostTaskFn&& task) {
  HostTask boxed{key, std::move(task), task_class};
  auto queue = host_cells::queue().try_borrow_mut();
  if (!queue) {
    base::write_log_line(kBorrowedQueueAdmissionText);
    return false;
  }
  const bool admitted = admit_host_task(*queue, std::move(boxed));
  if (!admitted) report_refusal();
  // A refused closing task leaves the host open.
  if (admitted && task_class == HostTaskClass::Closing) host_cells::closed = true;
  return admitted;
}

std::expected<HostTask, HostQueueState> pop_host_task() {
  auto queue = host_cells::queue().try_borrow_mut();
  if (!queue) return std::unexpected(HostQueueState::Busy);
  if (queue->empty()) return std::unexpected(HostQueueState::Empty);
  return queue->pop_front();
}

bool run_popped_host_task(HostTask& task) {
  auto host = host_cells::host().try_borrow_mut();
  if (!host || !host->has_value()) return false;
  run_with_host(**host, task.task);
  return true;
}

// Back to the front, because the task was the oldest when it was popped.
void requeue_host_task(HostTask&& task) {
  HostTask back = std::move(task);
  auto queue = host_cells::queue().try_borrow_mut();
  if (queue) queue->push_front(back);
  // Dropped unrun (here, after the borrow) when the queue was borrowed or full.
  queue.release();
}

std::optional<std::size_t> count_queued_agent_callbacks() {
  auto queue = host_cells::queue().try_borrow();
  // No value means the count could not be read, which is different from zero.
  if (!queue) return std::nullopt;
  return queue->count(HostTaskClass::AgentCallback);
}

// The queue is borrowed for the pop alone, so a running task can still post, and what it queues is
// run by this same loop. The closed flag is not consulted, so a queued closing task and those
// ahead of it still run. A borrowed queue or an unavailable host ends the drain and closes the
// host.
bool drain_host_queue() {
  for (;;) {
    auto popped = pop_host_task();
    if (!popped) {
      if (popped.error() == HostQueueState::Empty) return true;
      host_cells::closed = true;
      return false;
    }
    if (!run_popped_host_task(*popped)) {
      requeue_host_task(std::move(*popped));
      host_cells::closed = true;
      return false;
    }
  }
}

bool post_boxed_to_engine_host(HostTaskClass task_class, OptionalHostTaskKey key, HostTaskFn&& task) {
  if (host_cells::closed) {
    task = nullptr;
    return false;
  }
  HostTaskFn boxed = std::move(task);
  switch (run_task_if_host_free(task_class, boxed)) {
    case HostRunOutcome::NoHost: return false;
    // True here means that the task was queued, not that it has run.
    case HostRunOutcome::Busy: return admit_to_host_queue(task_class, key, std::move(boxed));
    case HostRunOutcome::Ran: return drain_host_queue();
  }
  return false;
}

}  // namespace nomvel::engine
