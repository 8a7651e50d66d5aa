#pragma once
// The shell's outgoing events, which the desktop maps to front-end events. A sink that does not show an event keeps
// the default, which drops it.

#include <cstdint>
#include <string_view>

#include "nomvel/app/ports/composition_port.hpp"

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
namespace work {
struct WorkChangedV1;
struct WorkEnvironmentChangedV1;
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
  // Every event names the window it is for: the focused window, or window 1 while none is focused, unless the
  // shell addresses another window itself (an operation refused for a window that is not there any more, a video
  // window's own state). The desktop delivers it to that window's web view, or drops it when the window has none.
  virtual void tab_view(std::uint64_t window, const TabView& view) {
    static_cast<void>(window);
    static_cast<void>(view);
  }
  virtual void items_state(std::uint64_t window, const ItemsState& items) {
    static_cast<void>(window);
    static_cast<void>(items);
  }
  virtual void window_scope(std::uint64_t window, const WindowScopeView& scope) {
    static_cast<void>(window);
    static_cast<void>(scope);
  }
  virtual void runtime_status(std::uint64_t window, const RuntimeStatus& status) {
    static_cast<void>(window);
    static_cast<void>(status);
  }
  // The focused tab's extension actions, a failed press of one, and a shortcut that presses one.
  virtual void extension_actions(std::uint64_t window, const ipc::ExtensionActionsView& view) {
    static_cast<void>(window);
    static_cast<void>(view);
  }
  virtual void extension_action_failed(std::uint64_t window, const ipc::ExtensionActionFailedView& view) {
    static_cast<void>(window);
    static_cast<void>(view);
  }
  virtual void extension_action_shortcut(std::uint64_t window, const ipc::ExtensionActionShortcutView& view) {
    static_cast<void>(window);
    static_cast<void>(view);
  }
  virtual void window_layout(std::uint64_t window, const WindowLayoutEvent& layout) {
    static_cast<void>(window);
    static_cast<void>(layout);
  }
  // The Work pane's tab is shown alone, or no longer.
  virtual void work_presentation(std::uint64_t window, bool shown) {
    static_cast<void>(window);
    static_cast<void>(shown);
  }
  // The profile list after a change ("nomvel:profiles").
  virtual void profiles(std::uint64_t window, const ipc::ProfilesView& view) {
    static_cast<void>(window);
    static_cast<void>(view);
  }
  // Where a find in the page in front landed ("nomvel:find").
  virtual void find_result(std::uint64_t window, const ipc::FindResultView& result) {
    static_cast<void>(window);
    static_cast<void>(result);
  }
  // The page permission prompt again, placed in the sidebar or over the page.
  virtual void permission_prompt_placed(std::uint64_t window, bool in_sidebar) {
    static_cast<void>(window);
    static_cast<void>(in_sidebar);
  }
  // The tab switcher of the session as it is now, or (null) its end.
  virtual void tab_switcher(std::uint64_t window, std::uint64_t session_id, const ipc::TabSwitcherState* state) {
    static_cast<void>(window);
    static_cast<void>(session_id);
    static_cast<void>(state);
  }
  // Addressed to the video window itself.
  virtual void video_window(std::uint64_t window, const VideoWindowProjection& projection) {
    static_cast<void>(window);
    static_cast<void>(projection);
  }
  // The page permission prompt as it now stands (front-end "nomvel:page-permission-prompt").
  virtual void page_permission_prompt(std::uint64_t window, const ipc::PagePermissionPromptView& view) {
    static_cast<void>(window);
    static_cast<void>(view);
  }
  // An admitted operation whose outcome was reported after its command returned.
  virtual void operation_processed(std::uint64_t window, const ipc::OperationDisposition& disposition) {
    static_cast<void>(window);
    static_cast<void>(disposition);
  }
  // An announcement without a reply, one "key=value" text ("focus.cover=example.com").
  virtual void preference(std::uint64_t window, std::string_view text) {
    static_cast<void>(window);
    static_cast<void>(text);
  }
  // A Work, or a Work environment, of the focused window's profile changed.
  virtual void work_changed(std::uint64_t window, const ipc::work::WorkChangedV1& change) {
    static_cast<void>(window);
    static_cast<void>(change);
  }
  virtual void work_environment_changed(std::uint64_t window, const ipc::work::WorkEnvironmentChangedV1& change) {
    static_cast<void>(window);
    static_cast<void>(change);
  }
};

}  // namespace nomvel::app
