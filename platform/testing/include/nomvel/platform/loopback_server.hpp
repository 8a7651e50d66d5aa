#pragma once
// The loopback web server of the real-browser cases and benchmarks: HTTP/1.1 on 127.0.0.1 at a port of its own, one
// thread per connection, one request per connection, the same pages for every host name that reaches it
// ("127.0.0.1" and "localhost" are two sites to the browser, so one server serves a page and a cross-site frame). Routes answer a status, headers and a body; a held route keeps its answer back until the
// test releases it, so a navigation can be caught in flight without waiting on time. Every request is recorded.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nomvel::platform {

struct ServedRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool held = false;  // answered only after release()
  // With `held`: the headers and this many bytes of the body go out at once and only the rest waits for release(),
  // so that a download can be caught while it is being received. A server stopped first never sends the rest.
  std::optional<std::size_t> held_after;
};

struct SeenRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of a header (any case), empty when absent.
  std::string header(std::string_view name) const;
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // False when no port could be had (the server then answers nothing).
  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>", or with another host name.
  std::string url(std::string_view path) const;
  std::string url(std::string_view host, std::string_view path) const;
  // Pages are text/html; a redirect answers 302 with Location set to `to` (a path or an address).
  void page(std::string path, std::string body, int status = 200);
  void redirect(std::string path, std::string to);
  // A page behind basic authentication: served only to a request whose Authorization header is `authorization`
  // ("Basic " and the base64 of "user:password"); any other is challenged with 401 and a basic realm.
  void signed_in_page(std::string path, std::string authorization, std::string body);
  // Any answer: its status, headers and body as given.
  void route(std::string path, ServedRoute answer);
  void hold(std::string path, std::string body);
  // Lets every held answer go.
  void release();
  std::vector<SeenRequest> requests() const;
  int count(std::string_view path) const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::map<std::string, ServedRoute, std::less<>> routes_;
  std::map<std::string, std::string, std::less<>> authorizations_;  // of the signed-in pages, by path
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// A stream socket bound to a free port of 127.0.0.1 (the port in `port`), not yet listening; -1 when none was had.
int bound_loopback(std::uint16_t& port);

// A loopback port nothing listens on (bound, then closed): a connection to it is refused; 0 when none was had.
std::uint16_t closed_port();

}  // namespace nomvel::platform
