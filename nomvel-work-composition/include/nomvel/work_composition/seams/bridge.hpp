#pragma once
// What site work asks of the desktop's Work bridge: the process-wide Work log observer, which takes one formatted
// "work: " line and writes it to the diagnostic log. Lines hold counts, kinds and names only, never page content.

#include <string_view>

namespace nomvel::work_composition::seams {

class WorkLogObserver {
 public:
  virtual ~WorkLogObserver() = default;

  virtual void observe_line(std::string_view line) = 0;
};

}  // namespace nomvel::work_composition::seams
