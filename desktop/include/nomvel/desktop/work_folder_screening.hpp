#pragma once
// Where Work may be given folders, and how one is shown in the system file manager: what the Work folder commands
// reach, installed at set-up.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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

// The system file manager, held in managed state; it runs on the blocking pool.
class FileManagerReveal {
 public:
  virtual ~FileManagerReveal() = default;
  // Shows the path selected in its folder (a folder: the folder itself); whether that was done.
  virtual bool show_selected(const std::filesystem::path& path) = 0;
};

// The freedesktop file manager's "ShowItems" over the session bus (dbus-send, with the path as a file URI), waited
// for at most kRevealCallLimit; when it fails, the desktop's opener shows the folder that holds the path. Each is
// started with an argument vector, never through a shell.
inline constexpr std::chrono::milliseconds kRevealCallLimit{5'000};
std::shared_ptr<FileManagerReveal> desktop_file_manager_reveal();
// The path as a "file://" URI: every byte but ASCII letters, digits, "-", ".", "_", "~" and "/" percent-encoded, so
// that no comma splits the bus call's list.
std::string file_uri_of_path(const std::filesystem::path& path);

}  // namespace nomvel::desktop
