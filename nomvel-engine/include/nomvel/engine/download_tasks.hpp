#pragma once
// The download file tasks: the file-system work of the download engine, one task per short-lived thread so that
// the UI thread never waits on the disk. A download is received into a private staging folder inside the chosen
// download folder, as a file named "payload", and only a complete, checked payload gets its final name beside that
// folder. Every task answers a download failure code: the byte of a `core::downloads::DownloadError`, or 23 for
// success; the tasks' own refusals are `Destination` (5: an unusable path, no free name), `Integrity` (16: the
// size) and `ChangedFile` (21: a file or folder that is not the one recorded). The file routines under the tasks
// are download_files.hpp's.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/download_records.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/engine/download_files.hpp"

namespace nomvel::engine {

inline constexpr std::uint8_t kDownloadTaskSucceeded = 23;
inline constexpr std::string_view kStagingDirectoryPrefix = ".nomvel-download-";
inline constexpr std::string_view kPayloadFileName = "payload";
// Attempt 0 is the file name itself, attempts 1 to 9,999 the numbered names.
inline constexpr std::uint32_t kPublishNameAttempts = 10'000;

// The code of a task's outcome.
constexpr std::uint8_t download_task_code(std::optional<core::downloads::DownloadError> error) {
  return error ? static_cast<std::uint8_t>(*error) : kDownloadTaskSucceeded;
}

enum class DownloadTask : std::uint8_t { Directory, Destination, Publish, FileCheck, Cleanup, Recovery };

// "nomvel-download-directory", "-destination", "-publish", "-file-check", "-cleanup", "-recovery".
std::string_view download_task_thread_name(DownloadTask task);

// ".nomvel-download-" and the download's id.
std::string staging_directory_name(const core::ids::DownloadId& id);

// Runs `body` on the task's own thread and sends its result on `results`; a result the channel no longer takes
// (closed, or full) is dropped. The thread's start error when it cannot start (the body is then dropped unrun).
template <class Result>
std::expected<base::Thread, base::ThreadStartError> start_download_task(DownloadTask task,
                                                                        std::move_only_function<Result()> body,
                                                                        base::Sender<Result> results) {
  return base::Thread::start(std::string(download_task_thread_name(task)),
                             [body = std::move(body), results = std::move(results)]() mutable {
                               (void)results.try_send(body());
                             });
}

// Why the payload could not take a final name: all 10,000 names were taken (code 5), or the move failed with the
// system error `error` (for the intake's mapping to a code).
struct PublishMoveFailure {
  bool no_free_name = false;
  int error = 0;
  friend bool operator==(const PublishMoveFailure&, const PublishMoveFailure&) = default;
};

// Moves "payload" of the staging folder into the download folder under the first free name of
// `unique_download_file_name`, never replacing a file (a taken name moves on to the next attempt). The name taken.
std::expected<std::string, PublishMoveFailure> move_payload_to_free_name(int staging_folder, int download_folder,
                                                                         std::string_view file_name);

// What start-up recovery makes of a leftover record's owning process: none named, still running (the record is
// left alone, as it is when the process cannot be read), or gone (ended, or its id now held by a process of another
// start time), so its staging folder may be cleaned.
enum class RecoveryOwner : std::uint8_t { None, Running, Gone };
RecoveryOwner recovery_owner(const std::optional<core::DownloadWriter>& writer);

inline constexpr std::string_view kInexactPathText = "WebView2 UDF is not an exact ordinary local Win32 path";

// `path` when it is absolute and plain (no empty, "." or ".." component) and its parent is, as written, an existing
// folder reached without a symbolic link anywhere; else the failure text.
std::expected<std::string, std::string> check_udf_path(std::string_view path);

// A chosen download folder: its canonical path (valid UTF-8, at most 4,096 bytes) and its identity text.
struct ResolvedDownloadDirectory {
  std::string path;
  std::string identity;
  friend bool operator==(const ResolvedDownloadDirectory&, const ResolvedDownloadDirectory&) = default;
};
std::expected<ResolvedDownloadDirectory, DownloadError> resolve_download_directory(std::string_view path);

// A download's staging folder inside its download folder, held open while the area exists. An armed area deletes
// the folder when it is dropped, and only while the folder still is the one created (same identity, owner-only):
// first its payload, then, when that worked, the folder itself. Anything else is left where it is.
class StagingArea {
 public:
  StagingArea(std::string directory_path, platform::File directory, core::FileIdentity identity,
              std::string payload_path, std::string target_path);
  StagingArea(StagingArea&&) noexcept = default;
  StagingArea& operator=(StagingArea&&) = delete;
  ~StagingArea();

  const std::string& directory_path() const { return directory_path_; }
  int directory() const { return directory_.fd(); }
  const core::FileIdentity& identity() const { return identity_; }
  const std::string& payload_path() const { return payload_path_; }
  const std::string& target_path() const { return target_path_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }
  // Deletes what the drop would delete now, disarming the area; the outcome of the deletion.
  std::expected<void, DownloadError> release();

 private:
  std::string directory_path_;
  platform::File directory_;
  core::FileIdentity identity_;
  std::string payload_path_;
  std::string target_path_;
  bool armed_ = true;
};

// Makes the staging folder ".nomvel-download-{id}" for the target path (absolute, at most 4,096 bytes, a safe
// download file name inside an existing folder). `stored_identity` is the identity text kept with the download
// folder, when there is one: a folder that is no longer that one is `ChangedFile`.
std::expected<StagingArea, DownloadError> prepare_download_staging(const core::ids::DownloadId& id,
                                                                   std::string_view target_path,
                                                                   const std::optional<std::string>& stored_identity);

struct PublishedFile {
  std::string path;
  core::FileIdentity identity;
  WebMark mark = WebMark::Marked;
  friend bool operator==(const PublishedFile&, const PublishedFile&) = default;
};

// Checks the staging folder and the payload (one link, the expected size when known), marks it as downloaded from
// `origin`, checks all of it again, and moves it under the first free name beside the staging folder.
std::expected<PublishedFile, DownloadError> publish_download(StagingArea& area, std::optional<std::uint64_t> size,
                                                             std::string_view origin,
                                                             const AttachmentCheck& check = {});

// A published file verified again: with `identity_only` its identity alone; otherwise its folder chain, its
// identity and its mark, marking it again (with its times kept) when the mark is missing.
std::expected<void, DownloadError> check_download_file(std::string_view path, const core::FileIdentity& identity,
                                                       bool identity_only, std::string_view origin,
                                                       const AttachmentCheck& check = {});

// Drops the area, deleting it as the drop does.
std::expected<void, DownloadError> clean_up_download_staging(StagingArea area);

// A record whose staging folder went: its identity and writer as the worker was given them, so that a record
// changed meanwhile is not let go of for this folder.
struct RecoveredStaging {
  core::ids::DownloadId id;
  core::FileIdentity identity;
  std::optional<core::DownloadWriter> writer;
  friend bool operator==(const RecoveredStaging&, const RecoveredStaging&) = default;
};
struct StagingRecovery {
  std::vector<RecoveredStaging> cleaned;
  std::uint8_t code = kDownloadTaskSucceeded;  // the first failure met
};
// Start-up recovery of leftover staging folders: a record with a staging identity but no folder is listed as it is;
// otherwise a record whose owner still runs is skipped; one whose owner is gone, that names its staging folder and
// its identity and is past its staging stage (any state but `Pending`), has that folder checked and deleted.
StagingRecovery recover_download_staging(const std::vector<core::DownloadRecord>& records);

}  // namespace nomvel::engine
