#pragma once
// Watching a folder tree for changes. inotify watches one folder at a time, so the watcher adds a watch for every
// folder the filter admits, down to a depth, and for every such folder that appears later. Changes arrive on the
// watcher's own thread as absolute paths; whatever leaves the watcher unsure of what changed (a lost event queue,
// a watch it could not add, a watched folder that went away) arrives as an event that needs a rescan.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform {

struct FolderWatchEvent {
  std::vector<std::string> paths;  // absolute, in the order the kernel reported them
  bool needs_rescan = false;
};

struct FolderWatchOptions {
  // Folders below the root are watched to this many levels.
  std::size_t max_depth = 7;
  // Whether a folder, named by its path relative to the root, is watched at all.
  std::function<bool(std::string_view relative)> watch_folder;
};

class FolderWatch {
 public:
  using Handler = std::function<void(const FolderWatchEvent&)>;
  virtual ~FolderWatch() = default;  // stops the thread; the handler is not called after it returns

  // Watches `root` and starts the thread; fails when the root cannot be watched or the thread cannot start.
  static std::expected<std::unique_ptr<FolderWatch>, FsError> start(std::string root, FolderWatchOptions options,
                                                                    Handler handler);
};

}  // namespace nomvel::platform
