#include "nomvel/engine/engine_guards.hpp"

#include <algorithm>

#include "nomvel/base/fatal.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace nomvel::engine {

namespace w32 = platform::win32;

std::string engine_sha256_hex(std::string_view bytes) { return core::work::sha256_hex(bytes); }

std::optional<w32::HWND> find_webview_host_child(w32::WindowSystem& windows, std::span<const w32::HWND> children) {
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    std::u16string name;
    if (windows.GetClassNameW(*it, name) == w32::FALSE) name.clear();
    // What the buffer holds: the name cut before the unit its NUL takes.
    if (name.size() >= kClassNameBufferUnits) name.resize(kClassNameBufferUnits - 1);
    if (name == webview_host::kContainerWindowClass) return *it;
  }
  return std::nullopt;
}

void release_content_pause(ContentPauseGuard& guard) {
  if (guard.paused) guard.paused->store(false);
  const auto owner = guard.owner.lock();
  if (!owner) return;
  auto active = owner->active.try_borrow_mut();
  if (!active) {
    constexpr std::string_view kBorrowed =
        "engine: a content pause was released while its owner's guard list was borrowed";
    base::write_log_line(kBorrowed);
    base::fail_fatally(kBorrowed);
  }
  std::erase(*active, &guard);
}

namespace {

// The directory `path` names, held open, when it is exact and the descriptor is still the directory the path names
// once the check is over (a rename meanwhile is caught).
std::optional<platform::File> open_exact_directory(platform::FileSystem& fs, const std::string& path) {
  auto held = fs.open_directory(path);
  if (!held || !canonical_udf_path(fs, path)) return std::nullopt;
  const auto named = fs.status_no_follow(path);
  const auto open = held->status();
  if (!named || !open || named->device != open->device || named->inode != open->inode) return std::nullopt;
  return std::move(*held);
}

}  // namespace

std::vector<platform::File> open_exact_directories(platform::FileSystem& fs, std::span<const std::string> paths,
                                                   bool& failed) {
  std::vector<platform::File> opened;
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    auto held = open_exact_directory(fs, *path);
    if (!held) {
      failed = true;
      break;
    }
    opened.push_back(std::move(*held));
  }
  return opened;
}

}  // namespace nomvel::engine
