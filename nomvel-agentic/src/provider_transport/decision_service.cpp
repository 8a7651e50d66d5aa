/*
 * Makes one attempt at the hosted decision service and ranks search sources by its answers. An
 * attempt reserves the most a call may use before sending, then settles that: the reservation is
 * cleared on a plain refusal, replaced by the reported use on success, and left standing whenever
 * the real use is unknown. The call record and the results are shared with the caller, who can
 * read from them how far a failed attempt got. The relevance part asks one question about all
 * sources, keeps those scored above one half and orders them by score.
 */
#include "nomvel/agentic/provider_transport/decision_service.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <variant>

#include "provider_transport/decision_service_steps.hpp"

namespace nomvel::agentic::provider_transport {

namespace decision_service_detail {

namespace {

// Both signals are looked at before either flag: a poisoned lock sets its flag, and must read as unusable.
std::optional<DecisionServiceCode> decision_service_stopped(RunCancellationSignal* call, RunCancellationSignal* client) {
  // Either pointer may be null, and such a signal is passed over.
  RunCancellationSignal* const signals[] = {call, client};
  for (RunCancellationSignal* signal : signals) {
    if (signal != nullptr && !lock_cancellation_signal(*signal)) return DecisionServiceCode::Failed;
  }
  for (RunCancellationSignal* signal : signals) {
    if (signal != nullptr && signal->cancelled()) return DecisionServiceCode::Cancelled;
  }
  return std::nullopt;
}

// Used when the service refused the call without doing the work. The attempt count and the status
// stay, as the request was still made.
void clear_decision_reservation(DecisionServiceResults& results) {
  results.reserved_input_units = 0;
  results.reserved_output_units = 0;
  results.reserved_cost = 0;
}

// Looks at the head before any of the body is read. The declared length is only a first check, as
// read_bounded_body applies the same bound to the bytes that arrive.
bool decision_service_head_readable(std::span<const http::ResponseField> headers) {
  return response_headers_within_limit(headers) && identity_encoding(headers) && is_json_content_type(headers) &&
         content_length_within(headers, kMaxDecisionServiceAnswerBytes);
}

}  // namespace

std::expected<std::string, DecisionServiceCode> prepare_decision_service_body(
    const decision::DecisionRequest& request, const core::work::runtime::WorkExecutionLimits& limits) {
  auto body = decision::write_decision_request(request);
  if (!body) return std::unexpected(DecisionServiceCode::Unwritable);
  // The first operand is widened so that the addition is done in 64 bits.
  constexpr std::uint64_t kCallTokens = std::uint64_t{kDecisionServiceInputUnits} + kDecisionServiceOutputUnits;
  // The limits must cover the full reservation, not the likely use, because
  // attempt_decision_service books that amount before it sends.
  if (!core::work::runtime::check_execution_limits(limits) || limits.model_tokens < kCallTokens ||
      limits.cost_micro_usd < kDecisionServiceReservedCost) {
    return std::unexpected(DecisionServiceCode::OverLimits);
  }
  return std::move(*body);
}

// The service, request, record and results are held by reference across the suspensions, so the
// caller must keep them alive until the attempt has ended.
asio::awaitable<DecisionServiceAttempt> attempt_decision_service(const DecisionServiceClient& service,
                                                                 RunCancellationSignal* call_cancellation,
                                                                 const decision::DecisionRequest& request,
                                                                 std::string body, DecisionServiceCallRecord& record,
                                                                 DecisionServiceResults& results) {
  DecisionServiceAttempt attempt;
  // Moves the attempt out, so it must be the last step on its path, and anything else the caller
  // needs, such as refused_head, has to be set before.
  const auto fail = [&attempt](DecisionServiceCode code) {
    attempt.outcome = std::unexpected(code);
    return std::move(attempt);
  };
  if (!service.key) co_return fail(DecisionServiceCode::Unauthorized);
  auto post = bearer_json_post(service.endpoint, service.key->view(), std::move(body));
  if (!post) co_return fail(DecisionServiceCode::Unauthorized);
  // The last look at cancellation before the request goes out. It stands before the record and
  // results are touched, so a stopped call counts as no attempt and reserves nothing.
  if (auto stopped = decision_service_stopped(call_cancellation, service.cancellation.get())) co_return fail(*stopped);
  if (!service.client) co_return fail(DecisionServiceCode::Failed);

  // Set before the send, since from here on the service may have received the request even if no
  // answer comes back.
  record.in_flight.store(true, std::memory_order_release);
  results.attempts = static_cast<std::uint8_t>(results.attempts.value_or(0) + 1);
  // The highest possible use is booked first. Every failure below that neither clears nor replaces
  // it leaves it standing, so unknown use is counted in full and not as zero.
  results.reserved_input_units = kDecisionServiceInputUnits;
  results.reserved_output_units = kDecisionServiceOutputUnits;
  results.reserved_cost = kDecisionServiceReservedCost;

  auto sent = co_await service.client->send(std::move(*post));
  if (!sent) co_return fail(DecisionServiceCode::Failed);
  http::Response& response = *sent;
  const int status = response.status();
  results.status = static_cast<std::uint16_t>(status);
  switch (status) {
    case 200: break;
    case 401:
    case 422:
      // The service turned the request down, so nothing is owed and the call is marked finished.
      clear_decision_reservation(results);
      record.finished.store(true, std::memory_order_release);
      co_return fail(status == 401 ? DecisionServiceCode::Unauthorized : DecisionServiceCode::Unwritable);
    case 429:
    case 529:
      clear_decision_reservation(results);
      record.finished.store(true, std::memory_order_release);
      // The headers are kept because the response ends with this coroutine, while a Retry-After
      // among them is needed to work out the wait.
      attempt.refused_head = response.headers();
      co_return fail(status == 429 ? DecisionServiceCode::RateLimited : DecisionServiceCode::Overloaded);
    // For any other status it is unknown whether work was done, so the reservation stays and the
    // record is not marked finished.
    default: co_return fail(DecisionServiceCode::Failed);
  }

  if (!decision_service_head_readable(response.headers())) co_return fail(DecisionServiceCode::Unreadable);
  auto answer = co_await read_bounded_body(response, kMaxDecisionServiceAnswerBytes);
  if (!answer) {
    co_return fail(answer.error().too_large ? DecisionServiceCode::OverLimits : DecisionServiceCode::Failed);
  }
  auto reading = decision::read_service_response(request, *answer);
  if (!reading) co_return fail(DecisionServiceCode::Unreadable);
  // More use than was reserved is a failure even though the answer could be read, and the
  // reservation is left as it was.
  if (reading->input_tokens > kDecisionServiceInputUnits || reading->output_tokens > kDecisionServiceOutputUnits) {
    co_return fail(DecisionServiceCode::OverLimits);
  }
  record.finished.store(true, std::memory_order_release);
  // The reported use now replaces the reservation; the cost follows from the input tokens alone.
  // The reading is moved into the outcome last, after its counts have been taken.
  results.reserved_input_units = reading->input_tokens;
  results.reserved_output_units = reading->output_tokens;
  results.reserved_cost = decision_service_cost(reading->input_tokens);
  results.reported_input_units = reading->input_tokens;
  attempt.outcome = std::move(*reading);
  co_return std::move(attempt);
}

}  // namespace decision_service_detail

template asio::awaitable<DecisionServiceOutcome> call_decision_service<asio::steady_timer>(
    DecisionServiceCall<std::chrono::steady_clock>);

// ---- Search-source relevance ---------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kRelevanceKeyPrefix = "source_";

// "source_12" gives 12 and "source_0" gives 0, as a lone zero is no leading zero. In "source_12x"
// the parser stops at the x, so the end check refuses it.
std::optional<std::uint16_t> relevance_source_number(std::string_view key) {
  if (!key.starts_with(kRelevanceKeyPrefix)) return std::nullopt;
  const std::string_view digits = key.substr(kRelevanceKeyPrefix.size());
  // One spelling per number: "source_01" would name the source of "source_1" a second time.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || number > kMaxSourceNumber) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

struct RelevanceScoredSource {
  std::uint16_t number = 0;
  double score = 0;
};

}  // namespace

// None covers both a question that was not answered and an answer of another kind, so callers
// can't mistake either for a score of 0.
std::optional<double> decision_score(const decision::QuestionOutcome& outcome) {
  const auto* answered = std::get_if<decision::AnsweredOutcome>(&outcome);
  if (answered == nullptr) return std::nullopt;
  const auto* proposition = std::get_if<decision::NoulAnswer>(&answered->answer);
  if (proposition == nullptr) return std::nullopt;
  return proposition->noul;
}

// An empty list is a success and means that no source scored high enough; failures come back as an
// error.
asio::awaitable<std::expected<std::vector<std::uint16_t>, SourceRelevanceFailure>> read_source_relevance(
    SourceRelevanceDecisions& decisions) {
  auto question = decisions.judge_search_source();
  if (!question) co_return std::unexpected(SourceRelevanceFailure::DecisionFailed);
  // The keys are read before anything is spent on a decision whose answer could not be read.
  std::vector<std::uint16_t> numbers;
  numbers.reserve(question->keys.size());
  for (const std::string& key : question->keys) {
    const auto number = relevance_source_number(key);
    if (!number) co_return std::unexpected(SourceRelevanceFailure::UnreadableKey);
    numbers.push_back(*number);
  }
  auto answer = co_await decisions.call_decision_model(question->request);
  if (!answer) co_return std::unexpected(SourceRelevanceFailure::DecisionFailed);

  std::vector<RelevanceScoredSource> relevant;
  for (std::size_t i = 0; i < question->keys.size(); ++i) {
    const auto found = answer->find(question->keys[i]);
    if (found == answer->end()) continue;
    const auto score = decision_score(found->second);
    // Strictly above one half, so a score of exactly 0.5 is left out. numbers[i] belongs to
    // keys[i] because the loop above added one number per key or gave up.
    if (score && *score > 0.5) relevant.push_back(RelevanceScoredSource{numbers[i], *score});
  }
  // Equal scores fall back to the lower number, which makes the order repeatable: 4 at 0.9, 2 at
  // 0.7 and 1 at 0.9 come out as 1, 4, 2.
  std::sort(relevant.begin(), relevant.end(), [](const RelevanceScoredSource& a, const RelevanceScoredSource& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.number < b.number;
  });
  std::vector<std::uint16_t> ordered;
  ordered.reserve(relevant.size());
  for (const RelevanceScoredSource& source : relevant) ordered.push_back(source.number);
  co_return ordered;
}

}  // namespace nomvel::agentic::provider_transport
