#pragma once
// What the recent tabs, the tab previews, the tab and video windows and the history calls ask of the shell's
// dispatcher beyond the tab model: the per-tab clean-up other areas keep, the prompt slot, the media table, and the
// window operations that belong to the dispatcher.

#include <cstdint>
#include <optional>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::core {
struct MediaState;
}  // namespace nomvel::core

namespace nomvel::app {

struct ShellState;
class FaviconCache;

class TabWindowHooks {
 public:
  virtual ~TabWindowHooks() = default;
  virtual FaviconCache& favicon_cache() = 0;
  // Lookups for the surface answer for this profile from now on.
  virtual void bind_favicon_surface(ShellState& state, ipc::IconSurface surface, core::ids::ProfileId profile) = 0;
  // Cancels the tab's open page permission prompt, if any.
  virtual void cancel_prompt_of_item(ShellState& state, core::ids::ItemId item) = 0;
  // No navigation or native state of the tab is still pending, and it shows an http(s) page in a live view (or is
  // a tab without address that the shell's own item check admits).
  virtual bool item_is_settled_web_page(const ShellState& state, core::ids::ItemId item) = 0;
  // The items table still waits for the tab's live view record.
  virtual bool view_record_pending(const ShellState& state, core::ids::ItemId item) = 0;
  // The next tab of the window becomes its active item, as after the tab left it.
  virtual void activate_next_item(ShellState& state, std::uint64_t window, core::ids::ItemId leaving) = 0;
  // Runs the layout pass for that window.
  virtual void lay_out_window(ShellState& state, std::uint64_t window) = 0;
  virtual bool window_can_be_laid_out(const ShellState& state, std::uint64_t window) = 0;
  // Ends that window's private session, if it has one: the native flags of that, 0 without a session.
  virtual std::uint8_t close_window_private_session(ShellState& state, std::uint64_t window) = 0;
  // The favicon state, waiting icon read and timers of an item about to be removed.
  virtual void drop_item_side_state(ShellState& state, core::ids::ItemId item) = 0;
  // Shows the item in its window, parking a tool view first when needed.
  virtual OperationAnswer bring_item_forward(ShellState& state, core::ids::ItemId item) = 0;
  virtual OperationAnswer set_tab_muted(ShellState& state, core::ids::ItemId item, bool muted) = 0;
  // Tells the extensions of the tab's profile what changed on the tab (its sound or mute, say).
  virtual void project_tab_metadata(ShellState& state, core::ids::ItemId item) = 0;
  // The tab's media session in the shell's media table.
  virtual const core::MediaState* media_state(const ShellState& state, core::ids::ItemId item) = 0;
  // Tells the front-end again which tool view the focused window shows.
  virtual void signal_tool_view(ShellState& state) = 0;
};

}  // namespace nomvel::app
