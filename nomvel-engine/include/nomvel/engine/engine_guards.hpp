#pragma once
// Small pieces of the engine's UI-thread code that several modules call: the hexadecimal SHA-256 text content styles
// and engine tasks key by, the lookup of the web-view host's container among a window's children, the release of a
// content-pause guard, and the exact opening of a list of directories.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/borrow_cell.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::engine {

// A window's class name is read into a buffer of this many UTF-16 units, its last one the terminating NUL.
inline constexpr std::size_t kClassNameBufferUnits = 32;

// The SHA-256 digest of the bytes (FIPS 180-4) as 64 lower-case hexadecimal digits.
std::string engine_sha256_hex(std::string_view bytes);

// The last window of `children` whose class is the web-view host's container class; a class name is compared by the
// units its 32-unit buffer holds (a failed read is an empty name). Walking from the end, the first match is answered,
// so a caller continuing with the windows before it finds the next one.
std::optional<platform::win32::HWND> find_webview_host_child(platform::win32::WindowSystem& windows,
                                                             std::span<const platform::win32::HWND> children);

struct ContentPauseGuard;
// What pauses a view's content: the guards active on it, each listed once by identity.
struct ContentPauseOwner {
  base::BorrowCell<std::vector<const ContentPauseGuard*>> active;
};
// One pause of an owner's content: the flag its readers share, and the owner, which may be gone before the guard.
struct ContentPauseGuard {
  std::shared_ptr<std::atomic<bool>> paused;
  std::weak_ptr<ContentPauseOwner> owner;
};

// Clears the guard's paused flag and, while its owner exists, takes this guard (and no other) off the owner's active
// list under the list's exclusive borrow. An owner that is gone leaves only the flag to clear. A list already
// borrowed would keep a guard that no longer exists: that stops the program.
void release_content_pause(ContentPauseGuard& guard);

// Opens the directories of `paths` from the last to the first, each one exact (the rule of a user-data folder: an
// absolute path of ordinary components, a directory reached through no link whose canonical spelling is the path
// itself) and held by its descriptor, whose identity is the one the path names after the check. The walk stops at the
// first directory that does not open and sets `failed`; the descriptors opened before it are answered, in walk order.
std::vector<platform::File> open_exact_directories(platform::FileSystem& fs, std::span<const std::string> paths,
                                                   bool& failed);

}  // namespace nomvel::engine
