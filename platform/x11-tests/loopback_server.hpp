#pragma once
// A small HTTP server on 127.0.0.1 for the pages the real browser loads in the X11 cases: a table of paths and
// bodies, the same for every host name that reaches it ("127.0.0.1" and "localhost" are two sites to the browser, so
// one server serves a page and a cross-site frame), and a record of each request's path and User-Agent. Every answer
// closes its connection; a connection that sends nothing for a few seconds is closed too.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nomvel::platform::loopback {

struct Request {
  std::string path;
  std::string user_agent;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "http://<host>:<port><path>".
  std::string url(const std::string& host, const std::string& path) const;

  // An HTML page at `path` (a path without one answers 404).
  void page(std::string path, std::string html);
  std::vector<Request> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace nomvel::platform::loopback
