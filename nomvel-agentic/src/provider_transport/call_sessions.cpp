/*
 * Opens sessions, ends them and turns their results into budget entries, none of which depends on
 * the timer type. Opening is a chain of checks that yields a complete session or hands the
 * prepared request back to its protocol. The turn's request leaves the session through
 * take_turn_request, and both kinds of ending meet in finish, which marks the holder Taken so that
 * a session is ended only once. settle_call_outcome and record_call_outcome then carry the result
 * to the ledger, where it is charged or its reservation released.
 */
#include <limits>
#include <new>

#include "provider_transport/call_session_calls.hpp"

namespace nomvel::agentic::provider_transport {

namespace session_detail {

namespace {

// Stopped and Full leave the switch and share Unavailable with any value outside the enumeration.
SessionRefusal refusal_of(AgentCallRefusal refusal) {
  switch (refusal) {
    case AgentCallRefusal::Duplicate: return SessionRefusal::Duplicate;
    case AgentCallRefusal::Broken: return SessionRefusal::Deadline;
    case AgentCallRefusal::Stopped:
    case AgentCallRefusal::Full: break;
  }
  return SessionRefusal::Unavailable;
}

bool is_direct_wire(AgentRequestWire wire) { return wire != AgentRequestWire::Client; }

}  // namespace

// The order of the checks decides which refusal a caller sees when several apply: deadline, then
// key or client, fence, registration, signals and finalising. The request is owned here, so each
// refusal has to go through refuse to give it back.
std::expected<ProviderCallSession, SessionRefusal> open_call_session(
    const AgentProviderTransport& transport, PreparedAgentRequest request, AgentContext& context,
    const AgentProviderKey* key, std::shared_ptr<AgentClientHandle> client, std::shared_ptr<RunCancellationSignal> run,
    const AgentCallIdentity& identity, std::chrono::steady_clock::duration now) {
  // Declared before the registration, so that a refused session's place is given back before its request is.
  std::unique_ptr<AgentCallRegistration> registration;
  const auto refuse = [&](SessionRefusal code) -> std::expected<ProviderCallSession, SessionRefusal> {
    registration.reset();
    // The protocol pointer is copied out first because the call moves away the very request that
    // holds it. A request without a protocol is simply dropped.
    if (auto protocol = request.protocol) protocol->return_prepared_request(std::move(request));
    return std::unexpected(code);
  };

  using Duration = std::chrono::steady_clock::duration;
  const auto total = std::chrono::duration_cast<Duration>(transport.timeouts.total);
  // Compared by subtraction because adding first could overflow a signed count, which is
  // undefined. Negative totals are rejected before that, so the subtraction cannot overflow
  // either. A total of zero is accepted and gives a deadline that has already passed at the first
  // check.
  if (total.count() < 0 || now.count() > std::numeric_limits<Duration::rep>::max() - total.count()) {
    return refuse(SessionRefusal::Deadline);
  }
  ProviderCallSession session;
  session.deadline = now + total;

  if (!request.protocol) return refuse(key ? SessionRefusal::WrongWire : SessionRefusal::WrongClient);
  if (key) {
    if (!request.route) return refuse(SessionRefusal::WrongWire);
    // Tested before the wires, so a key of another provider is reported as ForeignKey even when
    // the wire is wrong too.
    if (request.route->provider != key->provider) return refuse(SessionRefusal::ForeignKey);
    if (!is_direct_wire(request.wire) || request.wire != request.route->wire || !request.route->usable) {
      return refuse(SessionRefusal::WrongWire);
    }
    // An allocation failure that escaped as an exception would skip refuse, and the request would
    // not go back to its protocol.
    try {
      session.key = platform::SecretText::copy_of(key->key);
    } catch (const std::bad_alloc&) {
      return refuse(SessionRefusal::KeyCopy);
    }
  } else if (is_direct_wire(request.wire) || !request.route || !client || request.route->model != client->model()) {
    return refuse(SessionRefusal::WrongClient);
  }

  std::shared_ptr<ImageFence> fence;
  // A fence is required when the input has an image or the context already holds one. It must be
  // the same object the request was prepared with, and still open. Other sessions keep a null
  // fence, and the calls then skip their fence checks.
  if (json_has_image(request.input) || context.holds_image_fence()) {
    fence = context.context_image_fence();
    if (!fence || fence != request.fence || !fence->admit({})) return refuse(SessionRefusal::Cancelled);
  }

  // Registered after the checks of key, client and fence, so a request those turn away takes no
  // place in the registry.
  auto registered = register_agent_call(transport.registry, identity);
  if (!registered) return refuse(refusal_of(registered.error()));
  registration = std::make_unique<AgentCallRegistration>(std::move(*registered));

  if (!run) return refuse(SessionRefusal::Cancelled);
  RunCancellationSignal& context_signal = transport.registry->context_signal();
  // Either signal refuses the session, and this comes before the request is finalised.
  if (!lock_cancellation_signal(*run) || !lock_cancellation_signal(context_signal) || run->cancelled() ||
      context_signal.cancelled()) {
    return refuse(SessionRefusal::Cancelled);
  }

  // Under the fence's admission, so that what the fence admits is exactly what will be sent.
  std::optional<FinalisedAgentRequest> finalised;
  const auto finalise = [&] { finalised = request.protocol->finalise_agent_request(request); };
  if (fence) {
    // A fence that does not admit is reported as Cancelled. If it admits but the protocol yields
    // nothing, the check below reports WrongWire.
    if (!fence->admit(finalise)) return refuse(SessionRefusal::Cancelled);
  } else {
    finalise();
  }
  if (!finalised) return refuse(SessionRefusal::WrongWire);
  request.finalised = std::move(finalised);

  session.anthropic_wire = request.wire == AgentRequestWire::AnthropicMessages;
  session.endpoint = session.anthropic_wire ? transport.messages : transport.responses;
  // No other wire gets a count URL here, and without one count_input_tokens ends the session with
  // a Protocol fault.
  if (request.wire == AgentRequestWire::OpenAiResponses) session.token_count_url = transport.token_count;
  // Copied out of the request because a turn moves the request away, while later checks and the
  // end of the session still need these values.
  session.identities = request.identities;
  session.of_agent_context = request.of_agent_context;
  session.protocol = request.protocol;
  session.route = request.route;
  session.lead = std::move(client);
  session.client = transport.client;
  session.run = std::move(run);
  session.registry = transport.registry;
  session.fence = std::move(fence);
  session.identity = identity;
  // Armed once nothing can refuse any more. The request is moved last, since the lines above still
  // read from it.
  registration->arm();
  session.registration = std::move(registration);
  session.request = std::move(request);
  return session;
}

namespace {

// The parts every end of a session shares; the fault or answer is added by the caller.
AgentCallResult finish(ProviderCallSession& session, std::optional<AgentTurnAnswer> answer, ProviderFault fault,
                       AgentCallUsage usage) {
  using Result = AgentCallResult;
  // A session can be ended while one of its calls is still waiting, as abandon_call_session does.
  // The second ending then gets a Failed result without parts, and an answer that arrives this
  // late is reported as a Protocol fault.
  if (session.holder == SessionHolder::Taken) {
    return Result{Result::Failed{std::nullopt, answer ? provider_fault(ProviderFaultKind::Protocol) : fault,
                                 session.sent, usage}};
  }
  session.holder = SessionHolder::Taken;
  session.key = platform::SecretText();
  session.phase = CallPhase::Finished;
  // A foreign answer is dropped, but its usage is kept and the turn is marked as sent, so its
  // tokens still reach the outcome.
  if (answer && !request_identities_match(answer->identities, session.identities)) {
    usage = answer->usage;
    answer.reset();
    fault = provider_fault(ProviderFaultKind::Protocol);
    session.sent = SentRequest::Turn;
  }
  RetainedSessionParts parts{session.identity, session.identities, nullptr};
  // The turn context moves on only with an answer that keeps it; in other cases the reset below
  // lets it go.
  if (answer && answer_keeps_turn_context(*answer)) parts.turn_context = std::move(session.turn_context);
  session.turn_context.reset();
  // A request still held was never sent as a turn: it goes back to the layer that prepared it.
  if (session.request) {
    session.request->turn_context.reset();
    if (session.protocol) session.protocol->return_prepared_request(std::move(*session.request));
    session.request.reset();
  }
  if (session.registration) {
    session.registration->complete();
    session.registration.reset();
  }
  session.fence.reset();
  if (answer) return Result{Result::Answered{std::move(parts), std::move(*answer)}};
  return Result{Result::Failed{std::move(parts), fault, session.sent, usage}};
}

}  // namespace

AgentCallResult finish_with_fault(ProviderCallSession& session, ProviderFault fault, AgentCallUsage usage) {
  return finish(session, std::nullopt, fault, usage);
}

AgentCallResult finish_with_answer(ProviderCallSession& session, AgentTurnAnswer answer) {
  // Read before the answer is moved into the call, where the order of evaluating the arguments
  // would not be certain.
  const AgentCallUsage usage = answer.usage;
  return finish(session, std::move(answer), ProviderFault{}, usage);
}

// Any stop other than the deadline, such as a signal, is reported as Cancelled.
ProviderFault fault_of_stop(CallRaceStop stop) {
  return provider_fault(stop == CallRaceStop::DeadlinePassed ? ProviderFaultKind::Timeout
                                                             : ProviderFaultKind::Cancelled);
}

ProviderFault fault_of_decoder(const DecoderFault& decoder) {
  ProviderFault fault = provider_fault(ProviderFaultKind::Protocol);
  fault.protocol = decoder.protocol;
  fault.phase = decoder.phase;
  return fault;
}

// A finished session is reported as invalid, not closed. The default also serves TurnOnly, which
// count_input_tokens refuses.
std::uint8_t phase_refusal(CallPhase phase) {
  switch (phase) {
    case CallPhase::Counting: return kCallRefusedBusy;
    case CallPhase::Closed: return kCallRefusedClosed;
    default: return kCallRefusedInvalid;
  }
}

// Succeeds at most once: it leaves the phase Closed and the holder Sending, and either one makes a
// later take fail.
std::expected<PreparedAgentRequest, std::uint8_t> take_turn_request(ProviderCallSession& session) {
  switch (session.phase) {
    case CallPhase::Counting:
    case CallPhase::Closed:
    case CallPhase::Finished: return std::unexpected(phase_refusal(session.phase));
    case CallPhase::Idle:
    case CallPhase::Counted:
    case CallPhase::TurnOnly: break;
  }
  if (session.holder == SessionHolder::Taken) return std::unexpected(kCallRefusedInvalid);
  if (session.holder == SessionHolder::Sending || !session.request) return std::unexpected(kCallRefusedClosed);
  session.phase = CallPhase::Closed;
  session.holder = SessionHolder::Sending;
  PreparedAgentRequest taken = std::move(*session.request);
  // Moving from an optional's value leaves the optional engaged. Without the reset, finish would
  // find a request here and return the moved-from remains to the protocol.
  session.request.reset();
  // Kept in the session so that finish can hand it over with the answer.
  session.turn_context = std::move(taken.turn_context);
  return taken;
}

ProviderFault fault_of_client_failure(const LeadModelFailure& failure) {
  // The starting value covers a failure kind that no case below names.
  ProviderFaultKind kind = ProviderFaultKind::Protocol;
  switch (failure.kind) {
    case LeadModelFailureKind::RateLimited: kind = ProviderFaultKind::RateLimited; break;
    case LeadModelFailureKind::MissingKey:
    case LeadModelFailureKind::Unauthorized: kind = ProviderFaultKind::Authentication; break;
    case LeadModelFailureKind::Overloaded: kind = ProviderFaultKind::Overloaded; break;
    case LeadModelFailureKind::ContextTooLong:
    case LeadModelFailureKind::BadRequest: kind = ProviderFaultKind::InvalidRequest; break;
    case LeadModelFailureKind::Network: kind = ProviderFaultKind::Transport; break;
    case LeadModelFailureKind::Protocol: kind = ProviderFaultKind::Protocol; break;
    case LeadModelFailureKind::Cancelled: kind = ProviderFaultKind::Cancelled; break;
    case LeadModelFailureKind::OverBudget:
    case LeadModelFailureKind::PlanLimit: kind = ProviderFaultKind::Provider; break;
  }
  ProviderFault fault = provider_fault(kind);
  // The provider's wait is passed on for RateLimited alone; an Overloaded failure arrives without
  // it.
  if (kind == ProviderFaultKind::RateLimited) fault.retry_after_ms = failure.retry_after_ms;
  return fault;
}

// Applied whatever the status is, so an error answer with too long a declared body becomes a
// Protocol fault instead of the fault of its status.
bool count_head_acceptable(const http::Response& response, std::string_view requested_url) {
  const auto& headers = response.headers();
  return response.final_url() == requested_url && response_headers_within_limit(headers) &&
         content_length_within(headers, kMaxTokenCountBodyBytes) && identity_encoding(headers);
}

}  // namespace session_detail

// The wait depends only on the identifier, so the same request waits equally long each time. The
// remainder keeps h between 0 and 250, which gives 500 to 750 ms and keeps the product small. For
// "ab", h is 97 and then (97 * 31 + 98) % 251 = 93, so the wait is 593 ms.
std::chrono::milliseconds count_retry_jitter(std::string_view request_id) {
  unsigned h = 0;
  for (const char c : request_id) h = (h * 31 + static_cast<unsigned char>(c)) % 251;
  return std::chrono::milliseconds(500 + h);
}

std::optional<ProviderFault> check_stream_head(std::string_view requested_url, std::string_view final_url, int status,
                                               ResponseFields headers, std::uint64_t response_byte_limit) {
  if (final_url != requested_url || !response_headers_within_limit(headers)) {
    return provider_fault(ProviderFaultKind::Protocol);
  }
  // Length, encoding and content type are demanded only of a 200, so an error answer in another
  // format keeps the fault of its status.
  if (status != 200) return classify_provider_status(status, headers);
  if (!content_length_within(headers, response_byte_limit) || !identity_encoding(headers) ||
      !is_event_stream_content_type(headers)) {
    return provider_fault(ProviderFaultKind::Protocol);
  }
  return std::nullopt;
}

// Ends the session from outside its calls, as Integration when refused and as Timeout otherwise.
// It also drops the run, lead and client, which finish leaves in place.
AgentCallResult abandon_call_session(ProviderCallSession& session, bool refused) {
  auto result = session_detail::finish_with_fault(
      session, provider_fault(refused ? ProviderFaultKind::Integration : ProviderFaultKind::Timeout));
  session.run.reset();
  session.lead.reset();
  session.client.reset();
  return result;
}

// Raises the stop without finishing the session; a call waiting in a race sees the signal and ends
// itself. A session of an agent context is stopped through the registry alone, others through both
// signals. Null pointers are skipped, since an abandoned session has no run left.
void cancel_call_session(ProviderCallSession& session) {
  if (session.of_agent_context && session.registry) {
    stop_agent_context(*session.registry);
    return;
  }
  if (session.run) signal_run_cancellation(*session.run);
  if (session.registry) signal_run_cancellation(session.registry->context_signal());
}

AgentCallOutcome settle_call_outcome(const AgentCallResult& result) {
  AgentCallOutcome outcome;
  using Result = AgentCallResult;
  if (const auto* answered = std::get_if<Result::Answered>(&result.value)) {
    outcome.sent = SentRequest::Turn;
    outcome.usage = answered->answer.usage;
    // Checked again against the identities kept in the parts. On a mismatch nothing is delivered,
    // but the usage set above still counts.
    if (request_identities_match(answered->answer.identities, answered->parts.identities)) {
      outcome.delivered = answered->answer;
    } else {
      outcome.fault = provider_fault(ProviderFaultKind::Protocol);
    }
  } else if (const auto* failed = std::get_if<Result::Failed>(&result.value)) {
    outcome.fault = failed->fault;
    outcome.sent = failed->sent;
    outcome.usage = failed->usage;
  } else {
    // A count that went through, a call refused for its phase or cut short by the controller is no turn's end:
    // nothing of it was charged, and its reservation goes back.
    outcome.fault = provider_fault(std::holds_alternative<Result::Elapsed>(result.value)
                                       ? ProviderFaultKind::Timeout
                                       : ProviderFaultKind::Integration);
  }
  return outcome;
}

// When the ledger does not admit the outcome, nothing is charged or released and the caller gets
// false.
bool record_call_outcome(const AgentCallOutcome& outcome, RunBudgetLedger& ledger) {
  if (!ledger.admit_call_outcome(outcome)) return false;
  // A request that went out is charged even if the call failed; one that did not gives its
  // reservation back.
  if (outcome.request_sent()) {
    ledger.charge_call_usage(outcome.usage);
  } else {
    ledger.release_call_reservation();
  }
  return true;
}

// These generate the steady timer's code in the library. Another timer type has to be instantiated
// from the header with the template bodies.
template std::expected<ProviderCallSession, SessionRefusal> open_direct_call_session<asio::steady_timer>(
    const AgentProviderTransport&, PreparedAgentRequest, AgentContext&, const AgentProviderKey&,
    std::shared_ptr<RunCancellationSignal>, const AgentCallIdentity&);
template std::expected<ProviderCallSession, SessionRefusal> open_client_call_session<asio::steady_timer>(
    const AgentProviderTransport&, PreparedAgentRequest, AgentContext&, std::shared_ptr<AgentClientHandle>,
    std::shared_ptr<RunCancellationSignal>, const AgentCallIdentity&);
template asio::awaitable<AgentCallResult> count_input_tokens<asio::steady_timer>(ProviderCallSession&);
template asio::awaitable<AgentCallResult> stream_agent_turn<asio::steady_timer>(ProviderCallSession&,
                                                                                AgentEventSink*);
template asio::awaitable<AgentCallResult> run_client_turn<asio::steady_timer>(ProviderCallSession&, AgentEventSink*);

}  // namespace nomvel::agentic::provider_transport
