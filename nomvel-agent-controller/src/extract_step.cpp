#include <algorithm>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/agent_controller/page_steps.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

// The listing shows the acknowledged look again: the same page, context and document, the same nodes by their
// fingerprints and the same frames.
bool extract_listing_repeats_look(const PageObservation& listing, const PageObservation& look) {
  if (listing.page_identity != look.page_identity || listing.context_identity != look.context_identity ||
      listing.document_identity != look.document_identity) {
    return false;
  }
  if (frame_summaries(listing.snapshot) != frame_summaries(look.snapshot)) return false;
  for (std::size_t f = 0; f < listing.snapshot.frames.size(); ++f) {
    const auto& a = listing.snapshot.frames[f].nodes;
    const auto& b = look.snapshot.frames[f].nodes;
    if (!std::ranges::equal(a, b, {}, node_fingerprint, node_fingerprint)) return false;
  }
  return true;
}

ControllerFaultKind extract_read_fault(ReadFault detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, detail));
}

}  // namespace

asio::awaitable<ControllerResult<PageStepAnswer>> run_extract_step(StepWaitContext& wait, ExtractionPort& answers,
                                                                   ExtractStepPort& port, ScreenshotPort& screenshots,
                                                                   const PageObservation& observation) {
  if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
  if (!wait.work.page_states) co_return std::unexpected(contract_fault());
  if (auto ended = check_work_liveness(wait.work)) co_return std::unexpected(ControllerFaultKind::browser(*ended));
  const bool image_route = wait.work.visual_evidence && answers.image_route_usable();
  const ExtractTurns turns = port.turns();
  if (auto room = check_extract_turns(turns.used, turns.limit); !room) co_return std::unexpected(room.error());

  // A proposal on the look the model saw reads that look first, within the schema's budget.
  const bool acknowledged =
      port.proposal_bound_to_schema() && port.observation_ack_matches(observation) && !port.anchor_is_document();
  if (acknowledged) {
    const ExtractSchemaShape shape = port.schema_shape();
    const ReadBudget budget = extraction_read_budget(shape.wide_reads, shape.items);
    if (auto read = port.read_observation_bounded(observation, budget.bytes, budget.items); !read) {
      co_return std::unexpected(extract_read_fault(read.error()));
    }
    if (auto captures = port.read_retained_captures(); !captures) {
      co_return std::unexpected(extract_read_fault(captures.error()));
    }
  }

  auto listing = co_await port.collect_page_listing();
  if (!listing) co_return std::unexpected(listing.error());
  PageObservation current;
  if (acknowledged && extract_listing_repeats_look(*listing, observation)) {
    current = observation;
  } else {
    current = std::move(*listing);
    if (wait.page.settle_option()) {
      auto paused = check_step_pause(wait, current);
      if (!paused) co_return std::unexpected(paused.error());
      if (*paused) co_return WorkPaused{};
    }
    if (page_shows_bot_wall(current.snapshot)) {
      auto waited = co_await wait_out_page_challenge(wait, std::move(current));
      if (!waited) co_return std::unexpected(waited.error());
      if (waited->done) co_return WorkPaused{};
      current = std::move(waited->observation);
    }
  }

  const auto sequence = take_supervisor_sequence(wait.run);
  if (!sequence) co_return std::unexpected(sequence.error());
  if (auto built = check_extraction_request_answer(port.build_extraction_request(current, *sequence)); !built) {
    co_return std::unexpected(built.error());
  }
  if (auto logged = push_work_event(wait.journal, {work_event_kind::kInspection}); !logged) {
    co_return std::unexpected(logged.error());
  }
  auto fresh = co_await port.request_page_observation(*sequence);
  if (!fresh) co_return std::unexpected(fresh.error());
  current = std::move(*fresh);

  std::optional<ScreenshotRecord> evidence;
  if (port.needs_visual_evidence()) {
    auto captured = co_await capture_page_screenshot(wait, screenshots, current, kStepScreenshotLimits);
    if (!captured && !screenshot_fault_is_feedback(captured.error())) co_return std::unexpected(captured.error());
    if (captured && *captured) {
      if (!screenshots.fetch_policy_image(**captured)) {
        co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
      }
      evidence = std::move(**captured);
    }
  }

  auto rows = co_await race_with_run_events(port.extraction_call(image_route, std::move(evidence)), nullptr, wait.run,
                                            wait.events);
  if (!rows) co_return std::unexpected(rows.error());
  if (auto accepted = port.accept_extraction(*rows); !accepted) co_return std::unexpected(accepted.error());
  if (answers.submission_state() != kSubmissionAccepted) co_return std::unexpected(contract_fault());
  if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
  const auto collected = answers.collect_extraction_rows(current);
  if (!collected) co_return std::unexpected(contract_fault());
  if (acknowledged && !answers.top_frame_observation_ack(observation)) co_return std::unexpected(contract_fault());
  if (auto recorded = record_extraction_attempt(wait, answers, *collected); !recorded) {
    co_return std::unexpected(recorded.error());
  }
  port.clear_pending_extraction();
  if (*collected > 0) {
    if (auto logged = push_work_event(wait.journal, port.extraction_event(*collected)); !logged) {
      co_return std::unexpected(logged.error());
    }
  }
  co_return StepOutcome{std::move(current)};
}

}  // namespace nomvel::agent_controller
