#pragma once
// The first paint of a freshly committed page, on the engine host (UI thread): the view is taken off the stages it
// is placed on, put behind a paint cover whose deadline bounds its life, laid out again and given its committed
// presentation. The task is for one navigation: a later commit, a retired view or a view that may no longer be
// presented makes it do nothing. The cover itself (its window, probe and removal) is paint_cover.hpp's.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

// What a view entry keeps of its first paint: whether it has had it, and the cover it is behind.
struct FirstPaintMarks {
  bool first_paint_done = false;
  PaintCoverRef cover;
  // Marked while the cover is up: a second task for the view then makes no second one.
  bool cover_marked() const { return cover && !cover->finished; }
};
using FirstPaintTable = ViewKeyMap<FirstPaintMarks>;

// The window a view's cover goes over and the web view its probe asks.
struct CoverSite {
  platform::win32::HWND view_window = platform::win32::kNoWindow;
  std::shared_ptr<platform::webview2::WebView> web_view;
};

// What the task needs of the host's views and stages.
class FirstPaintPresentation {
 public:
  virtual ~FirstPaintPresentation() = default;
  // The view's cell; none when the view is gone.
  virtual SharedViewCell view_cell(ViewKey view) = 0;
  // The view still has its live target and the committed document of `navigation`, and that document's URL may be
  // presented.
  virtual bool is_presentable_document(ViewKey view, std::uint64_t navigation) = 0;
  // The stages the view is placed on now.
  virtual std::vector<StageRef> view_stages(ViewKey view) = 0;
  // Takes the view out of the stage's presented set and lays the stage out again; false when that failed.
  virtual bool unstage_view(const StageRef& stage, ViewKey view) = 0;
  // The fallback for a view that could not be taken off a stage: presented exactly as its committed document allows.
  virtual void present_view_exactly(ViewKey view, std::uint64_t navigation) = 0;
  // Where the view's cover goes; none when the view has no window to cover.
  virtual std::optional<CoverSite> cover_site(ViewKey view) = 0;
  // Lays the view out on its stages again.
  virtual void restage_view(ViewKey view) = 0;
  // Completes the committed presentation of `navigation` when the view is still presentable at it.
  virtual void finish_first_paint(ViewKey view, std::uint64_t navigation) = 0;
  virtual void pull_generic_styles(ViewKey view) = 0;
};

struct FirstPaintRequest {
  ViewKey view;
  // The navigation epoch the task is for.
  std::uint64_t navigation = 0;
  // Cleared when the task is no longer wanted.
  ViewLiveFlag wanted;
};

// The task body. Nothing happens unless the task is still wanted, the view is there, its cell is not retired and
// has committed exactly `navigation`, and the document is presentable. A failed unstaging presents the view exactly
// and ends the task. Without a marked cover a new one is put up with the next cover number (none once the counter is
// exhausted; none kept when its deadline cannot be armed). After the presentation check holds again, the first
// paint is marked: a view already marked drops the new cover, otherwise it replaces the old one. Then the view is
// unstaged again, restaged, its first paint finished and its generic styles pulled.
void first_paint_task(FirstPaintPresentation& presentation, FirstPaintTable& marks, PaintCoverCounter& counter,
                      const FirstPaintRequest& request);

}  // namespace nomvel::engine
