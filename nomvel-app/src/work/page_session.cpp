/*
 * Drives the shell's page session as a state machine: messages enter through
 * dispatch_work_page_message, and advance_work_page_session then moves the current session on. An
 * admitted session submits a continuation, whose answer brings the approvals and the document; it
 * then asks for a next target, gets the start approved, launches the agent and submits the step
 * that follows from the agent's outcome. The session holds at most one action and one probe, whose
 * answers it polls from completion records. Results, faults and refusals reach observers through
 * the shared status.
 */
#include "nomvel/app/work/page_session.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"

namespace nomvel::app::work_page {

namespace {

constexpr std::uint8_t kAgentCancelReason = 1;
constexpr std::uint8_t kProbeFailedStatus = 2;
constexpr std::uint8_t kProbeFits = 3;  // the probe state an answer is judged against

// The session's sites share the controller's one process-wide slot.
void note_fault_site(int line) {
  agent_controller::record_fault_site({"nomvel-app/work", static_cast<std::uint32_t>(line)});
}

void fail_at_site(WorkPageSession& session, int line) {
  note_fault_site(line);
  fail_work_page_session(session, page_fault::kInvariant);
}

// Packs the bytes lowest first, eight to a word: byte 9 with value 0x02 lands in words[1] as
// 0x200. judge_page_result unpacks in the same order, so both must change together.
std::array<std::uint64_t, 2> document_words(const PageDocumentId& document) {
  std::array<std::uint64_t, 2> words{};
  for (std::size_t i = 0; i < 16; ++i) words[i / 8] |= static_cast<std::uint64_t>(document[i]) << (8 * (i % 8));
  return words;
}

// Folds kind 0 and kinds above 12 into 9, so that the switches using it treat unknown kinds like
// 9; 13 becomes 9, while 12 stays 12.
std::uint8_t counted_kind(std::uint8_t kind) { return kind == 0 || kind > 12 ? 9 : kind; }

// Once an agent is set its own state counts, even while that is still empty; the idle state is not
// a fallback. The result is a reference into the session.
const std::optional<AgentTaskState>& observed_state(const WorkPageSession& session) {
  return session.agent ? session.agent_state : session.idle_state;
}

void write_probe_report(WorkPageSession& session, std::uint8_t kind, std::uint8_t status_byte) {
  session.status->with([&](WorkPageStatusData& s) {
    s.probe_report = {};
    s.probe_report[0] = kind;
    s.probe_report[1] = status_byte;
  });
}

void refuse_selection(WorkPageSession& session, std::uint8_t code) {
  session.status->with([&](WorkPageStatusData& s) {
    s.selection_status = 1;
    s.selection_code = code;
  });
}

// Clears the record of an earlier decision too, so a refusal never stands beside an accepted
// record.
void refuse_decision(WorkPageSession& session, std::uint8_t code) {
  session.status->with([&](WorkPageStatusData& s) {
    s.decision_status = 1;
    s.decision_code = code;
    s.decision_record.reset();
  });
}

void write_state(WorkPageSession& session, std::uint8_t state) {
  session.status->with([&](WorkPageStatusData& s) { s.state = state; });
}

// Compares whole records, not just keys, so an approval that differs in one byte is not found.
bool in_journal(WorkPageSession& session, const PreparedApproval& record) {
  return session.status->with(
      [&](WorkPageStatusData& s) { return std::ranges::find(s.approvals, record) != s.approvals.end(); });
}

PageRequest permitted_request(const PermittedEffect& effect, std::uint8_t variant) {
  PageRequest request;
  request.variant = variant;
  request.effect = effect;
  return request;
}

// The target state a continuation of this kind needs the current agent to be in; nothing when it cannot continue.
std::optional<std::uint8_t> continuation_target(std::uint8_t kind, const AgentTaskState& state) {
  // The number returned is the status state that admit_work_page_session expects. It matches what
  // page_state_for_approval gives for the same kind without effect: kind 6 gives 9 and kind 7
  // gives 6.
  switch (counted_kind(kind)) {
    case 6:
      if (state.variant == 0 && !state.payload) return 9;
      return std::nullopt;
    case 10:
      if (state.variant == 2 && state.step == 1) return 10;
      return std::nullopt;
    case 11:
      if (state.variant == 2 && state.step == 2) return 11;
      return std::nullopt;
    case 12:
      if (state.variant == 1 && state.marks == std::array<std::uint8_t, 2>{1, 20}) return 12;
      return std::nullopt;
    case 7:
    case 8:
    case 9:
      if (state.variant == 2 && state.phase != 3) return 6;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool approval_list_acceptable(const PageApprovalListResult& list) {
  if (list.approvals.size() > kMaxApprovalList) return false;
  for (std::size_t i = 0; i < list.approvals.size(); ++i) {
    const auto& entry = list.approvals[i];
    // Keys must rise strictly, which also rules out duplicates: keys A, B, B fail at the third
    // entry. An empty list passes.
    if (i > 0 && !(approval_key(list.approvals[i - 1]) < approval_key(entry))) return false;
    const auto kind = approval_kind(entry);
    // Only kinds 1 to 5 are tied to the list's document; entries of other kinds may carry a
    // different one.
    if (kind >= 1 && kind <= 5 && approval_document(entry) != list.document) return false;
  }
  return true;
}

// Judges a finished action by its purpose and its request's form: the code it ends with.
std::uint8_t judge_page_result(WorkPageSession& session, const PageAction& action, const PageActionResult& result) {
  const auto& request = action.request;
  if (request.variant == page_request_variant::kTarget) {
    const bool inline_target = !request.target_by_reference;
    if (inline_target && action.kind == page_action_kind::kTargetSelection) {
      const auto* selection = std::get_if<PageSelectionResult>(&result);
      if (!selection) return page_code::kMismatch;
      if (selection->value) {
        const auto& value = *selection->value;
        std::array<std::uint8_t, 16> words{};
        for (std::size_t i = 0; i < 16; ++i) {
          words[i] = static_cast<std::uint8_t>(request.document_words[i / 8] >> (8 * (i % 8)));
        }
        // A returned value must repeat the request: its first 32 bytes equal the start of the
        // target and the next 16 equal the document, unpacked here from its two words. An empty
        // value skips this check and counts as a finished selection with code 0.
        if (!std::equal(request.target.begin(), request.target.begin() + 32, value.begin()) ||
            !std::equal(words.begin(), words.end(), value.begin() + 32)) {
          return page_code::kMismatch;
        }
      }
      return session.status->with([&](WorkPageStatusData& s) {
        // The check and the writes share one status call, so a result that is already there is
        // never overwritten.
        if (s.action_result) return page_code::kPresentOrRefused;
        s.selection = selection->value;
        s.action_result = result;
        s.selection_status = 0;
        s.selection_code = selection->value ? 1 : 0;
        return page_code::kSuccess;
      });
    }
    if (!inline_target && action.kind == page_action_kind::kArchive) {
      const auto* approved = std::get_if<PageApprovalResult>(&result);
      if (!approved || approved->approval != request.approval()) return page_code::kMismatch;
      // Journaling comes first in each branch that does it: if the journal turns the record down,
      // the approval held by the session is left as it was.
      if (!journal_page_approval(session, approved->approval)) return page_code::kPresentOrRefused;
      session.approval = approved->approval;
      session.status->with([&](WorkPageStatusData& s) { s.selection = approved->selection; });
      apply_page_approval(session, approved->approval);
      return page_code::kSuccess;
    }
    return page_code::kMismatch;
  }
  if (action.kind == page_action_kind::kContinuation) {
    const auto* list = std::get_if<PageApprovalListResult>(&result);
    if (!list || !approval_list_acceptable(*list)) return page_code::kMismatch;
    // Setting the document is what lets advance_work_page_session ask for the next target,
    // possibly in the same pass.
    session.expected_document = list->document;
    const bool stopped = session.stopped;
    session.status->with([&](WorkPageStatusData& s) {
      s.approvals = list->approvals;
      s.state = stopped ? 7 : 1;
    });
    return page_code::kSuccess;
  }
  const auto* approved = std::get_if<PageApprovalResult>(&result);
  if (!approved || approved->approval != request.approval()) return page_code::kMismatch;
  const auto& record = approved->approval;
  switch (action.kind) {
    case page_action_kind::kDecision:
      if (!journal_page_approval(session, record)) return page_code::kPresentOrRefused;
      // A decision may concern any journaled approval. The session's own approval and page state
      // follow only when the keys match; otherwise just the journal and the decision fields
      // change.
      if (session.approval && approval_key(*session.approval) == approval_key(record)) {
        session.approval = record;
        apply_page_approval(session, record);
      }
      session.status->with([&](WorkPageStatusData& s) {
        s.decision_status = 0;
        s.decision_record = record;
      });
      return page_code::kSuccess;
    case page_action_kind::kNextTarget: {
      if (!journal_page_approval(session, record)) return page_code::kPresentOrRefused;
      session.approval = record;
      const bool stopped = session.stopped;
      // A stopped session asks with 9 and goes on to an approved step; a running one asks with 2
      // and goes on to the approved start, which launches the agent.
      auto verdict = session.services.approval_permits_effect(record, stopped ? 9 : 2);
      if (!verdict) return verdict.error();
      // Puts a new action into session.action while the old one is being judged. That works
      // because advance_pending_action has moved the old action out beforehand.
      submit_page_action(session, permitted_request(*verdict, page_request_variant::kPermitted),
                         stopped ? page_action_kind::kApprovedStep : page_action_kind::kApprovedStart, 0);
      return page_code::kSuccess;
    }
    case page_action_kind::kApprovedStart:
      if (!journal_page_approval(session, record)) return page_code::kPresentOrRefused;
      session.approval = record;
      // A failed launch is reported as a fault in the status; the action itself still ends with
      // success.
      start_page_agent(session);
      return page_code::kSuccess;
    case page_action_kind::kApprovedStep:
      if (!journal_page_approval(session, record)) return page_code::kPresentOrRefused;
      session.approval = record;
      apply_page_approval(session, record);
      return page_code::kSuccess;
    default:
      return page_code::kMismatch;
  }
}

// An action of kind 1 is a single refused selection; any other settles and ends the session with the code.
void settle_page_action(WorkPageSession& session, PageAction action, std::uint8_t code) {
  if (action.kind == page_action_kind::kTargetSelection) {
    refuse_selection(session, code);
    return;
  }
  // A settled action goes back into the session, where handle_retry can find its request and
  // attempt number. While it stays there, advance_work_page_session chooses no further action.
  action.settled = true;
  session.action = std::move(action);
  finish_work_page_session(session, code);
}

// Takes the action out of the session, reads its record once and then decides: a failure settles
// it, a pending record puts it back or times it out, and a result is judged. Only a successful
// result leaves the slot free for whatever the judgement submitted.
void advance_pending_action(WorkPageSession& session) {
  if (!session.action) return;
  auto action = std::move(*session.action);
  session.action.reset();
  auto value = action.completion->take();
  if (const auto* failed = std::get_if<PageActionFailed>(&value)) {
    settle_page_action(session, std::move(action), failed->code);
    return;
  }
  if (std::holds_alternative<PageActionPending>(value)) {
    // A settled action is still polled without regard to its deadline, so an answer that comes in
    // late is judged like a timely one. After a retry this no longer applies, because the retry
    // has a new record.
    if (action.settled || session.clock.now() < action.deadline) {
      session.action = std::move(action);
    } else {
      settle_page_action(session, std::move(action), page_code::kDeadline);
    }
    return;
  }
  const auto code = judge_page_result(session, action, std::get<PageActionResult>(value));
  if (code == page_code::kSuccess) {
    session.status->with([](WorkPageStatusData& s) { s.outcome = page_code::kSuccess; });
  } else {
    settle_page_action(session, std::move(action), code);
  }
}

// Answers whether a new probe may start in this step: only after a successful report.
bool advance_probe(WorkPageSession& session) {
  if (!session.probe) return false;
  auto answer = session.probe->completion->take();
  if (!answer) {
    // The expiry is reported once, and the probe stays in place to receive a late answer. Until
    // that comes, or a new probe replaces it, selections and decisions are still refused.
    if (!session.probe->expired && session.clock.now() >= session.probe->deadline) {
      session.probe->expired = true;
      write_probe_report(session, static_cast<std::uint8_t>(page_fault::kProbeMismatch), kProbeFailedStatus);
    }
    return false;
  }
  const auto request = session.probe->request;
  // Cleared before the answer is checked, so the slot is free on each path below and a good report
  // can be followed by another probe in the same advance.
  session.probe.reset();
  if (answer->identity != request.identity) {
    write_probe_report(session, static_cast<std::uint8_t>(page_fault::kProbeMismatch), kProbeFailedStatus);
    return false;
  }
  const auto& state = observed_state(session);
  if (!state || state->variant != kProbeFits) {
    note_fault_site(page_fault_site::kProbeWrongState);
    write_probe_report(session, static_cast<std::uint8_t>(page_fault::kInvariant), kProbeFailedStatus);
    return false;
  }
  auto report = session.services.check_probe_result(*state, *answer);
  if (!report) {
    write_probe_report(session, static_cast<std::uint8_t>(page_fault::kProbeMismatch), kProbeFailedStatus);
    return false;
  }
  session.status->with([&](WorkPageStatusData& s) { s.probe_report = *report; });
  return true;
}

// Moves events from the agent into the status until none is left, taking a parked event first so
// that the order is kept.
void drain_agent_events(WorkPageSession& session) {
  while (true) {
    AgentEvent event = session.pending_event.kind != kNoAgentEvent ? std::exchange(session.pending_event, AgentEvent{})
                                                                   : session.agent->receive_event();
    if (event.kind == kNoAgentEvent) return;
    const bool queued = session.status->with([&](WorkPageStatusData& s) {
      if (s.events.size() >= kMaxPageEvents) return false;
      s.events.push_back(event);
      return true;
    });
    if (!queued) {
      // With the queue full, the event is parked rather than lost and the session fails. The next
      // drain tries this same event again before asking the agent for more.
      session.pending_event = event;
      fail_work_page_session(session, page_fault::kEventQueueFull);
      return;
    }
    if (event.kind == kAgentEventSeen31) session.saw_event_31 = true;
  }
}

// Runs the callback on the calling thread, at most once, because it is taken out of the session
// first. callback_state becomes 1 with an answer and 0 without one; start_page_agent sets 2 for
// not yet run.
void call_pending_callback(WorkPageSession& session, Clock::time_point deadline) {
  if (!session.pending_callback) return;
  auto callback = std::move(*session.pending_callback);
  session.pending_callback.reset();
  session.callback_answer = callback(deadline);
  session.callback_state = session.callback_answer ? 1 : 0;
}

void advance_agent(WorkPageSession& session) {
  if (!session.agent) return;
  drain_agent_events(session);
  const bool alive = session.agent->alive();
  if (alive && session.pending_callback) {
    call_pending_callback(session, session.clock.now() + kAgentCallbackWindow);
  }
  // The state is read only after the callback has run and is then kept, so later passes do not
  // take it again. Variants 2 and 3 also publish their fault fields.
  if (alive && !session.pending_callback && !session.agent_state) {
    session.agent_state = session.agent->take_state();
    if (session.agent_state && (session.agent_state->variant == 2 || session.agent_state->variant == 3)) {
      const auto& state = *session.agent_state;
      session.status->with([&](WorkPageStatusData& s) {
        s.fault = state.fault_kind;
        s.fault_detail = state.fault_detail;
      });
    }
  }
}

void request_next_target(WorkPageSession& session) {
  std::array<std::uint8_t, 32> source{};
  if (!session.start) {
    if (!session.idle_state) {
      choose_next_page_action(session);
      return;
    }
    if (session.idle_state->variant != kProbeFits) {
      fail_at_site(session, page_fault_site::kNextTargetWrongState);
      return;
    }
    source = session.idle_state->probe_source;
  } else {
    // A delivered start supplies the source; once it has been taken, the idle state it may have
    // left behind supplies it instead, provided its variant is the one probes need.
    source = session.start->target_source;
  }
  auto target = session.services.build_next_target(source);
  if (!target) {
    fail_work_page_session(session, target.error());
    return;
  }
  write_state(session, 2);
  PageRequest request;
  request.variant = page_request_variant::kNextTarget;
  request.effect.approval = *target;
  submit_page_action(session, std::move(request), page_action_kind::kNextTarget, 0);
}

// A stop is ignored while the step the person approved, or the action carrying one out, is of a kind that has to run
// to its end.
bool stop_is_ignored(const WorkPageSession& session) {
  if (session.approval) {
    const auto kind = approval_kind(*session.approval);
    return kind == 0 || kind >= 6;
  }
  if (!session.action) return false;
  const auto& request = session.action->request;
  if (request.variant == page_request_variant::kTarget) return static_cast<bool>(request.target_by_reference);
  if (request.variant == page_request_variant::kPermitted || request.variant == page_request_variant::kCompleted) {
    const auto kind = request.effect.record_kind;
    return kind == 0 || (kind >= 6 && kind <= 11) || kind > 12;
  }
  return false;
}

// Acts only when the status names the same delivery view as the event. With an agent running, the
// stop cancels its context; without one, the stop reason is recorded as the fault, unless an
// earlier fault is there to be kept.
void handle_stop(WorkPageSession& session, const PageEvent& event) {
  if (stop_is_ignored(session)) return;
  const bool delivered_here =
      session.status->with([&](WorkPageStatusData& s) { return s.delivery && *s.delivery == event.view; });
  if (!delivered_here) return;
  session.stopped = true;
  if (session.context && session.agent) cancel_agent_context(*session.context, event.reason);
  take_page_start(session);
  if (!session.agent) {
    session.status->with([&](WorkPageStatusData& s) {
      if (s.fault == page_fault::kNone) {
        s.fault = page_fault::kStopReasonBase + event.reason;
        s.fault_detail = 0;
      }
    });
  }
  // With an action still out, the next step has to wait for its answer; advance_work_page_session
  // picks it up from there.
  if (!session.action) choose_next_page_action(session);
}

void handle_decision(WorkPageSession& session, const PageEvent& event) {
  if (session.action || session.probe) {
    refuse_decision(session, page_code::kBusy);
    return;
  }
  // The record must be in the journal as it stands and belong to the document learnt from the
  // continuation; before that answer arrives, decisions are refused as mismatches.
  if (!in_journal(session, event.record) || !session.expected_document ||
      approval_document(event.record) != *session.expected_document) {
    refuse_decision(session, page_code::kMismatch);
    return;
  }
  // The decision value is shifted by 7 to form the effect argument: 0 asks with 7 and 1 asks with
  // 8.
  auto verdict = session.services.approval_permits_effect(event.record, static_cast<std::uint8_t>(event.decision + 7));
  if (!verdict) {
    refuse_decision(session, verdict.error());
    return;
  }
  submit_page_action(session, permitted_request(*verdict, page_request_variant::kPermitted),
                     page_action_kind::kDecision, 0);
}

void handle_retry(WorkPageSession& session) {
  if (!session.action) {
    start_page_probe(session);
    return;
  }
  // Only a settled action with attempts left is sent again, with the same request and kind, a new
  // record and a new deadline. A running action is left alone, and with no action at all a retry
  // means a new probe.
  if (session.action->settled && session.action->attempt < kMaxPageAttempts) {
    auto action = std::move(*session.action);
    session.action.reset();
    submit_page_action(session, std::move(action.request), action.kind, static_cast<std::uint8_t>(action.attempt + 1));
  }
}

void handle_target_selection(WorkPageSession& session, const PageEvent& event) {
  if (session.stopped) {
    refuse_selection(session, page_code::kStopped);
    return;
  }
  const auto [state, has_result] = session.status->with([](WorkPageStatusData& s) {
    return std::pair{s.state, s.action_result.has_value()};
  });
  // An earlier selection result blocks a new one for as long as it stays in the status.
  if (session.action || session.probe || has_result) {
    refuse_selection(session, page_code::kPresentOrRefused);
    return;
  }
  const bool selectable_state = state == 1 || (state >= 9 && state <= 12);
  if (!selectable_state || approval_kind(event.target) != 6 || !in_journal(session, event.target)) {
    refuse_selection(session, page_code::kMismatch);
    return;
  }
  if (!session.expected_document) return;
  // selection_status reads 2 while the choice is under way, 1 when refused and 0 when finished. It
  // is set before submitting because the port may turn the action down at once.
  session.status->with([](WorkPageStatusData& s) { s.selection_status = 2; });
  PageRequest request;
  request.variant = page_request_variant::kTarget;
  request.target = event.target;
  request.document_words = event.document;
  submit_page_action(session, std::move(request), page_action_kind::kTargetSelection, 0);
}

}  // namespace

PageStartRequest::PageStartRequest() = default;
PageStartRequest::PageStartRequest(PageStartRequest&&) noexcept = default;
PageStartRequest& PageStartRequest::operator=(PageStartRequest&&) noexcept = default;
PageStartRequest::~PageStartRequest() = default;

WorkPageSession::WorkPageSession(Clock& clock, PageAgentServices& services) : clock(clock), services(services) {}
// A session dropped by the shell (replaced, or at the shell's end) takes its agent with it: nothing may keep acting on
// the page without a driver.
WorkPageSession::~WorkPageSession() {
  if (agent && context) cancel_agent_context(*context, kAgentCancelReason);
}

ShellWorkPage::ShellWorkPage() = default;
ShellWorkPage::ShellWorkPage(ShellWorkPage&&) noexcept = default;
ShellWorkPage& ShellWorkPage::operator=(ShellWorkPage&&) noexcept = default;
ShellWorkPage::~ShellWorkPage() = default;

ShellMessage work_page_session_message(WorkPageSessionSlot slot) {
  ShellMessage message(kShellWorkPageSession);
  message.attach(8, std::move(slot));
  return message;
}

ShellMessage work_page_start_message(PageStartSlot slot, std::shared_ptr<WorkPageStatus> status) {
  ShellMessage message(kShellWorkPageStart);
  message.attach(8, std::move(slot));
  message.attach(16, std::move(status));
  return message;
}

ShellMessage work_page_event_message(PageEvent event) {
  ShellMessage message(kShellWorkPageEvent);
  message.attach(8, std::move(event));
  return message;
}

// Holds the shell state weakly, so wakers kept by ports or agents do not keep the shell alive;
// once it is gone, waking does nothing. The wake message has no case in dispatch_work_page_message
// and simply leads to an advance.
PageWaker shell_page_waker(std::weak_ptr<ShellSharedState> shared) {
  return PageWaker([shared = std::move(shared)] {
    if (auto state = shared.lock()) static_cast<void>(shell_mailbox_push(*state, ShellMessage(kShellWorkPageWake)));
  });
}

// Maps an approval to the state shown for the page. Unknown kinds follow kind 9: kind 0 with an
// effect gives 7 and without one gives 6.
std::uint8_t page_state_for_approval(std::uint8_t kind, bool effect) {
  switch (counted_kind(kind)) {
    case 1:
    case 2:
    case 4:
    case 5:
      return 7;
    case 3:
      return 5;
    case 6:
      return 9;
    case 7:
    case 8:
    case 9:
      return effect ? 7 : 6;
    default:
      return counted_kind(kind);  // 10, 11, 12
  }
}

std::optional<std::unique_ptr<WorkPageSession>> take_work_page_session(const WorkPageSessionSlot& slot) {
  if (!slot) return std::nullopt;
  auto taken = slot->take();
  // A slot can also hold a null pointer; that counts as empty, so callers may dereference what
  // they get.
  if (!taken || !*taken) return std::nullopt;
  return taken;
}

// A first session must not claim to continue anything. A later one must name the current session's
// own status and exact approval, and may replace it only when nothing is in flight: the agent is
// alive with its state read and its callback answered, and no action, probe, start or event is
// waiting.
bool admit_work_page_session(const WorkPageSession& fresh, const WorkPageSession* current) {
  if (!current) return !fresh.continues;
  if (!fresh.continues || fresh.continues->status != current->status) return false;
  const auto& continued = fresh.continues->approval;
  if (!current->approval || *current->approval != continued || approval_has_effect(continued)) return false;
  const bool idle = !current->action && !current->start && !current->idle_state && !current->probe &&
                    !current->completed && current->agent && current->callback_state == 1 && current->callback_answer &&
                    !current->pending_callback && current->agent->alive() &&
                    current->pending_event.kind == kNoAgentEvent && !current->agent->state_changed() &&
                    current->agent_state;
  if (!idle) return false;
  const auto target = continuation_target(approval_kind(continued), *current->agent_state);
  if (!target) return false;
  // The page must also show the matching state with nothing left to collect. For a continued kind
  // 10, the agent needs variant 2 at step 1 and the status needs state 10.
  return current->status->with([&](WorkPageStatusData& s) {
    return s.state == *target && s.outcome == page_code::kSuccess && s.events.empty() && !s.agent_payload &&
           !s.action_result;
  });
}

// Cuts the journal down to the approval the session holds, or to nothing if it holds none.
void reset_page_approvals(WorkPageSession& session) {
  std::vector<PreparedApproval> journal;
  if (session.approval) journal.push_back(*session.approval);
  session.status->with([&](WorkPageStatusData& s) { s.approvals = std::move(journal); });
}

void continue_work_page_session(WorkPageSession& session) {
  PageRequest request;
  request.variant = page_request_variant::kContinuation;
  if (session.continues) {
    // Copies from byte 8 on, which carries over the document and key but not the kind and effect
    // bytes at 1 and 2.
    std::copy(session.continues->approval.begin() + 8, session.continues->approval.end(),
              request.effect.approval.begin() + 8);
    session.continues->status.reset();
  }
  submit_page_action(session, std::move(request), page_action_kind::kContinuation, 0);
}

void refuse_work_page_session(WorkPageSession& session) {
  fail_at_site(session, page_fault_site::kRefusedContinuation);
}

void deliver_page_start(WorkPageSession& session, const PageStartSlot& slot, const WorkPageStatus* status,
                        const ActiveTabStatus& view) {
  // A start meant for another session is recognised by its status object and left in its slot;
  // only a match takes the request out.
  if (status != session.status.get() || !slot) return;
  auto request = slot->take();
  if (!request) return;
  // The engine must match, and the probe port must be the very object used as action port;
  // otherwise the session fails and the request is dropped.
  if (request->engine_identity != session.engine_identity || !request->probe_port ||
      request->probe_port != session.action_port) {
    fail_at_site(session, page_fault_site::kForeignDelivery);
    return;
  }
  // Only the first start counts. One that comes later, or after a stop, has already been taken
  // from its slot and is discarded here.
  if (session.start_delivered || session.stopped) return;
  session.start_delivered = true;
  session.probe_port = request->probe_port;
  session.status->with([&](WorkPageStatusData& s) { s.delivery = request->view; });
  session.start = std::move(*request);
  const auto& start = *session.start;
  // An expected_match of 1 wants tab_kind_2 set and any other checked value wants it clear; the
  // tab must agree too. The start is taken last because the local reference points into it.
  if (start.expected_match != kNoViewExpectation) {
    const bool same_view =
        view.tag == 0 && view.tab == start.expected_tab && view.tab_kind_2 == (start.expected_match == 1);
    if (!same_view) {
      session.stopped = true;
      fail_at_site(session, page_fault_site::kOtherView);
      take_page_start(session);
    }
  }
  advance_work_page_session(session);
}

void handle_page_event(WorkPageSession& session, PageEvent event) {
  if (event.status != session.status) return;
  switch (event.type) {
    case page_event_type::kStop:
      handle_stop(session, event);
      break;
    case page_event_type::kDecision:
      handle_decision(session, event);
      break;
    case page_event_type::kRetry:
      handle_retry(session);
      break;
    case page_event_type::kTargetSelection:
      handle_target_selection(session, event);
      break;
    default:
      return;
  }
  advance_work_page_session(session);
}

// Moves the session on by one pass, in an order that matters. The action's answer comes before the
// agent because it may launch it, and the agent comes before a follow-up probe, which reads its
// state. What to submit next is decided last, and only when no action, settled or not, is in the
// slot.
void advance_work_page_session(WorkPageSession& session) {
  if (session.start && session.clock.now() >= session.start->deadline) {
    fail_work_page_session(session, page_fault::kStartDeadline);
    take_page_start(session);
  }
  advance_pending_action(session);
  const bool may_probe = advance_probe(session);
  advance_agent(session);
  if (may_probe) start_page_probe(session);
  if (session.action) return;
  if (session.expected_document && !session.approval && !session.stopped) {
    request_next_target(session);
  } else {
    choose_next_page_action(session);
  }
}

void stop_work_page_session(WorkPageSession& session) {
  session.stopped = true;
  if (session.agent && session.context) cancel_agent_context(*session.context, kAgentCancelReason);
  // Dropped outright, unlike in take_page_start, which would keep the idle seed;
  // drain_work_page_resources reports leftovers while an idle state is set.
  session.start.reset();
}

// Places the action in the session and then offers it to the port. Target requests use the short
// form and all others the long one.
void submit_page_action(WorkPageSession& session, PageRequest request, std::uint8_t kind, std::uint8_t attempt) {
  auto completion = std::make_shared<PageActionCompletion>();
  const bool short_form = request.variant == page_request_variant::kTarget;
  session.action =
      PageAction{std::move(request), session.clock.now() + kPageActionWindow, completion, false, kind, attempt};
  std::uint8_t taken = page_code::kMismatch;
  if (session.action_port) {
    const auto& sent = session.action->request;
    taken = short_form ? session.action_port->submit_short_action(sent, completion, session.waker.clone())
                       : session.action_port->submit_long_action(sent, completion, session.waker.clone());
  }
  // A refusal, or a missing port, is stored as a failed answer, so that callers need no error
  // path: the next advance_pending_action settles it like a failure that came in later.
  if (taken != kPageAccepted) store_completion_record(*completion, PageActionFailed{taken}, session.waker);
}

// Does nothing if the probe limit is reached, a live probe is out, no port is known or the
// observed state does not fit. An expired probe may be replaced, and its late answer then goes to
// a record nobody reads.
void start_page_probe(WorkPageSession& session) {
  if (session.probe_count >= kMaxPageProbes || (session.probe && !session.probe->expired) || !session.probe_port) {
    return;
  }
  const auto& state = observed_state(session);
  if (!state || state->variant != kProbeFits) return;
  auto built = session.services.build_probe_request(*state);
  // The services may answer with a finished report instead of a request; then no probe is sent and
  // none is counted.
  if (const auto* report = std::get_if<PageAgentServices::ProbeReport>(&built)) {
    session.status->with([&](WorkPageStatusData& s) { s.probe_report = *report; });
    return;
  }
  if (std::holds_alternative<std::monostate>(built)) {
    write_probe_report(session, static_cast<std::uint8_t>(page_fault::kProbeMismatch), kProbeFailedStatus);
    return;
  }
  const auto request = std::get<ProbeRequest>(built);
  ++session.probe_count;
  auto completion = std::make_shared<ProbeCompletion>();
  session.probe = PageProbe{session.clock.now() + kPageProbeWindow, request, completion, false};
  const auto answer = session.probe_port->start_probe(request, completion, session.waker.clone());
  // An answer given at once goes through the same record as a later one and gets the same checks
  // in advance_probe. A pending answer for another identity marks the probe expired straight away.
  if (answer.state != kProbePending) {
    completion->store(answer);
  } else if (answer.identity != request.identity) {
    session.probe->expired = true;
    write_probe_report(session, static_cast<std::uint8_t>(page_fault::kProbeMismatch), kProbeFailedStatus);
  }
}

// Turns the delivered start into a running agent. Each early exit takes the start first or finds
// none, so no deadline or factory is left behind.
void start_page_agent(WorkPageSession& session) {
  if (session.stopped) {
    take_page_start(session);
    return;
  }
  if (!session.start) {
    fail_at_site(session, page_fault_site::kNoStartRequest);
    return;
  }
  if (session.clock.now() >= session.start->deadline) {
    take_page_start(session);
    fail_work_page_session(session, page_fault::kStartDeadline);
    return;
  }
  auto runtime = session.services.start_agent_runtime(session.start->launch, session.waker.clone());
  if (!runtime) {
    take_page_start(session);
    fail_work_page_session(session, page_fault::kRuntime);
    return;
  }
  auto context = runtime->context();
  std::optional<PageContext> page;
  if (context && session.start->factory) page = session.start->factory(*context);
  if (!page) {
    runtime->release();
    take_page_start(session);
    fail_work_page_session(session, page_fault::kNoPageContext);
    return;
  }
  runtime->attach_page_context(*page);
  runtime->register_waker(session.waker.clone());
  // Runtime and context are stored before activation, so that if activation fails,
  // fail_work_page_session can cancel the context.
  session.agent = runtime;
  session.agent_state.reset();
  session.pending_event = AgentEvent{};
  session.pending_callback = runtime->take_callback();
  session.context = context;
  session.callback_answer.reset();
  session.saw_event_31 = false;
  session.callback_state = 2;
  session.start.reset();  // the agent runs: the request's factory and ports are spent
  if (context->activate() != 0) {
    fail_work_page_session(session, page_fault::kRuntime);
    return;
  }
  write_state(session, 3);
}

// Submits what follows from the approval held, if anything does. Only kinds 2 and 3 lead on: kind
// 3 after a stop, and kind 2 either after a stop without an agent or once the agent's callback has
// been run.
void choose_next_page_action(WorkPageSession& session) {
  if (session.completed || !session.approval) return;
  const auto approval = *session.approval;
  const auto kind = approval_kind(approval);
  std::expected<PermittedEffect, std::uint8_t> verdict = std::unexpected(page_code::kNotPermitted);
  if (session.stopped && kind == 3) {
    verdict = session.services.approval_permits_effect(approval, 9);
  } else if (kind != 2) {
    return;
  } else if (!session.agent) {
    if (!session.stopped) return;
    verdict = session.services.approval_permits_effect(approval, 9);
  } else {
    if (session.callback_state == 2) return;
    const bool fault_free = session.status->with([](WorkPageStatusData& s) { return s.fault == page_fault::kNone; });
    const auto& state = session.agent_state;
    // The agent's outcome completes the approval if both its state and callback answer are there;
    // a state of variant 0 also requires that no fault was recorded.
    if (state && session.callback_answer && (state->variant != 0 || fault_free)) {
      verdict = session.services.complete_prepared_approval(approval, *state, *session.callback_answer);
    } else {
      // Without a usable outcome, 3 is asked for only if the session was not stopped and event 31
      // was seen; otherwise 4.
      verdict = session.services.approval_permits_effect(approval, session.stopped || !session.saw_event_31 ? 4 : 3);
    }
  }
  if (!verdict) {
    finish_work_page_session(session, verdict.error());
    return;
  }
  write_state(session, 4);
  if (verdict->record_kind == 6 && session.agent) {
    const auto& state = session.agent_state;
    if (!state || state->variant != 0 || !state->payload) {
      // Makes this function return at its first line from now on, so a value that cannot be
      // archived is not tried again on each advance.
      session.completed = true;
      finish_work_page_session(session, page_code::kNotPermitted);
      return;
    }
    const auto words =
        session.expected_document ? document_words(*session.expected_document) : std::array<std::uint64_t, 2>{};
    auto archived = session.services.archive_observed_value(*verdict, words, state->payload);
    if (!archived || !*archived) {
      session.completed = true;
      finish_work_page_session(session, archived ? page_code::kNotPermitted : archived.error());
      return;
    }
    PageRequest request;
    request.variant = page_request_variant::kTarget;
    // The archived value travels by reference; judge_page_result uses that to tell this request
    // from a person's inline selection, which has the same variant.
    request.target_by_reference = *archived;
    request.document_words = words;
    submit_page_action(session, std::move(request), page_action_kind::kArchive, 0);
    return;
  }
  const bool completed_form = session.agent && session.agent_state && session.callback_answer;
  submit_page_action(session,
                     permitted_request(*verdict, completed_form && kind == 2 ? page_request_variant::kCompleted
                                                                             : page_request_variant::kPermitted),
                     page_action_kind::kApprovedStep, 0);
}

void apply_page_approval(WorkPageSession& session, const PreparedApproval& approval) {
  const auto kind = approval_kind(approval);
  const auto state = page_state_for_approval(kind, approval_has_effect(approval));
  std::optional<AgentPayload> payload;
  if (counted_kind(kind) == 6 && session.agent && session.agent_state && session.agent_state->variant == 0 &&
      session.agent_state->payload) {
    payload = *session.agent_state->payload;
  }
  session.status->with([&](WorkPageStatusData& s) {
    // The payload is written together with the new state, so a reader of the status never sees
    // state 9 ahead of the payload belonging to it.
    if (payload) s.agent_payload = payload;
    s.state = state;
  });
  take_page_start(session);
}

// Overwrites any earlier fault and sets state 7. Since it also marks the session stopped, no new
// target is asked for afterwards.
void fail_work_page_session(WorkPageSession& session, std::uint32_t fault, std::uint8_t detail) {
  session.stopped = true;
  session.status->with([&](WorkPageStatusData& s) {
    s.fault = fault;
    s.fault_detail = detail;
    s.state = 7;
  });
  if (session.agent && session.context) cancel_agent_context(*session.context, kAgentCancelReason);
}

// Ends with an outcome code in state 8 and leaves the fault fields alone. A session without an
// agent is marked stopped; one with an agent has its context cancelled instead.
void finish_work_page_session(WorkPageSession& session, std::uint8_t code) {
  if (!session.agent) {
    session.stopped = true;
    take_page_start(session);
  }
  session.status->with([&](WorkPageStatusData& s) {
    s.state = 8;
    s.outcome = code;
  });
  if (session.agent && session.context) cancel_agent_context(*session.context, kAgentCancelReason);
}

bool journal_page_approval(WorkPageSession& session, const PreparedApproval& approval) {
  return session.status->with(
      [&](WorkPageStatusData& s) { return record_approval_journal_entry(s.approvals, approval); });
}

void take_page_start(WorkPageSession& session) {
  if (!session.start) return;
  auto start = std::move(*session.start);
  session.start.reset();
  // The seed outlives the start, so probes and the next target can still use it while no agent
  // runs. A start without a seed leaves an existing idle state in place.
  if (start.idle_seed) session.idle_state = std::move(start.idle_seed);
}

// Gives the earliest moment at which an advance would time something out, or nothing. Settled
// actions and expired probes are left out because their deadlines no longer change anything.
Deadline work_page_deadline(const WorkPageSession& session) {
  Deadline earliest;
  const auto consider = [&](Clock::time_point at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  if (session.start) consider(session.start->deadline);
  if (session.action && !session.action->settled) consider(session.action->deadline);
  if (session.probe && !session.probe->expired) consider(session.probe->deadline);
  return earliest;
}

void dispatch_work_page_message(ShellWorkPage& page, ShellMessage& message, const WorkPageShellFacts& facts,
                                ShellSharedState* shared) {
  switch (message.kind()) {
    case kShellWorkPageSession: {
      auto* slot = message.attached<WorkPageSessionSlot>(8);
      auto fresh = slot ? take_work_page_session(*slot) : std::nullopt;
      if (!fresh) break;
      auto& session = **fresh;
      // Besides the session's own conditions, it must use the shell's very port object and the
      // shell's engine, whose identity must not be zero, and the resources must be free.
      const bool admitted = facts.action_port && session.action_port.get() == facts.action_port &&
                            facts.resources_free && facts.engine_identity &&
                            session.engine_identity == facts.engine_identity &&
                            admit_work_page_session(session, page.current.get());
      if (admitted) {
        if (page.current) reset_page_approvals(*page.current);
        continue_work_page_session(session);
        // Replacing the pointer destroys the old session, whose destructor cancels its agent; the
        // old journal therefore has to be trimmed before this.
        page.current = std::move(*fresh);
      } else {
        // The refused session is destroyed on leaving this case. Its fault stays readable to
        // anyone sharing its status, and the current session carries on.
        refuse_work_page_session(session);
      }
      break;
    }
    case kShellWorkPageStart: {
      auto* slot = message.attached<PageStartSlot>(8);
      auto* status = message.attached<std::shared_ptr<WorkPageStatus>>(16);
      if (page.current && slot && status) deliver_page_start(*page.current, *slot, status->get(), facts.active_tab);
      break;
    }
    case kShellWorkPageEvent:
      if (auto event = message.detach<PageEvent>(8); event && page.current) {
        handle_page_event(*page.current, std::move(*event));
      }
      break;
    default:
      break;
  }
  if (!page.current) return;
  // Runs for each message kind, including those without a case, which is how a wake gets finished
  // answers collected.
  advance_work_page_session(*page.current);
  if (shared) arm_timer_deadline(*shared, work_page_deadline(*page.current));
}

// Stops the session and tries to bring its outstanding work to an end before the deadline. The
// callback is run here even if the agent is no longer alive.
bool drain_work_page_resources(ShellWorkPage& page, Clock::time_point deadline) {
  if (!page.current) return true;
  auto& session = *page.current;
  stop_work_page_session(session);
  call_pending_callback(session, deadline);
  if (session.agent) session.agent_state = session.agent->take_state();
  // One answer can lead to another action, so waiting is repeated, up to a fixed number of passes.
  // The loop ends early once no unsettled action is pending or time is up; the advance after it
  // collects an answer that came last.
  for (int pass = 0; pass < kMaxShutdownPasses; ++pass) {
    advance_work_page_session(session);
    const bool waiting = session.action && !session.action->settled && session.action->completion->pending() &&
                         session.clock.now() < deadline;
    if (!waiting) break;
    session.action->completion->wait_until(session.clock, deadline);
  }
  advance_work_page_session(session);
  // True only if nothing is left over. A settled action, an expired probe or a callback without an
  // answer each make it false.
  return !session.action && !session.completed && !session.probe && !session.idle_state &&
         (!session.agent || session.callback_state == 1);
}

}  // namespace nomvel::app::work_page
