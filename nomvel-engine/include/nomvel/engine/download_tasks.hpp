#pragma once
// The download file tasks: the file-system work of the download engine, one task per short-lived thread so that
// the UI thread never waits on the disk. A download is received into a private staging folder inside the chosen
// download folder, as a file named "payload", and only a complete, checked payload gets its final name beside that
// folder. Every task answers a download failure code: the byte of a `core::downloads::DownloadError`, or 23 for
// success. The file routines under the tasks (no-follow opens, identities, the private folder, the mark of the
// web, the mapping of system errors to codes) belong to the download intake; these are the pieces of the tasks
// that are theirs alone.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/download_records.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/ids.hpp"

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

}  // namespace nomvel::engine
