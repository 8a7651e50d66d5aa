#pragma once
// What the page inspection reaches of the task's context: its inspection switch, frame generation, turn counter and
// model-call budget, the page's frame list and observation request, the retained observation, the initial
// observation encoder, the page's presentation and readable content, and the observation channel to the model.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kFrameListContinuation = 7;
inline constexpr std::uint8_t kReadableContentCapability = 6;

struct InspectionTurns {
  std::uint8_t used = 0;
  std::uint8_t allowed = 0;
};

// The page's frame list as the page state answers it: its kind (kFrameListContinuation: the list cannot be taken
// now) and its frames.
struct PageFrameList {
  std::uint8_t kind = 0;
  std::size_t frames = 0;
};

// The observation channel's answer: delivered, an event that belongs to the context, or a fault.
struct ObservationDelivered {};
using ObservationDelivery = std::variant<ObservationDelivered, AgentRuntimeEvent, ControllerFaultKind>;

class InspectionPort {
 public:
  virtual ~InspectionPort() = default;
  virtual bool inspection_enabled() = 0;
  // None while the current frame generation is unknown.
  virtual std::optional<std::uint64_t> frame_generation() = 0;
  virtual InspectionTurns turns() = 0;
  // The agent context's model calls left; none when the budget refuses.
  virtual std::optional<std::uint32_t> remaining_call_budget() = 0;
  virtual bool holds_retained_observation() = 0;
  // The retained observation brought up to date; none when it cannot be.
  virtual std::optional<PageObservation> refresh_retained_observation() = 0;
  virtual PageFrameList frame_list() = 0;
  virtual asio::awaitable<ObservationResult> request_page_observation(std::uint64_t sequence) = 0;
  // The page model's initial observation encoding of the snapshot, or its failure.
  virtual std::expected<void, EncodingFailure> observe_snapshot(const SemanticSnapshot& snapshot) = 0;
  virtual ControllerResult<void> confirm_presentation() = 0;
  virtual bool has_work_port() = 0;
  virtual bool holds_capability(std::uint8_t capability) = 0;
  virtual void attach_readable_content(PageObservation& observation) = 0;
  virtual asio::awaitable<ObservationDelivery> deliver_observation(const PageObservation& observation) = 0;
  // Hands an event to the context's mailbox; false when the mailbox does not take it.
  virtual bool forward_to_context(AgentRuntimeEvent event) = 0;
};

}  // namespace nomvel::agent_controller
