#pragma once
// Recording stand-ins for what the page steps reach of the page model, the policy and the model side: the
// conditional wait's condition, the screenshot path, the inspection's context and the answer step's port. Each
// answers what the test sets and records what it was asked.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/seams/conditional_wait.hpp"
#include "nomvel/agent_controller/seams/extract_step.hpp"
#include "nomvel/agent_controller/seams/extraction_port.hpp"
#include "nomvel/agent_controller/seams/inspection_port.hpp"
#include "nomvel/agent_controller/seams/screenshot_port.hpp"

namespace nomvel::agent_controller::testing {

inline PageObservation waits_look(std::uint64_t generation, std::vector<SnapshotNode> nodes = {SnapshotNode{}}) {
  PageObservation observation;
  observation.page_identity = {1, 2};
  observation.snapshot_generation = generation;
  observation.snapshot.frames.push_back(SnapshotFrame{std::move(nodes), {5}, generation});
  return observation;
}

class FakeConditionalWait final : public ConditionalWaitPort {
 public:
  std::optional<WaitCondition> build_wait_condition(const WaitProposal&, const PageObservation&) override {
    return buildable ? std::optional<WaitCondition>(WaitCondition{}) : std::nullopt;
  }
  bool check_wait_condition(const WaitCondition&, const PageObservation& observation) override {
    checked.push_back(observation.snapshot_generation);
    return observation.snapshot_generation >= met_from;
  }
  StepOutcome outcome_without_condition(const WaitProposal&) override { return StepOutcome{{}, 9}; }
  asio::awaitable<ControllerResult<StepOutcome>> post_wait_turn(const PageObservation& latest, bool met) override {
    turns.emplace_back(latest.snapshot_generation, met);
    co_return StepOutcome{latest, static_cast<std::uint8_t>(met ? 1 : 2)};
  }
  bool buildable = true;
  std::uint64_t met_from = 1;
  std::vector<std::uint64_t> checked;
  std::vector<std::pair<std::uint64_t, bool>> turns;
};

class FakeScreenshotPort final : public ScreenshotPort {
 public:
  ScreenshotPolicyAnswer screenshot_policy(std::uint64_t sequence, const ObservedPageRecord&,
                                           std::uint64_t deadline_ms) override {
    asked.emplace_back(sequence, deadline_ms);
    return policy;
  }
  std::expected<ScreenshotRequest, ScreenshotRequestFault> build_screenshot_request(const ScreenshotLimits& l,
                                                                                    std::uint64_t deadline_ms,
                                                                                    std::uint64_t sequence) override {
    limits.push_back(l);
    if (build_refusal) return std::unexpected(*build_refusal);
    return ScreenshotRequest{l, deadline_ms, sequence, OpenScreenshotRequest{{7}, 1, true}};
  }
  std::optional<std::vector<std::uint8_t>> encode_screenshot_request(const ScreenshotRequest&, bool) override {
    return encodable ? std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1}) : std::nullopt;
  }
  std::uint8_t send_screenshot_request(const std::vector<std::uint8_t>&) override {
    ++sends;
    return send_answer;
  }
  bool screenshot_answered() override { return answered; }
  ScreenshotReply read_screenshot_reply(const RuntimeData<3>&) override { return reply; }
  bool register_screenshot_result(const RuntimeData<3>&) override { return registers; }
  std::optional<ScreenshotRecord> convert_screenshot_result(const RuntimeData<3>&) override {
    return converts ? std::optional<ScreenshotRecord>(ScreenshotRecord{{1, 2}}) : std::nullopt;
  }
  bool image_unneeded() override { return unneeded; }
  bool fetch_policy_image(const ScreenshotRecord&) override { return fetches; }
  asio::awaitable<ControllerResult<StepOutcome>> screenshot_turn(ScreenshotRecord) override {
    co_return StepOutcome{{}, 5};
  }

  ScreenshotPolicyAnswer policy = ScreenshotPolicyAnswer::Allowed;
  std::optional<ScreenshotRequestFault> build_refusal;
  bool encodable = true;
  std::uint8_t send_answer = kScreenshotSent;
  bool answered = false;
  ScreenshotReply reply{true, std::nullopt};
  bool registers = true;
  bool converts = true;
  bool unneeded = false;
  bool fetches = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;  // sequence, deadline
  std::vector<ScreenshotLimits> limits;
  int sends = 0;
};

class FakeInspectionPort final : public InspectionPort {
 public:
  bool inspection_enabled() override { return enabled; }
  std::optional<std::uint64_t> frame_generation() override { return generation; }
  InspectionTurns turns() override { return turn_counter; }
  std::optional<std::uint32_t> remaining_call_budget() override { return calls; }
  bool holds_retained_observation() override { return retained.has_value(); }
  std::optional<PageObservation> refresh_retained_observation() override { return retained; }
  PageFrameList frame_list() override { return frames; }
  asio::awaitable<ObservationResult> request_page_observation(std::uint64_t sequence) override {
    requested.push_back(sequence);
    co_return observation;
  }
  std::expected<void, EncodingFailure> observe_snapshot(const SemanticSnapshot&) override {
    if (encode_failure) return std::unexpected(*encode_failure);
    return {};
  }
  ControllerResult<void> confirm_presentation() override { return {}; }
  bool has_work_port() override { return work_port; }
  bool holds_capability(std::uint8_t) override { return false; }
  void attach_readable_content(PageObservation&) override {}
  asio::awaitable<ObservationDelivery> deliver_observation(const PageObservation&) override {
    ++deliveries;
    co_return delivery;
  }
  bool forward_to_context(AgentRuntimeEvent) override {
    ++forwarded;
    return mailbox_takes;
  }

  bool enabled = true;
  std::optional<std::uint64_t> generation = 3;
  InspectionTurns turn_counter{5, 7};
  std::optional<std::uint32_t> calls = 2;
  std::optional<PageObservation> retained;
  PageFrameList frames{0, 1};
  ObservationResult observation = waits_look(4);
  std::optional<EncodingFailure> encode_failure;
  bool work_port = false;
  ObservationDelivery delivery = ObservationDelivered{};
  bool mailbox_takes = true;
  std::vector<std::uint64_t> requested;
  int deliveries = 0;
  int forwarded = 0;
};

class FakeExtractionPort final : public ExtractionPort {
 public:
  bool holds_pending_question() override { return question; }
  void clear_pending_question() override { question = false; }
  bool image_route_usable() override { return image_usable; }
  bool top_frame_observation_ack(const PageObservation&) override { return acknowledged; }
  asio::awaitable<ControllerResult<std::vector<AnswerRow>>> answer_call(bool image_route) override {
    routes.push_back(image_route);
    co_return answer;
  }
  ControllerResult<void> accept_answer(const std::vector<AnswerRow>&) override { return acceptance; }
  std::uint8_t submission_state() override { return submission; }
  std::optional<std::size_t> collect_extraction_rows(const PageObservation&) override { return collected; }
  ExtractionSchemaRef schema() override { return {asks_for_record, 42}; }
  platform::Clock::time_point extraction_began() override { return began; }
  std::optional<platform::Clock::time_point> grant_end() override { return grant; }
  void record_extraction_in_ledger(const ExtractionAttempt& attempt) override { attempts.push_back(attempt); }
  WorkEventBody answer_event(std::size_t rows) override {
    WorkEventBody body{30};
    body.payload[0] = static_cast<std::uint8_t>(rows);
    return body;
  }

  bool question = true;
  bool image_usable = true;
  bool acknowledged = true;
  ControllerResult<std::vector<AnswerRow>> answer = std::vector<AnswerRow>{{std::nullopt}, {"12 EUR"}};
  ControllerResult<void> acceptance;
  std::uint8_t submission = kSubmissionAccepted;
  std::optional<std::size_t> collected = 2;
  bool asks_for_record = true;
  platform::Clock::time_point began{};
  std::optional<platform::Clock::time_point> grant;
  std::vector<bool> routes;
  std::vector<ExtractionAttempt> attempts;
};

// The Extract step's page model and model side: the listing shows generation 20, the fresh look 21, both ordinary
// pages; the reads, the request, the screenshot given to the call and the acceptance are recorded or scripted.
class FakeExtractStep final : public ExtractStepPort {
 public:
  ExtractTurns turns() override { return turn_counter; }
  bool proposal_bound_to_schema() override { return bound; }
  bool observation_ack_matches(const PageObservation&) override { return acknowledged; }
  bool anchor_is_document() override { return anchor_document; }
  ExtractSchemaShape schema_shape() override { return shape; }
  std::expected<void, ReadFault> read_observation_bounded(const PageObservation&, std::size_t bytes,
                                                          std::size_t items) override {
    reads.emplace_back(bytes, items);
    if (read_fault) return std::unexpected(*read_fault);
    return {};
  }
  std::expected<void, ReadFault> read_retained_captures() override { return {}; }
  asio::awaitable<ObservationResult> collect_page_listing() override { co_return listing; }
  std::uint8_t build_extraction_request(const PageObservation&, std::uint64_t sequence) override {
    sequences.push_back(sequence);
    return request_answer;
  }
  asio::awaitable<ObservationResult> request_page_observation(std::uint64_t) override {
    ++extractions;
    co_return fresh;
  }
  bool needs_visual_evidence() override { return visual; }
  asio::awaitable<ControllerResult<std::vector<AnswerRow>>> extraction_call(
      bool, std::optional<ScreenshotRecord> screenshot) override {
    with_screenshot.push_back(screenshot.has_value());
    co_return rows;
  }
  ControllerResult<void> accept_extraction(const std::vector<AnswerRow>&) override { return acceptance; }
  void clear_pending_extraction() override { ++cleared; }
  WorkEventBody extraction_event(std::size_t) override { return {31}; }

  ExtractTurns turn_counter{0, 10};
  bool bound = false;
  bool acknowledged = true;
  bool anchor_document = false;
  ExtractSchemaShape shape;
  std::optional<ReadFault> read_fault;
  ObservationResult listing = waits_look(20, std::vector<SnapshotNode>(50));
  std::uint8_t request_answer = 1;
  ObservationResult fresh = waits_look(21, std::vector<SnapshotNode>(50));
  bool visual = false;
  ControllerResult<std::vector<AnswerRow>> rows = std::vector<AnswerRow>{{"row"}};
  ControllerResult<void> acceptance;
  std::vector<std::pair<std::size_t, std::size_t>> reads;
  std::vector<std::uint64_t> sequences;
  std::vector<bool> with_screenshot;
  int extractions = 0;
  int cleared = 0;
};

}  // namespace nomvel::agent_controller::testing
