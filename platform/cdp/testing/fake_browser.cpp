// A stand-in for the browser binary in tests, a real process of its own: it answers the DevTools pipe on fds 3 and
// 4 as the browser does, in the way NOMVEL_FAKE_BROWSER_MODE says, and prints a version text for --version. Given a
// --user-data-dir, it holds the folder's SingletonLock as the browser does: made at the start (a folder already
// locked ends it with the "profile in use" code), removed by a clean exit, left behind when it is killed.
//   normal   answers every command; Browser.close or the end of its input ends it with status 0
//   old      reports a version below the layer's minimum
//   in_use   exits at once with the browser's "profile in use" code
//   garbage  writes a text that is not JSON, then waits
//   silent   reads every command and answers none; the end of its input ends it with status 0
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/cdp/browser_process.hpp"
#include "nomvel/platform/cdp/frames.hpp"

namespace {

void answer(const std::string& text) {
  const std::string frame = text + '\0';
  [[maybe_unused]] const auto written = ::write(4, frame.data(), frame.size());
}

// The folder's lock, "<host>-<pid>" as the browser writes it; empty when the folder was locked already.
std::string lock_folder(std::string_view folder) {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  std::string lock(folder);
  lock += "/SingletonLock";
  const std::string target = std::string(host) + "-" + std::to_string(::getpid());
  return ::symlink(target.c_str(), lock.c_str()) == 0 ? lock : std::string();
}

// Ends the process cleanly, as the browser does: its lock goes first.
int clean_exit(const std::string& lock, int status) {
  if (!lock.empty()) ::unlink(lock.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nomvel::platform::cdp;
  const char* mode_env = std::getenv("NOMVEL_FAKE_BROWSER_MODE");
  const std::string_view mode = mode_env != nullptr ? mode_env : "normal";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts(mode == "old" ? "Chromium 120.0.6099.1 built on Debian GNU/Linux 12 (bookworm)"
                              : "Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)");
      return 0;
    }
  }
  if (mode == "in_use") return kProfileInUseExitCode;
  std::string lock;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kFolder = "--user-data-dir=";
    if (std::string_view(argv[i]).starts_with(kFolder)) {
      lock = lock_folder(std::string_view(argv[i]).substr(kFolder.size()));
      if (lock.empty()) return kProfileInUseExitCode;
    }
  }
  if (mode == "garbage") {
    answer("this is not json");
    ::pause();
  }
  FrameSplitter splitter;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(3, buffer, sizeof buffer);
    if (n <= 0) return clean_exit(lock, 0);  // our end closed: exit cleanly, as the browser does
    if (mode == "silent") continue;
    std::vector<std::string> frames;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames);
    for (const auto& frame : frames) {
      const auto command = read_envelope(frame);
      if (!command || !command->id) return clean_exit(lock, 4);
      const std::string id = std::to_string(*command->id);
      if (command->method == "Browser.getVersion") {
        const char* product = mode == "old" ? "Chrome/120.0.6099.1" : "Chrome/156.0.8078.149";
        answer(R"({"id":)" + id + R"(,"result":{"protocolVersion":"1.3","product":")" + product +
               R"(","userAgent":"Mozilla/5.0"}})");
      } else if (command->method == "Browser.close") {
        answer(R"({"id":)" + id + R"(,"result":{}})");
        return clean_exit(lock, 0);
      } else {
        answer(R"({"id":)" + id + R"(,"result":{}})");
      }
    }
  }
}
