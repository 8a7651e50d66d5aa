#pragma once
// A closed tab's view that the download manager keeps while downloads still come from it.

#include <functional>
#include <vector>

#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// A view of a closed tab that the download manager keeps, parked, while its downloads run.
struct ParkedDownloadView {
  ViewKey view;
  // Retires the view's exact native registrations and closes it; false when a registration was not retired (the
  // view is closed all the same).
  std::move_only_function<bool()> retire_and_close;
};

// Closes each view; false when one of them left a registration unretired.
inline bool close_parked_views(std::vector<ParkedDownloadView> views) {
  bool retired = true;
  for (ParkedDownloadView& view : views) {
    if (view.retire_and_close && !view.retire_and_close()) retired = false;
  }
  return retired;
}

}  // namespace nomvel::engine
