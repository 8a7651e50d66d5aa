/*
 * Watches the folder of a program file with inotify and calls a callback when an entry of that
 * name is replaced. start sets up the watch and arms the first timer; each read then drains the
 * queued events and arms the next, until stop is called or the last owner lets go.
 */
#include "version_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

namespace nomvel::platform::webview2::chromium {

std::shared_ptr<BrowserVersionWatch> BrowserVersionWatch::start(UiLoop& loop, const std::string& program,
                                                                std::function<void()> replaced) {
  const auto slash = program.rfind('/');
  if (slash == std::string::npos || slash + 1 == program.size()) return nullptr;
  // "/opt/app/browser" gives "/opt/app", and "/browser" gives "/".
  const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
  File inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.is_open()) return nullptr;
  // A file renamed over the program, or the program written anew in place.
  if (::inotify_add_watch(inotify.fd(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  auto watch =
      std::make_shared<BrowserVersionWatch>(loop, std::move(inotify), program.substr(slash + 1), std::move(replaced));
  // Not possible in the constructor: weak_from_this needs the shared_ptr that make_shared returns.
  watch->schedule();
  return watch;
}

void BrowserVersionWatch::schedule() {
  std::weak_ptr<BrowserVersionWatch> weak = weak_from_this();
  loop_.start_timer(kVersionWatchInterval, [weak] {
    if (auto self = weak.lock(); self && !self->stopped_) self->read();
  });
}

void BrowserVersionWatch::read() {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool replaced = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.fd(), buffer.data(), buffer.size());
    // The descriptor is non-blocking, so an empty queue ends the loop with -1.
    if (n <= 0) break;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof(inotify_event);
      // len counts the zero padding after the name, so the real length is measured before
      // comparing.
      if (event.len > 0 && std::string_view(name, ::strnlen(name, event.len)) == name_) replaced = true;
      at += sizeof(inotify_event) + event.len;
    }
  }
  if (replaced) replaced_();
  // Tested after the callback, which may itself have called stop.
  if (!stopped_) schedule();
}

}  // namespace nomvel::platform::webview2::chromium
