#pragma once
// The client's insides, shared by the client, its responses and the testing target's routing: the multi handle, the
// descriptors and timer Asio watches for it, and one record per transfer. Everything here but the channel and the
// live count is touched on the strand only.

#include <curl/curl.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/http/client.hpp"

namespace nomvel::http {

// Where the testing target sends a client's requests: reachable only from there, so that a production client always
// connects to the real host, checks its name and trusts the system's certificate authorities only.
struct TestRouting {
  std::vector<std::string> connect_to;  // "host:port:127.0.0.1:port" entries
  std::string ca_pem;                   // trusted instead of the system's authorities when not empty
  // The stand-in's own address, let through the connect-address check.
  std::optional<asio::ip::tcp::endpoint> exempt;
  // Used instead of the client's own name resolver, so that routed names resolve without the system's resolver.
  NameResolver resolver;
};
void set_test_routing(HttpClient& client, std::shared_ptr<const TestRouting> routing);

struct HeadEvent {
  int status = 0;
  std::vector<ResponseField> fields;
  std::string redirect_url;
};
struct BodyEndEvent {};
using TransferEvent = std::variant<HeadEvent, std::string, BodyEndEvent, Failure>;
using TransferChannel = asio::experimental::concurrent_channel<void(asio::error_code, TransferEvent)>;

// Chunks queued for the reader at most, whatever their sizes: with the byte limit it bounds the queue.
inline constexpr std::size_t kMaxQueuedChunks = 256;

class Transfer {
 public:
  Transfer(const asio::strand<asio::any_io_executor>& strand, std::weak_ptr<ClientCore> owner)
      : channel(strand, kMaxQueuedChunks + 2), gap(strand), core(std::move(owner)) {}
  ~Transfer();

  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  curl_slist* connect_to = nullptr;
  curl_slist* resolve = nullptr;
  std::string url;
  std::string body;
  TransferChannel channel;
  asio::steady_timer gap;
  std::weak_ptr<ClientCore> core;
  ClientCore* owner = nullptr;  // valid inside curl's callbacks, which run only inside the owner's curl calls
  std::chrono::steady_clock::time_point last_read{};
  std::size_t queued_bytes = 0;
  std::size_t queued_chunks = 0;
  bool active = false;
  bool paused = false;
  bool head_sent = false;
  bool gap_armed = false;
  bool address_refused = false;
  bool address_accepted = false;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(asio::any_io_executor executor, ClientOptions given);
  ~ClientCore();
  static ClientCore& of(HttpClient& client);

  // Builds the transfer of one request; it starts once the strand adds it to the multi handle.
  // `pinned` is a "host:port:address,..." entry the name resolver's answer fixed, or empty.
  std::expected<std::shared_ptr<Transfer>, Failure> prepare(const Request& request, const std::string& pinned);
  void start(std::shared_ptr<Transfer> transfer);
  // The name resolver's answer for the URL's host as a "host:port:address,..." entry; empty without a resolver, for
  // an address literal, or for a text curl cannot read (the request then fails as it would have). `AddressRefused`
  // when the resolver answers nothing.
  asio::awaitable<std::expected<std::string, Failure>> pin_host(const std::string& url);
  // The reader took a chunk of `bytes`: a paused transfer goes on once the queue has room.
  void consumed(const std::shared_ptr<Transfer>& transfer, std::size_t bytes);
  // The reader let go: the transfer ends now, wherever it was.
  void drop(std::shared_ptr<Transfer> transfer);

  // Curl's callbacks.
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* core, void* watch);
  static int on_timer(CURLM* multi, long milliseconds, void* core);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);
  static curl_socket_t on_open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);

  ClientOptions options;
  asio::strand<asio::any_io_executor> strand;
  CURLM* multi = nullptr;
  std::atomic<std::size_t> live{0};
  mutable std::mutex routing_lock;
  std::shared_ptr<const TestRouting> routing;

 private:
  friend class Transfer;
  struct Watch {
    explicit Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t socket)
        : descriptor(strand, socket), fd(socket) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void watch_socket(curl_socket_t socket, int what);
  void arm(const std::shared_ptr<Watch>& watch);
  void act(curl_socket_t socket, int events);
  void take_messages();
  void deliver_head(Transfer& transfer);
  bool queue_full(const Transfer& transfer) const;
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<Failure> failure);
  void detach(const std::shared_ptr<Transfer>& transfer);
  void keep_gap(const std::shared_ptr<Transfer>& transfer);
  void arm_gap(const std::shared_ptr<Transfer>& transfer);

  asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  bool closing_ = false;
};

}  // namespace nomvel::http
