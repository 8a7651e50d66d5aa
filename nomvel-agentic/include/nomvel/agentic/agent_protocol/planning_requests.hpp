#pragma once
// The planning conversation a page agent keeps between turns, and the request bodies of the browser-planning model
// built from it: the first turn of a page task, every continuing turn in either wire form and the one turn that
// delivers a viewport screenshot. Also the input-size projection a bounded request is admitted by, and copies of the
// cached tool lists the requests offer. A conversation cannot change wire form between turns: the Responses form
// replays every step's provider output items, the Messages form refuses a step that has them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/act_target_set.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxPlanningSteps = 63;
inline constexpr std::size_t kMaxScreenshotPngBytes = 1'300'000;
inline constexpr std::uint64_t kMaxScreenshotConversationBytes = 65'536;
inline constexpr std::string_view kPngDataAddressPrefix = "data:image/png;base64,";
inline constexpr std::string_view kScreenshotDeliveredOnce =
    "The viewport image was delivered once. It is not replayed. Only the existing semantic refs may be used for "
    "actions.";

// One entry of a streamed turn's output as the provider sent it.
struct StoredReasoning {
  std::string id;
  std::string encrypted_content;
};
// The turn's one function call; it is replayed from the pending call itself.
struct StoredFunctionCall {
  std::string id;
};
struct StoredModelContent {
  std::vector<JsonValue> parts;
};
using ProviderOutputEntry = std::variant<StoredReasoning, StoredFunctionCall, StoredModelContent>;

// The model's call a step carries out; the output items are present only for a step read from a Responses stream.
struct PendingCall {
  std::string call_id;
  BrowserTool tool = BrowserTool::Navigate;
  std::string arguments;
  std::optional<std::vector<ProviderOutputEntry>> output_items;
};

struct PlanningStep {
  PendingCall call;
  std::string output;  // the text returned for the call
};

struct CheckpointFact {
  std::string text;       // at most 4,096 bytes
  std::string user_text;  // may be empty
};

// The model's own notes on its earlier steps on this page, and the host addendum placed after them.
struct PlanningStepHistory {
  std::vector<std::string> notes;
  std::string addendum;
};

// The conversation part of the controller's step state.
struct PlanningConversation {
  std::shared_ptr<const std::string> objective;  // at most 8,192 bytes
  std::string observation;
  std::optional<std::string> action_progress;  // the ACTION_PROGRESS developer text, at most 43,008 bytes
  std::optional<CheckpointFact> checkpoint;
  std::optional<PlanningStepHistory> step_history;
  std::vector<PlanningStep> steps;  // the earlier ones, at most 63
  PlanningStep last_step;
  std::optional<ActTargetSet> act_targets;
  std::uint64_t size = 0;  // the running total the continuation rules keep
  std::string screenshot;  // the viewport PNG, for the screenshot turn only
};

// The controller's state of a page agent's turn, consumed by the turn's preparation.
struct TurnState {
  StepRecord step{};
  std::vector<StepRecord> step_history{};
  TurnPageRecord page_position{};
  PlanningConversation conversation{};
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// The heading, a line feed and the notes joined by line feeds; none without a note.
std::optional<std::string> step_history_text(const PlanningStepHistory& history);

// Responses form only: class 0 code 0 on a Messages route.
std::expected<std::string, TurnFault> build_first_planning_request(const ModelRoute& route,
                                                                   std::string_view objective,
                                                                   std::string_view observation,
                                                                   const std::string* action_progress,
                                                                   const CheckpointFact* checkpoint,
                                                                   const ActTargetSet* act_targets);
std::expected<std::string, TurnFault> build_planning_request_responses(const ModelRoute& route,
                                                                       const PlanningConversation& conversation);
std::expected<std::string, TurnFault> build_planning_request_anthropic(const ModelRoute& route,
                                                                       const PlanningConversation& conversation);
// The builder of the route's wire family.
std::expected<std::string, TurnFault> build_planning_request(const ModelRoute& route,
                                                             const PlanningConversation& conversation);

// The body that delivers the screenshot once, and the conversation continued without it.
struct ScreenshotTurn {
  std::string body;
  PlanningConversation conversation;
};
std::expected<ScreenshotTurn, TurnFault> build_screenshot_turn(const ModelRoute& route,
                                                               PlanningConversation conversation);

inline constexpr std::uint8_t kInputProjectionKind = 3;
inline constexpr std::uint32_t kImageDataAddressRoute = 2;  // a route mode whose images travel as data addresses
inline constexpr std::uint64_t kProjectedBytesPerImage = 8'192;
inline constexpr std::uint64_t kProjectedRequestOverhead = 4'096;
inline constexpr std::uint64_t kMaxProjectedImages = 524'288;

struct InputProjection {
  std::string model;
  std::uint32_t size = 0;
  std::uint8_t kind = kInputProjectionKind;
};
std::expected<InputProjection, TurnFault> project_request_input(const ModelRoute& route, std::string_view body);
// The arithmetic of a data-address route: the body without its data addresses, a fixed share per image and the
// request's overhead; class 0 code 6 when it does not fit or there are too many images.
std::expected<std::uint32_t, TurnFault> projected_image_body_size(std::uint64_t body_bytes,
                                                                  std::uint64_t data_address_bytes,
                                                                  std::uint64_t images);

// Copies of the shared lists: the route's profile list (the complete vocabulary for the full profile), and the
// subtree extraction list with (flag set) or without the action tools.
std::vector<BrowserToolDefinition> route_tool_list(const ModelRoute& route);
std::vector<BrowserToolDefinition> profile_tool_list(bool with_actions);

}  // namespace nomvel::agentic::agent_protocol
