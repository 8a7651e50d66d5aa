// The part of the single-instance guard that a launch needs before the program is loaded: the wire form of a launch,
// the startup ID and the hand-over to a running instance. It uses nothing but the C and C++ runtimes, so that the
// program's launcher can be built from it alone.

#include "launch_hand_over.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nomvel::platform::host {

namespace launch {

namespace {

// How long a later launch keeps trying to reach an instance that holds the lock but is not listening yet.
constexpr auto kConnectPatience = std::chrono::seconds(5);

// The launcher has no file wrapper of the platform's: a descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool is_private_folder(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0077) == 0;
}

bool is_private_folder(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && is_private_folder(status);
}

std::expected<void, std::string> hand_over(const std::string& socket_path, const LaunchMessage& own) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected("single instance: the socket path is too long");
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::unexpected(os_error("single instance: socket", errno));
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

}  // namespace launch

namespace {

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

std::string single_instance_folder_path(std::string_view runtime_folder, std::string_view identifier) {
  std::string folder(runtime_folder);
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  folder.append(identifier);
  // Under a shared folder the user id keeps users apart.
  if (runtime_folder == "/tmp") folder += "-" + std::to_string(::getuid());
  return folder;
}

bool hand_over_to_running_instance(std::string_view runtime_folder, std::string_view identifier,
                                   const LaunchMessage& own) {
  if (runtime_folder.empty() || runtime_folder.front() != '/') return false;
  const std::string folder = single_instance_folder_path(runtime_folder, identifier);
  if (!launch::is_private_folder(folder)) return false;
  const launch::Descriptor lock(
      ::open((folder + "/" + std::string(launch::kLockName)).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (lock.fd() < 0) return false;
  // Free: no instance runs. The lock goes with the descriptor, before the program that takes it for good starts.
  if (::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return false;
  return launch::hand_over(folder + "/" + std::string(launch::kSocketName), own).has_value();
}

}  // namespace nomvel::platform::host
