#include "nomvel/platform/process_job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace nomvel::platform {

namespace {

// Exit codes of processes ended by a signal, as shells report them.
constexpr int kSignalExitBase = 128;
// The exit code of a command child that could not start the command (the reason goes to the parent).
constexpr int kNotStartedExit = 127;
// How long dropping a job waits for its cgroup to empty before leaving the folder behind.
constexpr int kCgroupEmptyWaitMs = 10'000;
// Where a command is looked for when PATH is unset, as the C library does.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

int open_job_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return kSignalExitBase + info.si_status;
}

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int ready = 0;
  do ready = ::poll(&p, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready;
}

// Reads exactly `size` bytes unless the pipe ends first; the count read.
std::size_t read_fully(int fd, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(out) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// One diagnostic line on standard error, written whole.
void write_log_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The first job of each containment in this process says so in the log.
void log_containment(JobContainment used, std::string_view detail) {
  static std::atomic<bool> logged[2] = {false, false};
  if (used == JobContainment::released || logged[static_cast<std::size_t>(used)].exchange(true)) return;
  if (used == JobContainment::cgroup) {
    write_log_line("process: command jobs run in cgroups of their own below " + std::string(detail));
  } else {
    write_log_line("process: command jobs run under a subreaper helper (" + std::string(detail) + ")");
  }
}

// ---- What a child does between fork and exec ---------------------------------------------------------------------
// The program has other threads, so a forked child may only make system calls: nothing that allocates or takes a
// lock. Everything it needs is prepared by the parent before the fork.

struct Launch {
  const char* const* candidates;  // the paths to try, ending with null
  char* const* argv;
  char* const* envp;
  int input;   // /dev/null, read-only, or the read end of the input pipe
  int output;  // the write end of the output pipe, or the output file
  int errors;  // what standard error becomes; -1: inherited
  const int* passed;  // what become fds 3, 4, …
  std::size_t passed_count;
  const char* working_folder;  // null: the program's current folder
};

// Why a child did not start the command, sent to the parent on a pipe that closes at exec.
struct NotStarted {
  enum Stage : int { join_cgroup = 1, exec = 2 } stage;
  int error;
};

void send_not_started(int report, NotStarted::Stage stage, int error) {
  const NotStarted message{stage, error};
  while (::write(report, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor from `first` to `last` (both included); `close_on_exec` only marks them.
void close_span(unsigned first, unsigned last, bool close_on_exec) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, close_on_exec ? CLOSE_RANGE_CLOEXEC : 0u) == 0) return;
  // A kernel without close_range: one by one, up to the descriptor limit.
  rlimit limit{};
  const unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                           ? static_cast<unsigned>(limit.rlim_cur)
                           : 65536u;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) {
    if (close_on_exec) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    } else {
      ::close(static_cast<int>(fd));
    }
  }
}

// `fd` itself when it is at least `floor`, else a close-on-exec copy at or above it (-1 when none can be made).
int lifted(int fd, int floor) { return fd < floor ? ::fcntl(fd, F_DUPFD_CLOEXEC, floor) : fd; }

// Runs the command in the calling child: its own process group, /dev/null in, the output pipe or file out, standard
// error as asked, the passed descriptors as 3, 4, …, no other descriptor of the program, SIGPIPE at its default (the
// program ignores it for its own pipes) and no signal blocked. Never returns: on failure the reason goes to `report`.
[[noreturn]] void exec_command(const Launch& launch, int report) {
  ::setpgid(0, 0);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every source is first moved above the numbers it is mapped onto, so no mapping overwrites one still to come.
  const int floor = 3 + static_cast<int>(launch.passed_count);
  report = lifted(report, floor);
  const int input = lifted(launch.input, floor);
  const int output = lifted(launch.output, floor);
  const int errors = launch.errors < 0 ? -1 : lifted(launch.errors, floor);
  int passed[kMaxPassedDescriptors];
  bool lifted_all = report >= 0 && input >= 0 && output >= 0 && (launch.errors < 0 || errors >= 0);
  for (std::size_t i = 0; i < launch.passed_count; ++i) {
    passed[i] = lifted(launch.passed[i], floor);
    lifted_all = lifted_all && passed[i] >= 0;
  }
  if (!lifted_all) {
    if (report >= 0) send_not_started(report, NotStarted::exec, errno);
    ::_exit(kNotStartedExit);
  }
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  if (errors >= 0) ::dup2(errors, STDERR_FILENO);
  for (std::size_t i = 0; i < launch.passed_count; ++i) ::dup2(passed[i], 3 + static_cast<int>(i));
  // dup2 onto itself keeps close-on-exec; the descriptors the command is given must stay open.
  for (int fd = 0; fd < floor; ++fd) {
    if (fd != STDERR_FILENO || errors >= 0) ::fcntl(fd, F_SETFD, 0);
  }
  close_span(static_cast<unsigned>(floor), ~0u, true);
  if (launch.working_folder != nullptr && ::chdir(launch.working_folder) != 0) {
    send_not_started(report, NotStarted::exec, errno);
    ::_exit(kNotStartedExit);
  }
  int error = ENOENT;
  bool denied = false;
  for (const char* const* path = launch.candidates; *path != nullptr; ++path) {
    ::execve(*path, launch.argv, launch.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  send_not_started(report, NotStarted::exec, error);
  ::_exit(kNotStartedExit);
}

// The decimal digits of `value` written backwards from `end`; the first digit.
char* write_decimal(char* end, unsigned long value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// The state letter and parent of process `pid`, from /proc/<pid>/stat; false when it could not be read.
bool read_parent(pid_t pid, char& state, pid_t& parent) {
  char path[40] = "/proc/";
  char digits[24];
  char* const digits_end = digits + sizeof digits;
  const char* first = write_decimal(digits_end, static_cast<unsigned long>(pid));
  std::size_t at = 6;
  while (first != digits_end) path[at++] = *first++;
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The name in parentheses is at most 15 bytes, so the fields up to the parent fit well within this.
  char text[256];
  const std::size_t n = read_fully(fd, text, sizeof text - 1);
  ::close(fd);
  std::size_t name_end = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == ')') name_end = i;
  }
  // ") S 1234 "
  if (name_end + 4 >= n || text[name_end + 1] != ' ' || text[name_end + 3] != ' ') return false;
  state = text[name_end + 2];
  long value = 0;
  std::size_t i = name_end + 4;
  if (i >= n || text[i] < '0' || text[i] > '9') return false;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  parent = static_cast<pid_t>(value);
  return true;
}

// Calls visit(pid, state) for every process whose parent is `self`, by a walk of /proc.
template <class Visit>
void for_each_child(pid_t self, Visit visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  // A directory entry as getdents64 gives it: inode (8 bytes), offset (8), record length (2), type (1), name.
  constexpr long kLengthAt = 16;
  constexpr long kNameAt = 19;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + kLengthAt, sizeof length);
      const char* c = buffer + at + kNameAt;
      if (length == 0) break;
      at += length;
      long pid = 0;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      char state = 0;
      pid_t parent = 0;
      if (read_parent(static_cast<pid_t>(pid), state, parent) && parent == self) visit(static_cast<pid_t>(pid), state);
    }
  }
  ::close(proc);
}

// Kills every descendant: the leader's group first, then, round by round, every child the helper has (those of a
// killed process are adopted before it can be reaped), until none is left.
void kill_descendants(pid_t self, pid_t leader) {
  // The leader is still unreaped, so the group's id is still its group's.
  ::kill(-leader, SIGKILL);
  for (;;) {
    for_each_child(self, [](pid_t pid, char) { ::kill(pid, SIGKILL); });
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED) != 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    for (;;) {
      info = siginfo_t{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
    }
  }
}

// The helper of a subreaper job. Keeps only the descriptors it is given, starts the command as its child and
// reports {leader, 0} (or {0, error}) and then the leader's exit code on `reports`; ends every descendant once
// `control` reads anything or closes (the job ended, was dropped, or the program is gone).
[[noreturn]] void run_subreaper(const Launch& launch, int control, int reports) {
  // Another job's pipes must not stay open here: its output would never end, its control never close.
  int keep[4 + 1 + kMaxPassedDescriptors];
  std::size_t kept = 0;
  for (const int fd : {control, reports, launch.input, launch.output, launch.errors}) keep[kept++] = fd;
  for (std::size_t i = 0; i < launch.passed_count; ++i) keep[kept++] = launch.passed[i];
  // An insertion sort of at most thirteen numbers: GCC 12 misreads std::sort's bounds on an array this small.
  for (std::size_t i = 1; i < kept; ++i) {
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  unsigned next = 3;
  for (const int fd : std::span(keep, kept)) {
    if (fd < static_cast<int>(next)) continue;
    close_span(next, static_cast<unsigned>(fd) - 1, false);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_span(next, ~0u, false);

  struct Start {
    std::int32_t leader;
    std::int32_t error;
  };
  auto fail = [&](int error) {
    const Start start{0, error};
    while (::write(reports, &start, sizeof start) < 0 && errno == EINTR) {
    }
    ::_exit(kNotStartedExit);
  };

  // A report to a job already dropped must not end the helper before its descendants; the command gets the
  // program's own handling back (and then, in exec_command, SIGPIPE's default).
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  struct sigaction pipe_before{};
  struct sigaction child_before{};
  ::sigaction(SIGPIPE, &ignore, &pipe_before);
  ::sigaction(SIGCHLD, &default_action, &child_before);
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  sigset_t mask_before;
  ::sigprocmask(SIG_BLOCK, &child_signal, &mask_before);
  const int children = ::signalfd(-1, &child_signal, SFD_CLOEXEC);
  if (children < 0) fail(errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(errno);

  int not_started[2];
  if (::pipe2(not_started, O_CLOEXEC) != 0) fail(errno);
  const pid_t leader = ::fork();
  if (leader < 0) fail(errno);
  if (leader == 0) {
    ::sigaction(SIGPIPE, &pipe_before, nullptr);
    ::sigaction(SIGCHLD, &child_before, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    exec_command(launch, not_started[1]);
  }
  ::close(not_started[1]);
  ::close(launch.output);
  ::close(launch.input);
  if (launch.errors >= 0) ::close(launch.errors);
  for (std::size_t i = 0; i < launch.passed_count; ++i) ::close(launch.passed[i]);
  NotStarted why{};
  const std::size_t got = read_fully(not_started[0], &why, sizeof why);
  ::close(not_started[0]);
  if (got == sizeof why) {
    reap(leader);
    fail(why.error);
  }
  const Start start{leader, 0};
  while (::write(reports, &start, sizeof start) < 0 && errno == EINTR) {
  }

  const pid_t self = ::getpid();
  bool reported = false;
  for (;;) {
    pollfd wait[2] = {{control, POLLIN, 0}, {children, POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wait[1].revents != 0) {
      signalfd_siginfo drained[8];
      while (::read(children, drained, sizeof drained) < 0 && errno == EINTR) {
      }
      // Adopted processes that ended are reaped; the leader is only looked at, and stays unreaped so that its ids
      // stay taken until the end.
      for_each_child(self, [&](pid_t pid, char state) {
        if (state != 'Z') return;
        siginfo_t info{};
        if (pid != leader) {
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
          return;
        }
        if (reported) return;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
          return;
        }
        const std::int32_t code = exit_code_of(info);
        while (::write(reports, &code, sizeof code) < 0 && errno == EINTR) {
        }
        reported = true;
      });
    }
    if (wait[0].revents != 0) break;
  }
  kill_descendants(self, leader);
  ::_exit(0);
}

// ---- Preparing a start (in the parent) --------------------------------------------------------------------------

struct PreparedLaunch {
  std::vector<std::string> candidate_paths;
  std::vector<const char*> candidates;
  std::vector<char*> args;
  std::vector<char*> env;  // empty: the program's own
  File input;
  File input_write;
  File output_read;
  File output_write;
  File errors;
  File errors_read;
  std::vector<int> passed;
  std::string working_folder;

  Launch launch() const {
    return Launch{candidates.data(), args.data(), env.empty() ? environ : const_cast<char* const*>(env.data()),
                  input.fd(), output_write.fd(), errors.is_open() ? errors.fd() : -1, passed.data(), passed.size(),
                  working_folder.empty() ? nullptr : working_folder.c_str()};
  }
  // The parent's copies of what only the child needs.
  void close_child_ends() {
    input.close();
    output_write.close();
    errors.close();
  }
};

std::expected<PreparedLaunch, FsError> prepare_launch(std::span<const std::string> argv, const CommandSetup& setup) {
  if (argv.empty() || argv.front().empty()) {
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "no command"));
  }
  if (setup.passed.size() > kMaxPassedDescriptors) {
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "too many descriptors to pass"));
  }
  if ((setup.error_pipe || setup.errors_to_output) &&
      (setup.discard_errors || !setup.output_file.empty() || (setup.error_pipe && setup.errors_to_output))) {
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "standard error piped and redirected"));
  }
  PreparedLaunch prepared;
  const std::string& name = argv.front();
  if (name.find('/') != std::string::npos) {
    prepared.candidate_paths.push_back(name);
  } else {
    const char* path_variable = std::getenv("PATH");
    std::string_view search = path_variable != nullptr ? path_variable : kDefaultPath;
    for (;;) {
      const auto colon = search.find(':');
      const std::string_view folder = search.substr(0, colon);
      prepared.candidate_paths.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
      if (colon == std::string_view::npos) break;
      search.remove_prefix(colon + 1);
    }
  }
  for (const std::string& path : prepared.candidate_paths) prepared.candidates.push_back(path.c_str());
  prepared.candidates.push_back(nullptr);
  for (const std::string& a : argv) prepared.args.push_back(const_cast<char*>(a.c_str()));
  prepared.args.push_back(nullptr);
  if (setup.environment) {
    for (const std::string& e : *setup.environment) prepared.env.push_back(const_cast<char*>(e.c_str()));
    prepared.env.push_back(nullptr);
  }
  prepared.passed = setup.passed;
  prepared.working_folder = setup.working_folder;

  if (setup.input_pipe) {
    int input_fds[2];
    if (::pipe2(input_fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
    prepared.input = File(input_fds[0]);
    prepared.input_write = File(input_fds[1]);
  } else {
    prepared.input = File(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!prepared.input.is_open()) return std::unexpected(FsError::from_errno(errno));
  }
  if (!setup.output_file.empty()) {
    prepared.output_write = File(::open(setup.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!prepared.output_write.is_open()) return std::unexpected(FsError::from_errno(errno));
    prepared.errors = File(::fcntl(prepared.output_write.fd(), F_DUPFD_CLOEXEC, 3));
    if (!prepared.errors.is_open()) return std::unexpected(FsError::from_errno(errno));
    return prepared;
  }
  if (setup.discard_errors) {
    prepared.errors = File(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!prepared.errors.is_open()) return std::unexpected(FsError::from_errno(errno));
  }
  if (setup.error_pipe) {
    int error_fds[2];
    if (::pipe2(error_fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
    prepared.errors_read = File(error_fds[0]);
    prepared.errors = File(error_fds[1]);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  prepared.output_read = File(pipe_fds[0]);
  prepared.output_write = File(pipe_fds[1]);
  if (setup.errors_to_output) {
    prepared.errors = File(::fcntl(prepared.output_write.fd(), F_DUPFD_CLOEXEC, 3));
    if (!prepared.errors.is_open()) return std::unexpected(FsError::from_errno(errno));
  }
  return prepared;
}

// ---- The cgroup below which jobs get their own ------------------------------------------------------------------

struct CgroupPlace {
  std::string folder;       // the program's own cgroup folder; empty when there is none to use
  std::string unavailable;  // why not, when there is none
};

std::string_view field(std::string_view line, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

CgroupPlace find_cgroup_place() {
  auto read = [](const char* path) -> std::string {
    auto file = real_file_system().open(path, OpenMode::read);
    if (!file) return {};
    auto text = file->read_up_to(1 << 20);
    return text ? std::move(*text) : std::string();
  };
  // The program's cgroup in the unified hierarchy: the line "0::<path>".
  const std::string cgroups = read("/proc/self/cgroup");
  std::string_view own;
  for (std::string_view rest = cgroups; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("0::")) own = line.substr(3);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (own.empty()) return {{}, "the program is in no cgroup v2"};
  // Where the unified hierarchy is mounted, and which of its folders the mount shows at its root.
  const std::string mounts = read("/proc/self/mountinfo");
  for (std::string_view rest = mounts; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto separator = line.find(" - ");
    if (separator != std::string_view::npos && field(line.substr(separator + 3), 0) == "cgroup2") {
      std::string_view root = field(line, 3);
      const std::string_view mount_point = field(line, 4);
      if (root == "/") root = {};
      if (own.starts_with(root) && (own.size() == root.size() || own[root.size()] == '/')) {
        std::string folder(mount_point);
        const std::string_view below = own.substr(root.size());
        if (below != "/") folder += below;
        return {std::move(folder), {}};
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {{}, "no cgroup v2 mount shows the program's cgroup"};
}

// Removes the empty job cgroups that programs which died without dropping their jobs left below `folder`: those whose
// program id no longer runs. A cgroup that still holds a process cannot be removed and stays.
void remove_abandoned_job_cgroups(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  constexpr std::string_view kPrefix = "nomvel-job-";
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (error != std::errc() || end != rest.data() + dash || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::rmdir((folder + "/" + std::string(name)).c_str());
  }
  ::closedir(listing);
}

const CgroupPlace& cgroup_place() {
  static const CgroupPlace place = [] {
    CgroupPlace found = find_cgroup_place();
    if (!found.folder.empty()) remove_abandoned_job_cgroups(found.folder);
    return found;
  }();
  return place;
}

std::string errno_text(int error) { return FsError::from_errno(error).message; }

// A fresh cgroup for one job below the program's own: its folder and open files, or why there is none.
struct JobCgroup {
  std::string folder;
  File procs;
  File kill;
  File events;
};

std::expected<JobCgroup, std::string> make_job_cgroup() {
  const CgroupPlace& place = cgroup_place();
  if (place.folder.empty()) return std::unexpected(place.unavailable);
  static std::atomic<std::uint64_t> jobs{0};
  JobCgroup made;
  made.folder = place.folder + "/nomvel-job-" + std::to_string(::getpid()) + "-" + std::to_string(++jobs);
  if (::mkdir(made.folder.c_str(), 0755) != 0) {
    return std::unexpected("cannot make " + made.folder + ": " + errno_text(errno));
  }
  made.procs = File(::open((made.folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  made.kill = File(::open((made.folder + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  made.events = File(::open((made.folder + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!made.procs.is_open() || !made.kill.is_open() || !made.events.is_open()) {
    const int error = errno;
    ::rmdir(made.folder.c_str());
    return std::unexpected("cannot open the files of " + made.folder + ": " + errno_text(error));
  }
  return made;
}

// Whether cgroup.events reads "populated 0"; false too when it cannot be read.
bool cgroup_empty(const File& events) {
  char text[256];
  const ssize_t n = ::pread(events.fd(), text, sizeof text - 1, 0);
  if (n <= 0) return false;
  const std::string_view read(text, static_cast<std::size_t>(n));
  return read.starts_with("populated 0\n") || read.find("\npopulated 0\n") != std::string_view::npos;
}

// Waits up to `timeout_ms` (-1: without limit) for the cgroup to hold no process. Every change of cgroup.events
// wakes a poll for POLLPRI.
bool wait_cgroup_empty(const File& events, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cgroup_empty(events)) return true;
    int left = -1;
    if (timeout_ms >= 0) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return false;
      left = static_cast<int>(remaining.count());
    }
    if (poll_one(events.fd(), POLLPRI, left) < 0) return false;
  }
}

// What a start hands to the job.
struct JobParts {
  std::uint32_t leader = 0;
  JobContainment containment = JobContainment::cgroup;
  File pidfd;  // the leader (cgroup) or the helper (subreaper)
  JobCgroup cgroup;
  File control;
  File reports;
  File input;
  File output;
  File errors;
  File process;
};

// Starts the command inside a fresh cgroup of its own. Nothing, with the reason in `why_not`, when no cgroup could
// be made or joined: the caller then falls back to the subreaper.
std::optional<std::expected<JobParts, FsError>> start_in_cgroup(std::span<const std::string> argv,
                                                                const CommandSetup& setup, std::string& why_not) {
  auto prepared = prepare_launch(argv, setup);
  if (!prepared) return std::unexpected(prepared.error());
  auto cgroup = make_job_cgroup();
  if (!cgroup) {
    why_not = std::move(cgroup.error());
    return std::nullopt;
  }
  const auto give_up = [&](int error) -> std::expected<JobParts, FsError> {
    ::rmdir(cgroup->folder.c_str());
    return std::unexpected(FsError::from_errno(error));
  };
  int not_started[2];
  if (::pipe2(not_started, O_CLOEXEC) != 0) return give_up(errno);
  File report_read(not_started[0]);
  File report_write(not_started[1]);
  const Launch launch = prepared->launch();
  const int procs = cgroup->procs.fd();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Joined before the command runs: everything it starts is born inside.
    if (::write(procs, "0", 1) != 1) {
      send_not_started(report_write.fd(), NotStarted::join_cgroup, errno);
      ::_exit(kNotStartedExit);
    }
    exec_command(launch, report_write.fd());
  }
  if (pid < 0) return give_up(errno);
  report_write.close();
  prepared->close_child_ends();
  NotStarted why{};
  if (read_fully(report_read.fd(), &why, sizeof why) == sizeof why) {
    reap(pid);
    if (why.stage == NotStarted::exec) return give_up(why.error);
    ::rmdir(cgroup->folder.c_str());
    why_not = "cannot join " + cgroup->folder + ": " + errno_text(why.error);
    return std::nullopt;
  }
  // The child is ours and unreaped, so its id cannot have passed to another process yet.
  JobParts parts;
  parts.pidfd = File(open_job_pidfd(pid));
  parts.process = File(open_job_pidfd(pid));
  if (!parts.pidfd.is_open() || !parts.process.is_open()) {
    const int error = errno;
    static_cast<void>(::write(cgroup->kill.fd(), "1", 1));
    reap(pid);
    wait_cgroup_empty(cgroup->events, kCgroupEmptyWaitMs);
    return give_up(error);
  }
  parts.leader = static_cast<std::uint32_t>(pid);
  parts.containment = JobContainment::cgroup;
  parts.cgroup = std::move(*cgroup);
  parts.input = std::move(prepared->input_write);
  parts.output = std::move(prepared->output_read);
  parts.errors = std::move(prepared->errors_read);
  return parts;
}

// Starts the command as a plain child of the program, in a process group of its own.
std::expected<JobParts, FsError> start_released(std::span<const std::string> argv, const CommandSetup& setup) {
  auto prepared = prepare_launch(argv, setup);
  if (!prepared) return std::unexpected(prepared.error());
  int not_started[2];
  if (::pipe2(not_started, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  File report_read(not_started[0]);
  File report_write(not_started[1]);
  const Launch launch = prepared->launch();
  const pid_t pid = ::fork();
  if (pid == 0) exec_command(launch, report_write.fd());
  if (pid < 0) return std::unexpected(FsError::from_errno(errno));
  report_write.close();
  prepared->close_child_ends();
  NotStarted why{};
  if (read_fully(report_read.fd(), &why, sizeof why) == sizeof why) {
    reap(pid);
    return std::unexpected(FsError::from_errno(why.error));
  }
  JobParts parts;
  parts.pidfd = File(open_job_pidfd(pid));
  parts.process = File(open_job_pidfd(pid));
  if (!parts.pidfd.is_open() || !parts.process.is_open()) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    return std::unexpected(FsError::from_errno(error));
  }
  parts.leader = static_cast<std::uint32_t>(pid);
  parts.containment = JobContainment::released;
  parts.input = std::move(prepared->input_write);
  parts.output = std::move(prepared->output_read);
  parts.errors = std::move(prepared->errors_read);
  return parts;
}

// Starts the command under a subreaper helper of its own.
std::expected<JobParts, FsError> start_under_subreaper(std::span<const std::string> argv,
                                                      const CommandSetup& setup) {
  auto prepared = prepare_launch(argv, setup);
  if (!prepared) return std::unexpected(prepared.error());
  int control_fds[2];
  if (::pipe2(control_fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  File control_read(control_fds[0]);
  File control_write(control_fds[1]);
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  File reports_read(report_fds[0]);
  File reports_write(report_fds[1]);
  const Launch launch = prepared->launch();
  const pid_t helper = ::fork();
  if (helper == 0) run_subreaper(launch, control_read.fd(), reports_write.fd());
  if (helper < 0) return std::unexpected(FsError::from_errno(errno));
  control_read.close();
  reports_write.close();
  prepared->close_child_ends();
  // On any failure below, the helper ends what it started once the control pipe closes, and is reaped.
  const auto give_up = [&](FsError error) -> std::expected<JobParts, FsError> {
    control_write.close();
    reap(helper);
    return std::unexpected(std::move(error));
  };
  File helper_pidfd(open_job_pidfd(helper));
  if (!helper_pidfd.is_open()) return give_up(FsError::from_errno(errno));
  struct {
    std::int32_t leader;
    std::int32_t error;
  } start{0, 0};
  if (read_fully(reports_read.fd(), &start, sizeof start) != sizeof start) {
    return give_up(FsError::make(FsErrorKind::other, "the job's helper ended at its start"));
  }
  if (start.error != 0) return give_up(FsError::from_errno(start.error));
  JobParts parts;
  // The helper keeps the leader unreaped until the job ends, so its id is still the leader's.
  parts.process = File(open_job_pidfd(start.leader));
  if (!parts.process.is_open()) return give_up(FsError::from_errno(errno));
  parts.leader = static_cast<std::uint32_t>(start.leader);
  parts.containment = JobContainment::subreaper;
  parts.pidfd = std::move(helper_pidfd);
  parts.control = std::move(control_write);
  parts.reports = std::move(reports_read);
  parts.input = std::move(prepared->input_write);
  parts.output = std::move(prepared->output_read);
  parts.errors = std::move(prepared->errors_read);
  return parts;
}

}  // namespace

ProcessJob::~ProcessJob() {
  std::lock_guard lock(mutex_);
  if (!pidfd_.is_open()) return;
  siginfo_t info{};
  if (containment_ == JobContainment::released) {
    // Reaped when it has ended; one still running is left to run (it ends as a zombie the program never collects).
    static_cast<void>(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info,
                               WEXITED | WNOHANG));
    return;
  }
  if (containment_ == JobContainment::cgroup) {
    static_cast<void>(::write(cgroup_kill_.fd(), "1", 1));
    const bool emptied = wait_cgroup_empty(cgroup_events_, kCgroupEmptyWaitMs);
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    if (!emptied || ::rmdir(cgroup_folder_.c_str()) != 0) {
      write_log_line("process: the cgroup " + cgroup_folder_ + " of an ended job was left behind");
    }
    return;
  }
  // Closing the control pipe ends every descendant; the helper exits once none is left.
  control_.close();
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
}

std::optional<int> ProcessJob::observe_exit_locked(int timeout_ms) {
  if (exit_code_) return exit_code_;
  if (containment_ != JobContainment::subreaper) {
    if (poll_one(pidfd_.fd(), POLLIN, timeout_ms) <= 0) return std::nullopt;
    // WNOWAIT leaves the leader a zombie: its id keeps the group's id taken until the job is dropped.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED | WNOWAIT) != 0) {
      return std::nullopt;
    }
    exit_code_ = exit_code_of(info);
    return exit_code_;
  }
  if (poll_one(reports_.fd(), POLLIN, timeout_ms) <= 0) return std::nullopt;
  std::int32_t code = 0;
  if (read_fully(reports_.fd(), &code, sizeof code) == sizeof code) {
    exit_code_ = code;
    return exit_code_;
  }
  // The helper ended without a report (something killed it): its own end stands for the command's.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED | WNOWAIT) != 0) {
    return std::nullopt;
  }
  exit_code_ = exit_code_of(info);
  return exit_code_;
}

bool ProcessJob::all_ended_locked(int timeout_ms) {
  // A released job answers for its leader only.
  if (containment_ == JobContainment::released) return poll_one(pidfd_.fd(), POLLIN, timeout_ms) > 0;
  if (containment_ == JobContainment::cgroup) {
    // A process leaves its cgroup a moment before its pidfd tells its end: the leader is waited for as well.
    const auto start = std::chrono::steady_clock::now();
    if (!wait_cgroup_empty(cgroup_events_, timeout_ms)) return false;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const int left = timeout_ms < 0 ? -1 : std::max(0, timeout_ms - static_cast<int>(spent.count()));
    return poll_one(pidfd_.fd(), POLLIN, left) > 0;
  }
  // The helper exits only once it has no descendant left.
  return poll_one(pidfd_.fd(), POLLIN, timeout_ms) > 0;
}

bool ProcessJob::terminate(int exit_code) {
  std::lock_guard lock(mutex_);
  const bool ended_before = observe_exit_locked(0).has_value();
  bool signalled = false;
  if (containment_ == JobContainment::released) {
    // The leader is unreaped, so the group's id is still its own.
    signalled = ended_before || ::kill(-static_cast<pid_t>(leader_), SIGKILL) == 0;
  } else if (containment_ == JobContainment::cgroup) {
    signalled = ::write(cgroup_kill_.fd(), "1", 1) == 1;
  } else {
    signalled = control_.is_open() && poll_one(pidfd_.fd(), POLLIN, 0) == 0;
    control_.close();
  }
  if (!ended_before) {
    exit_code_ = exit_code;
    terminated_ = true;
  }
  return signalled;
}

std::optional<int> ProcessJob::exit_code(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (terminated_) {
    // A job terminated while its leader ran reports its code once all its processes are really gone.
    return all_ended_locked(static_cast<int>(wait.count())) ? exit_code_ : std::nullopt;
  }
  return observe_exit_locked(static_cast<int>(wait.count()));
}

std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv,
                                                         JobContainment containment) {
  return start_command_job(argv, CommandSetup{}, containment);
}

std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv,
                                                         const CommandSetup& setup, JobContainment containment) {
  std::string why_subreaper = "asked for";
  std::expected<JobParts, FsError> parts = std::unexpected(FsError{});
  if (containment == JobContainment::released) {
    parts = start_released(argv, setup);
  } else if (containment == JobContainment::cgroup) {
    if (auto in_cgroup = start_in_cgroup(argv, setup, why_subreaper)) {
      parts = std::move(*in_cgroup);
    } else {
      parts = start_under_subreaper(argv, setup);
    }
  } else {
    parts = start_under_subreaper(argv, setup);
  }
  if (!parts) return std::unexpected(std::move(parts.error()));
  log_containment(parts->containment,
                  parts->containment == JobContainment::cgroup ? cgroup_place().folder : why_subreaper);
  auto job = std::shared_ptr<ProcessJob>(new ProcessJob(parts->leader, parts->containment));
  job->pidfd_ = std::move(parts->pidfd);
  job->cgroup_folder_ = std::move(parts->cgroup.folder);
  job->cgroup_kill_ = std::move(parts->cgroup.kill);
  job->cgroup_events_ = std::move(parts->cgroup.events);
  job->control_ = std::move(parts->control);
  job->reports_ = std::move(parts->reports);
  StartedCommand started;
  started.job = std::move(job);
  started.input = std::move(parts->input);
  started.output = std::move(parts->output);
  started.errors = std::move(parts->errors);
  started.process = std::move(parts->process);
  return started;
}

void spawn_in_fresh_session(posix_spawnattr_t& attributes) {
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  ::sigfillset(&defaults);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace nomvel::platform
