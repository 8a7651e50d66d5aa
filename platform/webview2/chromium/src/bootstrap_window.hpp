#pragma once
// A bootstrap page's own window: the browser maps it as an ordinary top-level window, and left there it stands on the
// screen and in the window list, and over every view it overlaps — the browser reckons a view under another of its
// windows occluded, so that view's page turns "hidden" and never paints. Once the window has appeared, it is
// withdrawn: off the screen, out of the window manager's hands. The page itself keeps running and opening views.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

// A title no other window has: 64 random bits, so that no page's window can take it first.
std::string bootstrap_window_token();

// The bootstrap page at `url` titled `token` by its own document, where the page is an HTML text of the address
// ("data:text/html,..."; the first title element names the document); any other address as it is. A title the page
// sets once its window is up reaches the window only with the browser's next batch of window updates, about 200 ms
// later, and the views of the profile wait for the withdrawal; a title the document is parsed with is there within a
// frame of the window's first.
std::string titled_bootstrap_url(std::string_view url, std::string_view token);

// Titles the bootstrap page on `session` with `token` (a title no other window has; a page opened at
// titled_bootstrap_url already has it), finds the browser's window of that title and withdraws it; then `done` runs,
// on the loop. Gives up after some seconds and runs `done` all the
// same: the views work without it, only hidden while the bootstrap window covers them. Nothing runs once `owner` has
// gone.
void withdraw_bootstrap_window(UiLoop& loop, cdp::Connection& connection, win32::X11Display* display, pid_t browser_pid,
                               std::string session, std::string token, std::weak_ptr<const void> owner,
                               std::function<void()> done);

}  // namespace nomvel::platform::webview2::chromium
