#pragma once
// The engine's download manager over the program's store: each command goes to the profile's downloads store and
// its answer comes back on the storage actor's thread.

#include <memory>

#include "nomvel/engine/download_manager.hpp"
#include "nomvel/platform/desktop_opener.hpp"

namespace nomvel::store {
class StoreClient;
}
namespace nomvel::platform::host {
class NativeUi;
}

namespace nomvel::desktop {

class FileManagerReveal;

class StoreDownloadRecords final : public engine::DownloadRecordStore {
 public:
  // `client` must outlive the manager's requests; the program's store lives for the process.
  explicit StoreDownloadRecords(store::StoreClient& client) : client_(&client) {}
  bool request(engine::ViewKey profile, engine::DownloadStoreCommand command,
               engine::DownloadStoreCallback done) override;

 private:
  store::StoreClient* client_;
};

// Open and Reveal of a downloaded file: the desktop's opener for the file, the file manager for its folder with the
// file selected (which waits for the file manager's answer, on the manager's file-check worker).
class DesktopDownloadFileActions final : public engine::DownloadFileActions {
 public:
  // The session bus's file manager and the desktop's own opener when none are given.
  explicit DesktopDownloadFileActions(std::shared_ptr<FileManagerReveal> file_manager = nullptr,
                                      platform::DesktopOpener opener = platform::DesktopOpener());
  bool open(const std::string& path) override;
  bool reveal(const std::string& path) override;

 private:
  std::shared_ptr<FileManagerReveal> file_manager_;
  platform::DesktopOpener opener_;
};

// A download's save dialog: the native file chooser in save mode, starting in the folder with the name offered.
// `ui` must outlive the manager (the program's main window does).
class NativeDownloadSaveDialog final : public engine::DownloadSaveDialog {
 public:
  explicit NativeDownloadSaveDialog(platform::host::NativeUi& ui) : ui_(ui) {}
  void ask(std::string title, std::string folder, std::string name, Answered answered) override;

 private:
  platform::host::NativeUi& ui_;
};

// The download folder's picker: the native chooser in folder mode, starting in the current folder.
class NativeDownloadFolderPicker final : public engine::DownloadFolderPicker {
 public:
  explicit NativeDownloadFolderPicker(platform::host::NativeUi& ui) : ui_(ui) {}
  void pick(std::string title, std::string start, Answered answered) override;

 private:
  platform::host::NativeUi& ui_;
};

// The system's Downloads folder: the XDG user folder named by XDG_DOWNLOAD_DIR, else "Downloads" in the home
// folder; none without a home.
std::optional<std::string> system_downloads_folder();
// The same folder, made first when the home has none yet (as a first login makes the desktop's folders): a person's
// first download must not fail for want of it.
std::optional<std::string> made_system_downloads_folder();

}  // namespace nomvel::desktop
