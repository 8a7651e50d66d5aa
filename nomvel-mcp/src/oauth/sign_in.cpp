// The sign-in at a remote MCP server: the loopback listener, registration, PKCE, the authorisation address opened by
// the shell, the redirect's checks, the code's exchange and the saved record.
//
// The listener follows RFC 8252 section 7.3 (a loopback IP literal, a port the system picks, the path "/callback");
// registration is RFC 7591 section 3.1 with a native public client (no secret, "token_endpoint_auth_method" none);
// PKCE is RFC 7636 with S256 only; "resource" is RFC 8707 on both the address and the exchange; "iss" is RFC 9207.

#include "nomvel/mcp/sign_in.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/mcp/client.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/oauth.hpp"
#include "nomvel/url/url.hpp"
#include "oauth/answers.hpp"

namespace nomvel::mcp {

namespace {

using json = nlohmann::json;
using asio::experimental::as_tuple;

// The cap sign_in_post hands to read_body_within, for the registration answer and the token answer
// alike. When that read yields nothing the whole post counts as failed, even though a status had
// arrived.
constexpr std::size_t kSignInMaxAnswerBytes = 65'536;
// 32 random bytes become 43 base64url characters, the shortest verifier RFC 7636 allows, so this
// number must not go down.
constexpr std::size_t kSignInVerifierBytes = 32;
constexpr std::size_t kSignInStateBytes = 32;
// Ten characters, the question mark included; the literal 10 in await_oauth_redirect's length test
// goes with it. A bare "/callback" without a query does not match.
constexpr std::string_view kSignInCallbackPrefix = "/callback?";
constexpr std::string_view kSignInUnrecordedIssuer =
    "Authorization callback issuer cannot be validated because expected issuer was not recorded";

SignInSleep sign_in_sleep_of(const SignInSleep& given) {
  if (given) return given;
  // The lambda captures nothing, so the coroutine it starts depends only on its own copied
  // argument. A capture would be read through the closure object, which would then have to outlive
  // every wait.
  return [](std::chrono::milliseconds length) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    // A sleep that loses a race is cancelled. as_tuple turns that into a value, so the timer's
    // wait does not throw.
    const auto [error] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
    static_cast<void>(error);
  };
}

std::function<void(std::string_view)> sign_in_log_of(const SignInRequest& request) {
  if (request.log) return request.log;
  return [](std::string_view line) { base::write_log_line("mcp sign-in: " + std::string(line)); };
}

// Makes both the PKCE verifier and the state. The result is longer than the count given: 32 bytes
// yield 43 characters, none of which needs escaping in a query.
std::string sign_in_random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  core::fill_secure_random(raw.data(), raw.size());
  std::string text = base64url_unpadded(raw);
  std::fill(raw.begin(), raw.end(), '\0');
  return text;
}

// The same text must appear in the registration, the authorisation address and the exchange, since
// the server compares them. Build it once per listener and reuse it.
std::string sign_in_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

// Every value of the query parameter `name`, in order.
std::vector<std::string> sign_in_query_values(const url::Url& address, std::string_view name) {
  // All values are returned rather than the first, so callers can refuse a repeated "state",
  // "code" or "iss" by testing for a size of exactly one. No query gives an empty list.
  std::vector<std::string> values;
  const auto query = address.query();
  if (!query) return values;
  for (auto& pair : url::parse_form_urlencoded(*query)) {
    if (pair.name == name) values.push_back(std::move(pair.value));
  }
  return values;
}

// Write and shutdown errors are dropped on purpose: a browser that has already gone away must not
// end the wait for the redirect. The caller's bytes must stay alive until this coroutine finishes.
asio::awaitable<void> sign_in_answer(asio::ip::tcp::socket& socket, std::string_view bytes) {
  // The answer is a few hundred bytes: it fits in the socket's buffer whatever the client reads.
  const auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                           as_tuple(asio::use_awaitable));
  static_cast<void>(error);
  static_cast<void>(written);
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// One POST to an authorization server with its answer's status and body (bounded); none on a transport failure.
struct SignInAnswered {
  int status = 0;
  // Held as SecretText because a token endpoint's answer carries the access and refresh tokens.
  platform::SecretText body;
};
asio::awaitable<std::optional<SignInAnswered>> sign_in_post(http::HttpClient& client, std::string target,
                                                            std::string content_type, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(target);
  request.headers.push_back({"content-type", std::move(content_type)});
  request.headers.push_back({"accept", "application/json"});
  request.body = std::move(body);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::nullopt;
  SignInAnswered answered;
  // Every status is passed on, errors too; the callers decide which ones count as success.
  answered.status = response->status();
  auto text = co_await http::read_body_within(*response, kSignInMaxAnswerBytes);
  if (!text) co_return std::nullopt;
  answered.body = platform::SecretText(std::move(*text));
  co_return answered;
}

std::string sign_in_scope_text(const std::vector<std::string>& scopes) {
  std::string joined;
  // The separator goes in only once something has been joined: "read" and "write" give "read
  // write", and an empty list gives an empty string.
  for (const auto& scope : scopes) joined += (joined.empty() ? "" : " ") + scope;
  return joined;
}

// The registration body of RFC 7591 section 2 for a native public client.
std::string sign_in_registration_body(const std::string& redirect_uri, const std::vector<std::string>& scopes) {
  nlohmann::ordered_json body;
  body["client_name"] = kSignInClientName;
  body["redirect_uris"] = json::array({redirect_uri});
  body["grant_types"] = json::array({"authorization_code", "refresh_token"});
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = json::array({"code"});
  // With no scopes the member is left out altogether, which lets the server choose its default,
  // instead of asking for an empty scope.
  if (!scopes.empty()) body["scope"] = sign_in_scope_text(scopes);
  body["application_type"] = "native";
  // The scopes come from the server's challenge. With the replace handler a byte sequence that is
  // not UTF-8 becomes a replacement character, where the default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The client id the registration answer assigns; none for any other answer.
std::optional<std::string> sign_in_registered_client(const std::optional<SignInAnswered>& answered) {
  // Any 2xx status will do here, while the token exchange insists on exactly 200.
  if (!answered || answered->status < 200 || answered->status > 299) return std::nullopt;
  return detail::read_registered_client_id(answered->body.view());
}

// The authorisation address: the endpoint with its own query kept (RFC 6749 section 3.1) and the request's
// parameters after it; none when the endpoint is not an http or https URL.
std::optional<std::string> sign_in_address(std::string_view endpoint, const std::string& client_id,
                                           const std::string& state, const std::string& challenge,
                                           const std::string& redirect_uri, const std::vector<std::string>& scopes,
                                           std::string_view resource) {
  const auto parsed = url::parse(endpoint);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  // The fragment has to go first: parameters appended behind a "#" would belong to the fragment
  // and never reach the server.
  std::string address(parsed->href_without_fragment());
  const auto query = parsed->query();
  // Picks the joint before the first parameter: "/auth" gets "?", "/auth?x=1" gets "&", and
  // "/auth?" or "/auth?x=1&" get nothing, as they already end in a separator.
  address += !query ? "?" : (query->empty() || query->ends_with('&') ? "" : "&");
  address += "response_type=code&client_id=" + url::form_urlencode(client_id);
  address += "&state=" + url::form_urlencode(state);
  address += "&code_challenge=" + url::form_urlencode(challenge) + "&code_challenge_method=S256";
  address += "&redirect_uri=" + url::form_urlencode(redirect_uri);
  if (!scopes.empty()) address += "&scope=" + url::form_urlencode(sign_in_scope_text(scopes));
  address += "&resource=" + url::form_urlencode(resource);
  // Parsing the finished text again normalises it, so the string returned is the exact one that is
  // checked, opened and searched for its state.
  const auto built = url::parse(address);
  if (!built) return std::nullopt;
  return std::string(built->href());
}

std::string sign_in_open_event(const SignInRequest& request, std::string_view operation_id) {
  nlohmann::ordered_json detail;
  detail["version"] = 2;
  detail["phase"] = "open_requested";
  detail["profile"] = request.profile;
  detail["id"] = request.id;
  detail["request_id"] = request.request_id;
  // The id that shell.open returned, which ties this event to the opening it reports. The address
  // itself is not part of the event.
  detail["operation_id"] = operation_id;
  return detail.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The redirect's "iss" against the discovered issuer (RFC 9207 section 2.4).
bool sign_in_issuer_holds(const url::Url& redirect, const OAuthServerMetadata& metadata,
                          const std::function<void(std::string_view)>& log) {
  const auto given = sign_in_query_values(redirect, "iss");
  // A missing "iss" is accepted only from a server that did not announce the parameter. Past this
  // line either a value was given or one was promised, so an issuer to compare with is required.
  if (given.empty() && !metadata.iss_parameter_supported) return true;
  if (!metadata.issuer) {
    log(kSignInUnrecordedIssuer);
    return false;
  }
  if (given.empty()) {
    log("authorization response lacks the iss parameter its server announces");
    return false;
  }
  // The comparison is character by character with no URL normalisation, as RFC 9207 asks: a
  // trailing slash on one side only is a mismatch. A repeated "iss" is refused even when the
  // values agree.
  if (given.size() != 1 || given.front() != *metadata.issuer) {
    log("authorization response names another issuer than the discovered one");
    return false;
  }
  return true;
}

// What one sign-in gathers as it goes, filled in step by step by sign_in_mcp_server and read by
// sign_in_exchange. It is built with positional initialisers there, so the order of the fields
// matters.
struct SignInFlow {
  // A reference, so the flow must not outlive the request. Both live in the frame of
  // sign_in_mcp_server, with the request there first.
  SignInRequest& request;
  std::function<void(std::string_view)> log;
  std::unique_ptr<http::HttpClient> client;
  OAuthServerMetadata metadata;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::string client_id;
  // Kept here between the two halves of PKCE: only its hash goes into the address, and the text
  // itself is first sent with the code.
  platform::SecretText verifier;
};

// The code's exchange (RFC 6749 section 4.1.3 with the PKCE verifier and the resource); none when it failed.
asio::awaitable<std::optional<OAuthTokenRecord>> sign_in_exchange(SignInFlow& flow, const url::Url& redirect) {
  const auto codes = sign_in_query_values(redirect, "code");
  // Exactly one non-empty code is needed. A redirect that carries some other error instead of a
  // code ends here, without a request being made.
  if (codes.size() != 1 || codes.front().empty() || !flow.metadata.token_endpoint) co_return std::nullopt;
  std::string body = "grant_type=authorization_code&code=" + url::form_urlencode(codes.front());
  body += "&redirect_uri=" + url::form_urlencode(flow.redirect_uri);
  // The client is public, so its id travels in the form and no secret or authorization header goes
  // with it.
  body += "&client_id=" + url::form_urlencode(flow.client_id);
  body += "&code_verifier=" + url::form_urlencode(flow.verifier.view());
  body += "&resource=" + url::form_urlencode(flow.request.url);
  platform::SecretText form(std::move(body));
  const auto answered = co_await sign_in_post(*flow.client, *flow.metadata.token_endpoint,
                                              "application/x-www-form-urlencoded", form.str());
  if (!answered) {
    flow.log("token exchange failed: the token endpoint could not be reached");
    co_return std::nullopt;
  }
  if (answered->status != 200) {
    flow.log("token exchange failed with status " + std::to_string(answered->status));
    co_return std::nullopt;
  }
  // The strict reader goes first. Only when it refuses the answer is the lenient one tried, and a
  // token accepted that way leaves a line in the log.
  if (auto token = read_oauth_token_response(answered->body.view())) co_return token;
  auto token = detail::read_partial_token_response(answered->body.view());
  if (!token) {
    flow.log("token exchange failed: the answer is not a token response");
    co_return std::nullopt;
  }
  flow.log("token exchange failed to parse completely but included a valid token response. Accepting it.");
  co_return token;
}

}  // namespace

const std::string_view kSignInReturnPage =
    "<!doctype html><meta charset=utf-8><title>Returning to Nomvel</title><style>body{font:15px -apple-system,"
    "system-ui,sans-serif;display:grid;place-items:center;height:90vh;margin:0;color:#1d1d1f;background:#fbfbfd}"
    "@media(prefers-color-scheme:dark){body{color:#f5f5f7;background:#161617}}p{margin:0}</style><p>Returning to "
    "Nomvel\xE2\x80\xA6</p>";
const std::string_view kSignInBadStateAnswer =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
const std::string_view kSignInNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

std::string sign_in_page_answer() {
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: ";
  // size() counts bytes, which is what content-length needs: the ellipsis in the page is one
  // character but three bytes.
  out += std::to_string(kSignInReturnPage.size());
  // The page is served at an address that contains the authorisation code, so the browser is told
  // not to store it.
  out += "\r\ncache-control: no-store\r\nconnection: close\r\n\r\n";
  out += kSignInReturnPage;
  return out;
}

void SignInCancelFlag::raise(std::uint8_t value) {
  // Zero means "not raised", so it can be neither raised nor used to reset the flag.
  if (value == 0) return;
  // The callbacks are moved out under the lock and run after it is released. A wake may therefore
  // call value() or on_raise() itself, which would deadlock on this mutex if it were still held.
  std::vector<std::function<void()>> woken;
  {
    const std::lock_guard lock(mutex_);
    // Only the first raise wakes anyone. After raise(1) and raise(2) each callback has run once
    // and the value is 2.
    if (value_ == 0) woken.swap(wakes_);
    value_ = value;
  }
  for (auto& wake : woken) wake();
}

std::uint8_t SignInCancelFlag::value() const {
  const std::lock_guard lock(mutex_);
  return value_;
}

void SignInCancelFlag::on_raise(std::function<void()> wake) {
  {
    // Testing and queuing under one lock means no wake is lost: the callback is either in the list
    // before raise takes it, or the value is already set and it runs at once below, on the
    // caller's thread.
    const std::lock_guard lock(mutex_);
    if (value_ == 0) {
      wakes_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

std::string base64url_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, 3 give 4 and 32 give
  // 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The step through unsigned char matters where char is signed: byte 0xFF would otherwise widen
    // to 0xFFFFFFFF and overwrite the bits of its neighbours.
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    // Takes six bits at a time from the top: "Man" is 0x4D616E and comes out as "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63U];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes left over are padded with zero bits and give two or three characters, with no
  // "=" after them: "M" becomes "TQ" and "Ma" becomes "TWE".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63U];
    out += kAlphabet[(n >> 12) & 63U];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63U];
  }
  return out;
}

std::optional<std::string> authorization_state(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  // sign_in_mcp_server uses this to read the state back from the finished address, so the redirect
  // is compared with what was really opened.
  auto states = sign_in_query_values(*parsed, "state");
  if (states.empty()) return std::nullopt;
  return std::move(states.front());
}

// Serves connections one at a time until a redirect with the expected state arrives. Requests that
// do not fit are dropped or answered and the loop goes on, so it has no time limit of its own: the
// caller must race it against one.
asio::awaitable<std::expected<std::string, SignInOutcome>> await_oauth_redirect(asio::ip::tcp::acceptor& listener,
                                                                                std::uint16_t port,
                                                                                std::string expected_state,
                                                                                SignInSleep sleep) {
  using namespace asio::experimental::awaitable_operators;
  const SignInSleep wait = sign_in_sleep_of(sleep);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  for (;;) {
    auto [accept_error, socket] = co_await listener.async_accept(as_tuple(asio::use_awaitable));
    // A failed accept ends the whole wait, unlike a failed read, which costs only that one
    // connection.
    if (accept_error) co_return std::unexpected(SignInOutcome::SetupFailed);

    // One read: a request line split over two segments is dropped, and the wait goes on.
    std::array<char, kSignInRequestBytes> buffer{};
    // Browsers may open a connection and send nothing. Without this limit such a connection would
    // hold up the loop, and the real redirect behind it would never be read.
    auto read = co_await (socket.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable)) ||
                          wait(kSignInReadLimit));
    // Index 1 means the limit ended first. Continuing destroys the socket, which closes the
    // connection without an answer.
    if (read.index() != 0) continue;
    const auto [read_error, count] = std::get<0>(read);
    if (read_error) continue;

    // The bytes are made valid UTF-8 before they are cut up and parsed. The views below point into
    // this string, so it has to live through the whole pass.
    const std::string text = core::utf8::to_valid_lossy(std::string_view(buffer.data(), count));
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (line.size() < 4 || !line.starts_with("GET ")) continue;
    std::string_view target = line.substr(4);
    // Cuts off the protocol version: "GET /callback?code=a&state=b HTTP/1.1" leaves
    // "/callback?code=a&state=b".
    target = target.substr(0, target.find(' '));
    if (target.size() < 10 || !target.starts_with(kSignInCallbackPrefix)) {
      co_await sign_in_answer(socket, kSignInNotFoundAnswer);
      continue;
    }
    // The request line holds only a path and query, and the parser needs an absolute address,
    // hence the listener's own origin in front.
    const auto redirect = url::parse(origin + std::string(target));
    if (!redirect) continue;
    const auto states = sign_in_query_values(*redirect, "state");
    // The state is tested before the error. A request without this sign-in's state thus cannot end
    // the wait, not even with "error=access_denied".
    if (states.size() != 1 || states.front() != expected_state) {
      co_await sign_in_answer(socket, kSignInBadStateAnswer);
      continue;
    }
    // Only "access_denied" is turned into an outcome here. Any other error is returned as an
    // ordinary redirect, and without a code it later ends as ExchangeFailed.
    const auto errors = sign_in_query_values(*redirect, "error");
    const bool denied = std::ranges::find(errors, "access_denied") != errors.end();
    // The page goes out before the exchange, so the browser is not kept waiting; it says nothing
    // about success, and a refusal gets the same page.
    co_await sign_in_answer(socket, sign_in_page_answer());
    if (denied) co_return std::unexpected(SignInOutcome::Declined);
    co_return std::string(redirect->href());
  }
}

// Runs the steps in a fixed order, as each needs the one before: the port gives the redirect URI,
// registration the client id, and both go into the address. request.cancel and request.clock must
// be set, since they are dereferenced without a test; authorize_with_cancel sees to the first.
asio::awaitable<SignInOutcome> sign_in_mcp_server(SignInRequest request) {
  using namespace asio::experimental::awaitable_operators;
  if (!is_allowed_mcp_url(request.url)) co_return SignInOutcome::NotStarted;
  const auto executor = co_await asio::this_coro::executor;
  const SignInSleep sleep = sign_in_sleep_of(request.sleep);

  // The listener on the loopback literal, never "localhost" (RFC 8252 section 8.3).
  asio::ip::tcp::acceptor listener(executor);
  asio::error_code error;
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  static_cast<void>(listener.open(loopback.protocol(), error));
  // Each step runs only if the one before left no error, so a single test after the last covers
  // all three.
  if (!error) static_cast<void>(listener.bind(loopback, error));
  if (!error) static_cast<void>(listener.listen(asio::socket_base::max_listen_connections, error));
  if (error) co_return SignInOutcome::SetupFailed;
  // The bind asked for port 0; only now can the port the system chose be read.
  const std::uint16_t port = listener.local_endpoint(error).port();
  if (error) co_return SignInOutcome::SetupFailed;

  SignInFlow flow{request, sign_in_log_of(request), nullptr, {}, {}, sign_in_redirect_uri(port), {}, {}};
  McpHttpConnect reach;
  reach.url = request.url;
  reach.clock = request.clock;
  reach.log = flow.log;
  reach.prepare_client = request.prepare_client;
  flow.client = oauth_http_client(reach, executor);
  // Tested before discovery and registration, so that no client is registered at the server when
  // there is nowhere to save the result.
  if (!flow.client || !request.slot || !request.blocking) co_return SignInOutcome::SetupFailed;
  OAuthCredentialStore store(request.slot, request.blocking);

  // Discovery as a connect does it; the scopes are the ones the server's challenge named, the program asks none.
  auto metadata = co_await discover_oauth_metadata(reach);
  if (!metadata) co_return SignInOutcome::NotStarted;
  flow.metadata = std::move(*metadata);
  flow.scopes = flow.metadata.challenge_scopes;
  if (!flow.metadata.registration_endpoint) {
    flow.log("Dynamic client registration not supported");
    co_return SignInOutcome::NotStarted;
  }
  // Every sign-in registers a client anew, because the redirect URI contains the port of this
  // run's listener.
  const auto registered = co_await sign_in_post(*flow.client, *flow.metadata.registration_endpoint,
                                                "application/json",
                                                sign_in_registration_body(flow.redirect_uri, flow.scopes));
  auto client_id = sign_in_registered_client(registered);
  if (!client_id) {
    flow.log("client registration failed");
    co_return SignInOutcome::NotStarted;
  }
  flow.client_id = std::move(*client_id);
  if (!flow.metadata.authorization_endpoint) co_return SignInOutcome::NotStarted;

  flow.verifier = platform::SecretText(sign_in_random_text(kSignInVerifierBytes));
  // The hash is taken over the 43 characters of the verifier, not over the random bytes behind
  // them, because the server hashes the text it receives.
  const auto digest = core::work::sha256_digest(flow.verifier.view());
  const std::string challenge =
      base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  const auto address = sign_in_address(*flow.metadata.authorization_endpoint, flow.client_id,
                                       sign_in_random_text(kSignInStateBytes), challenge, flow.redirect_uri,
                                       flow.scopes, request.url);
  if (!address) co_return SignInOutcome::NotStarted;
  auto expected_state = authorization_state(*address);
  if (!expected_state) co_return SignInOutcome::NotStarted;

  // Only a public web address goes to the shell: a user name or a scheme of its own could make the tab do more than
  // show a page.
  std::optional<std::string> operation;
  if (core::is_public_web_url_text(*address) && request.shell.open) operation = request.shell.open(*address);
  // An address that was refused, a shell without an open function and an opening that failed all
  // end here in the same way.
  if (!operation) {
    // Tells everyone who shares the flag that this attempt is over. It also wakes the race in
    // authorize_with_cancel, where both the wake and this return mean Declined.
    request.cancel->raise(1);
    co_return SignInOutcome::Declined;
  }
  if (request.shell.emit) request.shell.emit(kSignInEvent, kSignInEventWindow, sign_in_open_event(request, *operation));

  // This limit covers only the time in the browser; kSignInLimit in authorize_with_cancel covers
  // the whole sign-in.
  auto waited = co_await (await_oauth_redirect(listener, port, std::move(*expected_state), sleep) ||
                          sleep(kSignInRedirectWait));
  if (waited.index() != 0) co_return SignInOutcome::TimedOut;
  auto& redirect_text = std::get<0>(waited);
  if (!redirect_text) co_return redirect_text.error();
  // Nothing more comes to the listener; it closes now, not with the exchange.
  listener.close(error);

  const auto redirect = url::parse(*redirect_text);
  // The issuer is checked before the exchange, so a code from a different issuer is never sent to
  // the token endpoint.
  if (!redirect || !sign_in_issuer_holds(*redirect, flow.metadata, flow.log)) co_return SignInOutcome::ExchangeFailed;
  auto token = co_await sign_in_exchange(flow, *redirect);
  if (!token) co_return SignInOutcome::ExchangeFailed;

  McpServerCredentials record;
  record.client_id = flow.client_id;
  // A token answer without "scope" means that what was asked for was granted (RFC 6749 section
  // 5.1). This must be read before the next line moves the token away.
  record.granted_scopes = token->scope ? *token->scope : flow.scopes;
  record.token_response = std::move(*token);
  const std::int64_t now = platform::now_unix_seconds(*request.clock);
  // A clock set before 1970 gives a negative number, which the cast would turn into a huge time of
  // receipt; it is stored as 0 instead.
  record.token_received_at = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  record.issuer = flow.metadata.issuer;
  // The sign-in counts only once the record is stored. If saving fails, the tokens just received
  // are dropped and the user has to start again.
  if (!co_await store.save(record)) {
    flow.log("the signed-in record could not be saved");
    co_return SignInOutcome::ExchangeFailed;
  }
  co_return SignInOutcome::SignedIn;
}

asio::awaitable<SignInOutcome> authorize_with_cancel(SignInRequest request) {
  using namespace asio::experimental::awaitable_operators;
  // A caller without a flag gets a private one, so the code below and in sign_in_mcp_server can
  // use it without a test.
  const std::shared_ptr<SignInCancelFlag> flag = request.cancel ? request.cancel : std::make_shared<SignInCancelFlag>();
  request.cancel = flag;
  if (flag->value() != 0) co_return SignInOutcome::Declined;
  const SignInSleep sleep = sign_in_sleep_of(request.sleep);
  using Woken = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // The channel is a concurrent one because raise may be called on another thread. Its one slot
  // keeps a wake that arrives before the receive below has started, for example when the flag is
  // raised just after the test above.
  auto woken = std::make_shared<Woken>(co_await asio::this_coro::executor, 1);
  // The callback stays in the flag's list after this coroutine has ended. With a weak pointer a
  // late raise finds no channel and does nothing.
  flag->on_raise([weak = std::weak_ptr<Woken>(woken)] {
    if (const auto channel = weak.lock()) channel->try_send(asio::error_code{}, true);
  });
  // The first to end decides; the others are cancelled and waited for, so the listener is closed on return.
  auto raced = co_await (woken->async_receive(as_tuple(asio::use_awaitable)) ||
                         sign_in_mcp_server(std::move(request)) || sleep(kSignInLimit));
  // The index follows the order of the operands above: the wake, the sign-in, the limit.
  // Reordering them means reordering these cases.
  switch (raced.index()) {
    case 0: co_return SignInOutcome::Declined;
    case 1: co_return std::get<1>(raced);
    default: co_return SignInOutcome::TimedOut;
  }
}

}  // namespace nomvel::mcp
