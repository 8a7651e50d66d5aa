#pragma once
// The canvas object a step hands to the canvas, built from what the step prepared and the run's named outputs: the
// object must deliver one of the outputs the run's plan node names, it takes that output's review class, and it is
// checked as the store will check it before anyone commits it.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_runtime {

// One output the run's plan node names: its name and how an object delivering it is reviewed.
struct NamedOutputEntry {
  std::string name;
  core::work::WorkOutputReview review = core::work::WorkOutputReview::Mechanical;
};

// The run's named outputs, with the run they belong to.
struct NamedOutputEntries {
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkPlanNodeId node;
  core::work::ids::WorkAttemptId attempt;
  std::vector<NamedOutputEntry> entries;
};

// What a step prepared for the canvas: the output it delivers by name, and the object's own content.
struct CanvasObjectCandidate {
  std::string output;
  std::string title;
  core::work::WorkArtifactDataV1 data;
  std::vector<core::work::WorkEvidenceLink> evidence;
  std::optional<core::work::ids::WorkArtifactId> revises;
  std::optional<core::work::ids::WorkPartId> part;
  CanvasObjectCandidate();
  CanvasObjectCandidate(CanvasObjectCandidate&&) noexcept;
  CanvasObjectCandidate& operator=(CanvasObjectCandidate&&) noexcept;
  ~CanvasObjectCandidate();
};

// The object, minted at the wall clock's reading for the output of that name (the first entry whose name is equal
// byte for byte), with that entry's review class and `general_knowledge` as the caller decided; version 1, shown
// automatically. An output the run does not name is `Invalid`; an object the canvas check refuses is that check's
// refusal. The candidate is consumed either way.
std::expected<core::work::artifact::WorkArtifactV1, core::work::WorkRefusal> build_canvas_object(
    const NamedOutputEntries& outputs, CanvasObjectCandidate candidate, bool general_knowledge, platform::Clock& clock);

}  // namespace nomvel::app::work_runtime
