#pragma once
// One running instance per user: the first launch holds an exclusive lock on a file in a folder of the user's own
// (0700) and listens on a local socket beside it; a later launch that finds the lock taken connects to that socket,
// hands over its arguments and working folder, and ends. The running instance takes a connection only from a peer of
// its own user id (checked with SO_PEERCRED) and reads at most a bounded message from it. The later launch also hands
// over the startup-notification ID its launcher gave it, so that the running instance can raise its window with the
// time of the person's act and tell the launcher that the launch is done.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform::host {

struct LaunchMessage {
  std::vector<std::string> arguments;
  std::string working_folder;
  // Empty when the launch was given none (or none that is_valid_startup_id admits).
  std::string startup_id = {};
  friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// Bounds of a handed-over launch: more arguments than this are cut off by the sender; a longer message is refused.
inline constexpr std::size_t kLaunchMessageMaxArguments = 256;
inline constexpr std::size_t kLaunchMessageMaxBytes = 65'536;

// The wire form: the working folder, then each argument, each as a 4-byte little-endian length and its bytes,
// after a 4-byte count of the texts; a startup ID follows the texts as one more length and its bytes, and is absent
// when there is none (the form of launches that never carried one). Arguments past the bound are left out; so are
// those that would overflow the byte bound, which keeps room for the startup ID.
std::string encode_launch_message(const LaunchMessage& message);
// Nothing for a malformed or oversized text, or one whose startup ID is not a valid one.
std::optional<LaunchMessage> decode_launch_message(std::string_view wire);

// ---- Startup notification ------------------------------------------------------------------------------------------

inline constexpr std::size_t kStartupIdMaxBytes = 512;
// 1 to kStartupIdMaxBytes bytes of printable ASCII (space included).
bool is_valid_startup_id(std::string_view id);
// The launch's startup ID: $DESKTOP_STARTUP_ID, else $XDG_ACTIVATION_TOKEN; the first of them that is valid, or
// empty. Each is the variable's value, or none when it is unset.
std::string launch_startup_id(std::optional<std::string_view> desktop_startup_id,
                              std::optional<std::string_view> activation_token);
// The X server time of the act that started the launch, from the ID's last "_TIME<decimal>" suffix; 0 (the
// server's "current time") when the ID carries none, or one that is no 32-bit time.
std::uint32_t startup_id_timestamp(std::string_view id);
// The startup-notification text that ends the launch's notice: `remove: ID="<id>"`, with `"` and `\` escaped.
std::string startup_remove_message(std::string_view id);

// The folder of the lock and the socket: <runtime>/<identifier>, created 0700; an existing one must be a directory
// (not a link) of this user with no access for others.
std::expected<std::string, std::string> single_instance_folder(std::string_view runtime_folder,
                                                               std::string_view identifier);
// $XDG_RUNTIME_DIR when it is set and absolute; otherwise /tmp (the folder above then carries the user id).
std::string default_runtime_folder(std::string_view identifier);
// The name of that folder, with nothing made or checked.
std::string single_instance_folder_path(std::string_view runtime_folder, std::string_view identifier);

// For a launch that has loaded nothing yet: when an instance holds the lock in this user's private folder, the launch
// is handed to it as a later launch's guard would hand it, and the answer is true. False, with nothing made, when
// there is no such folder or lock, the lock is free or the hand-over failed: the launch then starts the program,
// whose guard decides again and reports what it finds.
bool hand_over_to_running_instance(std::string_view runtime_folder, std::string_view identifier,
                                   const LaunchMessage& own);

class SingleInstanceGuard {
 public:
  // The lock is taken: this is the running instance, now listening. Or another instance holds it: the message was
  // handed over (answered as nothing). Errors carry the system's text and "(os error N)".
  static std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> acquire(std::string_view folder,
                                                                                  const LaunchMessage& own);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // The listening socket, for the loop to watch (non-blocking).
  int listen_fd() const { return listener_.fd(); }
  // Never blocks: takes every waiting connection of this user and reads what each connection has sent so far. The
  // launches that arrived whole, oldest connection first. A connection still sending waits for a later call; it is
  // dropped once a second has passed since it was taken, or when its message is malformed or oversized. A peer of
  // another user is closed unheard, as is a connection beyond the kMaxPendingLaunches that may wait at once.
  std::vector<LaunchMessage> take_ready(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The connections still sending, for the loop to watch, and the earliest moment one of them runs out of time.
  std::vector<int> pending_fds() const;
  std::optional<std::chrono::steady_clock::time_point> next_give_up() const;

  static constexpr std::size_t kMaxPendingLaunches = 16;

 private:
  struct PendingLaunch {
    File peer;
    std::string wire;
    std::chrono::steady_clock::time_point give_up;
  };
  SingleInstanceGuard(File lock, File listener, std::string socket_path);
  File lock_;
  File listener_;
  std::string socket_path_;
  std::vector<PendingLaunch> pending_;
};

}  // namespace nomvel::platform::host
