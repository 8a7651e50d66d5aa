/*
 * Lets tests run a call session from prepared request to answer without a provider.
 * FakeAgentProtocol makes the request and either decodes its stream into events for a
 * RecordingSink or assembles the client rounds that a ScriptedClient answers; both routes build
 * their result with answer_for. RecordingLedger stands behind the admissions and charges, and
 * FakeAgentContext hands out the image fence. Public fields serve two purposes: some are set by
 * the test beforehand to script an answer, others are filled during the call and read afterwards.
 * Recording methods note the call before they apply a scripted refusal, so refused attempts can be
 * checked as well, with the exceptions noted below.
 */
#pragma once
// Stand-ins for the agent side's layers that the call sessions talk to: the agent provider protocol (requests with
// identities; a decoder that splits a scripted stream into one event per line), the agent context's fence lookup,
// an event sink and a run budget ledger that record what they were told, and a lead client whose rounds the test
// scripts. Each can be told to refuse, to inject the fault a test is after.

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/call_sessions.hpp"

namespace fake_agent_protocol {

using namespace nomvel::agentic::provider_transport;

// Different tags give requests that do not match each other. Tag 1 fills the request digest with 1
// and the context digest with 2 and gives run sequence 41. The turn sequence is 7 for every tag,
// so it does not tell two requests apart.
inline AgentRequestIdentities identities_of(std::uint8_t tag) {
  AgentRequestIdentities ids;
  ids.request_digest.fill(tag);
  ids.context_digest.fill(static_cast<std::uint8_t>(tag + 1));
  ids.run_sequence = 40 + tag;
  ids.turn_sequence = 7;
  return ids;
}

// Must be owned by a std::shared_ptr, because prepared() puts a shared owner of the protocol into
// each request.
class FakeAgentProtocol final : public AgentProviderProtocol, public std::enable_shared_from_this<FakeAgentProtocol> {
 public:
  // Scripted decoder input: each line is one event; "fail <protocol> <phase>" fails the feed there.
  class Decoder final : public AgentStreamDecoder {
   public:
    // Keeps a reference to the protocol, whose counters and scripted faults it uses, so the
    // protocol has to outlive the decoder.
    Decoder(FakeAgentProtocol& owner, AgentRequestIdentities ids) : owner_(owner), ids_(ids) {}
    // Chunks need not end at a line break. Feeding "ab\ncd" gives the event "ab" and keeps "cd" in
    // pending_, and a later "\n" then gives the event "cd".
    std::expected<std::vector<AgentStreamEvent>, DecoderFault> feed(std::string_view chunk) override {
      ++owner_.chunks_fed;
      std::vector<AgentStreamEvent> events;
      pending_.append(chunk);
      std::size_t begin = 0;
      for (std::size_t end; (end = pending_.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::string line = pending_.substr(begin, end - begin);
        unsigned protocol = 0, phase = 0;
        // Both numbers are needed for a fault. A line such as "fail 3" is passed on as an ordinary
        // event.
        if (line.starts_with("fail ") && std::sscanf(line.c_str(), "fail %u %u", &protocol, &phase) == 2) {
          // Events from earlier lines of this chunk are not returned or counted, and pending_
          // keeps the whole chunk, so a fault is meant as the end of the stream.
          return std::unexpected(DecoderFault{static_cast<std::uint8_t>(protocol), static_cast<std::uint8_t>(phase)});
        }
        // Has to come before the line is moved into the event below.
        text_ += line;
        events.push_back({ids_, 1, std::move(line)});
      }
      // begin is just past the last line break found, or 0 if there was none, so only complete
      // lines are removed.
      pending_.erase(0, begin);
      owner_.events_decoded += events.size();
      return events;
    }
    // The answer's text is all event lines joined without their breaks. An unfinished line still
    // in pending_ is left out. Setting answer_identities makes the answer claim another request,
    // which a session can then be checked for noticing.
    std::expected<AgentTurnAnswer, DecoderFault> finish() override {
      if (owner_.finish_fault) return std::unexpected(*owner_.finish_fault);
      return owner_.answer_for(owner_.answer_identities.value_or(ids_), text_, owner_.answer_usage);
    }

   private:
    FakeAgentProtocol& owner_;
    AgentRequestIdentities ids_;
    std::string pending_;
    std::string text_;
  };

  // The counter and the hook come before the refusal is read, so refused attempts count too and
  // on_finalise can itself still set refuse_finalise.
  std::optional<FinalisedAgentRequest> finalise_agent_request(const PreparedAgentRequest& request) override {
    ++finalised;
    if (on_finalise) on_finalise();
    if (refuse_finalise) return std::nullopt;
    return FinalisedAgentRequest{turn_body, {1000, 65'536}, request.identities};
  }
  // Takes the request by value, so it ends here. Only its identities are kept, in the order of
  // return, for the test to compare.
  std::optional<std::uint8_t> return_prepared_request(PreparedAgentRequest request) override {
    returned.push_back(request.identities);
    return request.refusal;
  }
  // The body is the same for every request. The identities tie it to this one, and
  // make_count_receipt checks them.
  std::optional<TokenCountBody> token_count_body(const PreparedAgentRequest& request) override {
    return TokenCountBody{R"({"input":"count me","model":"gpt-test"})", request.identities};
  }
  // A receipt is given only if the body was made for this request and the count lies in both
  // ranges: the request's own minimum to maximum, and 1 to kMaxCountedInputTokens. All four ends
  // are inclusive.
  std::optional<TokenCountReceipt> make_count_receipt(const PreparedAgentRequest& request,
                                                      const TokenCountBody& counted, std::uint32_t tokens) override {
    if (!request_identities_match(counted.identities, request.identities)) return std::nullopt;
    if (tokens < request.min_input_tokens || tokens > request.max_input_tokens) return std::nullopt;
    if (tokens < 1 || tokens > kMaxCountedInputTokens) return std::nullopt;
    return TokenCountReceipt{tokens, request.identities};
  }
  // Gives 0 for a receipt of another request. The request itself is not changed, so a test can
  // only go by the answer.
  std::uint8_t store_count_receipt(PreparedAgentRequest& request, const TokenCountReceipt& receipt) override {
    return request_identities_match(receipt.identities, request.identities) ? kCountReceiptStored : 0;
  }
  // start_fault wins over real_decoder, and the scripted decoder is used only if neither is set.
  std::expected<std::unique_ptr<AgentStreamDecoder>, DecoderFault> start_stream_decoder(
      const AgentRequestIdentities& ids, const AgentStreamLimits&) override {
    if (start_fault) return std::unexpected(*start_fault);
    if (real_decoder) return real_decoder(ids);
    return std::make_unique<Decoder>(*this, ids);
  }
  std::expected<LeadRequest, std::uint8_t> assemble_client_request(const PreparedAgentRequest& request,
                                                                  const AgentRouteDetails& route, bool,
                                                                  const ClientTurnLimits& limits) override {
    // Noted before the fault is applied, so the limits can be checked even when assembling fails.
    assembled_limits = limits;
    if (assemble_fault) return std::unexpected(*assemble_fault);
    LeadRequest lead;
    lead.model = route.model;
    lead.wire_family = client_wire;
    lead.provider_kind = client_provider;
    lead.max_output_tokens = 1;  // the turn sets the round's own
    // The run sequence in the text shows which request a round came from: tag 1 sends "turn 41".
    lead.messages.push_back(LeadUserMessage{{LeadText{"turn " + std::to_string(request.identities.run_sequence)}}});
    return lead;
  }
  // The question is counted even when no continuation is offered, so a test can tell "not asked"
  // from "asked and declined". build_followup_request works the same way with its own counter and
  // switch.
  std::optional<LeadRequest> build_continuation_request(const ClientTurnState& state,
                                                        const AgentClientRound&) override {
    ++continuations_asked;
    if (!offer_continuation) return std::nullopt;
    return next_round(state, "continue");
  }
  std::optional<LeadRequest> build_followup_request(const ClientTurnState& state, const AgentClientRound&) override {
    ++followups_asked;
    if (!offer_followup) return std::nullopt;
    return next_round(state, "follow up");
  }
  // Rounds count from 1, so problems[0] belongs to the first round. Rounds beyond the list have no
  // problem: a list with one entry affects the first round only.
  std::uint8_t check_answer_items(const ClientTurnState& state) override {
    return state.rounds <= problems.size() ? problems[state.rounds - 1] : kNoAnswerProblem;
  }
  // The usage comes from the session's own totals here, where the decoder reports the scripted
  // answer_usage. The text stays empty because the content is in the items gathered over the
  // rounds.
  std::expected<AgentTurnAnswer, std::uint8_t> finish_client_answer(const ClientTurnState& state,
                                                                   const AgentCallUsage& totals) override {
    if (finish_client_fault) return std::unexpected(*finish_client_fault);
    AgentTurnAnswer answer = answer_for(answer_identities.value_or(state.request->identities), "", totals);
    answer.items = state.items;
    return answer;
  }

  AgentTurnAnswer answer_for(const AgentRequestIdentities& ids, std::string text, AgentCallUsage usage) const {
    AgentTurnAnswer answer;
    answer.identities = ids;
    answer.usage = usage;
    answer.text = std::move(text);
    answer.form = 2;
    answer.complete = 1;
    // Clearing keeps_context is the one way to script an answer that is not marked consistent.
    answer.consistent = keeps_context ? 1 : 0;
    answer.flags = 1;
    return answer;
  }

  // The request of one turn on a route; the fence it was prepared under, when given.
  PreparedAgentRequest prepared(AgentRequestWire wire, std::uint8_t tag = 1) {
    PreparedAgentRequest request;
    // Throws std::bad_weak_ptr if the protocol is not owned by a std::shared_ptr.
    request.protocol = shared_from_this();
    request.identities = identities_of(tag);
    request.wire = wire;
    AgentRouteDetails route;
    route.wire = wire;
    // Every wire other than AnthropicMessages gets the OpenAI provider. The model name stays the
    // same on all of them.
    route.provider = wire == AgentRequestWire::AnthropicMessages ? ProviderKind::Anthropic : ProviderKind::OpenAi;
    route.model = "gpt-test";
    route.output_limit = 8'000;
    route.input_limit = 200'000;
    route.limits = {1'048'576, 0, 0, 0, 0};
    request.route = route;
    request.input = nlohmann::json::array({{{"type", "input_text"}, {"text", "hello"}}});
    // Only the OpenAiResponses wire asks for a count, so tests of the counting step have to
    // prepare their request on it.
    request.needs_token_count = wire == AgentRequestWire::OpenAiResponses;
    // Well above the route's output limit of 8,000, so it shows which of the two figures a session
    // used.
    request.requested_max_output = 100'000;
    request.turn_context = std::make_unique<AgentTurnContext>();
    return request;
  }

  std::string turn_body = R"({"input":"turn","model":"gpt-test","stream":true})";
  bool refuse_finalise = false;
  std::function<void()> on_finalise;
  std::optional<DecoderFault> start_fault, finish_fault;
  // The protocol's own reader in place of the scripted one.
  std::function<std::expected<std::unique_ptr<AgentStreamDecoder>, DecoderFault>(const AgentRequestIdentities&)>
      real_decoder;
  std::optional<AgentRequestIdentities> answer_identities;
  AgentCallUsage answer_usage{120, 30};
  bool keeps_context = true;
  std::optional<std::uint8_t> assemble_fault, finish_client_fault;
  bool offer_continuation = false, offer_followup = false;
  std::vector<std::uint8_t> problems;
  // Stays empty until assemble_client_request is called, which also shows whether a turn got that
  // far.
  std::optional<ClientTurnLimits> assembled_limits;
  // The wire the client rounds are written for: the scripted client ignores it, a real lead client checks it.
  WireFamily client_wire = WireFamily::OpenAiResponses;
  ProviderKind client_provider = ProviderKind::OpenAi;
  int finalised = 0, continuations_asked = 0, followups_asked = 0;
  std::size_t chunks_fed = 0, events_decoded = 0;
  std::vector<AgentRequestIdentities> returned;

 private:
  // Copies the current round's request, which must be set, and adds one user message, so the
  // conversation grows and the state keeps its own request unchanged.
  LeadRequest next_round(const ClientTurnState& state, std::string text) const {
    LeadRequest next = *state.round_request;
    next.messages.push_back(LeadUserMessage{{LeadText{std::move(text)}}});
    return next;
  }
};

class FakeAgentContext final : public AgentContext {
 public:
  // Tells only whether there is a fence. One that no longer admits still counts as held here,
  // while context_image_fence gives null for it, so a session can be shown the difference.
  bool holds_image_fence() override { return fence != nullptr; }
  std::shared_ptr<ImageFence> context_image_fence() override {
    if (!fence || !fence->admit({})) return nullptr;
    return fence;
  }
  std::shared_ptr<ImageFence> fence;
};

class RecordingSink final : public AgentEventSink {
 public:
  bool accept_stream_event(const AgentStreamEvent& event) override {
    // Checked before the event is stored: with accept_events at 2, the third event is refused, is
    // not recorded and does not run the hook.
    if (events.size() >= accept_events) return false;
    events.push_back(event.text);
    // Runs once the event is in the list, so the hook can look at it or end the call at a chosen
    // event.
    if (on_event) on_event();
    return true;
  }
  bool offer_answer(const AgentTurnAnswer& answer) override {
    answers.push_back(answer.identities);
    return accept_answer;
  }
  std::size_t accept_events = SIZE_MAX;
  bool accept_answer = true;
  std::function<void()> on_event;
  std::vector<std::string> events;
  std::vector<AgentRequestIdentities> answers;
};

// Its turn-admission answers are scripted: a figure or refusal per read, and an admission refused with `refuse_admission`
// or granted with the next reservation number.
class RecordingLedger final : public RunBudgetLedger {
 public:
  RunIdentity run_identity() const override { return run; }
  // This and the two allowances below ignore the id and are not lowered by admissions or charges.
  // A test that needs a shrinking budget sets the fields itself, or assigns std::unexpected to
  // script a refusal.
  std::expected<std::uint64_t, std::uint8_t> remaining_call_budget(unsigned __int128) const override {
    return calls_left;
  }
  std::expected<std::uint64_t, std::uint8_t> unreserved_token_allowance(unsigned __int128) const override {
    return token_allowance;
  }
  std::expected<std::uint64_t, std::uint8_t> unreserved_cost_allowance(unsigned __int128) const override {
    return cost_allowance;
  }
  std::expected<ContextTurnAdmission, std::uint8_t> admit_context_turn(
      const nomvel::agentic::agent_protocol::AgentContextRecord&, const ContextTurnRequest& turn, GrantReference grant,
      const nomvel::agentic::agent_protocol::TextBinding&, std::uint32_t estimated_tokens) override {
    // Counts refused requests too, but a refusal takes no reservation number. If the first request
    // is refused and the second granted, the second gets reservation 1. grants and turn_admissions
    // grow together, so the same index means the same admission.
    ++admission_requests;
    if (refuse_admission) return std::unexpected(*refuse_admission);
    ContextTurnAdmission admission{.turn = turn, .reservation = ++reservations, .estimated_tokens = estimated_tokens};
    grants.push_back(grant);
    turn_admissions.push_back(admission);
    return admission;
  }
  RunIdentity run;
  std::expected<std::uint64_t, std::uint8_t> calls_left = 20;
  std::expected<std::uint64_t, std::uint8_t> token_allowance = 10'000'000;
  std::expected<std::uint64_t, std::uint8_t> cost_allowance = 1'000'000'000;
  std::optional<std::uint8_t> refuse_admission;
  int admission_requests = 0;
  std::uint64_t reservations = 0;
  std::vector<GrantReference> grants;
  std::vector<ContextTurnAdmission> turn_admissions;

  bool admit_call_outcome(const AgentCallOutcome& outcome) override {
    // Kept even when admit is false, so a rejected outcome can still be examined.
    admitted.push_back(outcome);
    return admit;
  }
  void charge_call_usage(const AgentCallUsage& usage) override { charged.push_back(usage); }
  void release_call_reservation() override { ++released; }
  // The admission's endings commit or release exactly what they are given, as a consistent ledger does, unless
  // scripted otherwise.
  std::uint8_t release_admission(const ContextTurnAdmission& admission) override {
    released_admissions.push_back(admission);
    return release_answer;
  }
  std::expected<SettledAdmission, std::uint8_t> settle_admission(const ContextTurnAdmission& admission,
                                                                 std::uint8_t kind,
                                                                 const AgentCallUsage& usage) override {
    settled_kinds.push_back(kind);
    if (settle_refusal) return std::unexpected(*settle_refusal);
    SettledAdmission committed{.admission = admission, .kind = kind, .usage = usage, .answer = settle_answer};
    // Changes only the reservation number, so the commit no longer matches the admission that was
    // asked for while all else does.
    if (committed_reservation) committed.admission.reservation = *committed_reservation;
    return committed;
  }
  // One context (id 2, generation 5) with a usable grant on the scripted route.
  std::optional<LedgerContextEntry> context_entry(unsigned __int128 id) const override {
    // Resetting context makes every lookup fail. Otherwise only its own id is found.
    if (!context || context->context_id != id) return std::nullopt;
    return context;
  }
  std::expected<ModelCallUsageRecord, std::uint8_t> build_model_call_usage(
      const nomvel::agentic::agent_protocol::RouteIdentity&, const ContextTurnRequest& turn,
      std::uint32_t input_tokens, std::uint32_t output_tokens) const override {
    if (usage_refusal) return std::unexpected(*usage_refusal);
    return ModelCallUsageRecord{.turn = turn, .input_tokens = input_tokens, .output_tokens = output_tokens};
  }
  std::expected<ModelCallAdmission, std::uint8_t> admit_model_call(
      const nomvel::agentic::agent_protocol::AgentContextRecord&, const ModelCallRequest& call) override {
    // Stored before the refusal and before the size is read below. The first call therefore gets
    // reservation 41, and a refused call still uses up a number.
    model_calls.push_back(call);
    if (call_refusal) return std::unexpected(*call_refusal);
    return ModelCallAdmission{.admission = {.turn = call.usage.turn,
                                            .reservation = 40 + model_calls.size(),
                                            .estimated_tokens = call.usage.input_tokens},
                              .kind = call.kind};
  }
  std::uint8_t release_answer = kAdmissionReleased;
  std::optional<std::uint8_t> settle_refusal;
  std::optional<std::uint64_t> committed_reservation;
  std::array<std::uint8_t, 2> settle_answer{6, 40};
  std::vector<ContextTurnAdmission> released_admissions;
  std::vector<std::uint8_t> settled_kinds;
  std::optional<LedgerContextEntry> context =
      LedgerContextEntry{.context_id = 2, .generation = 5, .route = {.provider = "openai"}, .grant_kind = 1};
  std::optional<std::uint8_t> usage_refusal;
  std::optional<std::uint8_t> call_refusal;
  std::vector<ModelCallRequest> model_calls;
  bool admit = true;
  std::vector<AgentCallOutcome> admitted;
  std::vector<AgentCallUsage> charged;
  int released = 0;
};

// The lead client's rounds as the test scripts them; a round without a script fails, or waits for the test when it
// is to be ended in flight.
class ScriptedClient final : public AgentClientHandle {
 public:
  std::string_view model() const override { return served_model; }
  asio::awaitable<std::expected<AgentClientRound, LeadModelFailure>> run_round(
      LeadRequest request, std::shared_ptr<ImageFence> fence) override {
    // Read before the request is moved into the list two lines below.
    max_outputs.push_back(request.max_output_tokens);
    fences.push_back(fence);
    requests.push_back(std::move(request));
    // Looks again after every wake, because add() wakes all waiters and another one may have taken
    // the round.
    for (;;) {
      // The epoch is taken before the queue is looked at, so that an add() between the look and
      // the wait is not missed.
      const auto seen = released.epoch();
      if (!rounds.empty()) break;
      // A round the test did not script is a fault of the turn, unless the test means to end it in flight.
      if (!wait_for_rounds) co_return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
      // A wait that ends without a notification is reported as a cancelled round.
      if (!co_await released.wait(seen)) co_return std::unexpected(lead_failure(LeadModelFailureKind::Cancelled));
    }
    auto round = std::move(rounds.front());
    rounds.pop_front();
    co_return round;
  }
  void add(std::expected<AgentClientRound, LeadModelFailure> round) {
    // The round goes in before the wake, or a woken waiter could find the queue still empty.
    rounds.push_back(std::move(round));
    released.notify_all();
  }
  static AgentClientRound round(std::uint64_t in, std::uint64_t out, std::string text = "part") {
    AgentClientRound r;
    r.usage = {in, out};
    r.items.push_back(LeadText{std::move(text)});
    return r;
  }

  // model() returns a view of this string, so it should not be changed while a session still holds
  // that view.
  std::string served_model = "gpt-test";
  bool wait_for_rounds = false;
  std::deque<std::expected<AgentClientRound, LeadModelFailure>> rounds;
  WakeAllNotification released;
  // This list and the two below grow together, one entry per round started, including rounds that
  // then fail.
  std::vector<std::uint32_t> max_outputs;
  std::vector<std::shared_ptr<ImageFence>> fences;
  std::vector<LeadRequest> requests;
};

}  // namespace fake_agent_protocol
