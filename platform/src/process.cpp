#include "nomvel/platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform {

namespace {

// After the command name, which sits in parentheses and may itself hold spaces and parentheses, the fields run on
// from field 3 (the state); the parent's id is field 4, the start time field 22.
constexpr int kParentFieldAfterName = 4 - 3;
constexpr int kStartTimeFieldAfterName = 22 - 3;

// Called through syscall(): the C library's header of this version declares them without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_kill(int pidfd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u)); }

std::unexpected<FsError> malformed_stat() {
  return std::unexpected(FsError::make(FsErrorKind::invalid_data, "process status text is malformed"));
}

// Opens a pidfd for the identified process: nothing (and `gone` set) when the process has exited or the id now
// belongs to another process; nothing (and `gone` clear) when that could not be told.
File open_confirmed(const ProcessIdentity& identity, bool& gone) {
  gone = false;
  File pidfd(pidfd_open(static_cast<pid_t>(identity.pid)));
  if (!pidfd.is_open()) {
    gone = errno == ESRCH;
    return File();
  }
  // Read only after the pidfd exists: a start time that still matches now proves that the process behind the
  // pidfd is the identified one, since a process keeps its id from its start until it is reaped.
  auto current = read_process_identity(identity.pid);
  if (!current) {
    gone = current.error().kind == FsErrorKind::not_found;
    return File();
  }
  if (current->start_time != identity.start_time) {
    gone = true;
    return File();
  }
  return pidfd;
}

// The pidfd becomes readable once the process has ended, reaped or not.
int poll_exit(const File& pidfd, int timeout_ms) {
  pollfd p{pidfd.fd(), POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

std::expected<ProcessStat, FsError> parse_process_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return malformed_stat();
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  for (int field = 0;; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    if (token.empty()) return malformed_stat();
    if (field == kParentFieldAfterName || field == kStartTimeFieldAfterName) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || ptr != token.data() + token.size()) return malformed_stat();
      if (field == kStartTimeFieldAfterName) {
        stat.start_time = value;
        return stat;
      }
      if (value > UINT32_MAX) return malformed_stat();
      stat.parent = static_cast<std::uint32_t>(value);
    }
    if (end == std::string_view::npos) return malformed_stat();
    rest.remove_prefix(end);
  }
}

std::expected<std::uint64_t, FsError> parse_process_start_time(std::string_view text) {
  auto stat = parse_process_stat(text);
  if (!stat) return std::unexpected(stat.error());
  return stat->start_time;
}

std::expected<ProcessStat, FsError> read_process_stat(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(FsError::make(FsErrorKind::invalid_input, "process id 0"));
  auto file = real_file_system().open("/proc/" + std::to_string(pid) + "/stat", OpenMode::read);
  if (!file) return std::unexpected(file.error());
  auto text = file->read_up_to(4096);
  if (!text) {
    // The process ended between the open and the read.
    if (text.error().os_code == ESRCH) return std::unexpected(FsError::from_errno(ENOENT));
    return std::unexpected(text.error());
  }
  return parse_process_stat(*text);
}

std::expected<ProcessIdentity, FsError> read_process_identity(std::uint32_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat) return std::unexpected(stat.error());
  return ProcessIdentity{pid, stat->start_time};
}

std::expected<std::vector<ProcessIdentity>, FsError> list_child_processes(std::uint32_t parent) {
  // A bound well above any system's process count: the listing is read whole.
  constexpr std::size_t kMostProcesses = 1U << 22;
  auto names = real_file_system().list_directory("/proc", kMostProcesses);
  if (!names) return std::unexpected(names.error());
  std::vector<ProcessIdentity> children;
  for (const std::string& name : *names) {
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    const auto stat = read_process_stat(pid);
    if (stat && stat->parent == parent) children.push_back({pid, stat->start_time});
  }
  return children;
}

ProcessState probe_process(const ProcessIdentity& identity) {
  bool gone = false;
  File pidfd = open_confirmed(identity, gone);
  if (!pidfd.is_open()) return gone ? ProcessState::exited : ProcessState::unknown;
  const int r = poll_exit(pidfd, 0);
  if (r < 0) return ProcessState::unknown;
  return r > 0 ? ProcessState::exited : ProcessState::running;
}

bool end_process(const ProcessIdentity& identity, std::chrono::milliseconds wait) {
  bool gone = false;
  File pidfd = open_confirmed(identity, gone);
  if (!pidfd.is_open()) return gone;
  if (pidfd_kill(pidfd.fd()) != 0) return errno == ESRCH;
  return poll_exit(pidfd, static_cast<int>(wait.count())) > 0;
}

bool await_process_exit(const ProcessIdentity& identity, std::chrono::milliseconds wait) {
  bool gone = false;
  File pidfd = open_confirmed(identity, gone);
  if (!pidfd.is_open()) return gone;
  return poll_exit(pidfd, static_cast<int>(wait.count())) > 0;
}

std::expected<ProcessHandle, FsError> ProcessHandle::open(const ProcessIdentity& identity) {
  bool gone = false;
  File pidfd = open_confirmed(identity, gone);
  if (!pidfd.is_open()) {
    return std::unexpected(gone ? FsError::make(FsErrorKind::not_found, "the process has ended")
                                : FsError::from_errno(errno));
  }
  return ProcessHandle(identity, std::move(pidfd));
}

bool ProcessHandle::signalled(std::chrono::milliseconds wait) const {
  return poll_exit(pidfd_, static_cast<int>(wait.count())) > 0;
}

bool ProcessHandle::kill() const {
  if (pidfd_kill(pidfd_.fd()) == 0) return true;
  return errno == ESRCH;
}

std::expected<std::string, FsError> ProcessHandle::image_path() const {
  if (signalled()) return std::unexpected(FsError::make(FsErrorKind::not_found, "the process has ended"));
  char path[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(identity_.pid) + "/exe").c_str(), path, sizeof path);
  if (n < 0) return std::unexpected(FsError::from_errno(errno));
  // Still running after the read: the id named this process while it was read.
  if (signalled()) return std::unexpected(FsError::make(FsErrorKind::not_found, "the process has ended"));
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace nomvel::platform
