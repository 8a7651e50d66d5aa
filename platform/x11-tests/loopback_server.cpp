/*
 * Answers one HTTP request per connection out of a table of pages. An acceptor thread gives each
 * connection a thread of its own, which reads the request head, records it, looks the page up and
 * closes. The table and the record are shared under one mutex. Shutdown writes to an eventfd that
 * no thread reads back, so it stays readable and wakes every thread polling it.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace nomvel::platform::loopback {
namespace {

// Limits each wait for more bytes, not the whole request: every piece that arrives starts it anew.
constexpr int kIdleMs = 5000;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Counts connections over the server's whole life, as finished threads stay in the list until the
// destructor joins them.
constexpr std::size_t kMaxConnections = 256;

// Starts at the first line break, so the request line is never taken for a header. Returns an
// empty string when the name is absent.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i) {
        // Setting bit 0x20 folds letter case: 'U' (0x55) and 'u' (0x75) both give 0x75, while '-'
        // (0x2D) has the bit already.
        same = (line[i] | 0x20) == (name[i] | 0x20);
      }
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    at = end;
  }
  return {};
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the browser has closed into an error; a SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Server::Server() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then reads back which.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  // Set once everything above has succeeded: listening() and the destructor take a negative value
  // to mean that nothing was started.
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  if (listen_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  // The acceptor is joined first because it appends to connections_; after that the list can't
  // change under the loop below.
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string Server::url(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

void Server::page(std::string path, std::string html) {
  const std::lock_guard lock(mutex_);
  pages_[std::move(path)] = std::move(html);
}

std::vector<Request> Server::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void Server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  std::string head;
  char buffer[4096];
  // A head that reaches the size limit without its blank line leaves the loop too and is answered
  // from what was read.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, kIdleMs) <= 0 || fds[1].revents != 0) {
      ::close(fd);
      return;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const std::size_t first_space = head.find(' ');
  // For "GET /path HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from 4. A
  // query string would stay part of it and of the lookup.
  const std::size_t second_space = head.find(' ', first_space + 1);
  std::string path = first_space == std::string::npos || second_space == std::string::npos
                         ? std::string()
                         : head.substr(first_space + 1, second_space - first_space - 1);
  std::string body;
  bool found = false;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the answer goes out, so whoever has seen the page load finds its request in
    // requests(). Unknown paths are recorded as well.
    requests_.push_back(Request{path, header_value(head, "User-Agent")});
    const auto page = pages_.find(path);
    if (page != pages_.end()) {
      // Copied, so the lock isn't held while sending.
      body = page->second;
      found = true;
    }
  }
  const std::string status = found ? "200 OK" : "404 Not Found";
  send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" +
                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace nomvel::platform::loopback
