/*
 * Runs a private X display for the test process and inspects windows on it through Xlib. Setup
 * chains its steps: the server reports its display number through a pipe, that number goes into
 * DISPLAY, and the window manager and later connections opened with a null name take it from
 * there. The ready flag is raised last, after a probe window has become viewable, and lowered
 * first at teardown. The browser watcher runs on its own thread and connection, and its results
 * are read after that thread has been joined.
 */
#include "x11_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace nomvel::platform::x11_session {
namespace {

bool session_ready = false;

bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // An empty entry is skipped, so "/a::/b" looks in /a and /b but not in the current directory.
  // With a trailing colon, start equals the size, which substr still accepts and which ends the
  // loop.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A child that dies with this process, whatever ends it.
pid_t spawn(const std::vector<std::string>& argv, int keep_fd) {
  // Taken before the fork so the child can tell whether its parent is still the same. The death
  // signal covers only a parent that dies after prctl, so a changed parent id makes the child exit
  // by itself.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  // The pipe is opened close-on-exec, and the flag is cleared in this child alone. The descriptor
  // therefore survives exec here without leaking into other children.
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Allows about two seconds (100 polls of 20 ms) for a normal exit before SIGKILL. Either way the
// child is reaped and the pid reset to -1, so a repeated call, or one after a failed fork, does
// nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

bool ready() { return session_ready; }

Helper start_helper(const char* variable, const std::string& value) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv(variable, value.c_str(), 1);
    // Zero-filled and read one byte short, because readlink adds no terminator. If it fails, the
    // path stays empty, execl fails and the child exits with 127.
    char self[4096] = {};
    [[maybe_unused]] const auto len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ::execl(self, self, "--gtest_filter=-*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return {};
  }
  // The caller now owns the read end and the pid. With the parent's write end closed, reading
  // reaches end of file once no process holds the helper's output open.
  return Helper{pid, out[0]};
}

void Session::SetUp() {
  const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
  // Returning here leaves the ready flag false and both pids at -1, so teardown has nothing to
  // stop.
  if (!on_path("Xvfb") || !on_path("openbox")) {
    if (ci) FAIL() << "Xvfb and openbox are needed for the X11 cases (scripts/install-deps installs them)";
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                   "-noreset"},
                  fds[1]);
  ::close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so reading goes on until the newline: "99\n" becomes ":99".
  // Each poll waits at most 200 ms so that the deadline is checked again.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // If the server exits early, the last write end closes and read returns 0. Setup then fails at
    // once instead of waiting out the 20 seconds.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
  const std::string display = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", display.c_str(), 1);
  // Started after DISPLAY is set, since the child inherits the environment as it is at the fork.
  window_manager_ = spawn({"openbox", "--sm-disable"}, -1);
  // The window manager is up once it names its check window on the root.
  ::Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  bool managed = false;
  for (int i = 0; i < 200 && !managed; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A property that does not exist yet also returns Success, with a count of 0, so the count is
    // what shows that it has been set. The loop allows about ten seconds, 200 tries of 50 ms.
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        count == 1) {
      managed = true;
    }
    if (data != nullptr) XFree(data);
    if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The check window comes before the manager serves map requests: wait until it frames and shows a probe window.
  bool serving = false;
  if (managed) {
    const Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(dpy, probe);
    // Up to 400 tries 25 ms apart, about ten seconds, with the map request repeated after every
    // 40th try, roughly once a second.
    for (int i = 0; i < 400 && !serving; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(dpy, probe, &attributes) != 0 && attributes.map_state == IsViewable) {
        serving = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // A map request sent before the manager listened is lost: ask again.
        if (i % 40 == 39) XMapWindow(dpy, probe);
        XSync(dpy, False);
      }
    }
    XDestroyWindow(dpy, probe);
    XSync(dpy, False);
  }
  // Closed before the two assertions, because a failing ASSERT returns from the function and would
  // leave the connection open.
  XCloseDisplay(dpy);
  ASSERT_TRUE(managed) << "openbox did not take the display";
  ASSERT_TRUE(serving) << "openbox did not show a window";
  session_ready = true;
}

void Session::TearDown() {
  session_ready = false;
  // The window manager is a client of the server, so it goes first, while its display still
  // exists.
  stop(window_manager_);
  stop(server_);
}

namespace {

bool of_the_browser(::Display* dpy, ::Window window) {
  XClassHint hint{};
  if (XGetClassHint(dpy, window, &hint) == 0) return false;
  // A prefix match, so a class such as "Chromium-browser" counts too. The result is computed
  // before the strings it reads are freed.
  const bool browser = hint.res_class != nullptr && std::string(hint.res_class).starts_with("Chromium");
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return browser;
}

bool a_first_page(::Display* dpy, ::Window window) {
  XTextProperty name{};
  if (XGetWMName(dpy, window, &name) == 0 || name.value == nullptr) return false;
  const std::string text(reinterpret_cast<const char*>(name.value), name.nitems);
  XFree(name.value);
  return text.find("nomvel-bootstrap-") != std::string::npos;
}

}  // namespace

ShownBrowserWindows::ShownBrowserWindows() : display_(XOpenDisplay(nullptr)) {
  // Without a display no thread starts, and stop() then returns 0 by 0.
  if (display_ != nullptr) watcher_ = std::thread([this] { watch(); });
}

ShownBrowserWindows::~ShownBrowserWindows() { stop(); }

// The order matters: the thread uses the connection and writes the plain int maxima, so it must be
// joined before the connection is closed and the maxima are read. A second call, such as the
// destructor's, finds nothing left to join or close and returns the same pair.
std::pair<int, int> ShownBrowserWindows::stop() {
  done_ = true;
  if (watcher_.joinable()) watcher_.join();
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  return {widest_, tallest_};
}

void ShownBrowserWindows::look(unsigned long window) {
  ::Display* dpy = display_;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy, window, &attributes) == 0 || attributes.map_state != IsViewable) return;
  ::Window client = of_the_browser(dpy, window) ? window : 0;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  // Only direct children are searched, and the first match wins.
  if (client == 0 && XQueryTree(dpy, window, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && client == 0; ++i) {
      if (of_the_browser(dpy, children[i])) client = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  // For a framed client the attributes are read again, so that the size recorded is the client's
  // and not that of the frame around it.
  if (client == 0 || (client != window && XGetWindowAttributes(dpy, client, &attributes) == 0)) return;
  if (attributes.map_state != IsViewable || a_first_page(dpy, client)) return;
  // Width and height are maximised separately: windows of 800 by 600 and 500 by 900 give 800 by
  // 900, a size no single window had.
  widest_ = std::max(widest_, attributes.width);
  tallest_ = std::max(tallest_, attributes.height);
}

void ShownBrowserWindows::watch() {
  while (!done_) {
    // Each look is of one state of the screen: a window the layer moves between the listing and the reading of its
    // size would otherwise be read where it no longer is, and one gone meanwhile would be an error of the
    // connection's (the process's error handler is the layer's, not to be replaced here).
    XGrabServer(display_);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i) look(children[i]);
    }
    if (children != nullptr) XFree(children);
    XUngrabServer(display_);
    // Xlib buffers requests, so the ungrab might otherwise stay unsent during the sleep and keep
    // other clients blocked.
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool focus_is_inside(_XDisplay* display, unsigned long top) {
  ::Window focused = None;
  int revert = 0;
  XGetInputFocus(display, &focused, &revert);
  // Climbs from the focused window through its parents until it meets `top` or the root. None and
  // PointerRoot are special values rather than windows, so they end the walk before any query.
  while (focused != None && focused != PointerRoot && focused != DefaultRootWindow(display)) {
    if (focused == top) return true;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, focused, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    focused = parent;
  }
  return false;
}

std::vector<std::string> allowed_actions(_XDisplay* display, unsigned long window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  // The length counts 32-bit units, so at most 64 atoms are read. Xlib returns format 32 data as
  // an array of longs, which is why the cast to Atom, itself an unsigned long, fits.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ALLOWED_ACTIONS", False), 0, 64, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[i]);
      if (name == nullptr) continue;
      names.emplace_back(name);
      XFree(name);
    }
  }
  if (data != nullptr) XFree(data);
  std::ranges::sort(names);
  return names;
}

}  // namespace nomvel::platform::x11_session
