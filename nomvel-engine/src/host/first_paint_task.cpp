#include "nomvel/engine/first_paint_task.hpp"

#include <utility>

namespace nomvel::engine {

namespace {

// The view's cell has committed exactly `navigation` and nothing newer has begun.
bool committed_at(ViewCell& cell, std::uint64_t navigation) {
  return cell.locked([navigation](ViewCellState& state) {
    return !state.retired && state.document && state.document->phase == DocumentPhase::Committed &&
           state.document->epoch == navigation;
  });
}

// False when a stage could not take the view off; the view is then presented exactly.
bool unstage_everywhere(FirstPaintPresentation& presentation, const std::vector<StageRef>& stages,
                        const FirstPaintRequest& request) {
  bool failed = false;
  for (const StageRef& stage : stages) failed |= !presentation.unstage_view(stage, request.view);
  if (failed) presentation.present_view_exactly(request.view, request.navigation);
  return !failed;
}

void drop_cover(const PaintCoverRef& cover) {
  if (cover) remove_paint_cover(cover);
}

}  // namespace

void first_paint_task(FirstPaintPresentation& presentation, FirstPaintTable& marks, PaintCoverCounter& counter,
                      const FirstPaintRequest& request) {
  if (!flag_reads_live(request.wanted)) return;
  const SharedViewCell cell = presentation.view_cell(request.view);
  if (!cell || !committed_at(*cell, request.navigation)) return;
  if (!presentation.is_presentable_document(request.view, request.navigation)) return;
  const std::vector<StageRef> stages = presentation.view_stages(request.view);
  if (!unstage_everywhere(presentation, stages, request)) return;

  PaintCoverRef cover;
  // A cover lives in the cover maps of the view's stages: a view on none has nothing to put one in.
  if (!marks[request.view].cover_marked() && !stages.empty()) {
    const auto number = counter.take();
    const auto site = number ? presentation.cover_site(request.view) : std::nullopt;
    if (site) cover = show_view_cover(stages, request.view, site->view_window, site->web_view, *number);
    // A cover whose deadline could not be armed is already gone again.
    if (cover && cover->finished) cover = nullptr;
  }

  if (!presentation.is_presentable_document(request.view, request.navigation)) {
    drop_cover(cover);
    return;
  }
  FirstPaintMarks& mark = marks[request.view];
  if (mark.first_paint_done) {
    drop_cover(cover);
  } else {
    mark.first_paint_done = true;
    if (cover) drop_cover(std::exchange(mark.cover, cover));
  }
  if (!unstage_everywhere(presentation, presentation.view_stages(request.view), request)) return;
  presentation.restage_view(request.view);
  presentation.finish_first_paint(request.view, request.navigation);
  presentation.pull_generic_styles(request.view);
}

}  // namespace nomvel::engine
