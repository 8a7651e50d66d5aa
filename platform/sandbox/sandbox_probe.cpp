// What the escape tests run inside a sandbox. Each mode tries one thing and prints one line saying how it went, so
// that a test reads the result from the command's output:
//   identity          uid, CapEff, NoNewPrivs, Seccomp and the open descriptors
//   fork              fork() while a second thread runs
//   alloc MIB         allocates and touches MIB mebibytes
//   tcp PORT          connects to 127.0.0.1:PORT
//   abstract NAME     connects to the abstract Unix socket NAME
//   read PATH         opens PATH for reading
//   write PATH        creates PATH
//   sleep             waits until it is killed

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string probe_status_field(const char* name) {
  std::FILE* file = std::fopen("/proc/self/status", "re");
  if (file == nullptr) return "?";
  char line[512];
  std::string value = "?";
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      value = line + length + 1;
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && value.back() == '\n') value.pop_back();
    }
  }
  std::fclose(file);
  return value;
}

std::string probe_open_descriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  const int own = ::dirfd(folder);
  std::string list;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    list += (list.empty() ? "" : ",") + std::string(entry->d_name);
  }
  ::closedir(folder);
  return list;
}

const char* probe_outcome(bool ok) { return ok ? "ok" : "failed"; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* operand = argc > 2 ? argv[2] : "";
  if (mode == "identity") {
    std::printf("uid=%u gid=%u capeff=%s nnp=%s seccomp=%s fds=%s\n", ::getuid(), ::getgid(),
                probe_status_field("CapEff").c_str(), probe_status_field("NoNewPrivs").c_str(),
                probe_status_field("Seccomp").c_str(), probe_open_descriptors().c_str());
  } else if (mode == "fork") {
    std::thread companion([] { ::usleep(200'000); });
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    std::printf("fork=%s thread=ok\n", pid < 0 && errno == EPERM ? "EPERM" : pid < 0 ? std::strerror(errno) : "made");
    companion.join();
  } else if (mode == "alloc") {
    const std::size_t bytes = static_cast<std::size_t>(std::atol(operand)) << 20;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block != nullptr) {
      for (std::size_t at = 0; at < bytes; at += 4096) block[at] = 1;
    }
    std::printf("alloc=%s\n", probe_outcome(block != nullptr));
    std::free(block);
  } else if (mode == "tcp") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(operand)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::printf("connect=%s\n", probe_outcome(connected));
  } else if (mode == "abstract") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(std::strlen(operand), sizeof address.sun_path - 2);
    std::memcpy(address.sun_path + 1, operand, length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    std::printf("connect=%s\n", probe_outcome(connected));
  } else if (mode == "read") {
    const int fd = ::open(operand, O_RDONLY | O_CLOEXEC);
    char byte = 0;
    std::printf("read=%s\n", probe_outcome(fd >= 0 && ::read(fd, &byte, 1) >= 0));
  } else if (mode == "write") {
    const int fd = ::open(operand, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::printf("write=%s\n", probe_outcome(fd >= 0 && ::write(fd, "x", 1) == 1));
  } else if (mode == "sleep") {
    std::printf("sleeping\n");
    std::fflush(stdout);
    for (;;) ::pause();
  } else {
    std::printf("unknown mode\n");
    return 2;
  }
  return 0;
}
