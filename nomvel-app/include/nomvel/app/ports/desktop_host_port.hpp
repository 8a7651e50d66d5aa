#pragma once
// The window operations that the desktop offers to the application core.

#include <cstdint>

#include "nomvel/app/ports/composition_port.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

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
};

}  // namespace nomvel::app
