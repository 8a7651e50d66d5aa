#pragma once
// One profile's browser as its extensions see it, as the shell hands it to the engine: the logical surface (windows,
// their tabs and the focused window) and the list of tabs with their running index and window.

#include <cstdint>
#include <vector>

#include "nomvel/core/extensions/surfaces.hpp"

namespace nomvel::app {

struct ExtensionSurfaceTab {
  std::uint32_t index = 0;
  core::extensions::ExtensionBrowserTab tab;
  std::uint64_t window = 0;  // 0 when no window shows the tab's space
};

struct ExtensionSurfacePublication {
  core::extensions::LogicalExtensionSurface surface;
  std::vector<ExtensionSurfaceTab> tabs;
};

}  // namespace nomvel::app
