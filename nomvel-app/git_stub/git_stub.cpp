// What the confined Git tests run in place of Git, and the broker tests in place of `gh`: it does what the "stub.txt"
// beside it says, so that a test can see the exact command line and environment a run gives, or make a command that
// floods, hangs, fails or prints text a run must refuse. One process, no child: the sandbox allows no other.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(1, text.data(), text.size());
    if (wrote <= 0) std::_Exit(70);
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

std::string read_order(const char* program) {
  std::string path(program);
  path = path.substr(0, path.rfind('/') + 1) + "stub.txt";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string order;
  if (fd < 0) return order;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) order.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return order;
}

// As `gh` asks the broker: one request for the last argument's path on the socket in the copy's root (two folders
// above the program), then the response's body; empty when anything failed.
std::string fetch(const char* program, const char* url) {
  std::string root(program);
  root = root.substr(0, root.rfind('/'));
  root = root.substr(0, root.rfind('/'));
  const std::string socket_path = root + "/broker.sock";
  std::string path(url);
  const std::size_t slash = path.find('/', path.find("//") + 2);
  path = slash == std::string::npos ? "/" : path.substr(slash);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAccept: */*\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string response;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    response.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string order = read_order(argv[0]);
  const std::size_t line_end = std::min(order.find('\n'), order.size());
  const std::string mode = order.substr(0, line_end);
  const std::string rest = line_end < order.size() ? order.substr(line_end + 1) : std::string();
  if (mode == "echo") {
    for (int i = 1; i < argc; ++i) put(std::string("arg\t") + argv[i] + "\n");
    for (char** entry = environ; *entry != nullptr; ++entry) put(std::string("env\t") + *entry + "\n");
    return 0;
  }
  if (mode.starts_with("bytes ")) {
    std::size_t left = std::strtoull(mode.c_str() + 6, nullptr, 10);
    const std::string block(8'192, 'a');
    while (left > 0) {
      const std::size_t now = std::min(left, block.size());
      put(std::string_view(block).substr(0, now));
      left -= now;
    }
    return 0;
  }
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "fetch" || mode == "fetch-then-text") {
    // "fetch-then-text": the fetch, then the rest of the order printed in place of the body.
    const std::string body = argc > 1 ? fetch(argv[0], argv[argc - 1]) : std::string();
    if (body.empty()) return 1;
    put(mode == "fetch" ? body : rest);
    return 0;
  }
  if (mode == "text") {
    put(rest);
    return 0;
  }
  if (mode.starts_with("exit-if ")) {
    // "exit-if WORD CODE": the code when an argument is WORD, else success.
    const std::string word = mode.substr(8, mode.rfind(' ') - 8);
    for (int i = 1; i < argc; ++i) {
      if (word == argv[i]) return std::atoi(mode.c_str() + mode.rfind(' ') + 1);
    }
    return 0;
  }
  return 0;
}
