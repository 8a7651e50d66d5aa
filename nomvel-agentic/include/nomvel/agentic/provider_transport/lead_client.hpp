#pragma once
// One model turn of the Work lead against the provider the person chose: the request is checked, sent as up to four
// rounds (a provider that pauses its turn is asked to go on), each round sent up to three times when the provider is
// rate-limited or overloaded, its answer read from the server-sent-event stream with the deltas handed to the
// caller's observer chunk by chunk, and the finished answer returned with its usage and cost, or one failure.
//
// A turn is one coroutine. The caller may drop it at any wait (cancel it): the transfer in flight ends and the key's
// copies are wiped as it unwinds.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/failed_answers.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/core/work/model_settings.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr unsigned kMaxLeadRounds = 4;

// Where a turn gets the provider's key, shared by every turn of the provider.
class LeadKeySource {
 public:
  virtual ~LeadKeySource() = default;
  // Asked afresh for every attempt: the provider's key, or why there is none (for example `MissingKey`).
  virtual asio::awaitable<std::expected<SharedProviderKey, LeadModelFailure>> key() = 0;
  // The provider answered `Unauthorized` to the key.
  virtual void refused() = 0;
};

// One provider as the Work model settings set it up, from `provider_base_url` or `parse_compatible_endpoint`: the
// model route of a chosen model.
struct LeadProviderClient {
  // Micro-USD per million tokens; none while unknown.
  std::optional<core::work::model::WorkModelPrice> price;
  // The base URL as the person or the catalogue wrote it.
  std::string base_url;
  ProviderEndpoint endpoint;
  std::shared_ptr<LeadKeySource> keys;
  // Micro-USD per web search the provider runs.
  std::uint64_t web_search_price = 0;
  // The model reasons before it answers.
  bool reasoning = false;
  // The provider's own figure for the transport: 10,000 for OpenAI and Anthropic, 14,000 for Gemini, else 0.
  std::uint32_t provider_number = 0;
  // The provider's key as it was when the route was opened; none for a client set up without the model settings.
  SharedKeyHandle key_handle;
  // Told how each call through the route ended (`kLeadTurnSucceeded`, or the failure's tag), so that the provider's
  // key mark and last fault follow what the provider said; none for a client set up without the model settings.
  std::function<void(std::uint8_t)> record_outcome;
};

// What the rounds of one turn add up to. Token counts and searches saturate.
struct LeadTurnTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  // Known only while every round reported one.
  std::optional<std::uint64_t> cost;
  std::uint32_t rounds = 0;
  std::vector<LeadAnswerItem> items;
  std::uint32_t web_searches = 0;
  std::optional<LeadStopReason> stop_reason;
};

struct LeadTurnUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  // At most the input count.
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const LeadTurnUsage&, const LeadTurnUsage&) = default;
};

struct LeadTurnSuccess {
  // Micro-USD; none when it cannot be known.
  std::optional<std::uint64_t> cost;
  LeadTurnUsage usage;
  // Every provider item carries "origin": the provider id it came from.
  std::vector<LeadAnswerItem> items;
  LeadStopReason stop_reason = LeadStopReason::EndTurn;
};

using LeadTurnResult = std::expected<LeadTurnSuccess, LeadModelFailure>;

// Waits before a request is sent again; on the executor's steady clock unless a caller brings another timer.
using LeadRetryWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
LeadRetryWait steady_retry_wait();

struct LeadTurnOptions {
  // Off, nothing is sent again: a caller that retries whole calls itself keeps the retrying to one layer.
  bool retry = true;
  LeadRetryWait wait = steady_retry_wait();
  // The family's built form unless a caller brings its own.
  const LeadWireForm* form = nullptr;
};

// The turn. The request is consumed: a paused turn's continuation is the only change made to it.
asio::awaitable<LeadTurnResult> run_lead_turn(LeadProviderClient client, LeadRequest request,
                                              LeadStreamObserver observer, LeadTurnOptions options = {});

// One round: the body posted to the model's URL (the beta path when `beta`), sent again as the retry rule allows
// until deltas went out, and its stream read into the round's answer.
asio::awaitable<std::expected<LeadTurnAnswer, LeadModelFailure>> send_lead_request(
    const LeadProviderClient& client, std::string body, std::string model, bool beta,
    std::shared_ptr<ImageFence> fence, const LeadStreamObserver& observer, const LeadTurnOptions& options);

// Adds one round's tokens, searches and items and takes its stop reason.
void add_round_usage(LeadTurnTotals& totals, LeadTurnAnswer&& round);

// A local compatible endpoint without prices costs nothing; else the provider's reported cost, else the tokens at
// the client's prices (cache writes at 5/4 of the input price, the micro-USD rounded up) and the searches at theirs.
// None when no price is known or the cost passes 64 bits.
std::optional<std::uint64_t> lead_turn_cost(const LeadProviderClient& client, const LeadTurnTotals& totals);

// Drops from the assistant messages the provider items that another provider wrote ("origin" is a different
// text); items without an "origin" text stay.
void drop_foreign_provider_items(LeadRequest& request, std::string_view provider_id);

}  // namespace nomvel::agentic::provider_transport
