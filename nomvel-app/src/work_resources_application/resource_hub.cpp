/*
 * Tracks the pages a hub works on and the resources counted against each page, from registration
 * through stepping to the end of the page. Groups are found by task in the hub's group map; a
 * group holds the live counts, the free and failed flags and the entries, while the page map holds
 * the state of the page itself. A resource is counted up, registered, stepped or wound down under
 * its own fields lock, and counted down when it finishes. Failures gather in two places, the
 * notifier's fault and the group's failed flag, and either one shuts the gate for ordinary new
 * work. A page can be released only once its counts are zero and its group is closing.
 */
#include "nomvel/app/work_resources_application/resource_hub.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace nomvel::app::work_resources {

namespace {

// Counts per thread, while the high water below is shared by all threads: two threads holding one
// lock each leave it at 1, one thread nesting two raises it to 2.
thread_local std::uint32_t held_hub_locks = 0;
std::atomic<std::uint32_t> hub_lock_high_water{0};

// The sub-count a resource is counted in; a hand-over step is counted only in the live count, so that the step can
// wait for the others to finish.
std::optional<std::size_t> sub_count_of(GroupResourceKind kind, bool hand_over) {
  switch (kind) {
    case GroupResourceKind::HoldTask:
      if (hand_over) return std::nullopt;
      return 0;
    case GroupResourceKind::AuthoringFirst:
    case GroupResourceKind::AuthoringSecond:
      return 1;
    case GroupResourceKind::LeaseHolder:
      return 2;
  }
  return std::nullopt;
}

// Throwing inside the lock is what poisons it; the exception is caught here so that only the
// poisoning is left behind.
template <class T>
void poison(base::PoisonableLock<T>& lock) {
  try {
    static_cast<void>(lock.with([](T&) -> int { throw std::runtime_error("poisoned for a test"); }));
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

// The caller must hold the resource's fields lock. The done flag makes a second call harmless:
// without it the unsigned counts would be taken down twice for one resource and could wrap below
// zero.
void finish_group_resource(GroupResource& resource, ResourceFields& fields, ResourceGroup& group) {
  if (fields.done) return;
  fields.done = true;
  group.count_down(sub_count_of(resource.kind, fields.hold && fields.hold->hand_over));
}

std::optional<std::size_t> group_sub_count(GroupResourceKind kind) { return sub_count_of(kind, false); }

HubLockScope::HubLockScope() {
  const std::uint32_t depth = ++held_hub_locks;
  std::uint32_t seen = hub_lock_high_water.load();
  // A failed exchange reloads seen, so the loop ends as soon as this depth is stored or another
  // thread has recorded one at least as deep.
  while (depth > seen && !hub_lock_high_water.compare_exchange_weak(seen, depth)) {
  }
}
HubLockScope::~HubLockScope() { --held_hub_locks; }
std::uint32_t hub_lock_depth_high_water() { return hub_lock_high_water.load(); }
std::uint32_t hub_locks_held_here() { return held_hub_locks; }
void reset_hub_lock_depth_high_water() { hub_lock_high_water.store(0); }

// ---- the hold cell ----

std::uint8_t open_hold_cell(HoldCell& cell) {
  switch (cell.value.load()) {
    case kHoldCellOpen:
      return kResourceGo;
    case kHoldCellClosed:
      return kResourceNotFound;
    default:
      // Any value other than open or closed means an owner has the cell in use. It is woken and
      // the caller gets 0, which is neither go nor not found, so it can ask again.
      if (cell.wake_owner) cell.wake_owner();
      return 0;
  }
}

std::uint8_t close_hold_cell(HoldCell& cell) {
  std::uint8_t seen = kHoldCellOpen;
  // A single exchange moves open to closed, so of several callers just one gets kResourceGo. On
  // failure seen holds the value that was found, and the lines below decide by it.
  if (cell.value.compare_exchange_strong(seen, kHoldCellClosed)) return kResourceGo;
  if (seen == kHoldCellClosed) return kHoldCellClosed;
  if (cell.wake_owner) cell.wake_owner();
  return 0;
}

// ---- the notifier ----

bool HubNotifier::register_task_handle(std::weak_ptr<HubTaskHandle> handle) {
  const auto taken = task_handles_.with([&](std::vector<std::weak_ptr<HubTaskHandle>>& handles) {
    // Expired handles go first, so that tasks which have ended do not use up the limit. A full
    // list answers false without a fault; only a lock that could not be taken sets one.
    std::erase_if(handles, [](const std::weak_ptr<HubTaskHandle>& held) { return held.expired(); });
    if (handles.size() >= kHubTaskWakers) return false;
    handles.push_back(std::move(handle));
    return true;
  });
  if (!taken) {
    set_fault();
    return false;
  }
  return *taken;
}

// Hands out a copy taken under the lock. An empty answer means the lock failed, and the fault is
// already set by then.
std::optional<HubGeneration> HubNotifier::generation() {
  const auto value = generation_.with([](HubGeneration& generation) { return generation; });
  if (!value) {
    set_fault();
    return std::nullopt;
  }
  return *value;
}

void HubNotifier::poison_task_list_for_testing() { poison(task_handles_); }
void HubNotifier::poison_generation_for_testing() { poison(generation_); }

bool notify_hub(HubNotifier& notifier) {
  // The exchange lets only the call that finds the flag clear run the task waker; while it stays
  // set, later calls skip the waker and go on with the handles. A waker that is absent or answers
  // false counts as a fault.
  if (!notifier.notified_.exchange(true) && !(notifier.task_waker_ && notifier.task_waker_())) notifier.set_fault();

  // Handles are turned into owning pointers under the lock but woken after it is let go, so a
  // woken task can register again without meeting a lock this thread still holds.
  std::vector<std::shared_ptr<HubTaskHandle>> live;
  const auto listed = notifier.task_handles_.with([&](std::vector<std::weak_ptr<HubTaskHandle>>& handles) {
    for (const auto& handle : handles) {
      if (live.size() == kHubTaskWakers) break;
      if (auto held = handle.lock()) live.push_back(std::move(held));
    }
  });
  if (!listed) {
    notifier.set_fault();
    live.clear();
  }
  for (const auto& handle : live) handle->wake();

  const auto raised = notifier.generation_.with([](HubGeneration& generation) {
    // At the highest value the increment wraps to 0. Clearing live in the same locked step means
    // nobody can read the wrapped number as a generation that is still valid.
    if (generation.generation == std::numeric_limits<std::uint64_t>::max()) generation.live = false;
    ++generation.generation;
  });
  if (!raised) notifier.set_fault();
  // Waiters are woken after the generation was raised, so one that reads it on waking finds the
  // new number.
  notifier.changed_.wake();
  return !notifier.faulted();
}

// An event of another kind is not sent and a full or closed channel is not waited for; both become
// a fault. The notification follows in every case, so that waiting tasks also learn of the fault.
void deliver_hub_event(base::Sender<HubEvent>& channel, HubNotifier& notifier, HubEvent event) {
  if (event.kind != kHubEventRecovery && event.kind != kHubEventRecoveryEnd) {
    notifier.set_fault();
  } else if (!channel.try_send(std::move(event))) {
    notifier.set_fault();
  }
  static_cast<void>(notify_hub(notifier));
}

// ---- groups ----

bool ResourceGroup::sub_counts_clear() const {
  return std::ranges::all_of(sub_counts, [](const std::atomic<std::uint32_t>& count) { return count.load() == 0; });
}

void ResourceGroup::count_up(std::optional<std::size_t> sub) {
  ++live;
  if (sub) ++sub_counts[*sub];
}

// Must be given the same sub-count as the matching count_up. A plain hold task takes live and
// sub_counts[0] from 1 back to 0; a hand-over step touches live alone.
void ResourceGroup::count_down(std::optional<std::size_t> sub) {
  --live;
  if (sub) --sub_counts[*sub];
}

namespace {

// Thrown inside a resource's lock so that a poisoned lock stays poisoned after it was looked at.
struct ResourcePoisoned {};

// Whether the entry's resource is finished: done, and for a lease holder also without a waiting result. A resource
// another thread holds right now counts as live until it can be looked at; a poisoned one stays and says so.
bool entry_finished(const GroupEntry& entry, bool& poisoned) {
  try {
    // Must not block. Registration calls this with the entries lock held, while a wind-down holds
    // a resource's fields and may then ask for the entries through the gate; waiting here could
    // leave the two threads waiting for each other.
    const auto finished = entry.resource->fields.try_recover([&](ResourceFields& fields, bool was_poisoned) {
      if (was_poisoned) throw ResourcePoisoned{};
      if (!fields.done) return false;
      // A finished lease holder keeps its entry until its result has been taken, although it has
      // already left the live count.
      return entry.kind != GroupResourceKind::LeaseHolder || !fields.result.has_value();
    });
    return finished.value_or(false);
  } catch (const ResourcePoisoned&) {
    poisoned = true;
    return false;
  }
}

}  // namespace

RegistrationAnswer register_group_resource(ResourceGroup& group, GroupResourceKind kind,
                                           std::shared_ptr<GroupResource> resource) {
  bool poisoned_resource = false;
  const auto answer = lock_group_part(group, group.entries, [&](std::vector<GroupEntry>& entries) {
    // Finished entries are swept before the limit is checked, so the limit applies to resources
    // that are still live, busy or poisoned. The count in the answer is the list size after the
    // sweep.
    std::erase_if(entries, [&](const GroupEntry& entry) { return entry_finished(entry, poisoned_resource); });
    if (entries.size() >= kGroupLiveResources) return RegistrationAnswer{kResourceRefused, entries.size()};
    entries.push_back(GroupEntry{kind, std::move(resource)});
    return RegistrationAnswer{kResourceGo, entries.size()};
  });
  if (poisoned_resource) group.mark_failed();
  if (!answer) return RegistrationAnswer{kResourceLockFailed, 0};
  // Refusal for lack of room fails the whole group, not just this one resource, so its gate stays
  // shut for ordinary work afterwards.
  if (answer->code == kResourceRefused) group.mark_failed();
  return *answer;
}

bool group_is_open(ResourceGroup& group) {
  const auto resources_poisoned = lock_group_part(group, group.entries, [](std::vector<GroupEntry>& entries) {
    return std::ranges::any_of(entries, [](const GroupEntry& entry) { return entry.resource->fields.poisoned(); });
  });
  // An entries lock that could not be taken is treated like a poisoned resource: what cannot be
  // looked at fails the group.
  if (resources_poisoned.value_or(true)) group.mark_failed();
  if (group.failed.load()) return false;
  const auto state = lock_group_part(group, group.state, [](GroupState& state) { return state.state; });
  // The failed flag is read again because another thread may have set it while the state was being
  // fetched.
  return state && !group.failed.load() && *state == kGroupOpen;
}

// ---- the hub ----

void ResourceHub::poison_page_map_for_testing() { poison(page_map_); }
void ResourceHub::poison_group_map_for_testing() { poison(groups_); }

// Turns a poisoned map lock into the notifier's fault, so that one flag answers for both maps and
// for the notifier. Asking can therefore change the hub's state.
bool hub_is_healthy(ResourceHub& hub) {
  if (hub.page_map_.poisoned() || hub.groups_.poisoned()) hub.notifier->set_fault();
  return !hub.notifier->faulted();
}

std::uint8_t hub_resource_gate(ResourceHub& hub, ResourceGroup& group) {
  if (!hub_is_healthy(hub)) return 0;
  return group_is_open(group) ? kResourceGo : 0;
}

// The map is keyed by task, so a second call for the same task gets the group made first, with its
// counts and flags as they stand.
std::expected<std::shared_ptr<ResourceGroup>, std::uint8_t> add_page_group(ResourceHub& hub, const PageIdentity& page) {
  return lock_resource_groups(hub, [&](ResourceGroupMap& groups) {
    auto& slot = groups[page.task()];
    if (!slot) slot = std::make_shared<ResourceGroup>(page);
    return slot;
  });
}

std::expected<std::shared_ptr<ResourceGroup>, std::uint8_t> find_page_group(ResourceHub& hub,
                                                                            const PageIdentity& page) {
  const auto found = lock_resource_groups(hub, [&](ResourceGroupMap& groups) -> std::shared_ptr<ResourceGroup> {
    const auto it = groups.find(page.task());
    // The key is the task alone, so the whole identity is compared as well: a different page of
    // the same task answers not found instead of getting this group.
    if (it == groups.end() || it->second->identity != page) return nullptr;
    return it->second;
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(kResourceNotFound);
  return *found;
}

// Copies the pointers so that callers can take locks inside the groups after the map lock is let
// go. The copies keep the groups alive even if they are erased from the map meanwhile.
std::expected<std::vector<std::shared_ptr<ResourceGroup>>, std::uint8_t> snapshot_page_groups(ResourceHub& hub) {
  return lock_resource_groups(hub, [](ResourceGroupMap& groups) {
    std::vector<std::shared_ptr<ResourceGroup>> copy;
    copy.reserve(groups.size());
    for (const auto& [key, group] : groups) copy.push_back(group);
    return copy;
  });
}

// ---- page hold tasks ----

std::expected<HeldHoldTask, HoldStartFailure> start_page_hold_task(const std::shared_ptr<ResourceHub>& hub,
                                                                   const std::shared_ptr<ResourceGroup>& group,
                                                                   PageHoldRequest request, const PageIdentity& target,
                                                                   std::uint64_t id, bool hand_over) {
  const auto sub = sub_count_of(GroupResourceKind::HoldTask, hand_over);
  // Counted before the task is registered or started, so that a release which reads the live count
  // from here on sees the page in use. Each way out that ends the task has to count it down again.
  group->count_up(sub);
  auto channel = base::make_channel<PageHoldResult>(1);
  auto task = std::make_shared<GroupResource>(GroupResourceKind::HoldTask, id, target);
  static_cast<void>(task->fields.with([&](ResourceFields& fields) {
    fields.hold = HoldTaskPart{std::move(request), target, hand_over, std::nullopt, std::move(channel.receiver)};
  }));
  const auto registered = register_group_resource(*group, GroupResourceKind::HoldTask, task);
  if (registered.code != kResourceGo) {
    // Never registered, so never stepped: it leaves the live count here.
    group->count_down(sub);
    return std::unexpected(HoldStartFailure{registered.code, registered.count});
  }

  const std::uint8_t form =
      task->fields.with([](ResourceFields& fields) { return fields.hold->request.form; }).value_or(0);
  std::expected<void, std::uint8_t> started = std::unexpected(kHoldCodeUnfit);
  // Forms 3 and 4 are started even when the hub has a fault or the group has failed; other forms
  // then fail with kHoldCodeUnfit. If the fields cannot be locked, form reads as 0 and gets no
  // exemption.
  if ((hub_is_healthy(*hub) && !group->failed.load()) || form == 3 || form == 4) {
    // The request is copied out so that the page host is called without the fields lock held.
    const auto request_copy = task->fields.with([](ResourceFields& fields) { return fields.hold->request; });
    started = request_copy ? hub->page_host->start_hold_task(*request_copy, std::move(channel.sender))
                           : std::unexpected(kResourceLockFailed);
  }
  if (!started) {
    const std::uint8_t code = started.error();
    group->mark_failed();
    // A failed start is the task's result: it is finished at once and never waits for a step.
    static_cast<void>(task->fields.with([&](ResourceFields& fields) {
      fields.hold->start_failure = code;
      finish_group_resource(*task, fields, *group);
    }));
    return std::unexpected(HoldStartFailure{code, registered.count});
  }
  return HeldHoldTask{hub, group, task};
}

HoldStepAnswer step_page_hold_task(GroupResource& task, ResourceFields& fields, ResourceHub& hub, ResourceGroup& group,
                                   std::uint64_t) {
  if (!fields.hold) return HoldStepAnswer{kHoldTaskFailed, kResourceLockFailed, 0};
  HoldTaskPart& hold = *fields.hold;
  // Looked at before done, because a failed start has already set done. In the other order the
  // caller would get kResourceNotFound instead of the code the start failed with.
  if (hold.start_failure) {
    finish_group_resource(task, fields, group);
    return HoldStepAnswer{kHoldTaskFailed, *hold.start_failure, 0};
  }
  if (fields.done) return HoldStepAnswer{kHoldTaskFailed, kResourceNotFound, 0};
  // The step waits, with an empty answer, until the other counted resources are gone. It is not in
  // a sub-count itself: with one authoring resource left, sub_counts[1] is 1 and it waits; at 0 it
  // goes on although live is still 1.
  if (hold.hand_over && !group.sub_counts_clear()) return HoldStepAnswer{};

  // Set until the result has arrived. After that a hand-over step skips this block on later polls
  // and only asks whether its hold has completed.
  if (hold.results) {
    auto result = hold.results->try_recv();
    if (!result && result.error() != base::ChannelError::Closed) return HoldStepAnswer{};
    // A host that went away without a result ends the task as a failure of its own.
    const PageHoldResult applied = result ? std::move(*result) : PageHoldResult{kResourceNotFound, {}};
    // Dropped before the result is applied, so that one result can reach the page map only once.
    hold.results.reset();
    const auto answer =
        lock_application_resources(hub, [&](PageMap& map) { return map.apply_hold_result(hold.target, applied); });
    if (!answer) {
      finish_group_resource(task, fields, group);
      return HoldStepAnswer{kHoldTaskFailed, answer.error(), 0};
    }
    // This code is the failing case here: the group is marked failed and the map's detail is
    // passed on to the caller.
    if (answer->code == kPageMapFound) {
      group.mark_failed();
      finish_group_resource(task, fields, group);
      return HoldStepAnswer{kHoldTaskFailed, kResourceNotFound, answer->detail};
    }
    if (!hold.hand_over) {
      finish_group_resource(task, fields, group);
      // The page becomes free on code 0, or on code 9 with detail 2. Code 9 with detail 1, for
      // example, finishes the task but leaves the flag as it was.
      if (answer->code == 0 || (answer->code == 9 && answer->detail == 2)) group.free.store(true);
      return HoldStepAnswer{answer->code, 0, answer->detail};
    }
  }
  // A hand-over step follows its hold until the hold completes.
  const auto completed =
      lock_application_resources(hub, [&](PageMap& map) { return map.hand_over_hold_completed(hold.target); });
  if (!completed) {
    finish_group_resource(task, fields, group);
    return HoldStepAnswer{kHoldTaskFailed, completed.error(), 0};
  }
  // Not finished yet, so the task stays in the live count and the next poll asks again.
  if (!*completed) return HoldStepAnswer{};
  finish_group_resource(task, fields, group);
  group.free.store(true);
  return HoldStepAnswer{kHoldTaskHandOverDone, 0, 0};
}

// Holds the fields lock for the whole step, which step_page_hold_task relies on when it changes
// the fields and finishes the task.
HoldStepAnswer poll_page_hold_task(const HeldHoldTask& held, std::uint64_t progress) {
  const auto answer = held.task->fields.with([&](ResourceFields& fields) {
    return step_page_hold_task(*held.task, fields, *held.hub, *held.group, progress);
  });
  if (!answer) {
    held.group->mark_failed();
    return HoldStepAnswer{kHoldTaskFailed, kResourceLockFailed, 0};
  }
  return *answer;
}

// ---- hand-over ----

std::expected<HeldHoldTask, HoldStartFailure> start_hand_over_step(const std::shared_ptr<ResourceHub>& hub,
                                                                   const PageIdentity& page,
                                                                   const HandOverHoldRequest& step,
                                                                   PageHoldRequest hold, std::uint64_t id) {
  const auto group = find_page_group(*hub, page);
  if (!group) return std::unexpected(HoldStartFailure{group.error(), 0});
  ResourceGroup& g = **group;
  // Form 2 resumes a hand-over that is under way; any other form starts one and needs the page to
  // be free.
  const bool first = step.form != 2;
  // Nothing may be live or busy on the page when a step begins. With one resource live, the step
  // is refused and the failure carries the count 1.
  if (hub_resource_gate(*hub, g) != kResourceGo || g.live.load() != 0 || g.busy.load() != 0 ||
      (first && !g.free.load())) {
    return std::unexpected(HoldStartFailure{kResourceRefused, g.live.load()});
  }
  const auto started = lock_application_resources(*hub, [&](PageMap& map) {
    return first ? map.start_hand_over_hold(page, step) : map.resume_hand_over_hold(page);
  });
  if (!started) return std::unexpected(HoldStartFailure{started.error(), 0});
  if (started->code != kPageMapFound) return std::unexpected(HoldStartFailure{kResourceNotFound, started->code});
  // Cleared only after the page map has accepted the hand-over, so a refusal leaves the page free.
  // The flag is set again when a step completes.
  if (first) g.free.store(false);
  return start_page_hold_task(hub, *group, std::move(hold), page, id, true);
}

namespace {

bool hand_over_allowed(const HandOverSubState& sub, HandOverStage stage, const HandOverStart& start) {
  // Both limits are exclusive: with a step limit of 2, step numbers 0 and 1 pass and 2 does not,
  // and a start exactly at the deadline is too late. The generation must match, so a start meant
  // for an earlier one is turned down.
  return sub.stage == stage && sub.generation == start.generation && start.step_number < sub.step_limit &&
         start.now < sub.deadline && !start.stopping;
}

std::optional<HeldHoldTask> start_hand_over(HandOverSubState& sub, const std::shared_ptr<ResourceHub>& hub,
                                            const PageIdentity& page, const HandOverHoldRequest& step,
                                            PageHoldRequest hold, std::uint64_t id, HandOverStage running) {
  auto task = start_hand_over_step(hub, page, step, std::move(hold), id);
  // The sub-state changes only after the task has started, so a failed start leaves stage and step
  // count as they were.
  if (!task) return std::nullopt;
  sub.stage = running;
  sub.step_running = true;
  ++sub.step_count;
  return std::move(*task);
}

}  // namespace

std::optional<HeldHoldTask> start_hand_over_first(HandOverSubState& sub, const std::shared_ptr<ResourceHub>& hub,
                                                  const PageIdentity& page, const HandOverStart& start,
                                                  const HandOverHoldRequest& step, PageHoldRequest hold,
                                                  std::uint64_t id) {
  if (step.form > 1 || !hand_over_allowed(sub, HandOverStage::None, start)) return std::nullopt;
  return start_hand_over(sub, hub, page, step, std::move(hold), id, HandOverStage::FirstRunning);
}

std::optional<HeldHoldTask> start_hand_over_second(HandOverSubState& sub, const std::shared_ptr<ResourceHub>& hub,
                                                   const PageIdentity& page, const HandOverStart& start,
                                                   bool hold_ready, PageHoldRequest hold, std::uint64_t id) {
  if (!hand_over_allowed(sub, HandOverStage::FirstDone, start)) return std::nullopt;
  // Modes 1 to 5 go on without a ready hold; for others, such as 0 or 6, hold_ready must be true.
  if (!(sub.mode >= 1 && sub.mode <= 5) && !hold_ready) return std::nullopt;
  return start_hand_over(sub, hub, page, HandOverHoldRequest{2, {}, false}, std::move(hold), id,
                         HandOverStage::SecondRunning);
}

// ---- release and settling ----

std::expected<std::shared_ptr<SharedPageRecord>, ReleaseRefusal> release_page_from_hub(ResourceHub& hub,
                                                                                       const PageIdentity& page) {
  const auto group = find_page_group(hub, page);
  if (!group) return std::unexpected(ReleaseRefusal{group.error(), 0});
  ResourceGroup& g = **group;
  if (g.live.load() != 0 || g.busy.load() != 0) return std::unexpected(kReleaseBusy);
  // The closing flag only ever moves to set, so reading it and releasing the state lock before the page map is
  // taken keeps every hub lock a leaf without letting a group that may not close be released.
  const auto closing = lock_group_part(g, g.state, [](GroupState& state) { return state.closing; });
  if (!closing) return std::unexpected(ReleaseRefusal{closing.error(), 0});
  if (!*closing) return std::unexpected(kReleaseBusy);
  // The page map goes first: if the removal fails, the group is still in its map and can be found
  // for another try.
  const auto removed = lock_application_resources(hub, [&](PageMap& map) { return map.remove_page(page); });
  if (!removed) return std::unexpected(ReleaseRefusal{removed.error(), 0});
  if (!*removed) return std::unexpected(ReleaseRefusal{kResourceNotFound, removed->error()});
  const auto dropped = lock_resource_groups(hub, [&](ResourceGroupMap& groups) {
    const auto it = groups.find(page.task());
    // The pointer is compared because the group map was unlocked in between; a group put under the
    // same task since then is not erased.
    if (it != groups.end() && it->second.get() == &g) groups.erase(it);
  });
  if (!dropped) return std::unexpected(ReleaseRefusal{dropped.error(), 0});
  return **removed;
}

std::uint8_t close_hub_page_map(ResourceHub& hub) {
  const auto closed = lock_application_resources(hub, [](PageMap& map) {
    for (const auto& record : map.held_page_records()) {
      if (!record) continue;
      std::uint8_t seen = record->state.load();
      // Repeats when another thread changed the record's state between the load and the advance,
      // until the record is closed by either of them.
      while (seen != kPageRecordClosed && !advance_page_record_state(*record, seen, kPageRecordClosed)) {
        seen = record->state.load();
      }
    }
    map.mark_closed();
  });
  return closed ? kResourceGo : closed.error();
}

// Zero counts are not enough: the group must also be closing and have moved past kGroupOpen. A
// state lock that fails counts as not settled.
bool group_settled(ResourceGroup& group) {
  if (group.live.load() != 0 || group.busy.load() != 0) return false;
  const auto state =
      lock_group_part(group, group.state, [](GroupState& state) { return state.closing && state.state > kGroupOpen; });
  return state.value_or(false);
}

bool hub_settled(ResourceHub& hub) {
  if (!hub_is_healthy(hub)) return false;
  const auto map_settled = lock_application_resources(hub, [](PageMap& map) { return map.settled(); });
  if (!map_settled || !*map_settled) return false;
  // Works on a snapshot so that no group's state lock is taken inside the group map lock.
  const auto groups = snapshot_page_groups(hub);
  if (!groups) return false;
  return std::ranges::all_of(*groups,
                             [](const std::shared_ptr<ResourceGroup>& group) { return group_settled(*group); });
}

// ---- leases, results and wind-down ----

ResourceAnswer check_lease_target(HoldCell& cell, ResourceHub& hub, ResourceGroup& group, const PageGrant& grant,
                                  std::uint64_t progress) {
  // The cell comes first, so a closed one answers kResourceNotFound whatever the gate says. A cell
  // in use or a shut gate answers 0, and only then is the page map asked about the grant.
  if (const auto open = open_hold_cell(cell); open != kResourceGo) return ResourceAnswer{open, 0};
  if (const auto gate = hub_resource_gate(hub, group); gate != kResourceGo) return ResourceAnswer{gate, 0};
  const auto state =
      lock_application_resources(hub, [&](PageMap& map) { return map.lease_target_state(grant, progress); });
  if (!state) return ResourceAnswer{state.error(), 0};
  if (*state == kPageMapFound) return ResourceAnswer{};
  return ResourceAnswer{kResourceNotFound, *state};
}

void take_owner_result(ResourceFields& fields, ResourceGroup& group) {
  if (!fields.owner) return;
  auto result = fields.owner->try_recv();
  // A sender that has not answered yet leaves everything as it is. A closed channel goes on
  // without a result, so that a vanished owner is not waited for.
  if (!result && result.error() != base::ChannelError::Closed) return;
  if (result) fields.result = std::move(*result);
  fields.owner.reset();
  // Both a delivered result and a vanished owner fail the group. The gate is then shut, and the
  // wind-down has to check the page in the page map.
  group.mark_failed();
}

namespace {

// When the gate is shut, the page must still be live and usable for its resources to end in order.
ResourceAnswer check_page_for_wind_down(const WindDownContext& context, const PageIdentity& page) {
  if (hub_resource_gate(context.hub, context.group) == kResourceGo) return ResourceAnswer{};
  const auto checked = lock_application_resources(context.hub, [&](PageMap& map) {
    const auto live = map.page_record_is_live(page);
    if (live.code != kPageMapFound) return ResourceAnswer{kResourceNotFound, live.code};
    const auto state = map.page_record_state(page);
    if (state.code != kPageMapFound) return ResourceAnswer{kResourceNotFound, state.code};
    return ResourceAnswer{};
  });
  return checked ? *checked : ResourceAnswer{checked.error(), 0};
}

// Takes the ending step as a member pointer, so that ending work, a resource or a lease shares one
// locking and one mapping of answers.
ResourceAnswer page_map_end(const WindDownContext& context,
                            PageMapAnswer (PageMap::*end)(const PageIdentity&, std::uint64_t),
                            const GroupResource& resource) {
  const auto ended =
      lock_application_resources(context.hub, [&](PageMap& map) { return (map.*end)(resource.page, resource.id); });
  if (!ended) return ResourceAnswer{ended.error(), 0};
  if (ended->code != kPageMapFound) return ResourceAnswer{kResourceNotFound, ended->code};
  return ResourceAnswer{};
}

}  // namespace

ResourceAnswer wind_down_group_resource(const GroupEntry& entry, const WindDownContext& context) {
  GroupResource& resource = *entry.resource;
  const auto answer = resource.fields.with([&](ResourceFields& fields) -> ResourceAnswer {
    // A resource that is inactive or already done needs nothing, so calling again after success
    // changes no counts.
    if (!fields.active || fields.done) return ResourceAnswer{};
    switch (entry.kind) {
      case GroupResourceKind::HoldTask: {
        const auto step = step_page_hold_task(resource, fields, context.hub, context.group, context.progress);
        return ResourceAnswer{step.answer, step.detail};
      }
      case GroupResourceKind::AuthoringFirst: {
        take_owner_result(fields, context.group);
        // Work is ended before the page is checked, and the resource itself last. A failure at any
        // point returns before finish_group_resource, so the resource stays in the live count and
        // a later call runs the steps from the start.
        if (const auto ended = page_map_end(context, &PageMap::end_resource_work, resource); ended.code != kResourceGo)
          return ended;
        if (const auto page = check_page_for_wind_down(context, resource.page); page.code != kResourceGo) return page;
        if (const auto ended = page_map_end(context, &PageMap::end_resource, resource); ended.code != kResourceGo)
          return ended;
        finish_group_resource(resource, fields, context.group);
        return ResourceAnswer{};
      }
      case GroupResourceKind::AuthoringSecond: {
        if (!context.authoring) return ResourceAnswer{kResourceNotFound, 0};
        const auto wound = context.authoring->wind_down_second_form(resource.page, resource.id);
        if (wound.code != kPageMapFound) return ResourceAnswer{kResourceNotFound, wound.code};
        finish_group_resource(resource, fields, context.group);
        return ResourceAnswer{};
      }
      case GroupResourceKind::LeaseHolder: {
        // A result that is already waiting is kept; the owner is asked only when there is none, so
        // a later answer cannot overwrite it.
        if (!fields.result) take_owner_result(fields, context.group);
        if (context.lease_cell && context.lease_grant) {
          const auto lease = check_lease_target(*context.lease_cell, context.hub, context.group, *context.lease_grant,
                                                context.progress);
          // Only kResourceNotFound stops the wind-down here. A cell in use or a shut gate answers
          // 0, and the lease can still be ended if the page check passes.
          if (lease.code == kResourceNotFound) return lease;
        }
        if (const auto page = check_page_for_wind_down(context, resource.page); page.code != kResourceGo) return page;
        if (const auto ended = page_map_end(context, &PageMap::end_lease, resource); ended.code != kResourceGo)
          return ended;
        finish_group_resource(resource, fields, context.group);
        return ResourceAnswer{};
      }
    }
    return ResourceAnswer{};
  });
  if (!answer) {
    context.group.mark_failed();
    return ResourceAnswer{kResourceLockFailed, 0};
  }
  return *answer;
}

}  // namespace nomvel::app::work_resources
