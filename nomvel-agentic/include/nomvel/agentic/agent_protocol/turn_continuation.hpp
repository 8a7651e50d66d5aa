#pragma once
// A decided turn that goes on within itself: the model gets a tool result and answers again, so the turn's
// checkpoint carries a list of looks (each the model's call and the result that answered it). Looks are appended
// under a byte budget that retires the results of older looks as the conversation grows; the continuation checks
// decide whether a step's outcome may continue the turn; and two results are answered here: a call that could not
// be read, and the outcome of a wait.
//
// Every refusal consumes what it was given and is a value: a continuation code, or the fault (6, 21) for the
// controller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/checkpoint.hpp"
#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/form_plans.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxCheckpointLooks = 64;
inline constexpr std::uint64_t kLookRetirementThreshold = 49'152;
inline constexpr std::uint64_t kLookRetirementTarget = 24'576;
inline constexpr std::string_view kRetiredLookResult =
    R"({"status":"retired","note":"an earlier look; its refs are retired, use the latest look"})";

// Continuation codes.
inline constexpr std::uint8_t kContinueWrongTool = 4;
inline constexpr std::uint8_t kContinueRouteChanged = 5;
inline constexpr std::uint8_t kContinueOtherPage = 6;
inline constexpr std::uint8_t kContinueOtherObservation = 7;
inline constexpr std::uint8_t kContinueLaterCheck = 8;
inline constexpr std::uint8_t kContinueFull = 9;
inline constexpr std::uint8_t kContinueFormDiffers = 12;

inline constexpr TurnFault kTurnCannotContinue{kStateFaultClass, 21};

// The look appended, or 9 (the checkpoint holds 64 looks, or passes 262,144 bytes even after retirement); a refusal
// drops the checkpoint and the look.
std::expected<ObservationCheckpoint, std::uint8_t> append_look(ObservationCheckpoint checkpoint, PlanningStep look);

// What a step carried out for the turn reports.
struct LocateOutcome {
  TurnPageRecord page{};
  observation::ObservationAck observation{};  // the observation the locate ran on
};
struct ExtractOutcome {
  TurnPageRecord page{};
  ExtractionRequest request{};
  observation::ObservationAck observation{};
};
struct NavigationOutcome {
  std::string address{};
  observation::ObservationAck observation{};
};
struct ScreenshotOutcome {
  TurnPageRecord page{};  // its step counter is the screenshot step's
  observation::ObservationAck observation{};
};

// The page model's and the policy's later checks of an outcome.
class ContinuationChecks {
 public:
  virtual ~ContinuationChecks() = default;
  virtual bool locate_answer_usable(const LocateOutcome& outcome) const = 0;
  // A node-scoped extraction still refers to the same node of the acknowledged observation.
  virtual bool extraction_node_matches(const ExtractionRequest& request, const observation::ObservationAck& ack,
                                       std::uint16_t node) const = 0;
  virtual bool archive_check_extraction(const ExtractOutcome& outcome) const = 0;
};

// The navigation step's record of a turn it continues.
struct NavigationFollowUp {
  NavigationOutcome outcome{};
  observation::ObservationAck shown{};
};

using ContinuedTurn = std::expected<DecidedTurn, std::uint8_t>;

ContinuedTurn continue_after_locate(DecidedTurn turn, const LocateOutcome& outcome, const ModelRoute& route,
                                    const ContinuationChecks& checks);
ContinuedTurn continue_after_extract(DecidedTurn turn, const ExtractOutcome& outcome, const ModelRoute& route,
                                     const ContinuationChecks& checks);
// 12 for every failure after the route: the plan that ran must be the one the call's arguments read as.
ContinuedTurn continue_after_form(DecidedTurn turn, const FormPlan& ran, const observation::SemanticObservation& snapshot,
                                  const ModelRoute& route, const ModelSafeTextCheck& value_is_safe);
ContinuedTurn continue_after_screenshot(DecidedTurn turn, const ScreenshotOutcome& outcome, const ModelRoute& route);
std::expected<NavigationFollowUp, std::uint8_t> continue_after_page_step(DecidedTurn turn, NavigationOutcome outcome,
                                                                         const ModelRoute& route);
std::expected<NavigationFollowUp, std::uint8_t> continue_after_navigate(DecidedTurn turn, NavigationOutcome outcome,
                                                                        const ModelRoute& route);
std::expected<NavigationFollowUp, std::uint8_t> continue_after_back(DecidedTurn turn, NavigationOutcome outcome,
                                                                    const ModelRoute& route);

// What every tool result of a turn is built from beside the turn itself.
struct ToolResultInputs {
  const observation::SemanticObservation& snapshot;
  const BoundObservation& observation;  // the fresh look, bound to the route's owner text
  const ModelRoute& route;
  PendingCall call;                      // the model's call the result answers
  std::optional<std::string> navigation;  // the turn's navigation block
};

// The checkpoint of the next turn with the result appended as the answer to the call.
using ToolResult = std::expected<ObservationCheckpoint, TurnFault>;

// {"executed":false,"guidance":<the failure text>,"status":"invalid_tool_call"}, for a route that still offers the
// called tool and an acknowledgement that still matches.
ToolResult invalid_tool_call_result(DecidedTurn turn, ToolResultInputs inputs, std::string failure_text);

struct WaitOutcome {
  bool satisfied = false;                     // else the deadline passed first
  observation::ObservationAck observation{};  // the observation the wait was issued against
};
// The fresh observation travels inside the result; the checkpoint's main text says so, and its act target set is
// built afresh for the snapshot.
ToolResult wait_outcome_result(DecidedTurn turn, ToolResultInputs inputs, const WaitOutcome& outcome,
                               const std::optional<ActTargetSet>& act_targets);

// The checkpoint a tool result is appended to: the fresh observation text with the turn's owner text, navigation
// block, inspection progress and step history.
ToolResult tool_result_checkpoint(DecidedTurn& turn, ToolResultInputs& inputs, std::optional<std::string> main_text,
                                  bool with_progress);
// The planning conversation the next request is built from: the objective, the checkpoint's look of the page, its
// navigation and progress blocks as the checkpoint's note with the retained passages as its evidence, its steps, and
// its looks as the earlier steps with the newest as the last; none without a look.
std::optional<PlanningConversation> checkpoint_conversation(ObservationCheckpoint checkpoint,
                                                            std::shared_ptr<const std::string> objective);

// The result appended to the checkpoint as the answer to the call.
ToolResult answer_call(ObservationCheckpoint checkpoint, PendingCall call, std::string result);

// The policy's own same-site test of two hosts that both have a registrable domain.
class SameSiteHostRule {
 public:
  virtual ~SameSiteHostRule() = default;
  virtual bool same_site_hosts(std::string_view first, std::string_view second) const = 0;
};

// Whether the snapshot's first document is on the site of `address`: both secure web addresses of one registrable
// domain, and then the policy's host rule. False for a snapshot without a document or an address that is not a web
// address.
bool snapshot_same_site(std::string_view address, const observation::SemanticObservation& snapshot,
                        const SameSiteHostRule& hosts);

}  // namespace nomvel::agentic::agent_protocol
