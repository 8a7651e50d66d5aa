/*
 * Checks the protocol names the layer relies on against the protocol the installed browser
 * describes about itself. A child process runs the browser on a scratch folder, the port is polled
 * out of a file there, and one plain HTTP request fetches the description as JSON. The browser is
 * gone before that JSON is read: its domains are flattened into a map keyed by dotted name, and
 * each name the layer uses is looked up in it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/protocol_names.hpp"

namespace protocol_names_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace chromium = nomvel::platform::webview2::chromium;

// The browser, headless, with its protocol on a loopback port the browser picks and writes into its folder.
class HeadlessBrowser {
 public:
  explicit HeadlessBrowser(const fs::path& folder) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    // The parent leaves here, and so does a failed fork with -1. The child never returns from the
    // constructor: it becomes the browser or exits with 127.
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would ever come.
    // A changed parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::setenv("HOME", folder.c_str(), 1);
    ::unsetenv("CHROMIUM_FLAGS");
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string data = "--user-data-dir=" + (folder / "data").string();
    // These pointers borrow from data, so it must live until execv, which also needs the closing
    // null.
    std::vector<const char*> argv = {cdp::kBrowserBinary.data(), "--headless", "--remote-debugging-port=0",
                                     "--remote-allow-origins=", data.c_str(), "--no-first-run"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ~HeadlessBrowser() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

 private:
  pid_t pid_ = -1;
};

// The first line of DevToolsActivePort: the port, once the browser has written it.
std::optional<std::uint16_t> active_port(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // A file that does not exist yet also ends here, so the caller can simply poll.
  if (!std::getline(in, line) || line.empty()) return std::nullopt;
  const int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A GET on 127.0.0.1 answered with a body and a closed connection.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Ten seconds for each recv, not for the whole answer.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is a closed connection, a negative value an error or the time limit. What has arrived
    // is kept either way, so the body may be cut short.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // Done once the body is as long as the head says.
    const std::size_t end = answer.find("\r\n\r\n");
    const std::size_t length_at = answer.find("Content-Length:");
    // The header must lie before the blank line, or the same text inside the body would be taken
    // for it. Without the header, reading goes on until recv ends it.
    if (end != std::string::npos && length_at != std::string::npos && length_at < end) {
      // 15 is the length of "Content-Length:". With the head ending at 100 and a length of 50,
      // reading stops at 154 bytes, since 154 - 100 - 4 = 50.
      const std::size_t length = std::strtoull(answer.c_str() + length_at + 15, nullptr, 10);
      if (answer.size() - end - 4 >= length) break;
    }
  }
  ::close(fd);
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  return answer.substr(end + 4);
}

struct Described {
  chromium::ProtocolNameKind kind;
  bool experimental = false;
  bool deprecated = false;
};

TEST(ProtocolNames, EveryNameTheLayerUsesIsInTheInstalledBrowser) {
  if (!fs::exists(cdp::kBrowserBinary)) {
    if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
    GTEST_SKIP() << "no browser";
  }
  const fs::path folder = fs::temp_directory_path() / ("nomvel-protocol-names-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::optional<std::string> body;
  {
    // This scope ends the browser before its folder is removed.
    HeadlessBrowser browser(folder);
    auto loop = std::move(*PollLoop::create());
    std::optional<std::uint16_t> port;
    // 600 attempts of 50 ms give the browser about 30 seconds.
    for (int attempt = 0; attempt < 600 && !port; ++attempt) {
      port = active_port(folder / "data" / "DevToolsActivePort");
      if (!port) loop->run_until([] { return false; }, loop->clock().now() + 50ms);
    }
    ASSERT_TRUE(port.has_value()) << "the browser wrote no DevToolsActivePort";
    body = http_get(*port, "/json/protocol");
  }
  // The browser's last helper may still be writing its scratch files as it goes: a folder left behind in /tmp is no
  // failure of the protocol check.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  ASSERT_TRUE(body.has_value());
  // With exceptions off, a broken or truncated body yields a discarded value, which the is_object
  // check below turns into a failure.
  const Json protocol = Json::parse(*body, nullptr, false);
  ASSERT_TRUE(protocol.is_object() && protocol.contains("domains"));

  std::map<std::string, Described, std::less<>> described;
  for (const Json& domain : protocol["domains"]) {
    const std::string name = domain.value("domain", "");
    const bool domain_experimental = domain.value("experimental", false);
    const bool domain_deprecated = domain.value("deprecated", false);
    for (const auto& [list, kind] : {std::pair{"commands", chromium::kMethod}, std::pair{"events", chromium::kEvent}}) {
      for (const Json& member : domain.value(list, Json::array())) {
        // Event "bindingCalled" of domain "Runtime" becomes "Runtime.bindingCalled". A mark on the
        // domain counts for all its members.
        described[name + "." + member.value("name", "")] =
            Described{kind, domain_experimental || member.value("experimental", false),
                      domain_deprecated || member.value("deprecated", false)};
      }
    }
  }

  std::string marked;
  for (const chromium::ProtocolName& used : chromium::kLayerProtocolNames) {
    const auto found = described.find(used.name);
    // A name that changed from command to event, or back, counts as gone too. The loop continues,
    // so one run reports every such name.
    if (found == described.end() || found->second.kind != used.kind) {
      ADD_FAILURE() << used.name << " is gone from the browser's protocol";
      continue;
    }
    // Marks are only collected for the printout and never fail the test.
    if (found->second.experimental) marked += "\n  experimental: " + std::string(used.name);
    if (found->second.deprecated) marked += "\n  deprecated: " + std::string(used.name);
  }
  // The messages from pages hang on an experimental event: its presence is what this case pins.
  EXPECT_TRUE(described.contains("Runtime.bindingCalled"));
  std::cout << "Protocol " << protocol["version"].value("major", "") << "." << protocol["version"].value("minor", "")
            << ", names the layer uses that the browser marks:" << (marked.empty() ? " none" : marked) << "\n";
}

}  // namespace protocol_names_x11_test
