#pragma once
// The short texts a model gets with a fresh look when the controller could not carry its call out as proposed, and
// the checks that hand a decided turn back to the controller to resume it in one of its own stages. Every text opens
// with its code word and ": ", so the model and the journal can tell the cases apart; none carries page content
// beyond the form counts, the field number and the stop reason.
//
// A builder either consumes the turn into a `FreshLook` or hands it back whole and unchanged, so the controller can
// take another road; nothing here fails otherwise.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/form_plans.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

// A turn the controller refused to run: its four refusal bytes are the turn's own `refusal` record.
using StepRefusal = DecidedTurn;

// The host's note on a screenshot that cannot be taken or shown: the model goes on from the fresh text look.
inline constexpr std::string_view kFeedbackScreenshotUnavailable =
    "screenshot_unavailable: no picture of this page can be taken now. This is a fresh text look of the page: "
    "work from it, scroll or extract; do not ask for a screenshot of it again.";
inline constexpr std::uint8_t kRefusalTargetChanged = 19;
inline constexpr std::uint8_t kRefusalOutcomeNotObserved = 20;
inline constexpr std::uint8_t kRefusalTargetCovered = 21;
inline constexpr std::uint8_t kRefusalOutcomeUnknown = 22;

// What the compound form step reports: the failure names the field (one-based, when known) and the stop reason.
struct FormOutcome {
  std::uint8_t verified = 0;
  bool page_change_observed = false;
  std::optional<FormFieldRefusal> failure{};
};

// What the next turn starts from: the turn's observation fields, its inspection progress and step history, and the
// feedback text, used once by the next checkpoint. The route is kept as its settings and its offer's identity, so
// the look can be checked against the current route without holding the offer.
struct FreshLook {
  std::uint8_t tool = 0;
  ModelRoute route_settings{};  // without its offer
  Digest offer_identity{};
  observation::ObservationAck shown{};
  TurnPageRecord page{};
  StepIdentity step{};
  std::optional<InspectionProgress> inspection{};
  std::vector<StepRecord> step_history{};
  std::optional<ActionProgressLedger> action_progress{};
  std::optional<ActTargetSet> act_targets{};
  std::optional<std::string> feedback{};
  std::optional<observation::FollowUpScope> scope_request{};  // the look's scoped snapshot request, when it has one
  std::uint16_t scope_anchor = 0;                             // the request's anchor ref
  bool scoped_fallback = false;  // the scoped request failed for a missing anchor: the next plan is the viewport
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// Whether `route` is the one the look's turn was decided under.
bool look_route_matches(const FreshLook& look, const ModelRoute& route);

// The unchanged turn, boxed.
struct HandedBack {
  std::unique_ptr<DecidedTurn> turn;
};
using FeedbackResult = std::expected<FreshLook, HandedBack>;

// Keeps what the look carries on and frees the rest of the turn (its route reference and argument text).
FreshLook make_fresh_look(DecidedTurn turn, std::optional<std::string> text);

// The gate every builder passes: the acknowledgement still describes the one-frame snapshot, the look flag is set,
// and any progress belongs to this page state with fewer than 8 looks, or exactly 8 while the fresh snapshot is a
// scoped one (the viewport restore).
bool fresh_look_allowed(const DecidedTurn& turn, const observation::SemanticObservation& snapshot);

// Each takes the turn, the fresh snapshot and the current route; the route must be the turn's own.
FeedbackResult refusal_feedback(StepRefusal turn, const observation::SemanticObservation& snapshot,
                                const ModelRoute& route);
FeedbackResult repeated_look_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                      const ModelRoute& route);
FeedbackResult waited_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                               const ModelRoute& route);
FeedbackResult screenshot_unavailable_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                               const ModelRoute& route);
FeedbackResult decision_is_yours_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                          const ModelRoute& route);
FeedbackResult page_still_loading_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                           const ModelRoute& route);
FeedbackResult page_still_drawing_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                           const ModelRoute& route);
FeedbackResult sign_in_optional_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                         const ModelRoute& route);
// The caller's text, unchanged, for an act turn.
FeedbackResult act_feedback_with_text(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                      const ModelRoute& route, std::string text);
// The form report's text for a plan of `planned` fields (with a submit when `submits`); none for an outcome that
// plan cannot have (more fields verified than planned, a failed field outside it, a page change without a full
// submission).
std::optional<std::string> form_outcome_text(const FormOutcome& outcome, std::size_t planned, bool submits);
// The plan is read again from the turn's arguments with the observation's model-safe text rule.
FeedbackResult form_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                             const ModelRoute& route, const FormOutcome& outcome,
                             const ModelSafeTextCheck& value_is_safe);

// A turn handed back to be resumed at one of the controller's stages.
struct ResumedTurn {
  DecidedTurn turn;
  std::uint8_t stage = 0;
};
using ResumeResult = std::expected<ResumedTurn, HandedBack>;

inline constexpr std::uint8_t kResumeSnapshotStage = 5;
inline constexpr std::uint8_t kResumeSnapshotAlternateStage = 6;
inline constexpr std::uint8_t kResumePageToolStage = 7;
inline constexpr std::uint8_t kResumeActStage = 0;

ResumeResult resume_after_snapshot(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                   const ModelRoute& route);
ResumeResult resume_after_snapshot_alternate(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                             const ModelRoute& route);
ResumeResult resume_after_page_tool(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                    const ModelRoute& route);
ResumeResult resume_after_act(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                              const ModelRoute& route);

// The controller's test whether a node of the snapshot's first frame still shows the remembered target text.
class RememberedTargetTest {
 public:
  virtual ~RememberedTargetTest() = default;
  virtual bool first_frame_shows(const observation::SemanticObservation& snapshot, std::string_view text) const = 0;
};

inline constexpr std::uint8_t kResumeRefusedFollowUp = 4;  // also: no remembered target, or it is still shown
inline constexpr std::uint8_t kResumeRefusedRoute = 5;
inline constexpr std::uint8_t kResumeRefusedObservation = 7;

// The turn with `stage`, or the sub-code (the turn is freed): 5 a changed route or one without navigate, 4 a set
// follow-up byte or no remembered target, 7 a stale acknowledgement or not one frame; with stage 0, 4 when the first
// frame still shows the remembered target.
std::expected<ResumedTurn, std::uint8_t> resume_after_navigation(DecidedTurn turn,
                                                                 const observation::SemanticObservation& snapshot,
                                                                 const ModelRoute& route, std::uint8_t stage,
                                                                 const RememberedTargetTest& target_test);

}  // namespace nomvel::agentic::agent_protocol
