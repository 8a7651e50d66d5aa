#pragma once
// What the view lifecycle, the presentation barrier, the view failure recovery and the tool views call of the
// shell's dispatcher: view creation, committing changes, activation, the Work pane and the per-tab bookkeeping that
// other areas keep.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"

namespace nomvel::app {

struct ShellState;
class FaviconCache;
class TabIconAcquisition;

class ShellViewHooks {
 public:
  virtual ~ShellViewHooks() = default;
  virtual FaviconCache& favicon_cache() = 0;
  // Each tab's search for its icon; none where the shell acquires no tab icons.
  virtual TabIconAcquisition* tab_icon_acquisition() { return nullptr; }
  // The tab plays media (or stopped so recently that the stop is still recorded), uses the camera or microphone, or
  // a preview of it is being taken.
  virtual bool keep_awake(const ShellState& state, core::ids::ItemId item) = 0;
  // The Work pane's tab, while the focused window shows the Work surface.
  virtual std::optional<core::ids::ItemId> shown_work_pane_item(const ShellState& state) = 0;
  // Brings the Work pane in line with the focused window.
  virtual void sync_work_pane(ShellState& state) = 0;
  virtual void create_shell_view(ShellState& state, const core::CreateViewRequest& request) = 0;
  // The content blocker's per-tab record of the view.
  virtual void drop_blocker_bookkeeping(ShellState& state, core::ids::ItemId item) = 0;
  virtual void activate_item(ShellState& state, core::ids::ItemId item) = 0;
  // Creates the views, recomputes the layout, schedules the save and emits the events: the native flags.
  virtual std::uint8_t commit_shell_changes(ShellState& state, const std::vector<core::CreateViewRequest>& views) = 0;
  // Hands a tab's navigation to its live view, then commits the shell's changes: the native flags.
  virtual std::uint8_t commit_navigation(ShellState& state, const core::NavigateRequest& request) = 0;
  // The http address whose upgrade to https was running for the tab, taken out of the fallback records.
  virtual std::optional<std::string> take_https_fallback(ShellState& state, core::ids::ItemId item) = 0;
};

}  // namespace nomvel::app
