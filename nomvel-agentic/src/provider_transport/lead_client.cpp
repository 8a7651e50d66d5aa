/*
 * Runs one lead turn against a provider, from the checks on the request to the usage, cost and
 * items of the answer. A turn is a series of rounds, since a provider may pause and be asked to go
 * on; a round is a series of attempts, since a failed one may be sent again; an attempt sends the
 * request and reads the streamed answer. Usage and items of the rounds gather in one set of
 * totals. A fence, when the request has one, can cancel at the start, during a send, between
 * chunks or in the middle of a round.
 */
#include "nomvel/agentic/provider_transport/lead_client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/agentic/provider_transport/lead_fence.hpp"
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using Kind = LeadModelFailureKind;
using RoundAnswer = std::expected<LeadTurnAnswer, LeadModelFailure>;
using AttemptAnswer = std::expected<LeadTurnAnswer, LeadAttemptFailure>;

// Used where there are no response headers to take a retry time from; a failing HTTP status goes
// through retry_after_and_failure instead.
std::unexpected<LeadAttemptFailure> attempt_failure(LeadModelFailure failure) {
  return std::unexpected(LeadAttemptFailure{failure, std::nullopt});
}
std::unexpected<LeadAttemptFailure> attempt_failure(Kind kind) { return attempt_failure(lead_failure(kind)); }

// A request the client could not even build is the request's fault; anything else on the way is the network's.
Kind http_failure_kind(const http::Failure& failure) {
  return failure.kind == http::FailureKind::InvalidRequest ? Kind::Protocol : Kind::Network;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return saturating_token_sum(a, b); }

// The stream of one 2xx answer read in the lead order: each chunk's events read before its deltas go out, the
// events framed at the end of the body held back with finish's own until the stream has finished well.
asio::awaitable<AttemptAnswer> read_answer_stream(http::Response& response, const LeadWireForm& form,
                                                  WireFamily family, ImageFence* fence,
                                                  const LeadStreamObserver& observer) {
  LeadBodyReading reading(form, family);
  SseDecoder decoder;
  std::vector<SseEvent> events;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return attempt_failure(http_failure_kind(chunk.error()));
    // A failure and the end of the body are two different answers: the outer value is missing for
    // the first, the inner one for the second.
    if (!*chunk) break;
    // A fence that closed while this chunk waited wins over it: nothing of it is read.
    if (fence && !fence->admit({})) co_return attempt_failure(Kind::Cancelled);
    // The list is reused, so it is emptied before each feed; otherwise events already read would
    // be read again.
    events.clear();
    if (auto fed = sse_feed(decoder, **chunk, events); !fed) co_return attempt_failure(fed.error());
    auto done = read_lead_body_chunk(reading, events, observer);
    if (!done) co_return attempt_failure(done.error());
    // The form can call the answer complete before the body ends, and the rest is then not waited
    // for.
    if (*done) break;
  }
  events.clear();
  // Frames what the decoder still holds when the body has ended. After an early finish that
  // remainder is not wanted, and a cut-off frame in it must not fail a complete answer.
  if (!reading.done) {
    if (auto finished = sse_finish(decoder, events); !finished) co_return attempt_failure(finished.error());
  }
  auto answer = finish_lead_body(std::move(reading), events, observer);
  if (!answer) co_return attempt_failure(answer.error());
  co_return std::move(*answer);
}

// One attempt of a round, from its send to the end of its answer.
asio::awaitable<AttemptAnswer> attempt_round(http::HttpClient& http_client, http::Request request,
                                             const LeadWireForm& form, WireFamily family,
                                             std::shared_ptr<ImageFence> fence, const LeadStreamObserver& observer) {
  // The lambda moves the request out, so it can send only once; another attempt needs a newly
  // built request. The reference it holds stays valid because the request is this coroutine's own
  // parameter.
  auto sent = co_await send_under_fence(
      [&http_client, &request]() { return http_client.send(std::move(request)); }, fence);
  if (std::holds_alternative<FenceClosed>(sent)) co_return attempt_failure(Kind::Cancelled);
  if (const auto* failure = std::get_if<http::Failure>(&sent)) co_return attempt_failure(http_failure_kind(*failure));
  // This refers into `sent`, so the stream has to be read to its end inside this coroutine, as the
  // co_await at the bottom does.
  http::Response& response = std::get<http::Response>(sent);
  if (response.status() < 200 || response.status() > 299) {
    const std::string body = co_await read_error_body(response);
    co_return std::unexpected(retry_after_and_failure(response.status(), response.headers(), body));
  }
  co_return co_await read_answer_stream(response, form, family, fence.get(), observer);
}

// An answer item and a content item are different variants; the visit rebuilds each alternative in
// the wider one, and an alternative that did not fit would fail to compile.
LeadContentItem continuation_item(const LeadAnswerItem& item) {
  return std::visit([](const auto& part) -> LeadContentItem { return part; }, item);
}

// All three tests must hold: a compatible provider, a local address, and either no price or a
// price of zero throughout. A local server with an output price is therefore not free.
bool is_local_free_endpoint(const LeadProviderClient& client) {
  if (client.endpoint.kind != ProviderKind::Compatible) return false;
  if (!core::work::is_local_endpoint_url_text(client.base_url)) return false;
  return !client.price || (client.price->input == 0 && client.price->cached_input == 0 && client.price->output == 0);
}

}  // namespace

// The wait is a replaceable function; this one sleeps on the executor of the awaiting coroutine.
// The timer lives in the coroutine's frame, and a wait that is cancelled leaves as an exception.
LeadRetryWait steady_retry_wait() {
  return [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

void add_round_usage(LeadTurnTotals& totals, LeadTurnAnswer&& round) {
  totals.input_tokens = saturating_add(totals.input_tokens, round.usage.input_tokens);
  totals.cached_input_tokens = saturating_add(totals.cached_input_tokens, round.usage.cached_input_tokens);
  totals.output_tokens = saturating_add(totals.output_tokens, round.usage.output_tokens);
  totals.reasoning_tokens = saturating_add(totals.reasoning_tokens, round.usage.reasoning_tokens);
  totals.cache_write_tokens = saturating_add(totals.cache_write_tokens, round.cache_write_tokens);
  // The room left is compared before the addition, so the 32-bit count stops at its maximum
  // instead of wrapping.
  totals.web_searches = round.web_searches > UINT32_MAX - totals.web_searches ? UINT32_MAX
                                                                               : totals.web_searches + round.web_searches;
  // The sum is known only if the cost of each round is known. Costs of 3 and 4 give 7, but 3, none
  // and 4 give none: once reset, the total stays empty, because later rounds no longer find a
  // round count of zero. That is why the count goes up only after this step.
  if (totals.rounds == 0) {
    totals.cost = round.cost;
  } else if (totals.cost && round.cost) {
    totals.cost = saturating_add(*totals.cost, *round.cost);
  } else {
    totals.cost.reset();
  }
  if (totals.rounds < UINT32_MAX) ++totals.rounds;
  // Items are appended in round order, while the stop reason is simply that of the latest round.
  for (LeadAnswerItem& item : round.items) totals.items.push_back(std::move(item));
  totals.stop_reason = round.stop_reason;
}

// The sources are tried in order: a free local endpoint costs 0, then the cost the provider itself
// reported, then a calculation from the price list. An empty result means the cost is unknown,
// which is not the same as 0.
std::optional<std::uint64_t> lead_turn_cost(const LeadProviderClient& client, const LeadTurnTotals& totals) {
  if (is_local_free_endpoint(client)) return 0;
  if (totals.cost) return totals.cost;
  if (!client.price) return std::nullopt;
  using u128 = unsigned __int128;
  const auto& price = *client.price;
  // Splits the input into cached, written and plain tokens. Of 1000 input tokens with 600 cached
  // and 200 written to the cache, 200 are plain; with 500 written the rest would fall below zero,
  // so plain becomes 0.
  const std::uint64_t cached = std::min(totals.input_tokens, totals.cached_input_tokens);
  const std::uint64_t uncached = totals.input_tokens - cached >= totals.cache_write_tokens
                                     ? totals.input_tokens - cached - totals.cache_write_tokens
                                     : 0;
  // Each product of two 64-bit numbers fits; the cache write's fifth quarter and the sums may not.
  u128 total = u128(uncached) * price.input;
  u128 term = 0;
  if (__builtin_add_overflow(total, u128(cached) * price.cached_input, &total)) return std::nullopt;
  // A cache write costs five quarters of the input price: 200 tokens at 3 give 600, times 5 is
  // 3000, divided by 4 is 750. Multiplying first keeps the division from losing more than the last
  // fraction.
  if (__builtin_mul_overflow(u128(totals.cache_write_tokens) * price.input, u128(5), &term)) return std::nullopt;
  if (__builtin_add_overflow(total, term / 4, &total)) return std::nullopt;
  if (__builtin_add_overflow(total, u128(totals.output_tokens) * price.output, &total)) return std::nullopt;
  // Token prices are per million tokens, and a started unit counts in full: totals of 3,450 and of
  // 1,000,000 both cost 1, and 1,000,001 costs 2. The search price is per search, so it is added
  // after the division.
  const u128 cost = total / 1'000'000 + (total % 1'000'000 != 0 ? 1 : 0) +
                    u128(totals.web_searches) * client.web_search_price;
  // A cost that does not fit 64 bits is reported as unknown, not cut down to the maximum.
  if (cost > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(cost);
}

void drop_foreign_provider_items(LeadRequest& request, std::string_view provider_id) {
  for (LeadMessage& message : request.messages) {
    auto* assistant = std::get_if<LeadAssistantMessage>(&message);
    if (!assistant) continue;
    // An item goes only if its "origin" is a text that names another provider. Items without that
    // mark stay, as do texts and calls, so the conversation itself is kept. The mark is set at the
    // end of run_lead_turn.
    std::erase_if(assistant->items, [&](const LeadContentItem& item) {
      const auto* provider_item = std::get_if<LeadProviderItem>(&item);
      if (!provider_item || !provider_item->item.is_object()) return false;
      const auto origin = provider_item->item.find("origin");
      return origin != provider_item->item.end() && origin->is_string() &&
             origin->get_ref<const std::string&>() != provider_id;
    });
  }
}

// The client, observer and options are held by reference, so they must live until this coroutine
// ends. What fails before the loop, such as the address or a missing key source, is not tried
// again.
asio::awaitable<std::expected<LeadTurnAnswer, LeadModelFailure>> send_lead_request(
    const LeadProviderClient& client, std::string body, std::string model, bool beta,
    std::shared_ptr<ImageFence> fence, const LeadStreamObserver& observer, const LeadTurnOptions& options) {
  const ProviderEndpoint& endpoint = client.endpoint;
  const auto url = provider_endpoint_path(endpoint, model, beta);
  if (!url) co_return std::unexpected(url.error());
  const auto http_client = lead_http_client(url->scheme() == "http");
  if (!http_client) co_return std::unexpected(http_client.error());
  if (!client.keys) co_return std::unexpected(lead_failure(Kind::MissingKey));
  const LeadWireForm& form = options.form ? *options.form : lead_wire_form(endpoint.family);

  // Set before the observer is called, so a delta counts as delivered even if the observer throws.
  bool delivered = false;
  const LeadStreamObserver handing_over = [&](LeadStreamDelta&& delta) {
    delivered = true;
    observer(std::move(delta));
  };
  // The loop has no limit of its own: it ends with an answer, with a failure that may not be sent
  // again, or when retry_delay gives no further delay.
  for (unsigned retries = 0;;) {
    AttemptAnswer answer;
    {
      // The key is asked for anew in each attempt, so a retry does not reuse one taken before a
      // refusal. The inner block ends before the wait, so neither the key nor the request is held
      // while waiting.
      auto key = co_await client.keys->key();
      if (!key) co_return std::unexpected(key.error());
      http::Request request;
      request.method = "POST";
      request.url = std::string(url->href());
      // Identity encoding is asked for because the chunks go to the event decoder as they come,
      // with no decompression step between.
      request.headers = {{"content-type", "application/json"},
                         {"accept", "text/event-stream"},
                         {"accept-encoding", "identity"}};
      auto headed = apply_provider_auth_headers(endpoint, request.headers, (*key)->view());
      // The headers are written by now, so the key is let go here rather than held for the length
      // of the stream.
      key->reset();
      if (headed) {
        // A copy, because the next attempt needs the same body again.
        request.body = body;
        answer = co_await attempt_round(**http_client, std::move(request), form, endpoint.family, fence,
                                        handing_over);
      } else {
        answer = attempt_failure(headed.error());
      }
    }
    if (answer) co_return std::move(*answer);
    const LeadAttemptFailure& failure = answer.error();
    // The key source hears of the refusal before the decision on a retry, so it learns of it even
    // if this was the last attempt.
    if (failure.failure.kind == Kind::Unauthorized) client.keys->refused();
    // What the observer was given stays given: a round that delivered is never sent again.
    if (delivered || !options.retry) co_return std::unexpected(failure.failure);
    // The count is of retries already made: 0 after the first failure, 1 after the second.
    const auto delay = retry_delay(failure, retries);
    if (!delay) co_return std::unexpected(failure.failure);
    ++retries;
    co_await options.wait(*delay);
  }
}

// The parameters are taken by value so that the coroutine's frame owns them: the rounds refer to
// them across many suspensions, when the caller's own objects may be gone.
asio::awaitable<LeadTurnResult> run_lead_turn(LeadProviderClient client, LeadRequest request,
                                              LeadStreamObserver observer, LeadTurnOptions options) {
  const ProviderEndpoint& endpoint = client.endpoint;
  if (request.wire_family != endpoint.family) co_return std::unexpected(lead_failure(Kind::BadRequest));
  const std::string_view provider_id = provider_id_text(endpoint.kind);
  drop_foreign_provider_items(request, provider_id);
  const std::shared_ptr<ImageFence> fence = request.image_fence;
  // A request with images must come with a fence; without one it is refused before anything is
  // sent.
  if (request_has_images(request) && !fence) co_return std::unexpected(lead_failure(Kind::BadRequest));
  if (fence && !fence->admit({})) co_return std::unexpected(lead_failure(Kind::Cancelled));

  const LeadWireForm& form = options.form ? *options.form : lead_wire_form(endpoint.family);
  // A span of bool needs real neighbouring bools, which the packed std::vector<bool> does not
  // offer, hence the plain array.
  const auto strict = std::make_unique<bool[]>(request.tools.size());
  for (std::size_t i = 0; i < request.tools.size(); ++i) strict[i] = request.tools[i].strict;
  const bool beta = wants_beta_endpoint(endpoint.kind, std::span<const bool>(strict.get(), request.tools.size()));

  LeadTurnTotals totals;
  bool continued = false;
  for (unsigned round = 0; round < kMaxLeadRounds; ++round) {
    // The body is written again in each round, because a pause changes the messages.
    auto body = write_lead_request_body(form, endpoint, request);
    if (!body) co_return std::unexpected(body.error());
    // An asio awaitable starts only when it is awaited, so nothing is sent yet; this lets the same
    // call be raced against the fence or awaited alone.
    auto sending = send_lead_request(client, std::move(*body), request.model, beta, fence, observer, options);
    RoundAnswer answer;
    if (fence) {
      auto raced = co_await race_fence(fence, std::move(sending));
      if (!raced) co_return std::unexpected(lead_failure(Kind::Cancelled));
      answer = std::move(*raced);
    } else {
      answer = co_await std::move(sending);
    }
    // A failure in a later round fails the whole turn, and what earlier rounds gathered is not
    // returned.
    if (!answer) co_return std::unexpected(answer.error());
    add_round_usage(totals, std::move(*answer));
    // A pause in the last permitted round also ends the loop; the pause then stays as the stop
    // reason and is translated below.
    if (totals.stop_reason != LeadStopReason::PauseTurn || round + 1 == kMaxLeadRounds) break;
    // The provider paused its turn: it is sent the turn so far as one assistant message, which replaces the one the
    // previous round added.
    if (continued) request.messages.pop_back();
    LeadAssistantMessage continuation;
    // The items are copied, since the totals still need them for the result. They cover all rounds
    // so far: after the second round the message holds rounds one and two, so leaving the earlier
    // message in place would send round one twice.
    for (const LeadAnswerItem& item : totals.items) continuation.items.push_back(continuation_item(item));
    request.messages.emplace_back(std::move(continuation));
    continued = true;
  }
  if (!totals.stop_reason) co_return std::unexpected(lead_failure(Kind::Protocol));

  LeadTurnSuccess success;
  success.cost = lead_turn_cost(client, totals);
  // Cache writes are reported as no more than the input tokens they are counted in.
  success.usage = {totals.input_tokens, totals.cached_input_tokens,
                   std::min(totals.cache_write_tokens, totals.input_tokens), totals.output_tokens,
                   totals.reasoning_tokens};
  // Callers are not shown a pause: a turn still paused after its last round is reported as having
  // reached the output limit.
  success.stop_reason =
      *totals.stop_reason == LeadStopReason::PauseTurn ? LeadStopReason::OutputLimit : *totals.stop_reason;
  // Marks each provider item with its origin, so that a later turn with another provider can drop
  // it. Items that are not JSON objects cannot carry the mark and stay as they are.
  for (LeadAnswerItem& item : totals.items) {
    auto* provider_item = std::get_if<LeadProviderItem>(&item);
    if (provider_item && provider_item->item.is_object()) provider_item->item["origin"] = provider_id;
  }
  success.items = std::move(totals.items);
  co_return success;
}

}  // namespace nomvel::agentic::provider_transport
