#pragma once
// Small pieces of the engine's UI-thread code that several modules call: the hexadecimal SHA-256 text content styles
// and engine tasks key by, and the lookup of the web-view host's container among a window's children.

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace nomvel::engine
