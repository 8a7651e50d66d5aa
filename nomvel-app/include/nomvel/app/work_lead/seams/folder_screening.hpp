#pragma once
// The granted-folder layer's screening of the run's folders, which decides what the run may open.

#include <string>
#include <vector>

namespace nomvel::app::work_lead::seams {

struct ScreenedFolders {
  std::vector<std::string> granted;
  std::vector<std::string> refused;
  friend bool operator==(const ScreenedFolders&, const ScreenedFolders&) = default;
};

class FolderScreening {
 public:
  virtual ~FolderScreening() = default;
  virtual ScreenedFolders screen_work_folder_grants(const std::vector<std::string>& paths) = 0;
};

}  // namespace nomvel::app::work_lead::seams
