#pragma once
// A TLS server on the loopback with a certificate of its own making, which no browser trusts, or one issued by a test
// authority a browser is made to trust: openssl's test server, run as a child process. It answers every request with its status page, or, when asked to serve its folder, with
// the folder's files (openssl's -WWW mode: the path names a file of the folder). openssl's server answers one
// connection at a time; `ConcurrentSelfSignedServer` (in this process) answers each on a thread of its own, as real
// servers do, for a client that opens a second connection while its first one waits.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"

extern char** environ;

namespace nomvel::platform::x11_tests {

class SelfSignedServer {
 public:
  // Whose certificate the server shows: one of its own making, or one the folder's test authority issued.
  enum class Issuer { itself, test_authority };
  explicit SelfSignedServer(const std::filesystem::path& folder, bool serve_folder = false,
                            Issuer issuer = Issuer::itself)
      : folder_(folder) {
    const std::string key = (folder / "key.pem").string();
    const std::string cert = (folder / "cert.pem").string();
    if (!(issuer == Issuer::itself ? make_certificate(folder) : make_issued_certificate(folder))) return;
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

  // A key and a certificate for 127.0.0.1, valid for a day, as key.pem and cert.pem in `folder`.
  static bool make_certificate(const std::filesystem::path& folder) {
    return run_in(folder, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", (folder / "key.pem").string(), "-out", (folder / "cert.pem").string(),
                           "-days", "1", "-subj", "/CN=127.0.0.1"}) == 0;
  }

  // A certificate authority of the test's own (authority.pem, its key authority-key.pem) and, issued by it for
  // 127.0.0.1, key.pem and cert.pem in `folder`: what a browser trusts once the authority is in its database.
  static bool make_issued_certificate(const std::filesystem::path& folder) {
    const std::string authority = (folder / "authority.pem").string();
    const std::string authority_key = (folder / "authority-key.pem").string();
    const std::string request = (folder / "request.pem").string();
    const std::string extensions = (folder / "extensions.cnf").string();
    {
      std::FILE* file = std::fopen(extensions.c_str(), "w");
      if (file == nullptr) return false;
      std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", file);
      if (std::fclose(file) != 0) return false;
    }
    return run_in(folder, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", authority_key, "-out", authority, "-days", "1", "-subj",
                           "/CN=Loopback test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
           run_in(folder, {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", (folder / "key.pem").string(), "-out", request, "-subj", "/CN=127.0.0.1"}) == 0 &&
           run_in(folder, {"openssl", "x509", "-req", "-in", request, "-CA", authority, "-CAkey", authority_key,
                           "-CAcreateserial", "-out", (folder / "cert.pem").string(), "-days", "1", "-extfile",
                           extensions}) == 0;
  }

  // The authority `make_issued_certificate` made in `folder`, trusted for servers in the NSS database a browser
  // reads under `browser_home` (its ".pki/nssdb"), the way a system's administrator adds a company's authority.
  static bool trust_authority_in(const std::filesystem::path& folder, const std::filesystem::path& browser_home) {
    const std::filesystem::path database = browser_home / ".pki" / "nssdb";
    std::error_code error;
    std::filesystem::create_directories(database, error);
    if (error) return false;
    const std::string named = "sql:" + database.string();
    return run_in(folder, {"certutil", "-N", "-d", named, "--empty-password"}) == 0 &&
           run_in(folder, {"certutil", "-A", "-d", named, "-n", "Loopback test authority", "-t", "C,,", "-i",
                           (folder / "authority.pem").string()}) == 0;
  }

 private:
  static int run_in(const std::filesystem::path& folder, const std::vector<std::string>& argv) {
    const pid_t pid = spawn_in(folder, argv);
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t spawn(const std::vector<std::string>& argv) const { return spawn_in(folder_, argv); }
  // The child runs in the server's folder, its output discarded.
  static pid_t spawn_in(const std::filesystem::path& folder, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
  }
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The same kinds of certificate, served by a TLS server in this process on 127.0.0.1: every connection on a thread of
// its own.
class ConcurrentSelfSignedServer {
 public:
  // Every request answered with `page`.
  ConcurrentSelfSignedServer(const std::filesystem::path& folder, std::string page)
      : ConcurrentSelfSignedServer(folder, {{"", std::move(page)}}, SelfSignedServer::Issuer::itself) {}
  // Each path (without its query) answered with its page, the page of "" standing for every other path; a path
  // without one is not found. A request's body (a sent form) is read whole before the answer, as a browser expects.
  ConcurrentSelfSignedServer(const std::filesystem::path& folder, std::map<std::string, std::string> pages,
                             SelfSignedServer::Issuer issuer)
      : pages_(std::move(pages)) {
    if (!(issuer == SelfSignedServer::Issuer::itself ? SelfSignedServer::make_certificate(folder)
                                                     : SelfSignedServer::make_issued_certificate(folder))) {
      return;
    }
    context_.reset(::SSL_CTX_new(::TLS_server_method()));
    if (!context_ ||
        ::SSL_CTX_use_certificate_file(context_.get(), (folder / "cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(context_.get(), (folder / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~ConcurrentSelfSignedServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ConcurrentSelfSignedServer(const ConcurrentSelfSignedServer&) = delete;
  ConcurrentSelfSignedServer& operator=(const ConcurrentSelfSignedServer&) = delete;
  bool running() const { return port_ != 0; }
  // "https://<host>:<port>".
  std::string origin(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_);
  }

 private:
  void accept_all() {
    while (!stopping_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 100) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { answer(fd); });
    }
  }
  void answer(int fd) {
    // A client that goes away first breaks the connection: the write fails rather than ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::unique_ptr<SSL, decltype(&::SSL_free)> session(::SSL_new(context_.get()), &::SSL_free);
    if (session && ::SSL_set_fd(session.get(), fd) == 1 && ::SSL_accept(session.get()) == 1) {
      std::string request;
      char buffer[4096];
      const auto whole = [&] {
        const auto head = request.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        std::string named = request.substr(0, head);
        for (char& c : named) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length = named.find("\r\ncontent-length:");
        const std::size_t body =
            length == std::string::npos ? 0 : std::strtoull(named.c_str() + length + 17, nullptr, 10);
        return request.size() >= head + 4 + body;
      };
      while (!whole() && request.size() < 65'536) {
        const int n = ::SSL_read(session.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (whole()) {
        const auto target = request.find(' ') + 1;
        const std::string path = request.substr(target, request.find_first_of(" ?\r", target) - target);
        auto page = pages_.find(path);
        if (page == pages_.end()) page = pages_.find("");
        const std::string status = page == pages_.end() ? "404 Not Found" : "200 OK";
        const std::string body = page == pages_.end() ? std::string() : page->second;
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nConnection: close\r\n" +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        static_cast<void>(::SSL_write(session.get(), reply.data(), static_cast<int>(reply.size())));
      }
      static_cast<void>(::SSL_shutdown(session.get()));
    }
    ::close(fd);
  }

  std::map<std::string, std::string> pages_;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context_{nullptr, &::SSL_CTX_free};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
};

}  // namespace nomvel::platform::x11_tests
