#pragma once
// A TLS server on the loopback with a certificate of its own making, which no browser trusts: openssl's test server,
// run as a child process. It answers every request with its status page, or, when asked to serve its folder, with
// the folder's files (openssl's -WWW mode: the path names a file of the folder).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"

extern char** environ;

namespace nomvel::platform::x11_tests {

class SelfSignedServer {
 public:
  explicit SelfSignedServer(const std::filesystem::path& folder, bool serve_folder = false) : folder_(folder) {
    const std::string key = (folder / "key.pem").string();
    const std::string cert = (folder / "cert.pem").string();
    if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"}) != 0) {
      return;
    }
    port_ = closed_port();
    if (port_ == 0) return;
    pid_ = spawn({"openssl", "s_server", "-quiet", serve_folder ? "-WWW" : "-www", "-accept", std::to_string(port_),
                  "-cert", cert, "-key", key});
  }
  ~SelfSignedServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SelfSignedServer(const SelfSignedServer&) = delete;
  SelfSignedServer& operator=(const SelfSignedServer&) = delete;
  bool running() const { return pid_ > 0; }
  std::string url() const { return origin() + "/"; }
  // "https://<host>:<port>": the server answers every host name that reaches it.
  std::string origin(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_);
  }

 private:
  // The child runs in the server's folder, its output discarded.
  pid_t spawn(const std::vector<std::string>& argv) const {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
  }
  int run(const std::vector<std::string>& argv) const {
    const pid_t pid = spawn(argv);
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nomvel::platform::x11_tests
