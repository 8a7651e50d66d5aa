/*
 * Connects the page engine's download code to the desktop: the profile store that keeps download
 * records, the file manager and opener, the native file dialogs and the system's Downloads folder.
 * A request to the store is translated on the way in by `store_command` and its result on the way
 * back by `engine_answer`, so the engine and the store never see each other's types. The dialogs
 * fill in a request and leave the answer to the callback they pass on.
 */
#include "nomvel/desktop/download_records.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/store/hub/downloads.hpp"

namespace nomvel::desktop {

namespace download_records {

namespace cmd = store::download_command;
namespace res = store::download_result;

// The profile's command; none for the listing of profiles, which names no profile.
std::optional<store::DownloadCommand> store_command(engine::DownloadStoreCommand command) {
  // `command` is this function's own copy, so the visitor takes its alternatives by plain
  // reference and moves strings and records out of them.
  return std::visit(
      [](auto& c) -> std::optional<store::DownloadCommand> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, engine::download_store::Save>) {
          return cmd::Save{std::move(c.record)};
        } else if constexpr (std::is_same_v<C, engine::download_store::List>) {
          return cmd::List{c.limit, c.session, std::move(c.active), c.before};
        } else if constexpr (std::is_same_v<C, engine::download_store::Forget>) {
          return cmd::Forget{c.id};
        } else if constexpr (std::is_same_v<C, engine::download_store::Clear>) {
          return cmd::Clear{};
        } else if constexpr (std::is_same_v<C, engine::download_store::ClearSince>) {
          return cmd::ClearSince{c.since};
        } else if constexpr (std::is_same_v<C, engine::download_store::ReadPreferences>) {
          return cmd::ReadPreferences{};
        } else if constexpr (std::is_same_v<C, engine::download_store::Read>) {
          return cmd::Read{c.id};
        } else if constexpr (std::is_same_v<C, engine::download_store::CleanupScan>) {
          return cmd::CleanupScan{c.limit, c.session, std::move(c.active), c.after};
        } else if constexpr (std::is_same_v<C, engine::download_store::CompleteCleanup>) {
          return cmd::CompleteCleanup{c.id, c.staging_identity};
        } else if constexpr (std::is_same_v<C, engine::download_store::Profiles>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<C, engine::download_store::WriteDirectory>) {
          // The store has one command for saving preferences, so the two engine writes differ only
          // in the payload wrapped in it: a new directory here, the ask-for-destination choice in
          // the last branch. The field that is not being written is not sent.
          return cmd::SavePreferences{cmd::NewDirectory{std::move(c.directory), std::move(c.directory_identity)}};
        } else {
          // Whatever is not named above lands here and must have an `ask_destination` member, so a
          // new engine command without one fails to compile instead of being sent as something
          // else.
          return cmd::SavePreferences{cmd::NewAskDestination{c.ask_destination}};
        }
      },
      command);
}

engine::DownloadStoreAnswer engine_answer(store::DownloadResult result) {
  return std::visit(
      [](auto& r) -> engine::DownloadStoreAnswer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, res::Records>) {
          return std::move(r.records);
        } else if constexpr (std::is_same_v<R, res::Preferences>) {
          return std::move(r.preferences);
        } else if constexpr (std::is_same_v<R, res::Failed>) {
          return r.error;
        } else if constexpr (std::is_same_v<R, res::Record>) {
          return std::move(r.record);
        } else if constexpr (std::is_same_v<R, res::Profiles>) {
          std::vector<engine::ViewKey> profiles;
          for (const auto& profile : r.profiles) {
            // Keeps the two words in the order `request` reads them back, so a listed profile's
            // key can be used in a later request.
            profiles.push_back(engine::ViewKey{profile.value().hi, profile.value().lo});
          }
          return profiles;
        } else {
          // Results that carry nothing for the engine still answer, with an empty value, so the
          // callback hears that the command ended.
          return std::monostate{};
        }
      },
      result);
}

}  // namespace download_records

bool StoreDownloadRecords::request(engine::ViewKey profile, engine::DownloadStoreCommand command,
                                   engine::DownloadStoreCallback done) {
  const core::ids::ProfileId id(core::Ulid{profile.high, profile.low});
  // Held through a shared pointer, so that the answer lambda can be copied while there is still
  // one callback behind it.
  auto shared = std::make_shared<engine::DownloadStoreCallback>(std::move(done));
  auto answer = [shared](store::DownloadResult result) {
    (*shared)(download_records::engine_answer(std::move(result)));
  };
  auto store_command = download_records::store_command(std::move(command));
  // An empty command means the listing of profiles, which goes through its own store call and does
  // not use `id`. The result says whether the request was taken; what the store found comes later
  // through the callback.
  const bool taken = store_command
                         ? store::request_download_command(*client_, id, std::move(*store_command), std::move(answer))
                         : store::request_download_profiles(*client_, std::move(answer));
  if (!taken) done = std::move(*shared);
  return taken;
}

// A null file manager is replaced by the desktop's own, so `reveal` can use the member without a
// check of its own.
DesktopDownloadFileActions::DesktopDownloadFileActions(std::shared_ptr<FileManagerReveal> file_manager,
                                                       platform::DesktopOpener opener)
    : file_manager_(file_manager ? std::move(file_manager) : desktop_file_manager_reveal()),
      opener_(std::move(opener)) {}

bool DesktopDownloadFileActions::open(const std::string& path) { return opener_.open(path); }

bool DesktopDownloadFileActions::reveal(const std::string& path) { return file_manager_->show_selected(path); }

void NativeDownloadSaveDialog::ask(std::string title, std::string folder, std::string name, Answered answered) {
  platform::host::FileDialogRequest request;
  request.kind = platform::host::FileDialogRequest::Kind::Save;
  request.title = std::move(title);
  request.default_name = std::move(name);
  request.folder = std::move(folder);
  // Nothing is returned here: the choice reaches the caller through `answered`.
  ui_.choose_file(std::move(request), std::move(answered));
}

void NativeDownloadFolderPicker::pick(std::string title, std::string start, Answered answered) {
  platform::host::FileDialogRequest request;
  request.kind = platform::host::FileDialogRequest::Kind::Folder;
  request.title = std::move(title);
  request.folder = std::move(start);
  ui_.choose_file(std::move(request), std::move(answered));
}

std::optional<std::string> system_downloads_folder() {
  // Only an absolute path counts, which also rules out an empty variable. With
  // XDG_DOWNLOAD_DIR=/data/dl the result is /data/dl; with XDG_DOWNLOAD_DIR=dl and HOME=/home/user
  // it is /home/user/Downloads.
  if (const char* named = std::getenv("XDG_DOWNLOAD_DIR"); named != nullptr && named[0] == '/') return named;
  const char* home = std::getenv("HOME");
  // Without an absolute home there is no folder to name, and a relative one would depend on the
  // working directory.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::string(home) + "/Downloads";
}

std::optional<std::string> made_system_downloads_folder() {
  auto folder = system_downloads_folder();
  // Only the folder itself: one whose parent is missing is not the person's, and its download reports the failure.
  if (folder && ::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) {
    base::write_log_line("downloads: the system's Downloads folder could not be made");
  }
  // The path is returned even when the folder could not be made; it is empty only when no path
  // could be worked out.
  return folder;
}

}  // namespace nomvel::desktop
