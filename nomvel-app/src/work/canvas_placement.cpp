#include "nomvel/app/work/canvas_placement.hpp"

#include <array>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/canvas.hpp"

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

  PreparedPlacement out;
  auto& object = out.object;
  object.version = 1;
  object.id = cw::ids::WorkArtifactId::generate_at(wall_file_time(clock));
  object.execution = run.execution;
  object.node = run.node;
  object.attempt = run.attempt;
  object.output = run.output;
  object.title = std::move(input.title);
  object.data = std::move(input.data);
  object.evidence = std::move(input.evidence);
  object.review = run.review;
  object.presentation = cw::artifact::WorkArtifactPresentationV1::Automatic;
  object.general_knowledge = object.evidence.empty();
  object.revises = input.revises;
  object.part = input.part;
  if (const cw::WorkCheck check = cw::validate_work_canvas_object(object); !check) {
    return std::unexpected(check.refusal());
  }

  out.step = work_lead::begin_run_step(run, cw::runtime::step_kind::Publish{}, cw::runtime::WorkStepStatus::Succeeded,
                            input.part, wall_file_time(clock));
  out.step.artifacts = {object.id};
  out.step.note = std::string(input.revises ? "Updated the " : "Placed the ") + std::string(word);
  return out;
}

}  // namespace nomvel::app::work
