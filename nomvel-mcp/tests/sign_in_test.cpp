// The sign-in against a loopback stand-in playing the MCP server and its authorization server (metadata,
// registration, the authorisation page's redirect, the token endpoint), with a scripted browser that follows the
// redirect to the listener over real HTTP, and the manual clock behind every wait.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "nomvel/core/work/check.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/oauth.hpp"
#include "nomvel/mcp/sign_in.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::mcp {
namespace {

using json = nlohmann::json;
using asio::ip::tcp;
using http::testing::Script;
using http::testing::SeenRequest;
using namespace std::chrono_literals;

// The page as the browser must receive it, written out here independently of the listener's copy.
constexpr std::string_view kSignInExpectedPage =
    "<!doctype html><meta charset=utf-8><title>Returning to Nomvel</title><style>body{font:15px -apple-system,"
    "system-ui,sans-serif;display:grid;place-items:center;height:90vh;margin:0;color:#1d1d1f;background:#fbfbfd}"
    "@media(prefers-color-scheme:dark){body{color:#f5f5f7;background:#161617}}p{margin:0}</style><p>Returning to "
    "Nomvel\u2026</p>";
// Answers are compared with these texts byte for byte, so a changed header, or one more of them,
// fails the test.
constexpr std::string_view kSignInExpected400 =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kSignInExpected404 =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Every wait of the code under test runs on the manual clock; each one is recorded once its timer is set, so a test
// moves time only after the wait it means to end has begun.
struct SignInWaits {
  platform::ManualClock clock;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> started;

  // The timers find their clock through this one static pointer, so two of these objects must not
  // be alive at once: the second would take over the first one's timers, and its end would leave
  // the pointer null. The tests build a new one for each row and let the last one go first.
  SignInWaits() {
    manual_asio_timer::ManualAsioClock::source = &clock;
    // The fixed wall time comes back as token_received_at in the saved record, which the
    // end-to-end test compares with 1,800,000,000.
    clock.set_wall_now(platform::Clock::wall_time_point{std::chrono::seconds(1'800'000'000)});
  }
  ~SignInWaits() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // The returned function keeps a pointer to this object, so the object has to outlive the
  // coroutines that sleep through it. The tests declare it ahead of the thread that runs them, and
  // it is therefore destroyed after that thread has stopped.
  SignInSleep sleep() {
    return [this](std::chrono::milliseconds length) -> asio::awaitable<void> {
      manual_asio_timer::ManualTimer timer(co_await asio::this_coro::executor, length);
      {
        const std::lock_guard lock(mutex);
        started.push_back(length);
      }
      // With as_tuple the wait's error arrives as a value, not as an exception. A sleep that is
      // cancelled therefore returns in the same way as one that ran out, and the caller has to
      // find out by other means which it was.
      const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      static_cast<void>(error);
    };
  }
  // Locked because the coroutines add to the list on the io thread while the test's thread counts.
  std::size_t count(std::chrono::milliseconds length) {
    const std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::ranges::count(started, length));
  }
  // Waits, within a real-time bound, until `n` waits of `length` have begun.
  bool await_started(std::chrono::milliseconds length, std::size_t n) {
    // Uses the real steady clock, since the manual one stands still until the test moves it and
    // this loop would then have no end.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (count(length) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// An io_context on a thread of its own, so the test's thread can play the browser with blocking sockets.
struct SignInIoThread {
  asio::io_context io;
  // Keeps run() from returning while no work is queued; otherwise the thread could end before the
  // first spawn.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  // The thread starts as soon as this member is built, so it has to come after the context and the
  // guard it depends on.
  std::thread runner{[this] { io.run(); }};
  ~SignInIoThread() { stop(); }
  // May run twice, once from an owner's destructor and again from this type's own, hence the
  // joinable test. Stopping does not wait for coroutines to finish: those still suspended stay so
  // and are destroyed with the context.
  void stop() {
    guard.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // Shared because the completion handler runs on the io thread after this function has
    // returned. An exception from the task is stored too, so it comes out of get() on the test's
    // thread and not on the io thread.
    auto promise = std::make_shared<std::promise<T>>();
    asio::co_spawn(io, std::move(task), [promise](std::exception_ptr error, T value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return promise->get_future();
  }
};

// The bound is real time. Tests ask this before they call get(), which would otherwise block for
// good on a coroutine that never ends.
template <class T>
bool sign_in_ready_within(std::future<T>& future, std::chrono::milliseconds bound = 20s) {
  return future.wait_for(bound) == std::future_status::ready;
}

// A socket to the port, closed when nothing listens there.
tcp::socket sign_in_connected(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  // The half-made socket is given up for a fresh closed one, on which a later write fails at once,
  // so sign_in_exchange then returns an empty text.
  if (error) return tcp::socket(io);
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// What a server sent before it closed, or once a whole answer with its declared length came.
std::string sign_in_read_answer(tcp::socket& socket) {
  std::string got;
  std::array<char, 4096> chunk{};
  for (;;) {
    asio::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(chunk), error);
    // Added before the error is looked at, so whatever came ahead of a close is returned. A
    // connection closed without an answer gives an empty string, which the table of stray requests
    // uses as its expected value.
    got.append(chunk.data(), n);
    if (error) return got;
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    // Header names may come in either case, so a lower-cased copy of the head is searched while
    // the returned bytes stay as received.
    std::string head = got.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto length_at = head.find("content-length: ");
    // The 16 is the length of "content-length: ". Without that header the length counts as 0, and
    // the answer is taken as complete at the blank line.
    const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    if (got.size() >= head_end + 4 + length) return got;
  }
}

// The context is never run, because the calls on the socket are blocking ones. Having one of its
// own lets the function be called from the test's thread and from a browser tab's thread at the
// same time.
std::string sign_in_exchange(std::uint16_t port, std::string_view bytes) {
  asio::io_context io;
  auto socket = sign_in_connected(io, port);
  asio::error_code error;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), error);
  return error ? std::string() : sign_in_read_answer(socket);
}

// Whether the peer closed `socket` within `bound` of real time (a read gives end of file).
bool sign_in_closed_within(tcp::socket& socket, std::chrono::milliseconds bound) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  // Poll gives 0 when the bound passes with the connection still open and silent, which counts as
  // not closed.
  if (::poll(&fd, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte = 0;
  // Zero bytes means an orderly end. Data waiting to be read gives 1 and a reset gives -1, and
  // both count as not closed.
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

// The name must be given in lower case, since it is looked up in a lower-cased copy. The value is
// cut from the original answer, so an address keeps its case.
std::string sign_in_field(const std::string& answer, std::string_view name) {
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line. The value begins 4 bytes
  // plus the name's length further on: two for the break and two for the colon and space, so 12
  // for "location".
  const auto at = lower.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  const auto begin = at + 4 + name.size();
  return answer.substr(begin, answer.find("\r\n", begin) - begin);
}

// A repeated name keeps its values in order. Comparing an entry with a vector of one therefore
// also shows that the parameter was sent just once.
std::map<std::string, std::vector<std::string>> sign_in_form(std::string_view text) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& pair : url::parse_form_urlencoded(text)) out[pair.name].push_back(std::move(pair.value));
  return out;
}

// ---- The listener ---------------------------------------------------------------------------------------------------

struct SignInListening {
  SignInIoThread thread;
  // Port 0 lets the system pick a free one, which is read back below. The acceptor uses the
  // thread's context, so the thread has to be declared first.
  tcp::acceptor acceptor{thread.io, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port = acceptor.local_endpoint().port();
  // Members are destroyed in reverse order, which would take the acceptor away while the io thread
  // might still be using it; stopping the thread here prevents that.
  ~SignInListening() { thread.stop(); }
};

TEST(OAuthRedirectListener, TheAwaitedRedirectGetsThePageAndEndsTheWait) {
  SignInWaits waits;
  SignInListening listening;
  // The acceptor has been listening since its construction, so a request that arrives before the
  // coroutine first accepts waits in the queue and is not refused.
  auto wait = listening.thread.spawn(await_oauth_redirect(listening.acceptor, listening.port, "s", waits.sleep()));
  const std::string answer =
      sign_in_exchange(listening.port, "GET /callback?code=x&state=s HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(sign_in_ready_within(wait));
  const auto got = wait.get();
  ASSERT_TRUE(got);
  // The result is the listener's own address with the request's path and query put behind it,
  // unchanged, so the caller can read the code and the issuer from it.
  EXPECT_EQ(*got, "http://127.0.0.1:" + std::to_string(listening.port) + "/callback?code=x&state=s");

  const auto body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(answer.substr(0, body_at + 4),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 333\r\n"
            "cache-control: no-store\r\nconnection: close\r\n\r\n");
  const std::string body = answer.substr(body_at + 4);
  // Ties the expected page to the content-length of 333 in the head above; a change to the page
  // has to change both.
  EXPECT_EQ(kSignInExpectedPage.size(), 333U);
  EXPECT_EQ(body.size(), kSignInExpectedPage.size());
  EXPECT_EQ(core::work::sha256_hex(body), core::work::sha256_hex(kSignInExpectedPage));
}

TEST(OAuthRedirectListener, StrayRequestsAreAnsweredOrDroppedAndTheWaitGoesOn) {
  SignInWaits waits;
  SignInListening listening;
  auto wait = listening.thread.spawn(await_oauth_redirect(listening.acceptor, listening.port, "s", waits.sleep()));
  struct Case {
    std::string_view request;
    std::string_view answer;  // empty: the connection is closed without one
  };
  // A repeated state is refused even though both values are the right one. A path of exactly
  // /callback without a query counts as not found, while one with a query but a wrong or missing
  // state is a bad request. Another method, a lower-case "get" and a line that is no request get
  // no answer at all.
  const Case cases[] = {
      {"GET /callback?code=x&state=s&state=s HTTP/1.1\r\n\r\n", kSignInExpected400},
      {"GET /callback?code=x&state=t HTTP/1.1\r\n\r\n", kSignInExpected400},
      {"GET /callback?code=x HTTP/1.1\r\n\r\n", kSignInExpected400},
      {"GET /callback HTTP/1.1\r\n\r\n", kSignInExpected404},
      {"GET /x?y HTTP/1.1\r\n\r\n", kSignInExpected404},
      {"GET /callback/?state=s HTTP/1.1\r\n\r\n", kSignInExpected404},
      {"POST /callback?code=x&state=s HTTP/1.1\r\n\r\n", ""},
      {"get /callback?code=x&state=s HTTP/1.1\r\n\r\n", ""},
      {"GE\n", ""},
  };
  EXPECT_EQ(kSignInExpected400.size(), 66U);
  EXPECT_EQ(kSignInExpected404.size(), 64U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(sign_in_exchange(listening.port, c.request), c.answer);
    // A zero wait merely looks at the future: "timeout" means that the coroutine is still waiting,
    // so the stray request did not end the sign-in.
    EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  }

  // A client that sends nothing is dropped after 5 s, not before.
  {
    asio::io_context io;
    auto silent = sign_in_connected(io, listening.port);
    // The nine requests above started one read limit apiece, so the silent connection's is the
    // tenth. Moving the clock before that timer exists would set it from the later time, and it
    // would not run out at the step below.
    ASSERT_TRUE(waits.await_started(kSignInReadLimit, std::size(cases) + 1));
    // Stops one millisecond short of the limit. The 100 ms and 10 s given to the checks are real
    // time, the room the io thread has to act on the new clock value.
    waits.clock.advance(kSignInReadLimit - 1ms);
    EXPECT_FALSE(sign_in_closed_within(silent, 100ms));
    waits.clock.advance(1ms);
    EXPECT_TRUE(sign_in_closed_within(silent, 10s));
  }
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);

  // A refusal at the server still shows the page, then ends the wait as declined.
  const std::string answer =
      sign_in_exchange(listening.port, "GET /callback?error=access_denied&state=s HTTP/1.1\r\n\r\n");
  // The browser gets the same page for a refusal as for a success; the difference shows in the
  // outcome alone.
  EXPECT_TRUE(answer.ends_with(kSignInExpectedPage));
  ASSERT_TRUE(sign_in_ready_within(wait));
  const auto got = wait.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SignInOutcome::Declined);
}

TEST(OAuthSignInPieces, StateOfAnAddressAndTheUnpaddedEncoding) {
  struct StateCase {
    std::string_view address;
    std::optional<std::string> state;
  };
  // The first state wins when there are two, and it is percent-decoded: "a%20b" becomes "a b". A
  // state in the fragment does not count, because the fragment is not part of the query.
  const StateCase states[] = {
      {"https://as.example/authorize?client_id=c&state=a%20b&state=second", "a b"},
      {"https://as.example/authorize?client_id=c&code_challenge=x", std::nullopt},
      {"https://as.example/authorize#state=s", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const StateCase& c : states) EXPECT_EQ(authorization_state(c.address), c.state) << c.address;

  // RFC 4648 section 10's vectors in the URL alphabet, padding dropped, and the one PKCE example of RFC 7636.
  const std::pair<std::string_view, std::string_view> encodings[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"\xfb\xff\xbf", "-_-_"},
  };
  // Three bytes fill four characters, one byte gives two and two bytes give three, with no "=" to
  // fill up. The last pair is chosen for "-" and "_", the two characters in which the URL alphabet
  // differs from plain base64.
  for (const auto& [bytes, text] : encodings) EXPECT_EQ(base64url_unpadded(bytes), text);
  // The SHA-256 is taken over the verifier's characters as they stand, not over the bytes they
  // encode. Its 32 bytes come out as 43 characters.
  const auto digest = core::work::sha256_digest("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- The whole sign-in ----------------------------------------------------------------------------------------------

Script sign_in_script(int status, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  Script script;
  script.status = status;
  script.reason = "Status";
  script.headers = std::move(headers);
  // An empty body adds no piece at all, so the script differs from one that sends an empty piece.
  if (!body.empty()) script.body.emplace_back(std::move(body));
  return script;
}

// The access token here has to match the one mcp() asks for, or the connect after the sign-in is
// answered with 401.
Script sign_in_token_answer() {
  return sign_in_script(200, R"({"access_token":"at-9","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-9",)"
                        R"("scope":"files:read"})");
}

// The MCP server at "/mcp" with its authorization server on the same origin.
struct SignInAuthServer {
  // Decides what redirect() adds as the iss parameter: this server's own origin, a foreign one or
  // nothing. Whether the metadata announces the parameter is set apart from it, so a test can make
  // the two disagree.
  enum class Iss { Right, Wrong, Absent };
  Iss iss = Iss::Right;
  bool iss_supported = true;
  bool with_issuer = true;
  bool with_registration = true;
  bool denies = false;
  std::string authorize_path = "/authorize";
  std::string authorize_user;  // a user name in the authorisation endpoint
  std::string challenge;       // the MCP endpoint's challenge to an unauthorised GET
  Script token = sign_in_token_answer();
  std::mutex mutex;
  // Declared last because the handler reads the members above. They exist before a request can
  // come in, and the server is destroyed before they are.
  std::unique_ptr<http::testing::StandInServer> server =
      std::make_unique<http::testing::StandInServer>([this](const SeenRequest& seen) { return answer(seen); });

  std::string origin() const { return server->url(""); }
  std::string mcp_url() const { return origin() + "/mcp"; }

  // Built anew for each request, since the port is known once the server runs and the tests change
  // the switches after that. A switch turned off leaves its member out; it does not write null or
  // false.
  json metadata() const {
    json document = {{"authorization_endpoint", authorize_endpoint()}, {"token_endpoint", origin() + "/token"}};
    if (with_issuer) document["issuer"] = origin();
    if (with_registration) document["registration_endpoint"] = origin() + "/register";
    if (iss_supported) document["authorization_response_iss_parameter_supported"] = true;
    return document;
  }
  // A user name has to stand between the scheme and the host, so that form is put together by hand
  // and not from origin().
  std::string authorize_endpoint() const {
    if (authorize_user.empty()) return origin() + authorize_path;
    return "http://" + authorize_user + "@127.0.0.1:" + std::to_string(server->port()) + authorize_path;
  }

  Script answer(const SeenRequest& seen) {
    // One lock for all requests, because the sign-in and the browser tab may ask from different
    // connections at the same time.
    const std::lock_guard lock(mutex);
    const std::string path = seen.target.substr(0, seen.target.find('?'));
    if (seen.method == "GET" && path == "/.well-known/oauth-authorization-server") {
      return sign_in_script(200, metadata().dump());
    }
    // Without a challenge a GET to /mcp falls through to the 404 at the end, since the protocol
    // branch further down takes other methods only. The sign-in then learns no scope from the
    // server.
    if (seen.method == "GET" && path == "/mcp" && !challenge.empty()) {
      return sign_in_script(401, {}, {{"www-authenticate", challenge}});
    }
    if (seen.method == "GET" && path == authorize_path) return redirect(seen);
    if (seen.method == "POST" && path == "/register") return sign_in_script(201, R"({"client_id":"client-7"})");
    if (seen.method == "POST" && path == "/token") return token;
    if (path == "/mcp" && seen.method != "GET") return mcp(seen);
    return sign_in_script(404);
  }
  Script redirect(const SeenRequest& seen) const {
    // The at() calls below throw if the sign-in left out redirect_uri or state, so an incomplete
    // address is not answered with a plausible redirect.
    const auto query = sign_in_form(seen.target.substr(seen.target.find('?') + 1));
    std::string location = query.at("redirect_uri").front() + "?";
    location += denies ? "error=access_denied" : "code=code-9";
    // Reading the query decoded the state, so it is encoded again here. A character such as "&"
    // sent back raw would split the value.
    location += "&state=" + url::form_urlencode(query.at("state").front());
    if (iss == Iss::Right) location += "&iss=" + url::form_urlencode(origin());
    if (iss == Iss::Wrong) location += "&iss=" + url::form_urlencode("https://other.example");
    return sign_in_script(302, {}, {{"location", location}});
  }
  Script mcp(const SeenRequest& seen) const {
    // Compares the full list of values, so a second authorization header is refused just as a
    // missing one or another token is.
    if (seen.values("authorization") != std::vector<std::string>{"Bearer at-9"}) return sign_in_script(401);
    // With exceptions turned off, a broken body parses to a discarded value, which is no object
    // and so ends in the 202 below. The same answer goes to a message without an id, which is a
    // notification and expects no result.
    const json message = json::parse(seen.body, nullptr, false);
    if (!message.is_object() || !message.contains("id")) return sign_in_script(202);
    // A request other than initialize gets an empty result, which is still a valid answer to its
    // id.
    json result = json::object();
    if (message.value("method", "") == "initialize") {
      result = {{"protocolVersion", "2025-11-25"},
                {"capabilities", json::object()},
                {"serverInfo", {{"name", "remote"}, {"version", "1"}}}};
    }
    return sign_in_script(200, json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(),
                     {{"content-type", "application/json"}});
  }

  std::vector<SeenRequest> requests() const { return server->requests(); }
  std::vector<SeenRequest> requests_to(std::string_view method, std::string_view path) const {
    std::vector<SeenRequest> out;
    for (auto& seen : requests()) {
      if (seen.method == method && seen.target.substr(0, seen.target.find('?')) == path) out.push_back(seen);
    }
    return out;
  }
};

// The browser shell: it queues the address (or refuses it) and, when it navigates, follows the authorization
// server's redirect to the listener as a browser tab would.
struct SignInBrowser {
  // What open() hands back to the sign-in, and what the event then carries as its operation_id.
  // Unset, the shell has refused to queue the address.
  std::optional<std::string> token = "00000000000000a1";
  bool navigates = true;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> events;
  std::string listener_answer;
  std::vector<std::thread> tabs;

  ~SignInBrowser() {
    // The tabs use this object, so they have to end before its members go. The mutex is not held
    // here, because a tab takes it at its end to store the answer.
    for (auto& tab : tabs) tab.join();
  }
  SignInShell shell() {
    SignInShell out;
    out.open = [this](std::string address) -> std::optional<std::string> {
      const std::lock_guard lock(mutex);
      // Recorded before the token is looked at, so an address the shell refuses still counts as
      // one it was asked to open.
      opened.push_back(address);
      // The tab runs on a thread of its own so that open() can return at once. The redirect is
      // answered by the listener, which needs the sign-in to go on; following it here would wait
      // on itself.
      if (token && navigates) tabs.emplace_back([this, address] { follow(address); });
      return token;
    };
    out.emit = [this](std::string_view event, std::string_view window, std::string detail) {
      const std::lock_guard lock(mutex);
      events.push_back(std::string(window) + " " + std::string(event) + " " + detail);
    };
    return out;
  }
  // Makes two requests in turn: the first to the authorization server for the redirect, the second
  // to the address in its location header. If either address lacks a port the tab ends quietly,
  // and the test notices by the sign-in not finishing.
  void follow(const std::string& address) {
    const auto page = url::parse(address);
    if (!page || !page->port()) return;
    const std::string target = std::string(page->path()) + "?" + std::string(page->query().value_or(""));
    const std::string answer = sign_in_exchange(*page->port(), "GET " + target + " HTTP/1.1\r\nhost: as\r\n\r\n");
    const auto back = url::parse(sign_in_field(answer, "location"));
    if (!back || !back->port()) return;
    const std::string callback = std::string(back->path()) + "?" + std::string(back->query().value_or(""));
    // Done before the lock is taken. Held during the exchange, the mutex could block the sign-in
    // inside emit() while this tab waits for the listener's answer, and neither would get further.
    std::string got = sign_in_exchange(*back->port(), "GET " + callback + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
    const std::lock_guard lock(mutex);
    listener_answer = std::move(got);
  }
  std::string address() {
    const std::lock_guard lock(mutex);
    return opened.empty() ? "" : opened.front();
  }
};

// A slot that counts its writes and can refuse them.
class SignInCountingSlot final : public OAuthSecretSlot {
 public:
  bool refuse = false;
  std::atomic<int> writes{0};
  PreviewOAuthSlot held;
  std::expected<platform::SecretText, KeychainError> read() override { return held.read(); }
  std::expected<void, KeychainError> write(std::string_view text) override {
    // Counted before the refusal, so a rejected attempt still shows: the row in which the record
    // cannot be saved expects 1.
    ++writes;
    if (refuse) return std::unexpected(KeychainError::Failed);
    return held.write(text);
  }
  std::expected<void, KeychainError> remove() override { return held.remove(); }
};

// The members' order matters, because they are destroyed from the last to the first: the io thread
// goes early, the browser joins its tabs while the server still exists, and the manual clock goes
// last.
struct SignInRig {
  SignInWaits waits;
  SignInAuthServer server;
  SignInBrowser browser;
  std::shared_ptr<SignInCountingSlot> slot = std::make_shared<SignInCountingSlot>();
  asio::thread_pool pool{1};
  std::mutex log_mutex;
  std::vector<std::string> log;
  SignInIoThread thread;

  // Stops the coroutines first and then waits for the blocking tasks they may have handed to the
  // pool. After that nothing on either still uses the slot, the log or the shell.
  ~SignInRig() {
    thread.stop();
    pool.join();
  }
  // The request holds pointers into this rig (clock, sleep, shell and log), so it must not outlive
  // it. Its cancel flag is left as the request made it, and a test that wants to cancel takes its
  // copy from there.
  SignInRequest request() {
    SignInRequest in;
    in.url = server.mcp_url();
    in.slot = slot;
    in.profile = "p1";
    in.id = "files";
    in.request_id = "7";
    in.shell = browser.shell();
    in.blocking = pool.get_executor();
    in.clock = &waits.clock;
    in.sleep = waits.sleep();
    in.log = [this](std::string_view line) {
      const std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    return in;
  }
  bool logged(std::string_view line) {
    const std::lock_guard lock(log_mutex);
    return std::ranges::find(log, line) != log.end();
  }
  // Reads the slot directly and not through the store. An empty slot and a text that is no record
  // both give an empty result.
  std::optional<McpServerCredentials> record() {
    auto text = slot->read();
    return text ? read_mcp_server_credentials(text->view()) : std::nullopt;
  }
};

TEST(OAuthSignIn, SignsInEndToEndAndTheNextConnectUsesTheToken) {
  struct Case {
    std::string challenge;
    Script token;
    std::vector<std::string> scopes;  // asked for, from the challenge
    std::vector<std::string> granted;
  };
  // In the first row the server names no scope, so none is asked for, and the granted list comes
  // from the token answer. In the second the challenge names two and the token answer says nothing
  // about scope, so the scopes asked for are recorded as granted.
  const Case cases[] = {
      {"", sign_in_token_answer(), {}, {"files:read"}},
      {R"(Bearer scope="files:read offline")",
       sign_in_script(200, R"({"access_token":"at-9","token_type":"bearer","expires_in":3600})"),
       {"files:read", "offline"},
       {"files:read", "offline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    SignInRig rig;
    rig.server.challenge = c.challenge;
    rig.server.token = c.token;
    auto outcome = rig.thread.spawn(authorize_with_cancel(rig.request()));
    ASSERT_TRUE(sign_in_ready_within(outcome));
    ASSERT_EQ(outcome.get(), SignInOutcome::SignedIn);

    // The address the shell was asked to open, and the event that said so.
    const auto address = url::parse(rig.browser.address());
    ASSERT_TRUE(address);
    EXPECT_EQ(address->origin(), rig.server.origin());
    EXPECT_EQ(address->path(), "/authorize");
    auto query = sign_in_form(address->query().value_or(""));
    const std::string redirect_uri = query["redirect_uri"].at(0);
    const auto listener = url::parse(redirect_uri);
    ASSERT_TRUE(listener && listener->port());
    EXPECT_EQ(redirect_uri, "http://127.0.0.1:" + std::to_string(*listener->port()) + "/callback");
    EXPECT_EQ(query["response_type"], std::vector<std::string>{"code"});
    EXPECT_EQ(query["client_id"], std::vector<std::string>{"client-7"});
    EXPECT_EQ(query["code_challenge_method"], std::vector<std::string>{"S256"});
    EXPECT_EQ(query["resource"], std::vector<std::string>{rig.server.mcp_url()});
    ASSERT_EQ(query["state"].size(), 1U);
    // 43 characters is what 32 bytes take in unpadded base64url, so a shorter state would carry
    // less than that.
    EXPECT_GE(query["state"][0].size(), 43U);
    // With no scope to ask for, the parameter has to be missing altogether; an empty one would be
    // a different request.
    if (c.scopes.empty()) {
      EXPECT_FALSE(query.contains("scope"));
    } else {
      EXPECT_EQ(query["scope"], std::vector<std::string>{"files:read offline"});
    }
    // The comparison covers the whole list, so a second event would fail it. The operation_id is
    // the token that the scripted shell returned from open().
    EXPECT_EQ(rig.browser.events, std::vector<std::string>{
                                      R"(main nomvel:connection-sign-in {"version":2,"phase":"open_requested",)"
                                      R"("profile":"p1","id":"files","request_id":"7","operation_id":"00000000000000a1"})"});
    EXPECT_TRUE(rig.browser.listener_answer.ends_with(kSignInExpectedPage));

    // The registration as sent.
    const auto registrations = rig.server.requests_to("POST", "/register");
    ASSERT_EQ(registrations.size(), 1U);
    json expected_registration = {{"client_name", "Nomvel"},
                                  {"redirect_uris", {redirect_uri}},
                                  {"grant_types", {"authorization_code", "refresh_token"}},
                                  {"token_endpoint_auth_method", "none"},
                                  {"response_types", {"code"}},
                                  {"application_type", "native"}};
    if (!c.scopes.empty()) expected_registration["scope"] = "files:read offline";
    // Both sides are compared as parsed values, so the order of members is free while an extra or
    // missing one fails. The redirect address must be the same one the browser was sent with, port
    // included.
    EXPECT_EQ(json::parse(registrations[0].body), expected_registration);
    EXPECT_EQ(registrations[0].values("content-type"), std::vector<std::string>{"application/json"});

    // The exchange carries the verifier whose S256 challenge the address named.
    const auto tokens = rig.server.requests_to("POST", "/token");
    ASSERT_EQ(tokens.size(), 1U);
    auto form = sign_in_form(tokens[0].body);
    EXPECT_EQ(form["grant_type"], std::vector<std::string>{"authorization_code"});
    EXPECT_EQ(form["code"], std::vector<std::string>{"code-9"});
    EXPECT_EQ(form["redirect_uri"], std::vector<std::string>{redirect_uri});
    EXPECT_EQ(form["client_id"], std::vector<std::string>{"client-7"});
    EXPECT_EQ(form["resource"], std::vector<std::string>{rig.server.mcp_url()});
    ASSERT_EQ(form["code_verifier"].size(), 1U);
    const std::string verifier = form["code_verifier"][0];
    // 43 characters is the shortest verifier RFC 7636 allows, and the alphabet checked below is a
    // subset of the one it permits.
    EXPECT_EQ(verifier.size(), 43U);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Recomputes the challenge from the verifier that came with the exchange. The two travel in
    // different requests, so a match shows that both belong to the same sign-in.
    const auto digest = core::work::sha256_digest(verifier);
    EXPECT_EQ(query["code_challenge"], std::vector<std::string>{base64url_unpadded(
                                           std::string_view(reinterpret_cast<const char*>(digest.data()), 32))});

    // The saved record, written once.
    EXPECT_EQ(rig.slot->writes.load(), 1);
    const auto record = rig.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->client_id, "client-7");
    ASSERT_TRUE(record->token_response);
    EXPECT_EQ(record->token_response->access_token.view(), "at-9");
    EXPECT_EQ(record->granted_scopes, c.granted);
    // Taken from the manual clock's wall time, which nothing in this test moves.
    EXPECT_EQ(record->token_received_at, std::optional<std::uint64_t>(1'800'000'000));
    EXPECT_EQ(record->issuer, std::optional(rig.server.origin()));
    // The authorization code, the verifier and the access token must not appear in a log line. A
    // new message in the sign-in that quotes an address or a form would be caught here.
    for (const auto& line : rig.log) {
      EXPECT_EQ(line.find("code-9"), std::string::npos) << line;
      EXPECT_EQ(line.find(verifier), std::string::npos) << line;
      EXPECT_EQ(line.find("at-9"), std::string::npos) << line;
    }

    // The next connect finds the token and the server takes it.
    McpHttpConnect connect;
    connect.url = rig.server.mcp_url();
    connect.auth = std::shared_ptr<OAuthSecretSlot>(rig.slot);
    connect.timeout = 10s;
    connect.blocking = rig.pool.get_executor();
    connect.clock = &rig.waits.clock;
    connect.log = [](std::string_view) {};
    auto opened = rig.thread.spawn(connect_http_mcp_server(std::move(connect)));
    ASSERT_TRUE(sign_in_ready_within(opened));
    auto session = opened.get();
    ASSERT_TRUE(session) << static_cast<int>(session.error());
    EXPECT_EQ(mcp_shown_server_name(*session), std::optional<std::string>("remote"));
    // The connection is passed as a parameter because the lambda is a temporary that is gone once
    // this statement ends: a capture would die with it, while a parameter is kept in the
    // coroutine's frame. It returns a bool because spawn() needs a value to deliver.
    auto closed = rig.thread.spawn([](std::shared_ptr<McpConnection> connection) -> asio::awaitable<bool> {
      co_await close_mcp_session(*connection, 2s);
      co_return true;
    }(session->connection));
    ASSERT_TRUE(sign_in_ready_within(closed));
  }
}

TEST(OAuthSignIn, EveryOtherEndIsOneOutcomeAndWritesNothing) {
  struct Case {
    std::string name;
    // Applied to the fresh rig before the request is made, so the server, the browser and the slot
    // already behave as the row wants when the sign-in starts.
    std::function<void(SignInRig&)> set;
    SignInOutcome outcome;
    bool opened;      // the shell was asked to open the address
    bool exchanged;   // a token request was made
    int writes = 0;
    std::string line;
  };
  // A wrong issuer, or a missing one that was announced, ends the sign-in before the code is sent,
  // so no token request is seen. When the shell refuses, the address has still been offered to it;
  // an address with a user name never gets that far. A refused save counts one write even though
  // nothing is stored.
  const Case cases[] = {
      {"the redirect names another issuer", [](SignInRig& r) { r.server.iss = SignInAuthServer::Iss::Wrong; },
       SignInOutcome::ExchangeFailed, true, false, 0, {}},
      {"the announced iss is missing", [](SignInRig& r) { r.server.iss = SignInAuthServer::Iss::Absent; },
       SignInOutcome::ExchangeFailed, true, false, 0, {}},
      {"no iss and none announced", [](SignInRig& r) {
         // With the parameter neither announced nor sent there is nothing to compare, and the
         // sign-in goes through.
         r.server.iss = SignInAuthServer::Iss::Absent;
         r.server.iss_supported = false;
       },
       SignInOutcome::SignedIn, true, true, 1, {}},
      {"an iss with no issuer recorded", [](SignInRig& r) {
         // The redirect still carries an iss here. With no issuer in the metadata to hold it
         // against, it is refused and not ignored, although the parameter was not announced
         // either.
         r.server.with_issuer = false;
         r.server.iss_supported = false;
       },
       SignInOutcome::ExchangeFailed, true, false, 0,
       "Authorization callback issuer cannot be validated because expected issuer was not recorded"},
      {"the person refused", [](SignInRig& r) { r.server.denies = true; }, SignInOutcome::Declined, true, false, 0, {}},
      {"the token endpoint refuses",
       [](SignInRig& r) { r.server.token = sign_in_script(400, R"({"error":"invalid_grant"})"); },
       SignInOutcome::ExchangeFailed, true, true, 0, {}},
      {"a token answer read in part",
       [](SignInRig& r) {
         // The lifetime is a word where a number belongs. The token and its type can still be
         // read, so the answer is accepted and the record saved, with a line in the log.
         r.server.token = sign_in_script(200, R"({"access_token":"at-9","token_type":"bearer","expires_in":"soon"})");
       },
       SignInOutcome::SignedIn, true, true, 1,
       "token exchange failed to parse completely but included a valid token response. Accepting it."},
      {"a token answer without a token",
       [](SignInRig& r) { r.server.token = sign_in_script(200, R"({"token_type":"bearer"})"); },
       SignInOutcome::ExchangeFailed, true, true, 0, {}},
      {"the record cannot be saved", [](SignInRig& r) { r.slot->refuse = true; }, SignInOutcome::ExchangeFailed, true,
       true, 1, {}},
      {"no registration endpoint", [](SignInRig& r) { r.server.with_registration = false; }, SignInOutcome::NotStarted,
       false, false, 0, "Dynamic client registration not supported"},
      {"the shell does not queue it", [](SignInRig& r) { r.browser.token.reset(); }, SignInOutcome::Declined, true,
       false, 0, {}},
      {"an address with a user name", [](SignInRig& r) { r.server.authorize_user = "someone"; },
       SignInOutcome::Declined, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig rig;
    c.set(rig);
    auto outcome = rig.thread.spawn(authorize_with_cancel(rig.request()));
    ASSERT_TRUE(sign_in_ready_within(outcome));
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_EQ(!rig.browser.opened.empty(), c.opened);
    EXPECT_EQ(rig.server.requests_to("POST", "/token").empty(), !c.exchanged);
    EXPECT_EQ(rig.slot->writes.load(), c.writes);
    if (!c.line.empty()) EXPECT_TRUE(rig.logged(c.line));
    // The event goes out only for an address the shell queued.
    EXPECT_EQ(rig.browser.events.size(), c.opened && rig.browser.token ? 1U : 0U);
  }
}

TEST(OAuthSignIn, ARefusedServerAddressStartsNothing) {
  // In turn: plain http to a host that is not loopback, an address with a user name, and a scheme
  // other than http or https. The outcome is NotStarted, and the browser is never asked to open
  // anything.
  for (const std::string url : {"http://10.0.0.1/mcp", "https://user@example.com/mcp", "ftp://example.com/mcp"}) {
    SCOPED_TRACE(url);
    SignInRig rig;
    auto in = rig.request();
    in.url = url;
    auto outcome = rig.thread.spawn(authorize_with_cancel(std::move(in)));
    ASSERT_TRUE(sign_in_ready_within(outcome));
    EXPECT_EQ(outcome.get(), SignInOutcome::NotStarted);
    EXPECT_TRUE(rig.browser.opened.empty());
  }
}

TEST(OAuthSignIn, TimeLimitAndCancellation) {
  enum class End { NoRedirect, RaisedBefore, RaisedWhileWaiting };
  struct Case {
    End end;
    SignInOutcome outcome;
  };
  for (const Case& c : {Case{End::NoRedirect, SignInOutcome::TimedOut}, Case{End::RaisedBefore, SignInOutcome::Declined},
                        Case{End::RaisedWhileWaiting, SignInOutcome::Declined}}) {
    SCOPED_TRACE(static_cast<int>(c.end));
    SignInRig rig;
    // The shell takes the address but no tab follows it, so the redirect never comes and the wait
    // has to be ended by the clock or the flag.
    rig.browser.navigates = false;
    auto in = rig.request();
    // Copied before the request is moved into the sign-in. Both then refer to the same flag, and
    // raising it here reaches the running coroutine.
    const auto flag = in.cancel;
    if (c.end == End::RaisedBefore) flag->raise(2);
    auto outcome = rig.thread.spawn(authorize_with_cancel(std::move(in)));
    if (c.end != End::RaisedBefore) {
      // Both the whole sign-in's limit and the redirect's wait have begun: the address is out.
      ASSERT_TRUE(rig.waits.await_started(kSignInRedirectWait, 2));
      EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
      if (c.end == End::NoRedirect) {
        // One millisecond before the limit the sign-in must still be waiting; the next step ends
        // it. The clock has not moved since the two waits began, so both run out at the same
        // reading.
        rig.waits.clock.advance(kSignInRedirectWait - 1ms);
        EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
        rig.waits.clock.advance(1ms);
      } else {
        // The clock is left alone in this case, so the flag by itself has to end the wait.
        flag->raise(1);
      }
    }
    ASSERT_TRUE(sign_in_ready_within(outcome));
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_EQ(rig.slot->writes.load(), 0);
    // A flag raised beforehand stops the sign-in before its first request. No address was opened,
    // so there is no listener port to look at below.
    if (c.end == End::RaisedBefore) {
      EXPECT_TRUE(rig.server.requests().empty());
      continue;
    }
    // The listener is gone with the sign-in.
    const auto address = url::parse(rig.browser.address());
    ASSERT_TRUE(address);
    const auto back = url::parse(sign_in_form(address->query().value_or(""))["redirect_uri"].at(0));
    ASSERT_TRUE(back && back->port());
    // Connects by hand because sign_in_connected() hides the error, and the kind of error is the
    // point: a refusal shows that the port is closed, where a mere failure could have other
    // causes.
    asio::io_context io;
    tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), *back->port()}, error);
    EXPECT_EQ(error, asio::error::connection_refused);
  }
}

}  // namespace
}  // namespace nomvel::mcp
