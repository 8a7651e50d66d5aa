#include "nomvel/engine/agent_operation_task.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "nomvel/engine/agent_callbacks.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

namespace agent_operation_task {

bool has_pending_step(const AgentContextEntry& entry) {
  return entry.pending_navigation || entry.pending_recovery || entry.pending_suspend || entry.cookie_callback;
}

// The copies of the identity its parts hold agree, and at most one native step is pending at a time.
bool entry_consistent(const ViewKey& key, const AgentContextEntry& entry) {
  if (entry.identity != key || entry.admitted_stamp.identity != key || entry.native_stamp.identity != key) {
    return false;
  }
  const int steps = (entry.pending_navigation ? 1 : 0) + (entry.pending_recovery ? 1 : 0) +
                    (entry.pending_suspend ? 1 : 0);
  if (steps > 1) return false;
  return (entry.cookie_transfer_id != 0) == static_cast<bool>(entry.cookie_transfer);
}

bool working(const AgentContextEntry& entry) { return entry.native.web_view && !entry.flags.renderer_lost; }

struct AuditVerdict {
  bool refused = true;
  std::uint8_t code = kAgentTaskCloseFailed;
  NativeResourceSnapshot counters{};
};

std::uint8_t saturated(std::size_t n) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint8_t>::max()));
}

// A Work resource is consistent while its native record names the key it is held under.
bool resource_consistent(const ViewKey& key, const WorkResource& resource) {
  return resource.native_record && resource.native_record->key == key;
}

bool resource_has_open_request(const WorkResource& resource) {
  return std::ranges::any_of(resource.request_slots, [](const auto& slot) { return slot.has_value(); });
}

AuditVerdict audit_native_resources(AgentTaskHost& host, const AgentAuditReference& reference) {
  AgentHost& agents = host.ops.host;
  ViewConstructionTables& tables = agents.tables;
  const WorkResourceHost* work = host.work_resources ? host.work_resources() : nullptr;
  AuditVerdict verdict;
  // A ledger found busy (an audit from inside its own bookkeeping) can no longer be trusted.
  if (tables.ledger.busy()) {
    tables.ledger.poison();
    return verdict;
  }
  const std::size_t resources = work != nullptr ? work->resources.size() : 0;
  const std::size_t records = agents.agents.size() + resources;
  if (records > std::numeric_limits<std::uint8_t>::max() ||
      reference.items.size() > std::numeric_limits<std::uint8_t>::max()) {
    return verdict;
  }
  std::size_t in_work = 0;
  std::size_t stepping = 0;
  std::size_t suspending = 0;
  std::size_t transferring = 0;
  for (const auto& [key, entry] : agents.agents) {
    if (!entry_consistent(key, entry)) return verdict;
    if (!working(entry)) continue;
    ++in_work;
    if (entry.pending_navigation || entry.pending_recovery) ++stepping;
    if (entry.pending_suspend) ++suspending;
    if (entry.cookie_transfer_id != 0) ++transferring;
  }
  if (work != nullptr) {
    for (const auto& [key, resource] : work->resources) {
      if (!resource_consistent(key, resource)) return verdict;
      if (resource.view_parts) ++in_work;
    }
  }
  std::size_t open_items = 0;
  for (const ViewKey& item : reference.items) {
    if (const auto found = agents.agents.find(item); found != agents.agents.end()) {
      if (has_pending_step(found->second) || found->second.cookie_transfer_id != 0) ++open_items;
      continue;
    }
    if (work == nullptr) return verdict;
    const auto resource = work->resources.find(item);
    if (resource == work->resources.end()) return verdict;
    if (resource_has_open_request(resource->second)) ++open_items;
  }
  if (tables.ledger.held(ReservationClass::AgentContext) != records) return verdict;
  if (tables.ledger.poisoned() || tables.failed) return verdict;
  const std::uint8_t total = saturated(records);
  verdict.counters = {total,
                      saturated(in_work),
                      total,
                      0,
                      saturated(stepping),
                      saturated(suspending),
                      saturated(transferring),
                      saturated(reference.items.size()),
                      saturated(open_items)};
  verdict.code = check_native_resource_snapshot(verdict.counters);
  verdict.refused = verdict.code != kSnapshotAccepted;
  return verdict;
}

void deliver_audit(AgentTaskHost& host, WindowsAgentOperation& operation, std::uint8_t terminal,
                   const AgentAuditReference& reference) {
  const AuditVerdict verdict = audit_native_resources(host, reference);
  const auto id = operation.state.recover([](WindowsAgentOperationState& s, bool) {
    return s.request ? s.request->operation_id : std::uint64_t{0};
  });
  AgentTerminalEvent event;
  event.type = terminal;
  event.present = true;
  event.operation_id = id;
  event.outcome = verdict.code;
  event.flags[0] = verdict.refused;
  for (std::size_t i = 0; i < verdict.counters.size(); ++i) {
    event.inline_payload[i] = verdict.counters[i];
    event.flags[i + 1] = verdict.counters[i] != 0;
  }
  (void)match_agent_terminal(operation, std::move(event));
}

// ---- Engine operations --------------------------------------------------------------------------------------------

void run_engine_operation(AgentTaskHost& host, const SharedAgentOperation& operation, AgentEngineRequest& request) {
  AgentOperations& ops = host.ops;
  switch (request.sub_kind) {
    case 0:
      if (request.construct) {
        const auto admission = operation->state.recover(
            [](WindowsAgentOperationState& s, bool) { return s.admission.port; });
        const auto built = construct_agent_context(
            ops.host, *request.construct,
            admission ? make_agent_port_handle(admission) : AgentPortHandle{});
        AgentConstructionTail tail;
        tail.mode_tag = request.construct->mode_tag;
        (void)settle_agent_construction(ops.host, *operation, tail, !built.has_value(),
                                        built ? *built : built.error());
        if (built) (void)watch_agent_view(ops, request.construct->identity);
        return;
      }
      break;
    case 1:
      if (request.navigate) return begin_agent_navigation(ops, operation, *request.navigate);
      break;
    case 2:
      if (request.control) return run_agent_lifecycle(ops, operation, *request.control);
      break;
    case 3:
      if (request.cancel) return run_agent_cancel(ops, operation, *request.cancel);
      break;
    default: break;
  }
  close_agent_operation(*operation, kAgentTaskCloseFailed);
}

// ---- Cookie admission ---------------------------------------------------------------------------------------------

AgentContextEntry* find_agent(AgentTaskHost& host, const ViewKey& key) {
  const auto found = host.ops.host.agents.find(key);
  return found == host.ops.host.agents.end() ? nullptr : &found->second;
}

// Clears the context's transfer mark when it still names `transfer`.
void clear_transfer_mark(AgentTaskHost& host, const ViewKey& agent, std::uint64_t transfer) {
  AgentContextEntry* entry = find_agent(host, agent);
  if (entry == nullptr || entry->cookie_transfer_id != transfer) return;
  entry->cookie_transfer_id = 0;
  entry->cookie_transfer.reset();
}

void admit_cookie_transfer(AgentTaskHost& host, const SharedAgentOperation& record,
                           const std::optional<AgentCookieRequest>& taken) {
  WindowsAgentOperation& operation = *record;
  AgentOperations& ops = host.ops;
  AgentHost& agents = ops.host;
  const auto refuse = [&](std::uint8_t code) { host.refuse_cookie(operation, code); };
  if (!taken) {
    report_host_fault(agents, kAgentCookieLostRequestText);
    close_agent_operation(operation, kAgentTaskCloseFailed);
    return;
  }
  const AgentCookieRequest& request = *taken;
  const auto deadline = cookie_request_deadline(request, host.now());
  if (!deadline) return refuse(kAgentCookieTooLate);
  if (request.refuse) return refuse(kAgentCookieRefused);
  const bool source_busy = std::ranges::any_of(host.transfers, [&](const auto& running) {
    return running.second.source_profile == request.source_profile;
  });
  if (host.transfers.contains(request.transfer) || host.transfers.size() >= kAgentCookieTransferLimit || source_busy) {
    return refuse(kAgentCookieBusy);
  }
  if (agents.retiring_profiles.contains(request.source_profile) ||
      agents.pending_profile_operations.contains(request.source_profile)) {
    return refuse(kAgentCookieBusy);
  }
  const auto environment = host.cookies.profile_environment(request.source_profile);
  if (!environment) return refuse(kAgentCookieRefused);
  if (const AgentContextEntry* entry = find_agent(host, request.agent);
      entry == nullptr || !agent_matches_cookie_request(*entry, request)) {
    return refuse(kAgentCookieBusy);
  }
  // A transfer into the profile it copies from would, on failure, clear its own source: the stopped transfer wipes
  // its destination.
  if (const AgentContextEntry* entry = find_agent(host, request.agent);
      entry != nullptr && entry->profile == request.source_profile) {
    return refuse(kAgentCookieRefused);
  }
  const CookieSource source = host.cookies.find_profile_cookie_source(request.source_profile, *environment);
  if (!source) return refuse(source.error());
  AgentContextEntry* destination_entry = find_agent(host, request.agent);
  const auto destination = destination_entry ? host.cookies.agent_cookie_manager(*destination_entry) : nullptr;
  if (!destination) return refuse(kAgentCookieBusy);
  const EngineInstant now = host.now();
  if (*deadline <= now) return refuse(kAgentCookieTooLate);
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
  if (remaining <= 0) return refuse(kAgentCookieTooLate);
  const auto timer = host.cookies.arm_cookie_timer(request.transfer, static_cast<std::uint64_t>(remaining));
  if (!timer) return refuse(kAgentCookieBusy);
  AgentContextEntry* marked = find_agent(host, request.agent);
  if (marked == nullptr) {
    host.cookies.cancel_native_timer(*timer);
    return refuse(kAgentCookieBusy);
  }
  marked->cookie_transfer_id = request.transfer;
  marked->cookie_source_profile = request.source_profile;
  marked->cookie_transfer = std::make_shared<std::atomic<std::uint8_t>>(kAgentCellOpen);
  const AgentCookieStart start{request.transfer, request.agent,
                               operation.state.recover([](WindowsAgentOperationState& s, bool) {
                                 return s.admission.port;
                               })};
  auto started = host.cookies.start_cookie_transfer(start, *source, destination, request.options, *deadline);
  if (!started) {
    host.cookies.cancel_native_timer(*timer);
    clear_transfer_mark(host, request.agent, request.transfer);
    return refuse(started.error());
  }
  SharedCookieTransfer state = std::move(*started);
  const auto [slot, inserted] = host.transfers.try_emplace(
      request.transfer,
      CookieTransferEntry{record, request.transfer, request.agent, request.source_profile, *timer, state, request});
  if (inserted) return;
  // A task run inside the native start took the identity: neither transfer can be trusted to settle its record.
  clear_transfer_mark(host, request.agent, request.transfer);
  if (!state->finished.load()) {
    std::uint8_t waiting = kCookieTransferWaiting;
    (void)state->state.compare_exchange_strong(waiting, kCookieTransferCancelling);
    host.cookies.cancel_cookie_transfer(state);
  }
  report_host_fault(agents, kAgentCookieIdentityOccupiedText);
  close_agent_operation(operation, kAgentTaskCloseFailed);
  host.cookies.cancel_native_timer(*timer);
}

}  // namespace agent_operation_task

std::uint8_t check_native_resource_snapshot(const NativeResourceSnapshot& c) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (c[i] > 8) return kSnapshotOutOfRange;
  }
  if (c[7] > 2 || c[8] > 16) return kSnapshotOutOfRange;
  const unsigned sum = unsigned{c[2]} + unsigned{c[3]};
  if (sum > 255 || c[0] != sum || c[0] < c[1] || c[0] < c[6] || c[1] < c[4] || c[1] < c[5]) {
    return kSnapshotContradictory;
  }
  return kSnapshotAccepted;
}

std::optional<EngineInstant> cookie_request_deadline(const AgentCookieRequest& request, EngineInstant now) {
  if (request.deadline_ms < request.issued_ms) return std::nullopt;
  const std::uint64_t allowance = request.deadline_ms - request.issued_ms;
  using Ms = std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<Ms>(EngineInstant::max() - request.submitted).count();
  if (room < 0 || allowance > static_cast<std::uint64_t>(room)) return std::nullopt;
  // An admission the engine has not reached yet would stretch the request's allowance past what the agent gave.
  if (request.submitted > now) return std::nullopt;
  const EngineInstant deadline = request.submitted + Ms(static_cast<Ms::rep>(allowance));
  if (deadline - now <= kCookieTransferRevertReserve) return std::nullopt;
  return deadline;
}

bool agent_matches_cookie_request(const AgentContextEntry& entry, const AgentCookieRequest& request) {
  return entry.identity == request.agent && !agent_operation_task::has_pending_step(entry) &&
         entry.cookie_transfer_id == 0 && !entry.cookie_transfer && agent_operation_task::working(entry);
}

void run_agent_operation_task(AgentTaskHost& host, const AgentOperationTask& task) {
  if (!task.operation || !task.slot) return;
  auto taken = task.slot->with([](AgentTaskRequest& slot) { return std::exchange(slot, AgentTaskRequest{}); });
  if (!taken || taken->kind == kAgentTaskEmpty) return;
  AgentTaskRequest request = std::move(*taken);
  WindowsAgentOperation& operation = *task.operation;
  switch (request.kind) {
    case kAgentTaskAudit:
    case kAgentTaskQuiescentAudit:
      if (request.reference) {
        agent_operation_task::deliver_audit(host, operation, request.kind == kAgentTaskAudit ? 7 : 8,
                                            *request.reference);
        return;
      }
      break;
    case kAgentTaskClose: close_agent_operation(operation, kAgentTaskCloseDone); return;
    case kAgentTaskCookie: agent_operation_task::admit_cookie_transfer(host, task.operation, request.cookie); return;
    case kAgentTaskEngine:
      if (request.engine) return agent_operation_task::run_engine_operation(host, task.operation, *request.engine);
      break;
    default: break;
  }
  close_agent_operation(operation, kAgentTaskCloseFailed);
}

void post_agent_operation(const AgentOperationTask& task, std::function<AgentTaskHost*(EngineHost&)> resolve,
                          bool close_on_refusal) {
  if (!task.operation || !task.slot) return;
  auto taken = task.slot->with([](AgentTaskRequest& slot) { return std::exchange(slot, AgentTaskRequest{}); });
  if (!taken || taken->kind == kAgentTaskEmpty) return;
  AgentOperationTask moved{task.operation, std::make_shared<AgentRequestSlot>(std::move(*taken))};
  const bool posted =
      post_to_engine_host(HostTaskClass::WorkResource, std::nullopt, [moved, resolve](EngineHost& engine) {
        if (AgentTaskHost* host = resolve ? resolve(engine) : nullptr) {
          run_agent_operation_task(*host, moved);
        } else {
          // No agent host to run it: the request cannot be carried out.
          close_agent_operation(*moved.operation, kAgentTaskCloseFailed);
        }
      });
  if (posted) return;
  auto back = moved.slot->with([](AgentTaskRequest& slot) { return std::exchange(slot, AgentTaskRequest{}); });
  if (back) (void)task.slot->with([&](AgentTaskRequest& slot) { slot = std::move(*back); });
  if (close_on_refusal) {
    close_agent_operation(*task.operation, kAgentTaskClosePostRefused);
    return;
  }
  const auto port = task.operation->state.recover([](WindowsAgentOperationState& s, bool) { return s.admission.port; });
  if (port) fail_agent_port(*port);
}

AgentOperationHandler agent_operation_handler() {
  return [](const SharedAgentOperation& operation) {
    if (!operation) return;
    auto slot = operation->state.recover([](WindowsAgentOperationState& s, bool) {
      return s.request ? s.request->task : nullptr;
    });
    if (!slot) {
      close_agent_operation(*operation, kAgentTaskCloseFailed);
      return;
    }
    post_agent_operation(AgentOperationTask{operation, std::move(slot)},
                         [](EngineHost& host) {
                           // The first agent operation a host runs installs its agent tasks.
                           if (host.agent_tasks() == nullptr && host.port_tasks() != nullptr) {
                             host.port_tasks()->bind_agent_tasks(host);
                           }
                           return host.agent_tasks();
                         },
                         true);
  };
}

}  // namespace nomvel::engine
