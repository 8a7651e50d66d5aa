/*
 * Shows a file selected in the desktop's file manager by running dbus-send, and opens the parent
 * folder when that call fails. The path goes into the call as a file URI built by
 * file_uri_of_path.
 */
#include <array>
#include <string_view>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/platform/desktop_opener.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::desktop {

namespace {

class FreedesktopReveal final : public FileManagerReveal {
 public:
  bool show_selected(const std::filesystem::path& path) override {
    // With --print-reply, dbus-send waits for the reply, so its exit code tells whether the call
    // worked. It splits array items at commas, which the URI encoding turns into %2c.
    const std::vector<std::string> argv{"dbus-send",
                                        "--session",
                                        "--print-reply",
                                        "--dest=org.freedesktop.FileManager1",
                                        "--type=method_call",
                                        "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "array:string:" + file_uri_of_path(path),
                                        "string:"};
    platform::CommandSetup setup;
    setup.discard_errors = true;
    if (auto started = platform::start_command_job(argv, setup, platform::JobContainment::released)) {
      // An empty code means no exit was seen within the limit, so the job is ended before falling
      // back.
      const auto code = started->job->exit_code(kRevealCallLimit);
      if (code == 0) return true;
      if (!code) static_cast<void>(started->job->terminate(1));
    }
    // No file manager answered on the bus: the folder is opened instead, without the selection.
    return opener_.open(path.parent_path().string());
  }

 private:
  platform::DesktopOpener opener_;
};

}  // namespace

std::string file_uri_of_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string out = "file://";
  for (const char c : text) {
    if (core::utf8::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
      continue;
    }
    const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(c)};
    out += '%';
    out += core::hex_lower(byte);
  }
  return out;
}

std::shared_ptr<FileManagerReveal> desktop_file_manager_reveal() { return std::make_shared<FreedesktopReveal>(); }

}  // namespace nomvel::desktop
