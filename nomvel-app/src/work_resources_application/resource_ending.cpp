// How an application resource runs its page work to an end: the scoped drain of the retained agent work with the
// relay of its commands, the terminal stage, the wind-down of a stopping record and the retained recovery of its
// page. Everything runs on the shell thread; the only waits are the drain's (at most until the caller's deadline, or
// 100 ms) and the shutdown drain's.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/app/work_resources_application/application_resource.hpp"
#include "nomvel/app/work_resources_controller/resource_controller.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app::work_resources {

namespace {

constexpr std::uint8_t kFirstControllerFault = 50;
constexpr std::uint8_t kRecoveryTaskForm = 4;
constexpr std::chrono::milliseconds kRecoveryBackoffBase{100};
constexpr std::chrono::milliseconds kRecoveryBackoffAtMost{1000};

// The agent controller's text of a fault kind byte.
std::string fault_kind_text(std::uint8_t kind) {
  if (kind < kFirstControllerFault || kind >= kFirstControllerFault + agent_controller::kFaultKindCount) {
    return "None";
  }
  return agent_controller::fault_text(agent_controller::ControllerFaultKind::of(
      static_cast<agent_controller::FaultKind>(kind - kFirstControllerFault)));
}

void write_terminal_refused(std::string_view stage, std::optional<std::uint8_t> error) {
  if (!error) {
    base::write_log_line(fmt::format("work: phase=page event=terminal_refused stage={}; content=redacted", stage));
    return;
  }
  base::write_log_line(fmt::format("work: phase=page event=terminal_refused stage={} error={}; content=redacted", stage,
                                   page_journal_error_text(static_cast<PageJournalError>(*error))));
}

}  // namespace

void journal_closing_record(ApplicationResource& resource, const PageJournalItem& item, std::uint8_t operation) {
  const std::uint8_t permitted = journal_permitted_item(resource, item, operation, kPhaseClosing);
  if (permitted != kJournalApplied) {
    if (resource.outcome == kOutcomeNone) resource.outcome = permitted;
    return;
  }
  resource.phase = kPhaseClosing;
}

// ---- the scoped drain ----

void start_scoped_drain(ApplicationResource& resource) {
  if (!resource.retained) return raise_resource_fault(resource, kFaultContract);
  RetainedState retained = std::move(*resource.retained);
  resource.retained.reset();
  if (resource.stopping || resource.now() >= retained.deadline) {
    resource.retained = std::move(retained);
    return raise_resource_fault(resource, kFaultDeadline);
  }
  std::shared_ptr<agent_controller::ResourceControllerHooks> controller;
  if (resource.controller_seat)
    controller = make_resource_controller(*resource.controller_seat, resource.hub, resource.clock);
  auto context = resource.scoped_opener ? resource.scoped_opener->open_scoped_context(
                                              retained, resource.lane_group, resource.waker, std::move(controller))
                                        : nullptr;
  if (!context) {
    resource.retained_result = std::move(retained.content);
    resource.retained_result_ready = true;
    return raise_resource_fault(resource, kFaultContract);
  }
  resource.scoped = ScopedContextSlot{};
  resource.scoped->context = context;
  resource.phase = kPhaseRunning;
  if (!context->arm(resource.waker)) raise_resource_fault(resource, kFaultContract);
}

void step_scoped_context(ApplicationResource& resource, std::optional<Instant> deadline) {
  if (!resource.scoped || !resource.scoped->context) return;
  ScopedContextSlot& slot = *resource.scoped;
  ScopedAgentContext& context = *slot.context;

  // Relay: the waiting command first, then the context's, while the ring has room.
  while (true) {
    std::optional<PageTaskCommand> command = std::move(slot.relay);
    slot.relay.reset();
    if (!command) command = context.next_command();
    if (!command) break;
    if (resource.command_ring.size() >= kCommandRingCapacity) {
      slot.relay = std::move(command);
      raise_resource_fault(resource, kFaultBackpressure);
      break;
    }
    resource.command_ring.push_back(std::move(*command));
  }
  slot.pending = slot.relay.has_value();

  if (!slot.ended) {
    if (const auto end = context.end_fault()) {
      slot.ended = true;
      slot.end_fault = *end;
    }
  }
  if (slot.ended && slot.drain_pending) {
    const Instant until = deadline.value_or(resource.now() + kScopedDrainWait);
    if (auto drained = context.wait_for_drain(until)) {
      slot.drained = std::move(*drained);
      slot.drain_pending = false;
      slot.drain_finished = true;
    } else {
      write_terminal_refused("scoped_drain", std::nullopt);
      raise_resource_fault(resource, kFaultContract);
    }
  }

  if (!slot.finished) {
    if (auto final_result = context.take_final_result()) {
      slot.finished = true;
      if (final_result->form == ScopedResultForm::Success) {
        slot.final_observation = final_result->observation;
        slot.final_value = std::move(final_result->final_value);
      } else if (final_result->form == ScopedResultForm::Failure) {
        const std::string cleanup = final_result->cleanup_fault
                                        ? "Some(" + fault_kind_text(*final_result->cleanup_fault) + ")"
                                        : std::string("None");
        base::write_log_line(
            fmt::format("work: phase=page event=retained_recovery failure={} cleanup_failure={}; content=redacted",
                        fault_kind_text(final_result->fault), cleanup));
        slot.ended = true;
        slot.end_fault = final_result->fault;
      }
    }
  }

  if (slot.ended && !slot.end_taken) {
    slot.end_taken = true;
    slot.end_observed = true;
    slot.finished = true;
    if (slot.end_fault != kFaultNone) {
      raise_resource_fault(resource, slot.end_fault);
    } else {
      resource.stopping = true;
      resource.phase = kPhaseUncertain;
    }
  }
}

// ---- the terminal stage ----

void run_terminal_stage(ApplicationResource& resource) {
  if (!resource.current_item || !resource.scoped || !resource.scoped->drained) return;
  ScopedContextSlot& slot = *resource.scoped;
  const DrainedValue& drained = *slot.drained;
  const std::uint64_t observation =
      slot.final_observation ? *slot.final_observation : (slot.context ? slot.context->last_observation() : 0);
  std::expected<PageJournalItem, std::uint8_t> terminal =
      std::unexpected(static_cast<std::uint8_t>(PageJournalError::Transition));
  if (drained.observation == observation && drained.page == resource.page && slot.context) {
    terminal = slot.context->build_terminal_record(drained, *resource.current_item);
  }
  if (!terminal) {
    write_terminal_refused("journal_terminal", terminal.error());
    return raise_resource_fault(resource, kFaultContract);
  }
  constexpr std::uint64_t kFits = std::numeric_limits<std::uint32_t>::max();
  TerminalSummary summary{*resource.current_item, static_cast<std::uint32_t>(drained.first_count),
                          static_cast<std::uint32_t>(drained.second_count), 0, kSummaryUnfit};
  if (drained.first_count <= kFits && drained.second_count <= kFits) {
    summary.number = drained.number;
    summary.clean = drained.clean;
  }
  resource.terminal_summary = summary;
  resource.phase = kPhaseClosing;

  if (drained.produced && resource.takeover_data) {
    std::expected<std::vector<std::uint8_t>, std::uint8_t> archived =
        std::unexpected(static_cast<std::uint8_t>(PageJournalError::Transition));
    if (slot.final_value && resource.archive) {
      archived = resource.archive->archive_observed_value(*slot.final_value, *terminal, *resource.takeover_data);
    }
    if (archived) {
      WrittenRecord written = plain_journal_record(*terminal);
      written.kind = WrittenRecordKind::ArtifactPublication;
      written.payload = std::move(*archived);
      write_page_journal(resource, std::move(written), kPhaseClosing, 0);
      return;
    }
    write_terminal_refused("artifact_publication", archived.error());
    raise_resource_fault(resource, kFaultArtifactPublication, {archived.error(), 0, 0, 0});
    journal_closing_record(resource, *resource.current_item, kOperationStop);
    return;
  }
  write_page_journal(resource, plain_journal_record(*terminal), kPhaseClosing, 0);
}

std::optional<std::vector<std::uint8_t>> take_scoped_final_value(ApplicationResource& resource) {
  if (resource.phase != kPhaseTerminal || resource.fault.kind != kFaultNone || resource.outcome != kOutcomeNone) {
    return std::nullopt;
  }
  if (!resource.current_item || journal_item_kind(*resource.current_item) != kItemKindPublishable) return std::nullopt;
  if (!resource.scoped || !resource.scoped->final_value) return std::nullopt;
  auto value = std::move(resource.scoped->final_value);
  resource.scoped->final_value.reset();
  return value;
}

std::optional<TerminalSummary> read_terminal_summary(const ApplicationResource& resource) {
  if (resource.phase != kPhaseTerminal || !resource.terminal_summary || !resource.current_item) return std::nullopt;
  // The accepted terminal record replaced the item the summary was kept for; its key stays the same.
  if (journal_item_key(resource.terminal_summary->item) != journal_item_key(*resource.current_item)) {
    return std::nullopt;
  }
  if (resource.terminal_summary->clean == kSummaryUnfit) return std::nullopt;
  return resource.terminal_summary;
}

// ---- retained recovery ----

namespace {

std::chrono::milliseconds recovery_backoff(std::uint32_t attempts) {
  const std::uint32_t n = std::max<std::uint32_t>(attempts, 1);
  return std::min(kRecoveryBackoffBase * (1u << std::min<std::uint32_t>(n - 1, 6)), kRecoveryBackoffAtMost);
}

EndingAnswer recovery_done(ApplicationResource& resource) {
  resource.recovery.closed = true;
  return EndingAnswer{0, false, 0};
}

// After an attempt: a wait for the next one, a last failure that ends recovery, or an attempt still running.
EndingAnswer after_attempt(ApplicationResource& resource) {
  RecoveryState& recovery = resource.recovery;
  if (recovery.state == kRecoveryFailedLast) return recovery_done(resource);
  if (recovery.state == kRecoveryWaiting) recovery.deadline = resource.now() + recovery_backoff(recovery.attempts);
  return EndingAnswer{};
}

}  // namespace

EndingAnswer step_page_recovery(ApplicationResource& resource, std::optional<Instant> deadline) {
  if (resource.seated && !resource.seat_released) return EndingAnswer{};
  if ((deadline && resource.now() >= *deadline) || !resource_closable(resource)) return EndingAnswer{};
  RecoveryState& recovery = resource.recovery;
  ResourceHub& hub = *resource.hub;
  if (!recovery.planned) {
    if (!hub_settled(hub)) return EndingAnswer{kResourceRefused, false, 0};
    const auto plan = lock_application_resources(hub, [&](PageMap& map) { return map.recovery_plan(resource.page); });
    if (!plan) return EndingAnswer{kResourceNotFound, false, plan.error()};
    if (plan->closed) return EndingAnswer{kResourceNotFound, false, plan->code};
    recovery.planned = true;
    recovery.state = plan->state;
    recovery.attempts = plan->attempts;
    recovery.deadline.reset();
  }
  if (recovery.closed) return EndingAnswer{0, false, 0};
  if (hub.notifier->faulted()) return recovery_done(resource);
  if (recovery.result) return EndingAnswer{kResourceGo, true, 0};

  switch (recovery.state) {
    case kRecoveryReady:
      if (recovery.attempts >= kRecoveryAttemptsAtMost) return recovery_done(resource);
      ++recovery.attempts;
      recovery.state = hub.page_host->start_recovery_attempt(resource.page);
      return after_attempt(resource);
    case 2:
    case 5:
      return EndingAnswer{};
    case kRecoveryWaiting:
      if (!recovery.deadline) recovery.deadline = resource.now() + recovery_backoff(recovery.attempts);
      if (resource.now() < *recovery.deadline) return EndingAnswer{};
      recovery.deadline.reset();
      if (recovery.attempts >= kRecoveryAttemptsAtMost) return recovery_done(resource);
      ++recovery.attempts;
      recovery.state = hub.page_host->continue_recovery_attempt(resource.page);
      return after_attempt(resource);
    case kRecoveryResult: {
      recovery.state = kRecoveryClosed;
      // The page host's result came with its event; an empty one is of no use and ends recovery unclean.
      std::optional<std::vector<std::uint8_t>> result = std::move(recovery.offered);
      recovery.offered.reset();
      if (result && !result->empty()) {
        recovery.result = std::move(result);
        return EndingAnswer{kResourceGo, true, 0};
      }
      recovery.closed = true;
      return EndingAnswer{0, true, 0};
    }
    default:
      return recovery_done(resource);
  }
}

void report_unclean_recovery(const ApplicationResource& resource, std::optional<Instant> deadline) {
  if (!deadline) return;
  const bool debt_unknown = resource.current_item && journal_item_debt(*resource.current_item) == kDebtUnknown;
  base::write_log_line(
      fmt::format("shutdown: classified retained recovery remains unclean native_zero=true "
                  "debt_unknown={}",
                  debt_unknown ? "true" : "false"));
}

// ---- wind-down ----

EndingAnswer wind_down_application_resource(ApplicationResource& resource, std::uint64_t progress,
                                            std::optional<Instant> deadline) {
  if (!resource.stopping) return EndingAnswer{kResourceRefused, false, 0};
  step_application_resource(resource, progress, deadline);
  if (deadline && resource.now() >= *deadline) return EndingAnswer{};
  ResourceHub& hub = *resource.hub;

  EndingAnswer answer{};
  bool failed = false;
  if (auto groups = snapshot_page_groups(hub)) {
    for (const auto& group : *groups) {
      const auto entries = lock_group_part(*group, group->entries, [](std::vector<GroupEntry>& list) { return list; });
      if (!entries) {
        answer = EndingAnswer{entries.error(), false, 0};
        failed = true;
        continue;
      }
      for (const GroupEntry& entry : *entries) {
        // The record's own wind-down task is polled below: stepping it here would take its answer away.
        if (resource.wind_down_task && entry.resource == resource.wind_down_task->task) continue;
        const auto live = entry.resource->fields.with([](ResourceFields& f) { return f.active && !f.done; });
        if (!live) {
          group->mark_failed();
          answer = EndingAnswer{kResourceLockFailed, false, 0};
          failed = true;
          continue;
        }
        if (!*live) continue;
        // Only a poisoned lock is the wind-down's failure; what a resource answers is its own progress.
        const ResourceAnswer wound = wind_down_group_resource(entry, WindDownContext{hub, *group, progress});
        if (wound.code == kResourceLockFailed) {
          answer = EndingAnswer{wound.code, false, wound.detail};
          failed = true;
        }
      }
    }
  } else {
    return EndingAnswer{groups.error(), false, 0};
  }
  if (failed) return answer;

  const auto finish = [&](EndingAnswer recovered) {
    if (recovered.status != kResourceGo || !recovered.finished) return recovered;
    if (resource_can_close(resource)) {
      report_unclean_recovery(resource, deadline);
      return EndingAnswer{0, true, 0};
    }
    return EndingAnswer{kResourceGo, resource_idle(resource), 0};
  };
  if (resource.recovery.started) return finish(step_page_recovery(resource, deadline));

  const bool scoped_open = resource.scoped && (!resource.scoped->ended || resource.scoped->drain_pending);
  if (resource.opening_task || resource.takeover_task || resource.retained || scoped_open) return EndingAnswer{};

  if (!resource.drain_done) {
    if (!resource.wind_down_task) {
      auto group = find_page_group(hub, resource.page);
      if (!group) return EndingAnswer{group.error(), false, 0};
      auto task =
          start_page_hold_task(resource.hub, *group, PageHoldRequest{kRecoveryTaskForm, {}}, resource.page, progress);
      if (!task) return EndingAnswer{task.error().code, false, 0};
      resource.wind_down_task = std::move(*task);
    }
    const HoldStepAnswer polled = poll_page_hold_task(*resource.wind_down_task, progress);
    if (polled.answer == kHoldTaskRunning) return EndingAnswer{};
    resource.wind_down_task.reset();
    if (polled.answer == kHoldTaskFailed) return EndingAnswer{0, false, polled.code};
    resource.drain_done = true;
  }

  const auto released = release_page_from_hub(hub, resource.page);
  if (!released) {
    if (released.error() == kReleaseBusy) return EndingAnswer{};
    return EndingAnswer{released.error().code, false, released.error().detail};
  }
  if (const std::uint8_t closed = close_hub_page_map(hub); closed != kResourceGo) {
    return EndingAnswer{closed, false, 0};
  }
  resource.recovery.started = true;
  return finish(step_page_recovery(resource, deadline));
}

}  // namespace nomvel::app::work_resources
