#pragma once
// The looks a model took of one page state: whether a progress record still belongs to a snapshot, how a snapshot
// request is admitted against it, whether a fresh snapshot is the capture a look asked for, and how that capture
// and the passages it found are recorded before the next checkpoint.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxRetainedPassages = 12;
inline constexpr std::size_t kPassagesPerLook = 4;
inline constexpr std::size_t kMaxPassageBytes = 512;
inline constexpr std::size_t kMaxPassagesTextBytes = 4'096;
inline constexpr std::size_t kTextSearchNodeLimit = 18;  // a text search answer holds fewer nodes
inline constexpr std::uint32_t kTextSearchTextBytes = 8'192;

// "initial", "region", "subtree", "surrounding_text" or "text_search".
std::string_view capture_scope_name(CaptureScope scope);

// The snapshot's document and counters, node total and single frame are the progress's, and its first frame is the
// newest capture's generation.
bool progress_matches_snapshot(const InspectionProgress& progress, const observation::SemanticObservation& snapshot);

// Adds up to 4 public text passages of a surrounding-text or text-search snapshot (each cut to 512 bytes), keeps
// the 12 newest and renders them, dropping the oldest until the text fits 4,096 bytes.
void retain_passages(InspectionProgress& progress, const observation::SemanticObservation& snapshot);

// The progress with the fresh snapshot recorded as one more capture: (6, 21) for progress or a fresh snapshot of
// another page state, (5, 0) when no capture may be recorded (a ninth look other than the viewport restore after a
// scoped eighth, or a scope that is never recorded).
std::expected<InspectionProgress, TurnFault> record_capture(std::optional<InspectionProgress> progress,
                                                            const observation::SemanticObservation& planned_on,
                                                            const observation::SemanticObservation& fresh,
                                                            bool preceding_failed);

// Whether the first frame is plain public text, unlinked and without controls, whose public text fits `budget`.
bool text_capture_within(const observation::SemanticObservation& snapshot, std::uint32_t budget);

// A scoped or fallback capture follows the planned-on generation by exactly one (two after the failed scoped
// attempt); a whole look only has to be newer.
bool generation_follows(const observation::SemanticObservation& planned_on, const observation::SemanticObservation& fresh,
                        bool fallback);

// The look a fresh look's inspection takes: its kind (Initial for the whole viewport), the anchor's runtime key and
// the generation it is planned at.
struct CapturePlan {
  observation::ScopeKind kind = observation::ScopeKind::Initial;
  std::uint64_t anchor = 0;
  std::uint64_t generation = 0;
};
// Refused with 7 (a stale acknowledgement, not one frame, or the generation did not change) or 0 (the anchor is not
// in the first frame).
std::expected<CapturePlan, std::uint8_t> plan_inspection(const FreshLook& look,
                                                         const observation::SemanticObservation& planned_on,
                                                         std::uint64_t generation);

// The look marked so that its next plan is the whole viewport and records the failed scoped capture; none (the look
// released) when it holds no scoped request or is marked already.
std::optional<FreshLook> mark_scoped_fallback(FreshLook look);

// 10 when the fresh snapshot is the capture the look asked for; else 5 (another route), 6 (the tab's step counter
// has not passed the look's, or the page or tab counters moved), 7 (not the planned successor) or 0.
std::uint8_t check_fresh_capture(const FreshLook& look, const observation::SemanticObservation& planned_on,
                                 const observation::SemanticObservation& fresh, const TurnPageRecord& tab,
                                 const ModelRoute& route);

// The page model's preparation of a targeted look, reached through this interface: a refusal reason (12 and 13 the
// scope does not fit the anchor, 14 already inspected, 18 the document's budget is spent) or success.
class CapturePreparation {
 public:
  virtual ~CapturePreparation() = default;
  virtual std::expected<void, std::uint8_t> prepare_targeted_capture(const observation::SemanticObservation& snapshot,
                                                                     const observation::SnapshotNode& anchor,
                                                                     const observation::FollowUpScope& scope) const = 0;
};

// Why a snapshot request is answered without a look.
enum class LookRefusalReason : std::uint8_t {
  CompoundFormAvailable = 0,
  InvalidSnapshotScope = 1,
  RepeatedSnapshotScope = 2,
  InspectionBudgetExhausted = 3,
  PageUnchanged = 4,
  LookedEnough = 5,
  SnapshotUnavailable = 6,
  NoProgress = 7,
};

// The look to take: its scope after anchoring (Initial for the whole viewport) and the anchor's ref.
struct CaptureRequest {
  observation::FollowUpScope scope{.kind = observation::ScopeKind::Initial};
  std::uint16_t anchor = 0;
};
using SnapshotAdmission = std::variant<CaptureRequest, LookRefusalReason>;

// The look's snapshot request as the capture request to run; none when the look holds none.
std::optional<CaptureRequest> look_scope_request(const FreshLook& look);

// Admission codes: 5 a changed route or one without snapshot, 4 not a snapshot turn, 7 a stale acknowledgement, not
// one frame or progress of another page state, 0 no request or a preparation that is not possible.
std::expected<SnapshotAdmission, std::uint8_t> admit_snapshot_request(
    const DecidedTurn& turn, const std::optional<CaptureRequest>& request,
    const observation::SemanticObservation& snapshot, const ModelRoute& route,
    const CapturePreparation& preparation);

}  // namespace nomvel::agentic::agent_protocol
