#pragma once
// How the browser process of one user-data folder is started: the folder's identity (one process per folder, however
// the folder is named), the stale lock a crashed browser leaves behind, the private home the browser writes its
// side files into instead of the user's, and the command line.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nomvel::platform::cdp {

// Debian's browser binary itself: the wrapper script beside it adds switches of its own and reads /etc/chromium.d.
inline constexpr std::string_view kBrowserBinary = "/usr/lib/chromium/chromium";
// The feature the layer always turns off: swiping back and forth is the host's to decide.
// The opener stub (in the private home) and the log it appends to.
inline constexpr std::string_view kLaunchStub = "bin/xdg-open";
inline constexpr std::string_view kLaunchLog = "launch-requests.log";
inline constexpr std::string_view kSwipeNavigationFeature = "TouchpadOverscrollHistoryNavigation";

// A user-data folder as the registry of browser processes knows it: the same folder named with a trailing slash or
// through a symbolic link is the same folder.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FolderIdentity&, const FolderIdentity&) = default;
};

struct CanonicalFolder {
  std::string path;  // absolute, without links
  FolderIdentity identity;
};

enum class FolderError : std::uint8_t { not_found, not_a_folder, unreadable };

// Creates the folder (0700) when it does not exist yet, then names it canonically.
std::expected<CanonicalFolder, FolderError> canonical_user_data_folder(const std::string& path);

// The browser's "SingletonLock" in a user-data folder: a link whose target names the host and the process that holds
// the folder.
enum class LockState : std::uint8_t {
  free,         // no lock, or a stale one of this host that was removed
  in_use,       // a live process of this host holds it
  other_host,   // another machine holds it (a shared folder): never touched
};
LockState clear_stale_singleton_lock(const std::string& folder);
// Removes a user-data folder and its browser's private home, links inside them unlinked and never followed; only
// for a folder whose browser is known to have ended. True when neither is left.
bool remove_ended_browser_folders(const std::string& folder);

// The private home of a folder's browser, beside the folder ("<folder>.browser-home", 0700): HOME, the XDG folders
// and TMPDIR point into it, so nothing is written to the user's own configuration, cache or temporary folder. Its
// "bin" folder, first on the browser's PATH, holds an opener stub that launches nothing and only appends the address
// it was given to a log in the home.
std::expected<std::string, FolderError> prepare_private_home(const CanonicalFolder& folder);
std::string private_home_path(const std::string& folder);

// A short name for the private home's "tmp", which the browser is given as TMPDIR. The browser makes its singleton
// socket below TMPDIR, and a socket's path holds at most 107 bytes, which a private home below a user's data folder
// outgrows: a folder of our own in /tmp (0700) holds one link, "t", to it. What the browser writes there still lands
// in the private home. The folder is named after the user-data folder, so a program that ends without dropping it
// leaves one behind per folder, not one per run; one somebody else made under that name is never used (a fresh one
// is made instead). The folder and its link go when the object does.
class ShortTemporaryLink {
 public:
  static std::expected<ShortTemporaryLink, FolderError> make(const std::string& private_home,
                                                             const FolderIdentity& folder);
  // Removes the folders below `root` that programs ended without dropping: ours alone, holding only a "t" whose
  // home is gone. A home of a user-data folder that was deleted (a profile, a test's home) is never made again, so
  // its folder would stay for good; one whose home still stands may be a running program's and stays. `make` sweeps
  // "/tmp" first.
  static void sweep_orphans(const std::string& root);
  ShortTemporaryLink(ShortTemporaryLink&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  ShortTemporaryLink& operator=(ShortTemporaryLink&& other) noexcept;
  ~ShortTemporaryLink();
  // The link, "<folder>/t".
  std::string path() const { return folder_ + "/t"; }

 private:
  explicit ShortTemporaryLink(std::string folder) : folder_(std::move(folder)) {}
  void remove();
  std::string folder_;
};

struct LaunchOptions {
  CanonicalFolder folder;
  std::string private_home;
  std::string additional_arguments;  // the caller's option text
  std::string language;              // BCP 47
  std::string bootstrap_url;         // the hidden first page (no tabbed window opens)
  bool extensions_enabled = false;
  bool running_as_root = false;
  std::string temporary_folder;  // TMPDIR: the private home's "tmp" when empty
};

// The argument vector, starting with the binary.
std::vector<std::string> browser_command_line(const LaunchOptions& options);
// The environment: this process's own, with the home and XDG variables and TMPDIR pointed into the private home.
std::vector<std::string> browser_environment(const LaunchOptions& options, char** parent_environment);

// The language of the user's locale (LC_ALL, LC_MESSAGES, LANG in that order) as BCP 47: "de_CH.UTF-8" → "de-CH";
// "en-US" when none is set or the locale is "C" or "POSIX".
std::string locale_language(const char* lc_all, const char* lc_messages, const char* lang);

}  // namespace nomvel::platform::cdp
