/*
 * Queues read jobs for the app store and runs them one at a time on a reader thread. Callers put a
 * job in its kind's lane and wake the thread, which takes jobs in a fixed priority, runs each
 * outside the lock and sends its result to the shell actor. The lanes, key states, subscriptions
 * and the `busy`, `accepting` and `stopped` marks share one lock. A drain stops intake and waits
 * for the running job; a close ends the reader.
 */
#include "nomvel/app/actor/store_reader.hpp"

#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

namespace {

using Lanes = StoreReaderQueue::Lanes;

// A lane that takes a job only while fewer than `limit` wait.
bool push_bounded(std::deque<StoreReadJob>& lane, std::size_t limit, StoreReadJob& job) {
  if (lane.size() >= limit) return false;
  lane.push_back(std::move(job));
  return true;
}

// Search and icon batch keep one waiting job each, the newest, and so never refuse. The other
// kinds answer false when full and leave `job` unmoved, so the caller can destroy it outside the
// lock.
bool add_to_lane(Lanes& lanes, StoreReadKind kind, StoreReadJob& job, core::Ulid key) {
  switch (kind) {
    case StoreReadKind::search: lanes.search_slot = std::move(job); return true;
    case StoreReadKind::icon_batch: lanes.icon_batch_slot = std::move(job); return true;
    case StoreReadKind::item_icon: {
      if (auto it = lanes.item_icon_jobs.find(key); it != lanes.item_icon_jobs.end()) {
        it->second = std::move(job);  // the key keeps its place in the queue
        return true;
      }
      // Keys are counted, not jobs: a cancelled read leaves its key here until take_next_job pops
      // it, and until then it uses up a place.
      if (lanes.item_icon_keys.size() >= kItemIconKeyLimit) return false;
      lanes.item_icon_keys.push_back(key);
      lanes.item_icon_jobs.emplace(key, std::move(job));
      return true;
    }
    case StoreReadKind::site_icons: return push_bounded(lanes.site_icon_lane, kSiteIconLaneLimit, job);
    case StoreReadKind::history:
    case StoreReadKind::bookmark:
    case StoreReadKind::resource:
    case StoreReadKind::export_data:
    case StoreReadKind::import_data:
    case StoreReadKind::time_report: return push_bounded(lanes.command_lane, kCommandLaneLimit, job);
    case StoreReadKind::extension_data: return push_bounded(lanes.extension_lane, kExtensionLaneLimit, job);
  }
  return false;
}

StoreReadJob take_front(std::deque<StoreReadJob>& lane) {
  StoreReadJob job = std::move(lane.front());
  lane.pop_front();
  return job;
}

// The next job in priority order; an empty job when none waits.
StoreReadJob take_next_job(Lanes& lanes) {
  if (lanes.search_slot) return std::exchange(lanes.search_slot, nullptr);
  if (!lanes.command_lane.empty()) return take_front(lanes.command_lane);
  if (!lanes.extension_lane.empty()) return take_front(lanes.extension_lane);
  if (lanes.icon_batch_slot) return std::exchange(lanes.icon_batch_slot, nullptr);
  // A key whose job was cancelled has no node and is skipped. If it was queued again after the
  // cancel it stands in the deque twice: the first takes the job, the second is skipped.
  while (!lanes.item_icon_keys.empty()) {
    const core::Ulid key = lanes.item_icon_keys.front();
    lanes.item_icon_keys.pop_front();
    if (auto node = lanes.item_icon_jobs.extract(key)) return std::move(node.mapped());
  }
  if (!lanes.site_icon_lane.empty()) return take_front(lanes.site_icon_lane);
  return nullptr;
}

// Every waiting job, moved out so that it is destroyed after the lock is released (a job may own a reply slot).
std::vector<StoreReadJob> take_all_waiting(Lanes& lanes) {
  std::vector<StoreReadJob> jobs;
  // An empty job ends the loop. This works because queue_store_read_job refuses empty jobs; one in
  // a lane would leave the rest behind.
  for (StoreReadJob job = take_next_job(lanes); job; job = take_next_job(lanes)) jobs.push_back(std::move(job));
  lanes.item_icon_keys.clear();
  return jobs;
}

}  // namespace

StoreReaderQueue::StoreReaderQueue(platform::Clock& clock) : wake(clock) {}

StoreReaderQueue::~StoreReaderQueue() = default;

bool queue_store_read_job(StoreReaderQueue& queue, StoreReadKind kind, StoreReadJob job, core::Ulid key) {
  StoreReadJob replaced;
  const bool queued = queue.lanes.recover([&](Lanes& lanes, bool) {
    if (lanes.stopped || !lanes.accepting || !job) return false;
    // A slot's or key's older job leaves with `replaced`, outside the lock.
    if (kind == StoreReadKind::search) replaced = std::move(lanes.search_slot);
    if (kind == StoreReadKind::icon_batch) replaced = std::move(lanes.icon_batch_slot);
    return add_to_lane(lanes, kind, job, key);
  });
  if (queued) queue.wake.wake();
  return queued;  // a refused job is destroyed here, outside the lock
}

// Drops a waiting read and forgets the key's state. A read that is already running goes on, and
// its result is still sent.
void cancel_item_icon_read(StoreReaderQueue& queue, core::Ulid key) {
  StoreReadJob cancelled;
  queue.lanes.recover([&](Lanes& lanes, bool) {
    if (auto node = lanes.item_icon_jobs.extract(key)) cancelled = std::move(node.mapped());
    lanes.key_states.erase(key);
  });
}

// Returns true once no job runs, false if one still runs at the deadline. Waiting jobs are dropped
// unrun, and `dropped` keeps them alive until this returns. The reader thread stays, idle, until
// close_store_reader_queue.
bool drain_store_read_lanes(StoreReaderQueue& queue, platform::Clock& clock, platform::Clock::time_point deadline) {
  std::vector<StoreReadJob> dropped = queue.lanes.recover([](Lanes& lanes, bool) {
    lanes.accepting = false;
    return take_all_waiting(lanes);
  });
  for (;;) {
    // Loaded before `busy` is read: a release in between changes the word, and the wait returns at
    // once.
    const auto seen = queue.wake.load();
    const bool busy = queue.lanes.recover([](Lanes& lanes, bool) { return lanes.busy; });
    if (!busy) return true;
    if (clock.now() >= deadline) return false;
    queue.wake.wait_until(seen, deadline);
  }
}

// Does not wait for a running job; the reader sees `stopped` when it comes back for the next one.
void close_store_reader_queue(StoreReaderQueue& queue) {
  std::vector<StoreReadJob> discarded = queue.lanes.recover([](Lanes& lanes, bool) {
    lanes.accepting = false;
    lanes.stopped = true;
    return take_all_waiting(lanes);
  });
  queue.wake.wake();
}

std::uint8_t key_state(StoreReaderQueue& queue, core::Ulid key) {
  return queue.lanes.recover([&](Lanes& lanes, bool) {
    const auto it = lanes.key_states.find(key);
    return it == lanes.key_states.end() ? kNoKeyState : it->second;
  });
}

// Only a new key can be refused, at the limit; a known key can still be updated.
// cancel_item_icon_read frees the place.
bool set_key_state(StoreReaderQueue& queue, core::Ulid key, std::uint8_t state) {
  return queue.lanes.recover([&](Lanes& lanes, bool) {
    if (auto it = lanes.key_states.find(key); it != lanes.key_states.end()) {
      it->second = state;
      return true;
    }
    if (lanes.key_states.size() >= kKeyStateLimit) return false;
    lanes.key_states.emplace(key, state);
    return true;
  });
}

void set_extension_data_subscription(StoreReaderQueue& queue, core::ids::ProfileId profile, StoreChangeFlags flags) {
  queue.lanes.recover([&](Lanes& lanes, bool) {
    if (flags == StoreChangeFlags{}) {
      lanes.subscriptions.erase(profile);
    } else {
      lanes.subscriptions[profile] = flags;
    }
  });
}

std::optional<StoreChangeFlags> profile_subscription_flags(StoreReaderQueue& queue, core::ids::ProfileId profile) {
  return queue.lanes.recover([&](Lanes& lanes, bool) -> std::optional<StoreChangeFlags> {
    const auto it = lanes.subscriptions.find(profile);
    if (it == lanes.subscriptions.end()) return std::nullopt;
    return it->second;
  });
}

void run_store_reader_thread(std::shared_ptr<AppStorePort> store, std::shared_ptr<StoreReaderQueue> queue,
                             std::weak_ptr<ShellSharedState> shell) {
  const WeakShellActorHandle handle(std::move(shell));
  for (;;) {
    const auto seen = queue->wake.load();
    // Three answers: no value means stopped, an empty job means nothing to run now, and a real job
    // comes with `busy` set in the same locked step.
    auto next = queue->lanes.recover([](Lanes& lanes, bool) -> std::optional<StoreReadJob> {
      if (lanes.stopped) return std::nullopt;
      if (!lanes.accepting || lanes.busy) return StoreReadJob{};
      StoreReadJob job = take_next_job(lanes);
      if (job) lanes.busy = true;
      return job;
    });
    if (!next) return;
    if (!*next) {
      queue->wake.wait_until(seen, platform::Clock::time_point::max());
      continue;
    }
    // A result the shell no longer takes (gone, or refusing) is dropped: the shell asks again if it still needs it.
    StoreReadOutput output = (*next)(*store);
    // The job and what it owns are destroyed before the result is sent.
    next.reset();
    if (output.result) send_to_shell_actor_weak(handle, std::move(*output.result));
    if (output.change) {
      // The flags are read after the job ran, so a subscription changed meanwhile decides.
      const auto flags = profile_subscription_flags(*queue, output.change->profile);
      if (flags && (*flags)[static_cast<std::size_t>(output.change->kind)]) {
        send_to_shell_actor_weak(handle, std::move(output.change->message));
      }
    }
    // Comes last, so a drain that sees `busy` clear knows the job's messages were already handed
    // over.
    release_store_reader_lane(*queue);
  }
}

void release_store_reader_lane(StoreReaderQueue& queue) {
  // Woken under the lock: a waiter that looked at the mark before this takes it sees the new word.
  queue.lanes.recover([&](Lanes& lanes, bool) {
    lanes.busy = false;
    queue.wake.wake();  // a drain may wait for the job to finish
  });
}

}  // namespace nomvel::app
