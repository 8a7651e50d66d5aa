/*
 * Runs a web search as a model turn with the provider's built-in search switched on, and accounts
 * for its tokens and cost. prepare_native_search validates the request and computes a worst-case
 * reservation, shared by estimate and native_search so that both reach the same figure.
 * native_search compares it with the limits, races the turn against a deadline while a
 * NativeSearchCollector gathers the stream, and settles the result. Settled usage never exceeds
 * the reservation, and a turn whose real usage is unknown is charged the reservation in full.
 */
#include "nomvel/agentic/provider_transport/native_search.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using u128 = unsigned __int128;
using Accounting = core::work::runtime::WorkUsageAccounting;
using Kind = LeadModelFailureKind;
namespace utf8 = core::utf8;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// A compatible endpoint whose prices are given and all zero pays nothing, not even the search fee.
bool free_compatible(const std::optional<WebSearchRoutePrices>& prices) {
  // Missing prices do not count as free; such a client is charged the default price and the search
  // fee.
  return prices && prices->compatible_endpoint && prices->price.input == 0 && prices->price.cached_input == 0 &&
         prices->price.output == 0;
}

bool free_compatible(const LeadProviderClient& client) { return free_compatible(web_search_route_prices(client)); }

core::work::model::WorkModelPrice search_price(const LeadProviderClient& client) {
  return client.price.value_or(kDefaultNativeSearchPrice);
}

// Rounds up to a whole micro-dollar: 1500 tokens at 250000 per million cost exactly 375, and a
// single token costs 1 rather than 0.25. The product is formed in 128 bits because two 64-bit
// factors can overflow 64.
u128 micro_usd(std::uint64_t tokens, std::uint64_t price_per_million) {
  const u128 total = u128(tokens) * price_per_million;
  return total / 1'000'000 + (total % 1'000'000 != 0 ? 1 : 0);
}

std::uint32_t saturated_u32(u128 value) { return static_cast<std::uint32_t>(std::min<u128>(value, kMaxU32)); }

// The text that will be sent, together with the reservation computed from its length; they must
// stay a pair.
struct NativePrepared {
  std::string user_text;
  WorkUsage reservation;
};

// Everything before the limits are compared: the request, the user text and its reservation.
std::expected<NativePrepared, WorkRefusal> prepare_native_search(const NativeSearchBackend::State& state,
                                                           const WorkPublicSearchScope& request,
                                                           std::span<const SearchContextItem> context) {
  if (const auto check = core::work::search::check_search_request_text(request); !check) {
    return std::unexpected(check.refusal());
  }
  // The request has to name this backend's own provider and model, so a scope meant for another
  // backend is refused rather than run here.
  if (request.provider != WorkSearchProvider::Native || request.model != state.native.model ||
      core::contains_private_key_block(request.query)) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  auto user_text = state.helpers->build_search_user_text(request.query, context);
  if (!user_text) return std::unexpected(user_text.error());
  if (user_text->size() > kMaxNativeUserTextBytes) return std::unexpected(WorkRefusal::Capacity);
  // Each byte of the instructions and the user text counts as a token: never fewer than the provider counts.
  auto reservation = reserve_web_search_call(web_search_route_prices(state.native.client),
                                             kNativeSearchInstructions.size() + user_text->size());
  if (!reservation) return std::unexpected(reservation.error());
  return NativePrepared{std::move(*user_text), *reservation};
}

// Three cases in order: a free endpoint costs nothing, a cost reported by the turn is used if the
// client has a price, and otherwise the cost is computed from tokens plus the search fee. Values
// beyond 32 bits are held at the maximum.
std::uint32_t turn_cost(const LeadProviderClient& client, const LeadTurnSuccess& turn) {
  if (free_compatible(client)) return 0;
  if (client.price && turn.cost) return saturated_u32(*turn.cost);
  const auto price = search_price(client);
  return saturated_u32(micro_usd(turn.usage.input_tokens, price.input) +
                       micro_usd(turn.usage.output_tokens, price.output) + kNativeSearchFeeMicroUsd);
}

SearchOutcome settle_native_turn(const NativeSearchBackend::State& state, const WorkUsage& reservation,
                                 const LeadTurnSuccess& turn, NativeSearchCollector::Collected collected) {
  const std::uint64_t tokens = saturating_token_sum(turn.usage.input_tokens, turn.usage.output_tokens);
  SearchPerformed performed;
  // Both figures are capped by the reservation: with 9000 tokens reserved, a turn that reports
  // 12000 is settled at 9000.
  performed.usage = {static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, reservation.model_tokens)),
                     std::min(turn_cost(state.native.client, turn), reservation.cost_micro_usd), 1, Accounting::Exact};
  // From here on each early return still carries the usage, so a refused, overflowing or empty
  // answer is paid for but leaves no record.
  if (collected.overflow || turn.stop_reason == LeadStopReason::Refused) return performed;
  std::string answer = clean_native_answer(collected.answer);
  if (answer.empty()) return performed;
  // Citations are located in the cleaned answer, so cleaning comes first; stripping comes last
  // because it shortens the text and moves the positions with it.
  auto citations = cite_model_search_sources(answer, collected.sources);
  state.helpers->strip_citation_tracking_parameters(answer, citations);

  WorkProviderSearchEvidenceV1 record;
  record.provider = WorkSearchProvider::Native;
  record.model = state.native.model;
  // Filled with the configured model, not with a name reported by the turn.
  record.response_model = state.native.model;
  // Both ids are generated here rather than read from the turn.
  record.response_id = new_search_id("zr_");
  record.search_call_id = new_search_id("zs_");
  record.citations = record_citations(citations);
  record.answer = std::move(answer);
  // A reported input of zero is recorded as 1, and larger values are capped at the 32-bit maximum.
  record.actual_input_tokens =
      turn.usage.input_tokens == 0 ? 1 : static_cast<std::uint32_t>(std::min(turn.usage.input_tokens, kMaxU32));
  record.actual_output_tokens =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(turn.usage.output_tokens, kNativeSearchOutputTokens));
  performed.record = checked_record(std::move(record));
  return performed;
}

// State, request and context are owned by the coroutine, so they outlive its suspensions even if
// the backend object goes away.
asio::awaitable<SearchOutcome> native_search(std::shared_ptr<const NativeSearchBackend::State> state,
                                             WorkPublicSearchScope request, std::vector<SearchContextItem> context,
                                             WorkExecutionLimits limits) {
  if (const auto check = core::work::runtime::check_execution_limits(limits); !check) co_return refused(check);
  auto prepared = prepare_native_search(*state, request, context);
  if (!prepared) co_return refused(prepared.error());
  // Copied out because the limits test, the whole charge and the settlement all need it after the
  // user text has been moved away.
  const WorkUsage reservation = prepared->reservation;
  if (!usage_within_limits(reservation, limits)) co_return refused(WorkRefusal::Capacity);
  // The result for cases where the turn may have used tokens but no reliable figure came back.
  const SearchOutcome charged_whole = SearchPerformed{reservation, std::nullopt};

  // Shared with the observer, so the collector stays alive as long as either side still needs it.
  auto collector = std::make_shared<NativeSearchCollector>();
  LeadStreamObserver observer = [collector](LeadStreamDelta&& delta) { collector->accept(std::move(delta)); };
  auto turn = run_lead_turn(state->native.client,
                            model_web_search_instructions(state->native, std::move(prepared->user_text)),
                            std::move(observer), state->options.turn);
  // The search answers to its own time limit only; nothing else of the run reaches into the turn.
  RunCancellationSignal never_run, never_context;
  // A timeout of zero is raised to one second, which keeps the deadline from expiring at once.
  const auto seconds = std::chrono::seconds(std::max<std::uint32_t>(limits.timeout_seconds, 1));
  auto raced = co_await race_call<LeadTurnResult>(never_run, never_context, nullptr,
                                                  std::chrono::steady_clock::now() + seconds, std::move(turn));
  // No result from the race means that no outcome is recorded for the client either; only a
  // finished turn reaches the callback below.
  if (!raced) co_return charged_whole;
  LeadTurnResult& result = *raced;
  if (state->native.client.record_outcome) {
    state->native.client.record_outcome(result ? kLeadTurnSucceeded : lead_failure_tag(result.error()));
  }
  if (!result) {
    // Key problems and a bad request are refused without a charge, and a cancelled turn is
    // reported as such. Other failures may come after tokens were spent, so they cost the whole
    // reservation.
    switch (result.error().kind) {
      case Kind::MissingKey:
      case Kind::Unauthorized: co_return refused(WorkRefusal::Unavailable);
      case Kind::BadRequest: co_return refused(WorkRefusal::Invalid);
      case Kind::Cancelled: co_return SearchCancelled{};
      default: co_return charged_whole;
    }
  }
  co_return settle_native_turn(*state, reservation, *result, collector->take());
}

}  // namespace

std::optional<WebSearchRoutePrices> web_search_route_prices(const LeadProviderClient& client) {
  // Applies to compatible endpoints too: without prices they are not treated as free, and the
  // reservation uses the default price.
  if (!client.price) return std::nullopt;
  return WebSearchRoutePrices{*client.price, client.endpoint.kind == ProviderKind::Compatible};
}

std::expected<WorkUsage, WorkRefusal> reserve_web_search_call(std::optional<WebSearchRoutePrices> prices,
                                                              std::uint64_t request_tokens) {
  // Anything that cannot fit the 32-bit usage fields is refused, not clamped, since a clamped
  // reservation would understate the call.
  if (request_tokens > kMaxU32) return std::unexpected(WorkRefusal::Capacity);
  const u128 input = u128(request_tokens) + kNativeSearchContextTokens;
  const u128 tokens = input + kNativeSearchOutputTokens;
  if (tokens > kMaxU32) return std::unexpected(WorkRefusal::Capacity);
  const auto price = prices ? prices->price : kDefaultNativeSearchPrice;
  // The cast loses nothing, because the token total, which includes the input, was just found to
  // fit 32 bits.
  const u128 cost = micro_usd(static_cast<std::uint64_t>(input), price.input) +
                    micro_usd(kNativeSearchOutputTokens, price.output) +
                    (free_compatible(prices) ? 0 : kNativeSearchFeeMicroUsd);
  if (cost > kMaxU32) return std::unexpected(WorkRefusal::Capacity);
  // Marked as a reservation; settle_native_turn later reports Exact usage for a turn that
  // finished.
  return WorkUsage{static_cast<std::uint32_t>(tokens), static_cast<std::uint32_t>(cost), 1,
                   Accounting::ConservativeReservation};
}

LeadRequest model_web_search_instructions(const NativeSearchClient& native, std::string user_text) {
  LeadRequest request;
  request.model = native.model;
  request.wire_family = native.client.endpoint.family;
  request.provider_kind = native.client.endpoint.kind;
  request.system = {LeadSystemBlock{std::string(kNativeSearchInstructions), false}};
  request.messages = {LeadUserMessage{{LeadText{std::move(user_text)}}}};
  request.tool_choice = {LeadToolChoiceMode::Auto, {}};
  // The same constant enters the reservation and caps the recorded output, so the three must
  // change together.
  request.max_output_tokens = kNativeSearchOutputTokens;
  request.web_search = true;
  // Effort is left at its default unless the client is marked as reasoning.
  if (native.client.reasoning) request.effort = ReasoningEffort::Low;
  return request;
}

void NativeSearchCollector::accept(LeadStreamDelta&& delta) {
  std::scoped_lock lock(mutex_);
  if (auto* text = std::get_if<LeadText>(&delta)) {
    // A piece that does not fit is dropped whole. The stored answer never exceeds the limit, so
    // the subtraction cannot wrap. Overflow stays set until take, and settling then discards the
    // answer even if later pieces fitted.
    if (text->text.size() > kMaxNativeAnswerBytes - collected_.answer.size()) {
      collected_.overflow = true;
    } else {
      collected_.answer += text->text;
    }
  } else if (auto* search = std::get_if<LeadSearchRecord>(&delta)) {
    for (LeadSearchSource& source : search->sources) {
      // Surplus sources are dropped without setting overflow: the answer remains usable with those
      // already held.
      if (collected_.sources.size() == kMaxNativeSources) break;
      collected_.sources.push_back(std::move(source));
    }
  } else {
    // A search turn has no tools of its own to call: its answer cannot be trusted as a search's.
    collected_.overflow = true;
  }
}

NativeSearchCollector::Collected NativeSearchCollector::take() {
  std::scoped_lock lock(mutex_);
  // Moves the collected data out and leaves an empty state, so a second call returns nothing from
  // the first.
  return std::exchange(collected_, {});
}

SearchBackendIdentity NativeSearchBackend::identity() const {
  return {WorkSearchProvider::Native, state_->native.model};
}

std::optional<WorkUsage> NativeSearchBackend::estimate(const WorkPublicSearchScope& request,
                                                       std::span<const SearchContextItem> context) const {
  // A refusal becomes an empty estimate, and its reason is not passed on.
  auto prepared = prepare_native_search(*state_, request, context);
  if (!prepared) return std::nullopt;
  return prepared->reservation;
}

asio::awaitable<SearchOutcome> NativeSearchBackend::search_with_context(WorkPublicSearchScope request,
                                                                        std::vector<SearchContextItem> context,
                                                                        WorkExecutionLimits limits) {
  return native_search(state_, std::move(request), std::move(context), limits);
}

std::string clean_native_answer(std::string_view answer) {
  const std::string_view trimmed = utf8::trim_white_space(answer);
  std::string kept;
  kept.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t begin = pos;
    const auto c = utf8::next(trimmed, pos);
    if (!c) {
      // Skips a single byte after a decoding failure and tries again from the next, so valid
      // characters behind a broken one are kept.
      pos = begin + 1;
      continue;
    }
    // Drops control characters other than tab and newline, so a carriage return before a newline
    // disappears and the newline remains.
    if (utf8::is_control(*c) && *c != U'\t' && *c != U'\n') continue;
    kept.append(trimmed.substr(begin, pos - begin));
  }
  // Trimmed a second time because dropped characters or the length cut can leave white space at
  // either end. The result may be empty, which settle_native_turn treats as no answer.
  return std::string(utf8::trim_white_space(truncate_to_boundary(kept, core::work::search::kSearchAnswerBytes)));
}

}  // namespace nomvel::agentic::provider_transport
