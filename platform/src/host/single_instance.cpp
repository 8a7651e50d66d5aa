#include "nomvel/platform/host/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nomvel::platform::host {

namespace {

constexpr std::string_view kLockName = "instance.lock";
constexpr std::string_view kSocketName = "instance.sock";
// How long a later launch keeps trying to reach an instance that holds the lock but is not listening yet.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kReadTimeoutMs = 1'000;

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::optional<std::uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return value;
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> hand_over(const std::string& socket_path, const LaunchMessage& own) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected("single instance: the socket path is too long");
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    File socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) return std::unexpected(os_error("single instance: socket", errno));
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      // The socket keeps what was written for the running instance to read after this launch has ended.
      if (!write_whole(socket.fd(), encode_launch_message(own)))
        return std::unexpected(os_error("single instance: handing over the launch", errno));
      return {};
    }
    const int error = errno;
    // The running instance holds the lock before it binds: it may not be listening yet.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(os_error("single instance: connecting to the running instance", error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string encode_launch_message(const LaunchMessage& message) {
  const bool has_startup_id = is_valid_startup_id(message.startup_id);
  const std::size_t budget = kLaunchMessageMaxBytes - (has_startup_id ? 4 + message.startup_id.size() : 0);
  std::string texts;
  std::uint32_t count = 0;
  const auto add = [&](std::string_view text) {
    if (4 + texts.size() + 4 + text.size() > budget) return false;
    put_u32(texts, static_cast<std::uint32_t>(text.size()));
    texts.append(text);
    ++count;
    return true;
  };
  if (!add(message.working_folder)) return {};
  for (const auto& argument : message.arguments) {
    if (count - 1 == kLaunchMessageMaxArguments || !add(argument)) break;
  }
  std::string out;
  put_u32(out, count);
  out.append(texts);
  if (has_startup_id) {
    put_u32(out, static_cast<std::uint32_t>(message.startup_id.size()));
    out.append(message.startup_id);
  }
  return out;
}

std::optional<LaunchMessage> decode_launch_message(std::string_view wire) {
  if (wire.size() > kLaunchMessageMaxBytes) return std::nullopt;
  const auto count = take_u32(wire);
  if (!count || *count == 0 || *count > kLaunchMessageMaxArguments + 1) return std::nullopt;
  LaunchMessage message;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto length = take_u32(wire);
    if (!length || *length > wire.size()) return std::nullopt;
    std::string text(wire.substr(0, *length));
    wire.remove_prefix(*length);
    if (i == 0) {
      message.working_folder = std::move(text);
    } else {
      message.arguments.push_back(std::move(text));
    }
  }
  if (wire.empty()) return message;
  const auto length = take_u32(wire);
  if (!length || *length != wire.size() || !is_valid_startup_id(wire)) return std::nullopt;
  message.startup_id = std::string(wire);
  return message;
}

bool is_valid_startup_id(std::string_view id) {
  if (id.empty() || id.size() > kStartupIdMaxBytes) return false;
  return std::ranges::all_of(id, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string launch_startup_id(std::optional<std::string_view> desktop_startup_id,
                              std::optional<std::string_view> activation_token) {
  for (const auto& id : {desktop_startup_id, activation_token}) {
    if (id && is_valid_startup_id(*id)) return std::string(*id);
  }
  return {};
}

std::uint32_t startup_id_timestamp(std::string_view id) {
  constexpr std::string_view kTime = "_TIME";
  const auto at = id.rfind(kTime);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = id.substr(at + kTime.size());
  std::uint32_t time = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  // The whole suffix: no sign, no trailing text, nothing past 32 bits.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return 0;
  }
  return time;
}

std::string startup_remove_message(std::string_view id) {
  std::string message = "remove: ID=\"";
  for (const char c : id) {
    if (c == '"' || c == '\\') message.push_back('\\');
    message.push_back(c);
  }
  message.push_back('"');
  return message;
}

std::string default_runtime_folder(std::string_view) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return "/tmp";
}

std::expected<std::string, std::string> single_instance_folder(std::string_view runtime_folder,
                                                               std::string_view identifier) {
  std::string folder(runtime_folder);
  if (folder.empty() || folder.front() != '/') return std::unexpected("single instance: the runtime folder is not absolute");
  if (folder.back() != '/') folder.push_back('/');
  folder.append(identifier);
  // Under a shared folder the user id keeps users apart.
  if (runtime_folder == "/tmp") folder += "-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("single instance: creating " + folder, errno));
  struct stat status{};
  if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(os_error("single instance: " + folder, errno));
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 0077) != 0)
    return std::unexpected("single instance: " + folder + " is not a private folder of this user");
  return folder;
}

SingleInstanceGuard::SingleInstanceGuard(File lock, File listener, std::string socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  // The socket goes first: a launch that then finds the lock free becomes the running instance itself.
  listener_.close();
  ::unlink(socket_path_.c_str());
}

std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> SingleInstanceGuard::acquire(
    std::string_view folder, const LaunchMessage& own) {
  const std::string base = std::string(folder) + "/";
  const std::string lock_path = base + std::string(kLockName);
  const std::string socket_path = base + std::string(kSocketName);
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
      if (n < 0) return (errno != EAGAIN && errno != EWOULDBLOCK) || now >= launch.give_up;
      if (n == 0) {
        if (auto message = decode_launch_message(launch.wire)) ready.push_back(std::move(*message));
        return true;
      }
      launch.wire.append(buffer, static_cast<std::size_t>(n));
      if (launch.wire.size() > kLaunchMessageMaxBytes) return true;
    }
  });
  return ready;
}

std::vector<int> SingleInstanceGuard::pending_fds() const {
  std::vector<int> fds;
  for (const auto& launch : pending_) fds.push_back(launch.peer.fd());
  return fds;
}

std::optional<std::chrono::steady_clock::time_point> SingleInstanceGuard::next_give_up() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& launch : pending_) {
    if (!earliest || launch.give_up < *earliest) earliest = launch.give_up;
  }
  return earliest;
}

}  // namespace nomvel::platform::host
