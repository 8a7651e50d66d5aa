#pragma once
// The person's sign-in at a remote MCP server that uses OAuth: an authorization-code flow with PKCE (RFC 7636, S256,
// https://www.rfc-editor.org/rfc/rfc7636), the program registered afresh as a native public client (RFC 7591,
// https://www.rfc-editor.org/rfc/rfc7591), the browser sent back to a one-shot listener on the loopback interface
// (RFC 8252 section 7.3, https://www.rfc-editor.org/rfc/rfc8252#section-7.3), the issuer of the answer checked
// (RFC 9207, https://www.rfc-editor.org/rfc/rfc9207), and the tokens saved as the server's credential record, which
// the next connect then uses. Nothing reaches the credential store before the code was exchanged, and no code,
// state, verifier or token is ever written to a log.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::http {
class HttpClient;
}

namespace nomvel::mcp {

enum class SignInOutcome : std::uint8_t {
  SignedIn,
  // No usable redirect within 300 s, or the whole sign-in took longer.
  TimedOut,
  // A redirect came, but its checks, the code's exchange or the saving of the record failed.
  ExchangeFailed,
  // The person refused at the server ("access_denied"), or the sign-in was cancelled.
  Declined,
  SetupFailed,
  // The URL is refused, or discovery, registration or the authorisation address failed.
  NotStarted,
};

inline constexpr std::chrono::milliseconds kSignInLimit{300'000};
inline constexpr std::chrono::milliseconds kSignInRedirectWait{300'000};
inline constexpr std::chrono::milliseconds kSignInReadLimit{5'000};
inline constexpr std::size_t kSignInRequestBytes = 8'192;
inline constexpr std::string_view kSignInClientName = "Nomvel";
inline constexpr std::string_view kSignInEvent = "nomvel:connection-sign-in";
inline constexpr std::string_view kSignInEventWindow = "main";

// What the listener writes back; each answer is written whole and the connection closed.
extern const std::string_view kSignInReturnPage;
extern const std::string_view kSignInBadStateAnswer;
extern const std::string_view kSignInNotFoundAnswer;
// The 200 answer with the page.
std::string sign_in_page_answer();

// A watched small value, 0 until the sign-in is cancelled; any other value cancels it. Raised from any thread.
class SignInCancelFlag {
 public:
  // A 0 changes nothing.
  void raise(std::uint8_t value);
  std::uint8_t value() const;
  // Runs `wake` once the value turns non-zero: at once when it already has.
  void on_raise(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::uint8_t value_ = 0;
  std::vector<std::function<void()>> wakes_;
};

// Waits `length` (or until the waiting is cancelled). The program's runs a steady timer; tests run the manual clock.
using SignInSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// What the sign-in needs of the browser shell.
struct SignInShell {
  // Asks the shell to open `address` in a tab: the operation token when the shell queued it, none when it did not.
  std::function<std::optional<std::string>(std::string address)> open;
  // Sends an event's detail (a JSON object) to a window of the front-end.
  std::function<void(std::string_view event, std::string_view window, std::string detail)> emit;
};

struct SignInRequest {
  // The MCP endpoint of the server.
  std::string url;
  // Where the record goes once the code was exchanged.
  std::shared_ptr<OAuthSecretSlot> slot;
  std::string profile;
  std::string id;
  std::string request_id;
  SignInShell shell;
  std::shared_ptr<SignInCancelFlag> cancel = std::make_shared<SignInCancelFlag>();
  // Where the credential store's calls run.
  asio::any_io_executor blocking;
  platform::Clock* clock = &platform::real_clock();
  SignInSleep sleep;
  // Each diagnostic line (none quotes a secret); none given: the program's log.
  std::function<void(std::string_view)> log;
  // Offered each HTTP client before its first request; the tests route host names to their stand-ins here.
  std::function<void(http::HttpClient&, bool oauth)> prepare_client;
};

// The sign-in against its cancellation flag, which is looked at first, and the 300-second limit. Ending it drops
// the sign-in and with it the listener.
asio::awaitable<SignInOutcome> authorize_with_cancel(SignInRequest request);
// The sign-in itself, without a limit of its own beyond the redirect's wait.
asio::awaitable<SignInOutcome> sign_in_mcp_server(SignInRequest request);

// Serves the bound `listener` one connection at a time until the awaited redirect comes: its full URL, or
// `Declined` (the person refused), or `SetupFailed` (accepting failed). Every other request is answered or dropped
// and the wait goes on.
asio::awaitable<std::expected<std::string, SignInOutcome>> await_oauth_redirect(asio::ip::tcp::acceptor& listener,
                                                                                std::uint16_t port,
                                                                                std::string expected_state,
                                                                                SignInSleep sleep = {});

// The value of the first query parameter "state" of an authorisation address; none without one.
std::optional<std::string> authorization_state(std::string_view address);

// base64url without padding (RFC 4648 section 5), as PKCE writes the verifier and its challenge.
std::string base64url_unpadded(std::string_view bytes);

}  // namespace nomvel::mcp
