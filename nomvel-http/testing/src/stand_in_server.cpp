/*
 * Runs a scripted HTTP/1.1 server on a loopback port, plain or over TLS, so tests can decide
 * exactly which bytes a client gets and when. One background thread runs the accept loop and a
 * coroutine per connection; each request is parsed, matched to a script, recorded, and then
 * answered with the script's pauses, cuts or stalls. The test thread reads the recorded requests
 * under a lock and the count of closed connections through an atomic. A separate helper points a
 * client's host names at the server.
 */
#include "nomvel/http/testing/stand_in_server.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>

#include "client_core.hpp"

namespace nomvel::http::testing {

namespace {

// Errors come back as the first tuple element instead of being thrown, so each await below checks
// its own error and can end the coroutine quietly.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestHead = 1 << 20;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The request line and fields of a head ending in an empty line; false for anything else.
bool parse_head(std::string_view head, SeenRequest& request) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto space = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the target
  // "/a". Without any space, space + 1 wraps to 0, the second search fails as well, and the head
  // is refused.
  const auto second = line.find(' ', space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = std::string(line.substr(0, space));
  request.target = std::string(line.substr(space + 1, second - space - 1));
  for (std::size_t at = line_end + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    // The empty line that closes the head has its end at its own start, which stops the loop.
    if (end == std::string_view::npos || end == at) break;
    const std::string_view field = head.substr(at, end - at);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trimmed(field.substr(colon + 1))));
    at = end + 2;
  }
  return true;
}

std::string hex(std::size_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The body runs at least once, so 0 gives "0". For 26 the digits come out as "a", then "1" put
  // in front: "1a".
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// Waits out a scripted pause, watching the connection meanwhile: the client sends nothing while it awaits the answer,
// so the socket turning readable means it closed. False then.
asio::awaitable<bool> pause_while_open(asio::ip::tcp::socket& socket, std::chrono::milliseconds span) {
  using namespace asio::experimental::awaitable_operators;
  if (span.count() <= 0) co_return true;
  asio::steady_timer pause(socket.get_executor(), span);
  // The first wait to finish cancels the other. Index 0 is the timer, so a socket that turns
  // readable first gives false.
  const auto first = co_await (pause.async_wait(kAwait) || socket.async_wait(asio::socket_base::wait_read, kAwait));
  co_return first.index() == 0;
}

}  // namespace

// The last piece may be shorter: "abcde" in pieces of 2 gives "ab", "cd", "e". An empty body gives
// no pieces. The size must be above zero, because it is the step of the loop.
std::vector<BodyPiece> pieces_of(std::string_view body, std::size_t piece) {
  std::vector<BodyPiece> pieces;
  for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back({std::string(body.substr(at, piece))});
  return pieces;
}

// Keeps the order of arrival and returns repeated fields separately. An absent field gives an
// empty list, while a field sent without a value gives a list holding one empty string.
std::vector<std::string> SeenRequest::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [field, value] : headers)
    if (same_field_name(field, name)) found.push_back(value);
  return found;
}

// Holds the asio state of one server. Its coroutines run on the single thread that runs the
// context, so they need no locks among themselves; only what the test thread also reads has to be
// guarded.
struct StandInServer::Loop {
  explicit Loop(StandInServer& owner) : server(owner), acceptor(context) {}

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, asio::ip::tcp::socket& socket);
  asio::awaitable<void> connection(asio::ip::tcp::socket socket);
  asio::awaitable<void> accept_all();

  StandInServer& server;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::thread thread;
};

// Answers requests on one connection until a read or write fails or a script ends it. The stream
// carries the HTTP bytes; the socket beneath it is passed as well, since pauses and stalls watch
// the raw connection even under TLS. With plain HTTP both are the same object.
template <class Stream>
asio::awaitable<void> StandInServer::Loop::serve(Stream& stream, asio::ip::tcp::socket& socket) {
  // Lives across requests because a read may bring in more than one head: bytes past the blank
  // line are the body or the start of the next request.
  std::string buffer;
  for (;;) {
    auto [read_error, head_bytes] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxRequestHead), "\r\n\r\n", kAwait);
    if (read_error) co_return;
    SeenRequest request;
    if (!parse_head(std::string_view(buffer).substr(0, head_bytes), request)) co_return;
    buffer.erase(0, head_bytes);
    const auto length = request.values("content-length");
    if (!length.empty()) {
      const std::size_t want = std::stoul(length.front());
      // Part of the body may have come with the head. With 7 bytes wanted and 3 buffered, 4 more
      // are read; the check also keeps the subtraction from wrapping when everything is already
      // there.
      if (buffer.size() < want) {
        auto [body_error, ignored] = co_await asio::async_read(
            stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(want - buffer.size()), kAwait);
        if (body_error) co_return;
      }
      request.body = buffer.substr(0, want);
      buffer.erase(0, want);
    }
    // The script is chosen first because recording moves the request away. Recording comes before
    // any answer byte, so a test that holds an answer also finds its request, and a request
    // dropped without a head is still listed.
    const Script script = server.script_for(request);
    server.record(std::move(request));
    if (script.close_before_head) co_return;
    if (!co_await pause_while_open(socket, script.head_pause)) co_return;
    // Counts the whole body even when the script cuts it, so the announced length exceeds what is
    // sent and the client can notice the loss.
    std::size_t total = 0;
    for (const BodyPiece& piece : script.body) total += piece.bytes.size();
    std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " + script.reason + "\r\n";
    for (const auto& [name, value] : script.headers) head += name + ": " + value + "\r\n";
    if (script.framing == BodyFraming::ContentLength) head += "Content-Length: " + std::to_string(total) + "\r\n";
    if (script.framing == BodyFraming::Chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    // The minimum keeps resize from padding the head with null characters when the cut lies beyond
    // its end.
    if (script.head_cut_after) head.resize(std::min(head.size(), *script.head_cut_after));
    if (auto [error, ignored] = co_await asio::async_write(stream, asio::buffer(head), kAwait); error) co_return;
    if (script.head_cut_after) co_return;
    std::size_t written = 0;
    for (const BodyPiece& piece : script.body) {
      if (!co_await pause_while_open(socket, piece.pause)) co_return;
      std::string_view bytes = piece.bytes;
      // A cut takes precedence when a script sets both.
      const std::optional<std::size_t> stop = script.cut_after ? script.cut_after : script.stall_after;
      bool stopping = false;
      // A stop exactly at a piece's end counts too. With pieces of 6 and 6 bytes and a stop at 9,
      // the first goes out whole and the second is trimmed to 9 - 6 = 3 bytes. Earlier pieces
      // ended before the stop, so the subtraction cannot wrap.
      if (stop && written + bytes.size() >= *stop) {
        bytes = bytes.substr(0, *stop - written);
        stopping = true;
      }
      std::string framed;
      // An empty piece is skipped, since a chunk of size zero would end the body. A stopped chunk
      // still announces its full size and lacks its closing line break, so the client sees it as
      // unfinished.
      if (script.framing == BodyFraming::Chunked && !bytes.empty()) {
        framed = hex(piece.bytes.size()) + "\r\n" + std::string(bytes) + (stopping ? "" : "\r\n");
        bytes = framed;
      }
      if (!bytes.empty()) {
        if (auto [error, ignored] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait); error) co_return;
      }
      // Counts body bytes without the chunk framing, the unit in which the stops are given.
      written += piece.bytes.size();
      if (stopping) {
        if (script.cut_after) co_return;
        // A stall: the connection stays open, silent, until the client lets it go.
        char scratch[256];
        for (;;) {
          auto [error, ignored] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
          if (error) co_return;
        }
      }
    }
    if (script.framing == BodyFraming::Chunked) {
      // The explicit length of 5 leaves out the literal's terminating null.
      if (auto [error, ignored] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kAwait); error)
        co_return;
    }
    // The server added neither a length nor chunking, so closing the connection marks the end of
    // the body. The other framings loop back and wait for the next request on the same connection.
    if (script.framing == BodyFraming::AsScripted) co_return;
  }
}

asio::awaitable<void> StandInServer::Loop::connection(asio::ip::tcp::socket socket) {
  ++server.opened_;
  // The head and each piece are written apart: without this, a piece waits for the client's delayed acknowledgement.
  asio::error_code unset;
  socket.set_option(asio::ip::tcp::no_delay(true), unset);
  // Counts the connection as closed when the coroutine's frame goes, after the socket is closed
  // below, and also when the handshake fails or an exception leaves the coroutine.
  struct Counted {
    std::atomic<std::size_t>& closed;
    ~Counted() { ++closed; }
  } counted{server.closed_};
  if (tls) {
    // The stream only refers to the socket, so the socket outlives it and is closed by the shared
    // code below.
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, *tls);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (!error) co_await serve(stream, socket);
  } else {
    co_await serve(socket, socket);
  }
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> StandInServer::Loop::accept_all() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kAwait);
    if (error) co_return;
    asio::co_spawn(context, connection(std::move(socket)), asio::detached);
  }
}

// Hands out the scripts in order, then repeats the last: three requests against two scripts get
// the first, second and second. The counter spans all connections. At least one script is needed,
// as at() throws on an empty list.
StandInServer::StandInServer(std::vector<Script> scripts)
    : StandInServer([scripts = std::move(scripts), next = std::size_t{0}](const SeenRequest&) mutable {
        const Script& chosen = scripts.at(std::min(next, scripts.size() - 1));
        ++next;
        return chosen;
      }) {}

StandInServer::StandInServer(std::function<Script(const SeenRequest&)> answer) : answer_(std::move(answer)) {
  start(nullptr);
}

StandInServer::StandInServer(std::function<Script(const SeenRequest&)> answer, const TestCertificates& certificates)
    : answer_(std::move(answer)), tls_(true) {
  start(&certificates);
}

// TLS is set up before the thread starts, so every connection sees the finished context. Port 0
// lets the system pick a free port, which is read back after the bind. Listening begins before the
// constructor returns, so a client may connect at once.
void StandInServer::start(const TestCertificates* certificates) {
  loop_ = std::make_unique<Loop>(*this);
  if (certificates != nullptr) {
    loop_->tls.emplace(asio::ssl::context::tls_server);
    loop_->tls->use_certificate_chain(asio::buffer(certificates->leaf_pem));
    loop_->tls->use_private_key(asio::buffer(certificates->leaf_key_pem), asio::ssl::context::pem);
  }
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  loop_->acceptor.open(at.protocol());
  loop_->acceptor.bind(at);
  loop_->acceptor.listen();
  port_ = loop_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns immediately when the context has no
  // work.
  asio::co_spawn(loop_->context, loop_->accept_all(), asio::detached);
  loop_->thread = std::thread([loop = loop_.get()] { loop->context.run(); });
}

// The thread must be joined before the loop is destroyed. Destroying the context also destroys
// suspended connection coroutines, which still count themselves in closed_, so this happens while
// the server's members are alive.
StandInServer::~StandInServer() {
  loop_->context.stop();
  loop_->thread.join();
  loop_.reset();
}

std::string StandInServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> StandInServer::requests() const {
  std::lock_guard lock(lock_);
  return seen_;
}

void StandInServer::record(SeenRequest request) {
  std::lock_guard lock(lock_);
  seen_.push_back(std::move(request));
}

// The callback runs under the lock, which guards any state it keeps between calls. It must not
// call back into methods that take the same lock, such as requests().
Script StandInServer::script_for(const SeenRequest& request) {
  std::lock_guard lock(lock_);
  return answer_(request);
}

// Polls every 2 ms until at least this many connections have closed since the server started;
// false when the limit passes first. A count of zero returns true at once.
bool StandInServer::wait_closed(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (closed_.load() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void route_to_stand_in(HttpClient& client, const StandInServer& server, const std::vector<std::string>& hosts,
                       std::string ca_pem, bool exempt_address, bool keep_resolver) {
  auto routing = std::make_shared<TestRouting>();
  for (const std::string& host : hosts)
    routing->connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(server.port()));
  routing->ca_pem = std::move(ca_pem);
  if (exempt_address) routing->exempt.emplace(asio::ip::address_v4::loopback(), server.port());
  if (!keep_resolver) {
    routing->resolver = [](const std::string&) -> asio::awaitable<std::optional<std::vector<asio::ip::address>>> {
      co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
    };
  }
  set_test_routing(client, std::move(routing));
}

}  // namespace nomvel::http::testing
