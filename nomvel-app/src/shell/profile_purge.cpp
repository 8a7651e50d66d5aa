/*
 * Deletes a profile's folder from disk and offers a single worker thread that runs queued jobs in
 * order. The executor owns the sending end of the queue, and closing that end is what lets the
 * thread finish.
 */
#include "nomvel/app/shell/profile_purge.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app {

FolderPurgeService::FolderPurgeService(std::string root)
    : FolderPurgeService(std::move(root), platform::real_file_system()) {}

FolderPurgeService::FolderPurgeService(std::string root, platform::FileSystem& files)
    : root_(std::move(root)), files_(files) {}

void FolderPurgeService::purge_profile(core::ids::ProfileId profile, std::move_only_function<void()> completion) {
  std::string path = root_;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += profile.to_string();
  const auto status = files_.status_no_follow(path);
  std::expected<void, platform::FsError> removed;
  // A folder that is already gone counts as purged, so repeating a purge still completes. The
  // status does not follow links: a link at this path is removed itself, not the tree it points
  // to.
  if (!status) {
    if (status.error().kind != platform::FsErrorKind::not_found) removed = std::unexpected(status.error());
  } else if (status->type == platform::FileType::directory) {
    removed = files_.remove_tree(path);
  } else {
    removed = files_.remove_file(path);
  }
  if (!removed && removed.error().kind != platform::FsErrorKind::not_found) {
    // On failure the completion is dropped without being called, so it stands only for a folder
    // that is gone.
    base::write_log_line(std::string(kProfilePurgeFailedLine) + removed.error().message);
    return;
  }
  completion();
}

std::unique_ptr<ThreadPurgeExecutor> ThreadPurgeExecutor::start() {
  auto [sender, receiver] = base::make_channel<Job>(kProfilePurgeQueue);
  auto thread = base::Thread::start(std::string(kProfilePurgeThreadName), [jobs = std::move(receiver)]() mutable {
    while (auto job = jobs.recv()) (*job)();
  });
  if (!thread) return nullptr;
  return std::unique_ptr<ThreadPurgeExecutor>(new ThreadPurgeExecutor(std::move(sender), std::move(*thread)));
}

ThreadPurgeExecutor::ThreadPurgeExecutor(base::Sender<Job> jobs, base::Thread thread)
    : jobs_(std::move(jobs)), thread_(std::move(thread)) {}

ThreadPurgeExecutor::~ThreadPurgeExecutor() {
  jobs_.reset();  // the last sender: the thread ends once the admitted jobs ran
  static_cast<void>(thread_.join_until(platform::Clock::time_point::max()));
}

// Does not wait for room: false means the queue did not take the job, and it will not run.
bool ThreadPurgeExecutor::admit(core::ids::ProfileId, Job job) {
  return jobs_ && jobs_->try_send(std::move(job)).has_value();
}

}  // namespace nomvel::app
