// Removing the previous build's extension folder: made writable from the top down, then removed as one tree.

#include "nomvel/desktop/extension_repository_cleanup.hpp"

#include "nomvel/desktop/web_extensions.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace nomvel::desktop {

namespace previous_repository_cleanup {

namespace fs = std::filesystem;

// Owns the thread and waits for it when destroyed, so dropping the handle blocks until the cleanup
// is done. Without the join, destroying a running std::thread would end the process.
class RunningCleanup final : public ExtensionCleanupThread {
 public:
  explicit RunningCleanup(std::thread thread) : thread_(std::move(thread)) {}
  ~RunningCleanup() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

void remove_previous_repository(const fs::path& folder, const std::function<void(std::string_view)>& log) {
  // Linux takes thread names of at most 15 characters and refuses longer ones outright, so the
  // name is cut first.
  const std::string name(kPreviousRepositoryCleanupThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  clear_read_only_tree(folder);
  std::error_code error;
  // Uses the form that reports through an error code, since an exception leaving a thread's
  // function would end the process.
  fs::remove_all(folder, error);
  if (error && log) log("extensions: could not remove the previous repository: " + error.message());
}

}  // namespace previous_repository_cleanup

// Works from the parent down, because a folder must be listable before its children can be
// reached. Errors are passed over here; what stays locked shows up when the removal fails.
void clear_read_only_tree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Links are left alone, so the walk never changes or enters anything outside the tree.
  if (error || fs::is_symlink(status)) return;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, error);
  if (!fs::is_directory(status)) return;
  // A folder without read or search permission for its owner cannot be listed: those come with the write bit.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::add, error);
  fs::directory_iterator entries(path, error);
  if (error) return;
  for (const fs::directory_entry& entry : entries) clear_read_only_tree(entry.path());
}

std::unique_ptr<ExtensionCleanupThread> start_previous_repository_cleanup(
    const std::filesystem::path& root, std::function<void(std::string_view)> log) {
  namespace pc = previous_repository_cleanup;
  const std::filesystem::path folder = root.parent_path() / std::string(kPreviousRepositoryFolderName);
  std::error_code error;
  // The link itself is looked at, so a dangling link also counts as present and is removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return nullptr;
  try {
    // The thread gets its own copies, as it outlives this call.
    return std::make_unique<pc::RunningCleanup>(
        std::thread([folder, log]() { pc::remove_previous_repository(folder, log); }));
  } catch (const std::system_error& failure) {
    if (log) log(std::string("extensions: could not start the previous repository cleanup: ") + failure.what());
    return nullptr;
  }
}

std::unique_ptr<ExtensionCleanupThread> start_extension_package_cleanup(std::shared_ptr<WebExtensions> extensions,
                                                                        std::function<void(std::string_view)> log) {
  try {
    // The captured pointer keeps the WebExtensions object alive while the thread uses it. The log
    // is copied, since the handler below may still need it.
    return std::make_unique<previous_repository_cleanup::RunningCleanup>(
        std::thread([extensions = std::move(extensions), log]() { extensions->clean_packages(log); }));
  } catch (const std::system_error& failure) {
    if (log) log(std::string("extensions: could not start the package cleanup: ") + failure.what());
    return nullptr;
  }
}

}  // namespace nomvel::desktop
