#include "nomvel/app/work/canvas_placement.hpp"

#include <array>

#include "nomvel/app/work_runtime/canvas_objects.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work {

namespace {

struct KindWord {
  std::string_view tag;
  std::string_view word;
};

constexpr std::array<KindWord, 14> kKindWords{{
    {"document", "document"},
    {"diagram", "diagram"},
    {"code", "code"},
    {"plan", "plan"},
    {"list", "list"},
    {"picks", "picks"},
    {"draft", "draft"},
    {"project", "project"},
    {"media", "media"},
    {"plot", "chart"},
    {"diff", "change"},
    {"reply", "answer"},
    {"sheet", "table"},
    {"subject", "summary"},
}};

}  // namespace

std::string_view artifact_kind_word(std::string_view kind_tag) {
  for (const auto& row : kKindWords) {
    if (row.tag == kind_tag) return row.word;
  }
  return "object";
}

CanvasPlacement::CanvasPlacement() = default;
CanvasPlacement::CanvasPlacement(CanvasPlacement&&) noexcept = default;
CanvasPlacement& CanvasPlacement::operator=(CanvasPlacement&&) noexcept = default;
CanvasPlacement::~CanvasPlacement() = default;

std::int64_t wall_file_time(platform::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return core::file_time_from_unix(seconds.count(), nanoseconds.count());
}

std::expected<PreparedPlacement, cw::WorkRefusal> prepare_canvas_object(CanvasPlacement& input,
                                                                         platform::Clock& clock) {
  work_lead::WorkRunHandle& run = *input.run;
  const std::string_view word = artifact_kind_word(cw::to_string(cw::kind_of(input.data)));

  // The run delivers the one output its plan node names; an object without a cited source answers from general
  // knowledge.
  const work_runtime::NamedOutputEntries outputs{run.execution, run.node, run.attempt, {{run.output, run.review}}};
  work_runtime::CanvasObjectCandidate candidate;
  candidate.output = run.output;
  candidate.title = std::move(input.title);
  candidate.data = std::move(input.data);
  candidate.evidence = std::move(input.evidence);
  candidate.revises = input.revises;
  candidate.part = input.part;
  const bool general_knowledge = candidate.evidence.empty();
  auto object = work_runtime::build_canvas_object(outputs, std::move(candidate), general_knowledge, clock);
  if (!object) return std::unexpected(object.error());

  PreparedPlacement out;
  out.object = std::move(*object);
  out.step = work_lead::begin_run_step(run, cw::runtime::step_kind::Publish{}, cw::runtime::WorkStepStatus::Succeeded,
                            input.part, wall_file_time(clock));
  out.step.artifacts = {out.object.id};
  out.step.note = std::string(input.revises ? "Updated the " : "Placed the ") + std::string(word);
  return out;
}

}  // namespace nomvel::app::work
