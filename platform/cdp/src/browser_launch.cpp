#include "nomvel/platform/cdp/browser_launch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "nomvel/platform/browser_home.hpp"
#include "nomvel/platform/cdp/browser_arguments.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process.hpp"

namespace nomvel::platform::cdp {

std::expected<CanonicalFolder, FolderError> canonical_user_data_folder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error) ::chmod(path.c_str(), 0700);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return std::unexpected(errno == ENOENT ? FolderError::not_found : FolderError::unreadable);
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) return std::unexpected(FolderError::unreadable);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FolderError::not_a_folder);
  return CanonicalFolder{resolved, FolderIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                  static_cast<std::uint64_t>(st.st_ino)}};
}

namespace {

// Whether the lock's holder still runs. One that has ended but is not reaped yet answers a signal probe as a live one
// would: a browser of ours stays so until its environment lets its job go, which may be a while after its exit was
// reported, and its folder is free meanwhile. A holder that cannot be looked at is taken as running.
bool lock_holder_runs(long pid) {
  const auto identity = read_process_identity(static_cast<std::uint32_t>(pid));
  if (!identity) return identity.error().kind != FsErrorKind::not_found;
  return probe_process(*identity) != ProcessState::exited;
}

}  // namespace

LockState clear_stale_singleton_lock(const std::string& folder) {
  const std::string lock = folder + "/SingletonLock";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(lock.c_str(), target, sizeof target - 1);
  if (n < 0) return LockState::free;
  const std::string_view text(target, static_cast<std::size_t>(n));
  // "<host name>-<pid>"
  const auto dash = text.rfind('-');
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  if (dash == std::string_view::npos || text.substr(0, dash) != host) return LockState::other_host;
  long pid = 0;
  for (char c : text.substr(dash + 1)) {
    if (c < '0' || c > '9' || pid > 100'000'000) return LockState::other_host;
    pid = pid * 10 + (c - '0');
  }
  if (pid > 0 && lock_holder_runs(pid)) return LockState::in_use;
  // Left by a browser that died: the lock and its companions go, so the next start does not think the folder held.
  for (const char* name : {"/SingletonLock", "/SingletonSocket", "/SingletonCookie"}) {
    ::unlink((folder + name).c_str());
  }
  return LockState::free;
}

bool remove_ended_browser_folders(const std::string& folder) {
  bool removed = true;
  for (const std::string& path : {folder, private_home_path(folder)}) {
    const auto gone = real_file_system().remove_tree(path);
    removed = removed && (gone || gone.error().kind == FsErrorKind::not_found);
  }
  return removed;
}

std::string private_home_path(const std::string& folder) { return browser_home_path(folder); }

std::expected<std::string, FolderError> prepare_private_home(const CanonicalFolder& folder) {
  const std::string home = private_home_path(folder.path);
  for (const std::string& dir : {home, home + "/config", home + "/cache", home + "/data", home + "/tmp",
                                 home + "/bin"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(FolderError::unreadable);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      return std::unexpected(FolderError::not_a_folder);
    }
    ::chmod(dir.c_str(), 0700);
  }
  // The browser's own way of handing an address to another program: it only leaves a line behind.
  const std::string stub = home + "/" + std::string(kLaunchStub);
  const std::string stub_text =
      "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/" + std::string(kLaunchLog) + "\"\nexit 0\n";
  std::FILE* file = std::fopen(stub.c_str(), "w");
  if (file == nullptr) return std::unexpected(FolderError::unreadable);
  const bool written = std::fwrite(stub_text.data(), 1, stub_text.size(), file) == stub_text.size();
  if (std::fclose(file) != 0 || !written || ::chmod(stub.c_str(), 0700) != 0) {
    return std::unexpected(FolderError::unreadable);
  }
  return home;
}

namespace {

// Ours alone: a folder (not a link) of this user that nobody else may enter.
bool is_own_private_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool is_short_link_name(std::string_view name) {
  constexpr std::string_view kPrefix = "nomvel-";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  return (rest.size() == 16 || rest.size() == 6) &&
         std::ranges::all_of(rest, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void ShortTemporaryLink::sweep_orphans(const std::string& root) {
  DIR* folder = ::opendir(root.c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    if (!is_short_link_name(entry->d_name)) continue;
    const std::string path = root + "/" + entry->d_name;
    if (!is_own_private_folder(path)) continue;
    const std::string link = path + "/t";
    struct stat linked {};
    struct stat target {};
    if (::lstat(link.c_str(), &linked) != 0 || !S_ISLNK(linked.st_mode)) continue;
    if (::stat(link.c_str(), &target) == 0 || errno != ENOENT) continue;
    // rmdir refuses a folder that holds anything besides the link: it stays, without the dead link.
    if (::unlink(link.c_str()) == 0) ::rmdir(path.c_str());
  }
  ::closedir(folder);
}

std::expected<ShortTemporaryLink, FolderError> ShortTemporaryLink::make(const std::string& private_home,
                                                                       const FolderIdentity& folder) {
  sweep_orphans("/tmp");
  char named[40];
  std::snprintf(named, sizeof named, "/tmp/nomvel-%016llx",
                static_cast<unsigned long long>(folder.inode * 0x9E3779B97F4A7C15ULL ^ folder.device));
  std::string chosen = named;
  if (::mkdir(named, 0700) != 0 && (errno != EEXIST || !is_own_private_folder(chosen))) {
    char fresh[] = "/tmp/nomvel-XXXXXX";
    if (::mkdtemp(fresh) == nullptr) return std::unexpected(FolderError::unreadable);
    chosen = fresh;
  }
  ShortTemporaryLink made{std::move(chosen)};
  // A link left by a run that ended without dropping its own is replaced.
  ::unlink(made.path().c_str());
  if (::symlink((private_home + "/tmp").c_str(), made.path().c_str()) != 0) {
    return std::unexpected(FolderError::unreadable);
  }
  return made;
}

ShortTemporaryLink& ShortTemporaryLink::operator=(ShortTemporaryLink&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

ShortTemporaryLink::~ShortTemporaryLink() { remove(); }

void ShortTemporaryLink::remove() {
  if (folder_.empty()) return;
  ::unlink(path().c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

std::vector<std::string> browser_command_line(const LaunchOptions& options) {
  std::vector<std::string> argv{std::string(kBrowserBinary),
                                "--remote-debugging-pipe",
                                "--user-data-dir=" + options.folder.path,
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--ozone-platform=x11",
                                "--password-store=basic",
                                "--disable-pinch",
                                // A failed page stays failed: the browser's error page would otherwise reload
                                // itself, a navigation nobody asked for.
                                "--disable-auto-reload",
                                // The engine decides about a page's windows (a site the person allowed among them)
                                // and tells the person of those it blocked; the browser's own blocker would drop
                                // them before either can.
                                "--disable-popup-blocking",
                                "--lang=" + options.language};
  // The browser refuses to run as root without its sandbox switched off; the test type hides the warning bar.
  if (options.running_as_root) {
    argv.emplace_back("--no-sandbox");
    argv.emplace_back("--test-type");
  }
  if (options.extensions_enabled) argv.emplace_back("--enable-unsafe-extension-debugging");
  // The program's own documents need no GPU rasterisation: without it their browser's GPU process holds the
  // compositor alone (about 25 MB of PSS against 55, and a few MB of its own against 30).
  if (serves_program_documents(options.additional_arguments)) argv.emplace_back("--disable-gpu");
  for (auto& arg : merge_browser_arguments(options.additional_arguments, {std::string(kSwipeNavigationFeature)})) {
    argv.push_back(std::move(arg));
  }
  argv.push_back("--app=" + options.bootstrap_url);
  return argv;
}

std::vector<std::string> browser_environment(const LaunchOptions& options, char** parent_environment) {
  const std::map<std::string, std::string> overrides{
      {"HOME", options.private_home},
      {"XDG_CONFIG_HOME", options.private_home + "/config"},
      {"XDG_CACHE_HOME", options.private_home + "/cache"},
      {"XDG_DATA_HOME", options.private_home + "/data"},
      {"TMPDIR", options.temporary_folder.empty() ? options.private_home + "/tmp" : options.temporary_folder},
  };
  std::string path = options.private_home + "/bin";
  std::vector<std::string> env;
  for (char** entry = parent_environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(text.substr(0, eq));
    // The distribution's wrapper variables never apply: the binary is started directly.
    if (overrides.contains(name) || name == "CHROMIUM_FLAGS") continue;
    if (name == "PATH") {
      path += ":" + std::string(text.substr(eq + 1));
      continue;
    }
    env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  // The stub comes first, so the browser never starts the desktop's own opener.
  env.push_back("PATH=" + path);
  return env;
}

std::string locale_language(const char* lc_all, const char* lc_messages, const char* lang) {
  for (const char* value : {lc_all, lc_messages, lang}) {
    if (value == nullptr || *value == '\0') continue;
    std::string_view text(value);
    if (text == "C" || text == "POSIX" || text.starts_with("C.")) return "en-US";
    text = text.substr(0, text.find_first_of(".@"));
    std::string out;
    for (char c : text) out += c == '_' ? '-' : c;
    const bool plain = !out.empty() && out.size() <= 35 && out.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string::npos;
    return plain ? out : "en-US";
  }
  return "en-US";
}

}  // namespace nomvel::platform::cdp
