#pragma once
// The model decision the controller may ask while a page shows a challenge: whether to keep waiting for it to pass.
// The decision calls and their readers belong to the model side; the controller builds nothing of the request
// itself and reads the answer only through the reader.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

class RunCancellationSignal;

inline constexpr std::uint8_t kRichChallengeCapability = 6;

// The reader's verdict: wait (1), do not wait (0) or leave it to the page's own signs (2), with the record kept as
// the work's last decision.
struct ChallengeDecision {
  std::uint8_t wait = 0;
  std::array<std::uint8_t, 16> record{};
  friend bool operator==(const ChallengeDecision&, const ChallengeDecision&) = default;
};

struct ChallengeRequest {
  std::vector<std::uint8_t> bytes;
};
struct ChallengeDecisionReply {
  std::vector<std::uint8_t> bytes;
};

// A decision call under way: the call, and the flag that stops its transport when the race abandons it.
struct ChallengeCall {
  asio::awaitable<ControllerResult<std::optional<ChallengeDecisionReply>>> call;
  std::shared_ptr<RunCancellationSignal> cancellation;
};

class ChallengeDecisions {
 public:
  virtual ~ChallengeDecisions() = default;
  // Decisions are switched on for the work.
  virtual bool enabled() = 0;
  virtual bool supports_capability(std::uint8_t capability) = 0;
  virtual std::optional<ChallengeRequest> build_rich_challenge_request(const PageObservation& observation) = 0;
  virtual std::optional<ChallengeRequest> build_challenge_request(const PageObservation& observation) = 0;
  virtual ChallengeCall start_call(ChallengeRequest request) = 0;
  virtual std::expected<ChallengeDecision, DecisionFault> read_challenge_decision(
      const ChallengeDecisionReply& answer) = 0;
};

}  // namespace nomvel::agent_controller
