// The download file tasks' own pieces: their threads, the staging folder's name and the payload's final name.

#include "nomvel/engine/download_tasks.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "nomvel/core/downloads.hpp"
#include "nomvel/platform/process.hpp"

namespace nomvel::engine {

std::string_view download_task_thread_name(DownloadTask task) {
  switch (task) {
    case DownloadTask::Directory: return "nomvel-download-directory";
    case DownloadTask::Destination: return "nomvel-download-destination";
    case DownloadTask::Publish: return "nomvel-download-publish";
    case DownloadTask::FileCheck: return "nomvel-download-file-check";
    case DownloadTask::Cleanup: return "nomvel-download-cleanup";
    case DownloadTask::Recovery: return "nomvel-download-recovery";
  }
  return "nomvel-download-task";
}

std::string staging_directory_name(const core::ids::DownloadId& id) {
  return std::string(kStagingDirectoryPrefix) + id.to_string();
}

std::expected<std::string, PublishMoveFailure> move_payload_to_free_name(int staging_folder, int download_folder,
                                                                         std::string_view file_name) {
  const std::string payload(kPayloadFileName);
  for (std::uint32_t attempt = 0; attempt < kPublishNameAttempts; ++attempt) {
    std::string name = core::unique_download_file_name(file_name, attempt);
    // The rename is atomic and never replaces: a name taken meanwhile by anyone answers EEXIST, not a lost file.
    if (::renameat2(staging_folder, payload.c_str(), download_folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      // Written through: the new name is on the disk before the move counts as done.
      if (::fsync(download_folder) != 0) return std::unexpected(PublishMoveFailure{false, errno});
      return name;
    }
    if (errno != EEXIST) return std::unexpected(PublishMoveFailure{false, errno});
  }
  return std::unexpected(PublishMoveFailure{true, 0});
}

RecoveryOwner recovery_owner(const std::optional<core::DownloadWriter>& writer) {
  if (!writer) return RecoveryOwner::None;
  switch (platform::probe_process(platform::ProcessIdentity{writer->process, writer->created})) {
    case platform::ProcessState::exited: return RecoveryOwner::Gone;
    case platform::ProcessState::running:
    case platform::ProcessState::unknown: break;
  }
  return RecoveryOwner::Running;
}

}  // namespace nomvel::engine
