#pragma once
// The program's one HTTP client: every request of a client runs on one libcurl multi handle that Asio drives (its
// socket and timer callbacks, each curl call on the client's strand), and each response comes back as a head and
// then its body, chunk by chunk, through a small bounded queue that pauses the transfer while the reader lags.
//
// What the client never does, whatever a caller asks: follow a redirect by itself (the key headers of a request
// would go with it to wherever the Location points) or decode a body (bodies arrive exactly as sent). A caller that
// wants redirects followed hands a policy to the send; each hop is then a new GET through the same client and its
// checks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::http {

// Which URL schemes a client sends to; anything else fails before a connection is opened.
enum class AllowedSchemes : std::uint8_t { HttpsOnly, HttpAndHttps };

// Offered every resolved address before a connection to it is opened; false refuses it (the send then fails with
// `AddressRefused` unless another address of the name is accepted).
using ConnectAddressCheck = std::function<bool(const asio::ip::address&)>;

// Resolves a request's host name instead of curl: the addresses it answers are the only ones the transfer may connect
// to for that host and port (pinned for the one request), so a name cannot resolve to one address when checked and
// to another when connected. None refuses the request before anything is connected (`AddressRefused`).
using NameResolver =
    std::function<asio::awaitable<std::optional<std::vector<asio::ip::address>>>(const std::string& host)>;

struct ClientOptions {
  std::string user_agent;
  // Connection set-up, including the TLS handshake.
  std::chrono::milliseconds connect_limit{15'000};
  // The whole request, head and body; zero for none. A send may set a shorter or longer one of its own.
  std::chrono::milliseconds request_limit{0};
  // The longest quiet gap while the answer is awaited or read; zero for none.
  std::chrono::milliseconds read_gap_limit{0};
  // How long an idle connection is kept for the next request; zero keeps none (each send connects anew).
  std::chrono::seconds idle_connection_limit{60};
  AllowedSchemes schemes = AllowedSchemes::HttpsOnly;
  // Opt-in: the public fetches refuse private and loopback addresses with it.
  ConnectAddressCheck connect_address_check;
  // Opt-in: asked for every host name (never an address literal) of every hop; the connect check still judges each
  // address it answered.
  NameResolver name_resolver;
  // Body bytes held for the reader before the transfer is paused.
  std::size_t queued_body_limit = std::size_t{1} << 20;
};

struct HeaderField {
  std::string name;
  std::string value;
  // A sensitive value (a key) never reaches a log, and every copy the client makes of it is wiped when done.
  bool sensitive = false;
};

// Asked at each 3xx answer that names a Location: the URLs sent so far (the first request's first) and the next one,
// resolved against the answered URL. True follows it with a new GET; false answers the 3xx as it came.
using RedirectPolicy = std::function<bool(std::span<const std::string> visited, std::string_view next)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the client's own Host and User-Agent fields.
  std::vector<HeaderField> headers;
  std::string body;
  // Replaces the client's whole-request limit for this send.
  std::optional<std::chrono::milliseconds> request_limit;
  // Opt-in; without it nothing is followed.
  RedirectPolicy redirects;
};

enum class FailureKind : std::uint8_t {
  // The request could not be built (a malformed URL or header field, no memory for the transfer).
  InvalidRequest,
  // The URL's scheme is not one the client sends to; nothing was connected.
  SchemeRefused,
  // The name resolver or the connect-address check refused every address of the host; nothing was connected.
  AddressRefused,
  // The connection, the request or a gap between reads outlasted its limit.
  Timeout,
  // Any other failure of the connection, TLS or the HTTP exchange.
  Transport,
  // The wait was cancelled (the caller's cancellation, or the client going away).
  Cancelled,
};

struct Failure {
  FailureKind kind = FailureKind::Transport;
  friend bool operator==(const Failure&, const Failure&) = default;
};

std::string_view failure_kind_name(FailureKind kind);

// Whether two header field names are the same name: ASCII letters compare without case.
bool same_field_name(std::string_view a, std::string_view b);

struct ResponseField {
  std::string name;
  std::string value;
  friend bool operator==(const ResponseField&, const ResponseField&) = default;
};

class Transfer;
class ClientCore;

// One response: its head, and its body read with `next_chunk`. Dropping it ends the transfer at once: the
// connection is let go and no callback of the transfer runs afterwards.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  // The final response's header fields in the order they arrived (no interim 1xx and no proxy fields), repeats kept.
  const std::vector<ResponseField>& headers() const { return headers_; }
  // The URL the answer is for: the text of the request that was answered, byte for byte.
  const std::string& final_url() const { return final_url_; }
  // Every value of a field, in arrival order; names compare ASCII case-insensitively.
  std::vector<std::string_view> field_values(std::string_view name) const;

  // The next piece of the body: bytes (never empty), nullopt once the body has ended, or why it broke off. After
  // the end or a failure every further call answers the same.
  asio::awaitable<std::expected<std::optional<std::string>, Failure>> next_chunk();

 private:
  friend class HttpClient;
  Response(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer, int status,
           std::vector<ResponseField> headers, std::string final_url);
  void release();

  std::shared_ptr<ClientCore> core_;
  std::shared_ptr<Transfer> transfer_;
  int status_ = 0;
  std::vector<ResponseField> headers_;
  std::string final_url_;
  std::optional<std::expected<std::optional<std::string>, Failure>> ended_;
};

class HttpClient {
 public:
  // The client's curl work runs on a strand of `executor`; senders may await from any executor.
  // Empty when the transfer library cannot be set up.
  static std::unique_ptr<HttpClient> create(asio::any_io_executor executor, ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const;

  // Sends the request and waits for the head of its answer (following redirects only as its policy says).
  asio::awaitable<std::expected<Response, Failure>> send(Request request);

  // Transfers begun and not yet ended or dropped.
  std::size_t live_transfers() const;

 private:
  friend class ClientCore;
  explicit HttpClient(std::shared_ptr<ClientCore> core);
  std::shared_ptr<ClientCore> core_;
};

// An executor of the process's own for clients that serve the whole process (the local model probes, the search
// suggestions): one thread, started at first use, that outlives every runtime the program builds and tears down.
asio::any_io_executor process_http_executor();

// Why a body could not be had whole: it would have passed its limit, or it broke off (`failure`).
struct BodyFault {
  bool too_long = false;
  Failure failure;
};
// Reads the rest of a body into one buffer while it stays within `limit` bytes (exactly `limit` is still read).
asio::awaitable<std::expected<std::string, BodyFault>> read_body_within(Response& response, std::size_t limit);

}  // namespace nomvel::http
