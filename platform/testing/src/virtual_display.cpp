/*
 * Gives the process an X display, starting Xvfb when DISPLAY is unset and reading the display
 * number it reports over a pipe. The static initialiser runs once, so later calls repeat the first
 * outcome, failure included.
 */
#include "nomvel/platform/virtual_display.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nomvel::platform {

bool start_virtual_display() {
  static const bool started = [] {
    if (std::getenv("DISPLAY") != nullptr) return true;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // With the parent's write end closed, the read ends when the child exits, so a server that
    // never started leaves this empty.
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }();
  return started;
}

}  // namespace nomvel::platform
