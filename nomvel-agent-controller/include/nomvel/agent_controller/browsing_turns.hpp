#pragma once
// The page model's tool turns whose answer is information for the model: the conversation's opening checkpoint,
// `screenshot`, the verified outcome of `act`, `read` and `locate`, and the four inspection turns that tell the model
// about the page before it goes on. Each builds its request through the provider protocol, admits its model call
// before the request is built, and runs the browsing turn, which continues a model answer at most once. The
// protocol's builders, the renderer, the readers and the model call are reached through `PageModelServices`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/work_page.hpp"
#include "nomvel/agent_controller/work_page_tails.hpp"

namespace nomvel::agent_controller {

struct ModelRequest {
  std::uint32_t id = 0;
};
struct AdmittedCall {
  std::uint32_t id = 0;
};
struct RenderedText {
  std::size_t bytes = 0;
};
// What a builder of a tool result made; the request is built from it.
struct ToolResultParts {
  std::uint32_t id = 0;
};
struct ModelAnswer {
  bool asks_to_continue = false;
  ModelProtocolDetail details;  // what the answer said of its continuation
};
struct BrowsingAnswer {
  ModelAnswer answer;
  std::chrono::milliseconds elapsed{0};
};

struct ActionOutcome {
  std::optional<WorkObservation> fresh;  // the observation after the action, when one was taken
  bool change_record = false;
};
struct ActionContinuation {
  std::uint32_t id = 0;
};
struct PageToolCall {
  BrowserOperationKind tool = BrowserOperationKind::Read;
  std::vector<std::uint32_t> sources;  // the retained sources the call names
  bool retained = false;               // a read of retained evidence
  bool plain = true;                   // a plain read
  std::optional<std::string> query;    // locate's query
};
struct LocateTarget {
  std::uint32_t id = 0;
};

inline constexpr std::uint32_t kReadToolBytes = 32'768;
inline constexpr std::uint32_t kReadToolItems = 128;

namespace work_event_kind {
inline constexpr std::uint8_t kModelContinues = 16;
}  // namespace work_event_kind

// The four inspection turns, which differ only in the message they build.
enum class InspectionMember : std::uint8_t { NavigationRefusal, ActionRefusal, FormPlan, Checkpoint };

class PageModelServices {
 public:
  virtual ~PageModelServices() = default;
  virtual ControllerResult<AdmittedCall> admit_controller_model_call() = 0;
  virtual ControllerResult<ModelAnswer> run_controller_model_call(const ModelRequest& request) = 0;
  virtual std::expected<RenderedText, EncodingFailure> render_observation_text(const SemanticSnapshot& snapshot) = 0;
  virtual std::expected<RenderedText, EncodingFailure> encode_observation(const RenderedText& text,
                                                                          std::size_t output_limit) = 0;
  virtual bool route_supports(BrowserOperationKind tool) = 0;
  // Builders of requests, each answering the assembly's refusal; the request check is part of each.
  virtual std::expected<ModelRequest, AssemblyFailure> build_continuation_request(const AdmittedCall& call,
                                                                                  const RenderedText& text) = 0;
  virtual std::expected<ModelRequest, AssemblyFailure> build_checkpoint_message(const AdmittedCall& call,
                                                                                const RenderedText& text,
                                                                                const std::string& objective) = 0;
  virtual std::expected<ModelRequest, AssemblyFailure> build_tool_request(const ToolResultParts& parts) = 0;
  virtual std::expected<ModelRequest, AssemblyFailure> build_inspection_message(InspectionMember member,
                                                                                const AdmittedCall& call,
                                                                                const RenderedText& text) = 0;
  // Builders of tool results; none when the result cannot be built.
  virtual std::optional<ToolResultParts> build_screenshot_result(const AdmittedCall& call) = 0;
  virtual std::optional<ToolResultParts> build_verified_result(const AdmittedCall& call, const RenderedText& text) = 0;
  virtual std::optional<ToolResultParts> assess_action_progress(const AdmittedCall& call) = 0;
  virtual std::optional<ToolResultParts> build_progress_result(const ToolResultParts& progress) = 0;
  virtual std::optional<ToolResultParts> build_read_result(const AdmittedCall& call) = 0;
  virtual std::optional<ToolResultParts> build_locate_result(const AdmittedCall& call, int stage) = 0;
  // The action's continuation through the ownership check.
  virtual ControllerResult<std::optional<ActionContinuation>> take_continuation() = 0;
  virtual std::expected<void, EncodingFailure> render_look_delta(const ActionOutcome& outcome) = 0;
  virtual ActionOutcome drop_outcome_changes(ActionOutcome outcome) = 0;
  // Reads.
  virtual bool is_known_source(std::uint32_t source) = 0;
  virtual std::expected<void, ReadFault> read_observation_fragment(std::uint32_t bytes, std::uint32_t items,
                                                                   bool retained) = 0;
  virtual std::expected<void, EncodingFailure> select_and_render_export() = 0;
  virtual std::optional<LocateTarget> locate_targets(const std::string& query) = 0;
  virtual std::expected<void, EncodingFailure> render_locate_view(const LocateTarget& target) = 0;
};

// The page model's side of the work.
struct PageModelState {
  bool conversation_opened = false;
  std::optional<std::string> objective;
  TurnCounter turns;
  std::size_t known_sources = 0;
  std::uint32_t call_counter = 0;
  bool read_flag = false;  // the page state lets the model read
  bool has_step_state = false;
  bool checkpoint_state = false;  // what the model was last shown
  std::size_t output_limit = 0;   // of the page's model route
};

struct PageModelTurn {
  ControllerWork& work;
  PageModelServices& services;
  PageModelState& model;
};

ControllerResult<BrowsingAnswer> run_browsing_turn(PageModelTurn turn, const ModelRequest& request,
                                                   std::optional<WorkObservation> observation);
ControllerResult<BrowsingAnswer> run_checkpoint_turn(PageModelTurn turn, const WorkObservation& observation);
ControllerResult<BrowsingAnswer> run_screenshot_turn(PageModelTurn turn, const PageToolCall& call);
ControllerResult<BrowsingAnswer> run_action_result_turn(PageModelTurn turn, ActionOutcome outcome);
ControllerResult<BrowsingAnswer> run_read_or_locate_turn(PageModelTurn turn, const PageToolCall& call,
                                                         const WorkObservation& observation);

// The member's request record (the refused navigation or action, the form, or the last step with its handles): the
// turn owns it and releases it on every path.
struct InspectionRecord {
  std::shared_ptr<const void> held;
};
ControllerResult<BrowsingAnswer> run_navigation_refusal_turn(PageModelTurn turn, InspectionRecord record,
                                                             const WorkObservation& observation);
ControllerResult<BrowsingAnswer> run_action_refusal_turn(PageModelTurn turn, InspectionRecord record,
                                                         const WorkObservation& observation);
ControllerResult<BrowsingAnswer> run_form_plan_turn(PageModelTurn turn, InspectionRecord record,
                                                    const WorkObservation& observation);
ControllerResult<BrowsingAnswer> run_inspection_checkpoint_turn(PageModelTurn turn, InspectionRecord record,
                                                                const WorkObservation& observation);

}  // namespace nomvel::agent_controller
