#pragma once
// Identifying, probing and ending another process without being fooled by a reused process id. A process is named
// by its id and its start time (clock ticks after boot, from /proc/<pid>/stat), which together are unique within
// one boot. Probing and ending go through a pidfd that is only trusted after the start time behind it has been
// confirmed, so a signal never reaches a process that merely inherited the id.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The fields of a /proc/<pid>/stat text that tell a process apart and place it in the process tree.
struct ProcessStat {
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};

// The parent and start time of a /proc/<pid>/stat text; nothing when the text is not of that form.
std::expected<ProcessStat, FsError> parse_process_stat(std::string_view stat_text);
// The start time field of a /proc/<pid>/stat text; nothing when the text is not of that form.
std::expected<std::uint64_t, FsError> parse_process_start_time(std::string_view stat_text);
// The status fields of the running process `pid`; not found when there is none.
std::expected<ProcessStat, FsError> read_process_stat(std::uint32_t pid);
// The identity of the running process `pid`; not found when there is none.
std::expected<ProcessIdentity, FsError> read_process_identity(std::uint32_t pid);

// The processes whose parent is `parent` now, each named by its start time: the children a process snapshot lists.
// A process that ends while the list is read is left out.
std::expected<std::vector<ProcessIdentity>, FsError> list_child_processes(std::uint32_t parent);

enum class ProcessState : unsigned char { exited, running, unknown };

// Exited also covers a process that has ended but was not yet reaped, and an id now held by another process.
ProcessState probe_process(const ProcessIdentity& identity);
// Sends SIGKILL to the identified process and waits up to `wait` for it to end. True when it is gone.
bool end_process(const ProcessIdentity& identity, std::chrono::milliseconds wait);
// Waits up to `wait` for the identified process to end, without signalling it. True when it is gone.
bool await_process_exit(const ProcessIdentity& identity, std::chrono::milliseconds wait);

// A process held open, as OpenProcess(SYNCHRONIZE) holds one: the pidfd behind the handle was confirmed by the
// process's start time when it was opened, so the handle names that process for as long as it is held, even after
// the process ended and its id passed to another.
class ProcessHandle {
 public:
  // Not found when the process has ended, or its id now belongs to another process.
  static std::expected<ProcessHandle, FsError> open(const ProcessIdentity& identity);

  const ProcessIdentity& identity() const { return identity_; }
  // WaitForSingleObject: true once the process has ended, reaped or not, waiting at most `wait`.
  bool signalled(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  // GetProcessTimes' creation time: clock ticks after boot.
  std::uint64_t start_time() const { return identity_.start_time; }
  // TerminateProcess: SIGKILL through the handle. True when sent, or when the process had already ended.
  bool kill() const;
  // QueryFullProcessImageNameW: the executable's path; refused once the process has ended (its id may name another).
  std::expected<std::string, FsError> image_path() const;

 private:
  ProcessHandle(ProcessIdentity identity, File pidfd) : identity_(identity), pidfd_(std::move(pidfd)) {}
  ProcessIdentity identity_;
  File pidfd_;
};

}  // namespace nomvel::platform
