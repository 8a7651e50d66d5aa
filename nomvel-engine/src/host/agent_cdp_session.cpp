#include "nomvel/engine/agent_cdp_session.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "cdp/cdp_json.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;
using Json = nlohmann::json;

namespace agent_cdp_session {

// The set-up chain's steps and the relay's.
constexpr std::uint8_t kStepFrameTree = 0;
constexpr std::uint8_t kStepEnable = 1;
constexpr std::uint8_t kStepWorld = 2;
constexpr std::uint8_t kStepDisable = 3;
constexpr std::uint8_t kStepInstall = 4;
constexpr std::uint8_t kStepStart = 5;
constexpr std::uint8_t kStepClose = 6;
constexpr std::uint8_t kStepAsk = 8;
constexpr std::uint8_t kStepInput = 9;

// An answer over the request's limit is dropped unread, as a failed call's is.
wv2::CallDevToolsProtocolMethodCompleted reply_to(std::shared_ptr<AgentCdpSession> session, std::uint64_t request,
                                                  std::uint8_t step, std::size_t limit) {
  return [session = std::move(session), request, step, limit](wv2::Hr error, std::string answer) {
    std::optional<std::string> text;
    if (error.succeeded() && answer.size() <= limit) text = std::move(answer);
    on_agent_cdp_reply(session, request, step, error, std::move(text));
  };
}

// The relay ends for its attempt: no further question is asked, and the outcome goes to the sink.
void end_relay(const std::shared_ptr<AgentCdpSession>& session, AgentCdpOutcomeKind kind, std::uint8_t verdict = 0) {
  std::uint64_t attempt = 0;
  if (auto state = session->cell().try_borrow_mut()) {
    state->relaying = false;
    attempt = state->attempt;
  }
  session->owner().deliver_outcome(AgentCdpOutcome{kind, attempt, verdict});
}

// Step 8's answer: the runtime's proposal, dispatched or refused.
void relay_proposal(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request, const std::string& answer) {
  const auto value = read_semantic_answer(answer, kAgentCdpAnswerLimit);
  if (!value) return end_relay(session, AgentCdpOutcomeKind::ActionFailed);
  std::uint64_t attempt = 0;
  std::uint32_t index = 0;
  if (auto state = session->cell().try_borrow()) {
    attempt = state->attempt;
    index = state->action_index;
  }
  auto proposal = read_relay_proposal(*value, attempt, index);
  if (auto* verdict = std::get_if<RelayVerdictValue>(&proposal)) {
    std::uint8_t verdict_state = 0;
    if (auto state = session->cell().try_borrow()) verdict_state = state->verdict_state;
    const std::uint8_t mapped = session->owner().action_verdict_from_relay(verdict_state, verdict->value);
    if (auto state = session->cell().try_borrow_mut()) state->verdict_state = verdict_state;
    return end_relay(session, AgentCdpOutcomeKind::ActionVerdict, mapped);
  }
  auto* input = std::get_if<RelayedInput>(&proposal);
  if (!input) return end_relay(session, AgentCdpOutcomeKind::ActionFailed);
  {
    auto state = session->cell().try_borrow_mut();
    if (!state) {
      // Re-entered from a nested pump: the owner hears the answer; nothing is dispatched.
      session->owner().notify_unread(wv2::S_OK, answer);
      return;
    }
    if (state->relaying && state->action_index != std::numeric_limits<std::uint32_t>::max()) ++state->action_index;
  }
  if (!send_agent_cdp_step(session, request, kStepInput, AgentCdpRequest{input->method, std::move(input->params)}))
    end_relay(session, AgentCdpOutcomeKind::ActionFailed);
}

void send_or_fail(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request, std::uint8_t step,
                  AgentCdpRequest call) {
  if (!send_agent_cdp_step(session, request, step, std::move(call))) fail_agent_cdp_session(session);
}

}  // namespace agent_cdp_session

namespace acs = agent_cdp_session;

AgentCdpSession::AgentCdpSession(std::shared_ptr<wv2::WebView> view, std::shared_ptr<AgentCdpOwner> owner,
                                 std::string world_name)
    : view_(std::move(view)), owner_(std::move(owner)) {
  cell_.try_borrow_mut()->world_name = std::move(world_name);
}

bool send_agent_cdp_step(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request, std::uint8_t step,
                         AgentCdpRequest call) {
  {
    auto state = session->cell().try_borrow_mut();
    if (!state) return false;
    state->pending_step = step;
    state->pending_request = request;
  }
  auto completed = acs::reply_to(session, request, step, call.answer_limit);
  const wv2::Hr issued = session->view().CallDevToolsProtocolMethod(std::string(agent_cdp_method_name(call.method)),
                                                                    std::move(call.params), std::move(completed));
  if (issued.succeeded()) return true;
  if (auto state = session->cell().try_borrow_mut();
      state && state->pending_step == step && state->pending_request == request)
    state->pending_step = kAgentCdpIdle;
  return false;
}

void on_agent_cdp_reply(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request, std::uint8_t step,
                        wv2::Hr error, std::optional<std::string> answer) {
  bool live = false;
  std::string world;
  std::string frame;
  {
    auto state = session->cell().try_borrow_mut();
    if (!state || state->pending_step == kAgentCdpIdle || state->pending_step != step ||
        state->pending_request != request) {
      state.release();
      session->owner().notify_unread(error, answer);
      return;
    }
    state->pending_step = kAgentCdpIdle;
    live = request == state->active_request && state->state == AgentCdpState::Running && !state->owner_told;
    if (step == acs::kStepClose) {
      if (answer && read_empty_answer(*answer)) state->closed = true;
      return;
    }
    if (step == acs::kStepDisable && !live) return;
    world = state->world_name;
    frame = state->frame_id;
  }
  if (step == acs::kStepInput || step == acs::kStepAsk) {
    if (!answer) return acs::end_relay(session, AgentCdpOutcomeKind::ActionFailed);
    if (step == acs::kStepAsk) return acs::relay_proposal(session, request, *answer);
    if (!read_empty_answer(*answer) || !ask_next_cdp_action(session))
      acs::end_relay(session, AgentCdpOutcomeKind::ActionFailed);
    return;
  }
  if (!live || !answer) return fail_agent_cdp_session(session);
  switch (step) {
    case acs::kStepFrameTree: {
      auto id = read_frame_tree(*answer);
      if (!id) return fail_agent_cdp_session(session);
      if (auto state = session->cell().try_borrow_mut()) state->frame_id = *id;
      return acs::send_or_fail(session, request, acs::kStepEnable, AgentCdpRequest{AgentCdpMethod::RuntimeEnable});
    }
    case acs::kStepEnable: {
      if (!read_empty_answer(*answer)) return fail_agent_cdp_session(session);
      IsolatedWorldRecord record;
      record.expected_name = world;
      record.expected_frame = frame;
      auto call = isolated_world_request(record);
      if (!call) return fail_agent_cdp_session(session);
      return acs::send_or_fail(session, request, acs::kStepWorld, std::move(*call));
    }
    case acs::kStepWorld: {
      auto id = read_execution_context_id(*answer);
      if (!id) return fail_agent_cdp_session(session);
      if (auto state = session->cell().try_borrow_mut()) state->context_id = *id;
      return acs::send_or_fail(session, request, acs::kStepDisable, AgentCdpRequest{AgentCdpMethod::RuntimeDisable});
    }
    case acs::kStepDisable:
    case acs::kStepInstall: {
      const bool good = step == acs::kStepDisable ? read_empty_answer(*answer) : read_evaluate_result(*answer);
      if (!good) return fail_agent_cdp_session(session);
      if (step == acs::kStepDisable && !session->owner().install_record_media(*session))
        return fail_agent_cdp_session(session);
      const std::uint8_t next = step == acs::kStepDisable ? acs::kStepInstall : acs::kStepStart;
      auto call = session->owner().runtime_request(*session, next);
      if (!call) return fail_agent_cdp_session(session);
      return acs::send_or_fail(session, request, next, std::move(*call));
    }
    case acs::kStepStart:
      return session->owner().runtime_answer(*session, std::move(*answer));
    default:
      return fail_agent_cdp_session(session);
  }
}

bool start_agent_cdp_session(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request) {
  {
    auto state = session->cell().try_borrow_mut();
    if (!state || state->started) return false;
    state->started = true;
    state->active_request = request;
  }
  return send_agent_cdp_step(session, request, acs::kStepFrameTree, AgentCdpRequest{AgentCdpMethod::GetFrameTree});
}

bool start_agent_cdp_relay(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t attempt, bool abort) {
  {
    auto state = session->cell().try_borrow_mut();
    // One call at a time: a relay started over a pending call would leave that call's answer unread.
    if (!state || state->state != AgentCdpState::Running || state->context_id == 0 || state->relaying ||
        state->pending_step != kAgentCdpIdle)
      return false;
    state->relaying = true;
    state->attempt = attempt;
    state->action_index = 0;
    state->abort = abort;
  }
  if (ask_next_cdp_action(session)) return true;
  if (auto state = session->cell().try_borrow_mut()) state->relaying = false;
  return false;
}

bool ask_next_cdp_action(const std::shared_ptr<AgentCdpSession>& session) {
  std::uint64_t request = 0;
  Json params;
  {
    auto state = session->cell().try_borrow();
    if (!state || !state->relaying) return false;
    request = state->active_request;
    params = Json{{"functionDeclaration", kNextCdpActionFunction},
                  {"executionContextId", state->context_id},
                  {"arguments", Json::array({Json{{"value", state->attempt}}, Json{{"value", state->action_index}},
                                             Json{{"value", state->abort}}})},
                  {"returnByValue", true}};
  }
  return send_agent_cdp_step(session, request, acs::kStepAsk,
                             AgentCdpRequest{AgentCdpMethod::CallFunctionOn, params.dump()});
}

void finish_agent_cdp_session(const std::shared_ptr<AgentCdpSession>& session) {
  std::uint64_t request = 0;
  {
    auto state = session->cell().try_borrow_mut();
    if (!state || state->finishing) return;
    state->finishing = true;
    state->relaying = false;
    if (state->state == AgentCdpState::Running) state->state = AgentCdpState::Finished;
    request = state->active_request;
  }
  (void)send_agent_cdp_step(session, request, acs::kStepClose, AgentCdpRequest{AgentCdpMethod::RuntimeDisable});
}

void fail_agent_cdp_session(const std::shared_ptr<AgentCdpSession>& session) {
  bool tell = false;
  std::uint64_t attempt = 0;
  {
    auto state = session->cell().try_borrow_mut();
    if (!state) return;
    state->state = AgentCdpState::Failed;
    if (!state->finishing) state->pending_step = kAgentCdpIdle;  // the closing call's answer is still read
    state->relaying = false;
    tell = !std::exchange(state->owner_told, true);
    attempt = state->attempt;
  }
  if (tell) session->owner().deliver_outcome(AgentCdpOutcome{AgentCdpOutcomeKind::SessionFailed, attempt, 0});
  finish_agent_cdp_session(session);
}

}  // namespace nomvel::engine
