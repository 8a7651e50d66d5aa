/*
 * Carries a provider call session from opening to its end, as coroutines that share one
 * ProviderCallSession by reference. A direct session can count input tokens first, passing from
 * Idle through Counting to Counted, and then stream a turn; a client session runs its turn as one
 * or more rounds of a lead model. Each network or timer wait sits inside race, so a signal, the
 * fence or the deadline can end it. A Refused result leaves the session as it was, while a fault
 * goes through finish_with_fault and ends it. The session must outlive the coroutines started on
 * it.
 */
#pragma once
// The three calls of a session and its opening, for any timer type: the library instantiates them for the steady
// timer, tests for the manual one. What does not depend on the timer lives in call_sessions.cpp.

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/call_sessions.hpp"

namespace nomvel::agentic::provider_transport {

namespace session_detail {

// A non-null key makes a direct session, a null key a client session that needs a client. The
// deadline is computed from now, a duration since the epoch of the timer's clock, which keeps this
// function free of the timer type.
std::expected<ProviderCallSession, SessionRefusal> open_call_session(
    const AgentProviderTransport& transport, PreparedAgentRequest request, AgentContext& context,
    const AgentProviderKey* key, std::shared_ptr<AgentClientHandle> client, std::shared_ptr<RunCancellationSignal> run,
    const AgentCallIdentity& identity, std::chrono::steady_clock::duration now);

// The end of every turn call and of every failed count: the session is taken, its key wiped, its registration
// completed and released.
AgentCallResult finish_with_fault(ProviderCallSession& session, ProviderFault fault, AgentCallUsage usage = {});
// The usage reported is the answer's own. An answer whose identities differ from the session's
// comes back as a Protocol fault instead.
AgentCallResult finish_with_answer(ProviderCallSession& session, AgentTurnAnswer answer);

inline AgentCallResult fail(ProviderCallSession& session, ProviderFaultKind kind, AgentCallUsage usage = {}) {
  return finish_with_fault(session, provider_fault(kind), usage);
}
ProviderFault fault_of_stop(CallRaceStop stop);
ProviderFault fault_of_decoder(const DecoderFault& fault);
// The phase's refusal code for a call that finds the session busy, closed or finished.
std::uint8_t phase_refusal(CallPhase phase);
// Takes the turn request out of the session (its turn context stays behind), or the refusal code.
std::expected<PreparedAgentRequest, std::uint8_t> take_turn_request(ProviderCallSession& session);
// What a lead model client's failure is as a provider fault.
ProviderFault fault_of_client_failure(const LeadModelFailure& failure);
// The head checks of the input-token count's answer: the same URL, the header bound, at most 1,024 bytes declared,
// no encoding.
bool count_head_acceptable(const http::Response& response, std::string_view requested_url);

// Either signal is enough: the run's own or the one the registry holds for the whole context. Both
// pointers are read unchecked, so run and registry must be set, as opening leaves them.
inline bool signalled(const ProviderCallSession& session) {
  return session.run->cancelled() || session.registry->context_signal().cancelled();
}

// The deadline instant itself already counts as passed. The deadline is counted from the epoch of
// the timer's clock, so a session must be opened and called with the same Timer.
template <class Timer>
bool deadline_passed(const ProviderCallSession& session) {
  return Timer::clock_type::now().time_since_epoch() >= session.deadline;
}

// The outcome holds either the value of work or the reason the race stopped. When work itself
// returns an expected, callers have two layers to check: the race first, then the work.
template <class Timer, class T>
asio::awaitable<CallRaceOutcome<T>> race(ProviderCallSession& session, asio::awaitable<T> work) {
  return race_call<T, Timer>(*session.run, session.registry->context_signal(), session.fence,
                             typename Timer::time_point(session.deadline), std::move(work));
}

// True when the time was reached, false when the wait ended with an error such as a cancelled
// timer. The tuple form hands that error back as a value where it would otherwise be thrown.
template <class Timer>
asio::awaitable<bool> pause_until(typename Timer::time_point until) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(until);
  const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error;
}

using Sent = std::expected<http::Response, http::Failure>;

// Sends under the session's fence, raced: the response, or the fault the send ended with.
template <class Timer>
asio::awaitable<std::expected<http::Response, ProviderFault>> send_raced(ProviderCallSession& session,
                                                                          http::Request& request) {
  http::HttpClient& client = *session.client;
  // Client and request are captured by reference and must live until the await below ends. The
  // request is moved from once the send starts, which is why a caller that wants to send again has
  // to build a new one.
  std::function<asio::awaitable<Sent>()> send = [&client, &request] { return client.send(std::move(request)); };
  auto sent = co_await race<Timer>(session, send_under_fence(std::move(send), session.fence));
  // The layers are opened from the outside in: the race's stop, the closed fence, the send's own
  // failure. Only then is the variant known to hold a response.
  if (!sent) co_return std::unexpected(fault_of_stop(sent.error()));
  if (std::holds_alternative<FenceClosed>(*sent)) co_return std::unexpected(provider_fault(ProviderFaultKind::Cancelled));
  if (auto* failure = std::get_if<http::Failure>(&*sent)) co_return std::unexpected(provider_fault_of(*failure));
  co_return std::move(std::get<http::Response>(*sent));
}

// The next piece of the body, raced: bytes, nullopt at the end, or the fault.
template <class Timer>
asio::awaitable<std::expected<std::optional<std::string>, ProviderFault>> next_chunk_raced(
    ProviderCallSession& session, http::Response& response) {
  auto chunk = co_await race<Timer>(session, response.next_chunk());
  if (!chunk) co_return std::unexpected(fault_of_stop(chunk.error()));
  if (!*chunk) co_return std::unexpected(provider_fault_of(chunk->error()));
  // The first dereference opens the race's outcome and the second the read's, which leaves the
  // optional with its end-of-body nullopt intact.
  co_return std::move(**chunk);
}

// Signals first, then the deadline: what the checks before a send and between steps answer.
template <class Timer>
std::optional<ProviderFaultKind> stop_before_send(const ProviderCallSession& session) {
  // A session that is both cancelled and late answers Cancelled.
  if (signalled(session)) return ProviderFaultKind::Cancelled;
  if (deadline_passed<Timer>(session)) return ProviderFaultKind::Timeout;
  return std::nullopt;
}

}  // namespace session_detail

// The null client tells open_call_session that this is a direct call. The key needs to live only
// until this returns, since the session takes its own copy.
template <class Timer>
std::expected<ProviderCallSession, SessionRefusal> open_direct_call_session(
    const AgentProviderTransport& transport, PreparedAgentRequest request, AgentContext& context,
    const AgentProviderKey& key, std::shared_ptr<RunCancellationSignal> run, const AgentCallIdentity& identity) {
  return session_detail::open_call_session(transport, std::move(request), context, &key, nullptr, std::move(run),
                                           identity, Timer::clock_type::now().time_since_epoch());
}

// The null key marks a client call. It is refused unless the client's model is the one the
// request's route names.
template <class Timer>
std::expected<ProviderCallSession, SessionRefusal> open_client_call_session(
    const AgentProviderTransport& transport, PreparedAgentRequest request, AgentContext& context,
    std::shared_ptr<AgentClientHandle> client, std::shared_ptr<RunCancellationSignal> run,
    const AgentCallIdentity& identity) {
  return session_detail::open_call_session(transport, std::move(request), context, nullptr, std::move(client),
                                           std::move(run), identity, Timer::clock_type::now().time_since_epoch());
}

// Asks the provider how many input tokens the prepared request has and stores a receipt for it;
// the request stays in the session for the turn. A call after a successful count answers Ready
// without sending, and phases other than Idle and Counted are refused. There are at most two
// sends, the second only after an Overloaded answer whose wait ends before the deadline.
template <class Timer>
asio::awaitable<AgentCallResult> count_input_tokens(ProviderCallSession& session) {
  using namespace session_detail;
  using Result = AgentCallResult;
  switch (session.phase) {
    case CallPhase::Counted: co_return Result{Result::Ready{}};
    case CallPhase::Idle: break;
    default: co_return Result{Result::Refused{phase_refusal(session.phase)}};
  }
  // This ends the session rather than refusing the call, so the request goes back to its protocol
  // and no turn can follow.
  if (!session.token_count_url || session.anthropic_wire || !session.request || !session.request->needs_token_count) {
    co_return fail(session, ProviderFaultKind::Protocol);
  }
  if (const auto stop = stop_before_send<Timer>(session)) co_return fail(session, *stop);
  const auto counted = session.protocol->token_count_body(*session.request);
  if (!counted || session.key.view().empty()) co_return fail(session, ProviderFaultKind::Protocol);
  // False selects the value for the wire that is not Anthropic's; sessions on the Anthropic wire
  // were turned away above.
  const auto auth = agent_auth_value(false, session.key.view());
  const auto request_id = agent_request_id(session.identity, AgentRequestKind::TokenCount);
  if (!auth || !request_id) co_return fail(session, ProviderFaultKind::Protocol);
  // The counted body is passed without being moved, so a second build starts from the same bytes.
  // The counted value is needed again for the receipt.
  const auto build = [&] { return agent_count_request(*session.token_count_url, session.identity, *auth, counted->body); };
  auto request = build();
  if (!request) co_return fail(session, ProviderFaultKind::Protocol);
  // Building the body and the request takes time, so the signals and the deadline are looked at
  // once more before the phase changes.
  if (const auto stop = stop_before_send<Timer>(session)) co_return fail(session, *stop);
  if (session.phase != CallPhase::Idle) co_return Result{Result::Refused{phase_refusal(session.phase)}};
  // From here until the count ends, a second count or a turn on this session is refused as busy.
  session.phase = CallPhase::Counting;
  // Admitting an empty action only asks whether the fence is still open.
  if (session.fence && !session.fence->admit({})) co_return fail(session, ProviderFaultKind::Cancelled);
  // Set after the last check before the send, because a Failed result carries this value on into
  // the call's outcome.
  session.sent = SentRequest::TokenCount;

  std::uint32_t tokens = 0;
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // The same request again: its identifier is the same, as the identity and the kind are.
      request = build();
      if (!request) co_return fail(session, ProviderFaultKind::Protocol);
    }
    // Copied now because the send moves the request away, and the answer's final URL is compared
    // with this one.
    const std::string url = request->url;
    auto response = co_await send_raced<Timer>(session, *request);
    if (!response) co_return finish_with_fault(session, response.error());
    if (!count_head_acceptable(*response, url)) co_return fail(session, ProviderFaultKind::Protocol);
    if (response->status() == 200) {
      if (!is_json_content_type(response->headers())) co_return fail(session, ProviderFaultKind::Protocol);
      std::string body;
      for (;;) {
        auto chunk = co_await next_chunk_raced<Timer>(session, *response);
        if (!chunk) co_return finish_with_fault(session, chunk.error());
        if (!*chunk) break;
        // The declared length does not bound what really arrives, so the bytes are counted too.
        // The body never exceeds the limit, so the subtraction cannot wrap: with a limit of 1,024
        // and 1,000 bytes held, a piece of 24 is taken and one of 25 fails.
        if ((*chunk)->size() > kMaxTokenCountBodyBytes - body.size()) {
          co_return fail(session, ProviderFaultKind::Protocol);
        }
        body += **chunk;
      }
      const auto read = read_input_token_count(body);
      if (!read) co_return fail(session, ProviderFaultKind::Protocol);
      tokens = *read;
      break;
    }
    const ProviderFault fault = classify_provider_status(response->status(), response->headers());
    // A Retry-After that is there but says nothing usable is a provider asking for something this call cannot do.
    const bool unreadable_wait = !response->field_values("retry-after").empty() && !fault.retry_after_ms;
    // Only the first attempt may lead to a wait. A second Overloaded answer ends the session with
    // that fault.
    if (attempt == 0 && fault.kind == ProviderFaultKind::Overloaded && !unreadable_wait) {
      const auto delay = fault.retry_after_ms ? std::chrono::milliseconds(*fault.retry_after_ms)
                                              : count_retry_jitter(request_id->c_str());
      const auto now = Timer::clock_type::now();
      // A wait that would end at or after the deadline is not begun, and the Overloaded fault is
      // returned at once. With 2,000 ms left, a wait of 1,999 ms is taken and one of 2,000 ms is
      // not.
      if (now.time_since_epoch() + delay < session.deadline) {
        response = std::unexpected(provider_fault(ProviderFaultKind::Overloaded));  // let the answer go before waiting
        auto waited = co_await race<Timer>(session, pause_until<Timer>(now + delay));
        if (!waited) co_return finish_with_fault(session, fault_of_stop(waited.error()));
        continue;
      }
    }
    co_return finish_with_fault(session, fault);
  }

  // The session may have been ended while this call was waiting; ending it clears the request and
  // sets the phase to Finished. No receipt is made for a request that is gone.
  if (session.phase != CallPhase::Counting || !session.request) {
    co_return Result{Result::Refused{phase_refusal(session.phase)}};
  }
  const auto receipt = session.protocol->make_count_receipt(*session.request, *counted, tokens);
  if (!receipt || session.protocol->store_count_receipt(*session.request, *receipt) != kCountReceiptStored) {
    co_return fail(session, ProviderFaultKind::Protocol);
  }
  // The protocol has stored the receipt by now, so a session in phase Counted has a stored receipt
  // behind it.
  session.receipt = *receipt;
  session.phase = CallPhase::Counted;
  co_return Result{Result::Ready{}};
}

// Sends the turn once, without a retry, and decodes the event stream into an answer. A refusal
// leaves the session untouched, but once the request has been taken every return finishes the
// session. The sink may be null; otherwise it must live until the turn ends.
template <class Timer>
asio::awaitable<AgentCallResult> stream_agent_turn(ProviderCallSession& session, AgentEventSink* sink) {
  using namespace session_detail;
  using Result = AgentCallResult;
  auto taken = take_turn_request(session);
  if (!taken) co_return Result{Result::Refused{taken.error()}};
  const bool anthropic = taken->wire == AgentRequestWire::AnthropicMessages;
  // The request is compared with what the session recorded at opening. The Client wire needs its
  // own test: a client session also has anthropic_wire false, so comparing the two flags would let
  // it through.
  if (!request_identities_match(taken->identities, session.identities) || anthropic != session.anthropic_wire ||
      taken->wire == AgentRequestWire::Client || !taken->finalised || !session.route) {
    co_return fail(session, ProviderFaultKind::Protocol);
  }
  // Here the deadline comes before the signals, so a turn that is both late and cancelled ends as
  // Timeout.
  if (deadline_passed<Timer>(session)) co_return fail(session, ProviderFaultKind::Timeout);
  if (signalled(session)) co_return fail(session, ProviderFaultKind::Cancelled);
  // Started before anything is sent, so a decoder that cannot start costs no request. It reads the
  // finalised identities and limits before the body is moved out below.
  auto decoder = session.protocol->start_stream_decoder(taken->finalised->identities, taken->finalised->limits);
  if (!decoder) co_return finish_with_fault(session, fault_of_decoder(decoder.error()));
  if (session.key.view().empty()) co_return fail(session, ProviderFaultKind::Protocol);
  const auto auth = agent_auth_value(anthropic, session.key.view());
  if (!auth) co_return fail(session, ProviderFaultKind::Protocol);
  auto request =
      agent_stream_request(*session.endpoint, anthropic, session.identity, *auth, std::move(taken->finalised->body));
  if (!request) co_return fail(session, ProviderFaultKind::Protocol);
  if (const auto stop = stop_before_send<Timer>(session)) co_return fail(session, *stop);
  if (session.fence && !session.fence->admit({})) co_return fail(session, ProviderFaultKind::Cancelled);
  session.sent = SentRequest::Turn;
  const std::string url = request->url;
  auto response = co_await send_raced<Timer>(session, *request);
  if (!response) co_return finish_with_fault(session, response.error());
  // The head is judged before any of the body is read, so the decoder is fed only from an answer
  // with status 200 and an event stream type.
  if (auto fault = check_stream_head(url, response->final_url(), response->status(), response->headers(),
                                     session.route->response_byte_limit())) {
    co_return finish_with_fault(session, *fault);
  }
  // The whole body is one wait: the race looks at the signals, the fence and the deadline on every wake-up of the
  // reading, as a race around each chunk would, without setting a race up for each of them.
  AgentStreamDecoder& reader = **decoder;
  // The closure is a named local because its coroutine reaches the response, the decoder and the
  // sink through it; it has to live until the race is over.
  const auto read_stream = [&]() -> asio::awaitable<std::expected<AgentTurnAnswer, ProviderFault>> {
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return std::unexpected(provider_fault_of(chunk.error()));
      if (!*chunk) break;
      auto events = reader.feed(**chunk);
      if (!events) co_return std::unexpected(fault_of_decoder(events.error()));
      // The piece has been fed to the decoder even without a sink, since finish makes the answer
      // from what was fed.
      if (!sink) continue;
      // A sink that turns an event down ends the turn as Cancelled. Events it accepted before stay
      // delivered.
      for (const auto& event : *events)
        if (!sink->accept_stream_event(event)) co_return std::unexpected(provider_fault(ProviderFaultKind::Cancelled));
    }
    // The end of the body is not yet success: the decoder can still report a fault for the stream
    // as a whole.
    auto answer = reader.finish();
    if (!answer) co_return std::unexpected(fault_of_decoder(answer.error()));
    co_return std::move(*answer);
  };
  auto read = co_await race<Timer>(session, read_stream());
  if (!read) co_return finish_with_fault(session, fault_of_stop(read.error()));
  if (!*read) co_return finish_with_fault(session, read->error());
  co_return finish_with_answer(session, std::move(**read));
}

// Runs the turn through the lead client in up to four rounds, with input and output totals held to
// the route's limits over all rounds together. The sink gets the whole answer once at the end, not
// single events.
template <class Timer>
asio::awaitable<AgentCallResult> run_client_turn(ProviderCallSession& session, AgentEventSink* sink) {
  using namespace session_detail;
  using Result = AgentCallResult;
  // These phases are refused before the route and lead are checked, because a failed check ends
  // the session, and a count still under way must not be ended from here.
  switch (session.phase) {
    case CallPhase::Counting:
    case CallPhase::Closed:
    case CallPhase::Finished: co_return Result{Result::Refused{phase_refusal(session.phase)}};
    default: break;
  }
  if (!session.route || !session.lead) co_return fail(session, ProviderFaultKind::Protocol);
  auto taken = take_turn_request(session);
  if (!taken) co_return Result{Result::Refused{taken.error()}};
  if (!request_identities_match(taken->identities, session.identities) || taken->needs_token_count ||
      !taken->route || taken->route->model != session.lead->model()) {
    co_return fail(session, ProviderFaultKind::Protocol);
  }
  if (deadline_passed<Timer>(session)) co_return fail(session, ProviderFaultKind::Timeout);
  if (signalled(session)) co_return fail(session, ProviderFaultKind::Cancelled);

  const AgentRouteDetails& route = *session.route;
  const std::uint64_t output_limit = route.output_limit;
  // A quarter of the output limit, at most 512 tokens, is held back for a later round. A limit of
  // 1,000 keeps 250 and leaves the first round at most 750; a limit of 8,000 keeps 512 and leaves
  // 7,488. The reserve never exceeds the limit, so the subtraction below cannot wrap.
  const std::uint64_t reserve = taken->output_reserve ? std::min<std::uint64_t>(output_limit / 4, 512) : 0;
  const std::uint64_t first_max = std::min(output_limit - reserve, taken->requested_max_output);
  auto assembled = session.protocol->assemble_client_request(*taken, route, false, {output_limit, first_max});
  if (!assembled) {
    ProviderFault fault = provider_fault(ProviderFaultKind::Protocol);
    fault.protocol = assembled.error();
    co_return finish_with_fault(session, fault);
  }
  if (signalled(session)) co_return fail(session, ProviderFaultKind::Cancelled);
  if (session.fence && !session.fence->admit({})) co_return fail(session, ProviderFaultKind::Cancelled);
  session.sent = SentRequest::Turn;

  // A round's output limit is a 32-bit field, so larger values are capped before the cast, which
  // would otherwise cut off their high bits.
  constexpr std::uint64_t kMaxRoundOutput = std::numeric_limits<std::uint32_t>::max();
  LeadRequest current = std::move(*assembled);
  current.max_output_tokens = static_cast<std::uint32_t>(std::min(first_max, kMaxRoundOutput));
  ClientTurnState state;
  // The state only points at the request, so taken must stay in place until finish_client_answer
  // has run.
  state.request = &*taken;
  AgentCallUsage totals;
  bool continued = false, final_round = false;
  unsigned continuations = 0;
  for (;;) {
    auto round = co_await race<Timer>(session, session.lead->run_round(current, session.fence));
    // Faults from here on carry the totals, so the tokens of rounds already answered are still
    // reported when a later round fails.
    if (!round) co_return finish_with_fault(session, fault_of_stop(round.error()), totals);
    if (!*round) co_return finish_with_fault(session, fault_of_client_failure(round->error()), totals);
    AgentClientRound& answered = **round;
    totals.input_tokens = saturating_token_sum(totals.input_tokens, answered.usage.input_tokens);
    totals.output_tokens = saturating_token_sum(totals.output_tokens, answered.usage.output_tokens);
    // Reaching a limit exactly is allowed. Past this check the output total is at most the limit,
    // so the subtraction for remaining cannot wrap.
    if (totals.input_tokens > route.input_limit || totals.output_tokens > output_limit) {
      ProviderFault fault = provider_fault(ProviderFaultKind::Protocol);
      fault.protocol = static_cast<std::uint8_t>(ProtocolFault::Usage);
      co_return finish_with_fault(session, fault, totals);
    }
    state.round_request = &current;
    // Items of all rounds are gathered, and the check below runs over the whole collection, not
    // just the newest round.
    state.items.insert(state.items.end(), answered.items.begin(), answered.items.end());
    ++state.rounds;
    state.problem = session.protocol->check_answer_items(state);

    const std::uint64_t remaining = output_limit - totals.output_tokens;
    const std::uint64_t round_in = answered.usage.input_tokens, round_out = answered.usage.output_tokens;
    // Asks whether another round's input fits, with 1,024 tokens to spare. With an input limit of
    // 10,000 and a first round of 4,000 in and 1,000 out, a continuation needs 4,000 + 4,000 +
    // 1,024 = 9,024 and fits; a follow-up, which also adds the output, needs 10,024 and does not.
    const auto input_room = [&](std::uint64_t more) {
      return route.input_limit >= saturating_token_sum(saturating_token_sum(totals.input_tokens, more), 1'024);
    };
    std::optional<LeadRequest> next;
    // The continuation is tried first, needs the whole reserve still unspent and happens at most
    // once. If the protocol builds none, continued stays false and it can be tried after a later
    // round.
    if (!continued && !final_round && reserve > 0 && remaining >= reserve && input_room(round_in)) {
      next = session.protocol->build_continuation_request(state, answered);
      continued = next.has_value();
    }
    // A follow-up needs at least as much output left as this round used. The test for one token
    // matters when the round reported no output, since zero left would otherwise pass.
    if (!next && continuations < 2 && !final_round && input_room(saturating_token_sum(round_in, round_out)) &&
        remaining >= round_out && remaining >= 1) {
      next = session.protocol->build_followup_request(state, answered);
    }
    if (!next) break;
    // A round whose items failed their check gets one more round at most.
    if (state.problem != kNoAnswerProblem) final_round = true;
    // Both kinds are counted, but only follow-ups are bounded by the count. A continuation and one
    // follow-up make three rounds; two follow-ups and then a continuation make four.
    ++continuations;
    current = std::move(*next);
    // Later rounds may use all that is left, the reserve included: with a limit of 1,000 and 700
    // tokens used, the next may write 300.
    current.max_output_tokens = static_cast<std::uint32_t>(std::min(remaining, kMaxRoundOutput));
  }
  auto answer = session.protocol->finish_client_answer(state, totals);
  if (!answer) {
    ProviderFault fault = provider_fault(ProviderFaultKind::Protocol);
    fault.protocol = answer.error();
    co_return finish_with_fault(session, fault, totals);
  }
  // Turning down the finished answer reaches further than this turn: cancellation is signalled
  // beyond the session, which then ends as Integration with the tokens spent.
  if (sink && !sink->offer_answer(*answer)) {
    cancel_call_session(session);
    co_return fail(session, ProviderFaultKind::Integration, totals);
  }
  co_return finish_with_answer(session, std::move(*answer));
}

}  // namespace nomvel::agentic::provider_transport
