/*
 * Gives a confined command its name and its file access. A profile starts with a fresh name only,
 * then a walk over the whole copy has to pass before the profile can be turned into capabilities.
 * The `granted` flag ties the steps together: the walk clears it on entry and sets it as its last
 * act, and without it no capabilities come out. The socket test stands apart and looks at a
 * descriptor that is already open.
 */
#include "nomvel/app/work_commands/container.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_commands {

namespace {

// The item as it is, links not followed, and as it is once opened without following them: the same file, not a
// link, a folder or a file with one link.
RunnerFailure container_examine(const std::string& path, bool& folder) {
  struct stat seen{};
  if (::lstat(path.c_str(), &seen) != 0 || S_ISLNK(seen.st_mode)) return RunnerFailure::NotPrepared;
  // With O_PATH and O_NOFOLLOW a symbolic link opens as itself instead of failing, so an item
  // swapped for a link after lstat is caught by the comparison below, not by this call.
  platform::File opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat held{};
  if (!opened.is_open() || ::fstat(opened.fd(), &held) != 0) return RunnerFailure::NotPrepared;
  if (held.st_dev != seen.st_dev || held.st_ino != seen.st_ino || held.st_mode != seen.st_mode) {
    return RunnerFailure::NotPrepared;
  }
  folder = S_ISDIR(held.st_mode);
  // Only folders and plain files belong to a copy: a device, a pipe or a socket has no business there.
  if (!folder && (!S_ISREG(held.st_mode) || held.st_nlink != 1)) return RunnerFailure::NotPrepared;
  return RunnerFailure::Done;
}

}  // namespace

std::expected<CommandContainerProfile, RunnerFailure> create_command_app_container() {
  CommandContainerProfile profile;
  profile.name = std::string(kContainerProfilePrefix) + core::format_ulid(core::new_ulid());
  return profile;
}

RunnerFailure grant_container_access(CommandContainerProfile& profile, std::string_view copy_root, bool read_only) {
  profile.granted = false;
  const std::string root(copy_root);
  char resolved[PATH_MAX];
  // The root must already be in its resolved form: a trailing slash, a ".." or a link on the way
  // makes realpath differ from it and the grant is refused.
  if (root.empty() || root.front() != '/' || ::realpath(root.c_str(), resolved) == nullptr || root != resolved) {
    return RunnerFailure::NotPrepared;
  }
  const std::string git = root + "/work/.git";
  const std::string tmp = root + "/tmp";
  bool has_git = false;
  std::vector<std::string> stack = {root};
  std::size_t items = 0;
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    // The root counts as the first item. Items are counted when taken off the stack, so the stack
    // itself may hold more names than the limit.
    if (++items > kContainerGrantItemsMax) return RunnerFailure::OverLimit;
    bool folder = false;
    if (const auto examined = container_examine(path, folder); examined != RunnerFailure::Done) return examined;
    if (path == git && folder) has_git = true;
    if (!folder) continue;
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) return RunnerFailure::NotPrepared;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      stack.push_back(path + "/" + std::string(name));
    }
    ::closedir(listing);
  }
  profile.copy_root = root;
  profile.writable.clear();
  if (!read_only) {
    // `.git` is listed only when the walk met it as a folder; `tmp` is listed without that test.
    if (has_git) profile.writable.push_back(git);
    profile.writable.push_back(tmp);
  }
  profile.granted = true;
  return RunnerFailure::Done;
}

std::optional<ContainerCapabilities> container_capabilities(const CommandContainerProfile& profile) {
  if (!profile.granted) return std::nullopt;
  return ContainerCapabilities{profile.name, profile.copy_root, profile.writable};
}

RunnerFailure is_single_link_unix_socket(int fd) {
  struct stat held{};
  if (::fstat(fd, &held) != 0 || !S_ISSOCK(held.st_mode) || held.st_nlink != 1) return RunnerFailure::NotPrepared;
  return RunnerFailure::Done;
}

}  // namespace nomvel::app::work_commands
