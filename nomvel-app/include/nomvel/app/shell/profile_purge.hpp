#pragma once
// The purge of a deleted profile's own folder and the worker that runs purge jobs off the shell thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"

namespace nomvel::platform {
class FileSystem;
}  // namespace nomvel::platform

namespace nomvel::app {

inline constexpr std::string_view kProfilePurgeThreadName = "nomvel-profile-purge";
inline constexpr std::size_t kProfilePurgeQueue = 8;
inline constexpr std::string_view kProfilePurgeFailedLine = "profile deletion: profile data purge failed: ";

// Removes `<root>/<profile id>`: a folder with everything below it, a file or a link by itself; no link is ever
// followed (the file system's tree removal refuses links and mount points on the way). Nothing there counts as
// purged. The completion is called only once nothing is left, so that a failed purge is retried through the
// deletion's deadline rather than reported done.
class FolderPurgeService final : public PurgeService {
 public:
  explicit FolderPurgeService(std::string root);
  FolderPurgeService(std::string root, platform::FileSystem& files);
  void purge_profile(core::ids::ProfileId profile, std::move_only_function<void()> completion) override;

 private:
  std::string root_;
  platform::FileSystem& files_;
};

// One thread that runs the admitted jobs in order; a job is refused while 8 wait or once the executor is stopped.
// Dropping the executor lets the thread finish the jobs already admitted and joins it.
class ThreadPurgeExecutor final : public PurgeExecutor {
 public:
  using Job = std::move_only_function<void()>;
  // None when the thread could not be started.
  static std::unique_ptr<ThreadPurgeExecutor> start();
  ~ThreadPurgeExecutor() override;
  bool admit(core::ids::ProfileId profile, Job job) override;

 private:
  ThreadPurgeExecutor(base::Sender<Job> jobs, base::Thread thread);
  std::optional<base::Sender<Job>> jobs_;
  base::Thread thread_;
};

}  // namespace nomvel::app
