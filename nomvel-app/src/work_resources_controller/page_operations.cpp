#include "nomvel/app/work_resources_controller/page_operations.hpp"

#include <algorithm>

namespace nomvel::app::work_resources_controller {

namespace {

template <class Operation>
RegisteredOperation registry_entry(std::uint8_t kind, const std::shared_ptr<base::PoisonableLock<Operation>>& op) {
  return RegisteredOperation{kind, [weak = std::weak_ptr(op)]() {
                               const auto lock = weak.lock();
                               if (!lock) return OperationLook::Finished;
                               const auto looked = lock->try_recover([](Operation& state, bool poisoned) {
                                 if (poisoned) return OperationLook::Poisoned;
                                 return state.finished ? OperationLook::Finished : OperationLook::Unfinished;
                               });
                               return looked.value_or(OperationLook::Busy);
                             }};
}

// Counts a new operation of one kind in the controller's counters.
void count_operation(ResourceControllerState& controller, std::atomic<std::int64_t>& kind_counter) {
  ++controller.operations;
  ++kind_counter;
}

// The page records' answer under the application-resources lock; a poisoned lock marks the change signal.
template <class F>
auto with_records(ApplicationResources& application, F&& f) -> std::optional<std::invoke_result_t<F, PageRecords&>> {
  auto answered = application.records.with([&](std::shared_ptr<PageRecords>& records) { return f(*records); });
  if (!answered) {
    application.signal->fault = true;
    return std::nullopt;
  }
  return std::move(*answered);
}

// Steps 3 to 7 of a settle, shared by both kinds once their pending hand-over is out of the way.
SettleAnswer settle_result(OperationState& operation, ApplicationResources& application,
                           ResourceControllerState& controller, CallArgument argument) {
  if (operation.finished) return StepAnswer{kNothingToSettle, 0};
  std::optional<PageResult> result;
  if (operation.recorded_result) {
    std::optional<std::optional<PageResult>> taken = std::exchange(operation.recorded_result, std::nullopt);
    result = std::move(*taken);
  } else {
    auto received = operation.receiver.try_recv();
    if (!received && received.error() != base::ChannelError::Closed) return SettlePending{};
    if (received) result = std::move(*received);
  }
  if (!result) {
    controller.attention = true;
    if (operation.recorded) release_operation_counters(operation, controller);
    return StepAnswer{kStepLockRefused, 0};
  }
  if (page_resources_healthy(application, controller) != kStepDone) {
    const std::uint64_t key = controller.page_key;
    const auto checked = with_records(application, [&](PageRecords& records) -> StepAnswer {
      const std::optional<std::uint8_t> live = records.page_record_is_live(key);
      if (!live) return StepAnswer{kPageRecordRefused, 0};
      if (*live == kPageRecordSettled) return StepAnswer{kStepDone, 0};
      const std::uint8_t state = records.page_record_state(key);
      if (state != kPageRecordAccepted) return StepAnswer{kPageRecordRefused, state};
      return StepAnswer{kStepDone, 0};
    });
    if (!checked) return StepAnswer{kStepLockRefused, 0};
    if (checked->code != kStepDone) return *checked;
  }
  auto applied = with_records(application, [&](PageRecords& records) {
    return records.apply_page_operation_result(std::move(*result), argument);
  });
  if (!applied) return StepAnswer{kStepLockRefused, 0};
  release_operation_counters(operation, controller);
  if (operation.recorded) return StepAnswer{kStepLockRefused, 0};
  if (!*applied) return StepAnswer{kPageRecordRefused, applied->error()};
  return std::move(**applied);
}

}  // namespace

void signal_page_change(PageChangeSignal& signal) {
  std::vector<std::shared_ptr<PageLease>> leases;
  const auto taken = signal.waiters.with([&](std::vector<std::weak_ptr<PageLease>>& waiters) {
    for (const std::weak_ptr<PageLease>& waiter : waiters) {
      if (leases.size() == kChangeSignalWaiters) break;
      if (auto lease = waiter.lock()) leases.push_back(std::move(lease));
    }
  });
  if (!taken) signal.fault = true;
  // Notified after the list's lock is let go: a woken task may look at the list again at once.
  for (const std::shared_ptr<PageLease>& lease : leases) notify_page_lease(*lease);
  ++signal.generation;
}

void OperationCompletion::complete(PageResult result) && {
  std::optional<base::Sender<PageResult>> sender = std::exchange(sender_, std::nullopt);
  if (!sender || !sender->try_send(std::move(result))) {
    if (auto controller = controller_.lock()) controller->attention = true;
  }
  sender.reset();
  if (signal_) signal_page_change(*signal_);
}

void release_operation_counters(OperationState& operation, ResourceControllerState& controller) {
  operation.finished = true;
  --controller.operations;
  if (std::exchange(operation.holds_page_request, false)) --controller.page_requests;
  if (std::exchange(operation.holds_prepared, false)) --controller.prepared_operations;
  if (std::exchange(operation.holds_own, false)) --controller.own_operations;
}

StepAnswer register_resource_operation(ResourceControllerState& controller, RegisteredOperation operation) {
  bool attention = false;
  const auto answered = controller.registry.with([&](std::vector<RegisteredOperation>& registry) {
    std::erase_if(registry, [&](const RegisteredOperation& entry) {
      const OperationLook look = entry.look();
      if (look == OperationLook::Poisoned) attention = true;
      return look == OperationLook::Finished;
    });
    if (registry.size() >= kLiveOperationLimit) {
      attention = true;
      return StepAnswer{kOperationRegistryRefused,
                        static_cast<std::uint8_t>(std::min<std::size_t>(registry.size(), 255))};
    }
    registry.push_back(std::move(operation));
    return StepAnswer{kStepDone, static_cast<std::uint8_t>(registry.size())};
  });
  if (!answered) attention = true;
  if (attention) controller.attention = true;
  return answered.value_or(StepAnswer{kStepLockRefused, 0});
}

std::uint8_t page_resources_healthy(ApplicationResources& application, ResourceControllerState& controller) {
  if (application.records.poisoned() || application.second.poisoned() || application.signal->waiters.poisoned()) {
    application.signal->fault = true;
  }
  if (application.signal->fault) return kStepLockRefused;
  if (controller.registry.poisoned() || controller.handover.poisoned()) controller.attention = true;
  if (controller.attention) return kStepLockRefused;
  const auto idle = controller.handover.with([](std::shared_ptr<work_runtime::PageHandoverRecord>& record) {
    return !record || page_handover_state(*record) == kHandoverIdle;
  });
  return idle.value_or(false) ? kStepDone : kStepLockRefused;
}

StepAnswer admit_page_operation(const PageResourceHandle& handle, ApplicationResources& application,
                                CallArgument argument) {
  if (!handle.latch || !handle.controller) return StepAnswer{kStepLockRefused, 0};
  if (handle.latch->state() != kLatchOpen) return StepAnswer{handle.latch->trip(), 0};
  if (const std::uint8_t healthy = page_resources_healthy(application, *handle.controller); healthy != kStepDone) {
    return StepAnswer{healthy, 0};
  }
  const auto checked = with_records(
      application, [&](PageRecords& records) { return records.check_page_record(handle.identity, argument); });
  if (!checked) return StepAnswer{kStepLockRefused, 0};
  if (*checked != kPageRecordAccepted) return StepAnswer{kPageRecordRefused, *checked};
  return StepAnswer{kStepDone, 0};
}

std::expected<PreparedBegin, StepAnswer> begin_prepared_page_operation(
    const PageResourceHandle& handle, std::shared_ptr<ApplicationResources> application,
    const PageOperationRequest& request, CallArgument argument) {
  if (const StepAnswer admitted = admit_page_operation(handle, *application, argument); admitted.code != kStepDone) {
    return std::unexpected(admitted);
  }
  auto begun = with_records(*application, [&](PageRecords& records) {
    return records.begin_page_record_operation(handle.identity, request, argument);
  });
  if (!begun) return std::unexpected(StepAnswer{kStepLockRefused, 0});
  if (!*begun) return std::unexpected(StepAnswer{kPageRecordRefused, begun->error()});
  ResourceControllerState& controller = *handle.controller;
  count_operation(controller, controller.prepared_operations);
  base::ChannelEnds<PageResult> channel = base::make_channel<PageResult>(1);
  auto operation = std::make_shared<base::PoisonableLock<PreparedPageOperation>>(std::move(channel.receiver));
  const std::uint64_t head = (*begun)->head;
  (void)operation->with([&](PreparedPageOperation& state) {
    state.holds_prepared = true;
    state.receipt = std::move(**begun);
    state.completion.emplace(std::move(channel.sender), handle.controller, application->signal);
  });
  const StepAnswer registered =
      register_resource_operation(controller, registry_entry(kPreparedOperationKind, operation));
  if (registered.code != kStepDone) {
    // The record is dropped, so it gives back what it took: its counters and the begin receipt the page record
    // keeps pending, without which every later begin on the page would be refused.
    (void)operation->with([&](PreparedPageOperation& state) {
      state.completion.reset();
      if (state.receipt) {
        PageBeginReceipt receipt = std::move(*std::exchange(state.receipt, std::nullopt));
        (void)with_records(*application,
                           [&](PageRecords& records) { return records.return_page_receipt(std::move(receipt)); });
      }
      release_operation_counters(state, controller);
    });
    return std::unexpected(registered);
  }
  return PreparedBegin{{std::move(application), handle.controller, std::move(operation)}, head};
}

bool prepared_operation_finished(const PageOperationHandle<PreparedPageOperation>& handle) {
  const auto finished = lock_controller_guarded(*handle.controller, *handle.operation,
                                                [](PreparedPageOperation& op) { return op.finished; });
  return finished.value_or(false);
}

StepAnswer cancel_prepared_page_operation(PreparedPageOperation& operation, ApplicationResources& application,
                                          ResourceControllerState& controller) {
  if (!operation.receipt) return StepAnswer{kNothingToSettle, 0};
  PageBeginReceipt receipt = std::move(*std::exchange(operation.receipt, std::nullopt));
  operation.completion.reset();
  const auto returned =
      with_records(application, [&](PageRecords& records) { return records.return_page_receipt(std::move(receipt)); });
  if (!returned) return StepAnswer{kStepLockRefused, 0};
  if (!operation.finished) release_operation_counters(operation, controller);
  if (*returned == kPageRecordAccepted) return StepAnswer{kStepDone, 0};
  return StepAnswer{kPageRecordRefused, *returned};
}

SettleAnswer settle_prepared_page_operation(PreparedPageOperation& operation, ApplicationResources& application,
                                            ResourceControllerState& controller, CallArgument argument) {
  if (operation.receipt) {
    if (operation.abandoned) {
      const StepAnswer cancelled = cancel_prepared_page_operation(operation, application, controller);
      if (cancelled.code != kStepDone) return cancelled;
    }
    return StepAnswer{kNothingToSettle, 0};
  }
  return settle_result(operation, application, controller, argument);
}

SettleAnswer settle_page_request_locked(PageRequestOperation& operation, ApplicationResources& application,
                                        ResourceControllerState& controller, CallArgument argument) {
  // A request still kept takes the place of a pending receipt: given up by its holder, it is dropped and its
  // counters released; either way there is nothing to settle yet.
  if (operation.request && operation.request->first) {
    if (operation.abandoned) {
      operation.request->first.reset();
      if (!operation.finished) release_operation_counters(operation, controller);
    }
    return StepAnswer{kNothingToSettle, 0};
  }
  return settle_result(operation, application, controller, argument);
}

SettleAnswer settle_page_request_operation(const PageOperationHandle<PageRequestOperation>& handle,
                                           CallArgument argument) {
  auto settled = lock_controller_guarded(*handle.controller, *handle.operation, [&](PageRequestOperation& op) {
    return settle_page_request_locked(op, *handle.application, *handle.controller, argument);
  });
  if (!settled) return settled.error();
  return std::move(*settled);
}

std::expected<PageOperationHandle<PageRequestOperation>, StepAnswer> dispatch_page_request(
    std::shared_ptr<ApplicationResources> application, std::shared_ptr<ResourceControllerState> controller,
    PageRequest request) {
  count_operation(*controller, controller->page_requests);
  base::ChannelEnds<PageResult> channel = base::make_channel<PageResult>(1);
  auto operation = std::make_shared<base::PoisonableLock<PageRequestOperation>>(std::move(channel.receiver));
  (void)operation->with([](PageRequestOperation& state) { state.holds_page_request = true; });
  const StepAnswer registered = register_resource_operation(*controller, registry_entry(kPageRequestKind, operation));
  if (registered.code != kStepDone) {
    // The counters raised for the dropped record come down again with it.
    (void)operation->with([&](PageRequestOperation& state) { release_operation_counters(state, *controller); });
    return std::unexpected(registered);
  }
  OperationCompletion completion(std::move(channel.sender), controller, application->signal);
  if (application->records.poisoned() || application->second.poisoned() || application->signal->waiters.poisoned()) {
    application->signal->fault = true;
  }
  std::optional<PageRequest> kept;
  std::uint8_t code = kRequestNeverDispatched;
  bool accepted = false;
  if (application->signal->fault || controller->attention) {
    kept = std::move(request);
    std::move(completion).abandon();
  } else if (auto refused = application->port->request(std::move(request), std::move(completion)); !refused) {
    code = refused.error().first;
    kept = std::move(refused.error().second);
  } else {
    accepted = true;
    code = kStepDone;
  }
  const auto stored = lock_controller_guarded(*controller, *operation, [&](PageRequestOperation& state) {
    if (!accepted) {
      auto looked = state.receiver.try_recv();
      if (looked || looked.error() != base::ChannelError::Closed) {
        state.recorded_result = looked ? std::optional<PageResult>(std::move(*looked)) : std::nullopt;
        state.recorded = true;
        controller->attention = true;
      }
    }
    state.request.emplace(std::move(kept), code);
  });
  if (!stored) return std::unexpected(stored.error());
  return PageOperationHandle<PageRequestOperation>{std::move(application), std::move(controller), std::move(operation)};
}

}  // namespace nomvel::app::work_resources_controller
