/*
 * Keeps the books for decision calls: what a call sent, how it ended, what it spent and whether
 * the budget still holds. A record starts in prepared_decision_record, is filled in by
 * record_service_outcome or record_model_outcome, and is added to the caller's ledger by
 * account_decision_call. budget_left turns the limits and that ledger into what remains, the form
 * of limits that prepare_model_attempt and model_planning_context work with. These two belong
 * together in that order and with the same limits, because the first makes the check that the
 * second one's subtraction needs.
 */
#include "nomvel/agentic/provider_transport/decision/model.hpp"

#include <cmath>
#include <limits>

#include "provider_transport/decision/model_steps.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

constexpr std::uint64_t kDecisionU32Span = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

std::size_t decision_confidence_band(double confidence) {
  // NaN fails every comparison, so without the isnan test it would fall through to band 0 instead
  // of band 3.
  if (std::isnan(confidence) || confidence >= 0.98) return 3;
  if (confidence >= 0.95) return 2;
  if (confidence >= 0.8) return 1;
  return 0;
}

// A noul value counts by its distance to either end, so 0.1 gives 0.9. A choice gets the lower of
// its stated confidence and the probability of the chosen option: 0.97 and 0.9 give 0.9, and an
// option missing from the map gives 0. Anything else must be a ScoreAnswer, or std::get throws.
double decision_answer_confidence(const decision::AnswerValue& answer) {
  if (const auto* noul = std::get_if<decision::NoulAnswer>(&answer)) {
    return std::isnan(noul->noul) ? 1 - noul->noul : std::max(noul->noul, 1 - noul->noul);
  }
  if (const auto* choice = std::get_if<decision::ChoiceAnswer>(&answer)) {
    const auto found = choice->probabilities.find(choice->choice);
    const double chosen = found == choice->probabilities.end() ? 0 : found->second;
    return std::isnan(choice->confidence) ? chosen : std::min(choice->confidence, chosen);
  }
  return std::get<decision::ScoreAnswer>(answer).confidence;
}

// A u32 counter moved by `amount`; the wrapped sum when it does not fit.
std::expected<std::uint32_t, std::uint64_t> decision_counter_add(std::uint32_t counter, std::uint64_t amount) {
  // The 64-bit sum can itself wrap, so the amount is tested as well: counter 5 plus
  // 18446744073709551615 gives 4, which would pass on the sum alone. For counter 4294967295 and
  // amount 1 the sum is 4294967296 and the error value is 0.
  const std::uint64_t sum = std::uint64_t{counter} + amount;
  if (amount >= kDecisionU32Span || sum >= kDecisionU32Span) return std::unexpected(sum % kDecisionU32Span);
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t decision_counter_left(std::uint32_t limit, std::uint32_t used) { return limit > used ? limit - used : 0; }

}  // namespace

ConfidenceHistogram answer_confidence_histogram(const decision::DecisionOutcomes& outcomes) {
  ConfidenceHistogram histogram{};
  for (const auto& [key, outcome] : outcomes) {
    const auto* answered = std::get_if<decision::AnsweredOutcome>(&outcome);
    if (answered == nullptr) continue;
    // Each answer form owns four neighbouring cells, one per band: form 1 in band 3 lands in cell
    // 7. A new form therefore needs four more cells in the histogram.
    const std::size_t index = static_cast<std::size_t>(decision::answer_form(answered->answer)) * 4 +
                              decision_confidence_band(decision_answer_confidence(answered->answer));
    if (histogram[index] < 255) ++histogram[index];
  }
  return histogram;
}

// The observer runs first, so it also sees a call that breaks the budget. The limits are tested
// only after tokens, cost and operations are all added: with a limit of 1000 and 900 used, a call
// of 150 tokens leaves 1050 in the ledger and returns 1050. Using exactly the limit is allowed.
// When a counter would overflow, the counters added before it stay changed.
std::expected<void, DecisionBudgetExceeded> account_decision_call(
    const DecisionContext& context, const DecisionCallRecord& record, DecisionUsageLedger& ledger,
    const core::work::runtime::WorkExecutionLimits& limits) {
  if (context.observer) context.observer(record.view);
  const auto exceeded = [](std::optional<std::uint64_t> counter) {
    return std::unexpected(DecisionBudgetExceeded{counter});
  };
  if (!record.view.usage_present) return exceeded(std::nullopt);
  // Widening the first count makes the sum 64-bit, so an overflow of u32 shows: 4294967290 plus 10
  // is 4294967300, which is reported as 4.
  const std::uint64_t tokens = std::uint64_t{record.usage.input_tokens} + record.usage.output_tokens;
  if (tokens >= kDecisionU32Span) return exceeded(tokens % kDecisionU32Span);
  const auto model_tokens = decision_counter_add(ledger.model_tokens, tokens);
  if (!model_tokens) return exceeded(model_tokens.error());
  ledger.model_tokens = *model_tokens;
  if (record.usage.cost_micro_usd >= kDecisionU32Span) return exceeded(record.usage.cost_micro_usd);
  const auto cost = decision_counter_add(ledger.cost_micro_usd, record.usage.cost_micro_usd);
  if (!cost) return exceeded(cost.error());
  ledger.cost_micro_usd = *cost;
  if (record.view.counts_as_operation) {
    const auto operations = decision_counter_add(ledger.operations, 1);
    if (!operations) return exceeded(operations.error());
    ledger.operations = *operations;
  }
  if (!record.usage.complete) ledger.usage_incomplete = true;
  if (ledger.model_tokens > limits.model_tokens) return exceeded(ledger.model_tokens);
  if (ledger.cost_micro_usd > limits.cost_micro_usd) return exceeded(ledger.cost_micro_usd);
  if (ledger.operations > limits.operations) return exceeded(ledger.operations);
  return {};
}

std::expected<decision::DecisionRequest, decision::DecisionWireFault> retain_pending_questions(
    const decision::DecisionRequest& pending, std::span<const std::string_view> names) {
  return decision::select_decision_questions(pending, names);
}

std::chrono::nanoseconds model_attempt_wait(std::chrono::nanoseconds call_timeout) {
  return std::min<std::chrono::nanoseconds>(call_timeout, kMaxModelAttemptWait);
}

namespace decision_model_detail {

DecisionCallRecord prepared_decision_record(std::string model, const decision::DecisionRequest& request) {
  DecisionCallRecord record;
  record.view.model = std::move(model);
  // A checked request holds at most 64 questions.
  record.view.question_count = static_cast<std::uint8_t>(request.questions().size());
  const auto size = decision::decision_state_size(request);
  // A size that cannot be measured or does not fit in u32 is stored as the marker, never cut to 32
  // bits.
  record.view.state_size = size && *size <= std::numeric_limits<std::uint32_t>::max()
                               ? static_cast<std::uint32_t>(*size)
                               : kUnmeasuredStateBytes;
  // Nothing is spent until a request goes out: until then the usage, none, is known.
  record.view.usage_present = true;
  record.usage.complete = true;
  return record;
}

// Seconds and remainder are converted apart and the result is rounded down: 2.345678901 seconds
// give 2 and 345, so 2345. Zero or negative time gives 0, and a value too large stops at the
// maximum instead of wrapping.
std::uint64_t decision_elapsed_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed <= std::chrono::nanoseconds::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const std::uint64_t whole = static_cast<std::uint64_t>(seconds.count());
  const std::uint64_t fraction = static_cast<std::uint64_t>((elapsed - seconds).count()) / 1'000'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (whole > (kMax - fraction) / 1'000) return kMax;
  return whole * 1'000 + fraction;
}

AgentCallIdentity decision_call_identity(const DecisionContext& context) {
  const core::Ulid id = context.call_ids ? context.call_ids() : core::new_ulid();
  AgentCallIdentity identity;
  // Writes the high half, then the low half, each with its highest byte first, so comparing the
  // bytes orders the ids as comparing the ULIDs does.
  for (std::size_t i = 0; i < 8; ++i) {
    identity.call_id[i] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    identity.call_id[8 + i] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return identity;
}

// An answer is charged by the tokens it reports, a failure by what is still reserved in results.
// The call never counts as an operation, so account_decision_call leaves that counter alone.
void record_service_outcome(DecisionCallRecord& record, const DecisionServiceOutcome& outcome,
                            const DecisionServiceResults& results) {
  record.view.status = results.status;
  record.view.counts_as_operation = false;
  if (outcome) {
    record.outcome_code = kAttemptAnswered;
    record.view.reported_input_tokens = outcome->input_tokens;
    record.view.confidence = answer_confidence_histogram(outcome->outcomes);
    record.usage = {outcome->input_tokens, outcome->output_tokens, decision_service_cost(outcome->input_tokens), true};
    return;
  }
  record.outcome_code = static_cast<std::uint8_t>(outcome.error());
  record.view.reported_input_tokens = results.reported_input_units;
  // What is still reserved is what the service may have spent: a refusal cleared it, a call that never went out
  // reserved nothing.
  record.usage.input_tokens = results.reserved_input_units;
  record.usage.output_tokens = results.reserved_output_units;
  record.usage.cost_micro_usd = results.reserved_cost;
  // Usage is complete if the service reported its input or no tokens stay reserved. With 800 input
  // units reserved and none reported it is incomplete, which account_decision_call marks in the
  // ledger.
  record.usage.complete = results.reported_input_units.has_value() ||
                          (results.reserved_input_units == 0 && results.reserved_output_units == 0);
}

decision::FirstAttempt first_decision_attempt(std::optional<DecisionServiceOutcome> outcome) {
  if (outcome && *outcome) return std::move(**outcome);
  if (!outcome) return std::unexpected(std::uint8_t{0});
  switch (outcome->error()) {
    case DecisionServiceCode::RateLimited: return std::unexpected(std::uint8_t{1});
    case DecisionServiceCode::Unreadable: return std::unexpected(std::uint8_t{2});
    default: return std::unexpected(std::uint8_t{0});
  }
}

std::expected<ModelAttemptBodies, std::uint8_t> prepare_model_attempt(
    const DecisionModelBackend& model, const decision::DecisionRequest& pending,
    const core::work::runtime::WorkExecutionLimits& left) {
  if (!model.build_request) return std::unexpected(kAttemptFailed);
  auto built = model.build_request(pending);
  if (!built) {
    return std::unexpected(built.error() == TypedDecisionBuildFailure::Oversized ? kAttemptOverBudget
                                                                                 : kAttemptFailed);
  }
  // The tokens left must exceed the model's whole output, so at least one remains for input: with
  // an output of 4096, 4096 left is refused and 5000 leaves 904. model_planning_context subtracts
  // the same two numbers without a test of its own.
  if (!core::work::runtime::check_execution_limits(left) || left.model_tokens <= model.model.max_output_tokens) {
    return std::unexpected(kAttemptOverBudget);
  }
  if (!built->is_object()) return std::unexpected(kAttemptFailed);
  // Works on a copy, so the members taken out for the count request stay in the answer request.
  nlohmann::json count = *built;
  for (std::string_view member : kCountBodyRemovedMembers) count.erase(std::string(member));
  ModelAttemptBodies bodies;
  // dump throws on a string that is not valid UTF-8; the attempt then fails without an exception
  // leaving here.
  try {
    bodies.body = built->dump();
    bodies.count_body = count.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(kAttemptFailed);
  }
  if (bodies.body.size() > kMaxModelAttemptBodyBytes || bodies.count_body.size() > kMaxModelAttemptBodyBytes) {
    return std::unexpected(kAttemptFailed);
  }
  return bodies;
}

std::uint8_t model_registration_code(AgentCallRefusal refusal) {
  switch (refusal) {
    case AgentCallRefusal::Full:
    case AgentCallRefusal::Duplicate: return kAttemptOverBudget;
    case AgentCallRefusal::Stopped:
    case AgentCallRefusal::Broken: return kAttemptFailed;
  }
  return kAttemptFailed;
}

PlanningCallContext model_planning_context(const DecisionModelBackend& model,
                                           const core::work::runtime::WorkExecutionLimits& left) {
  // The call may spend no more than the decision has left: its input is what the tokens left hold beside the
  // model's whole output, its cost what the budget has left.
  LimitedRoute route = model.model;
  // With an input limit of 200000, an output of 4096 and 10000 tokens left, the input is cut to
  // 5904. The subtraction would wrap if prepare_model_attempt had not refused a smaller rest.
  route.max_input_tokens = std::min(route.max_input_tokens, left.model_tokens - route.max_output_tokens);
  route.max_cost = std::min<std::uint64_t>(route.max_cost, left.cost_micro_usd);
  const std::shared_ptr<AgentCallRegistry>& registry = model.route->registry;
  PlanningCallContext context{
      .responses = model.route->responses,
      .token_count = model.route->token_count,
      .client = model.route->client,
      .key = model.key,
      .cancellation = std::shared_ptr<RunCancellationSignal>(registry, &registry->context_signal()),
      .route = std::move(route),
      .progress = std::nullopt,
      .ceiling = {},
  };
  return context;
}

std::optional<decision::DecisionOutcomes> record_model_outcome(DecisionCallRecord& record,
                                                               const DecisionModelBackend& model,
                                                               const decision::DecisionRequest& pending,
                                                               PlanningOutcome outcome) {
  DecisionCallView& view = record.view;
  switch (outcome.code) {
    case PlanningCode::CountUnreadable:
    case PlanningCode::OutsideLimits:
    case PlanningCode::CountFailed:
      // Refused before the answer request: nothing was spent.
      record.outcome_code = kAttemptFailed;
      return std::nullopt;
    case PlanningCode::Cancelled: record.outcome_code = kAttemptCancelled; return std::nullopt;
    case PlanningCode::Uncharged:
      record.outcome_code = kAttemptFailed;
      // With no usage present, account_decision_call stops with an empty counter before it adds
      // anything, so the operation marked here does not reach the ledger either.
      view.usage_present = false;
      view.counts_as_operation = true;
      return std::nullopt;
    case PlanningCode::Failed:
      // Charged the most the call could have cost; its tokens were never reported.
      record.outcome_code = kAttemptFailed;
      view.counts_as_operation = true;
      record.usage = {0, 0, outcome.charge, false};
      return std::nullopt;
    case PlanningCode::Read: break;
  }
  view.counts_as_operation = true;
  const agent_protocol::CallCost cost =
      agent_protocol::worst_case_call_cost(model.model.route, outcome.input_tokens, outcome.output_tokens);
  // Set before the answer is looked at, so a refused or unreadable answer is charged too. A cost
  // that overflows becomes the largest value, which account_decision_call rejects as beyond u32.
  record.usage = {outcome.input_tokens, outcome.output_tokens,
                  cost.no_overflow ? cost.cost : std::numeric_limits<std::uint64_t>::max(), true};
  if (!outcome.answer) {
    // The model refused: a provider failure that reported its usage.
    record.outcome_code = kAttemptFailed;
    return std::nullopt;
  }
  view.reported_input_tokens = outcome.input_tokens;
  view.status = 200;
  if (outcome.answer->size() > kMaxModelAnswerTextBytes) {
    record.outcome_code = kAttemptUnreadable;
    return std::nullopt;
  }
  auto reading = decision::read_decision_answers(pending, *outcome.answer, outcome.input_tokens, outcome.output_tokens);
  if (!reading) {
    record.outcome_code = kAttemptUnreadable;
    return std::nullopt;
  }
  record.outcome_code = kAttemptAnswered;
  // The histogram has to be made before the outcomes are moved out on the next line.
  view.confidence = answer_confidence_histogram(reading->outcomes);
  return std::move(reading->outcomes);
}

// Spending beyond a limit leaves 0, not a wrapped number: a limit of 1000 with 1050 used gives 0,
// and prepare_model_attempt then refuses the next attempt.
core::work::runtime::WorkExecutionLimits budget_left(const core::work::runtime::WorkExecutionLimits& limits,
                                                     const DecisionUsageLedger& ledger) {
  core::work::runtime::WorkExecutionLimits left = limits;
  left.model_tokens = decision_counter_left(limits.model_tokens, ledger.model_tokens);
  left.cost_micro_usd = decision_counter_left(limits.cost_micro_usd, ledger.cost_micro_usd);
  left.operations = decision_counter_left(limits.operations, ledger.operations);
  return left;
}

}  // namespace decision_model_detail

// Compiles the coroutine template here for steady_timer, so code using that timer can link to it;
// another timer type needs its own instantiation.
template asio::awaitable<DecisionCallResult> call_decision_model<asio::steady_timer>(
    std::chrono::steady_clock::time_point, DecisionContext&, decision::DecisionRequest, decision::QuestionClasses,
    core::work::runtime::WorkExecutionLimits, bool);

}  // namespace nomvel::agentic::provider_transport
