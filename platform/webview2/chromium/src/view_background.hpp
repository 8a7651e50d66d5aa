#pragma once
// The colour behind a view's page (DefaultBackgroundColor): the browser paints it wherever the page itself paints
// nothing, and the container shows it where the page has not painted yet (before the first frame, while resizing).
// An adopted window cannot be see-through: a colour with alpha 0 shows opaque in its own red, green and blue.

#include <string>

#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

// Emulation.setDefaultBackgroundColorOverride's parameters for `color`: its red, green and blue, opaque.
std::string background_override_params(Color color);
// The container's background pixel in `color`, shown at once.
void paint_container_background(win32::X11Display* display, HWND container, Color color);
// The completion of a creation with a background colour in its options: the colour is put on the new view before
// the caller hears of it.
CreateControllerCompleted with_default_background(Color color, CreateControllerCompleted completed);

}  // namespace nomvel::platform::webview2::chromium
