/*
 * Applies a background colour in three places: the browser's page override, the X11 container
 * window and a newly created controller.
 */
#include "view_background.hpp"

#include <nlohmann/json.hpp>

#include <utility>

// Last: Xlib defines common words as macros.
#include <X11/Xlib.h>

namespace nomvel::platform::webview2::chromium {

std::string background_override_params(Color color) {
  // The colour's own alpha is not used; "a" is fixed at 1.
  return nlohmann::json{{"color", {{"r", color.R}, {"g", color.G}, {"b", color.B}, {"a", 1}}}}.dump();
}

void paint_container_background(win32::X11Display* display, HWND container, Color color) {
  if (display == nullptr || container == win32::kNoWindow) return;
  auto* dpy = static_cast<::Display*>(display->native());
  const int screen = DefaultScreen(dpy);
  XColor shade{};
  // Xlib's colour components are 16 bits wide.
  shade.red = static_cast<unsigned short>(color.R * 257);
  shade.green = static_cast<unsigned short>(color.G * 257);
  shade.blue = static_cast<unsigned short>(color.B * 257);
  shade.flags = DoRed | DoGreen | DoBlue;
  // Without a colour cell the window keeps its previous background.
  if (XAllocColor(dpy, DefaultColormap(dpy, screen), &shade) == 0) return;
  const auto window = static_cast<::Window>(container);
  XSetWindowBackground(dpy, window, shade.pixel);
  // Setting the background alone does not repaint; clearing does, and the flush sends both
  // requests now.
  XClearWindow(dpy, window);
  XFlush(dpy);
}

CreateControllerCompleted with_default_background(Color color, CreateControllerCompleted completed) {
  return [color, completed = std::move(completed)](Hr hr, std::shared_ptr<Controller> controller) mutable {
    if (hr.succeeded() && controller) {
      // The result is dropped, so a colour that cannot be set does not fail the creation.
      if (const auto group = controller->as_Controller2(); group) (void)(*group)->put_DefaultBackgroundColor(color);
    }
    completed(hr, std::move(controller));
  };
}

}  // namespace nomvel::platform::webview2::chromium
