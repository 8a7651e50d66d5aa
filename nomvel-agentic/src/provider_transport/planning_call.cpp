/*
 * Runs a planning call as two HTTP exchanges: a token count first, then the answer request, sent
 * only when the count fits the route, its cost limit and the run ceiling. Both go through the same
 * bounded post, and the answer is then checked against the counted tokens, the offer and the
 * output shape. An answer that fails is summarised for the diagnostic and charged at the worst
 * case worked out from the count. The remaining functions stand apart from that path: limits for a
 * lead call, a scan of JSON strings for key blocks, a model label and an event tally.
 */
#include "nomvel/agentic/provider_transport/planning_call.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::provider_transport {

namespace planning {

// Spelled out: a neighbouring source of the component may name nlohmann's value `json` in a batch with this one.
namespace planning_json = ::nomvel::json;

// The declaration is built on the first use and shared by later reads. Unknown keys are ignored,
// so members added to the service's reply don't make it unreadable.
NOMVEL_JSON_TYPE(Response) {
  static const auto& decl =
      planning_json::record<Response>("nomvel_agentic::provider_transport::planning", "Response")
          .field("object", &Response::object, planning_json::required)
          .field("status", &Response::status, planning_json::required)
          .field("model", &Response::model, planning_json::required)
          .field("service_tier", &Response::service_tier, planning_json::null_when_none)
          .field("error", &Response::error, planning_json::null_when_none)
          .field("incomplete_details", &Response::incomplete_details, planning_json::null_when_none)
          .field("output", &Response::output, planning_json::required)
          .field("usage", &Response::usage, planning_json::required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// The check and the summary both parse through here, so they agree on which answers are readable.
// The parse error is flattened to text.
std::expected<Response, std::string> read_planning_response(std::string_view answer) {
  auto read = planning_json::read<Response>(answer, planning_json::persisted);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace planning

namespace {

std::string_view planning_left_trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // The npos case needs its own branch, since substr would throw on it. Blank text gives an empty
  // view.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// A commentary message of one text part that is no JSON object is the model thinking aloud, not its answer.
bool is_planning_commentary(const wires::DecisionMessage& message) {
  if (message.phase != "commentary" || message.content.size() != 1) return false;
  const auto* text = std::get_if<wires::DecisionText>(&message.content.front());
  if (text == nullptr) return false;
  const std::string_view body = planning_left_trimmed(text->text);
  // Blank text counts as commentary too. Text such as two spaces followed by an opening brace does
  // not, so a JSON answer sent under the commentary phase is still taken as the answer.
  return body.empty() || body.front() != '{';
}

// Prices the call as if the model used its whole output allowance: 1000 input tokens with a cap of
// 500 are costed as 1000 in and 500 out, however short the answer. Returns nothing when the sum
// overflows, which callers treat as over the limit.
std::optional<std::uint64_t> planning_conservative_charge(const LimitedRoute& route, std::uint64_t input_tokens) {
  const agent_protocol::CallCost cost = agent_protocol::worst_case_call_cost(route.route, input_tokens,
                                                                             route.max_output_tokens);
  if (!cost.no_overflow) return std::nullopt;
  return cost.cost;
}

// Needs route.route.offer to be set. The reported input may not exceed the earlier count: with
// 1200 counted, 1200 passes and 1201 fails. The total must match exactly, so 1200 in and 300 out
// must be reported as 1500.
bool planning_usage_consistent(const search::Usage& usage, const LimitedRoute& route, std::uint32_t counted) {
  const std::uint64_t input = usage.input_tokens;
  const std::uint64_t output = usage.output_tokens;
  const agent_protocol::OfferWindow& window = route.route.offer->window;
  if (input == 0 || input < window.minimum_input_tokens || input > counted || input > window.maximum_input_tokens) {
    return false;
  }
  if (output > route.max_output_tokens) return false;
  if (input + output != usage.total_tokens) return false;
  // Widened to 64 bits before adding, so two large 32-bit counts can't wrap round and slip under
  // the input.
  const std::uint64_t cached =
      std::uint64_t{usage.input_tokens_details.cached_tokens} + usage.input_tokens_details.cache_write_tokens;
  if (cached > input) return false;
  return usage.output_tokens_details.reasoning_tokens <= output;
}

}  // namespace

// An inactive ceiling refuses nothing. Reaching the ceiling exactly is allowed: with 10000 tokens
// left and an output cap of 4000, an input of 6000 passes and 6001 is refused. A cost that
// overflows is refused as well.
bool run_ceiling_refuses(const RunCeiling& ceiling, std::uint64_t input_tokens, const LimitedRoute& route) {
  if (!ceiling.active) return false;
  if (input_tokens + route.max_output_tokens > ceiling.tokens) return true;
  const auto charge = planning_conservative_charge(route, input_tokens);
  return !charge || *charge > ceiling.cost;
}

// Posts one body and reads a bounded answer. The failure value is filled in as the exchange
// proceeds, so what it holds shows how far it got: no status means no response arrived, and
// answer_bytes is set only when reading the body failed.
asio::awaitable<std::expected<PlanningExchange, PlanningExchangeFailure>> post_planning_request(
    const url::Url& url, std::shared_ptr<http::HttpClient> client, SharedProviderKey key, std::string body,
    std::size_t answer_limit) {
  PlanningExchangeFailure failure;
  if (!key || !client) co_return std::unexpected(failure);
  auto request = bearer_json_post(url, key->view(), std::move(body));
  // Gives up this coroutine's hold on the key before the wait for the network, as the request has
  // already been built from it.
  key.reset();
  if (!request) co_return std::unexpected(failure);
  auto sent = co_await client->send(std::move(*request));
  if (!sent) co_return std::unexpected(failure);
  http::Response& response = *sent;
  failure.status = response.status();
  const auto& headers = response.headers();
  // Status and headers are judged before any of the body is read. A refusal here leaves too_large
  // unset, which keeps it apart from the size failures below.
  if (response.status() != 200 || !response_headers_within_limit(headers) || !identity_encoding(headers) ||
      !is_json_content_type(headers)) {
    co_return std::unexpected(failure);
  }
  if (!content_length_within(headers, answer_limit)) {
    failure.too_large = true;
    co_return std::unexpected(failure);
  }
  // The limit is applied again while reading, because the length header only states what the
  // sender says it will send.
  auto answer = co_await read_bounded_body(response, answer_limit);
  if (!answer) {
    failure.answer_bytes = answer.error().bytes;
    failure.too_large = answer.error().too_large;
    co_return std::unexpected(failure);
  }
  co_return PlanningExchange{response.status(), std::move(*answer)};
}

// Works from cheap checks to detailed ones and stops at the first that fails. Text and token
// counts are written only after the last check that can fail, so a failed reading carries just its
// check.
PlanningAnswerReading check_planning_answer(std::string_view answer, const LimitedRoute& route,
                                            std::uint32_t counted_tokens) {
  PlanningAnswerReading reading;
  const auto fail = [&reading](PlanningCheck check) {
    reading.check = check;
    return reading;
  };
  if (answer.size() > kMaxPlanningAnswerBytes) return fail(PlanningCheck::TooLarge);
  auto read = planning::read_planning_response(answer);
  if (!read) return fail(PlanningCheck::NotAResponse);
  const planning::Response& response = *read;
  // Everything below dereferences the offer, including the usage check, so a route without one has
  // to stop here.
  if (!route.route.offer) return fail(PlanningCheck::ModelNotAccepted);
  if (response.object != "response" || response.status != "completed" || response.error ||
      response.incomplete_details) {
    return fail(PlanningCheck::NotCompleted);
  }
  const agent_protocol::ModelOffer& offer = *route.route.offer;
  // A reply that names no tier is matched as if it had reported the offer's own.
  const std::string_view tier =
      response.service_tier ? std::string_view(*response.service_tier) : service_tier_word(offer.service_tier);
  if (!agent_protocol::route_accepts_reported_model(offer, response.model, tier, std::nullopt)) {
    return fail(PlanningCheck::ModelNotAccepted);
  }
  if (response.output.size() > kMaxPlanningOutputItems) return fail(PlanningCheck::TooManyItems);
  if (!planning_usage_consistent(response.usage, route, counted_tokens)) return fail(PlanningCheck::Usage);
  // Uses the reported token counts, unlike the charge taken before sending, which assumes the full
  // output cap.
  const agent_protocol::CallCost cost =
      agent_protocol::worst_case_call_cost(route.route, response.usage.input_tokens, response.usage.output_tokens);
  if (!cost.no_overflow || cost.cost > route.max_cost) return fail(PlanningCheck::Cost);

  const wires::DecisionMessage* answered = nullptr;
  for (const wires::DecisionOutput& item : response.output) {
    // The answer has to be the last item. Reasoning, commentary, answer passes; answer followed by
    // reasoning is malformed, as is a second answer.
    if (answered != nullptr) return fail(PlanningCheck::MalformedItem);
    const auto* message = std::get_if<wires::DecisionMessage>(&item);
    if (message == nullptr) continue;  // reasoning
    if (message->role != "assistant" || message->status != "completed" || message->content.size() != 1) {
      return fail(PlanningCheck::MalformedItem);
    }
    if (is_planning_commentary(*message)) continue;
    answered = message;
  }
  if (answered == nullptr) return fail(PlanningCheck::NoText);
  // A refusal part instead of text still passes the check; reading.text then keeps its initial
  // value.
  if (const auto* text = std::get_if<wires::DecisionText>(&answered->content.front())) {
    if (text->text.size() > kMaxPlanningAnswerTextBytes) return fail(PlanningCheck::TextTooLong);
    reading.text = text->text;
  }
  reading.check = PlanningCheck::Passed;
  reading.input_tokens = response.usage.input_tokens;
  reading.output_tokens = response.usage.output_tokens;
  return reading;
}

// Counts what an answer contains without judging it, for use when check_planning_answer has turned
// it down. Gives nothing for an answer that is too large or can't be parsed.
std::optional<PlanningAnswerSummary> summarize_planning_answer(std::string_view answer) {
  if (answer.size() > kMaxPlanningAnswerBytes) return std::nullopt;
  auto read = planning::read_planning_response(answer);
  if (!read) return std::nullopt;
  PlanningAnswerSummary summary;
  summary.output_items = static_cast<std::uint32_t>(read->output.size());
  for (const wires::DecisionOutput& item : read->output) {
    const auto* message = std::get_if<wires::DecisionMessage>(&item);
    if (message == nullptr) {
      ++summary.reasoning_items;
      continue;
    }
    ++summary.messages;
    for (const wires::DecisionContent& part : message->content) {
      if (const auto* text = std::get_if<wires::DecisionText>(&part)) {
        ++summary.text_parts;
        summary.text_bytes += text->text.size();
      } else {
        ++summary.refusal_parts;
      }
    }
  }
  summary.input_tokens = read->usage.input_tokens;
  summary.output_tokens = read->usage.output_tokens;
  return summary;
}

// Every refusal before in_flight is set returns without a charge and with the record's flags
// untouched. After that point the outcome is either the accepted answer or a charge.
asio::awaitable<PlanningOutcome> run_planning_call(PlanningCallContext context, std::string body,
                                                   std::optional<std::string> count_body) {
  PlanningOutcome outcome;
  const auto refuse = [&outcome](PlanningCode code) {
    outcome.code = code;
    return outcome;
  };
  if (!context.route.route.offer || !context.record || !context.diagnostic) {
    co_return refuse(PlanningCode::OutsideLimits);
  }
  // Without a separate count body, the body is copied rather than moved, because the second post
  // still needs it. The key is likewise shared here and moved only into the last post.
  auto counted_exchange = co_await post_planning_request(context.token_count, context.client, context.key,
                                                         count_body ? std::move(*count_body) : body,
                                                         kMaxPlanningCountAnswerBytes);
  if (!counted_exchange) co_return refuse(PlanningCode::CountFailed);
  const auto counted = read_input_token_count(counted_exchange->body);
  if (!counted) co_return refuse(PlanningCode::CountUnreadable);
  const std::uint32_t tokens = *counted;
  const LimitedRoute& route = context.route;
  // Reported before the limits are checked, so the listener also hears of a count that is about to
  // be refused.
  if (context.progress && context.progress->counted) {
    context.progress->counted(PlanningCounted{tokens, route.max_input_tokens}, context.progress->argument);
  }
  const agent_protocol::OfferWindow& window = route.route.offer->window;
  const auto charge = planning_conservative_charge(route, tokens);
  if (tokens == 0 || tokens > route.max_input_tokens || tokens < window.minimum_input_tokens ||
      tokens > window.maximum_input_tokens || !charge || *charge > route.max_cost ||
      run_ceiling_refuses(context.ceiling, tokens, route)) {
    co_return refuse(PlanningCode::OutsideLimits);
  }
  // Last chance to stop before the answer request goes out: the signal is looked at after the
  // count returns, so a cancellation made during the count is seen. A signal that can't be locked
  // ends the call as CountFailed.
  if (context.cancellation) {
    if (!lock_cancellation_signal(*context.cancellation)) co_return refuse(PlanningCode::CountFailed);
    if (context.cancellation->cancelled()) co_return refuse(PlanningCode::Cancelled);
  }

  // Set before the post, so an observer can tell a call that may have reached the service from one
  // that was refused locally.
  context.record->in_flight.store(true, std::memory_order_release);
  const auto started = std::chrono::steady_clock::now();
  auto answered = co_await post_planning_request(context.responses, context.client, std::move(context.key),
                                                 std::move(body), kMaxPlanningAnswerBytes);
  std::optional<PlanningAnswerReading> reading;
  if (answered) {
    // A transport failure other than an oversized body leaves the diagnostic as the caller set it.
    reading = check_planning_answer(answered->body, route, tokens);
    context.diagnostic->check = reading->check;
    context.diagnostic->summary = reading->check == PlanningCheck::Passed
                                      ? std::nullopt
                                      : summarize_planning_answer(answered->body);
  } else if (answered.error().too_large) {
    // Refused while it was read: the answer's own check, with nothing to summarise.
    context.diagnostic->check = PlanningCheck::TooLarge;
    context.diagnostic->summary.reset();
  }
  const bool accepted = reading && reading->check == PlanningCheck::Passed;
  if (context.progress && context.progress->answered) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               started);
    PlanningAnswered told;
    told.accepted = accepted;
    told.status = answered ? std::optional<int>(answered->status) : answered.error().status;
    told.answer_bytes = answered ? answered->body.size() : answered.error().answer_bytes;
    told.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
    context.progress->answered(told, context.progress->argument);
  }
  if (accepted) {
    outcome.code = PlanningCode::Read;
    outcome.answer = std::move(reading->text);
    outcome.input_tokens = reading->input_tokens;
    outcome.output_tokens = reading->output_tokens;
  } else if (charge) {
    // The failed call is charged the worst case derived from the counted input, not the usage the
    // answer may have reported.
    outcome.code = PlanningCode::Failed;
    outcome.charge = *charge;
  } else {
    outcome.code = PlanningCode::Uncharged;
  }
  // Stored last with release order, so a reader that loads it with acquire and sees true also sees
  // the diagnostic written above.
  context.record->finished.store(true, std::memory_order_release);
  co_return outcome;
}

bool value_contains_private_key_block(const nlohmann::json& value) {
  // An explicit stack: a value as deep as a model can nest one never runs the scan out of stack.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* next = pending.back();
    pending.pop_back();
    if (next->is_string()) {
      if (core::contains_private_key_block(next->get_ref<const std::string&>())) return true;
    } else if (next->is_array() || next->is_object()) {
      for (const auto& member : *next) pending.push_back(&member);
    }
  }
  return false;
}

// Checks that a route and its limits fit a lead call and bundles them. One failed condition
// refuses the whole set: both maximums must be at least 1, and an output limit of 8192 fits while
// 8193 does not.
std::expected<LimitedRoute, LeadLimitsRefusal> validate_lead_call_limits(agent_protocol::ModelRoute route,
                                                                         std::uint32_t max_input_tokens,
                                                                         std::uint64_t max_cost) {
  constexpr std::uint32_t kLeadCallMaxOutputTokens = 8'192;
  constexpr std::uint64_t kLeadCallCostBound = 1'000'000;
  const bool fits = route.offer && route.offer->wire_family == agent_protocol::WireFamily::Responses &&
                    route.offer->service_tier == agent_protocol::ServiceTier::Default &&
                    route.output_token_limit <= kLeadCallMaxOutputTokens && max_input_tokens >= 1 &&
                    max_input_tokens <= kLeadCallMaxInputTokens && max_cost >= 1 && max_cost <= kLeadCallCostBound;
  if (!fits) {
    route.offer.reset();
    return std::unexpected(LeadLimitsRefusal::Released);
  }
  LimitedRoute limited;
  // Read from the route before it is moved into the result below.
  limited.max_output_tokens = route.output_token_limit;
  limited.max_input_tokens = max_input_tokens;
  limited.max_cost = max_cost;
  limited.route = std::move(route);
  return limited;
}

// Ids outside the list share one fixed label, so the set of labels stays small. A listed id is
// returned as a view of the route's own field and is valid no longer than the characters behind
// it.
std::string_view openai_model_label(const agent_protocol::ModelRoute& route) {
  if (route.offer) {
    const std::string_view id = route.offer->model_id;
    if (id == "gpt-5.6-terra" || id == "gpt-5.6-luna" || id == "gpt-6-luna") return id;
  }
  return "unlisted_openai";
}

// Each counter is compared with its maximum before it is raised, so none wraps. A kind above 3 has
// no slot in by_kind and is reported as recorded without touching the tally.
TallyCode tally_kind_event(KindTally& tally, std::uint64_t units, std::uint8_t kind) {
  if (kind > 3) return TallyCode::Recorded;
  if (tally.events == std::numeric_limits<std::uint32_t>::max()) return TallyCode::Overflow;
  ++tally.events;
  if (units > std::numeric_limits<std::uint64_t>::max() - tally.units) return TallyCode::Overflow;
  tally.units += units;
  if (tally.by_kind[kind] == std::numeric_limits<std::uint32_t>::max()) return TallyCode::Overflow;
  ++tally.by_kind[kind];
  return TallyCode::Recorded;
}

}  // namespace nomvel::agentic::provider_transport
