/*
 * Draws a message box straight with Xlib and, for the dialog service, runs each box on a thread of
 * its own. show_message_box opens its own display connection, wraps the text, lays out the buttons
 * and then handles X events until one of them closes the box. The layout comes before the window
 * is created, because the height depends on how many lines the text wraps into. The service hands
 * the answer to the completion and keeps the thread handles in a list guarded by a mutex.
 */
#include "message_box.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"

namespace nomvel::desktop {

namespace {

constexpr int kBoxWidth = 520;
constexpr int kMargin = 16;
constexpr int kButtonHeight = 28;
constexpr int kButtonGap = 8;
constexpr std::size_t kMaxLines = 60;

// Label and answer are set when the button is added; the geometry is filled in later, once the box
// height is known. Positions are relative to the window, and the height is kButtonHeight for every
// button.
struct Button {
  std::string label;
  host::DialogAnswer answer;
  int x = 0, y = 0, width = 0;
};

// Breaks the message into lines that fit the box, keeping its own line breaks.
std::vector<std::string> wrapped(XFontStruct* font, std::string_view text, int width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The test is <= so that text ending in a line break still yields its last, empty line: "a\n"
  // gives "a" and "". Empty text gives one empty line.
  while (start <= text.size() && lines.size() < kMaxLines) {
    const auto end = std::min(text.find('\n', start), text.size());
    std::string_view paragraph = text.substr(start, end - start);
    std::string line;
    std::size_t at = 0;
    while (at < paragraph.size()) {
      auto space = paragraph.find(' ', at);
      if (space == std::string_view::npos) space = paragraph.size();
      const std::string word(paragraph.substr(at, space - at));
      const std::string candidate = line.empty() ? word : line + " " + word;
      // Words are added greedily until the next one would pass the width. The first word of a line
      // is taken without measuring, so a very long word gets a line to itself instead of leaving
      // an empty one before it.
      if (!line.empty() && XTextWidth(font, candidate.data(), static_cast<int>(candidate.size())) > width) {
        lines.push_back(std::move(line));
        line = word;
      } else {
        line = candidate;
      }
      at = space + 1;
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

host::DialogAnswer show_message_box(const host::MessageDialog& dialog) {
  // Serves both as the result of the early exits and as the starting answer of the event loop.
  const host::DialogAnswer cancel{host::DialogAnswer::Kind::Cancel, {}};
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    // No display to show it on: the message reaches standard error instead.
    base::write_log_line("startup: no display for the dialog \"" + dialog.title + "\": " + dialog.message);
    return cancel;
  }
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (font == nullptr) {
    XCloseDisplay(display);
    return cancel;
  }
  // Ascent plus descent is the height of the glyphs; the 2 adds a little space between lines.
  const int line_height = font->ascent + font->descent + 2;
  // The margins on both sides leave 520 - 2 * 16 = 488 pixels for the text.
  const auto lines = wrapped(font, dialog.message, kBoxWidth - 2 * kMargin);

  std::vector<Button> buttons;
  if (dialog.ok_cancel_labels) {
    // The OK button has to stay first, because the Return key answers with buttons.front().
    buttons.push_back({dialog.ok_cancel_labels->first, {host::DialogAnswer::Kind::Ok, {}}});
    buttons.push_back({dialog.ok_cancel_labels->second, {host::DialogAnswer::Kind::Cancel, {}}});
  } else {
    buttons.push_back({"OK", {host::DialogAnswer::Kind::Ok, {}}});
  }
  // The three margins lie above the text, between text and buttons, and below the buttons. Three
  // lines of 15 pixels give 48 + 45 + 28 = 121, which puts the buttons at y = 77, 16 below the end
  // of the text at 61.
  const int height = kMargin * 3 + static_cast<int>(lines.size()) * line_height + kButtonHeight;
  int right = kBoxWidth - kMargin;
  // Placed from the right edge inwards, so the list is walked backwards and the last button ends
  // up outermost. A label 40 pixels wide makes a button of 72 at x = 432, and the next one to its
  // left ends at 424.
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    it->width = XTextWidth(font, it->label.data(), static_cast<int>(it->label.size())) + 2 * kMargin;
    it->x = right - it->width;
    it->y = height - kMargin - kButtonHeight;
    right = it->x - kButtonGap;
  }

  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, kBoxWidth, height, 1,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  // XStoreName sets the older title property; _NET_WM_NAME below carries the same title marked as
  // UTF-8 for window managers that read it.
  XStoreName(display, window, dialog.title.c_str());
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(dialog.title.data()), static_cast<int>(dialog.title.size()));
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // Xlib takes format 32 data as an array of longs, which is why the address of an Atom can be
  // passed as it is.
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With this protocol registered, the window manager's close button arrives as a ClientMessage
  // instead of cutting the connection to the display.
  XSetWMProtocols(display, window, &delete_window, 1);
  // Events are selected before the window is mapped, otherwise the first Expose could be missed
  // and the box would stay blank.
  XSelectInput(display, window, ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
  const GC gc = XCreateGC(display, window, 0, nullptr);
  XSetFont(display, gc, font->fid);
  XMapRaised(display, window);

  host::DialogAnswer answer = cancel;
  for (bool open = true; open;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case Expose: {
        // A count above zero means more Expose events of the same group follow. The whole box is
        // redrawn once, on the last of them.
        if (event.xexpose.count != 0) break;
        // XDrawString takes the baseline as y, so the first line starts one ascent below the
        // margin.
        int y = kMargin + font->ascent;
        for (const auto& line : lines) {
          XDrawString(display, window, gc, kMargin, y, line.data(), static_cast<int>(line.size()));
          y += line_height;
        }
        for (const auto& button : buttons) {
          XDrawRectangle(display, window, gc, button.x, button.y, static_cast<unsigned>(button.width),
                         kButtonHeight);
          XDrawString(display, window, gc, button.x + kMargin, button.y + kButtonHeight / 2 + font->ascent / 2,
                      button.label.data(), static_cast<int>(button.label.size()));
        }
        break;
      }
      case ButtonPress:
        for (const auto& button : buttons) {
          // The right and bottom edges are exclusive: a button at x = 432 with width 72 takes
          // clicks from 432 to 503.
          if (event.xbutton.x >= button.x && event.xbutton.x < button.x + button.width &&
              event.xbutton.y >= button.y && event.xbutton.y < button.y + kButtonHeight) {
            answer = button.answer;
            open = false;
          }
        }
        break;
      case KeyPress: {
        // Index 0 is the key without modifiers, so Shift held down makes no difference to Return
        // or Escape.
        const KeySym key = XLookupKeysym(&event.xkey, 0);
        // Return takes the first (OK-role) button, Escape closes.
        if (key == XK_Return || key == XK_KP_Enter) answer = buttons.front().answer, open = false;
        // The answer is left alone here and on the window manager's close request, so it is still
        // the initial Cancel.
        if (key == XK_Escape) open = false;
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window) open = false;
        break;
      case DestroyNotify: open = false; break;
      default: break;
    }
  }
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XFreeFont(display, font);
  XCloseDisplay(display);
  return answer;
}

void MessageBoxDialogService::show_message(host::MessageDialog dialog, host::DialogCompletion completion) {
  // Each dialog waits on a thread of its own, so the UI loop never blocks; its completion runs there.
  auto thread = base::Thread::start("nomvel-dialog", [dialog = std::move(dialog),
                                                      completion = std::move(completion)]() mutable {
    // show_message_box returns once the box is closed, or at once with Cancel when there is no
    // display or font, and the completion gets the answer either way.
    completion(show_message_box(dialog));
  });
  if (!thread) {
    base::write_log_line("startup: the dialog could not be shown: " + thread.error().text);
    return;
  }
  // threads_ is also touched by the destructor and by other callers of show_message, so it is
  // changed only with the mutex held.
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(*thread));
}

MessageBoxDialogService::~MessageBoxDialogService() {
  std::lock_guard lock(mutex_);
  // A dialog still open is left to the process's end.
  threads_.clear();
}

}  // namespace nomvel::desktop
