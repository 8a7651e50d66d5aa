/*
 * Builds a canvas object from a candidate and the named outputs of a step, and returns it only if
 * it passes the canvas validation. The candidate supplies the content, while the outputs supply
 * the execution, node, attempt and review rule.
 */
#include "nomvel/app/work_runtime/canvas_objects.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/core/work/canvas.hpp"

namespace nomvel::app::work_runtime {

namespace cw = core::work;

// Defaulted here and not in the header, so the types of the members need be complete only in this
// file. Declaring the moves also leaves the type without copies.
CanvasObjectCandidate::CanvasObjectCandidate() = default;
CanvasObjectCandidate::CanvasObjectCandidate(CanvasObjectCandidate&&) noexcept = default;
CanvasObjectCandidate& CanvasObjectCandidate::operator=(CanvasObjectCandidate&&) noexcept = default;
CanvasObjectCandidate::~CanvasObjectCandidate() = default;

std::expected<cw::artifact::WorkArtifactV1, cw::WorkRefusal> build_canvas_object(const NamedOutputEntries& outputs,
                                                                                 CanvasObjectCandidate candidate,
                                                                                 bool general_knowledge,
                                                                                 platform::Clock& clock) {
  // The candidate must name a declared output. This lookup comes before candidate.output is moved
  // below, and entry points into outputs, so it stays valid.
  const auto entry = std::ranges::find(outputs.entries, candidate.output, &NamedOutputEntry::name);
  if (entry == outputs.entries.end()) return std::unexpected(cw::WorkRefusal::Invalid);

  cw::artifact::WorkArtifactV1 object;
  object.version = 1;
  object.id = cw::ids::WorkArtifactId::generate_at(app::work::wall_file_time(clock));
  object.execution = outputs.execution;
  object.node = outputs.node;
  object.attempt = outputs.attempt;
  object.output = std::move(candidate.output);
  object.title = std::move(candidate.title);
  object.data = std::move(candidate.data);
  object.evidence = std::move(candidate.evidence);
  object.review = entry->review;
  object.presentation = cw::artifact::WorkArtifactPresentationV1::Automatic;
  object.general_knowledge = general_knowledge;
  object.revises = candidate.revises;
  object.part = candidate.part;
  if (const cw::WorkCheck check = cw::validate_work_canvas_object(object); !check) {
    return std::unexpected(check.refusal());
  }
  return object;
}

}  // namespace nomvel::app::work_runtime
