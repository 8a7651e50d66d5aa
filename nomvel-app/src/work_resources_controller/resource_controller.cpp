#include "nomvel/app/work_resources_controller/resource_controller.hpp"

#include <chrono>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::app::work_resources {

using agent_controller::kHookContext;
using agent_controller::kHookContextLost;
using agent_controller::kHookContract;
using agent_controller::kHookInspectionAnchorLost;
using agent_controller::kHookNative;
using agent_controller::kHookObservation;
using agent_controller::kHookOk;

namespace {

// The page target's state once the grant's deadline has passed; a refusal in that state answers it as its status.
constexpr std::uint8_t kTargetDeadlinePassed = 4;
constexpr std::uint8_t kReadPageGone = 1;

std::atomic<std::uint64_t> lock_order_faults{0};

// Takes a resource's own lock, which must never be taken inside one of the hub's.
template <class F>
auto with_resource(GroupResource& resource, F&& f) {
  if (hub_locks_held_here() != 0) ++lock_order_faults;
  return resource.fields.with(std::forward<F>(f));
}

template <class T>
HookFault lock_failure(const std::expected<T, std::uint8_t>& locked) {
  return status_fault(locked.error());
}

}  // namespace

std::uint64_t resource_lock_order_faults() { return lock_order_faults.load(); }

HookFault status_fault(std::uint8_t status, std::uint8_t detail) {
  return HookFault{status == 4 ? kHookNative : kHookContextLost, detail};
}

std::uint8_t trip_hold_cell(HoldCell& cell) {
  std::uint8_t seen = kHoldCellOpen;
  if (!cell.value.compare_exchange_strong(seen, kHoldCellBusy) && seen == kHoldCellClosed) return kResourceNotFound;
  if (cell.wake_owner) cell.wake_owner();
  return 0;
}

void ResourceLease::wake() {
  if (hold_cell_->value.load() == kHoldCellClosed) return;
  if (woken_.exchange(1) != 0) return;
  if (waker_) waker_();
}

WorkResourceController::WorkResourceController(ControllerParts parts)
    : grant_(std::move(parts.grant)),
      hub_(std::move(parts.hub)),
      group_(std::move(parts.group)),
      hold_cell_(parts.hold_cell ? std::move(parts.hold_cell) : std::make_shared<HoldCell>(nullptr)),
      page_context_(std::move(parts.page_context)),
      services_(std::move(parts.services)),
      authoring_(std::move(parts.authoring)),
      clock_(parts.clock) {}

std::shared_ptr<WorkResourceController> make_resource_controller(const ControllerSeat& seat,
                                                                 const std::shared_ptr<ResourceHub>& hub,
                                                                 platform::Clock* clock) {
  auto group = find_page_group(*hub, seat.grant.page);
  if (!group) return nullptr;
  return std::make_shared<WorkResourceController>(ControllerParts{
      seat.grant, hub, std::move(*group), seat.hold_cell, seat.page_context, seat.services, seat.authoring, clock});
}

WorkResourceController::~WorkResourceController() { static_cast<void>(trip_hold_cell(*hold_cell_)); }

std::uint64_t WorkResourceController::progress(HookInstant now) const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

HookFault WorkResourceController::contract(std::source_location where) {
  agent_controller::record_fault_site(agent_controller::FaultSite::here(where));
  return HookFault{kHookContract, 0};
}

HookFault WorkResourceController::trip() { return HookFault{kHookContextLost, trip_hold_cell(*hold_cell_)}; }

HookFault WorkResourceController::lease_current() {
  if (!lease_ || lease_->grant() != grant_) return trip();
  static_cast<void>(lease_->look());
  return kHookOk;
}

HookFault WorkResourceController::group_state_check() {
  const auto state = lock_group_part(*group_, group_->state, [](GroupState& state) { return state.state; });
  if (!state) return lock_failure(state);
  if (*state != kGroupOpen) {
    group_->mark_failed();
    return status_fault(0);
  }
  return kHookOk;
}

HookFault WorkResourceController::lease_and_group() {
  if (const auto lease = lease_current(); !lease.ok()) return lease;
  return group_state_check();
}

bool WorkResourceController::idle(bool look_at_acknowledgement, bool look_at_hold_taken) const {
  return read_state_ == kReadSlotEmpty && !effect_ && !action_ && !hold_ &&
         !(look_at_acknowledgement && host_acknowledged_) && !(look_at_hold_taken && hold_taken_);
}

HookFault WorkResourceController::check_authority(HookInstant now) {
  if (lease_) {
    if (const auto held = lease_and_group(); !held.ok()) return held;
  }
  const auto target = check_lease_target(*hold_cell_, *hub_, *group_, grant_, progress(now));
  if (target.code == kResourceGo) return kHookOk;
  return status_fault(target.code, target.detail);
}

// ---- the lease ----

HookFault WorkResourceController::acquire_lease(std::function<void()> waker) {
  if (lease_ || !idle(true, false)) return trip();
  if (const auto open = open_hold_cell(*hold_cell_); open != kResourceGo) return status_fault(open);
  auto lease = std::make_shared<ResourceLease>(std::move(waker), grant_, hold_cell_);
  if (!hub_->notifier->register_task_handle(lease)) {
    // A poisoned list has set the hub's fault already; a full one needs the page's owner to look again.
    if (!hub_->notifier->faulted()) static_cast<void>(trip_hold_cell(*hold_cell_));
    return HookFault{kHookContextLost, 0};
  }
  lease_ = std::move(lease);
  if (const auto held = lease_and_group(); !held.ok()) return held;
  if (const auto gate = hub_resource_gate(*hub_, *group_); gate != kResourceGo) return status_fault(gate);
  return kHookOk;
}

std::shared_ptr<agent_controller::ControllerResourceHandle> WorkResourceController::resource_handle() {
  if (hold_ || hold_taken_ || !lease_current().ok()) return nullptr;
  return std::make_shared<WorkResourceHandle>(hub_->page_host, grant_);
}

// ---- the page host ----

std::uint8_t WorkResourceController::forward_to_page_host(std::unique_ptr<agent_controller::HostRequest> request,
                                                          agent_controller::HostReplySink sink) {
  if (!request || !lease_current().ok() ||
      !check_authority(clock_ ? clock_->now() : std::chrono::steady_clock::now()).ok() || !idle(true, true)) {
    request.reset();
    return kActionRefused;
  }
  Bytes bytes = std::move(request->bytes);
  request.reset();
  const std::uint8_t answer = hub_->page_host->forward_request(std::move(bytes), std::move(sink));
  host_acknowledged_ = answer == kHostAccepted;
  return answer;
}

HookFault WorkResourceController::take_host_acknowledgement() {
  if (!host_acknowledged_) return contract();
  host_acknowledged_ = false;
  return kHookOk;
}

std::uint8_t WorkResourceController::page_host_notice(double value, std::int64_t first, std::int64_t second) {
  return hub_->page_host->page_notice(value, first, second);
}

std::expected<Bytes, HookFault> WorkResourceController::read_page_target(HookInstant now) {
  if (const auto authority = check_authority(now); !authority.ok()) return std::unexpected(authority);
  const auto target = lock_application_resources(*hub_, [&](PageMap&) { return services_->read_page_target(grant_); });
  if (!target) return std::unexpected(lock_failure(target));
  if (!*target) return std::unexpected(status_fault(0));
  return std::move((*target)->bytes);
}

// ---- actions ----

bool WorkResourceController::apply_action_result(GroupResource& holder, ResourceFields& fields, Bytes result) {
  const auto handed_back = lock_application_resources(
      *hub_, [&](PageMap&) { return services_->note_action_result(grant_, std::move(result)); });
  if (!handed_back || *handed_back) {
    if (handed_back) fields.result = std::move(**handed_back);
    group_->mark_failed();
    return false;
  }
  finish_group_resource(holder, fields, *group_);
  return true;
}

bool WorkResourceController::dispatch_action(std::optional<Bytes>& action, base::Sender<ResourceResult> results) {
  if (!hub_is_healthy(*hub_) || !group_is_open(*group_)) return false;
  auto dispatch = hub_->page_host->dispatch_action(std::move(*action), std::move(results));
  action = std::move(dispatch.handed_back);
  if (dispatch.failure) group_->mark_failed();
  return !action;
}

std::uint8_t WorkResourceController::begin_action(agent_controller::ActionRequest action, HookInstant now) {
  if (!lease_current().ok() || !check_authority(now).ok() || !idle(true, true)) return kActionRefused;
  const auto target = check_lease_target(*hold_cell_, *hub_, *group_, grant_, progress(now));
  if (target.code != kResourceGo) {
    if (target.code == kResourceNotFound && target.detail == kTargetDeadlinePassed) return target.detail;
    return kActionTargetRefused;
  }

  const auto prepared = lock_application_resources(*hub_, [&](PageMap&) -> std::optional<Bytes> {
    auto prepared = services_->prepare_action(grant_, action.bytes);
    if (!prepared) return std::nullopt;
    if (!services_->register_action_waker(*prepared, WorkResourceNotification(hub_->notifier))) {
      static_cast<void>(trip_hold_cell(*hold_cell_));
      return std::nullopt;
    }
    return prepared;
  });
  if (!prepared || !*prepared) return kActionTargetRefused;

  const auto sub = group_sub_count(GroupResourceKind::LeaseHolder);
  group_->count_up(sub);
  auto channel = base::make_channel<ResourceResult>(1);
  auto holder = std::make_shared<GroupResource>(GroupResourceKind::LeaseHolder, next_resource_id_++, grant_.page);
  static_cast<void>(
      with_resource(*holder, [&](ResourceFields& fields) { fields.owner = std::move(channel.receiver); }));
  if (register_group_resource(*group_, GroupResourceKind::LeaseHolder, holder).code != kResourceGo) {
    group_->count_down(sub);
    return kActionUnregistered;
  }

  std::optional<Bytes> kept = std::move(**prepared);
  const std::uint8_t answer = dispatch_action(kept, std::move(channel.sender)) ? kActionDispatched : kActionKept;

  const auto settled = with_resource(*holder, [&](ResourceFields& fields) {
    if (kept) fields.request = std::move(kept);
    if (fields.owner) {
      if (auto result = fields.owner->try_recv()) {
        fields.owner.reset();
        static_cast<void>(apply_action_result(*holder, fields, std::move(*result)));
      }
    }
    return fields.done && !fields.result;
  });
  if (!settled) group_->mark_failed();
  if (!settled.value_or(false)) action_ = std::move(holder);
  return answer;
}

HookPoll<Bytes> WorkResourceController::await_action(HookInstant now) {
  if (const auto lease = lease_current(); !lease.ok()) return std::unexpected(lease);
  if (!action_) return std::unexpected(contract());
  const auto settled = with_resource(*action_, [&](ResourceFields& fields) -> HookPoll<Bytes> {
    if (fields.done) {
      if (!fields.result) return std::unexpected(status_fault(kResourceNotFound));
      Bytes outcome = std::move(*fields.result);
      fields.result.reset();
      return outcome;
    }
    // A kept action goes to the host once the hub and the group can take it.
    if (fields.request) {
      auto channel = base::make_channel<ResourceResult>(1);
      if (dispatch_action(fields.request, std::move(channel.sender))) fields.owner = std::move(channel.receiver);
    }
    if (!fields.owner) return std::optional<Bytes>{};
    auto result = fields.owner->try_recv();
    if (!result) {
      if (result.error() != base::ChannelError::Closed) return std::optional<Bytes>{};
      fields.owner.reset();
      group_->mark_failed();
      finish_group_resource(*action_, fields, *group_);
      return std::unexpected(status_fault(kResourceNotFound));
    }
    fields.owner.reset();
    Bytes outcome = *result;
    if (!apply_action_result(*action_, fields, std::move(*result)))
      return std::unexpected(status_fault(kResourceNotFound));
    return outcome;
  });
  static_cast<void>(now);
  if (!settled) {
    group_->mark_failed();
    return std::unexpected(status_fault(kResourceLockFailed));
  }
  if (settled->has_value() && settled->value().has_value()) action_.reset();
  return *settled;
}

// ---- effects ----

std::expected<Bytes, HookFault> WorkResourceController::begin_effect(agent_controller::EffectRequest request,
                                                                     HookInstant now) {
  if (const auto lease = lease_current(); !lease.ok()) return std::unexpected(lease);
  if (const auto authority = check_authority(now); !authority.ok()) return std::unexpected(authority);
  if (!idle(true, true)) return std::unexpected(contract());
  auto opened = authoring_->open_effect(*hub_, *group_, grant_, request.bytes);
  if (!opened) return std::unexpected(status_fault(opened.error().code, opened.error().detail));
  effect_ = std::move(opened->resource);
  return std::move(opened->summary);
}

HookFault WorkResourceController::finish_effect() {
  if (!effect_) return contract();
  const auto finished = with_resource(
      *effect_, [&](ResourceFields& fields) { return authoring_->finish_effect(*effect_, fields, *hub_); });
  if (!finished) {
    group_->mark_failed();
    return status_fault(kResourceLockFailed);
  }
  if (finished->code != kResourceGo) return status_fault(finished->code, finished->detail);
  effect_.reset();
  return kHookOk;
}

std::uint8_t WorkResourceController::settle_effect(Bytes outcome, bool full) {
  if (!effect_) {
    static_cast<void>(trip_hold_cell(*hold_cell_));
    return kEffectNothing;
  }
  const auto settled = with_resource(*effect_, [&](ResourceFields& fields) -> std::uint8_t {
    if (!fields.request) {
      group_->mark_failed();
      return kEffectNothing;
    }
    Bytes request = std::move(*fields.request);
    fields.request.reset();
    auto applied = lock_application_resources(
        *hub_, [&](PageMap&) { return services_->apply_effect_outcome(request, outcome, full); });
    if (!applied || !*applied) {
      fields.request = std::move(request);
      static_cast<void>(authoring_->finish_effect(*effect_, fields, *hub_));
      return kEffectNothing;
    }
    AppliedOutcome& result = **applied;
    if (!result.completes || !hub_is_healthy(*hub_) || !group_is_open(*group_)) {
      fields.result = std::move(result.result);
      return kEffectKept;
    }
    const bool started = full ? hub_->page_host->complete_effect_full(result.result)
                              : hub_->page_host->complete_effect_short(result.result);
    if (!started) group_->mark_failed();
    const auto taken = lock_application_resources(
        *hub_, [&](PageMap&) { return services_->apply_effect_result(grant_, result.result); });
    if (!taken || *taken != kPageMapFound) group_->mark_failed();
    finish_group_resource(*effect_, fields, *group_);
    return kEffectCompleting;
  });
  if (!settled) {
    group_->mark_failed();
    return kEffectNothing;
  }
  const bool done = with_resource(*effect_, [](ResourceFields& fields) { return fields.done; }).value_or(true);
  if (done) effect_.reset();
  return *settled;
}

HookPoll<Bytes> WorkResourceController::await_effect(HookInstant now) {
  if (const auto lease = lease_current(); !lease.ok()) return std::unexpected(lease);
  if (!effect_) return std::unexpected(contract());
  auto wound = authoring_->wind_down_effect(*effect_, grant_, progress(now));
  if (!wound) return std::unexpected(status_fault(wound.error().code, wound.error().detail));
  if (!*wound) return std::optional<Bytes>{};
  effect_.reset();
  EffectOutcome outcome = std::move(**wound);
  if (outcome.context_changed) {
    const auto rebuilt =
        lock_application_resources(*hub_, [&](PageMap&) { return services_->rebuild_page_context(grant_); });
    if (rebuilt && *rebuilt) {
      page_context_ = std::move(**rebuilt);
    } else {
      static_cast<void>(trip_hold_cell(*hold_cell_));
    }
  }
  return std::move(outcome.bytes);
}

// ---- reads ----

HookFault WorkResourceController::open_read(const ReadRequest& request) {
  auto opened = authoring_->open_read(*hub_, *group_, request);
  if (!opened) return status_fault(opened.error().code, opened.error().detail);
  read_ = std::move(*opened);
  read_kind_ = request.kind;
  read_state_ = 0;
  return kHookOk;
}

HookFault WorkResourceController::request_read(const ObservationBounds& bounds, const TargetedRead* targeted,
                                               HookInstant now, std::source_location where) {
  if (const auto lease = lease_current(); !lease.ok()) return lease;
  if (const auto authority = check_authority(now); !authority.ok()) return authority;
  if (!idle(false, true)) return contract(where);
  const auto request = lock_application_resources(
      *hub_, [&](PageMap&) { return services_->build_read_request(grant_, bounds, targeted); });
  if (!request) return lock_failure(request);
  if (!*request) return HookFault{kHookContextLost, request->error()};
  return open_read(**request);
}

HookFault WorkResourceController::request_snapshot(const ObservationBounds& bounds, HookInstant now) {
  return request_read(bounds, nullptr, now, std::source_location::current());
}

HookFault WorkResourceController::request_targeted_read(agent_controller::ReadTarget target, std::string selector,
                                                        std::uint32_t count, std::optional<std::string> text,
                                                        const ObservationBounds& bounds, HookInstant now) {
  // The text is the caller's and goes with this call on every road.
  const std::optional<std::string> owned = std::move(text);
  const TargetedRead targeted{std::move(target.bytes), std::move(selector), count, &owned};
  return request_read(bounds, &targeted, now, std::source_location::current());
}

HookPoll<Bytes> WorkResourceController::take_read_result(HookInstant now) {
  if (const auto held = lease_and_group(); !held.ok()) return std::unexpected(held);
  if (!read_ || read_state_ == kReadSlotEmpty) return std::unexpected(contract());
  auto polled = authoring_->poll_read(*read_);
  if (!polled) return std::unexpected(status_fault(polled.error().code, polled.error().detail));
  if (!*polled) return std::optional<Bytes>{};
  if (read_state_ == kReadSlotEmpty) return std::unexpected(contract());
  read_state_ = kReadSlotEmpty;
  read_.reset();
  const ReadEnd end = std::move(**polled);

  if (end.snapshot) {
    const auto observation = lock_application_resources(
        *hub_, [&](PageMap&) { return services_->assemble_observation(page_context_, *end.snapshot); });
    if (!observation) return std::unexpected(lock_failure(observation));
    if (!*observation) return std::unexpected(HookFault{kHookContext, 0});
    if (const auto authority = check_authority(now); !authority.ok()) return std::unexpected(authority);
    return std::move(**observation);
  }
  if (end.status == kReadPageGone) return std::unexpected(HookFault{kHookContextLost, 0});
  if (end.outcome == kReadAnchorOutcome && read_kind_ != 0) {
    if (const auto authority = check_authority(now); !authority.ok()) return std::unexpected(authority);
    const auto target =
        lock_application_resources(*hub_, [&](PageMap&) { return services_->read_page_target(grant_); });
    if (target && *target && (*target)->first_text == page_context_.first_text &&
        (*target)->second_text == page_context_.second_text)
      return std::unexpected(HookFault{kHookInspectionAnchorLost, 0});
    return std::unexpected(HookFault{kHookContextLost, 0});
  }
  return std::unexpected(HookFault{kHookObservation, static_cast<std::uint8_t>(end.outcome)});
}

// ---- the page hold ----

HookFault WorkResourceController::open_page_hold() {
  if (hold_ || hold_taken_) return kHookOk;
  if (const auto lease = lease_current(); !lease.ok()) return lease;
  const std::shared_ptr<ResourceLease> lease = lease_;
  const auto request = lock_application_resources(*hub_, [&](PageMap&) -> std::optional<PageHoldRequest> {
    auto request = services_->prepare_hold_request(grant_);
    if (!request || !services_->accept_hold_request(*request, [lease] { lease->wake(); })) return std::nullopt;
    return request;
  });
  if (!request || !*request) return trip();
  auto started = start_page_hold_task(hub_, group_, std::move(**request), grant_.page, next_resource_id_++);
  if (!started) return status_fault(started.error().code);
  hold_ = std::move(*started);
  return kHookOk;
}

HookPoll<Bytes> WorkResourceController::take_page_hold_result(HookInstant now) {
  if (const auto lease = lease_current(); !lease.ok()) return std::unexpected(lease);
  if (read_ && read_state_ != kReadSlotEmpty) {
    auto polled = authoring_->poll_read(*read_);
    if (!polled) return std::unexpected(status_fault(polled.error().code, polled.error().detail));
    if (!*polled) return std::optional<Bytes>{};
    read_state_ = kReadSlotEmpty;
    read_.reset();
  }
  if (!hold_) return std::unexpected(contract());
  const HoldStepAnswer answer = poll_page_hold_task(*hold_, progress(now));
  switch (answer.answer) {
    case kHoldTaskRunning:
      return std::optional<Bytes>{};
    case kHoldTaskFailed:
      return std::unexpected(status_fault(answer.code, answer.detail));
    default:
      // A finished task answers the page map's code for its result (10 for a hand-over step).
      hold_taken_ = true;
      hold_.reset();
      return Bytes{answer.answer, answer.detail};
  }
}

}  // namespace nomvel::app::work_resources
