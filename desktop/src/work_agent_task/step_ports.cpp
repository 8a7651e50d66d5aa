#include "nomvel/desktop/work_agent_task/step_ports.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace nomvel::desktop::work_agent_task {

namespace ac = agent_controller;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ascii_folded(std::string_view text, std::string_view needle) {
  const auto found = std::ranges::search(text, needle, {}, ascii_lower, ascii_lower);
  return !found.empty() || needle.empty();
}

// A node's text as a row: its name and its value, joined when it has both.
std::optional<std::string> node_row(const ac::SnapshotNode& node) {
  if (node.excluded) return std::nullopt;
  const bool named = node.name && !node.name->empty();
  const bool valued = !node.secret && node.second_text && !node.second_text->empty();
  if (!named && !valued) return std::nullopt;
  if (named && valued) return *node.name + ": " + *node.second_text;
  return named ? *node.name : *node.second_text;
}

}  // namespace

// --- Inspection ----------------------------------------------------------------------------------------------------

asio::awaitable<ac::ObservationResult> WorkInspectionPort::request_page_observation(std::uint64_t sequence) {
  co_return co_await page_.request_page_observation(sequence);
}

std::expected<void, ac::EncodingFailure> WorkInspectionPort::observe_snapshot(const ac::SemanticSnapshot& snapshot) {
  if (snapshot.frames.empty()) return std::unexpected(ac::EncodingFailure{ac::EncodingFault::Invariant});
  return {};
}

asio::awaitable<ac::ObservationDelivery> WorkInspectionPort::deliver_observation(
    const ac::PageObservation& observation) {
  delivered_ = observation;
  co_return ac::ObservationDelivered{};
}

// --- Conditional wait ----------------------------------------------------------------------------------------------

std::optional<ac::WaitCondition> WorkConditionalWaitPort::build_wait_condition(const ac::WaitProposal& proposal,
                                                                               const ac::PageObservation& observation) {
  proposed_on_ = observation;
  if (proposal.condition.empty() || proposal.condition.size() > kWaitConditionBytes) return std::nullopt;
  met_ = false;
  return ac::WaitCondition{proposal.condition};
}

bool WorkConditionalWaitPort::check_wait_condition(const ac::WaitCondition& condition,
                                                   const ac::PageObservation& observation) {
  const std::string_view needle(reinterpret_cast<const char*>(condition.bytes.data()), condition.bytes.size());
  return contains_ascii_folded(render_loop_page(observation), needle);
}

ac::StepOutcome WorkConditionalWaitPort::outcome_without_condition(const ac::WaitProposal&) {
  return ac::StepOutcome{proposed_on_.value_or(ac::PageObservation{})};
}

asio::awaitable<ac::ControllerResult<ac::StepOutcome>> WorkConditionalWaitPort::post_wait_turn(
    const ac::PageObservation& latest, bool condition_met) {
  met_ = condition_met;
  co_return ac::StepOutcome{latest};
}

// --- Extraction ----------------------------------------------------------------------------------------------------

std::vector<ac::AnswerRow> extraction_rows_of(const ac::PageObservation& look, const ac::ReadBudget& budget) {
  std::vector<ac::AnswerRow> rows;
  std::size_t bytes = 0;
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      if (rows.size() >= budget.items) return rows;
      auto row = node_row(node);
      if (!row) continue;
      if (row->size() > budget.bytes - bytes) return rows;
      bytes += row->size();
      rows.push_back({std::move(row)});
    }
  }
  return rows;
}

asio::awaitable<ac::ControllerResult<std::vector<ac::AnswerRow>>> WorkExtractionPort::answer_call(bool) {
  co_return std::unexpected(ac::contract_fault());
}

ac::ControllerResult<void> WorkExtractionPort::accept(const std::vector<ac::AnswerRow>& rows) {
  const auto valued = std::ranges::count_if(rows, [](const ac::AnswerRow& row) { return row.value.has_value(); });
  if (valued == 0) return std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::NoExtractionEvidence));
  pending_.clear();
  for (const ac::AnswerRow& row : rows) {
    if (row.value) pending_.push_back(*row.value);
  }
  accepted_ = true;
  return {};
}

std::optional<std::size_t> WorkExtractionPort::collect_extraction_rows(const ac::PageObservation&) {
  if (!accepted_) return std::nullopt;
  return pending_.size();
}

void WorkExtractionPort::finish() {
  for (std::string& row : pending_) {
    if (rows_.size() >= kExtractionRowsKept) break;
    rows_.push_back(std::move(row));
  }
  pending_.clear();
  accepted_ = false;
}

// An inspection of the Extract kind ended, with its row count (saturating at 255).
ac::WorkEventBody WorkExtractionPort::answer_event(std::size_t rows) {
  ac::WorkEventBody body{ac::work_event_kind::kInspectionEnded};
  body.payload[0] = static_cast<std::uint8_t>(ac::BrowserOperationKind::Extract);
  body.payload[1] = static_cast<std::uint8_t>(std::min<std::size_t>(rows, std::numeric_limits<std::uint8_t>::max()));
  return body;
}

bool WorkExtractStepPort::observation_ack_matches(const ac::PageObservation& observation) {
  return page_.initial_observation() == observation;
}

asio::awaitable<ac::ObservationResult> WorkExtractStepPort::collect_page_listing() {
  co_return co_await page_.observe_page_for_step();
}

std::uint8_t WorkExtractStepPort::build_extraction_request(const ac::PageObservation& observation,
                                                           std::uint64_t sequence) {
  if (sequence == 0) return ac::kExtractionRequestUnbuilt;
  if (observation.snapshot.frames.empty()) return ac::kExtractionAnchorNotFound;
  requested_ = sequence;
  return 1;
}

asio::awaitable<ac::ObservationResult> WorkExtractStepPort::request_page_observation(std::uint64_t sequence) {
  if (requested_ != sequence) co_return std::unexpected(ac::contract_fault());
  auto look = co_await page_.request_page_observation(sequence);
  if (look) fresh_ = *look;
  co_return look;
}

asio::awaitable<ac::ControllerResult<std::vector<ac::AnswerRow>>> WorkExtractStepPort::extraction_call(
    bool, std::optional<ac::ScreenshotRecord>) {
  if (!fresh_) co_return std::unexpected(ac::contract_fault());
  const ac::ExtractSchemaShape shape = schema_shape();
  co_return extraction_rows_of(*fresh_, ac::extraction_read_budget(shape.wide_reads, shape.items));
}

void WorkExtractStepPort::clear_pending_extraction() {
  requested_.reset();
  fresh_.reset();
  answers_.finish();
}

// --- Screenshots --------------------------------------------------------------------------------------------------

std::expected<ac::ScreenshotRequest, ac::ScreenshotRequestFault> WorkNoScreenshotPort::build_screenshot_request(
    const ac::ScreenshotLimits&, std::uint64_t, std::uint64_t) {
  return std::unexpected(ac::ScreenshotRequestFault::UnsupportedContext);
}

asio::awaitable<ac::ControllerResult<ac::StepOutcome>> WorkNoScreenshotPort::screenshot_turn(ac::ScreenshotRecord) {
  co_return std::unexpected(ac::contract_fault());
}

}  // namespace nomvel::desktop::work_agent_task
