#pragma once
// Where Work may be given folders: the screening the Work folder commands admit through, installed at set-up.

#include <filesystem>
#include <string_view>
#include <vector>

#include "nomvel/ipc/media.hpp"

namespace nomvel::desktop {

// The person's home folder and the roots no canvas may hold, as the program found them at set-up; held in managed
// state.
class WorkFolderScreening {
 public:
  WorkFolderScreening(std::filesystem::path home, std::vector<std::filesystem::path> protected_roots);
  // The roots of `protected_folders` for `home` and the program's storage root.
  static WorkFolderScreening for_home(std::filesystem::path home, const std::filesystem::path& storage_root);
  ipc::WorkFolderAdmitV1 admit(std::string_view path) const;

 private:
  std::filesystem::path home_;
  std::vector<std::filesystem::path> protected_roots_;
};

}  // namespace nomvel::desktop
