// The download file tasks: their threads, the staging folder and its drop, publishing, the second check of a
// published file and start-up recovery.

#include "nomvel/engine/download_tasks.hpp"
#include "nomvel/engine/environment_provenance.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "nomvel/core/downloads.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/free_name.hpp"
#include "nomvel/platform/process.hpp"

namespace nomvel::engine {
namespace {

// The folder part and the last component of an absolute path ("/" for a name right under the root).
std::string_view folder_of(std::string_view path) {
  // For "/d/a.bin" this gives "/d", and for "/a.bin" it gives "/", because cutting at a slash in
  // position 0 would leave an empty string. A path without any slash gives an empty view, which
  // prepare_download_staging refuses. The result points into the caller's string and must not
  // outlive it.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
std::string path_in(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // Joining "/" and "a.bin" gives "/a.bin" rather than "//a.bin", so the result can still be
  // compared as exact text.
  if (path.empty() || path.back() != '/') path += '/';
  return path + std::string(name);
}

// The path with every symbolic link resolved, as the system sees it now.
std::expected<std::string, DownloadError> canonical_path(std::string_view path) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free
  // and not delete. It fails when a component does not exist, so callers pass a path that is
  // already there.
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(download_error_from_io(errno));
  return std::string(resolved.get());
}

// Deletes the payload of an open staging folder: a missing payload counts as deleted; a folder or a symbolic link
// under its name is refused and left.
std::expected<void, DownloadError> delete_payload(int staging) {
  const std::string payload(kPayloadFileName);
  // The type is looked at before the open, without following a link, so that something other than
  // a regular file is turned down without being opened.
  struct stat st {};
  if (::fstatat(staging, payload.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(download_error_from_io(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(DownloadError::ChangedFile);
  // The name may have come to hold something else since the check above: O_NOFOLLOW makes a link
  // fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a FIFO.
  platform::File file(::openat(staging, payload.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno == ELOOP ? DownloadError::ChangedFile : download_error_from_io(errno));
  }
  return delete_open_file(staging, payload, file.fd());
}

// Deletes a staging folder that still verifies: its payload, then the folder through the handle held on it.
std::expected<void, DownloadError> delete_staging_folder(std::string_view path, const core::FileIdentity& identity,
                                                         int held) {
  // A directory can be removed only when it is empty, so the payload goes first. If the payload
  // cannot be deleted, the folder stays and that error is returned.
  auto staging = verify_directory_identity(path, identity);
  if (!staging) return std::unexpected(staging.error());
  if (auto payload = delete_payload(staging->fd()); !payload) return payload;
  const auto parent = open_plain_directory(folder_of(path));
  if (!parent) return std::unexpected(parent.error());
  return delete_open_file(parent->fd(), last_component(path), held);
}

// Opens the path afresh on each call, so the answer describes what the name holds now.
// publish_download compares it with the identity taken through its older handle.
std::expected<core::FileIdentity, DownloadError> payload_identity(std::string_view payload_path) {
  const auto payload = open_plain_file(payload_path, false);
  if (!payload) return std::unexpected(payload.error());
  return file_identity_of(payload->fd());
}

}  // namespace

std::string_view download_task_thread_name(DownloadTask task) {
  // There is no default case, so a compiler can warn when a new task is left out; the text after
  // the switch covers values outside the enumeration.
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

// The name depends on the id alone. recover_download_staging can therefore build it again and
// compare it with the path in a record before deleting.
std::string staging_directory_name(const core::ids::DownloadId& id) {
  return std::string(kStagingDirectoryPrefix) + id.to_string();
}

// Returns the name the payload really got, which may differ from file_name when that one is taken.
// The caller must build the final path from the result. In a failure, no_free_name tells a lack of
// names apart from a system error, whose errno is in the other field.
std::expected<std::string, PublishMoveFailure> move_payload_to_free_name(int staging_folder, int download_folder,
                                                                         std::string_view file_name) {
  // The staging folder lies in the download folder: a move that would have to copy is not this one.
  auto moved = platform::move_to_free_name(staging_folder, kPayloadFileName, download_folder, file_name,
                                           platform::AcrossFileSystems::fail);
  if (!moved) return std::unexpected(PublishMoveFailure{moved.error().no_free_name, moved.error().error});
  // Written through: the new name is on the disk before the move counts as done.
  if (::fsync(download_folder) != 0) return std::unexpected(PublishMoveFailure{false, errno});
  return std::move(*moved);
}

// Sorts a record's writer into three cases: no writer noted, a process that has exited, and
// everything else. A process whose state cannot be found out counts as running, so recovery leaves
// its folder alone instead of deleting under a live download.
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

namespace nomvel::engine {

// Accepts a path only if its folder part is already in canonical form, and returns it unchanged,
// never corrected. For "/a/../b/x" the folder part is "/a/../b" while realpath gives "/b", so this
// comparison alone would refuse it. The folder must exist for the check to pass.
std::expected<std::string, std::string> check_udf_path(std::string_view path) {
  const auto refused = [] { return std::unexpected(std::string(kInexactPathText)); };
  if (path.size() < 2 || !exact_local_form(path)) return refused();
  const std::string_view folder = folder_of(path);
  // The folder's canonical spelling must be the one written: no link or alternate spelling above the name.
  const auto canonical = canonical_path(folder);
  if (!canonical || *canonical != folder) return refused();
  // The path itself need not exist yet; its folder must be a folder reached without a link.
  if (!open_plain_directory(folder)) return refused();
  // A path ending in a slash leaves an empty name here. An embedded zero byte is refused because C
  // calls would stop reading at it and act on a shorter name.
  const std::string_view name = last_component(path);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return refused();
  return std::string(path);
}

std::expected<ResolvedDownloadDirectory, DownloadError> resolve_download_directory(std::string_view path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  // The limits apply to the resolved path, since following links can make it longer than the one
  // passed in or bring in bytes that are not valid UTF-8.
  if (canonical->size() > core::kMaxDownloadPathBytes || !core::utf8::is_valid(*canonical))
    return std::unexpected(DownloadError::Destination);
  const auto folder = open_plain_directory(*canonical);
  if (!folder) return std::unexpected(folder.error());
  // Read from the open handle and not from the path, so the identity belongs to the very folder
  // that was opened. It is formatted the same way as the one prepare_download_staging compares
  // with its stored identity.
  const auto identity = file_identity_of(folder->fd());
  if (!identity) return std::unexpected(identity.error());
  return ResolvedDownloadDirectory{std::move(*canonical), format_file_identity(*identity)};
}

StagingArea::StagingArea(std::string directory_path, platform::File directory, core::FileIdentity identity,
                         std::string payload_path, std::string target_path)
    : directory_path_(std::move(directory_path)),
      directory_(std::move(directory)),
      identity_(std::move(identity)),
      payload_path_(std::move(payload_path)),
      target_path_(std::move(target_path)) {}

// The result is dropped because a destructor cannot report it. Code that needs to know whether the
// deletion worked must call release() first, as clean_up_download_staging does.
StagingArea::~StagingArea() { (void)release(); }

// Works once: the flag is cleared before anything is deleted, so a second call, or the destructor
// after a call, returns success without touching the disk. A failed deletion is not tried again
// either. The handle stays open until the deletion is over, since that deletion goes through it.
std::expected<void, DownloadError> StagingArea::release() {
  if (!std::exchange(armed_, false) || !directory_.is_open()) return {};
  auto deleted = delete_staging_folder(directory_path_, identity_, directory_.fd());
  directory_.close();
  return deleted;
}

std::expected<StagingArea, DownloadError> prepare_download_staging(const core::ids::DownloadId& id,
                                                                   std::string_view target_path,
                                                                   const std::optional<std::string>& stored_identity) {
  // Only a view into target_path; the joined paths below copy it before the function returns.
  const std::string_view name = last_component(target_path);
  if (target_path.size() > core::kMaxDownloadPathBytes || target_path.empty() || target_path.front() != '/' ||
      !core::utf8::is_valid(name) || !core::is_safe_download_file_name(name) || folder_of(target_path).empty())
    return std::unexpected(DownloadError::Destination);
  const auto folder_path = canonical_path(folder_of(target_path));
  if (!folder_path) return std::unexpected(folder_path.error());
  auto chain = open_path_chain(*folder_path);
  if (!chain) return std::unexpected(chain.error());
  // Borrowed from the last handle of the chain, so chain must stay alive for as long as this
  // number is used, including inside fail below.
  const int folder = chain->back().fd();
  // With a stored identity, the folder must still be the one chosen earlier, even if the same path
  // now leads to another. This comes before the staging folder is created, so a mismatch leaves
  // nothing behind.
  if (stored_identity) {
    const auto identity = file_identity_of(folder);
    if (!identity) return std::unexpected(identity.error());
    if (format_file_identity(*identity) != *stored_identity) return std::unexpected(DownloadError::ChangedFile);
  }
  const std::string staging_name = staging_directory_name(id);
  auto staging = create_private_directory(folder, staging_name);
  if (!staging) return std::unexpected(staging.error());
  const std::string staging_path = path_in(*folder_path, staging_name);
  // Its error is looked at only after fail is defined, so that this failure removes the new folder
  // too. From here on every refusal has to return through fail.
  const auto identity = file_identity_of(staging->fd());
  const auto fail = [&](DownloadError error) -> std::expected<StagingArea, DownloadError> {
    // What was made here goes again, and only that folder: its name still holds the handle's folder.
    (void)delete_open_file(folder, staging_name, staging->fd());
    return std::unexpected(error);
  };
  if (!identity) return fail(identity.error());
  if (auto acl = verify_private_acl(staging->fd()); !acl) return fail(acl.error());
  const std::string payload_path = path_in(staging_path, kPayloadFileName);
  if (!check_udf_path(payload_path)) return fail(DownloadError::Destination);
  // The area takes over the folder handle and with it the duty to delete the folder. The target is
  // rebuilt on the canonical folder path, so publishing opens the folder by its resolved path and
  // not by the spelling passed in.
  return StagingArea(staging_path, std::move(*staging), *identity, payload_path, path_in(*folder_path, name));
}

std::expected<PublishedFile, DownloadError> publish_download(StagingArea& area, std::optional<std::uint64_t> size,
                                                             std::string_view origin, const AttachmentCheck& check) {
  // The payload handle opened next is kept to the end, so the flush and the final identity concern
  // the same file whatever its name becomes. The area is not released here: its owner still has to
  // drop the folder, and delete_payload accepts that the payload has been moved out.
  if (auto staging = verify_directory_identity(area.directory_path(), area.identity()); !staging)
    return std::unexpected(staging.error());
  auto payload = open_plain_file(area.payload_path(), false);
  if (!payload) return std::unexpected(payload.error());
  const auto before = file_identity_of(payload->fd());
  if (!before) return std::unexpected(before.error());
  // With an expected size of 1000, a payload of 998 bytes is refused as Integrity. Without an
  // expected size, the length is not checked.
  if (size && before->bytes != *size) return std::unexpected(DownloadError::Integrity);

  const auto marked = write_zone_identifier(area.payload_path(), origin, area.target_path(), check);
  if (!marked) return std::unexpected(marked.error().error);

  // Checked again after the file was handed to the marking: the same folder, the same one-link file, its mark.
  const auto staging = verify_directory_identity(area.directory_path(), area.identity());
  if (!staging) return std::unexpected(staging.error());
  const auto after = payload_identity(area.payload_path());
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return std::unexpected(DownloadError::ChangedFile);
  const auto verified = verify_zone_identifier(area.payload_path());
  if (!verified || *verified != *marked) return std::unexpected(DownloadError::Protection);
  // The contents are flushed before the move and the folder after it, so a crash should not leave
  // the final name on a file whose data never reached the disk.
  if (::fsync(payload->fd()) != 0) return std::unexpected(download_error_from_io(errno));

  const auto folder = open_plain_directory(folder_of(area.target_path()));
  if (!folder) return std::unexpected(folder.error());
  // The folder opened by its path must be the one holding the checked staging folder, not one swapped in since.
  struct stat holder {};
  struct stat opened {};
  // Asking for ".." through the staging handle gives the folder that really holds it, without
  // relying on any path. Device and inode are compared together because inode numbers are unique
  // only within one file system.
  if (::fstatat(staging->fd(), "..", &holder, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder->fd(), &opened) != 0)
    return std::unexpected(download_error_from_io(errno));
  if (holder.st_dev != opened.st_dev || holder.st_ino != opened.st_ino)
    return std::unexpected(DownloadError::ChangedFile);
  const auto moved = move_payload_to_free_name(staging->fd(), folder->fd(), last_component(area.target_path()));
  if (!moved) {
    if (moved.error().no_free_name) return std::unexpected(DownloadError::Destination);
    return std::unexpected(download_error_from_io(moved.error().error));
  }
  // Read through the handle opened before the move, so it describes the file that was checked and
  // marked, as it stands under its new name.
  const auto published = file_identity_of(payload->fd());
  if (!published) return std::unexpected(published.error());
  return PublishedFile{path_in(folder_of(area.target_path()), *moved), *published, *marked};
}

std::expected<void, DownloadError> check_download_file(std::string_view path, const core::FileIdentity& identity,
                                                       bool identity_only, std::string_view origin,
                                                       const AttachmentCheck& check) {
  // The identity has to match in both modes. With identity_only the mark is not looked at, and
  // origin and check matter only when an existing mark does not verify.
  const auto file = open_file_with_identity(path, identity);
  if (!file) return std::unexpected(file.error());
  if (identity_only) return {};
  if (verify_zone_identifier(path)) return {};

  // Marked again as it was, and with the times it had, so the file does not look changed by the check.
  if (!check_udf_path(path)) return std::unexpected(DownloadError::Destination);
  // The times must be read before the marking, which may alter them. They are put back below,
  // access time first and modification time second, as futimens expects.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(download_error_from_io(errno));
  const auto marked = write_zone_identifier(path, origin, path, check);
  if (!marked) return std::unexpected(marked.error().error);
  const auto writable = open_file_with_identity(path, identity);
  if (!writable) return std::unexpected(writable.error());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(writable->fd(), times) != 0) return std::unexpected(download_error_from_io(errno));
  // The path is opened against the identity once more after the times are set, so success means
  // that it still leads to the recorded file.
  if (const auto again = open_file_with_identity(path, identity); !again) return std::unexpected(again.error());
  const auto verified = verify_zone_identifier(path);
  if (!verified) return std::unexpected(verified.error());
  return {};
}

// The area is taken by value, so its ownership ends here. The explicit release reports the error,
// and the destructor that follows finds nothing left to do.
std::expected<void, DownloadError> clean_up_download_staging(StagingArea area) { return area.release(); }

// One failing record does not stop the others. The code keeps the first error only: if the second
// of three records fails, its error is reported while the first and third can still be listed as
// cleaned. Records that are skipped, such as those with a running writer, are neither errors nor
// cleaned.
StagingRecovery recover_download_staging(const std::vector<core::DownloadRecord>& records) {
  StagingRecovery recovery;
  const auto failed = [&recovery](DownloadError error) {
    if (recovery.code == kDownloadTaskSucceeded) recovery.code = download_task_code(error);
  };
  for (const core::DownloadRecord& record : records) {
    if (!record.staging_identity) continue;
    // A record that names no folder any more has nothing on disk left to protect from its writer.
    if (!record.staging) {
      recovery.cleaned.push_back(RecoveredStaging{record.id, *record.staging_identity, record.writer});
      continue;
    }
    if (recovery_owner(record.writer) == RecoveryOwner::Running) continue;
    if (record.state == core::DownloadState::Pending) continue;
    // A path whose last part is not the name built from this record's id is never deleted, so a
    // wrong record cannot lead to the removal of some other folder.
    if (last_component(*record.staging) != staging_directory_name(record.id)) {
      failed(DownloadError::ChangedFile);
      continue;
    }
    // This handle stays open during the deletion, which verifies the path again and then removes
    // the folder through it.
    auto staging = verify_directory_identity(*record.staging, *record.staging_identity);
    if (!staging) {
      failed(staging.error());
      continue;
    }
    if (auto deleted = delete_staging_folder(*record.staging, *record.staging_identity, staging->fd()); !deleted) {
      failed(deleted.error());
      continue;
    }
    recovery.cleaned.push_back(RecoveredStaging{record.id, *record.staging_identity, record.writer});
  }
  return recovery;
}

}  // namespace nomvel::engine
