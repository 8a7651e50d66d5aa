#pragma once
// The shell's outgoing events, which the desktop maps to front-end events. A sink that does not show an event keeps
// the default, which drops it.

#include <cstdint>
#include <string_view>

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::ipc {
struct TabView;
struct ItemsState;
struct RuntimeStatus;
struct TabSwitcherState;
}  // namespace nomvel::ipc

namespace nomvel::app {

using ipc::RuntimeStatus;
using ipc::TabView;
using ipc::ItemsState;
struct WindowScopeView;
struct WindowLayoutEvent;
struct VideoWindowProjection;
struct OperationAnswer;

class ShellEventSink : public CompositionPort {
 public:
  virtual void tab_view(const TabView& view) { static_cast<void>(view); }
  virtual void items_state(const ItemsState& items) { static_cast<void>(items); }
  virtual void window_scope(const WindowScopeView& scope) { static_cast<void>(scope); }
  virtual void runtime_status(const RuntimeStatus& status) { static_cast<void>(status); }
  virtual void window_layout(const WindowLayoutEvent& layout) { static_cast<void>(layout); }
  // The Work pane's tab is shown alone, or no longer.
  virtual void work_presentation(bool shown) { static_cast<void>(shown); }
  // The page permission prompt again, placed in the sidebar or over the page.
  virtual void permission_prompt_placed(bool in_sidebar) { static_cast<void>(in_sidebar); }
  // The tab switcher of the session as it is now, or (null) its end.
  virtual void tab_switcher(std::uint64_t session_id, const ipc::TabSwitcherState* state) {
    static_cast<void>(session_id);
    static_cast<void>(state);
  }
  // Addressed to the video window itself.
  virtual void video_window(const VideoWindowProjection& projection) { static_cast<void>(projection); }
  // The answer of a front-end operation whose outcome was not known when it was taken.
  virtual void operation_processed(std::string_view token, const OperationAnswer& answer) {
    static_cast<void>(token);
    static_cast<void>(answer);
  }
};

}  // namespace nomvel::app
