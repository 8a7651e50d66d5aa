#include "nomvel/engine/agent_context_port.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "nomvel/engine/operation_records.hpp"

namespace nomvel::engine {

namespace {

bool flag_set(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

// A port whose mutex holder failed is a broken invariant: sealed, failed, its waiter set and the failure reported.
void fail_poisoned_port(AgentContextPort& port) {
  port.state.recover([](AgentPortState& s, bool) {
    s.sealed = true;
    s.failed = true;
  });
  close_agent_port(port);
}

template <class F>
void with_port_state(AgentContextPort& port, F change) {
  if (!port.state.with(change)) fail_poisoned_port(port);
}

// Locks every port of the list in order, holding all of them while `decide` looks at the whole picture.
template <class F>
std::uint8_t lock_ports_in_order(const std::vector<AgentPortHandle>& handles, std::size_t index,
                                 std::vector<AgentPortState*>& states, std::optional<std::size_t>& poisoned,
                                 F& decide) {
  if (index == handles.size()) return decide(states);
  const auto answer = handles[index].port->state.with([&](AgentPortState& s) {
    states.push_back(&s);
    return lock_ports_in_order(handles, index + 1, states, poisoned, decide);
  });
  if (!answer) {
    poisoned = index;
    return kAgentFailed;
  }
  return *answer;
}

bool handle_has_pending_work(const AgentPortHandle& handle) {
  return handle.pending_work->with([](std::vector<std::uint64_t>& work) { return !work.empty(); }).value_or(true);
}

void fail_agent_slot(AgentContextSlot& slot) {
  std::optional<SharedAgentPort> port;
  SharedAgentContext context;
  slot.state.recover([&](AgentContextSlotState& s, bool) {
    s.closed = true;
    port = s.main_port;
    context = s.context;
  });
  if (port && *port) seal_agent_port(**port);
  if (context) close_agent_context(*context);
  if (!slot.slot_failure_reported.exchange(true) && slot.failure_callback) {
    slot.failure_callback(kAgentPortSlotFailure);
  }
}

// The event type's operation kind and, for kind 0, how many steps the operation must have recorded.
struct TerminalMatchRule {
  std::uint8_t kind = 0;
  std::uint8_t steps = 0;
};

std::optional<TerminalMatchRule> terminal_match_rule(std::uint8_t type) {
  switch (type) {
    case 0: return TerminalMatchRule{0, 0};
    case 1: return TerminalMatchRule{0, 1};
    case 2: return TerminalMatchRule{0, 2};
    case 5: return TerminalMatchRule{0, 3};
    case 6: return TerminalMatchRule{1, 0};
    case 7: return TerminalMatchRule{2, 0};
    case 8: return TerminalMatchRule{3, 0};
    case 9: return TerminalMatchRule{4, 0};
    default: return std::nullopt;
  }
}

bool terminal_identity_matches(const AgentOperationRequest& request, const AgentTerminalEvent& event,
                               const TerminalMatchRule& rule) {
  switch (rule.kind) {
    case 0: return request.steps_recorded == rule.steps && request.identity == event.identity;
    case 1: return request.key == event.key && request.target == event.target;
    case 2:
    case 3: return request.operation_id == event.operation_id;
    default: return request.identity == event.identity;
  }
}

std::mutex& failure_cause_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& failure_cause_text() {
  static std::string text;
  return text;
}

}  // namespace

SharedAgentPort make_agent_port(EngineFailureCallback failure, bool with_waiter) {
  auto port = std::make_shared<AgentContextPort>();
  port->failure_callback = std::move(failure);
  if (with_waiter) port->waiter = std::make_shared<std::atomic<bool>>(false);
  return port;
}

AgentPortHandle make_agent_port_handle(const SharedAgentPort& port) {
  AgentPortHandle handle;
  handle.port = port;
  handle.waiter = port ? port->waiter : nullptr;
  return handle;
}

void close_agent_port(AgentContextPort& port) {
  if (port.waiter) port.waiter->store(true);
  if (!port.failure_reported.exchange(true) && port.failure_callback) port.failure_callback(kAgentPortAdmissionFailure);
}

void fail_agent_port(AgentContextPort& port) {
  with_port_state(port, [](AgentPortState& s) {
    s.sealed = true;
    s.failed = true;
  });
  close_agent_port(port);
}

void fail_agent_port_once(AgentContextPort& port) {
  const auto failed_now = port.state.with([](AgentPortState& s) {
    if (s.sealed) return false;
    s.sealed = true;
    s.failed = true;
    return true;
  });
  if (!failed_now) {
    fail_poisoned_port(port);
  } else if (*failed_now) {
    close_agent_port(port);
  }
}

void seal_agent_port(AgentContextPort& port) {
  with_port_state(port, [](AgentPortState& s) { s.sealed = true; });
}

void clear_port_settled(AgentContextPort& port) {
  with_port_state(port, [](AgentPortState& s) { s.settled = false; });
}

AgentAdmission admit_agent_operation(const AgentPortHandle& handle) {
  if (!handle.port || flag_set(handle.waiter) || flag_set(handle.port->waiter) ||
      flag_set(handle.port->owner_closing)) {
    return kAgentFailed;
  }
  const auto code = handle.port->state.with([](AgentPortState& s) -> std::uint8_t {
    if (s.sealed || s.failed) return kAgentFailed;
    if (s.in_flight >= kAgentPortMaxInFlight) return kAgentRefusedCapacity;
    ++s.in_flight;
    return 0;
  });
  if (!code) {
    fail_poisoned_port(*handle.port);
    return kAgentFailed;
  }
  if (*code != 0) return *code;
  return PortAdmission{handle.port};
}

AgentAdmission admit_agent_operation_again(const SharedAgentPort& port) {
  if (!port) return kAgentFailed;
  const auto code = port->state.with([](AgentPortState& s) -> std::uint8_t {
    if (s.failed || s.list_claimed) return kAgentFailed;
    if (s.in_flight >= kAgentPortMaxInFlight) return kAgentRefusedCapacity;
    ++s.in_flight;
    return 0;
  });
  if (!code) {
    fail_poisoned_port(*port);
    return kAgentFailed;
  }
  if (*code != 0) return *code;
  return PortAdmission{port};
}

void release_agent_admission(AgentContextPort& port) {
  const auto released = port.state.with([](AgentPortState& s) {
    if (s.in_flight == 0) {
      s.sealed = true;
      s.failed = true;
      return false;
    }
    --s.in_flight;
    return true;
  });
  if (!released) {
    fail_poisoned_port(port);
  } else if (!*released) {
    fail_agent_port(port);
  }
}

void release_port_admission(const PortAdmission& admission) {
  if (!admission.port) return;
  if (admission.released->exchange(true)) {
    fail_agent_port(*admission.port);
    return;
  }
  release_agent_admission(*admission.port);
}

std::optional<AgentPortCapacity> agent_port_capacity(const SharedAgentPort& port) {
  if (!port || flag_set(port->waiter)) return std::nullopt;
  const auto capacity = port->state.with([](AgentPortState& s) -> std::optional<AgentPortCapacity> {
    if (s.failed || s.list_claimed || s.in_flight > kAgentPortMaxInFlight || s.held > kAgentPortMaxHeld) {
      return std::nullopt;
    }
    return AgentPortCapacity{s.in_flight, s.held};
  });
  if (!capacity) {
    fail_poisoned_port(*port);
    return std::nullopt;
  }
  return *capacity;
}

std::optional<AgentPortCapacity> agent_port_capacity(const AgentPortHandle& handle) {
  if (flag_set(handle.waiter)) return std::nullopt;
  return agent_port_capacity(handle.port);
}

std::uint8_t agent_port_state(const AgentPortHandle& handle) {
  if (handle_has_pending_work(handle)) return kAgentNotSettled;
  if (!handle.port || flag_set(handle.waiter) || flag_set(handle.port->waiter)) return kAgentFailed;
  const auto code = handle.port->state.with([](AgentPortState& s) -> std::uint8_t {
    if (s.failed || s.claimed || s.list_claimed) return kAgentFailed;
    if (s.sealed && s.settled && s.in_flight == 0 && s.held == 0) {
      s.claimed = true;
      return kAgentSettled;
    }
    return kAgentNotSettled;
  });
  if (!code) {
    fail_poisoned_port(*handle.port);
    return kAgentFailed;
  }
  return *code;
}

std::uint8_t claim_agent_port_slots(AgentPortList& list) {
  std::optional<SharedAgentPort> poisoned_port;
  const auto code = list.handles.with([&](std::vector<AgentPortHandle>& handles) -> std::uint8_t {
    for (const auto& handle : handles) {
      if (handle_has_pending_work(handle)) return kAgentNotSettled;
    }
    for (const auto& handle : handles) {
      if (!handle.port) return kAgentFailed;
    }
    auto decide = [&](std::vector<AgentPortState*>& states) -> std::uint8_t {
      bool all_settled = true;
      for (std::size_t i = 0; i < states.size(); ++i) {
        const AgentPortState& s = *states[i];
        if (s.failed || s.list_claimed || flag_set(handles[i].waiter) || flag_set(handles[i].port->waiter)) {
          return kAgentFailed;
        }
        all_settled = all_settled && s.sealed && s.settled && s.in_flight == 0 && s.held == 0;
      }
      if (!all_settled) return kAgentNotSettled;
      for (AgentPortState* s : states) s->list_claimed = true;
      return kAgentSettled;
    };
    std::vector<AgentPortState*> states;
    std::optional<std::size_t> poisoned;
    const std::uint8_t answer = lock_ports_in_order(handles, 0, states, poisoned, decide);
    if (poisoned) poisoned_port = handles[*poisoned].port;
    return answer;
  });
  if (poisoned_port) fail_poisoned_port(**poisoned_port);
  return code.value_or(kAgentFailed);
}

void close_port_list(AgentPortList& list) {
  list.closed.store(true);
  std::vector<SharedAgentPort> ports;
  list.handles.recover([&](std::vector<AgentPortHandle>& handles, bool) {
    for (const auto& handle : handles) {
      if (handle.port) ports.push_back(handle.port);
    }
  });
  for (const auto& port : ports) seal_agent_port(*port);
}

void close_agent_context(AgentContext& context) {
  std::optional<SharedAgentPort> port;
  std::shared_ptr<AgentPortList> list;
  context.state.recover([&](AgentContextState& s, bool was_poisoned) {
    if (was_poisoned) context.stop->store(true);
    s.closed = true;
    port = s.main_port;
    list = s.port_list;
  });
  if (port && *port) seal_agent_port(**port);
  if (list) close_port_list(*list);
}

std::optional<SharedAgentContext> open_agent_context(AgentContextSlot& slot) {
  const auto opened = slot.state.with([&](AgentContextSlotState& s) -> std::optional<SharedAgentContext> {
    if (s.taken || s.closed) return std::nullopt;
    auto context = std::make_shared<AgentContext>();
    context->dispatcher = slot.dispatcher;
    context->poster = slot.poster;
    context->failure_callback = slot.failure_callback;
    context->operation_handler = slot.operation_handler;
    s.context = context;
    s.taken = true;
    return context;
  });
  if (!opened) {
    fail_agent_slot(slot);
    return std::nullopt;
  }
  return *opened;
}

void tear_down_agent_context_slot(AgentContextSlot& slot) {
  std::optional<SharedAgentPort> port;
  SharedAgentContext context;
  const auto done = slot.state.with([&](AgentContextSlotState& s) {
    s.closed = true;
    port = s.main_port;
    context = s.context;
  });
  if (!done) {
    fail_agent_slot(slot);
    return;
  }
  if (port && *port) seal_agent_port(**port);
  if (context) close_agent_context(*context);
}

std::uint8_t start_agent_operation(const AgentContext& context, AgentOperationRequest request,
                                   PortAdmission admission, AgentResultSink sink, SharedAgentOperation* started) {
  auto operation = std::make_shared<WindowsAgentOperation>();
  operation->result_sink = std::move(sink);
  operation->poster = context.poster;
  operation->state.recover([&](WindowsAgentOperationState& s, bool) {
    s.kind = request.kind;
    s.request = std::move(request);
    s.started_at = std::chrono::steady_clock::now();
    s.admission = std::move(admission);
  });
  if (started) *started = operation;
  auto handed = std::make_shared<std::atomic<bool>>(false);
  const bool accepted =
      context.dispatcher && context.dispatcher([operation, handed, handler = context.operation_handler] {
        handed->store(true);
        if (handler) handler(operation);
      });
  if (accepted) return kAgentSettled;
  if (handed->load()) return kAgentFailed;
  PortAdmission held;
  bool clear_settled = false;
  operation->state.recover([&](WindowsAgentOperationState& s, bool) {
    clear_settled = s.kind == 2 && s.request.has_value();
    s.kind = kAgentOperationAbandoned;
    s.request.reset();
    s.kind = kAgentOperationClosed;
    held = s.admission;
  });
  if (clear_settled && held.port) clear_port_settled(*held.port);
  release_port_admission(held);
  return kAgentFailed;
}

std::uint8_t admit_and_start_agent_operation(const AgentContext& context, const AgentPortHandle& handle,
                                             AgentOperationRequest request, AgentResultSink sink,
                                             SharedAgentOperation* started) {
  auto admitted = admit_agent_operation(handle);
  if (const auto* refusal = std::get_if<std::uint8_t>(&admitted)) return *refusal;
  return start_agent_operation(context, std::move(request), std::get<PortAdmission>(std::move(admitted)),
                               std::move(sink), started);
}

namespace {

bool operation_answered(const WindowsAgentOperationState& s) {
  return s.kind == kAgentOperationClosed || s.kind == kAgentOperationAbandoned || !s.request;
}

// Takes the live request out of an unanswered operation's state, closing it; none when it was answered already.
std::optional<AgentOperationRequest> take_unanswered_request(WindowsAgentOperationState& s, bool& port_bound) {
  if (operation_answered(s)) return std::nullopt;
  port_bound = s.kind == 2;
  s.kind = kAgentOperationClosed;
  return std::exchange(s.request, std::nullopt);
}

// Answers a request just taken out of its operation with `outcome`, giving its admission back once.
void answer_taken_request(const AgentOperationRequest& request, bool port_bound, const PortAdmission& admission,
                          std::uint8_t outcome, const AgentResultSink& sink) {
  if (port_bound && admission.port) clear_port_settled(*admission.port);
  AgentTerminalEvent event = build_agent_terminal_event(request, outcome);
  release_port_admission(admission);
  if (event.type == kTerminalEventNotFormed) {
    if (admission.port) fail_agent_port(*admission.port);
    return;
  }
  if (sink) sink(std::move(event));
}

}  // namespace

void close_agent_operation(WindowsAgentOperation& operation, std::uint8_t outcome) {
  std::optional<AgentOperationRequest> request;
  PortAdmission admission;
  bool port_bound = false;
  operation.state.recover([&](WindowsAgentOperationState& s, bool) {
    admission = s.admission;
    request = take_unanswered_request(s, port_bound);
  });
  if (!request) {
    if (admission.port) fail_agent_port(*admission.port);
    return;
  }
  answer_taken_request(*request, port_bound, admission, outcome, operation.result_sink);
}

void drop_agent_operation_step(DroppedAgentStep& step) {
  bool port_bound = false;
  const std::optional<AgentOperationRequest> request = take_unanswered_request(step.state, port_bound);
  if (!request) return;
  answer_taken_request(*request, port_bound, step.state.admission, kAgentOperationAbandoned, step.sink);
}

WindowsAgentOperation::~WindowsAgentOperation() {
  if (!poster) return;
  auto dropped = std::make_shared<DroppedAgentStep>();
  const bool answered = state.recover([&](WindowsAgentOperationState& s, bool) {
    if (operation_answered(s)) return true;
    dropped->state = std::move(s);
    return false;
  });
  if (answered) return;
  dropped->sink = std::move(result_sink);
  // A refused post drops the step here unanswered; the step itself holds no poster, so nothing is posted again.
  static_cast<void>(poster([dropped] { drop_agent_operation_step(*dropped); }));
}

void release_operation_admission(WindowsAgentOperation& operation) {
  release_port_admission(operation.state.recover([](WindowsAgentOperationState& s, bool) { return s.admission; }));
}

bool match_agent_terminal(WindowsAgentOperation& operation, AgentTerminalEvent event) {
  const auto rule = terminal_match_rule(event.type);
  if (!rule) return false;
  PortAdmission admission;
  const bool matched = operation.state
                           .with([&](WindowsAgentOperationState& s) {
                             if (!s.request || s.kind != rule->kind ||
                                 !terminal_identity_matches(*s.request, event, *rule)) {
                               return false;
                             }
                             s.request.reset();
                             s.kind = kAgentOperationClosed;
                             admission = s.admission;
                             return true;
                           })
                           .value_or(false);
  if (!matched) return false;
  const bool any_flag = std::ranges::any_of(event.flags, [](bool f) { return f; });
  if (admission.port) {
    AgentContextPort& port = *admission.port;
    if (event.type == 7 && any_flag) clear_port_settled(port);
    if (event.type == 8 && !any_flag) {
      const bool waiting = flag_set(port.waiter);
      with_port_state(port, [&](AgentPortState& s) {
        if (s.in_flight == 1 && s.held == 0 && s.sealed && !s.failed && !s.claimed && !s.list_claimed && !waiting) {
          s.settled = true;
        }
      });
    }
  }
  release_port_admission(admission);
  if (operation.result_sink) operation.result_sink(std::move(event));
  return true;
}

std::uint8_t match_navigation_start(NavigationGate& gate, const NavigationStartEvent& event, std::uint64_t now) {
  return gate
      .with([&](NavigationGateState& g) -> std::uint8_t {
        if (g.refuses || g.identity != event.identity) return 9;
        if (!g.document_matches || !g.ready || g.navigation_kind != event.navigation_kind ||
            now >= g.start_window_end) {
          return 8;
        }
        if (g.current_operation || g.held) return 1;
        g.current_operation = event.operation_id;
        return 11;
      })
      .value_or(6);
}

bool navigation_still_current(NavigationGate& gate, std::uint64_t operation_id, std::uint64_t now) {
  return gate
      .with([&](NavigationGateState& g) {
        return g.current_operation == operation_id && !g.held && g.ready && now < g.deadline;
      })
      .value_or(false);
}

void mark_gate_settling(NavigationGate& gate, std::uint64_t operation_id) {
  (void)gate.with([&](NavigationGateState& g) {
    if (g.current_operation != operation_id || g.settling || g.held) {
      g.mismatch = true;
      return;
    }
    g.settling = true;
  });
}

void settle_gate_operation(NavigationGate& gate, std::uint64_t operation_id, std::uint8_t result) {
  (void)gate.with([&](NavigationGateState& g) {
    if (g.current_operation != operation_id || !g.settling) {
      g.mismatch = true;
      return;
    }
    g.current_operation.reset();
    g.settling = false;
    g.result = result;
  });
}

void report_agent_port_capacity(const AgentPortHandle& handle, std::uint64_t request, const AgentCapacitySink& sink) {
  if (sink) sink(AgentCapacityReport{request, agent_port_capacity(handle)});
}

namespace {
template <std::size_t N>
AgentMessage box_agent_payload(AgentMessageTag tag, std::span<const std::uint8_t, N> payload) {
  return AgentMessage{tag, std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end())};
}
}  // namespace

AgentMessage make_agent_message(std::span<const std::uint8_t, kAgentOperationPayloadSize> payload) {
  return box_agent_payload(AgentMessageTag::Operation, payload);
}
AgentMessage make_agent_message(std::span<const std::uint8_t, kAgentControlPayloadSize> payload) {
  return box_agent_payload(AgentMessageTag::Control, payload);
}
AgentMessage make_agent_message(std::span<const std::uint8_t, kAgentSettlementPayloadSize> payload) {
  return box_agent_payload(AgentMessageTag::Settlement, payload);
}

bool post_agent_callback(const AgentContext& context, AgentCallbackWords words, AgentWordCallback callback) {
  if (!context.dispatcher || !callback) return false;
  return context.dispatcher([words, callback = std::move(callback)] { callback(words); });
}

bool post_agent_operation_callback(const AgentContext& context, const SharedAgentOperation& operation,
                                   AgentCallbackWords words, AgentWordCallback callback) {
  if (!operation || !callback) return false;
  return post_agent_callback(context, words, [operation, callback = std::move(callback)](AgentCallbackWords w) {
    callback(w);
  });
}

void run_agent_navigation_step(AgentNavigationOperation& operation, EngineClockReading now) {
  auto request = std::exchange(operation.pending, std::nullopt);
  const auto result = request && request->step ? request->step(now) : std::nullopt;
  if (!result) {
    release_port_admission(operation.admission);
    if (operation.record) mark_operation_closing(*operation.record);
    return;
  }
  if (operation.gate) {
    mark_gate_settling(*operation.gate, request->operation_id);
    settle_gate_operation(*operation.gate, request->operation_id, *result);
  }
  if (operation.deliver) operation.deliver(*result);
  release_port_admission(operation.admission);
  if (operation.record) schedule_operation_wake(*operation.record);
}

void record_browser_failure_cause(std::string_view cause) {
  std::lock_guard lock(failure_cause_mutex());
  failure_cause_text().assign(cause);
}

std::string browser_failure_cause() {
  std::lock_guard lock(failure_cause_mutex());
  return failure_cause_text();
}

}  // namespace nomvel::engine
