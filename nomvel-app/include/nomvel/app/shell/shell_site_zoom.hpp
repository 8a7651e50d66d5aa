#pragma once
// The site zoom of the running shell: its tabs, windows, ports and session as the shell state holds them.

#include <memory>

#include "nomvel/app/shell/site_zoom.hpp"

namespace nomvel::app {

struct ShellState;
class FaviconCache;

class ShellSiteZoom {
 public:
  ShellSiteZoom(ShellState& state, FaviconCache& icons);
  ~ShellSiteZoom();
  SiteZoom& zoom();

 private:
  class Tabs;
  std::unique_ptr<Tabs> tabs_;
  std::unique_ptr<SiteZoom> zoom_;
};

}  // namespace nomvel::app
