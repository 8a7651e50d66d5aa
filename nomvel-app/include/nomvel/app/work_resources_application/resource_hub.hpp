#pragma once
// The resource hub of a page task: its page map and its resource groups (one per page), each behind its own lock, and
// the change notifier through which other threads tell the shell thread that something moved. No two of the hub's
// or a group's locks are ever held at once: a list is copied under one lock and its entries are then visited one by
// one. A poisoned lock never stops a thread: it marks the hub unhealthy (hub locks, notifier) or the group failed
// (group and resource locks) and the operation answers a failure byte.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "nomvel/app/work_resources/seams/page_services.hpp"
#include "nomvel/app/work_resources_human/hand_over.hpp"
#include "nomvel/base/channel.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_resources {

inline constexpr std::uint8_t kResourceGo = 5;
inline constexpr std::uint8_t kResourceRefused = 1;
inline constexpr std::uint8_t kResourceNotFound = 3;
// The failure byte of a poisoned lock.
inline constexpr std::uint8_t kResourceLockFailed = 2;
inline constexpr std::size_t kGroupLiveResources = 3;
inline constexpr std::size_t kHubTaskWakers = 8;
inline constexpr std::size_t kHubChannelCapacity = 2;
// The hub events a page host may send.
inline constexpr std::uint8_t kHubEventRecovery = 7;
inline constexpr std::uint8_t kHubEventRecoveryEnd = 8;

// Resource kinds of a group.
enum class GroupResourceKind : std::uint8_t { HoldTask = 0, AuthoringFirst = 1, AuthoringSecond = 2, LeaseHolder = 3 };

// ---- the hold cell ----

// A one-byte cell a hold task or a lease holder watches: 0 open, 1 busy, 2 closed. Its owner is woken without a lock.
inline constexpr std::uint8_t kHoldCellOpen = 0;
inline constexpr std::uint8_t kHoldCellBusy = 1;
inline constexpr std::uint8_t kHoldCellClosed = 2;
struct HoldCell {
  explicit HoldCell(std::function<void()> wake_owner) : wake_owner(std::move(wake_owner)) {}
  std::atomic<std::uint8_t> value{kHoldCellOpen};
  std::function<void()> wake_owner;
};
// 5 when open, 3 when closed, 0 after waking the owner when busy.
std::uint8_t open_hold_cell(HoldCell& cell);
// Moves open to closed (5); 2 when already closed; 0 after waking the owner when busy.
std::uint8_t close_hold_cell(HoldCell& cell);

// ---- the notifier ----

// A waiting task the notifier wakes; it lives as long as its owner keeps it.
class HubTaskHandle {
 public:
  virtual ~HubTaskHandle() = default;
  virtual void wake() = 0;
};

struct HubGeneration {
  bool live = true;
  std::uint64_t generation = 0;
};

class HubNotifier {
 public:
  // `task_waker` wakes the shell's task; false when it could not.
  explicit HubNotifier(std::function<bool()> task_waker, platform::Clock& clock)
      : task_waker_(std::move(task_waker)), changed_(clock) {}

  bool faulted() const { return fault_.load(); }
  void set_fault() { fault_.store(true); }
  // The intake clears it; answers whether it was set.
  bool take_notified() { return notified_.exchange(false); }

  // Adds a waiting task after pruning gone ones; false when 8 live ones are held or the list's lock is poisoned (the
  // latter also sets the fault flag).
  bool register_task_handle(std::weak_ptr<HubTaskHandle> handle);

  // The generation and its live flag; nothing when the lock is poisoned (the fault flag is then set).
  std::optional<HubGeneration> generation();
  // The word to wait on: it changes after every notification.
  std::uint64_t change_word() const { return changed_.load(); }
  // Waits until a notification after `seen` or `deadline`; true when woken.
  bool wait_for_change(std::uint64_t seen, platform::Clock::time_point deadline) {
    return changed_.wait_until(seen, deadline);
  }

  void poison_task_list_for_testing();
  void poison_generation_for_testing();

 private:
  friend bool notify_hub(HubNotifier& notifier);
  std::atomic<bool> fault_{false};
  std::atomic<bool> notified_{false};
  std::function<bool()> task_waker_;
  base::PoisonableLock<std::vector<std::weak_ptr<HubTaskHandle>>> task_handles_;
  base::PoisonableLock<HubGeneration> generation_;
  base::WakeWord changed_;
};

// Wakes the shell's task the first time since the intake looked, every live waiting task, and every generation
// waiter; true while the hub is healthy.
bool notify_hub(HubNotifier& notifier);

struct HubEvent {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> bytes;
};
// Sends an event of kind 7 or 8 into the hub channel and notifies; another kind, or a channel that refuses it, sets
// the fault flag and notifies.
void deliver_hub_event(base::Sender<HubEvent>& channel, HubNotifier& notifier, HubEvent event);

// ---- resources and groups ----

// What the owner of a lease holder or an authoring resource hands back.
using ResourceResult = std::vector<std::uint8_t>;

struct HoldTaskPart {
  PageHoldRequest request;
  PageIdentity target;
  bool hand_over = false;
  // The start's outcome: its code when it failed.
  std::optional<std::uint8_t> start_failure;
  std::optional<base::Receiver<PageHoldResult>> results;
};

struct ResourceFields {
  bool active = true;
  bool done = false;
  // The resource's result slot (a lease holder's or authoring resource's result once taken).
  std::optional<ResourceResult> result;
  // The owner's result, taken without waiting.
  std::optional<base::Receiver<ResourceResult>> owner;
  std::optional<HoldTaskPart> hold;
  // An authoring resource's pending request, or a lease holder's kept action.
  std::optional<std::vector<std::uint8_t>> request;
};

class GroupResource {
 public:
  GroupResource(GroupResourceKind kind, std::uint64_t id, PageIdentity page) : kind(kind), id(id), page(page) {}
  const GroupResourceKind kind;
  const std::uint64_t id;
  const PageIdentity page;
  base::PoisonableLock<ResourceFields> fields;
};

// The group's state: 1 open, 3 failed, any value above 1 settled; the closing flag says it may close.
inline constexpr std::uint8_t kGroupOpen = 1;
inline constexpr std::uint8_t kGroupFailed = 3;
struct GroupState {
  std::uint8_t state = kGroupOpen;
  bool closing = false;
};

struct GroupEntry {
  GroupResourceKind kind;
  std::shared_ptr<GroupResource> resource;
};

// The sub-counts of the live count: hold tasks other than hand-over steps, authoring resources, lease holders.
inline constexpr std::size_t kGroupSubCounts = 3;

class ResourceGroup {
 public:
  explicit ResourceGroup(PageIdentity identity) : identity(identity) {}
  const PageIdentity identity;
  base::PoisonableLock<std::vector<GroupEntry>> entries;
  base::PoisonableLock<GroupState> state;
  std::atomic<std::uint32_t> live{0};
  std::array<std::atomic<std::uint32_t>, kGroupSubCounts> sub_counts{};
  std::atomic<std::uint32_t> busy{0};
  std::atomic<bool> free{true};
  std::atomic<bool> failed{false};

  void mark_failed() { failed.store(true); }
  bool sub_counts_clear() const;
  // Counts a resource in (or out) of the live count and its sub-count (none for a hand-over step).
  void count_up(std::optional<std::size_t> sub);
  void count_down(std::optional<std::size_t> sub);
};

struct RegistrationAnswer {
  std::uint8_t code = kResourceGo;
  std::size_t count = 0;
  friend bool operator==(const RegistrationAnswer&, const RegistrationAnswer&) = default;
};
// Drops finished entries, then appends the resource unless 3 live ones remain (refused: 1 with the count, the group
// marked failed); 5 with the new count.
RegistrationAnswer register_group_resource(ResourceGroup& group, GroupResourceKind kind,
                                           std::shared_ptr<GroupResource> resource);
// False once the group has failed (a poisoned group or resource lock marks it first); else whether its state is open.
bool group_is_open(ResourceGroup& group);
// Marks the resource done and counts it out of its group's live count and sub-count, once; the caller holds its lock.
void finish_group_resource(GroupResource& resource, ResourceFields& fields, ResourceGroup& group);
// The sub-count a resource of `kind` (not a hand-over step) is counted in.
std::optional<std::size_t> group_sub_count(GroupResourceKind kind);

// ---- the hub ----

using ResourceGroupMap = std::map<PageId128, std::shared_ptr<ResourceGroup>>;

class ResourceHub {
 public:
  ResourceHub(std::shared_ptr<PageHost> page_host, std::unique_ptr<PageMap> page_map,
              std::shared_ptr<HubNotifier> notifier)
      : page_host(std::move(page_host)), notifier(std::move(notifier)), page_map_(std::move(page_map)) {}

  const std::shared_ptr<PageHost> page_host;
  const std::shared_ptr<HubNotifier> notifier;

  void poison_page_map_for_testing();
  void poison_group_map_for_testing();

 private:
  template <class F>
  friend auto lock_application_resources(ResourceHub& hub, F&& f)
      -> std::expected<std::invoke_result_t<F, PageMap&>, std::uint8_t>;
  template <class F>
  friend auto lock_resource_groups(ResourceHub& hub, F&& f)
      -> std::expected<std::invoke_result_t<F, ResourceGroupMap&>, std::uint8_t>;
  friend bool hub_is_healthy(ResourceHub& hub);

  base::PoisonableLock<std::unique_ptr<PageMap>> page_map_;
  base::PoisonableLock<ResourceGroupMap> groups_;
};

// Counts the hub and group locks the calling thread holds, so that tests can show none is ever taken inside another.
class HubLockScope {
 public:
  HubLockScope();
  ~HubLockScope();
  HubLockScope(const HubLockScope&) = delete;
  HubLockScope& operator=(const HubLockScope&) = delete;
};
// The most hub and group locks any thread held at once since the last reset.
std::uint32_t hub_lock_depth_high_water();
// How many hub and group locks the calling thread holds now.
std::uint32_t hub_locks_held_here();
void reset_hub_lock_depth_high_water();

namespace hub_detail {
// Runs `f(value)` (or `f(*value)` when the lock guards an owner of `Arg`) under one of the hub's or a group's locks;
// a poisoned lock calls `poisoned` (which flags its owner) and answers 2.
template <class T, class Arg, class P, class F>
auto lock_hub_part(base::PoisonableLock<T>& part, P&& poisoned, F&& f)
    -> std::expected<std::invoke_result_t<F, Arg&>, std::uint8_t> {
  auto answer = part.with([&](T& value) {
    HubLockScope scope;
    if constexpr (std::is_same_v<T, Arg>) {
      return std::forward<F>(f)(value);
    } else {
      return std::forward<F>(f)(*value);
    }
  });
  if (!answer) {
    poisoned();
    return std::unexpected(kResourceLockFailed);
  }
  if constexpr (std::is_void_v<std::invoke_result_t<F, Arg&>>) {
    return {};
  } else {
    return std::move(*answer);
  }
}
}  // namespace hub_detail

// Runs `f(page_map)` under the page-map lock; a poisoned lock sets the hub's fault flag and answers 2.
template <class F>
auto lock_application_resources(ResourceHub& hub, F&& f)
    -> std::expected<std::invoke_result_t<F, PageMap&>, std::uint8_t> {
  return hub_detail::lock_hub_part<std::unique_ptr<PageMap>, PageMap>(
      hub.page_map_, [&] { hub.notifier->set_fault(); }, std::forward<F>(f));
}

// Runs `f(groups)` under the group-map lock, the same way.
template <class F>
auto lock_resource_groups(ResourceHub& hub, F&& f)
    -> std::expected<std::invoke_result_t<F, ResourceGroupMap&>, std::uint8_t> {
  return hub_detail::lock_hub_part<ResourceGroupMap, ResourceGroupMap>(
      hub.groups_, [&] { hub.notifier->set_fault(); }, std::forward<F>(f));
}

// Runs `f(part)` under one of a group's locks; a poisoned lock marks the group failed and answers 2.
template <class T, class F>
auto lock_group_part(ResourceGroup& group, base::PoisonableLock<T>& part, F&& f)
    -> std::expected<std::invoke_result_t<F, T&>, std::uint8_t> {
  return hub_detail::lock_hub_part<T, T>(
      part, [&] { group.mark_failed(); }, std::forward<F>(f));
}

bool hub_is_healthy(ResourceHub& hub);
// 0 on an unhealthy hub; 5 when the group is open; else 0.
std::uint8_t hub_resource_gate(ResourceHub& hub, ResourceGroup& group);
// Adds the page's group (the begin of the page task does); the group already held under its identity when there is
// one.
std::expected<std::shared_ptr<ResourceGroup>, std::uint8_t> add_page_group(ResourceHub& hub, const PageIdentity& page);
// The group stored under the identity's task identifier whose identity equals the whole of it; 3 when none.
std::expected<std::shared_ptr<ResourceGroup>, std::uint8_t> find_page_group(ResourceHub& hub, const PageIdentity& page);
// Every group, copied under the group-map lock.
std::expected<std::vector<std::shared_ptr<ResourceGroup>>, std::uint8_t> snapshot_page_groups(ResourceHub& hub);

// ---- page hold tasks ----

// Step answers.
inline constexpr std::uint8_t kHoldTaskHandOverDone = 10;
inline constexpr std::uint8_t kHoldTaskRunning = 11;
inline constexpr std::uint8_t kHoldTaskFailed = 12;
// The code of a task refused because the hub or its group cannot take it.
inline constexpr std::uint8_t kHoldCodeUnfit = 10;

struct HoldStepAnswer {
  std::uint8_t answer = kHoldTaskRunning;
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
  friend bool operator==(const HoldStepAnswer&, const HoldStepAnswer&) = default;
};

struct HeldHoldTask {
  std::shared_ptr<ResourceHub> hub;
  std::shared_ptr<ResourceGroup> group;
  std::shared_ptr<GroupResource> task;
};
struct HoldStartFailure {
  std::uint8_t code = 0;
  std::size_t count = 0;
  friend bool operator==(const HoldStartFailure&, const HoldStartFailure&) = default;
};

std::expected<HeldHoldTask, HoldStartFailure> start_page_hold_task(const std::shared_ptr<ResourceHub>& hub,
                                                                   const std::shared_ptr<ResourceGroup>& group,
                                                                   PageHoldRequest request, const PageIdentity& target,
                                                                   std::uint64_t id, bool hand_over = false);
// One step of a task whose lock the caller holds.
HoldStepAnswer step_page_hold_task(GroupResource& task, ResourceFields& fields, ResourceHub& hub, ResourceGroup& group,
                                   std::uint64_t progress);
// Locks the task and steps it; a poisoned task lock answers 12.
HoldStepAnswer poll_page_hold_task(const HeldHoldTask& held, std::uint64_t progress);

// ---- hand-over ----

// Starts a first (forms 0 and 1) or second (form 2) hand-over step of the page as a page hold task.
std::expected<HeldHoldTask, HoldStartFailure> start_hand_over_step(const std::shared_ptr<ResourceHub>& hub,
                                                                   const PageIdentity& page,
                                                                   const HandOverHoldRequest& step,
                                                                   PageHoldRequest hold, std::uint64_t id);

struct HandOverStart {
  std::uint32_t generation = 0;
  // A progress value, below the hand-over's step limit.
  std::uint64_t step_number = 0;
  Instant now;
  bool stopping = false;
};
// The first step: stage 0, the matching generation, a step number below the limit, before the deadline, not
// stopping; the started step's task, which the resource keeps, or nothing when refused.
std::optional<HeldHoldTask> start_hand_over_first(HandOverSubState& sub, const std::shared_ptr<ResourceHub>& hub,
                                                  const PageIdentity& page, const HandOverStart& start,
                                                  const HandOverHoldRequest& step, PageHoldRequest hold,
                                                  std::uint64_t id);
// The second step: stage 2 under the same conditions and, unless the mode is 1 to 5, a hold that reports itself
// ready.
std::optional<HeldHoldTask> start_hand_over_second(HandOverSubState& sub, const std::shared_ptr<ResourceHub>& hub,
                                                   const PageIdentity& page, const HandOverStart& start,
                                                   bool hold_ready, PageHoldRequest hold, std::uint64_t id);

// ---- release and settling ----

struct ReleaseRefusal {
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
  friend bool operator==(const ReleaseRefusal&, const ReleaseRefusal&) = default;
};
inline constexpr ReleaseRefusal kReleaseBusy{1, 1};
std::expected<std::shared_ptr<SharedPageRecord>, ReleaseRefusal> release_page_from_hub(ResourceHub& hub,
                                                                                       const PageIdentity& page);
// Moves every held page record to its closed state (5) and marks the map closed; 5, or the lock's failure.
std::uint8_t close_hub_page_map(ResourceHub& hub);
bool group_settled(ResourceGroup& group);
bool hub_settled(ResourceHub& hub);

// ---- leases, results and wind-down ----

struct ResourceAnswer {
  std::uint8_t code = kResourceGo;
  std::uint8_t detail = 0;
  friend bool operator==(const ResourceAnswer&, const ResourceAnswer&) = default;
};
// 5 when the cell is open, the gate answers 5 and the page map finds the lease's target; 3 with the page map's code
// when it does not; otherwise the cell's or the gate's answer.
ResourceAnswer check_lease_target(HoldCell& cell, ResourceHub& hub, ResourceGroup& group, const PageGrant& grant,
                                  std::uint64_t progress);
// Takes the owner's result without waiting (the caller holds the resource's lock): a result, or an owner that went
// away, marks the resource done and the group failed; a result is stored.
void take_owner_result(ResourceFields& fields, ResourceGroup& group);

struct WindDownContext {
  ResourceHub& hub;
  ResourceGroup& group;
  std::uint64_t progress;
  AuthoringWindDown* authoring = nullptr;
  // The lease's own check, for lease holders.
  HoldCell* lease_cell = nullptr;
  const PageGrant* lease_grant = nullptr;
};
// Winds down one active, unfinished resource by its kind.
ResourceAnswer wind_down_group_resource(const GroupEntry& entry, const WindDownContext& context);

}  // namespace nomvel::app::work_resources
