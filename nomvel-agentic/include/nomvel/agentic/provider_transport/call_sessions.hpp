#pragma once
// One model turn of a page agent is one provider call session: opened for the turn's prepared request on the agent
// context's transport, then run either on the transport itself (the input-token count, then the streamed turn) or
// through the lead model client (the client turn), and finished with its answer or its fault. Every wait of a call
// is the call race; the session holds its place in the context's registry from opening to finishing, and a session
// dropped unfinished stops its whole context.
//
// The calls take a timer type: the program's steady timer, or a test's manual one. Their definitions are in the
// library's call_session_calls.hpp, instantiated here for the steady timer.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/agentic/provider_transport/agent_policy.hpp"
#include "nomvel/agentic/provider_transport/agent_protocol.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

// The lead model client as a client turn uses it: the model it serves and its turn operation, one round a call.
class AgentClientHandle {
 public:
  virtual ~AgentClientHandle() = default;
  virtual std::string_view model() const = 0;
  // The round runs under `fence` when the request shows page images.
  virtual asio::awaitable<std::expected<AgentClientRound, LeadModelFailure>> run_round(
      LeadRequest request, std::shared_ptr<ImageFence> fence) = 0;
};

// The provider key of a direct route, as the controller holds it.
struct AgentProviderKey {
  ProviderKind provider = ProviderKind::OpenAi;
  std::string_view key;
};

enum class SessionHolder : std::uint8_t { Prepared, Sending, Taken };

// `TurnOnly`: the turn may be sent but no count may start (set by the controller).
enum class CallPhase : std::uint8_t { Idle, Counting, Counted, Closed, Finished, TurnOnly };

// Why no session was opened; the request went back to the protocol layer.
enum class SessionRefusal : std::uint8_t {
  ForeignKey = 7,    // the key is another provider's than the route's
  KeyCopy = 8,       // no memory for the key's copy
  WrongWire = 9,     // the request's wire is not the route's, or the route cannot serve it
  Duplicate = 11,    // the call identity is in flight already
  Unavailable = 12,  // the context is stopped or has four calls in flight
  Cancelled = 13,    // a signal fired, the fence refused or is not the request's, or a signal's lock broke
  WrongClient = 14,  // not a client-turn request, or the client serves another model
  Deadline = 15,     // the deadline cannot be represented, or the registry's lock broke
};

// A session is one value owned by the controller; each call borrows it while it runs.
struct ProviderCallSession {
  ProviderCallSession() = default;
  ProviderCallSession(ProviderCallSession&&) noexcept = default;
  ProviderCallSession& operator=(ProviderCallSession&&) noexcept = default;
  // Left unfinished, its armed registration stops the context as it goes.
  ~ProviderCallSession() = default;

  SessionHolder holder = SessionHolder::Prepared;
  // Held until a turn call takes it.
  std::optional<PreparedAgentRequest> request;
  std::unique_ptr<AgentTurnContext> turn_context;
  AgentRequestIdentities identities;
  CallPhase phase = CallPhase::Idle;
  std::optional<url::Url> endpoint;
  std::optional<url::Url> token_count_url;
  platform::SecretText key;
  bool anthropic_wire = false;
  std::shared_ptr<http::HttpClient> client;
  std::shared_ptr<RunCancellationSignal> run;
  std::shared_ptr<AgentCallRegistry> registry;
  std::shared_ptr<ImageFence> fence;
  std::shared_ptr<AgentProviderProtocol> protocol;
  // Client routes only.
  std::shared_ptr<AgentClientHandle> lead;
  std::optional<AgentRouteDetails> route;
  // On the call timer's clock, since its epoch.
  std::chrono::steady_clock::duration deadline{};
  AgentCallIdentity identity;
  std::unique_ptr<AgentCallRegistration> registration;
  bool of_agent_context = true;
  SentRequest sent = SentRequest::None;
  std::optional<TokenCountReceipt> receipt;
};

// What a finished session hands on.
struct RetainedSessionParts {
  AgentCallIdentity identity;
  AgentRequestIdentities identities;
  // Only with an answer that belongs to the session and carries on the turn.
  std::unique_ptr<AgentTurnContext> turn_context;
};

struct AgentCallResult {
  // The count went through: the session is counted and ready for its turn.
  struct Ready {};
  struct Answered {
    RetainedSessionParts parts;
    AgentTurnAnswer answer;
  };
  struct Failed {
    // None when the session had already been taken.
    std::optional<RetainedSessionParts> parts;
    ProviderFault fault;
    SentRequest sent = SentRequest::None;
    AgentCallUsage usage;
  };
  // The session was in the wrong phase for the call; it is left as it was.
  struct Refused {
    std::uint8_t code = 0;
  };
  // The controller's own limit around the call ran out first.
  struct Elapsed {};
  std::variant<Ready, Answered, Failed, Refused, Elapsed> value;
};

inline constexpr std::uint8_t kCallRefusedInvalid = 0;
inline constexpr std::uint8_t kCallRefusedBusy = 1;
inline constexpr std::uint8_t kCallRefusedClosed = 2;

template <class Timer = asio::steady_timer>
std::expected<ProviderCallSession, SessionRefusal> open_direct_call_session(
    const AgentProviderTransport& transport, PreparedAgentRequest request, AgentContext& context,
    const AgentProviderKey& key, std::shared_ptr<RunCancellationSignal> run, const AgentCallIdentity& identity);

template <class Timer = asio::steady_timer>
std::expected<ProviderCallSession, SessionRefusal> open_client_call_session(
    const AgentProviderTransport& transport, PreparedAgentRequest request, AgentContext& context,
    std::shared_ptr<AgentClientHandle> client, std::shared_ptr<RunCancellationSignal> run,
    const AgentCallIdentity& identity);

// The OpenAI input-token count of the session's request, sent again once after an overload when time allows.
template <class Timer = asio::steady_timer>
asio::awaitable<AgentCallResult> count_input_tokens(ProviderCallSession& session);

// The turn sent on the transport and its event stream read; each event goes to `sink` (none discards them).
template <class Timer = asio::steady_timer>
asio::awaitable<AgentCallResult> stream_agent_turn(ProviderCallSession& session, AgentEventSink* sink);

// The turn run through the lead model client, round by round; the finished answer is offered to `sink`.
template <class Timer = asio::steady_timer>
asio::awaitable<AgentCallResult> run_client_turn(ProviderCallSession& session, AgentEventSink* sink);

// Finishes a session the controller gives up: Integration when `refused`, else Timeout.
AgentCallResult abandon_call_session(ProviderCallSession& session, bool refused);

// Stops the request's agent context, or fires the session's two signals: every wait of the session ends cancelled.
void cancel_call_session(ProviderCallSession& session);

// The ledger's view of a result.
AgentCallOutcome settle_call_outcome(const AgentCallResult& result);
// Admitted outcomes charge a sent request's usage or release an unsent one's reservation; false when not admitted.
bool record_call_outcome(const AgentCallOutcome& outcome, RunBudgetLedger& ledger);

// The jitter of the count's retry without a Retry-After: 500 ms plus the request identifier folded modulo 251.
std::chrono::milliseconds count_retry_jitter(std::string_view request_id);

// The head checks of a streamed answer, in order: the same URL, the header bound, then a 200's length, encoding and
// type, or another status's classification. None when the stream may be read.
std::optional<ProviderFault> check_stream_head(std::string_view requested_url, std::string_view final_url, int status,
                                               ResponseFields headers, std::uint64_t response_byte_limit);

extern template std::expected<ProviderCallSession, SessionRefusal> open_direct_call_session<asio::steady_timer>(
    const AgentProviderTransport&, PreparedAgentRequest, AgentContext&, const AgentProviderKey&,
    std::shared_ptr<RunCancellationSignal>, const AgentCallIdentity&);
extern template std::expected<ProviderCallSession, SessionRefusal> open_client_call_session<asio::steady_timer>(
    const AgentProviderTransport&, PreparedAgentRequest, AgentContext&, std::shared_ptr<AgentClientHandle>,
    std::shared_ptr<RunCancellationSignal>, const AgentCallIdentity&);
extern template asio::awaitable<AgentCallResult> count_input_tokens<asio::steady_timer>(ProviderCallSession&);
extern template asio::awaitable<AgentCallResult> stream_agent_turn<asio::steady_timer>(ProviderCallSession&,
                                                                                       AgentEventSink*);
extern template asio::awaitable<AgentCallResult> run_client_turn<asio::steady_timer>(ProviderCallSession&,
                                                                                     AgentEventSink*);

}  // namespace nomvel::agentic::provider_transport
