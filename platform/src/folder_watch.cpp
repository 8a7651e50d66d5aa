/*
 * Watches a folder tree through inotify and reports changed paths to a handler on a thread of its
 * own. The watches are placed first, each linked in a map to its folder's relative path and depth,
 * and then the thread waits on inotify and on an eventfd that ends it. New folders get their
 * watches as their events arrive. Where events are lost or a folder cannot be watched, the handler
 * is told to rescan.
 */
#include "nomvel/platform/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <system_error>
#include <utility>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform {

namespace {

// The last two flags make adding a watch fail if the path is no longer a folder or has become a
// link.
constexpr std::uint32_t kFolderWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyFolderWatch final : public FolderWatch {
 public:
  InotifyFolderWatch(std::string root, FolderWatchOptions options, Handler handler, File inotify, File stop)
      : root_(std::move(root)),
        options_(std::move(options)),
        handler_(std::move(handler)),
        inotify_(std::move(inotify)),
        stop_(std::move(stop)) {}

  ~InotifyFolderWatch() override {
    // An eventfd takes writes of eight bytes; this one wakes the poll. The join then waits for a
    // handler call in progress, so the watch must not be destroyed from inside its own handler.
    const std::uint64_t one = 1;
    if (thread_.joinable()) {
      (void)!::write(stop_.fd(), &one, sizeof one);
      thread_.join();
    }
  }

  // Adds the watches of the tree before the thread starts: nothing races the map until then.
  bool watch_tree(const std::string& relative, std::size_t depth) {
    const std::string absolute = relative.empty() ? root_ : root_ + "/" + relative;
    // Placed before the folder is listed, so an entry created in between shows up in the listing,
    // as an event, or both.
    const int wd = inotify_add_watch(inotify_.fd(), absolute.c_str(), kFolderWatchMask);
    if (wd < 0) return false;
    folders_[wd] = Folder{relative, depth};
    if (relative.empty()) root_wd_ = wd;
    // The root has depth 0, so a max_depth of 1 watches the root and its direct sub-folders.
    if (depth >= options_.max_depth) return true;
    File dir(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) return false;
    DIR* stream = fdopendir(dir.fd());
    if (stream == nullptr) return false;
    // The stream owns the descriptor from here and closedir closes it; without the release it
    // would be closed twice.
    dir.release();
    bool complete = true;
    while (const dirent* entry = readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool folder = entry->d_type == DT_DIR;
      // Some file systems do not fill in the type, so the entry itself is asked. A link to a
      // folder does not count as one.
      if (entry->d_type == DT_UNKNOWN) {
        auto status = real_file_system().status_no_follow(absolute + "/" + std::string(name));
        folder = status && status->type == FileType::directory;
      }
      if (!folder) continue;
      const std::string child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      if (options_.watch_folder && !options_.watch_folder(child)) continue;
      // The call stands before the && so that the remaining folders are still watched after one
      // has failed.
      complete = watch_tree(child, depth + 1) && complete;
    }
    closedir(stream);
    return complete;
  }

  // False when the root itself cannot be watched. A sub-folder that cannot be is reported by the thread's first
  // event, as a rescan.
  bool watch_root() {
    errno = 0;
    initial_rescan_ = !watch_tree("", 0);
    // root_wd_ stays -1 when the root's watch could not be added, and no watch has that number.
    return folders_.contains(root_wd_);
  }

  void start_thread() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  struct Folder {
    std::string relative;
    std::size_t depth = 0;
  };

  void run() {
    pthread_setname_np(pthread_self(), "folder-watch");
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    // Runs on the new thread, so the handler may be called before start has returned.
    if (initial_rescan_) handler_(FolderWatchEvent{{}, true});
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler_(FolderWatchEvent{{}, true});
        return;
      }
      // Checked before reading, so a stop wins over events still waiting.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_.fd(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler_(FolderWatchEvent{{}, true});
        return;
      }
      FolderWatchEvent event;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: a header of 16 bytes with a name field of 16 moves the position
        // by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        take(*e, event);
      }
      // One read leads to at most one handler call, which carries the paths of all its records.
      if (!event.paths.empty() || event.needs_rescan) handler_(event);
    }
  }

  void take(const inotify_event& e, FolderWatchEvent& event) {
    // Must come before the lookup: an overflow record belongs to no watch and would be dropped
    // there.
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
      event.needs_rescan = true;
      return;
    }
    const auto folder = folders_.find(e.wd);
    if (folder == folders_.end()) return;
    // The kernel's last word on a watch it has removed, so its entry goes too.
    if ((e.mask & IN_IGNORED) != 0) {
      folders_.erase(folder);
      return;
    }
    const std::string base = folder->second.relative.empty() ? root_ : root_ + "/" + folder->second.relative;
    if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      // Whatever the folder held must be found again. A folder moved within the tree keeps its watch, which its
      // new parent's event has already named anew (inotify hands the same watch back for the same folder); one
      // moved out of the tree only causes rescans until it goes.
      event.needs_rescan = true;
      event.paths.push_back(base);
      return;
    }
    // Without a name the event concerns the watched folder itself, such as a change of its
    // attributes.
    if (e.len == 0) return;
    const std::string name(e.name);
    event.paths.push_back(base + "/" + name);
    const bool new_folder = (e.mask & IN_ISDIR) != 0 && (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (!new_folder || folder->second.depth >= options_.max_depth) return;
    const std::string child = folder->second.relative.empty() ? name : folder->second.relative + "/" + name;
    if (options_.watch_folder && !options_.watch_folder(child)) return;
    if (!watch_tree(child, folder->second.depth + 1)) event.needs_rescan = true;
  }

  std::string root_;
  FolderWatchOptions options_;
  Handler handler_;
  File inotify_;
  File stop_;
  std::map<int, Folder> folders_;  // the thread's own once it runs
  int root_wd_ = -1;
  bool initial_rescan_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, FsError> FolderWatch::start(std::string root, FolderWatchOptions options,
                                                                         Handler handler) {
  File inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.is_open()) return std::unexpected(FsError::from_errno(errno));
  File stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.is_open()) return std::unexpected(FsError::from_errno(errno));
  auto watch = std::make_unique<InotifyFolderWatch>(std::move(root), std::move(options), std::move(handler),
                                                    std::move(inotify), std::move(stop));
  // On failure the watch is destroyed without a thread, which is why the destructor asks whether
  // there is one to join.
  if (!watch->watch_root()) return std::unexpected(FsError::from_errno(errno));
  try {
    watch->start_thread();
  } catch (const std::system_error& error) {
    return std::unexpected(FsError::from_errno(error.code().value()));
  }
  return std::unique_ptr<FolderWatch>(std::move(watch));
}

}  // namespace nomvel::platform
