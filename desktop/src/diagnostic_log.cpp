/*
 * Sends standard error into log files bounded in size and age, and leaves a note when the process
 * crashes. open_diagnostic_log puts a pipe in place of the descriptor; a reader thread moves its
 * bytes into a bounded queue, and a writer thread appends them and rotates the files.
 * drain_diagnostic_log puts standard error back, stops the reader and waits for the writer's
 * report. A mutex guards the open log's state. The crash hook stands apart: it prepares fixed
 * buffers when installed, for handlers that must not allocate, and its ready flag also guards the
 * folder and start time given to callers.
 */
#include "nomvel/desktop/diagnostic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/fatal.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/desktop_opener.hpp"

namespace nomvel::desktop {

namespace diagnostic_log {

// ---- Descriptors and checks ----------------------------------------------------------------------------------------

using WallTime = std::chrono::system_clock::time_point;

constexpr std::size_t kReadChunkBytes = 16'384;
// Bounds the memory waiting for a slow disk: 32 chunks of at most 16,384 bytes are 524,288 bytes.
constexpr std::size_t kChunkQueue = 32;
constexpr int kPipeBytes = 65'536;

// For example "No such file or directory (os error 2)".
std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Owns one descriptor and closes it once. A moved-from object holds -1, which stands for no
// descriptor and is not closed.
class LogFd {
 public:
  LogFd() = default;
  explicit LogFd(int fd) : fd_(fd) {}
  LogFd(LogFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The parameter leaves with the old descriptor and closes it as the call ends, so assigning an
  // empty LogFd is how a file is closed early.
  LogFd& operator=(LogFd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~LogFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Every directory from the root to the folder, held open so that none of them can be swapped for a link while the
// log is in use; all file work is relative to the last.
struct HeldFolder {
  std::string path;
  std::vector<LogFd> chain;
  // The chain is never empty in a folder that hold_diagnostic_folder returned, since the root is
  // its first link.
  int fd() const { return chain.back().get(); }
  std::string file_path(std::string_view name) const { return path + "/" + std::string(name); }
};

// Walks down from the root one part at a time and keeps each descriptor, or gives the reason for
// refusing. It creates nothing: a missing folder is an error.
std::expected<HeldFolder, std::string> hold_diagnostic_folder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return std::unexpected(std::string("diagnostic directory must be absolute"));
  HeldFolder held;
  // Resolves ".." by text alone, before anything is opened: "/a/../b/" becomes "/b/" and then,
  // without the trailing slash, "/b".
  held.path = std::filesystem::path(folder).lexically_normal().string();
  while (held.path.size() > 1 && held.path.back() == '/') held.path.pop_back();
  held.chain.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.chain.back()) return std::unexpected(os_error_text(errno));
  std::string walked;
  for (const auto& part : std::filesystem::path(held.path).relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    walked += "/" + name;
    // Each part is opened relative to the one before and without following a link, so a link
    // anywhere in the path is refused, not only at its end. O_PATH is enough for the calls that
    // take a folder descriptor.
    const int fd = ::openat(held.chain.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Kept at once, since building the message below could change errno.
      const int code = errno;
      // A link may be reported either way because O_DIRECTORY is also asked for; a plain file in
      // the middle of the path gives ENOTDIR and the same message.
      if (code == ELOOP || code == ENOTDIR) return std::unexpected("diagnostic directory contains a reparse point: " + walked);
      return std::unexpected(os_error_text(code));
    }
    held.chain.emplace_back(fd);
  }
  if (held.path == "/") held.path.clear();  // names join as "/<name>"
  return held;
}

// Gives the reason for refusing, or none when the file will do. It looks at the open descriptor,
// so the file checked is the file used, whatever happens to the name. With a second hard link,
// writing here would also change a file known under another name.
std::optional<std::string> check_diagnostic_file(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return "diagnostic path is not a regular non-reparse file: " + path;
  if (st.st_nlink != 1) return "diagnostic path has hard links: " + path;
  return std::nullopt;
}

// With two archives: the current file, nomvel.1.log and nomvel.2.log. The empty folder gives bare
// names, as the calls relative to the held folder need them.
std::vector<std::string> log_names(const DiagnosticLogLimits& limits) {
  std::vector<std::string> names{std::string(kDiagnosticLogFile)};
  for (std::uint64_t n = 1; n <= limits.archives; ++n) names.push_back(diagnostic_archive_path({}, n));
  return names;
}

// Looks at the names without opening them; a missing one is fine. Other odd kinds, such as a named
// pipe, pass here and are refused by check_diagnostic_file when a file is opened for writing.
std::optional<std::string> check_diagnostic_log_paths(const HeldFolder& folder, const DiagnosticLogLimits& limits) {
  for (const std::string& name : log_names(limits)) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error_text(errno);
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return "unsafe diagnostic log path: " + folder.file_path(name);
  }
  return std::nullopt;
}

WallTime wall_time_of(const timespec& t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                  std::chrono::nanoseconds(t.tv_nsec)));
}

// The recorded creation time, else the birth time, else the modification time.
WallTime creation_time(int fd, const struct stat& st) {
  // Room for any 64-bit number, which takes at most 20 characters with its sign. A longer value
  // makes the read fail and the next source of the time is tried.
  std::array<char, 32> text{};
  const ssize_t got = ::fgetxattr(fd, kDiagnosticCreatedAttribute.data(), text.data(), text.size());
  if (got > 0) {
    std::int64_t ns = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + got, ns);
    // The number must fill the whole value: "123x" is not taken as 123 but ignored.
    if (ec == std::errc() && end == text.data() + got) {
      return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
    }
  }
  struct statx sx {};
  // The call can succeed on a file system that keeps no birth time, so the mask has to be tested
  // as well.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    return wall_time_of(timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)});
  }
  return wall_time_of(st.st_mtim);
}

// The time is stored with the file as decimal nanoseconds, so it goes along when rotation renames
// the file and an archive keeps its true age. A failure is ignored, because creation_time has
// other sources to fall back on.
void record_creation_time(int fd, WallTime now) {
  const std::string text =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  (void)::fsetxattr(fd, kDiagnosticCreatedAttribute.data(), text.data(), text.size(), 0);
}

// A log file's state read without following a link; none when the name is missing.
struct LogFileTimes {
  struct stat st {};
  WallTime created;
};
// Three outcomes: an error, an empty optional for a missing file, or the times.
std::expected<std::optional<LogFileTimes>, std::string> read_log_file_times(const HeldFolder& folder,
                                                                            const std::string& name) {
  // O_NONBLOCK keeps the open from hanging should the name belong to a pipe without a writer.
  const LogFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<LogFileTimes>();
    return std::unexpected(os_error_text(errno));
  }
  LogFileTimes times;
  if (::fstat(fd.get(), &times.st) != 0) return std::unexpected(os_error_text(errno));
  times.created = creation_time(fd.get(), times.st);
  return std::optional<LogFileTimes>(times);
}

// Deletes each log whose age has reached the retention time, the current one included, so it must
// run while no log file is open for writing. Both callers see to that.
std::optional<std::string> prune_diagnostic_logs(const HeldFolder& folder, const DiagnosticLogLimits& limits,
                                                 WallTime now) {
  for (const std::string& name : log_names(limits)) {
    const auto times = read_log_file_times(folder, name);
    if (!times) return times.error();
    if (!*times) continue;
    // A time ahead of the clock, as after the clock was set back, says nothing about the age. Such
    // a file is removed, since it would otherwise stay until the clock caught up.
    const bool future = (*times)->created > now || wall_time_of((*times)->st.st_mtim) > now;
    if (!future && now - (*times)->created < limits.retention) continue;
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return os_error_text(errno);
  }
  return std::nullopt;
}

// Cuts each log that is over the limit, such as one written under a larger limit, down to exactly
// that size. Like the pruning, it stops at the first error and returns its text.
std::optional<std::string> trim_oversized_diagnostic_logs(const HeldFolder& folder,
                                                          const DiagnosticLogLimits& limits) {
  for (const std::string& name : log_names(limits)) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error_text(errno);
    }
    // A file of exactly the limit is left alone; open_diagnostic_log rotates it if it is the
    // current one.
    if (static_cast<std::uint64_t>(st.st_size) <= limits.max_file_bytes) continue;
    const LogFd fd(::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_error_text(errno);
    // The size was read by name, and the name may lead elsewhere by now, so the descriptor is
    // checked before anything is cut.
    if (auto refused = check_diagnostic_file(fd.get(), folder.file_path(name))) return refused;
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return os_error_text(errno);
    // The beginning survives; the file keeps the time of its last line, so age rules still read it right.
    if (::ftruncate(fd.get(), static_cast<off_t>(limits.max_file_bytes)) != 0) return os_error_text(errno);
    // Only the modification time is put back; the first slot tells the call to leave the access
    // time as it is.
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, before.st_mtim};
    if (::futimens(fd.get(), times.data()) != 0) return os_error_text(errno);
  }
  return std::nullopt;
}

// Opens the log for appending, creating it if needed. A file that exists is continued, not
// emptied.
std::expected<LogFd, std::string> open_diagnostic_log_file(const HeldFolder& folder, std::string_view name,
                                                           WallTime now) {
  const std::string text(name);
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL tells a new file from an old one. Only a file created here is given a creation time;
  // stamping an existing one would make it look new at each start and keep it from ever reaching
  // its age.
  LogFd fd(::openat(folder.fd(), text.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd) {
    record_creation_time(fd.get(), now);
  } else if (errno == EEXIST) {
    fd = LogFd(::openat(folder.fd(), text.c_str(), kFlags));
  }
  if (!fd) return std::unexpected(os_error_text(errno));
  if (auto refused = check_diagnostic_file(fd.get(), folder.file_path(name))) return std::unexpected(*refused);
  return fd;
}

// ---- The writer ----------------------------------------------------------------------------------------------------

struct DiagnosticLogWriter {
  // False while no current file is held, as after a rotation that failed halfway;
  // write_diagnostic_chunk then refuses to write.
  bool open = false;
  LogFd file;
  HeldFolder folder;
  DiagnosticLogLimits limits;
  // Size of the current file, including what it held before this process opened it, not just the
  // bytes written here.
  std::uint64_t written = 0;
  WallTime created;
  // Never read again after opening, but it must stay here: closing it gives up the lock that keeps
  // other processes out of the folder's logs.
  LogFd lock;
  std::string failure;  // why writing stopped, for a debugger: there is nowhere to tell it
};

// Moves every log one place on and starts an empty one. With three archives: 3 is deleted, 2
// becomes 3, 1 becomes 2, the current file becomes 1. Returns the reason if a step fails, and
// leaves the writer closed.
std::optional<std::string> rotate_diagnostic_log(DiagnosticLogWriter& writer, WallTime now) {
  if (writer.open) {
    (void)::fsync(writer.file.get());
    // Both are reset before the first step that can fail, so an early return cannot leave the
    // writer appending to a file that has become an archive.
    writer.file = LogFd();
    writer.open = false;
  }
  if (auto refused = check_diagnostic_log_paths(writer.folder, writer.limits)) return refused;
  // Run at each rotation too, so that the retention time also holds in a process that runs for
  // long.
  if (auto refused = prune_diagnostic_logs(writer.folder, writer.limits, now)) return refused;
  const int dir = writer.folder.fd();
  const std::string last = diagnostic_archive_path({}, writer.limits.archives);
  if (::unlinkat(dir, last.c_str(), 0) != 0 && errno != ENOENT) return os_error_text(errno);
  // From the highest number down: the other way round, each rename would overwrite an archive that
  // had not been moved yet. A missing archive only leaves a gap.
  for (std::uint64_t n = writer.limits.archives; n >= 2; --n) {
    const std::string from = diagnostic_archive_path({}, n - 1);
    const std::string to = diagnostic_archive_path({}, n);
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0 && errno != ENOENT) return os_error_text(errno);
  }
  const std::string current(kDiagnosticLogFile);
  const std::string first = diagnostic_archive_path({}, 1);
  if (::renameat(dir, current.c_str(), dir, first.c_str()) != 0 && errno != ENOENT) return os_error_text(errno);
  auto opened = open_diagnostic_log_file(writer.folder, kDiagnosticLogFile, now);
  if (!opened) return opened.error();
  writer.file = std::move(*opened);
  writer.open = true;
  writer.written = 0;
  writer.created = now;
  return std::nullopt;
}

// An empty file never reaches its age, so a quiet program does not fill the archives with empty
// logs. If the clock was set back before the creation time, the answer is no rather than a
// negative age.
bool reached_age(const DiagnosticLogWriter& writer, WallTime now) {
  return writer.written > 0 && now >= writer.created && now - writer.created >= writer.limits.max_age;
}

// Splits the chunk at the size limit, even within a line: with a limit of 100 and 90 bytes
// written, a chunk of 25 puts 10 into this file and 15 into the next. On failure the rest of the
// chunk is lost and the reason returned.
std::optional<std::string> write_diagnostic_chunk(DiagnosticLogWriter& writer, std::string_view chunk,
                                                  platform::Clock& clock) {
  while (!chunk.empty()) {
    const WallTime now = clock.wall_now();
    // Tested before each write, so the count never exceeds the limit and the subtraction below
    // cannot wrap.
    if (reached_age(writer, now) || writer.written >= writer.limits.max_file_bytes) {
      if (auto refused = rotate_diagnostic_log(writer, now)) return refused;
    }
    if (!writer.open) return std::string("diagnostic log is not open");
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), writer.limits.max_file_bytes - writer.written));
    const ssize_t n = ::write(writer.file.get(), chunk.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::string("failed to write diagnostic log");
    if (n < 0) return os_error_text(errno);
    // A write may take fewer bytes than offered; only those are counted and cut off, and the loop
    // goes on with the rest.
    writer.written += static_cast<std::uint64_t>(n);
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Runs on its own thread until the queue gives no more chunks, which the reader brings about by
// ending and dropping its sender. It then reports once whether all its writes and the final sync
// succeeded.
void run_stderr_writer(DiagnosticLogWriter writer, base::Receiver<std::string> chunks, base::Sender<bool> done,
                       std::function<void()> before_chunk, platform::Clock& clock) {
  bool failed = false;
  for (;;) {
    auto chunk = chunks.recv();
    if (!chunk) break;
    if (before_chunk) before_chunk();
    // After a failure the pipe still drains, so the program's writers never find it full.
    if (failed) continue;
    if (auto refused = write_diagnostic_chunk(writer, *chunk, clock)) {
      writer.failure = std::move(*refused);
      failed = true;
    }
  }
  // Worked out before the writer is moved away below, while its file is still open.
  const bool flushed = !failed && writer.open && ::fsync(writer.file.get()) == 0;
  // The files, the lock and the folder go before the report, so that whoever waits for it may hand the folder on.
  { const DiagnosticLogWriter released = std::move(writer); }
  (void)done.try_send(flushed);
}

// Carries what standard error receives into the queue, never waiting for the writer: a slow disk loses chunks, not
// the program's time. Once told to stop it takes what the pipe already holds and ends, so a child process that
// inherited standard error cannot keep it open.
void run_stderr_reader(LogFd pipe, LogFd stop, base::Sender<std::string> chunks) {
  std::array<char, kReadChunkBytes> buffer{};
  // False only when the queue is closed. A full queue loses the chunk but counts as success, so
  // the reader goes on emptying the pipe.
  const auto offer = [&](ssize_t n) {
    return chunks.try_send(std::string(buffer.data(), static_cast<std::size_t>(n))).has_value() ||
           !chunks.is_closed();
  };
  for (;;) {
    // Waits on both without a time limit: the stop descriptor is what wakes the thread when the
    // pipe is silent.
    std::array<pollfd, 2> fds{pollfd{pipe.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      (void)::fcntl(pipe.get(), F_SETFL, O_NONBLOCK);
      // The pipe no longer blocks here, so once it is empty the read fails and the thread ends,
      // even while a child still holds a write end.
      for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !offer(n)) return;
      }
    }
    // A hang-up without data goes on to the read as well, which then returns 0 and ends the
    // thread.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !offer(n)) return;
  }
}

// A terminal, a regular file or a pipe: the lines have somewhere to go. Not a closed descriptor, the null device or
// a socket (the session journal's, under a desktop launch).
bool standard_error_usable() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) return true;
  // The null device is a character device too; isatty is what tells a terminal from it.
  return S_ISCHR(st.st_mode) && ::isatty(STDERR_FILENO) == 1;
}

// What drain_diagnostic_log needs to undo the opening. The threads own everything else.
struct OpenLog {
  // Writing to this event descriptor wakes the reader, which holds a duplicate of its own.
  LogFd stop;
  LogFd original;  // where standard error led before, if it was open
  base::Receiver<bool> done;
};

struct LogState {
  std::mutex mutex;
  // Filled by a successful opening and emptied by the drain, after which the log may be opened
  // again.
  std::optional<OpenLog> open;
};

LogState& log_state() {
  static LogState state;
  return state;
}

}  // namespace diagnostic_log

// ("/var/x", 2) gives "/var/x/nomvel.2.log", and an empty folder gives "nomvel.2.log".
std::string diagnostic_archive_path(std::string_view folder, std::uint64_t n) {
  std::string name = "nomvel." + std::to_string(n) + ".log";
  return folder.empty() ? name : std::string(folder) + "/" + name;
}

// Takes over standard error, unless it already leads somewhere useful. The order matters: hold the
// folder, take the lock, tidy the old logs, open the current one, start both threads, and replace
// the descriptor last. An error before that last step leaves standard error as it was, and the
// local owners close what was opened.
std::expected<DiagnosticLogOpening, std::string> open_diagnostic_log(const std::string& folder,
                                                                     DiagnosticLogSeams seams) {
  using namespace diagnostic_log;
  auto& state = log_state();
  const std::lock_guard guard(state.mutex);
  // Must come before the next test: once the log is open, standard error is its pipe, which would
  // count as usable.
  if (state.open) return DiagnosticLogOpening::AlreadyOpen;
  if (standard_error_usable()) return DiagnosticLogOpening::StandardErrorUsable;
  // The writer thread keeps a reference to the clock, so one passed in must outlive that thread.
  platform::Clock& clock = seams.clock != nullptr ? *seams.clock : platform::real_clock();

  auto held = hold_diagnostic_folder(folder);
  if (!held) return std::unexpected(held.error());
  DiagnosticLogWriter writer;
  writer.limits = seams.limits;
  writer.folder = std::move(*held);

  const std::string lock_path = writer.folder.file_path(kDiagnosticLogLockFile);
  writer.lock = LogFd(::openat(writer.folder.fd(), std::string(kDiagnosticLogLockFile).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!writer.lock) return std::unexpected(os_error_text(errno));
  if (auto refused = check_diagnostic_file(writer.lock.get(), lock_path)) return std::unexpected(*refused);
  // Taken before any log is pruned, cut or renamed, so two processes never rotate the same files.
  // It does not wait, and the kernel drops it if the process dies.
  if (::flock(writer.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) return std::unexpected("diagnostic log is in use by another process: " + lock_path);
    return std::unexpected(os_error_text(code));
  }
  if (::ftruncate(writer.lock.get(), 0) != 0) return std::unexpected(os_error_text(errno));

  if (auto refused = check_diagnostic_log_paths(writer.folder, writer.limits)) return std::unexpected(*refused);
  const WallTime now = clock.wall_now();
  if (auto refused = prune_diagnostic_logs(writer.folder, writer.limits, now)) return std::unexpected(*refused);
  if (auto refused = trim_oversized_diagnostic_logs(writer.folder, writer.limits)) return std::unexpected(*refused);
  auto current = open_diagnostic_log_file(writer.folder, kDiagnosticLogFile, now);
  if (!current) return std::unexpected(current.error());
  writer.file = std::move(*current);
  writer.open = true;
  struct stat st {};
  if (::fstat(writer.file.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // An earlier log is continued, so its size counts towards the limit: 90 bytes left from the last
  // run leave room for 10 under a limit of 100.
  writer.written = static_cast<std::uint64_t>(st.st_size);
  writer.created = creation_time(writer.file.get(), st);
  // A file just created may carry a time slightly later than `now`, which was read before it. Its
  // age then counts from `now`.
  if (writer.created > now || wall_time_of(st.st_mtim) > now) writer.created = now;
  if (writer.written >= writer.limits.max_file_bytes || reached_age(writer, now)) {
    if (auto refused = rotate_diagnostic_log(writer, now)) return std::unexpected(*refused);
  }

  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  LogFd read_end(ends[0]);
  LogFd write_end(ends[1]);
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);
  LogFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return std::unexpected(os_error_text(errno));
  // The reader gets a descriptor of its own, so each side can close its end without regard to the
  // other.
  LogFd reader_stop(::fcntl(stop.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader_stop) return std::unexpected(os_error_text(errno));
  // May fail, and that is no error: the drain then points standard error at the null device.
  LogFd original(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));

  auto chunks = base::make_channel<std::string>(kChunkQueue);
  // One place is enough for the single report, which the writer can leave without waiting even if
  // nobody asks for it.
  auto completion = base::make_channel<bool>(1);
  auto writer_thread = base::Thread::start(
      "nomvel-stderr-writer",
      [writer = std::move(writer), receiver = std::move(chunks.receiver), done = std::move(completion.sender),
       before = std::move(seams.before_chunk), &clock]() mutable {
        run_stderr_writer(std::move(writer), std::move(receiver), std::move(done), std::move(before), clock);
      });
  if (!writer_thread) return std::unexpected("cannot start the log writer: " + writer_thread.error().text);
  // Without a reader the writer sees its queue close and ends, letting the folder go.
  auto reader_thread = base::Thread::start(
      "nomvel-stderr-reader", [pipe = std::move(read_end), stop = std::move(reader_stop),
                               sender = std::move(chunks.sender)]() mutable {
        run_stderr_reader(std::move(pipe), std::move(stop), std::move(sender));
      });
  if (!reader_thread) return std::unexpected("cannot start the log reader: " + reader_thread.error().text);
  // From here on every write to standard error, of any thread, library or inheriting child, goes into the pipe.
  if (::dup2(write_end.get(), STDERR_FILENO) < 0) {
    // Saved before the reader is told to stop. Its end closes the queue, which in turn ends the
    // writer and frees the folder.
    const int code = errno;
    (void)::eventfd_write(stop.get(), 1);
    return std::unexpected(os_error_text(code));
  }
  state.open = OpenLog{std::move(stop), std::move(original), std::move(completion.receiver)};
  return DiagnosticLogOpening::Opened;
}

// True when no log was open, or when the writer reported a successful final sync before the
// deadline. Standard error is put back before the reader is stopped, so that later output no
// longer goes into the pipe.
bool drain_diagnostic_log(std::chrono::steady_clock::time_point deadline) {
  using namespace diagnostic_log;
  std::optional<OpenLog> open;
  {
    auto& state = log_state();
    const std::lock_guard guard(state.mutex);
    // Taken out under the mutex but waited for without it, so a slow disk does not hold up other
    // callers. A second call finds nothing open and returns true at once.
    open.swap(state.open);
  }
  if (!open) return true;
  // Standard error leads where it led before (or nowhere), which drops this process's last write end of the pipe.
  if (open->original) {
    (void)::dup2(open->original.get(), STDERR_FILENO);
  } else if (const LogFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC)); null) {
    (void)::dup2(null.get(), STDERR_FILENO);
  }
  (void)::eventfd_write(open->stop.get(), 1);
  const auto now = std::chrono::steady_clock::now();
  // With the deadline already past, the report is looked for once without waiting. No report
  // counts as not flushed.
  auto flushed = deadline <= now ? open->done.try_recv() : open->done.recv_until(deadline);
  return flushed.has_value() && *flushed;
}

// ---- The crash note ------------------------------------------------------------------------------------------------

namespace diagnostic_log {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kCrashPathBytes = 4096;
constexpr std::size_t kCrashVersionBytes = 64;
constexpr std::size_t kCrashStackFrames = 64;
constexpr std::size_t kAlternateStackBytes = 64 << 10;

// Plain arrays, filled before the handlers are installed and only read by them, so a handler needs
// neither memory nor a lock.
char crash_path[kCrashPathBytes];
char crash_version[kCrashVersionBytes];
// Decides which caller installs the hook. It says nothing about the fields being filled;
// crash_hook_ready does that.
std::atomic<bool> crash_hook_claimed{false};
std::atomic<bool> crash_hook_ready{false};
// For diagnostic_log_folder only; the handlers use crash_path.
std::string crash_folder;
std::chrono::steady_clock::time_point crash_started;

// A note built in place: the handlers may run inside a signal, where nothing may allocate.
struct CrashText {
  // Text beyond 2,048 bytes is cut off, not refused, so a long message still leaves a note.
  std::array<char, 2048> bytes{};
  std::size_t size = 0;
  void add(const char* text) {
    for (; text != nullptr && *text != '\0' && size < bytes.size(); ++text) bytes[size++] = *text;
  }
  void add_number(unsigned value) {
    char digits[12];
    std::size_t count = 0;
    // Digits come out last first and are copied back in reverse: 305 is stored as 5, 0, 3. The
    // body runs at least once, so 0 gives "0".
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && size < bytes.size()) bytes[size++] = digits[--count];
  }
};

// Gives up silently on an error: while crashing there is nobody to tell.
void write_crash_bytes(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The note's file: never through a link, and never a file of several names or anything but a regular file.
int open_crash_file() {
  const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The file is emptied only after it has passed the checks, so a refused one keeps its content.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes a heading such as "Nomvel 1.0 stopped at a.cpp:10:5: message" and the call stack to
// standard error and to the note's file. Without a place the heading says "an unknown place".
void write_crash_note(const char* message, const base::FatalFailure* place) {
  CrashText head;
  head.add("Nomvel ");
  head.add(crash_version);
  head.add(" stopped at ");
  if (place != nullptr) {
    head.add(place->file);
    head.add(":");
    head.add_number(place->line);
    head.add(":");
    head.add_number(place->column);
  } else {
    head.add("an unknown place");
  }
  head.add(": ");
  head.add(message);
  head.add("\n");
  void* frames[kCrashStackFrames];
  // The frames are raw addresses in a local array. backtrace_symbols_fd later writes their names
  // straight to the descriptor, where backtrace_symbols would allocate.
  const int count = ::backtrace(frames, static_cast<int>(kCrashStackFrames));
  const int file = open_crash_file();
  // Standard error comes first, and a file that could not be opened is passed over, so either one
  // can carry the note alone.
  for (const int fd : {STDERR_FILENO, file}) {
    if (fd < 0) continue;
    write_crash_bytes(fd, head.bytes.data(), head.size);
    ::backtrace_symbols_fd(frames, count, fd);
    write_crash_bytes(fd, "\n", 1);
  }
  if (file >= 0) ::close(file);
}

// Returns literals, so it can be used inside a handler.
const char* crash_signal_message(int signal) {
  switch (signal) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    case SIGILL: return "fatal signal SIGILL";
    case SIGABRT: return "fatal signal SIGABRT";
    default: return "fatal signal";
  }
}

void restore_default_action(int signal) {
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  (void)::sigaction(signal, &restore, nullptr);
}

void on_crash_signal(int signal) {
  // An abort raised by the program's own fatal check carries its message and place.
  const base::FatalFailure* fatal = signal == SIGABRT ? base::recorded_fatal_failure() : nullptr;
  write_crash_note(fatal != nullptr ? fatal->message : crash_signal_message(signal), fatal);
  // With the default action back, the signal is delivered again as the handler returns (a fault re-runs its
  // instruction; a raised signal is raised once more).
  restore_default_action(signal);
  (void)::raise(signal);
}

// Chooses the message by what is known: the program's recorded fatal failure first, then the text
// of the exception in flight, else the fixed text, which also stands for exceptions not derived
// from std::exception.
void on_terminate() {
  const char* message = "a non-text panic";
  const base::FatalFailure* fatal = base::recorded_fatal_failure();
  if (fatal != nullptr) {
    message = fatal->message;
  } else if (const std::exception_ptr failure = std::current_exception()) {
    try {
      // Throwing it again is the way to learn the type behind an exception_ptr; both handlers keep
      // it from leaving this function.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  write_crash_note(message, fatal);
  // The abort that ends the process is this failure's own, not a second one to note.
  restore_default_action(SIGABRT);
  std::abort();
}

}  // namespace diagnostic_log

// Only the first call does the work; a later one returns true and leaves the first folder and
// version in place. False means that the path is too long or that a signal could not be hooked.
bool install_crash_hook(const std::string& folder, std::string_view version) {
  using namespace diagnostic_log;
  if (crash_hook_claimed.exchange(true)) return true;
  const std::string path = folder + "/" + std::string(kLastCrashFile);
  // The longest path accepted is 4,095 bytes, which leaves room for the closing zero.
  if (path.size() >= kCrashPathBytes) return false;
  std::memcpy(crash_path, path.c_str(), path.size() + 1);
  // A longer version is cut to 63 bytes, again for the closing zero.
  const std::size_t shown = std::min(version.size(), kCrashVersionBytes - 1);
  std::memcpy(crash_version, version.data(), shown);
  crash_version[shown] = '\0';
  crash_folder = folder;
  crash_started = std::chrono::steady_clock::now();
  // Set after the folder and the start time are written. The release store pairs with the acquire
  // loads below, so a thread that sees true also sees both values.
  crash_hook_ready.store(true, std::memory_order_release);
  // The stack walk loads its library on first use: done now, never inside the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  // A stack of its own, so that a stack overflow can still be written down.
  static std::array<char, kAlternateStackBytes> alternate{};
  stack_t stack{};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  (void)::sigaltstack(&stack, nullptr);
  std::set_terminate(on_terminate);
  bool installed = true;
  for (const int signal : kCrashSignals) {
    struct sigaction action {};
    action.sa_handler = on_crash_signal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK selects the alternate stack set above. SA_RESETHAND puts the default action back
    // as the handler starts, so a second signal of the same kind ends the process instead of
    // running the handler again.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    // The call stands before the `&&`, so the remaining signals are still hooked after one has
    // failed.
    installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
  }
  return installed;
}

std::optional<std::string> diagnostic_log_folder() {
  using namespace diagnostic_log;
  // Until the hook is ready the string may still be being written, so it is not touched.
  if (!crash_hook_ready.load(std::memory_order_acquire)) return std::nullopt;
  return crash_folder;
}

std::optional<std::chrono::steady_clock::time_point> diagnostic_start_time() {
  using namespace diagnostic_log;
  if (!crash_hook_ready.load(std::memory_order_acquire)) return std::nullopt;
  return crash_started;
}

// False without calling the opener when no crash hook has recorded a folder; otherwise the
// opener's own answer.
bool open_diagnostic_folder(platform::DesktopOpener& opener) {
  const auto folder = diagnostic_log_folder();
  return folder && opener.open(*folder);
}

}  // namespace nomvel::desktop
