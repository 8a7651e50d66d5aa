#pragma once
// The window operations that the desktop offers to the application core.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nomvel/app/ports/composition_port.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::app {

// What the privileged chrome is asked to show before a tab's committed page may be revealed.
struct PresentationRequest {
  std::optional<core::ids::ItemId> focused_active_item;
  ipc::TabView projection;
  core::ids::ItemId item;
  std::string committed_url;
  std::uint64_t view_generation = 0;
  bool settings_shown = false;  // the focused window shows the Settings tool
};
// Called at most once, from any thread, with the chrome's verdict (non-zero: it shows exactly that URL).
using PresentationCallback = std::function<void(std::uint8_t verdict)>;
// Called at most once, from any thread, with whether the chrome applied the layout.
using ReturnLayoutCompletion = std::function<void(bool applied)>;

// The answers of the two gated presentations: 0 taken now, 1 the answer follows through the callback.
inline constexpr std::uint8_t kPresentedNow = 0;
inline constexpr std::uint8_t kPresentationFollows = 1;
inline constexpr std::uint8_t kPresentationNotApplied = 2;

class DesktopHostPort : public CompositionPort {
 public:
  // Where the chrome of the window lies around its content; false when the desktop refused it. A desktop without
  // windows refuses.
  virtual bool place_window_chrome(std::uint64_t window, const core::SplitRect& chrome, bool sidebar_on_right,
                                   bool has_content) {
    static_cast<void>(window);
    static_cast<void>(chrome);
    static_cast<void>(sidebar_on_right);
    static_cast<void>(has_content);
    return false;
  }
  // 0: taken without a gated answer; 1: the verdict follows through the callback; anything else: not now.
  virtual std::uint8_t present_tab_to_chrome(std::uint64_t window, const PresentationRequest& request,
                                             PresentationCallback callback) {
    static_cast<void>(window);
    static_cast<void>(request);
    static_cast<void>(callback);
    return kPresentationNotApplied;
  }
  // The layout the window's chrome must show on leaving a tool view. 0 applied now, 1 the completion follows,
  // 2 not applied.
  virtual std::uint8_t present_return_layout(std::uint64_t window, std::uint64_t revision,
                                             const ipc::ItemsState& layout, ReturnLayoutCompletion completion) {
    static_cast<void>(window);
    static_cast<void>(revision);
    static_cast<void>(layout);
    static_cast<void>(completion);
    return kPresentationNotApplied;
  }
};

}  // namespace nomvel::app
