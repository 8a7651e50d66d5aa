#pragma once
// The start-up's two clean-ups of extension folders, each on a thread of its own, off the start-up path: the folder
// an earlier build kept beside today's root (its files may have been left without write permission, so the tree
// is made writable first), and the package folders no catalog names any more.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace nomvel::desktop {

inline constexpr std::string_view kPreviousRepositoryFolderName = "extension-repository-v1";
// Cut to its first 15 bytes where thread names are that short.
inline constexpr std::string_view kPreviousRepositoryCleanupThreadName = "nomvel-legacy-extension-cleanup";

// Gives the owner write permission on the path and everything below it. A link is left as it is and never
// followed; a part that cannot be read or changed is passed over.
void clear_read_only_tree(const std::filesystem::path& path);

class WebExtensions;

// A running clean-up; dropping it waits for its thread.
class ExtensionCleanupThread {
 public:
  virtual ~ExtensionCleanupThread() = default;
};
// The two as the program's managed state holds them, one value per type.
struct PreviousRepositoryCleanup {
  std::unique_ptr<ExtensionCleanupThread> running;
};
struct ExtensionPackageCleanup {
  std::unique_ptr<ExtensionCleanupThread> running;
};

// Starts removing "extension-repository-v1" beside `root` (same parent) when it is there; none when it is not.
// Failures are logged: "extensions: could not remove the previous repository: <error>", and a thread that cannot
// start "extensions: could not start the previous repository cleanup: <error>".
std::unique_ptr<ExtensionCleanupThread> start_previous_repository_cleanup(
    const std::filesystem::path& root, std::function<void(std::string_view)> log);

// Runs `WebExtensions::clean_packages` once; none when the thread cannot start (logged).
std::unique_ptr<ExtensionCleanupThread> start_extension_package_cleanup(std::shared_ptr<WebExtensions> extensions,
                                                                        std::function<void(std::string_view)> log);

}  // namespace nomvel::desktop
