#pragma once
// The program's ports of an agent task's looking steps: the page inspection, the conditional wait, the Extract step
// and the screenshot, over the page port of the task's agent context (its numbered looks, frame generation and frame
// list), the context's view and the loop's own counters and model budget. The program's page model answers in tool
// calls and final text only: what the controller would ask of a work port (a pending question, a schema bound to the
// work, retained captures) is absent, and an extraction reads its rows from the page's own text. Everything here runs
// on the agent runtime's thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/page_steps.hpp"
#include "nomvel/agent_controller/seams/conditional_wait.hpp"
#include "nomvel/agent_controller/seams/extract_step.hpp"
#include "nomvel/agent_controller/seams/extraction_port.hpp"
#include "nomvel/agent_controller/seams/inspection_port.hpp"
#include "nomvel/agent_controller/seams/screenshot_port.hpp"
#include "nomvel/agent_controller/step_loop.hpp"
#include "nomvel/agent_runtime/mailbox.hpp"
#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/page_ports.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"

namespace nomvel::desktop::work_agent_task {

// A fresh look for the model: the page port's numbered look, delivered to the loop's next turn.
class WorkInspectionPort final : public agent_controller::InspectionPort {
 public:
  WorkInspectionPort(WorkAgentPagePort& page, agent_controller::StepLoopWork& work, WorkLoopModel& model)
      : page_(page), work_(work), model_(model) {}

  bool inspection_enabled() override { return true; }
  std::optional<std::uint64_t> frame_generation() override { return page_.frame_generation(); }
  agent_controller::InspectionTurns turns() override { return {work_.turns_used, work_.turn_limit}; }
  std::optional<std::uint32_t> remaining_call_budget() override { return model_.calls_left(); }
  // The page port keeps no observation between looks: every inspection looks again.
  bool holds_retained_observation() override { return false; }
  std::optional<agent_controller::PageObservation> refresh_retained_observation() override { return std::nullopt; }
  agent_controller::PageFrameList frame_list() override { return page_.frame_list(); }
  asio::awaitable<agent_controller::ObservationResult> request_page_observation(std::uint64_t sequence) override;
  // A snapshot of no frame cannot be shown to the model.
  std::expected<void, agent_controller::EncodingFailure> observe_snapshot(
      const agent_controller::SemanticSnapshot& snapshot) override;
  agent_controller::ControllerResult<void> confirm_presentation() override { return {}; }
  bool has_work_port() override { return false; }
  bool holds_capability(std::uint8_t) override { return false; }
  void attach_readable_content(agent_controller::PageObservation&) override {}
  // The loop's next turn takes the look it is handed; the channel only keeps the latest one.
  asio::awaitable<agent_controller::ObservationDelivery> deliver_observation(
      const agent_controller::PageObservation& observation) override;
  // No event is ever delivered in place of a look, so none is forwarded.
  bool forward_to_context(agent_controller::AgentRuntimeEvent) override { return false; }

  const std::optional<agent_controller::PageObservation>& delivered() const { return delivered_; }

 private:
  WorkAgentPagePort& page_;
  agent_controller::StepLoopWork& work_;
  WorkLoopModel& model_;
  std::optional<agent_controller::PageObservation> delivered_;
};

// A wait's condition is one of the wait tool's kinds, checked against each fresh look beside the look the wait was
// proposed on. A look tells its document (a new one once a navigation committed), that the document is ready (a
// still-loading page gives no look at all), its address, its title (the document node's name), whether a dialog
// shows, what its nodes are and say, and each node's states by reference. It tells neither when the page last
// changed nor where a node is scrolled to, so a wait for a quiet page or for a scroll is refused, not guessed; so is a
// node's state on a reference the model was never shown. The model hears on its next turn what became of the wait.
class WorkConditionalWaitPort final : public agent_controller::ConditionalWaitPort {
 public:
  explicit WorkConditionalWaitPort(WorkLoopModel& model) : model_(model) {}

  std::optional<agent_controller::WaitCondition> build_wait_condition(
      const agent_controller::WaitProposal& proposal, const agent_controller::PageObservation& observation) override;
  bool check_wait_condition(const agent_controller::WaitCondition& condition,
                            const agent_controller::PageObservation& observation) override;
  // A refused wait ends on the look it was proposed on.
  agent_controller::StepOutcome outcome_without_condition(const agent_controller::WaitProposal& proposal) override;
  // The step loop takes the model's turn on the step's look itself; the wait hands it the latest look.
  asio::awaitable<agent_controller::ControllerResult<agent_controller::StepOutcome>> post_wait_turn(
      const agent_controller::PageObservation& latest, bool condition_met) override;

  // Whether the last wait's condition was met; none before the first wait that had one, or when it was refused.
  std::optional<bool> condition_met() const { return met_; }

  static constexpr std::string_view kMetNote = "waited: the condition held on the page.";
  static constexpr std::string_view kUnmetNote = "waited: the condition did not hold before the wait ended.";
  static constexpr std::string_view kRefusedNote =
      "wait_refused: the host cannot tell this condition from the page (a quiet page, a scroll position, or a node "
      "the page did not show); nothing was waited for.";

 private:
  WorkLoopModel& model_;
  std::optional<agent_controller::PageObservation> proposed_on_;
  std::optional<bool> met_;
};

// The rows of a look: each node that is neither excluded nor withheld and carries a name or a value, its name and
// value joined by ": ", within the read budget's bytes and items.
std::vector<agent_controller::AnswerRow> extraction_rows_of(const agent_controller::PageObservation& look,
                                                            const agent_controller::ReadBudget& budget);

// The answer side of an extraction: the rows the step accepted, kept for the task's result.
class WorkExtractionPort final : public agent_controller::ExtractionPort {
 public:
  // The program's page model asks no question of the page: the answer step is not the program's.
  bool holds_pending_question() override { return false; }
  void clear_pending_question() override {}
  bool image_route_usable() override { return false; }
  bool top_frame_observation_ack(const agent_controller::PageObservation& observation) override {
    return !observation.snapshot.frames.empty();
  }
  asio::awaitable<agent_controller::ControllerResult<std::vector<agent_controller::AnswerRow>>> answer_call(
      bool image_route) override;
  agent_controller::ControllerResult<void> accept_answer(const std::vector<agent_controller::AnswerRow>&) override {
    return std::unexpected(agent_controller::contract_fault());
  }
  std::uint8_t submission_state() override { return accepted_ ? agent_controller::kSubmissionAccepted : 0; }
  std::optional<std::size_t> collect_extraction_rows(const agent_controller::PageObservation& observation) override;
  // No schema asks for a ledger record, so none is kept.
  agent_controller::ExtractionSchemaRef schema() override { return {}; }
  platform::Clock::time_point extraction_began() override { return {}; }
  std::optional<platform::Clock::time_point> grant_end() override { return std::nullopt; }
  void record_extraction_in_ledger(const agent_controller::ExtractionAttempt&) override {}
  agent_controller::WorkEventBody answer_event(std::size_t rows) override;

  // Takes the rows of one extraction; a set of rows of which none carries a value is no evidence.
  agent_controller::ControllerResult<void> accept(const std::vector<agent_controller::AnswerRow>& rows);
  // Ends the extraction the step accepted and keeps its rows: an extraction that failed after its acceptance keeps
  // none.
  void finish();
  // The rows of the extractions so far, oldest first, at most kExtractionRowsKept.
  const std::vector<std::string>& rows() const { return rows_; }
  static constexpr std::size_t kExtractionRowsKept = 1'024;

 private:
  bool accepted_ = false;
  std::vector<std::string> pending_;
  std::vector<std::string> rows_;
};

// The Extract step's page and model side: the page's listing is one look of the page port, the request a numbered
// look, and the extraction call reads the rows of that fresh look.
class WorkExtractStepPort final : public agent_controller::ExtractStepPort {
 public:
  // `model`, when given, is the loop's: a look its latest proposal was made on is the look it acknowledged.
  WorkExtractStepPort(WorkAgentPagePort& page, agent_controller::StepLoopWork& work, WorkExtractionPort& answers,
                      const WorkLoopModel* model = nullptr)
      : page_(page), work_(work), answers_(answers), model_(model) {}

  agent_controller::ExtractTurns turns() override { return {work_.turns_used, work_.turn_limit}; }
  // The program's Extract names no schema of the work's, so an Extract never reads its acknowledged look first.
  bool proposal_bound_to_schema() override { return false; }
  bool observation_ack_matches(const agent_controller::PageObservation& observation) override;
  bool anchor_is_document() override { return false; }
  agent_controller::ExtractSchemaShape schema_shape() override { return {false, -1}; }
  // The extraction call reads its rows within the same budget, so the bounded read itself has nothing to refuse.
  std::expected<void, agent_controller::ReadFault> read_observation_bounded(const agent_controller::PageObservation&,
                                                                            std::size_t, std::size_t) override {
    return {};
  }
  std::expected<void, agent_controller::ReadFault> read_retained_captures() override { return {}; }
  asio::awaitable<agent_controller::ObservationResult> collect_page_listing() override;
  std::uint8_t build_extraction_request(const agent_controller::PageObservation& observation,
                                        std::uint64_t sequence) override;
  asio::awaitable<agent_controller::ObservationResult> request_page_observation(std::uint64_t sequence) override;
  bool needs_visual_evidence() override { return false; }
  asio::awaitable<agent_controller::ControllerResult<std::vector<agent_controller::AnswerRow>>> extraction_call(
      bool image_route, std::optional<agent_controller::ScreenshotRecord> screenshot) override;
  agent_controller::ControllerResult<void> accept_extraction(
      const std::vector<agent_controller::AnswerRow>& rows) override {
    return answers_.accept(rows);
  }
  void clear_pending_extraction() override;
  agent_controller::WorkEventBody extraction_event(std::size_t rows) override { return answers_.answer_event(rows); }

 private:
  WorkAgentPagePort& page_;
  agent_controller::StepLoopWork& work_;
  WorkExtractionPort& answers_;
  const WorkLoopModel* model_ = nullptr;
  std::optional<std::uint64_t> requested_;
  std::optional<agent_controller::PageObservation> fresh_;
};

// The port of a task that has nothing to take a screenshot with: every answer here refuses, so a Screenshot proposal
// goes back to the model as unavailable and an extraction takes none.
class WorkNoScreenshotPort final : public agent_controller::ScreenshotPort {
 public:
  agent_controller::ScreenshotPolicyAnswer screenshot_policy(std::uint64_t, const agent_controller::ObservedPageRecord&,
                                                             std::uint64_t) override {
    return agent_controller::ScreenshotPolicyAnswer::Refused;
  }
  std::expected<agent_controller::ScreenshotRequest, agent_controller::ScreenshotRequestFault> build_screenshot_request(
      const agent_controller::ScreenshotLimits&, std::uint64_t, std::uint64_t) override;
  std::optional<std::vector<std::uint8_t>> encode_screenshot_request(const agent_controller::ScreenshotRequest&,
                                                                     bool) override {
    return std::nullopt;
  }
  std::uint8_t send_screenshot_request(const std::vector<std::uint8_t>&) override { return 0; }
  bool screenshot_answered() override { return false; }
  agent_controller::ScreenshotReply read_screenshot_reply(const agent_controller::RuntimeData<3>&) override {
    return {};
  }
  bool register_screenshot_result(const agent_controller::RuntimeData<3>&) override { return false; }
  std::optional<agent_controller::ScreenshotRecord> convert_screenshot_result(
      const agent_controller::RuntimeData<3>&) override {
    return std::nullopt;
  }
  bool image_unneeded() override { return true; }
  bool fetch_policy_image(const agent_controller::ScreenshotRecord&) override { return false; }
  asio::awaitable<agent_controller::ControllerResult<agent_controller::StepOutcome>> screenshot_turn(
      agent_controller::ScreenshotRecord) override;
};

// What the screenshot port asks of the task's agent context: one screenshot of its page.
class AgentPageShots {
 public:
  virtual ~AgentPageShots() = default;
  // As `WorkAgentContexts::screenshot`: false when the context takes none; otherwise `shot` hears exactly once, on
  // any thread.
  virtual bool screenshot(const engine::ViewKey& context, std::chrono::milliseconds within,
                          WorkAgentContexts::Shot shot) = 0;
};

// The program's: Work's agent contexts over the engine.
class ContextPageShots final : public AgentPageShots {
 public:
  explicit ContextPageShots(WorkAgentContexts& contexts) : contexts_(contexts) {}
  bool screenshot(const engine::ViewKey& context, std::chrono::milliseconds within,
                  WorkAgentContexts::Shot shot) override {
    return contexts_.screenshot(context, within, std::move(shot));
  }

 private:
  WorkAgentContexts& contexts_;
};

// A capture that has not answered by then gives up: the step's own bound on a screenshot.
inline constexpr std::chrono::milliseconds kScreenshotCaptureLimit{5'000};
// The screenshots a task keeps as its visual evidence, the latest ones.
inline constexpr std::size_t kScreenshotsKept = 8;

// What the screenshot's answer reports to the task, a request's terminal report of 32 bytes: a tag, the request's
// sequence (little-endian) and how the capture ended. The image itself stays with the port.
inline constexpr std::uint8_t kScreenshotReportTag = 0x53;
enum class ScreenshotReportOutcome : std::uint8_t { Image, NoContext, NoImage, TimedOut, OverLimits };
agent_runtime::RequestTerminalReport screenshot_report(std::uint64_t sequence, ScreenshotReportOutcome outcome);
// The request's sequence and the outcome the report carries; none for a report that is not a screenshot's.
std::optional<std::pair<std::uint64_t, ScreenshotReportOutcome>> read_screenshot_report(
    const agent_controller::RuntimeEventPayload& payload);
// Why a report holds no image, as the controller's screenshot fault.
agent_controller::ScreenshotFault screenshot_report_fault(ScreenshotReportOutcome outcome);

// A task's screenshots of its agent context's page. A request is sent as one capture of the context's view on the
// engine's UI thread (everything the view shows, cropped and shrunk by the engine within 320 × 240 pixels), bounded
// by kScreenshotCaptureLimit and by the request's limits on size and bytes; its answer comes back to the task as a
// request's terminal report in the task's mailbox, which the step reads as the screenshot's event, while the image
// waits here for it. The screenshot becomes the task's visual evidence and is shown to the model on its next call
// (`WorkLoopModel::show_screenshot`; a model it cannot be shown to hears so); the step then goes on with the look it
// was taken on. Runs on the agent runtime's thread, but for the capture's answer.
class WorkScreenshotPort final : public agent_controller::ScreenshotPort {
 public:
  // Hands a report to the task's mailbox from any thread; false when it was not taken.
  using Report = std::function<bool(const agent_runtime::RequestTerminalReport&)>;
  // `model`, when given, outlives the port.
  WorkScreenshotPort(WorkAgentPagePort& page, std::shared_ptr<AgentPageShots> shots, engine::ViewKey context,
                     Report report, WorkLoopModel* model = nullptr);

  agent_controller::ScreenshotPolicyAnswer screenshot_policy(std::uint64_t, const agent_controller::ObservedPageRecord&,
                                                             std::uint64_t) override {
    return agent_controller::ScreenshotPolicyAnswer::Allowed;
  }
  std::expected<agent_controller::ScreenshotRequest, agent_controller::ScreenshotRequestFault> build_screenshot_request(
      const agent_controller::ScreenshotLimits& limits, std::uint64_t deadline_ms, std::uint64_t sequence) override;
  // The plain form only: the policy never asks for a screened image.
  std::optional<std::vector<std::uint8_t>> encode_screenshot_request(const agent_controller::ScreenshotRequest& request,
                                                                     bool screened) override;
  std::uint8_t send_screenshot_request(const std::vector<std::uint8_t>& wire) override;
  // A request the context refused at once was answered by that refusal.
  bool screenshot_answered() override { return refused_; }
  agent_controller::ScreenshotReply read_screenshot_reply(const agent_controller::RuntimeData<3>& event) override;
  bool register_screenshot_result(const agent_controller::RuntimeData<3>& event) override;
  std::optional<agent_controller::ScreenshotRecord> convert_screenshot_result(
      const agent_controller::RuntimeData<3>& event) override;
  bool image_unneeded() override { return false; }
  // An image within the request's byte limit is the task's to keep.
  bool fetch_policy_image(const agent_controller::ScreenshotRecord& record) override;
  asio::awaitable<agent_controller::ControllerResult<agent_controller::StepOutcome>> screenshot_turn(
      agent_controller::ScreenshotRecord record) override;

  // The screenshots kept, oldest first, each a PNG.
  const std::deque<agent_controller::ScreenshotRecord>& evidence() const { return evidence_; }
  // Why the latest screenshot had no image; none while each one had.
  std::optional<agent_controller::ScreenshotFault> last_failure() const { return last_failure_; }

  struct Delivery;

 private:
  WorkAgentPagePort& page_;
  std::shared_ptr<AgentPageShots> shots_;
  engine::ViewKey context_;
  Report report_;
  WorkLoopModel* model_;
  std::optional<agent_controller::ScreenshotRequest> encoded_;
  std::shared_ptr<Delivery> delivery_;
  bool refused_ = false;
  std::uint8_t generation_ = 0;
  std::deque<agent_controller::ScreenshotRecord> evidence_;
  std::optional<agent_controller::ScreenshotFault> last_failure_;
};

// Where a task's screenshots are taken and how their answers reach it: its agent context's page and the task's
// runtime context, whose mailbox the answers go to.
struct WorkScreenshotSource {
  std::shared_ptr<AgentPageShots> shots;
  engine::ViewKey context;
  WorkScreenshotPort::Report report;
};
// Reports sent through a request sink of the task's runtime context: they reach the task as the run's kind-3 events.
WorkScreenshotPort::Report request_sink_report(const agent_runtime::AgentContextRef& runtime);
// The program's source: a context of Work's agent contexts, its answers sent through the runtime context's request
// sink; none (so screenshots are refused) without a runtime context.
WorkScreenshotSource context_screenshot_source(WorkAgentContexts& contexts, engine::ViewKey context,
                                               const agent_runtime::AgentContextRef& runtime);

// The looking steps' ports of one task, made together over its page port, its loop's counters and its model, and
// handed to the controller's step loop beside the loop's own port. Without a screenshot source (nothing to capture
// the page with, or nowhere for the answer to go) every screenshot is refused.
struct WorkLookingPorts {
  WorkLookingPorts(WorkAgentPagePort& page, agent_controller::StepLoopWork& work, WorkLoopModel& model)
      : inspection(page, work, model), waits(model), extract(page, work, answers, &model), screenshots(refusing_) {}
  WorkLookingPorts(WorkAgentPagePort& page, agent_controller::StepLoopWork& work, WorkLoopModel& model,
                   WorkScreenshotSource source)
      : inspection(page, work, model),
        waits(model),
        extract(page, work, answers, &model),
        capturing_(capturing_port(page, std::move(source), model)),
        screenshots(capturing_ ? static_cast<agent_controller::ScreenshotPort&>(*capturing_) : refusing_) {}
  WorkLookingPorts(const WorkLookingPorts&) = delete;
  WorkLookingPorts& operator=(const WorkLookingPorts&) = delete;

  agent_controller::StepLoopPorts for_loop(agent_controller::StepLoopPort& loop) {
    return {loop, inspection, waits, screenshots, answers, extract};
  }
  // The capturing port, none when screenshots are refused.
  WorkScreenshotPort* capturing() { return capturing_ ? &*capturing_ : nullptr; }

  WorkInspectionPort inspection;
  WorkConditionalWaitPort waits;
  WorkExtractionPort answers;
  WorkExtractStepPort extract;

 private:
  static std::optional<WorkScreenshotPort> capturing_port(WorkAgentPagePort& page, WorkScreenshotSource source,
                                                          WorkLoopModel& model) {
    if (!source.shots || !source.report) return std::nullopt;
    return std::optional<WorkScreenshotPort>(std::in_place, page, std::move(source.shots), source.context,
                                             std::move(source.report), &model);
  }
  WorkNoScreenshotPort refusing_;
  std::optional<WorkScreenshotPort> capturing_;

 public:
  agent_controller::ScreenshotPort& screenshots;
};

}  // namespace nomvel::desktop::work_agent_task
