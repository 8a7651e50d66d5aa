#include "nomvel/agentic/agent_protocol/checkpoint.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/provider_transport/record_steps.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kCaptureQueryBytes = 64;

// Adds `part` to `total`; false when the sum overflows or passes the checkpoint's bound.
bool checkpoint_add(std::uint64_t& total, std::uint64_t part) {
  return !__builtin_add_overflow(total, part, &total) && total <= kMaxCheckpointBytes;
}

std::uint64_t history_bytes(const PlanningStepHistory& history) {
  std::uint64_t bytes = history.addendum.size();
  for (const std::string& note : history.notes) bytes += note.size();
  return bytes;
}

Json capture_entry(const InspectionCapture& capture, const observation::SemanticFrame& first) {
  Json entry = Json::object();
  entry["current_target"] = nullptr;
  if (capture.anchor) {
    for (const observation::SemanticNode& node : first.nodes) {
      if (node.runtime_key == *capture.anchor) {
        entry["current_target"] = provider_transport::node_ref_text(node.ref);
        break;
      }
    }
  }
  entry["incomplete"] = capture.incomplete;
  entry["nodes"] = capture.nodes;
  if (capture.preceding_scoped_failed) entry["preceding_scoped_capture"] = "failed_anchor_missing";
  if (capture.query) {
    const std::size_t kept = core::utf8::floor_char_boundary(*capture.query, kCaptureQueryBytes);
    entry["query"] = capture.query->substr(0, kept);
    entry["matched_sources"] = capture.matched_sources;
    if (kept < capture.query->size()) entry["query_truncated"] = true;
  }
  entry["scope"] = std::string(capture_scope_name(capture.scope));
  entry["snapshot"] = capture.generation;
  entry["window_bytes"] = capture.window ? Json::array({capture.window->before, capture.window->after}) : Json();
  return entry;
}

}  // namespace

std::expected<ObservationCheckpoint, std::uint8_t> make_checkpoint(std::string owner_text, std::string main_text,
                                                                   std::optional<std::string> navigation,
                                                                   std::optional<InspectionProgress> inspection,
                                                                   std::optional<PlanningStepHistory> step_history,
                                                                   std::size_t main_limit) {
  if (owner_text.size() > kMaxCheckpointOwnerBytes || main_text.size() > main_limit) {
    return std::unexpected(kCheckpointTooLarge);
  }
  if (navigation && navigation->size() > kMaxNavigationBlockBytes) return std::unexpected(kCheckpointTooLarge);
  if (inspection && inspection->rendered_text.size() > kMaxProgressTextBytes) {
    return std::unexpected(kCheckpointTooLarge);
  }
  std::uint64_t total = 0;
  bool fits = checkpoint_add(total, owner_text.size()) && checkpoint_add(total, main_text.size());
  if (fits && navigation) fits = checkpoint_add(total, navigation->size());
  if (fits && inspection) {
    fits = checkpoint_add(total, inspection->rendered_text.size()) &&
           checkpoint_add(total, inspection->retained_passages_text.size());
  }
  if (fits && step_history) fits = checkpoint_add(total, history_bytes(*step_history));
  if (!fits) return std::unexpected(kCheckpointTooLarge);
  return ObservationCheckpoint{.owner_text = std::move(owner_text),
                               .main_text = std::move(main_text),
                               .navigation = std::move(navigation),
                               .inspection = std::move(inspection),
                               .step_history = std::move(step_history),
                               .total_bytes = total};
}

std::optional<PlanningStepHistory> checkpoint_step_history(const std::vector<StepRecord>& steps) {
  if (steps.empty()) return std::nullopt;
  PlanningStepHistory history;
  for (const StepRecord& step : steps) history.notes.push_back(step.text);
  return history;
}

std::optional<CheckpointFact> checkpoint_fact(const std::optional<std::string>& navigation,
                                              const std::optional<InspectionProgress>& progress) {
  if (!navigation && !progress) return std::nullopt;
  CheckpointFact fact{.text = navigation.value_or(""), .user_text = ""};
  if (progress) {
    fact.text += progress->rendered_text;
    fact.user_text = progress->retained_passages_text;
  }
  return fact;
}

std::expected<ObservationCheckpoint, std::uint8_t> make_bare_checkpoint(std::string owner_text,
                                                                        std::string main_text) {
  return make_checkpoint(std::move(owner_text), std::move(main_text), std::nullopt, std::nullopt, std::nullopt,
                         kBareCheckpointMainBytes);
}

std::expected<std::string, TurnFault> navigation_checkpoint_block(const NavigationState& state) {
  if (const auto& current = state.hops.current_document_url) {
    const auto parsed = url::parse(*current);
    if (!parsed || !observation::url_visible_to_model(*parsed)) return std::unexpected(TurnFault{kBuildFaultClass, 0});
  }
  const std::optional<std::string> record = write_navigation_hops(state.hops);
  if (!record) return std::unexpected(body_fault(BodyFault::WriterFailed));
  std::string block(state.production_link_discovery ? kProductionLinkDiscoveryMarker
                    : state.link_discovery          ? kLinkDiscoveryMarker
                                                    : kNavigationCheckpointMarker);
  block += '\n';
  block += *record;
  if (block.size() > kMaxNavigationBlockBytes) return std::unexpected(body_fault(BodyFault::WriterFailed));
  return block;
}

std::expected<void, TurnFault> render_inspection_progress(InspectionProgress& progress,
                                                          const observation::SemanticObservation& snapshot) {
  if (!progress_matches_snapshot(progress, snapshot)) return std::unexpected(TurnFault{kStateFaultClass, 21});
  const observation::SemanticFrame& first = snapshot.snapshot.frames.front();
  Json captures = Json::array();
  for (const InspectionCapture& capture : progress.captures) captures.push_back(capture_entry(capture, first));
  const std::size_t completed = progress.captures.size();
  Json block = Json::object();
  block["captures"] = std::move(captures);
  block["completed_inspections"] = completed;
  if (progress.last_step) block["last_step"] = *progress.last_step;
  block["remaining_inspections"] = completed < kMaxInspections ? kMaxInspections - completed : 0;
  block["viewport_restore_available"] =
      completed == kMaxInspections && snapshot.header.scope != observation::ScopeKind::Initial;
  std::string text = "\n" + std::string(kInspectionProgressMarker) + "\n" + compact_json(block);
  if (text.size() > kMaxProgressTextBytes) return std::unexpected(body_fault(BodyFault::TooLong));
  progress.rendered_text = std::move(text);
  return {};
}

}  // namespace nomvel::agentic::agent_protocol
