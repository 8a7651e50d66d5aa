/*
 * Runs a web search through a model and reports the outcome together with the usage to charge. A
 * search is checked, turned into a request body with a reservation, compared with the limits and
 * registered, then raced against a deadline and the context's stop signal before it is settled. An
 * estimate goes through the same preparation, so both derive the reservation in the same way. The
 * judging methods take a separate path to the decision operations, which may be absent.
 */
#include "nomvel/agentic/provider_transport/public_search.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using Accounting = core::work::runtime::WorkUsageAccounting;
using std::chrono::steady_clock;

// The two belong together: the reservation is computed from the size of this body, so changing the
// body afterwards would make it stale.
struct PublicPrepared {
  std::string body;
  WorkUsage reservation;
};

// A valid request naming the fixed model.
std::expected<void, WorkRefusal> check_public_request(const PublicSearchServices& services,
                                                      const WorkPublicSearchScope& request) {
  if (const auto check = core::work::search::check_search_request_text(request); !check) {
    return std::unexpected(check.refusal());
  }
  // The offer is tested before its model is read. settle_public_answer later dereferences the
  // offer without a test and relies on this check having passed.
  if (!services.route.offer || request.provider != WorkSearchProvider::OpenAi ||
      request.model != services.route.offer->model_id) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  return {};
}

// The request, its body and its reservation, before the limits are compared.
std::expected<PublicPrepared, WorkRefusal> prepare_public_search(const PublicSearchServices& services,
                                                           const WorkPublicSearchScope& request,
                                                           std::span<const SearchContextItem> context) {
  if (auto checked = check_public_request(services, request); !checked) return std::unexpected(checked.error());
  auto body = services.helpers->run_model_web_search(services.route, request.query, context);
  if (!body) return std::unexpected(body.error());
  if (body->size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(WorkRefusal::Capacity);
  const auto estimate = services.helpers->estimate_model_search_cost(services.route, body->size());
  if (!estimate) return std::unexpected(estimate.error());
  return PublicPrepared{std::move(*body),
                  {estimate->tokens, estimate->cost_micro_usd, 1, Accounting::ConservativeReservation}};
}

// Where the call ended: it never started or its key was refused (nothing spent), or it went out and came to the
// exchange's end.
struct CallNotStarted {};
using PublicCallResult = std::variant<CallNotStarted, ModelSearchExchange>;

// Owns its share of the services, so they stay alive while the coroutine is suspended. The key is
// fetched first, and without one nothing is sent.
asio::awaitable<PublicCallResult> send_public_search(std::shared_ptr<const PublicSearchServices> services,
                                                     std::string body) {
  auto key = co_await services->key->key();
  if (!key) co_return CallNotStarted{};
  ModelSearchExchange exchange = co_await post_model_search_request(
      services->transport, std::move(*key), std::move(body), services->route, services->helpers);
  if (!exchange.sent) co_return CallNotStarted{};
  // The key source is told of the refusal, and the call counts as not started, so public_search
  // refuses it rather than charging the reservation.
  if (exchange.status == 401 || exchange.status == 403) {
    services->key->refused();
    co_return CallNotStarted{};
  }
  co_return exchange;
}

// Caps the reported figures at the reservation. With 1000 tokens and 500 micro-USD reserved, a
// report of 1200 and 300 is charged as 1000 and 300.
WorkUsage spent_within(std::uint32_t tokens, std::uint32_t cost, const WorkUsage& reservation) {
  return {std::min(tokens, reservation.model_tokens), std::min(cost, reservation.cost_micro_usd), 1,
          Accounting::Exact};
}

// Without a reading, or with one of neither handled type, the real cost is unknown and the whole
// reservation is charged with no record. A reading without an answer charges its own figures,
// again with no record. An answer charges its figures and adds the evidence record; its text is
// moved out, so the exchange can't be settled twice.
SearchOutcome settle_public_answer(const PublicSearchServices& services, const WorkUsage& reservation,
                                   ModelSearchExchange& exchange) {
  const SearchOutcome charged_whole = SearchPerformed{reservation, std::nullopt};
  if (!exchange.reading) return charged_whole;
  ModelSearchReading& reading = *exchange.reading;
  if (const auto* none = std::get_if<ModelSearchNoAnswer>(&reading)) {
    return SearchPerformed{spent_within(none->total_tokens, none->cost_micro_usd, reservation), std::nullopt};
  }
  auto* read = std::get_if<ModelSearchAnswer>(&reading);
  if (!read) return charged_whole;
  WorkProviderSearchEvidenceV1 record;
  record.provider = WorkSearchProvider::OpenAi;
  record.model = services.route.offer->model_id;
  record.response_model = read->model;
  record.response_id = read->response_id;
  record.search_call_id = read->search_call_id;
  record.citations = record_citations(read->citations);
  record.answer = std::move(read->text);
  record.actual_input_tokens = read->input_tokens;
  record.actual_output_tokens = read->output_tokens;
  return SearchPerformed{spent_within(read->total_tokens, read->cost_micro_usd, reservation),
                         checked_record(std::move(record))};
}

// Lays the ULID's two 64-bit halves out as 16 bytes, most significant first: hi fills bytes 0 to 7
// and lo bytes 8 to 15. For i = 0 the shift is 56, the top byte, and for i = 7 it is 0.
AgentCallIdentity new_call_identity() {
  const core::Ulid id = core::new_ulid();
  AgentCallIdentity identity;
  for (int i = 0; i < 8; ++i) {
    identity.call_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    identity.call_id[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return identity;
}

asio::awaitable<SearchOutcome> public_search(std::shared_ptr<const PublicSearchServices> services,
                                             WorkPublicSearchScope request, std::vector<SearchContextItem> context,
                                             WorkExecutionLimits limits) {
  // Checked ahead of the limits, so a bad request is reported as such even when the limits are bad
  // too. Preparation repeats the check because estimate enters there directly.
  if (auto checked = check_public_request(*services, request); !checked) co_return refused(checked.error());
  if (const auto check = core::work::runtime::check_execution_limits(limits); !check) co_return refused(check);
  auto prepared = prepare_public_search(*services, request, context);
  if (!prepared) co_return refused(prepared.error());
  const WorkUsage reservation = prepared->reservation;
  if (!usage_within_limits(reservation, limits)) co_return refused(WorkRefusal::Capacity);

  AgentProviderTransport& transport = *services->transport;
  auto registration = register_agent_call(transport, new_call_identity());
  if (!registration) co_return refused(WorkRefusal::Unavailable);
  RunCancellationSignal& context_signal = transport.registry->context_signal();
  // A context that has already stopped gives a refusal here, since nothing has gone out yet. A
  // stop during the race gives SearchCancelled instead.
  if (!lock_cancellation_signal(context_signal) || context_signal.cancelled()) {
    co_return refused(WorkRefusal::Unavailable);
  }

  // The shorter limit wins: 30 seconds in the request and 20 in the transport give a deadline 20
  // seconds after the start. The steady clock keeps changes of the system time from moving it.
  const auto limit = std::min<steady_clock::duration>(std::chrono::seconds(limits.timeout_seconds),
                                                      transport.timeouts.total);
  const auto started = steady_clock::now();
  // The context's stop is the only cancellation of this call: the run's reaches it through the context.
  RunCancellationSignal never_run;
  auto raced = co_await race_call<PublicCallResult>(never_run, context_signal, nullptr, started + limit,
                                                    send_public_search(services, std::move(prepared->body)));
  // Reported before the result is looked at, so calls that timed out or were cancelled are
  // observed too. The refusals above return without reaching it.
  if (services->call_observer) {
    services->call_observer(std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started));
  }
  if (!raced) {
    // At the deadline the request may already have gone out with its cost unknown, so the full
    // reservation is charged.
    if (raced.error() == CallRaceStop::DeadlinePassed) co_return SearchPerformed{reservation, std::nullopt};
    co_return SearchCancelled{};
  }
  auto* exchange = std::get_if<ModelSearchExchange>(&*raced);
  if (!exchange) co_return refused(WorkRefusal::Unavailable);
  co_return settle_public_answer(*services, reservation, *exchange);
}

// Gives no judgement when there are no decision operations. Both the operations and the callable
// are held by value in the coroutine frame, so the request and records captured in the callable
// stay valid until the awaited call ends.
template <class T, class Call>
asio::awaitable<std::optional<T>> judged(std::shared_ptr<SearchDecisionOperations> decisions, Call call) {
  if (!decisions) co_return std::nullopt;
  co_return co_await call(*decisions);
}

}  // namespace

// Enforces just the item count. A body that doesn't parse, isn't an object or has no output array
// passes, and so does one with exactly the maximum number of items.
std::expected<void, std::string_view> check_responses_output_items(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  const auto output = json.find("output");
  if (output != json.end() && output->is_array() && output->size() > kMaxResponsesOutputItems) {
    return std::unexpected(kOutputItemLimitExceeded);
  }
  return {};
}

SearchBackendIdentity PublicSearchBackend::identity() const {
  return {WorkSearchProvider::OpenAi, services_->route.offer ? services_->route.offer->model_id : ""};
}

// Sends nothing and compares no limits, so a returned estimate can still be refused by a search
// with tight limits. The reason for a failed preparation is dropped.
std::optional<WorkUsage> PublicSearchBackend::estimate(const WorkPublicSearchScope& request,
                                                       std::span<const SearchContextItem> context) const {
  auto prepared = prepare_public_search(*services_, request, context);
  if (!prepared) return std::nullopt;
  return prepared->reservation;
}

// The arguments are moved into the callable, which judged keeps while the operation runs. The two
// methods below work the same way.
asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> PublicSearchBackend::judge_sources(
    WorkPublicSearchScope request, WorkProviderSearchEvidenceV1 record) {
  return judged<core::work::search::WorkPublicSearchRanking>(
      services_->decisions, [request = std::move(request), record = std::move(record)](SearchDecisionOperations& d) {
        return d.judge_sources(request, record);
      });
}

asio::awaitable<std::optional<SearchJudgement>> PublicSearchBackend::judge_same_request(
    WorkPublicSearchScope request, WorkPublicSearchScope earlier, WorkProviderSearchEvidenceV1 earlier_record) {
  return judged<SearchJudgement>(
      services_->decisions,
      [request = std::move(request), earlier = std::move(earlier), earlier_record = std::move(earlier_record)](
          SearchDecisionOperations& d) { return d.judge_same_request(request, earlier, earlier_record); });
}

asio::awaitable<std::optional<SearchJudgement>> PublicSearchBackend::judge_answered(
    WorkPublicSearchScope request, WorkProviderSearchEvidenceV1 record) {
  return judged<SearchJudgement>(
      services_->decisions, [request = std::move(request), record = std::move(record)](SearchDecisionOperations& d) {
        return d.judge_answered(request, record);
      });
}

// Hands the coroutine its own share of the services, so a running search doesn't depend on this
// backend staying alive.
asio::awaitable<SearchOutcome> PublicSearchBackend::search_with_context(WorkPublicSearchScope request,
                                                                        std::vector<SearchContextItem> context,
                                                                        WorkExecutionLimits limits) {
  return public_search(services_, std::move(request), std::move(context), limits);
}

}  // namespace nomvel::agentic::provider_transport
