// nomvel-confine: the last step inside a sandbox before the command runs. It checks that it is who the sandbox was
// meant to make it (uid and gid 65534, the system-call filter in place, no capability), restricts itself with
// Landlock, caps its data segment, keeps only the three standard descriptors and executes the command, reporting each
// outcome as one byte on the status pipe. The program trusts the command to run only once the pipe says ready and
// then closes with the execution.
//
//   nomvel-confine STATUS-FD UID DATA-LIMIT [--ro PATH | --rw PATH | --network shared]... -- PROGRAM [ARGUMENT]...

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/landlock.hpp"
#include "nomvel/platform/sandbox.hpp"

extern char** environ;

namespace {

using nomvel::platform::sandbox::HelperStatus;

[[noreturn]] void confine_stop(int status_fd, HelperStatus status, int error = 0) {
  const unsigned char report[2] = {static_cast<unsigned char>(status), static_cast<unsigned char>(error & 0xff)};
  if (status_fd >= 0) static_cast<void>(::write(status_fd, report, sizeof report));
  ::_exit(126);
}

template <class T>
bool confine_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The value after "Name:\t" in /proc/self/status.
std::string confine_status_field(const std::string& status, std::string_view name) {
  const std::string key = "\n" + std::string(name) + ":";
  const auto at = status.find(key);
  if (at == std::string::npos) return {};
  auto begin = at + key.size();
  while (begin < status.size() && (status[begin] == '\t' || status[begin] == ' ')) ++begin;
  return status.substr(begin, status.find('\n', begin) - begin);
}

std::string confine_read_status() {
  std::FILE* file = std::fopen("/proc/self/status", "re");
  if (file == nullptr) return {};
  std::string text = "\n";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int status_fd = -1;
  if (argc < 2 || !confine_number(argv[1], status_fd) || status_fd < 3) confine_stop(-1, HelperStatus::arguments);
  std::uint32_t identity = 0;
  std::uint64_t data_limit = 0;
  if (argc < 5 || !confine_number(argv[2], identity) || !confine_number(argv[3], data_limit)) {
    confine_stop(status_fd, HelperStatus::arguments);
  }
  std::vector<std::string> read_only;
  std::vector<std::string> writable;
  std::vector<std::string> unset;
  bool restrict_network = true;
  int at = 4;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    const std::string_view flag = argv[at];
    if (flag == "--ro") {
      read_only.emplace_back(argv[at + 1]);
    } else if (flag == "--rw") {
      writable.emplace_back(argv[at + 1]);
    } else if (flag == "--unset") {
      unset.emplace_back(argv[at + 1]);
    } else if (flag == "--network" && std::string_view(argv[at + 1]) == "shared") {
      restrict_network = false;
    } else {
      confine_stop(status_fd, HelperStatus::arguments);
    }
  }
  if (at >= argc || std::strcmp(argv[at], "--") != 0 || at + 1 >= argc || argv[at + 1][0] != '/') {
    confine_stop(status_fd, HelperStatus::arguments);
  }
  char** command = argv + at + 1;

  // The sandbox's identity seen from the inside: a filter in place (mode 2), no capability, no_new_privs.
  const std::string status = confine_read_status();
  if (::getuid() != identity || ::geteuid() != identity || ::getgid() != identity || ::getegid() != identity ||
      confine_status_field(status, "Seccomp") != "2" || confine_status_field(status, "NoNewPrivs") != "1" ||
      confine_status_field(status, "CapEff") != "0000000000000000") {
    confine_stop(status_fd, HelperStatus::identity);
  }
  const int abi = nomvel::platform::sandbox::landlock_rules::probe_abi();
  if (abi > 0 && !nomvel::platform::sandbox::landlock_rules::restrict_self(abi, read_only, writable, restrict_network)) {
    confine_stop(status_fd, HelperStatus::landlock, errno);
  }
  const rlimit data{static_cast<rlim_t>(data_limit), static_cast<rlim_t>(data_limit)};
  if (::setrlimit(RLIMIT_DATA, &data) != 0) confine_stop(status_fd, HelperStatus::limit, errno);
  // Whatever bubblewrap passed through is closed; the status pipe closes when the command starts.
  const unsigned top = static_cast<unsigned>(status_fd);
  if (top > 3 && ::syscall(SYS_close_range, 3u, top - 1, 0u) != 0) confine_stop(status_fd, HelperStatus::limit, errno);
  if (::syscall(SYS_close_range, top + 1, ~0u, 0u) != 0 ||
      ::syscall(SYS_close_range, top, top, CLOSE_RANGE_CLOEXEC) != 0) {
    confine_stop(status_fd, HelperStatus::limit, errno);
  }
  for (const std::string& name : unset) ::unsetenv(name.c_str());
  const unsigned char ready = static_cast<unsigned char>(HelperStatus::ready);
  if (::write(status_fd, &ready, 1) != 1) ::_exit(126);
  ::execve(command[0], command, environ);
  confine_stop(status_fd, HelperStatus::exec, errno);
}
