#include "nomvel/platform/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace nomvel::platform {
namespace {

// Header names match without regard to case. The casts matter: std::tolower is undefined for the
// negative values a plain char may hold.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL makes a
    // closed peer an error return here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Port 0 lets the kernel choose a free port, which getsockname reads back. The caller owns the
// descriptor, which is bound but not yet listening; on -1 `port` keeps its old value.
int bound_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  const int fd = bound_loopback(port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

LoopbackServer::LoopbackServer() {
  listener_ = bound_loopback(port_);
  if (listener_ >= 0 && (::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)) {
    ::close(listener_);
    listener_ = -1;
  }
  if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

// Both flags are set before the pipe is written, so held answers can finish and serve() can join
// their threads. The descriptors are closed only after that, because answering threads poll
// wake_[0] too.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  released_cv_.notify_all();
  if (listener_ < 0) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string LoopbackServer::url(std::string_view path) const { return url("127.0.0.1", path); }

std::string LoopbackServer::url(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::page(std::string path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  // Drops an earlier sign-in demand on this path; otherwise the new page would still be answered
  // with 401.
  authorizations_.erase(path);
  routes_[std::move(path)] = ServedRoute{status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), false};
}

void LoopbackServer::redirect(std::string path, std::string to) {
  std::lock_guard lock(mutex_);
  authorizations_.erase(path);
  routes_[std::move(path)] = ServedRoute{302, {{"Location", std::move(to)}}, {}, false};
}

void LoopbackServer::signed_in_page(std::string path, std::string authorization, std::string body) {
  std::lock_guard lock(mutex_);
  // Compared later with the whole header value, scheme included. The path is copied here and moved
  // only by the next statement.
  authorizations_[path] = std::move(authorization);
  routes_[std::move(path)] = ServedRoute{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), false};
}

void LoopbackServer::route(std::string path, ServedRoute answer) {
  std::lock_guard lock(mutex_);
  authorizations_.erase(path);
  routes_[std::move(path)] = std::move(answer);
}

void LoopbackServer::hold(std::string path, std::string body) {
  std::lock_guard lock(mutex_);
  authorizations_.erase(path);
  // One flag serves the whole server: a release lets every held path go, and a later hold makes
  // them wait again.
  released_ = false;
  routes_[std::move(path)] = ServedRoute{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), true};
}

void LoopbackServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Compares the request target as it was sent, so "/a?x=1" does not count for "/a".
int LoopbackServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const SeenRequest& request : seen_) n += request.path == path ? 1 : 0;
  return n;
}

void LoopbackServer::serve() {
  // Connections are answered one after another; a held one is answered on a thread of its own, so the others go on.
  std::vector<std::thread> held;
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) break;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each accepted connection gets a thread, since whether its path is held is known only after
    // its request is read. Finished threads stay in the list until the join below.
    held.emplace_back([this, fd] { answer(fd); });
  }
  for (std::thread& thread : held) thread.join();
}

void LoopbackServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  // One recv may bring only part of the header, so reading goes on to the blank line that ends it,
  // or until 64 KiB have come.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65'536) {
    // The browser opens connections ahead of its requests and may leave one unused: the server's stop (the wake
    // pipe, never read, stays readable) ends the wait on it rather than its ten seconds.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, 10'000) <= 0 || (p[1].revents & POLLIN) != 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  SeenRequest seen;
  const auto line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const auto space = line.find(' ');
  const auto second = line.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) {
    ::close(fd);
    return;
  }
  // "GET /a HTTP/1.1" has its spaces at 3 and 6, which gives the two characters from 4, "/a".
  seen.path = line.substr(space + 1, second - space - 1);
  for (std::size_t at = line_end + 2; at < request.size();) {
    const auto end = request.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string header = request.substr(at, end - at);
    const auto colon = header.find(':');
    if (colon != std::string::npos) {
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      seen.headers.emplace_back(header.substr(0, colon), std::move(value));
    }
    at = end + 2;
  }
  ServedRoute route{404, {{"Content-Type", "text/html; charset=utf-8"}}, "<title>Not found</title>", false};
  {
    std::unique_lock lock(mutex_);
    const std::string path = seen.path;
    const std::string authorization = seen.header("Authorization");
    // Recorded before any hold, so a test can see that a held request has arrived. The path and
    // the credentials were copied out first because `seen` is moved from here.
    seen_.push_back(std::move(seen));
    if (const auto found = routes_.find(path); found != routes_.end()) route = found->second;
    if (route.held && !route.held_after) released_cv_.wait(lock, [this] { return released_ || stopping_; });
    if (const auto signed_in = authorizations_.find(path);
        signed_in != authorizations_.end() && authorization != signed_in->second) {
      route = ServedRoute{401, {{"WWW-Authenticate", "Basic realm=\"loopback\""}, {"Content-Type", "text/html"}},
                          "<title>Not signed in</title>", false};
    }
  }
  std::string reply = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\nConnection: close\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : route.headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(route.body.size()) + "\r\n\r\n";
  if (route.held && route.held_after) {
    // With held_after 5 and a body of 12 bytes, 5 go out now and 7 on release; a value past the
    // end is cut to the body's size. The stated length covers the whole body, so a stop leaves the
    // client with a short one.
    const std::size_t first = std::min(*route.held_after, route.body.size());
    write_all(fd, reply + route.body.substr(0, first));
    bool rest = false;
    {
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [this] { return released_ || stopping_; });
      rest = !stopping_;
    }
    if (rest) write_all(fd, route.body.substr(first));
  } else {
    write_all(fd, reply + route.body);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace nomvel::platform
