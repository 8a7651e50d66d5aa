/*
 * Reads PDF text through a separate helper process, so that the parsing happens outside this one.
 * The exchange over one socket has a fixed order: a 64-bit size and the document go out, a status
 * byte and a 32-bit page count come back, then each page is asked for by its 32-bit index and
 * answered with a flag byte, a 32-bit size and the text. One deadline, set when the helper starts,
 * covers the whole exchange. A failed step ends the helper.
 */
#include "nomvel/app/work_context/pdf_text_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/process_job.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace nomvel::app::work_context {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

enum class OpenStatus : std::uint8_t { Opened = 0, Unreadable = 1, Encrypted = 2 };

int poll_timeout(Deadline deadline) {
  // Rounded up, so that 0.3 ms left waits 1 ms; rounding down would give 0, which wait_for takes
  // as the deadline having passed. The cap at 60000 ms keeps the value within int, and wait_for
  // loops for longer waits.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
}

bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int timeout = poll_timeout(deadline);
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // Also reached on a hang-up or a socket error: the send or recv that follows meets it and
    // reports the failure.
    if (ready > 0) return true;
    if (timeout == 0) return false;
  }
}

bool send_all(int fd, const void* data, std::size_t size, Deadline deadline) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_DONTWAIT keeps the call from blocking past the deadline, with wait_for doing the waiting
    // instead. MSG_NOSIGNAL turns a helper that is gone into an error return; without it SIGPIPE
    // could end this process.
    const ssize_t put = ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      at += put;
      size -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool recv_all(int fd, void* data, std::size_t size, Deadline deadline) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, at, size, MSG_DONTWAIT);
    if (got > 0) {
      at += got;
      size -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
    } else {
      return false;  // the helper closed its end or died
    }
  }
  return true;
}

// Copies raw bytes into the value, so T must be trivially copyable and have the same width and
// byte order in the helper.
template <typename T>
bool recv_value(int fd, T& value, Deadline deadline) {
  return recv_all(fd, &value, sizeof value, deadline);
}

// The helper and our end of its socket: ending it always kills and reaps, whatever the helper was doing.
class HelperProcess {
 public:
  HelperProcess(pid_t child, int fd, Deadline deadline) : child_(child), fd_(fd), deadline_(deadline) {}
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() { end(); }

  int fd() const { return fd_; }
  Deadline deadline() const { return deadline_; }
  bool running() const { return child_ > 0; }

  // Can be called again without effect: both members are reset to -1, which matters because a
  // reaped process id may be given to another process.
  void end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

 private:
  pid_t child_;
  int fd_;
  Deadline deadline_;
};

// Gives the helper one socket end as both its input and its output, an empty environment and no
// other descriptor of this process. Returns null when the start or a limit fails.
std::unique_ptr<HelperProcess> start_helper(const PdfTextHelper& helper) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  platform::spawn_in_fresh_session(attributes);
  std::vector<char*> argv{const_cast<char*>(helper.path.c_str()), nullptr};
  char* environment[] = {nullptr};
  pid_t child = 0;
  const int error = ::posix_spawn(&child, helper.path.c_str(), &actions, &attributes, argv.data(), environment);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // The child's end is closed in this process by now; were it still open, the helper's death would
  // not show up as end of stream in recv_all.
  if (error != 0) {
    ::close(ends[0]);
    return nullptr;
  }
  // From here the object owns the child and the socket, so the early return below also kills the
  // helper.
  auto process = std::make_unique<HelperProcess>(child, ends[0], std::chrono::steady_clock::now() + helper.deadline);
  // The helper reads nothing of the document before it is sent, so capping it here, after the start, still caps
  // every byte of parsing; the hard processor limit is one second past the soft one's SIGXCPU.
  const rlimit memory{helper.address_space, helper.address_space};
  const rlimit processor{helper.cpu_seconds, helper.cpu_seconds + 1};
  const rlimit no_core{0, 0};
  if (::prlimit(child, RLIMIT_AS, &memory, nullptr) != 0 || ::prlimit(child, RLIMIT_CPU, &processor, nullptr) != 0 ||
      ::prlimit(child, RLIMIT_CORE, &no_core, nullptr) != 0) {
    return nullptr;
  }
  return process;
}

class HelperPages final : public PdfPages {
 public:
  HelperPages(std::unique_ptr<HelperProcess> process, std::size_t count)
      : process_(std::move(process)), count_(count) {}

  std::size_t page_count() const override { return count_; }

  // After a failure the helper is gone, so later calls return nullopt at once. An index at or past
  // the count ends it too.
  std::optional<std::string> page_text(std::size_t index) override {
    auto text = ask(index);
    // One wrong answer and nothing more the helper says can be trusted.
    if (!text) process_->end();
    return text;
  }

 private:
  std::optional<std::string> ask(std::size_t index) {
    if (!process_->running() || index >= count_) return std::nullopt;
    const int fd = process_->fd();
    const auto deadline = process_->deadline();
    const auto number = static_cast<std::uint32_t>(index);
    std::uint8_t readable = 0;
    std::uint32_t size = 0;
    // The size is checked before the string is allocated, so the helper cannot make this process
    // reserve more than kPdfReaderLimit bytes for a page.
    if (!send_all(fd, &number, sizeof number, deadline) || !recv_value(fd, readable, deadline) ||
        !recv_value(fd, size, deadline) || readable > 1 || size > kPdfReaderLimit) {
      return std::nullopt;
    }
    std::string text(size, '\0');
    if (!recv_all(fd, text.data(), text.size(), deadline) || readable == 0 || !core::utf8::is_valid(text)) {
      return std::nullopt;
    }
    return text;
  }

  std::unique_ptr<HelperProcess> process_;
  std::size_t count_;
};

}  // namespace

std::string pdf_text_helper_path() {
  return platform::sandbox::helper_executable_path("nomvel-pdf-text", NOMVEL_PDF_TEXT_BUILT_AT);
}

PdfTextHelper default_pdf_text_helper() { return PdfTextHelper{.path = pdf_text_helper_path()}; }

std::unique_ptr<PdfPages> open_pdf_pages(std::string_view bytes, const PdfTextHelper& helper) {
  auto process = start_helper(helper);
  if (!process) return nullptr;
  const int fd = process->fd();
  const auto deadline = process->deadline();
  const std::uint64_t size = bytes.size();
  std::uint8_t status = 0;
  // Each early return destroys process, which kills the helper. Any status but Opened, encrypted
  // documents included, gives null.
  if (!send_all(fd, &size, sizeof size, deadline) || !send_all(fd, bytes.data(), bytes.size(), deadline) ||
      !recv_value(fd, status, deadline) || status != static_cast<std::uint8_t>(OpenStatus::Opened)) {
    return nullptr;
  }
  std::uint32_t count = 0;
  if (!recv_value(fd, count, deadline)) return nullptr;
  return std::make_unique<HelperPages>(std::move(process), count);
}

std::string render_pdf_file_text(const AttachedFile& file, std::string_view bytes, const ExtractionClock& clock,
                                 const PdfTextHelper& helper) {
  const auto pages = open_pdf_pages(bytes, helper);
  // Without an open document there is no page count, hence the short header.
  if (!pages) return render_unopened_file_text(file);
  return render_pdf_pages_text(file, *pages, clock);
}

}  // namespace nomvel::app::work_context
