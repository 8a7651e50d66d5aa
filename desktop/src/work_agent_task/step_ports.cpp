/*
 * Answers the page-reading steps of an agent's work: inspecting a page, waiting for a condition,
 * extracting rows of text and taking a screenshot. A wait compares each fresh look with the look
 * it was proposed on, which the wait port stores when it builds the condition. An extraction goes
 * through two ports: the step port numbers the request, keeps the fresh look and cuts it into
 * rows, while the answer port holds accepted rows until the step is cleared. A screenshot goes
 * through build, encode and send, in that order; its answer arrives on the UI thread, which leaves
 * the image in a mutex-guarded slot and sends a ten-byte report. The step reads that report and
 * takes the image whose sequence matches.
 */
#include "nomvel/desktop/work_agent_task/step_ports.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string_view>
#include <variant>

#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::desktop::work_agent_task {

namespace ac = agent_controller;

namespace {

namespace ap = agentic::agent_protocol;
namespace wires = agentic::wires;

// The page's address as its top frame shows it.
std::string_view look_address(const ac::PageObservation& look) {
  // The view points into the look's own string, so it must not outlive the look. A look without
  // frames reads as an empty address.
  return look.snapshot.frames.empty() ? std::string_view{} : std::string_view(look.snapshot.frames.front().address);
}

// The document's root node: its name is the page's title.
const ac::SnapshotNode* look_root(const ac::PageObservation& look) {
  if (look.snapshot.frames.empty()) return nullptr;
  for (const ac::SnapshotNode& node : look.snapshot.frames.front().nodes) {
    // A document node with a parent is passed over, so a nested document cannot lend its name as
    // the title.
    if (node.role == ac::SnapshotRole::document && !node.parent) return &node;
  }
  return nullptr;
}

// Searches the frames in order and returns the first node with this number. The pointer is into
// the look, and null means the look has no such node.
const ac::SnapshotNode* look_node(const ac::PageObservation& look, std::uint16_t reference) {
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      if (node.id == reference) return &node;
    }
  }
  return nullptr;
}

// A dialog in any frame counts, not just one in the top frame.
bool look_shows_dialog(const ac::PageObservation& look) {
  return std::ranges::any_of(look.snapshot.frames, [](const ac::SnapshotFrame& frame) {
    return std::ranges::any_of(frame.nodes,
                               [](const ac::SnapshotNode& node) { return node.role == ac::SnapshotRole::dialog; });
  });
}

// What a node is and says, as the model reads it: its place, role, texts, states and link. A node that only moved
// on the screen, or a look that was only taken again, is no change; a withheld value's text is not compared.
bool same_node_meaning(const ac::SnapshotNode& a, const ac::SnapshotNode& b) {
  // A secret node compares as if it had no value, so typing into it is no change. The secret flag
  // itself is compared below, so a node that becomes secret, or stops being so, does count.
  const auto value = [](const ac::SnapshotNode& node) { return node.secret ? std::nullopt : node.second_text; };
  return a.id == b.id && a.role == b.role && a.name == b.name && value(a) == value(b) && a.secret == b.secret &&
         a.states == b.states && a.destination == b.destination && a.excluded == b.excluded && a.parent == b.parent;
}

bool same_semantics(const ac::PageObservation& a, const ac::PageObservation& b) {
  // Frames and nodes are compared pairwise in order, so one that was added, removed or reordered
  // is a change even if everything else is the same.
  return std::ranges::equal(a.snapshot.frames, b.snapshot.frames,
                            [](const ac::SnapshotFrame& x, const ac::SnapshotFrame& y) {
                              return x.address == y.address && std::ranges::equal(x.nodes, y.nodes, same_node_meaning);
                            });
}

// Whether the look the wait was proposed on lets the condition be told at all.
bool look_can_tell(const ap::TypedWaitCondition& condition, const ac::PageObservation& proposed_on) {
  if (proposed_on.snapshot.frames.empty()) return false;
  if (const auto* node = std::get_if<ap::NodeStateCondition>(&condition)) {
    // The target must be on the look the model saw; a number that look lacks refuses the condition
    // before any waiting starts.
    return look_node(proposed_on, node->target) != nullptr;
  }
  // condition_holds dereferences the earlier look's root without a test, and this check is what
  // guarantees that root exists. Keep the two together.
  if (std::holds_alternative<wires::TitleChangedCondition>(condition)) return look_root(proposed_on) != nullptr;
  // Quiet mutations and scroll changes are turned away here, since comparing two looks has no
  // branch that tells them. Every other kind that gets this far is accepted.
  return !std::holds_alternative<wires::MutationQuietCondition>(condition) &&
         !std::holds_alternative<ap::NodeScrollChangedCondition>(condition);
}

bool condition_holds(const ap::TypedWaitCondition& condition, const ac::PageObservation& proposed_on,
                     const ac::PageObservation& look) {
  if (std::holds_alternative<wires::ImmediateCondition>(condition)) return true;
  // The page model answers a look only of a document done loading: a fresh look is of a ready one.
  if (std::holds_alternative<wires::DocumentReadyCondition>(condition)) return true;
  if (std::holds_alternative<wires::NavigationCommittedCondition>(condition)) {
    return look.document_identity != proposed_on.document_identity;
  }
  if (std::holds_alternative<wires::UrlChangedCondition>(condition)) {
    // Compares the top frame's address alone; a subframe that goes elsewhere does not meet this
    // condition.
    return look_address(look) != look_address(proposed_on);
  }
  if (std::holds_alternative<wires::TitleChangedCondition>(condition)) {
    const ac::SnapshotNode* root = look_root(look);
    // A fresh look without a root is not taken as a changed title; the condition stays unmet for
    // that look.
    return root != nullptr && root->name != look_root(proposed_on)->name;
  }
  if (const auto* dialog = std::get_if<wires::DialogCondition>(&condition)) {
    // Equality serves both wishes: a dialog shown meets Present, and none shown meets the
    // opposite. A look without frames shows no dialog, so it meets the opposite too.
    return look_shows_dialog(look) == (dialog->state == wires::DialogPresence::Present);
  }
  if (std::holds_alternative<wires::SemanticChangeCondition>(condition)) return !same_semantics(look, proposed_on);
  if (const auto* state = std::get_if<ap::NodeStateCondition>(&condition)) {
    // A node the fresh look lacks has no state to tell: the wait goes on.
    const ac::SnapshotNode* node = look_node(look, state->target);
    // The states are a bit mask, and the test is whether the bit's presence equals the wish. With
    // states 0101 and a state bit of 0100, a condition with present true holds and one with
    // present false does not.
    return node != nullptr && ((node->states & wires::target_state_bit(state->state)) != 0) == state->present;
  }
  // Reached by the kinds look_can_tell refuses, so such a condition would never be reported as
  // met.
  return false;
}

// A node's text as a row: its name and its value, joined when it has both.
std::optional<std::string> node_row(const ac::SnapshotNode& node) {
  if (node.excluded) return std::nullopt;
  const bool named = node.name && !node.name->empty();
  // A secret value counts as no value, which keeps its text out of the extracted rows; the node's
  // name can still make a row.
  const bool valued = !node.secret && node.second_text && !node.second_text->empty();
  if (!named && !valued) return std::nullopt;
  // A node named "Price" with the value "12" gives "Price: 12"; with one of the two missing or
  // empty, the other stands alone without the colon.
  if (named && valued) return *node.name + ": " + *node.second_text;
  return named ? *node.name : *node.second_text;
}

}  // namespace

// --- Inspection ----------------------------------------------------------------------------------------------------

asio::awaitable<ac::ObservationResult> WorkInspectionPort::request_page_observation(std::uint64_t sequence) {
  co_return co_await page_.request_page_observation(sequence);
}

std::expected<void, ac::EncodingFailure> WorkInspectionPort::observe_snapshot(const ac::SemanticSnapshot& snapshot) {
  // Nothing is encoded here; the one demand on a snapshot is that it has at least one frame.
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
  // Stored before the condition is judged, because outcome_without_condition returns this look
  // when the condition is refused.
  proposed_on_ = observation;
  // Forgets how the previous wait ended, so its result cannot be taken for this one's.
  met_.reset();
  const auto condition = wait_condition_of(proposal.condition);
  if (!condition || !look_can_tell(*condition, observation)) return std::nullopt;
  // The condition carries the proposal's own bytes, not the typed form; check_wait_condition
  // decodes them again at each check.
  return ac::WaitCondition{proposal.condition};
}

bool WorkConditionalWaitPort::check_wait_condition(const ac::WaitCondition& condition,
                                                   const ac::PageObservation& observation) {
  const auto typed = wait_condition_of(condition.bytes);
  // The comparison is with the look the wait was proposed on, not with the previous check. A
  // change that appears and is undone between two looks therefore goes unseen.
  return typed && proposed_on_ && condition_holds(*typed, *proposed_on_, observation);
}

ac::StepOutcome WorkConditionalWaitPort::outcome_without_condition(const ac::WaitProposal&) {
  model_.note_for_next_turn(std::string(kRefusedNote));
  // If no wait condition was ever built there is no stored look, and the outcome carries an empty
  // observation.
  return ac::StepOutcome{proposed_on_.value_or(ac::PageObservation{})};
}

asio::awaitable<ac::ControllerResult<ac::StepOutcome>> WorkConditionalWaitPort::post_wait_turn(
    const ac::PageObservation& latest, bool condition_met) {
  met_ = condition_met;
  model_.note_for_next_turn(std::string(condition_met ? kMetNote : kUnmetNote));
  co_return ac::StepOutcome{latest};
}

// --- Extraction ----------------------------------------------------------------------------------------------------

std::vector<ac::AnswerRow> extraction_rows_of(const ac::PageObservation& look, const ac::ReadBudget& budget) {
  // The rows are a prefix of the page's rows in frame and node order, cut at whichever limit is
  // reached first.
  std::vector<ac::AnswerRow> rows;
  std::size_t bytes = 0;
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      if (rows.size() >= budget.items) return rows;
      auto row = node_row(node);
      if (!row) continue;
      // The total never exceeds the budget, so this subtraction cannot wrap. With 10 bytes allowed
      // and rows of 6 and 5, the second is compared with the 4 left and the reading ends there; a
      // shorter row further on is not tried.
      if (row->size() > budget.bytes - bytes) return rows;
      bytes += row->size();
      rows.push_back({std::move(row)});
    }
  }
  return rows;
}

asio::awaitable<ac::ControllerResult<std::vector<ac::AnswerRow>>> WorkExtractionPort::answer_call(bool) {
  // This port gives no answer by itself: the rows are read from the page by
  // WorkExtractStepPort::extraction_call.
  co_return std::unexpected(ac::contract_fault());
}

ac::ControllerResult<void> WorkExtractionPort::accept(const std::vector<ac::AnswerRow>& rows) {
  const auto valued = std::ranges::count_if(rows, [](const ac::AnswerRow& row) { return row.value.has_value(); });
  // An empty list, or one in which no row has a value, is refused before any state is touched, so
  // rows accepted earlier stay pending.
  if (valued == 0) return std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::NoExtractionEvidence));
  // A new acceptance replaces the pending rows instead of adding to them.
  pending_.clear();
  for (const ac::AnswerRow& row : rows) {
    if (row.value) pending_.push_back(*row.value);
  }
  accepted_ = true;
  return {};
}

std::optional<std::size_t> WorkExtractionPort::collect_extraction_rows(const ac::PageObservation&) {
  // No count at all means nothing was accepted, which is different from a count of zero; after an
  // acceptance the count is at least one.
  if (!accepted_) return std::nullopt;
  return pending_.size();
}

void WorkExtractionPort::finish() {
  for (std::string& row : pending_) {
    // The kept rows add up over the task's extractions. Once the cap is reached, the remaining
    // pending rows are dropped by the clear below.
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
  // The count has one byte: 300 rows are written as 255, where a bare cast would wrap to 44.
  body.payload[1] = static_cast<std::uint8_t>(std::min<std::size_t>(rows, std::numeric_limits<std::uint8_t>::max()));
  return body;
}

bool WorkExtractStepPort::observation_ack_matches(const ac::PageObservation& observation) {
  // Two looks are recognised: the page's initial one and the one the model made its proposal on.
  // Without a model, the initial one is the sole match.
  return page_.initial_observation() == observation || (model_ != nullptr && model_->proposed_on(observation));
}

asio::awaitable<ac::ObservationResult> WorkExtractStepPort::collect_page_listing() {
  co_return co_await page_.observe_page_for_step();
}

std::uint8_t WorkExtractStepPort::build_extraction_request(const ac::PageObservation& observation,
                                                           std::uint64_t sequence) {
  // Sequence zero is no valid request. Both refusals return before the number is stored, so a
  // refused build leaves an earlier request as it was.
  if (sequence == 0) return ac::kExtractionRequestUnbuilt;
  if (observation.snapshot.frames.empty()) return ac::kExtractionAnchorNotFound;
  requested_ = sequence;
  return 1;
}

asio::awaitable<ac::ObservationResult> WorkExtractStepPort::request_page_observation(std::uint64_t sequence) {
  // An empty number equals no sequence, so a look is refused unless build_extraction_request
  // stored this very number first.
  if (requested_ != sequence) co_return std::unexpected(ac::contract_fault());
  auto look = co_await page_.request_page_observation(sequence);
  // A failed look does not overwrite the stored one; clear_pending_extraction is what removes it.
  if (look) fresh_ = *look;
  co_return look;
}

asio::awaitable<ac::ControllerResult<std::vector<ac::AnswerRow>>> WorkExtractStepPort::extraction_call(
    bool, std::optional<ac::ScreenshotRecord>) {
  // The rows come from the look request_page_observation stored, so that call must have succeeded
  // first. Neither argument is used, and no model is asked.
  if (!fresh_) co_return std::unexpected(ac::contract_fault());
  const ac::ExtractSchemaShape shape = schema_shape();
  co_return extraction_rows_of(*fresh_, ac::extraction_read_budget(shape.wide_reads, shape.items));
}

void WorkExtractStepPort::clear_pending_extraction() {
  requested_.reset();
  fresh_.reset();
  // Clearing also commits: accepted rows move to the kept ones here, so skipping this call would
  // lose them to the next acceptance.
  answers_.finish();
}

// --- Screenshots --------------------------------------------------------------------------------------------------

std::expected<ac::ScreenshotRequest, ac::ScreenshotRequestFault> WorkNoScreenshotPort::build_screenshot_request(
    const ac::ScreenshotLimits&, std::uint64_t, std::uint64_t) {
  // Every request is refused at the build, which is why screenshot_turn below treats being called
  // as a broken contract.
  return std::unexpected(ac::ScreenshotRequestFault::UnsupportedContext);
}

asio::awaitable<ac::ControllerResult<ac::StepOutcome>> WorkNoScreenshotPort::screenshot_turn(ac::ScreenshotRecord) {
  co_return std::unexpected(ac::contract_fault());
}

agent_runtime::RequestTerminalReport screenshot_report(std::uint64_t sequence, ScreenshotReportOutcome outcome) {
  agent_runtime::RequestTerminalReport report;
  report.bytes[0] = kScreenshotReportTag;
  // The sequence goes into bytes 1 to 8, lowest byte first: 0x0102 gives 02, 01 and six zeros.
  // read_screenshot_report must keep the same layout.
  for (std::size_t i = 0; i < 8; ++i) report.bytes[1 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  report.bytes[9] = static_cast<std::uint8_t>(outcome);
  return report;
}

std::optional<std::pair<std::uint64_t, ScreenshotReportOutcome>> read_screenshot_report(
    const ac::RuntimeEventPayload& payload) {
  // The range check makes the cast below sound, and it takes OverLimits as the highest outcome. An
  // outcome added after it would be rejected here until this bound moves.
  if (payload[0] != kScreenshotReportTag || payload[9] > static_cast<std::uint8_t>(ScreenshotReportOutcome::OverLimits))
    return std::nullopt;
  std::uint64_t sequence = 0;
  // Each byte is widened to 64 bits before the shift; shifting a promoted int by 32 or more would
  // be undefined.
  for (std::size_t i = 0; i < 8; ++i) sequence |= std::uint64_t{payload[1 + i]} << (8 * i);
  return std::pair{sequence, static_cast<ScreenshotReportOutcome>(payload[9])};
}

ac::ScreenshotFault screenshot_report_fault(ScreenshotReportOutcome outcome) {
  switch (outcome) {
    case ScreenshotReportOutcome::NoContext:
      return ac::ScreenshotFault::RendererLost;
    case ScreenshotReportOutcome::TimedOut:
      return ac::ScreenshotFault::TimedOut;
    case ScreenshotReportOutcome::OverLimits:
      return ac::ScreenshotFault::ResourceExhausted;
    // Image is not a failure and read_screenshot_reply handles it before calling this; it is
    // listed so that the switch names every outcome.
    case ScreenshotReportOutcome::Image:
    case ScreenshotReportOutcome::NoImage:
      break;
  }
  return ac::ScreenshotFault::Unsupported;
}

// The image of the request in flight, left by the capture's answer on the UI thread for the step to take.
struct WorkScreenshotPort::Delivery {
  // Guards both fields below, which the UI thread and the step touch from different threads.
  std::mutex mutex;
  // Says whose image the slot is for; an image is stored or taken only when its sequence equals
  // this one.
  std::uint64_t sequence = 0;
  std::optional<std::string> png;
};

namespace {

bool within_limits(const engine::WorkFrame& frame, const ac::ScreenshotLimits& limits) {
  // The area is computed in 64 bits: 65536 by 65536 is 4294967296, which a 32-bit product would
  // wrap to 0 and let through.
  return frame.width >= 1 && frame.height >= 1 && frame.width <= limits.width && frame.height <= limits.height &&
         std::uint64_t{frame.width} * frame.height <= limits.pixels && frame.png.size() <= limits.bytes;
}

ScreenshotReportOutcome shot_failure(std::uint8_t code) {
  switch (code) {
    case WorkAgentContexts::kShotNoImage:
      return ScreenshotReportOutcome::NoImage;
    case WorkAgentContexts::kShotTimedOut:
      return ScreenshotReportOutcome::TimedOut;
    default:
      // Any code not named above counts as a lost context, which the step later reads as
      // RendererLost.
      return ScreenshotReportOutcome::NoContext;
  }
}

std::vector<std::uint8_t> sequence_wire(std::uint64_t sequence) {
  std::vector<std::uint8_t> wire(8);
  for (std::size_t i = 0; i < 8; ++i) wire[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return wire;
}

}  // namespace

WorkScreenshotPort::WorkScreenshotPort(WorkAgentPagePort& page, std::shared_ptr<AgentPageShots> shots,
                                       engine::ViewKey context, Report report, WorkLoopModel* model)
    : page_(page),
      shots_(std::move(shots)),
      context_(context),
      report_(std::move(report)),
      model_(model),
      delivery_(std::make_shared<Delivery>()) {}

std::expected<ac::ScreenshotRequest, ac::ScreenshotRequestFault> WorkScreenshotPort::build_screenshot_request(
    const ac::ScreenshotLimits& limits, std::uint64_t deadline_ms, std::uint64_t sequence) {
  // The capture gives at least one pixel of PNG: limits that admit none admit no capture.
  if (limits.width == 0 || limits.height == 0 || limits.pixels == 0 || limits.bytes == 0)
    return std::unexpected(ac::ScreenshotRequestFault::UnsupportedContext);
  ac::ScreenshotRequest request{limits, deadline_ms, sequence, {}};
  for (std::size_t i = 0; i < 8; ++i) request.record.identity[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  // This is the generation before sending; send_screenshot_request raises it, so a request built
  // after a send carries a higher one.
  request.record.generation = generation_;
  return request;
}

std::optional<std::vector<std::uint8_t>> WorkScreenshotPort::encode_screenshot_request(
    const ac::ScreenshotRequest& request, bool screened) {
  if (screened || request.sequence == 0) return std::nullopt;
  // From here on this is the request that replies are matched against, so encoding another makes
  // answers to the earlier one stale.
  encoded_ = request;
  return sequence_wire(request.sequence);
}

std::uint8_t WorkScreenshotPort::send_screenshot_request(const std::vector<std::uint8_t>& wire) {
  refused_ = false;
  // The wire must be the bytes encoded last. This failure leaves refused_ false, which sets it
  // apart from a capture the page shots declined.
  if (!encoded_ || wire != sequence_wire(encoded_->sequence)) return 0;
  const std::uint64_t sequence = encoded_->sequence;
  const ac::ScreenshotLimits limits = encoded_->limits;
  ++generation_;
  {
    // The slot is prepared before the capture is asked for, as the answer may come at once.
    // Dropping the old image here keeps it from being read as this request's.
    std::lock_guard lock(delivery_->mutex);
    delivery_->sequence = sequence;
    delivery_->png.reset();
  }
  // The answer comes on the UI thread: the image is left for the step before its report is sent, so the step that
  // reads the report finds it.
  auto answered = [delivery = delivery_, report = report_, sequence,
                   limits](std::expected<engine::WorkFrame, std::uint8_t> image) {
    // The callback holds its own references to the slot and the report, not to the port, so an
    // answer that comes after the port is gone still has valid memory to write to.
    ScreenshotReportOutcome outcome = ScreenshotReportOutcome::Image;
    if (!image) {
      outcome = shot_failure(image.error());
    } else if (!within_limits(*image, limits)) {
      // An image over the limits is discarded here; the step learns just the outcome.
      outcome = ScreenshotReportOutcome::OverLimits;
    } else {
      std::lock_guard lock(delivery->mutex);
      // A late answer to a superseded request must not fill the newer one's slot. Its report is
      // still sent, and the step finds it stale.
      if (delivery->sequence == sequence) delivery->png = std::move(image->png);
    }
    (void)report(screenshot_report(sequence, outcome));
  };
  if (!shots_->screenshot(context_, kScreenshotCaptureLimit, std::move(answered))) {
    refused_ = true;
    return 0;
  }
  return ac::kScreenshotSent;
}

ac::ScreenshotReply WorkScreenshotPort::read_screenshot_reply(const ac::RuntimeData<3>& event) {
  const auto read = read_screenshot_report(event.payload);
  // Another request's answer, or one of a request no longer waited for, is no answer to this one.
  if (!read) return {false, ac::ScreenshotFault::Transport};
  if (!encoded_ || read->first != encoded_->sequence) return {false, ac::ScreenshotFault::Stale};
  if (read->second != ScreenshotReportOutcome::Image) return {false, screenshot_report_fault(read->second)};
  std::lock_guard lock(delivery_->mutex);
  // The report may say Image while the slot has moved on or was already emptied; that is stale
  // too. The image is only looked at here and stays for convert_screenshot_result.
  if (delivery_->sequence != read->first || !delivery_->png) return {false, ac::ScreenshotFault::Stale};
  return {true, std::nullopt};
}

bool WorkScreenshotPort::register_screenshot_result(const ac::RuntimeData<3>& event) {
  // A good reply stores an empty failure, so this also clears an earlier one. The event counts as
  // registered either way.
  last_failure_ = read_screenshot_reply(event).failure;
  return true;
}

std::optional<ac::ScreenshotRecord> WorkScreenshotPort::convert_screenshot_result(const ac::RuntimeData<3>& event) {
  const auto read = read_screenshot_report(event.payload);
  if (!read || !encoded_ || read->first != encoded_->sequence) return std::nullopt;
  std::optional<std::string> png;
  {
    std::lock_guard lock(delivery_->mutex);
    // Taking the image out means it can be converted once; a second call with the same event finds
    // nothing. The lock covers just the move, and the copy into bytes happens outside it.
    if (delivery_->sequence == read->first) png = std::exchange(delivery_->png, std::nullopt);
  }
  if (!png || png->empty()) return std::nullopt;
  last_failure_.reset();
  return ac::ScreenshotRecord{std::vector<std::uint8_t>(png->begin(), png->end())};
}

bool WorkScreenshotPort::fetch_policy_image(const ac::ScreenshotRecord& record) {
  // Checks the byte size alone; width, height and pixels were checked when the image arrived.
  return encoded_ && !record.image.empty() && record.image.size() <= encoded_->limits.bytes;
}

asio::awaitable<ac::ControllerResult<ac::StepOutcome>> WorkScreenshotPort::screenshot_turn(
    ac::ScreenshotRecord record) {
  // The step takes no look of its own: the latest one is the look the model proposed the screenshot on.
  const auto& look = page_.latest_look();
  if (!look) co_return std::unexpected(ac::contract_fault());
  // The model is shown the image before the record is moved into the evidence below. If it could
  // not be shown, the model gets a note instead, and the image is kept as evidence all the same.
  if (model_ && !model_->show_screenshot(record.image)) model_->note_for_next_turn(std::string(kLoopImageNotShownNote));
  // The oldest image makes room first, so the evidence stays within its cap.
  if (evidence_.size() >= kScreenshotsKept) evidence_.pop_front();
  evidence_.push_back(std::move(record));
  co_return ac::StepOutcome{*look};
}

WorkScreenshotPort::Report request_sink_report(const agent_runtime::AgentContextRef& runtime) {
  if (!runtime) return {};
  // The sink is shared so that copies of the callable, such as the one each capture's callback
  // holds, send through the same sink and keep it alive.
  auto sink = std::make_shared<agent_runtime::AgentMessageSink>(agent_runtime::make_request_sink(*runtime));
  return [sink](const agent_runtime::RequestTerminalReport& report) { return sink->send(report); };
}

WorkScreenshotSource context_screenshot_source(WorkAgentContexts& contexts, engine::ViewKey context,
                                               const agent_runtime::AgentContextRef& runtime) {
  // Without a runtime there is nobody to report to, so the whole source is empty rather than one
  // that has page shots but an empty report callable.
  if (!runtime) return {};
  return {std::make_shared<ContextPageShots>(contexts), context, request_sink_report(runtime)};
}

}  // namespace nomvel::desktop::work_agent_task
