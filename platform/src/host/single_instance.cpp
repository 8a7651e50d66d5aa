/*
 * Lets one process per folder be the running instance, decided by an flock on a lock file, and
 * carries later launches to it over a Unix socket. A caller prepares the private folder and passes
 * it to acquire, which yields a guard for the winner or hands the message over for a loser. The
 * winner then calls take_ready from its event loop: connections wait in pending_ until the peer
 * closes its end, and their bytes are then decoded. The descriptors and deadlines of pending_ tell
 * that loop when to call again.
 */
#include "nomvel/platform/host/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "launch_hand_over.hpp"

namespace nomvel::platform::host {

using launch::hand_over;
using launch::kLockName;
using launch::kSocketName;
using launch::os_error;
using launch::socket_address;

namespace {

// How long a connection may take to send its launch.
constexpr int kReadTimeoutMs = 1'000;

}  // namespace

std::expected<std::string, std::string> single_instance_folder(std::string_view runtime_folder,
                                                               std::string_view identifier) {
  // The empty test comes first because front() on an empty view is undefined. A relative folder
  // would depend on each launch's current directory, so two launches could end up with different
  // locks.
  if (runtime_folder.empty() || runtime_folder.front() != '/')
    return std::unexpected("single instance: the runtime folder is not absolute");
  const std::string folder = single_instance_folder_path(runtime_folder, identifier);
  // An existing entry passes at this point, whatever its type, owner or mode; the check below
  // judges it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("single instance: creating " + folder, errno));
  struct stat status{};
  // lstat describes the entry itself, so a symbolic link is judged as a link and not by its
  // target.
  if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(os_error("single instance: " + folder, errno));
  if (!launch::is_private_folder(status))
    return std::unexpected("single instance: " + folder + " is not a private folder of this user");
  return folder;
}

SingleInstanceGuard::SingleInstanceGuard(File lock, File listener, std::string socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

// Members are destroyed after this body, so lock_ is still held during the unlink. Unlinking after
// its release could delete the socket a new instance had just bound.
SingleInstanceGuard::~SingleInstanceGuard() {
  // The socket goes first: a launch that then finds the lock free becomes the running instance itself.
  listener_.close();
  ::unlink(socket_path_.c_str());
}

// Has three outcomes: a guard when this process is the instance, a null pointer when the launch
// was handed over, and an error otherwise. Callers must test the pointer as well as the expected.
std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> SingleInstanceGuard::acquire(
    std::string_view folder, const LaunchMessage& own) {
  const std::string base = std::string(folder) + "/";
  const std::string lock_path = base + std::string(kLockName);
  const std::string socket_path = base + std::string(kSocketName);
  // An flock belongs to the open file description, so without O_CLOEXEC a program started from
  // here could keep the lock after this process ended.
  File lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.is_open()) return std::unexpected(os_error("single instance: " + lock_path, errno));
  if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(os_error("single instance: locking " + lock_path, errno));
    if (auto handed = hand_over(socket_path, own); !handed) return std::unexpected(handed.error());
    return std::unique_ptr<SingleInstanceGuard>();
  }
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected("single instance: the socket path is too long");
  // A socket left by an instance that ended without removing it: the lock proves nobody listens on it.
  ::unlink(socket_path.c_str());
  // The listener is non-blocking so that the accept loop in take_ready ends when no connection is
  // waiting.
  File listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.is_open()) return std::unexpected(os_error("single instance: socket", errno));
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return std::unexpected(os_error("single instance: binding " + socket_path, errno));
  if (::listen(listener.fd(), 16) != 0) return std::unexpected(os_error("single instance: listening", errno));
  return std::unique_ptr<SingleInstanceGuard>(
      new SingleInstanceGuard(std::move(lock), std::move(listener), socket_path));
}

std::vector<LaunchMessage> SingleInstanceGuard::take_ready(std::chrono::steady_clock::time_point now) {
  // Reading on the UI thread never waits for a peer: a launch that sends slowly, or not at all, holds a slot for
  // its second and nothing else.
  for (;;) {
    File peer(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.is_open()) {
      // An aborted connection concerns that one peer, so the next is tried; other errors, such as
      // EAGAIN on an empty queue, end the accepting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(peer.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid() || pending_.size() >= kMaxPendingLaunches) {
      continue;
    }
    pending_.push_back(PendingLaunch{std::move(peer), {}, now + std::chrono::milliseconds(kReadTimeoutMs)});
  }
  std::vector<LaunchMessage> ready;
  std::erase_if(pending_, [&](PendingLaunch& launch) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(launch.peer.fd(), buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      // With nothing to read, the launch keeps its partial bytes until give_up. Accepted at 5,000
      // ms, it is dropped by a call from 6,000 ms on, but data or an end already waiting is still
      // read first.
      if (n < 0) return (errno != EAGAIN && errno != EWOULDBLOCK) || now >= launch.give_up;
      if (n == 0) {
        // The peer's end of stream marks the message as complete; bytes that do not decode are
        // dropped without a report.
        if (auto message = decode_launch_message(launch.wire)) ready.push_back(std::move(*message));
        return true;
      }
      launch.wire.append(buffer, static_cast<std::size_t>(n));
      // Tested after the append, so wire can exceed the limit by at most one buffer before the
      // launch is dropped.
      if (launch.wire.size() > kLaunchMessageMaxBytes) return true;
    }
  });
  return ready;
}

// The descriptors stay owned by pending_, and take_ready may close them, so fetch the list anew
// after each call to it.
std::vector<int> SingleInstanceGuard::pending_fds() const {
  std::vector<int> fds;
  for (const auto& launch : pending_) fds.push_back(launch.peer.fd());
  return fds;
}

// Empty when nothing is pending. Deadlines are enforced inside take_ready, so the caller has to
// wake for this time even if no descriptor becomes readable.
std::optional<std::chrono::steady_clock::time_point> SingleInstanceGuard::next_give_up() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& launch : pending_) {
    if (!earliest || launch.give_up < *earliest) earliest = launch.give_up;
  }
  return earliest;
}

}  // namespace nomvel::platform::host
