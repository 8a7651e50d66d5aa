#pragma once
// A person's folders in a scratch tree: a profile with its Documents, a Documents folder redirected outside it, and
// the application-data folders, given to the layer as its known folders so that no test reaches the real home.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_files::testing {

class WorkTree {
 public:
  WorkTree() {
    for (const char* folder : {"home/Docs/sub", "home/docs", "home/Projects", "home/Library", "home/Other",
                               "home/AppData/Local", "home/.ssh", "home/.local/share", "home/.local/state",
                               "home/.cache", "home/.config", "home/program-data/media", "elsewhere/Documents/inner", "outside"}) {
      std::filesystem::create_directories(at(folder));
    }
  }

  std::string at(std::string_view relative) const { return scratch_ / relative; }
  const std::string& root() const { return scratch_.path(); }
  std::string home() const { return at("home"); }

  KnownFolders known() const {
    KnownFolders known;
    known.profile = home();
    known.documents = at("home/Docs");
    known.downloads = at("home/Downloads");  // never made: skipped
    known.local_app_data = {at("home/.local/share"), at("home/.local/state")};
    known.local_app_data_low = at("home/.cache");
    known.roaming_app_data = at("home/.config");
    known.program_data = at("home/program-data");
    return known;
  }

  // Writes the file, making the folders it lies in.
  void write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path path = at(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string read(std::string_view relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sets the file's modification time to `seconds` after 1970.
  void set_time(std::string_view relative, long seconds) const {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, at(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  void link(std::string_view target, std::string_view relative) const {
    std::filesystem::create_symlink(target, at(relative));
  }

 private:
  platform::ScratchDirectory scratch_;
};

}  // namespace nomvel::app::work_files::testing
