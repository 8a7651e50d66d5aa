#pragma once
// The shell's outgoing events, which the desktop maps to front-end events and native work. Every event names the
// window it is for: the focused window, or window 1 while none is focused, unless the shell addresses another window
// itself (an operation refused for a window that is not there any more, a video window's own state). The desktop
// routes it to that window's chrome and drops it once the window is closing or gone. One method per event kind (the
// kind numbers are the contract with the desktop's sink); a sink that does not show an event keeps the default, which
// drops it. The shell calls the sink on its own thread, one event at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::core {
struct BoundedClosedTab;
namespace extensions {
struct LogicalExtensionSurface;
}
}  // namespace nomvel::core

namespace nomvel::ipc {
struct ExtensionActionsView;
struct ExtensionActionFailedView;
struct ExtensionActionShortcutView;
struct TabView;
struct ItemsState;
struct RuntimeStatus;
struct TabSwitcherState;
struct ProfilesView;
struct FindResultView;
struct OperationDisposition;
struct PagePermissionPromptView;
struct FaviconsView;
struct WebExtensionAccessRequestView;
struct WebExtensionStoreClickView;
struct SearchContext;
struct SearchResults;
struct LayoutState;
struct BlockerStatusView;
struct MediaPlayerView;
namespace time {
struct FocusStatus;
}
namespace work {
struct WorkEnvironmentChangedV1;
struct WorkChangedV1;
}  // namespace work
}  // namespace nomvel::ipc

namespace nomvel::app {

using ipc::RuntimeStatus;
using ipc::TabView;
using ipc::ItemsState;
struct WindowScopeView;
struct WindowLayoutEvent;
struct VideoWindowProjection;

class ShellEventSink : public CompositionPort {
 public:
  using Window = std::uint64_t;

  // Kinds 0 and 1: a Work environment change and a Work change.
  virtual void work_environment_changed(Window window, const ipc::work::WorkEnvironmentChangedV1& change) {
    static_cast<void>(window), static_cast<void>(change);
  }
  virtual void work_changed(Window window, const ipc::work::WorkChangedV1& change) {
    static_cast<void>(window), static_cast<void>(change);
  }
  // Kind 2: the window's New Tab search context, or (null) none.
  virtual void new_tab_search_context(Window window, const ipc::SearchContext* context) {
    static_cast<void>(window), static_cast<void>(context);
  }
  // Kind 3: the tab switcher of the session as it is now, or (null) its end.
  virtual void tab_switcher(Window window, std::uint64_t session_id, const ipc::TabSwitcherState* state) {
    static_cast<void>(window), static_cast<void>(session_id), static_cast<void>(state);
  }
  // Kind 4: the window's items ("nomvel:items").
  virtual void items_state(Window window, const ItemsState& items) {
    static_cast<void>(window), static_cast<void>(items);
  }
  // Kind 5: one tab ("nomvel:tab").
  virtual void tab_view(Window window, const TabView& view) { static_cast<void>(window), static_cast<void>(view); }
  // Kind 6: favicons, for the shared panel when `for_panel`, else for the window's chrome.
  virtual void favicons(Window window, const ipc::FaviconsView& view, bool for_panel) {
    static_cast<void>(window), static_cast<void>(view), static_cast<void>(for_panel);
  }
  // Kinds 7 to 9: the focused tab's extension actions, a failed press of one, and a shortcut that presses one.
  virtual void extension_actions(Window window, const ipc::ExtensionActionsView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  virtual void extension_action_failed(Window window, const ipc::ExtensionActionFailedView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  virtual void extension_action_shortcut(Window window, const ipc::ExtensionActionShortcutView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  // Kind 10: the page permission prompt as it now stands ("nomvel:page-permission-prompt").
  virtual void page_permission_prompt(Window window, const ipc::PagePermissionPromptView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  // Kind 11: an extension asks for access to a site.
  virtual void web_extension_access(Window window, const ipc::WebExtensionAccessRequestView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  // Kind 12: an extension surface changed; native work only.
  virtual void extension_surface(Window window, const core::extensions::LogicalExtensionSurface& surface) {
    static_cast<void>(window), static_cast<void>(surface);
  }
  // Kind 13: the extension store's install button was clicked.
  virtual void web_extension_store_click(Window window, const ipc::WebExtensionStoreClickView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  // Kind 14: a UI command id for the window.
  virtual void ui_command(Window window, std::string command) { static_cast<void>(window), static_cast<void>(command); }
  // A command id typed into a page of the window that the shell does not run itself ("window.fullscreen",
  // "find.show"): the desktop carries it out for the window as it does a menu's command.
  virtual void window_command(Window window, std::string_view command) {
    static_cast<void>(window), static_cast<void>(command);
  }
  // An announcement without a reply, one "key=value" text ("focus.cover=example.com"); the desktop handles it as a
  // UI command.
  virtual void preference(Window window, std::string_view text) { static_cast<void>(window), static_cast<void>(text); }
  // Kind 15: where a find in the page in front landed ("nomvel:find").
  virtual void find_result(Window window, const ipc::FindResultView& result) {
    static_cast<void>(window), static_cast<void>(result);
  }
  // Kind 16: search results; their context says whether the New Tab page or the launcher asked.
  virtual void search_results(Window window, const ipc::SearchResults& results) {
    static_cast<void>(window), static_cast<void>(results);
  }
  // Kind 17: a note is to be opened (profile and note ids).
  virtual void note_open_requested(Window window, std::string profile, std::string note) {
    static_cast<void>(window), static_cast<void>(profile), static_cast<void>(note);
  }
  // Kind 18: the window's dividers and Work pane ("nomvel:layout").
  virtual void layout(Window window, const ipc::LayoutState& layout) {
    static_cast<void>(window), static_cast<void>(layout);
  }
  // Kind 19: the page in front enters (true) or leaves fullscreen.
  virtual void page_fullscreen(Window window, bool enter) { static_cast<void>(window), static_cast<void>(enter); }
  // Kind 20: the window is to come forward.
  virtual void bring_forward(Window window) { static_cast<void>(window); }
  // Kind 21: runtime status.
  virtual void runtime_status(Window window, const RuntimeStatus& status) {
    static_cast<void>(window), static_cast<void>(status);
  }
  // Kind 22: content-blocker status.
  virtual void blocker_status(Window window, const ipc::BlockerStatusView& status) {
    static_cast<void>(window), static_cast<void>(status);
  }
  // Kind 23: focus-round state.
  virtual void focus_status(Window window, const ipc::time::FocusStatus& status) {
    static_cast<void>(window), static_cast<void>(status);
  }
  // Kind 24: an admitted operation whose outcome was reported after its command returned.
  virtual void operation_processed(Window window, const ipc::OperationDisposition& disposition) {
    static_cast<void>(window), static_cast<void>(disposition);
  }
  // Kind 25: the profile list after a change ("nomvel:profiles"), with the window's regular/private switch value
  // when it shows one.
  virtual void profiles(Window window, const ipc::ProfilesView& view, std::optional<std::uint8_t> private_switch) {
    static_cast<void>(window), static_cast<void>(view), static_cast<void>(private_switch);
  }
  // Kind 26: the recently closed tabs, oldest first.
  virtual void recently_closed(Window window, const std::vector<core::BoundedClosedTab>& tabs) {
    static_cast<void>(window), static_cast<void>(tabs);
  }
  // Kinds 27 and 28: the page's media player, and the video window's (null when none is shown).
  virtual void media_player(Window window, const ipc::MediaPlayerView* player) {
    static_cast<void>(window), static_cast<void>(player);
  }
  virtual void video_window_player(Window window, const ipc::MediaPlayerView* player) {
    static_cast<void>(window), static_cast<void>(player);
  }

  // Reports of the shell beyond the 29 kinds.
  virtual void window_scope(Window window, const WindowScopeView& scope) {
    static_cast<void>(window), static_cast<void>(scope);
  }
  // The native placement of the window's panes.
  virtual void window_layout(Window window, const WindowLayoutEvent& layout) {
    static_cast<void>(window), static_cast<void>(layout);
  }
  // The Work pane's tab is shown alone, or no longer.
  virtual void work_presentation(Window window, bool shown) { static_cast<void>(window), static_cast<void>(shown); }
  // The page permission prompt again, placed in the sidebar or over the page.
  virtual void permission_prompt_placed(Window window, bool in_sidebar) {
    static_cast<void>(window), static_cast<void>(in_sidebar);
  }
  // The video window's playback as the shell knows it, addressed to the video window itself.
  virtual void video_window(Window window, const VideoWindowProjection& projection) {
    static_cast<void>(window), static_cast<void>(projection);
  }
};

}  // namespace nomvel::app
