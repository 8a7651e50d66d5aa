#pragma once
// Where Work may be given folders, and how one is shown in the system file manager: what the Work folder commands
// reach, installed at set-up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/ipc/media.hpp"

namespace nomvel::desktop {

// The screening of the granted-folder layer for the desktop's folder commands, held in managed state. The known
// folders are looked up again for every folder screened.
class WorkFolderScreening {
 public:
  using KnownFoldersSource = std::function<app::work_files::KnownFolders()>;
  explicit WorkFolderScreening(KnownFoldersSource known = &app::work_files::system_known_folders);
  // The grant set of one folder, as a canvas admits it: the folder's canonical path and name, or a refusal that
  // says whether the path is an existing file in a folder that could be granted.
  ipc::WorkFolderAdmitV1 admit(std::string_view path) const;
  app::work_files::WorkFolderGrants screen(std::span<const std::string> requested) const;

 private:
  KnownFoldersSource known_;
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
