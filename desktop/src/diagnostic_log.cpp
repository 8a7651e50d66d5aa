#include "nomvel/desktop/diagnostic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "nomvel/base/thread.hpp"

namespace nomvel::desktop {

namespace {

// ---- The log ------------------------------------------------------------------------------------------------------

constexpr std::size_t kLogReadChunk = 16 << 10;

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

void write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Standard error leads nowhere when it is closed or is the null device: its lines then only reach the files.
bool leads_somewhere(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  struct stat null_device {};
  if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_device) == 0 && st.st_rdev == null_device.st_rdev) {
    return false;
  }
  return true;
}

// The files' side of the reader: appends whole lines, moving the file aside when the next line would pass the bound.
class LogFiles {
 public:
  LogFiles(std::string folder, DiagnosticLogLimits limits) : folder_(std::move(folder)), limits_(limits) {}
  ~LogFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() {
    fd_ = ::open(path(kDiagnosticLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }
  // Takes bytes as they come; complete lines are written, the rest waits for its line break (or `flush`).
  void take(std::string_view bytes) {
    for (const char c : bytes) {
      pending_ += c;
      if (c == '\n') {
        write_line(pending_);
        pending_.clear();
      } else if (pending_.size() == limits_.line_bytes) {
        pending_ += '\n';
        write_line(pending_);
        pending_.clear();
      }
    }
  }
  void flush() {
    if (pending_.empty()) return;
    pending_ += '\n';
    write_line(pending_);
    pending_.clear();
  }

 private:
  std::string path(std::string_view name) const { return folder_ + "/" + std::string(name); }
  void write_line(std::string_view line) {
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + line.size() > limits_.file_bytes) rotate();
    if (fd_ < 0) return;
    write_all_to(fd_, line);
    size_ += line.size();
  }
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    (void)::rename(path(kDiagnosticLogFile).c_str(), path(kPreviousDiagnosticLogFile).c_str());
    fd_ = ::open(path(kDiagnosticLogFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    size_ = 0;
  }

  std::string folder_;
  DiagnosticLogLimits limits_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string pending_;
};

struct OpenLog {
  std::string folder;
  int lock_fd = -1;
  int stop_fd = -1;
  // Where standard error led before: the lines still go there, and it leads there again once the log is drained.
  int original_fd = -1;
  std::optional<base::Thread> reader;
  bool drained = false;
  // Whether the reader wrote all it held before the drain's deadline; a later drain answers the same.
  bool written = true;
};

struct LogState {
  std::mutex mutex;
  std::optional<std::string> folder;
  std::unique_ptr<OpenLog> open;
};

LogState& log_state() {
  static LogState state;
  return state;
}

void run_reader(int pipe_fd, int stop_fd, int echo_fd, std::shared_ptr<LogFiles> files) {
  std::array<char, kLogReadChunk> buffer{};
  bool stopping = false;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{pipe_fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    // Once asked to stop, only what the pipe already holds is read.
    const int ready = ::poll(fds.data(), stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (!stopping && (fds[1].revents & POLLIN) != 0) stopping = true;
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
      if (stopping) continue;
      break;
    }
    const ssize_t n = ::read(pipe_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    if (echo_fd >= 0) write_all_to(echo_fd, bytes);
    files->take(bytes);
  }
  files->flush();
  ::close(pipe_fd);
}

// ---- The crash hook -----------------------------------------------------------------------------------------------

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kCrashPathBytes = 4096;
constexpr std::size_t kCrashStackFrames = 64;
constexpr std::size_t kAlternateStackBytes = 64 << 10;

char crash_path[kCrashPathBytes];
std::atomic<bool> crash_hook_installed{false};
std::int64_t crash_start_ms = 0;

std::int64_t steady_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t unix_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// One write whose outcome nobody can act on (inside the signal handler, or telling the reader to stop).
void write_once(int fd, const void* bytes, std::size_t size) {
  [[maybe_unused]] const ssize_t written = ::write(fd, bytes, size);
}

// Decimal digits into `out` without allocating (the signal handler's only formatting).
std::size_t decimal(std::int64_t value, char* out) {
  char digits[24];
  std::size_t count = 0;
  const bool negative = value < 0;
  std::uint64_t left = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left != 0);
  std::size_t at = 0;
  if (negative) out[at++] = '-';
  while (count > 0) out[at++] = digits[--count];
  return at;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void write_field(int fd, const char* name, std::int64_t value) {
  char line[64];
  std::size_t at = 0;
  for (const char* c = name; *c != '\0'; ++c) line[at++] = *c;
  line[at++] = '=';
  at += decimal(value, line + at);
  line[at++] = '\n';
  write_once(fd, line, at);
}

void on_crash(int signal) {
  // Async-signal-safe only: no allocation, no locks, nothing buffered.
  const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    constexpr std::string_view kHead = "Nomvel ended with a fatal signal\n";
    write_once(fd, kHead.data(), kHead.size());
    write_field(fd, "signal", signal);
    const char* name = signal_name(signal);
    write_once(fd, "signal_name=", 12);
    write_once(fd, name, std::strlen(name));
    write_once(fd, "\n", 1);
    write_field(fd, "pid", ::getpid());
    write_field(fd, "uptime_ms", steady_ms() - crash_start_ms);
    write_field(fd, "unix_ms", unix_ms());
    write_once(fd, "stack:\n", 7);
    void* frames[kCrashStackFrames];
    const int count = ::backtrace(frames, static_cast<int>(kCrashStackFrames));
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
  }
  constexpr std::string_view kLine = "crash: a fatal signal ended the process; see last-crash.txt\n";
  write_once(STDERR_FILENO, kLine.data(), kLine.size());
  // The signal's own end: with the default action back, the signal is delivered again as the handler returns (a
  // fault re-runs its instruction; a raised signal is raised once more).
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  (void)::sigaction(signal, &restore, nullptr);
  (void)::raise(signal);
}

}  // namespace

std::expected<DiagnosticLogOpening, std::string> open_diagnostic_log(const std::string& folder,
                                                                     DiagnosticLogLimits limits) {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (state.open) return DiagnosticLogOpening::AlreadyOpen;
  if (limits.line_bytes == 0 || limits.file_bytes == 0) return std::unexpected(std::string("the log has no room"));

  const std::string lock_path = folder + "/" + std::string(kDiagnosticLogLockFile);
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected("cannot open " + lock_path + ": " + os_error_text(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(lock_fd);
    if (code != EWOULDBLOCK) return std::unexpected("cannot lock " + lock_path + ": " + os_error_text(code));
    if (!state.folder) state.folder = folder;
    return DiagnosticLogOpening::InUse;
  }
  auto files = std::make_shared<LogFiles>(folder, limits);
  if (!files->open()) {
    const int code = errno;
    ::close(lock_fd);
    return std::unexpected("cannot open the log in " + folder + ": " + os_error_text(code));
  }

  auto open = std::make_unique<OpenLog>();
  open->folder = folder;
  open->lock_fd = lock_fd;
  int pipe_fds[2] = {-1, -1};
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0 || stop_fd < 0) {
    const int code = errno;
    for (const int fd : {pipe_fds[0], pipe_fds[1], stop_fd, original, lock_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected("cannot capture standard error: " + os_error_text(code));
  }
  open->stop_fd = stop_fd;
  open->original_fd = original;
  const int echo = original >= 0 && leads_somewhere(original) ? original : -1;
  auto reader = base::Thread::start("nomvel-log-reader", [read_fd = pipe_fds[0], stop_fd, echo, files] {
    run_reader(read_fd, stop_fd, echo, files);
  });
  if (!reader) {
    for (const int fd : {pipe_fds[0], pipe_fds[1], stop_fd, original, lock_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected("cannot start the log reader: " + reader.error().text);
  }
  open->reader = std::move(*reader);
  // From here on every write to standard error, of any thread or library, goes through the reader.
  (void)::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  state.open = std::move(open);
  if (!state.folder) state.folder = folder;
  return DiagnosticLogOpening::Opened;
}

std::optional<std::string> diagnostic_log_folder() {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  return state.folder;
}

bool drain_diagnostic_log(std::chrono::steady_clock::time_point deadline) {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (!state.open) return true;
  OpenLog& open = *state.open;
  if (open.drained) return open.written;
  open.drained = true;
  // Standard error leads where it led before (or nowhere); the pipe's last write end of ours closes with it.
  if (open.original_fd >= 0) {
    (void)::dup2(open.original_fd, STDERR_FILENO);
  } else if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    (void)::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  const std::uint64_t one = 1;
  write_once(open.stop_fd, &one, sizeof one);
  if (open.reader) open.written = open.reader->join_until(deadline).has_value();
  // All written, the folder is let go: a new instance started before this process ends (a relaunch) takes the log
  // over instead of finding it in use and writing nowhere. A reader still writing keeps it to the end.
  if (open.written && open.lock_fd >= 0) {
    ::close(open.lock_fd);
    open.lock_fd = -1;
  }
  return open.written;
}

bool install_crash_hook(const std::string& folder) {
  if (crash_hook_installed.exchange(true)) return true;
  const std::string path = folder + "/" + std::string(kLastCrashFile);
  if (path.size() >= kCrashPathBytes) return false;
  std::memcpy(crash_path, path.c_str(), path.size() + 1);
  crash_start_ms = steady_ms();
  // The stack walk loads its library on first use: done now, never inside the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  // A stack of its own, so that a stack overflow can still be written down.
  static std::array<char, kAlternateStackBytes> alternate{};
  stack_t stack{};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  (void)::sigaltstack(&stack, nullptr);
  bool installed = true;
  for (const int signal : kCrashSignals) {
    struct sigaction action {};
    action.sa_handler = on_crash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
  }
  return installed;
}

}  // namespace nomvel::desktop
