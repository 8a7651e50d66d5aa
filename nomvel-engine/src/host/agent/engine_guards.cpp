#include "nomvel/engine/engine_guards.hpp"

#include "nomvel/core/work/check.hpp"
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

}  // namespace nomvel::engine
