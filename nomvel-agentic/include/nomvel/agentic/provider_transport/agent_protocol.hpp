#pragma once
// What the agent calls need of the agent provider protocol, the layer that prepares a page agent's turn request and
// reads its answer: the prepared request with its identities, its finalising for the wire, the input-token count's
// body and receipt, the stream decoder, and the client turn's request, continuations and answer. The calls hold the
// protocol only through this interface; the layer itself lives with the agent runtime.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

namespace nomvel::agentic::provider_transport {

class ImageFence;
class AgentProviderProtocol;

// Which request, for which context: two digests and two numbers, compared whole.
struct AgentRequestIdentities {
  std::array<std::uint8_t, 32> request_digest{};
  std::array<std::uint8_t, 32> context_digest{};
  std::uint64_t run_sequence = 0;
  std::uint64_t turn_sequence = 0;
  friend bool operator==(const AgentRequestIdentities&, const AgentRequestIdentities&) = default;
};

// Both digests and both numbers equal: a taken request, or an answer, belongs to the session that recorded them.
inline bool request_identities_match(const AgentRequestIdentities& found, const AgentRequestIdentities& expected) {
  return found == expected;
}

// The wire a turn request was prepared for: one of the agent transport's own, or the lead model client's.
enum class AgentRequestWire : std::uint8_t { OpenAiResponses = 0, AnthropicMessages = 1, Client = 2 };

// The route a request was prepared on, as far as the calls read it.
struct AgentRouteDetails {
  ProviderKind provider = ProviderKind::OpenAi;
  AgentRequestWire wire = AgentRequestWire::OpenAiResponses;
  bool usable = true;
  std::string model;
  // Of one turn, over all its rounds.
  std::uint64_t output_limit = 0;
  std::uint64_t input_limit = 0;
  // The first is the response byte limit of a streamed answer.
  std::array<std::uint64_t, 5> limits{};
  std::uint64_t response_byte_limit() const { return limits[0]; }
};

// The part of a prepared request that the session keeps, unchanged, when the turn request is taken out of it; what
// it holds is the protocol's.
class AgentTurnContext {
 public:
  virtual ~AgentTurnContext() = default;
};

// Bounds the decoder keeps a streamed answer within.
struct AgentStreamLimits {
  std::uint64_t max_events = 0;
  std::uint64_t max_text_bytes = 0;
};

// What finalising made of a prepared request: exactly the bytes that will be sent.
struct FinalisedAgentRequest {
  std::string body;
  AgentStreamLimits limits;
  AgentRequestIdentities identities;
};

struct PreparedAgentRequest {
  // The layer that prepared it, to which a refused or unsent request goes back.
  std::shared_ptr<AgentProviderProtocol> protocol;
  AgentRequestIdentities identities;
  AgentRequestWire wire = AgentRequestWire::OpenAiResponses;
  std::optional<AgentRouteDetails> route;
  // The request's input items, searched for images.
  nlohmann::json input = nlohmann::json::array();
  // The fence the request was prepared under, if any.
  std::shared_ptr<ImageFence> fence;
  // A request of a context: cancelling its session stops the context.
  bool of_agent_context = true;
  // Its input tokens must be counted before the turn is sent (direct OpenAI requests only).
  bool needs_token_count = false;
  // A client turn keeps an output reserve for one continuation unless the request asks for none.
  bool output_reserve = true;
  std::uint64_t requested_max_output = 0;
  // The count of a receipt must lie within these.
  std::uint32_t min_input_tokens = 1;
  std::uint32_t max_input_tokens = 272'000;
  std::unique_ptr<AgentTurnContext> turn_context;
  // The request's own refusal code, given back when it is returned.
  std::optional<std::uint8_t> refusal;
  // Set once finalised.
  std::optional<FinalisedAgentRequest> finalised;
};

// The body of an input-token count and the identities of the request it counts.
struct TokenCountBody {
  std::string body;
  AgentRequestIdentities identities;
};

// Proof, kept in the session, that exactly this request's input tokens were counted.
struct TokenCountReceipt {
  std::uint32_t tokens = 0;
  AgentRequestIdentities identities;
};

inline constexpr std::uint32_t kMaxCountedInputTokens = 272'000;
// What `store_count_receipt` answers when the receipt belongs to the request and was stored.
inline constexpr std::uint8_t kCountReceiptStored = 7;

struct AgentCallUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const AgentCallUsage&, const AgentCallUsage&) = default;
};

// One event a stream decoder completed, on its way to the controller's event sink.
struct AgentStreamEvent {
  AgentRequestIdentities identities;
  std::uint8_t kind = 0;
  std::string text;
};

// The finished answer of a turn. Its form and flags are the protocol's; the calls read them only to decide whether
// the session's turn context goes on with it.
struct AgentTurnAnswer {
  AgentRequestIdentities identities;
  AgentCallUsage usage;
  std::uint8_t form = 0;
  std::uint8_t complete = 0;
  std::uint8_t consistent = 0;
  std::uint8_t flags = 0;
  std::string text;
  std::vector<LeadAnswerItem> items;
};

// The form 2, both one-byte flags 1, and the lowest bit of the flag byte.
inline bool answer_keeps_turn_context(const AgentTurnAnswer& answer) {
  return answer.form == 2 && answer.complete == 1 && answer.consistent == 1 && (answer.flags & 1u) != 0;
}

inline constexpr std::uint8_t kNoAnswerProblem = 15;

// A protocol fault byte with the decoder's phase byte (12 when the decoder had no state).
struct DecoderFault {
  std::uint8_t protocol = 23;
  std::uint8_t phase = 12;
  friend bool operator==(const DecoderFault&, const DecoderFault&) = default;
};

// One streamed answer's reader, for the request it was started for.
class AgentStreamDecoder {
 public:
  virtual ~AgentStreamDecoder() = default;
  // The events this chunk completed, in order.
  virtual std::expected<std::vector<AgentStreamEvent>, DecoderFault> feed(std::string_view chunk) = 0;
  // The end of the body.
  virtual std::expected<AgentTurnAnswer, DecoderFault> finish() = 0;
};

// A client turn as the protocol sees it between rounds.
struct ClientTurnState {
  const PreparedAgentRequest* request = nullptr;
  // The provider request of the round that just ran.
  const LeadRequest* round_request = nullptr;
  // Every round's answer items so far, in order.
  std::vector<LeadAnswerItem> items;
  // The answer check of the last round (`kNoAnswerProblem` when none).
  std::uint8_t problem = kNoAnswerProblem;
  std::uint32_t rounds = 0;
};

// One round of a client turn, as the lead model client answered it.
struct AgentClientRound {
  AgentCallUsage usage;
  std::vector<LeadAnswerItem> items;
  LeadStopReason stop_reason = LeadStopReason::EndTurn;
  std::optional<std::uint64_t> cost;
};

struct ClientTurnLimits {
  std::uint64_t output_limit = 0;
  std::uint64_t first_round_max_output = 0;
};

class AgentProviderProtocol {
 public:
  virtual ~AgentProviderProtocol() = default;

  // The request ready to send; with a fence this runs inside the fence's admission. None when it cannot be.
  virtual std::optional<FinalisedAgentRequest> finalise_agent_request(const PreparedAgentRequest& request) = 0;
  // A refused session's request goes back; the request's own refusal code comes back when it has one.
  virtual std::optional<std::uint8_t> return_prepared_request(PreparedAgentRequest request) = 0;

  // The Responses request without its output-side members.
  virtual std::optional<TokenCountBody> token_count_body(const PreparedAgentRequest& request) = 0;
  virtual std::optional<TokenCountReceipt> make_count_receipt(const PreparedAgentRequest& request,
                                                              const TokenCountBody& counted,
                                                              std::uint32_t tokens) = 0;
  virtual std::uint8_t store_count_receipt(PreparedAgentRequest& request, const TokenCountReceipt& receipt) = 0;

  virtual std::expected<std::unique_ptr<AgentStreamDecoder>, DecoderFault> start_stream_decoder(
      const AgentRequestIdentities& identities, const AgentStreamLimits& limits) = 0;

  // The first round's provider request, or the protocol fault byte.
  virtual std::expected<LeadRequest, std::uint8_t> assemble_client_request(const PreparedAgentRequest& request,
                                                                          const AgentRouteDetails& route,
                                                                          bool direct_wire,
                                                                          const ClientTurnLimits& limits) = 0;
  virtual std::optional<LeadRequest> build_continuation_request(const ClientTurnState& state,
                                                                const AgentClientRound& round) = 0;
  virtual std::optional<LeadRequest> build_followup_request(const ClientTurnState& state,
                                                            const AgentClientRound& round) = 0;
  virtual std::uint8_t check_answer_items(const ClientTurnState& state) = 0;
  virtual std::expected<AgentTurnAnswer, std::uint8_t> finish_client_answer(const ClientTurnState& state,
                                                                           const AgentCallUsage& totals) = 0;
};

}  // namespace nomvel::agentic::provider_transport
