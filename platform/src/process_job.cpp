#include "nomvel/platform/process_job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace nomvel::platform {

namespace {

// Exit codes of processes ended by a signal, as shells report them.
constexpr int kSignalExitBase = 128;

int open_job_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return kSignalExitBase + info.si_status;
}

}  // namespace

ProcessJob::~ProcessJob() {
  std::lock_guard lock(mutex_);
  if (!pidfd_.is_open()) return;
  ::kill(-static_cast<pid_t>(leader_), SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
}

std::optional<int> ProcessJob::observe_exit_locked(int timeout_ms) {
  if (exit_code_) return exit_code_;
  pollfd p{pidfd_.fd(), POLLIN, 0};
  int ready = 0;
  do ready = ::poll(&p, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // WNOWAIT leaves the leader a zombie: its id keeps the group's id taken until the job is dropped.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED | WNOWAIT) != 0) {
    return std::nullopt;
  }
  exit_code_ = exit_code_of(info);
  return exit_code_;
}

bool ProcessJob::terminate(int exit_code) {
  std::lock_guard lock(mutex_);
  const bool ended_before = observe_exit_locked(0).has_value();
  const bool signalled = ::kill(-static_cast<pid_t>(leader_), SIGKILL) == 0;
  if (!ended_before) exit_code_ = exit_code;
  return signalled;
}

std::optional<int> ProcessJob::exit_code(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (exit_code_) {
    // A terminated job reports its code once its leader is really gone.
    pollfd p{pidfd_.fd(), POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    return ready > 0 ? exit_code_ : std::nullopt;
  }
  return observe_exit_locked(static_cast<int>(wait.count()));
}

std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv) {
  if (argv.empty()) return std::unexpected(FsError::make(FsErrorKind::invalid_input, "no command"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  File read_end(pipe_fds[0]);
  File write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd(), STDOUT_FILENO);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(FsError::from_errno(spawned));

  // The child is ours and unreaped, so its id cannot have passed to another process yet.
  File job_pidfd(open_job_pidfd(pid));
  File process(open_job_pidfd(pid));
  if (!job_pidfd.is_open() || !process.is_open()) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return std::unexpected(FsError::from_errno(error));
  }
  StartedCommand started;
  started.job = std::shared_ptr<ProcessJob>(new ProcessJob(static_cast<std::uint32_t>(pid), std::move(job_pidfd)));
  started.output = std::move(read_end);
  started.process = std::move(process);
  return started;
}

}  // namespace nomvel::platform
