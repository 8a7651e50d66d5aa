#pragma once
// HTTP basic authentication on a content view. The request handler cancels every request first, so that it fails
// closed whatever happens next, keeps it open with a deferral and hands it to the view's prompt logic. The prompt
// logic asks the shell (view event 55) only for an origin the view accepts and only while that origin has had fewer
// than four credentialed answers in a row; it keeps at most one open prompt per view, withdraws a superseded one
// (event 56) and gives an unanswered prompt up after 300 s. Every refusal answers the request with no credentials,
// which leaves it cancelled. UI thread only; the two borrow-flagged cells make re-entered calls refuse, never wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class BasicAuthenticationRequestedEventArgs;
class Deferral;
class WebView;
class WebView_10;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// A request URI longer than this, in UTF-16 units, is left cancelled without a prompt.
inline constexpr std::size_t kBasicAuthUriBound = 8'192;
inline constexpr std::chrono::milliseconds kBasicAuthPromptTimeout{300'000};
// An origin that already had this many credentialed answers in a row is prompted once more, with `retry`; one more
// and it is not prompted again until the view navigates.
inline constexpr std::uint32_t kBasicAuthMaxAttempts = 3;

// The answer handle of one request: the arguments and their deferral, both given up by the one answer. Dropping an
// unanswered handle answers it with no credentials.
class PendingBasicAuth {
 public:
  PendingBasicAuth() = default;
  PendingBasicAuth(std::shared_ptr<platform::webview2::BasicAuthenticationRequestedEventArgs> args,
                   std::shared_ptr<platform::webview2::Deferral> deferral);
  PendingBasicAuth(PendingBasicAuth&&) noexcept;
  PendingBasicAuth& operator=(PendingBasicAuth&&) noexcept;
  PendingBasicAuth(const PendingBasicAuth&) = delete;
  PendingBasicAuth& operator=(const PendingBasicAuth&) = delete;
  ~PendingBasicAuth();

 private:
  friend void answer_basic_auth(PendingBasicAuth&, core::SignInCredentials*, std::pmr::memory_resource*);
  std::shared_ptr<platform::webview2::BasicAuthenticationRequestedEventArgs> args_;
  std::shared_ptr<platform::webview2::Deferral> deferral_;
};

// Answers once: with credentials the user name and password are set and the cancellation cleared only after both
// were taken; without them, or when a call fails, the request stays cancelled. The deferral is completed either way.
// The credentials (none: null) are the caller's, wiped where they lie over their whole capacity, and so are the
// buffers made from them for the response (drawn from `buffers`) before they are freed: taken by reference, no copy
// of a short text is left in the inline buffer of a string it was moved from. A handle already answered only
// releases what it holds.
void answer_basic_auth(PendingBasicAuth& handle, core::SignInCredentials* credentials,
                       std::pmr::memory_resource* buffers = std::pmr::new_delete_resource());

// The origin a request or a prompt was for; the flag is part of its identity (requests made here always clear it).
struct PromptedAuthOrigin {
  core::SiteKey origin;
  bool flag = false;
  friend bool operator==(const PromptedAuthOrigin&, const PromptedAuthOrigin&) = default;
};

struct OpenAuthPrompt {
  PendingBasicAuth answer;
  PromptedAuthOrigin origin;
};

struct AuthPromptSlot {
  std::optional<OpenAuthPrompt> pending;
  std::uint32_t current_prompt_id = 0;
  std::optional<PromptedAuthOrigin> last_prompted;
  std::uint32_t attempts = 0;  // credentialed answers in a row for `last_prompted`
  std::uint32_t next_prompt_id = 1;
  std::optional<NativeTimerHandle> prompt_timer;
};

// The origins the view currently accepts: the committed document's and the one a navigation is heading for.
struct AcceptedAuthOrigins {
  std::optional<core::SiteKey> first;
  std::optional<core::SiteKey> second;
};

// What the shell shows, boxed in event 55.
struct AuthPromptDescription {
  std::string origin;  // the display origin
  std::uint32_t id = 0;
  bool insecure = false;
  bool retry = false;
  friend bool operator==(const AuthPromptDescription&, const AuthPromptDescription&) = default;
};

// One per view, shared; the request handler and the expiry hold it weakly.
class BasicAuthPrompts final : public AuthPromptTarget {
 public:
  explicit BasicAuthPrompts(ViewEventSink events);

  ViewKey view() const { return events_.view; }
  const ViewEventSink& events() const { return events_; }
  // The tab that takes the view (a spare it adopted) hears its prompts from now on.
  void route_to(ViewEventSink events) { events_ = std::move(events); }
  BorrowCell<AcceptedAuthOrigins>& accepted() { return accepted_; }
  BorrowCell<AuthPromptSlot>& slot() { return slot_; }

  // The navigation observer's side: whether either cell is borrowed, the two accepted origins, and the reset that
  // follows a change of them (the withdrawn prompt's id, after it was answered with no credentials).
  bool in_use() const override { return accepted_.is_borrowed() || slot_.is_borrowed(); }
  void set_pending_site(std::optional<core::SiteKey> site) override;
  void set_committed_site(std::optional<core::SiteKey> site) override;
  std::optional<std::uint32_t> clear_auth_prompts() override;

 private:
  ViewEventSink events_;
  BorrowCell<AcceptedAuthOrigins> accepted_;
  BorrowCell<AuthPromptSlot> slot_;
};

// The origin of a request or a page URL (http and https only, default ports filled in); none when it does not parse.
std::optional<core::SiteKey> auth_origin_of_url(std::string_view url);

// Forgets the last prompted origin and its count and takes the open prompt out (with its timer cancelled).
std::optional<OpenAuthPrompt> clear_auth_prompts(AuthPromptSlot& slot);
// The open prompt when `id` is its id; with credentials the origin's count of credentialed answers moves on.
std::optional<OpenAuthPrompt> take_prompt_for_answer(AuthPromptSlot& slot, std::uint32_t id, bool with_credentials);

// The whole prompt decision for one request; the handle is kept as the open prompt or answered before it returns.
void prompt_basic_auth(const std::weak_ptr<BasicAuthPrompts>& target, std::string_view uri, PendingBasicAuth handle);

// The answer task: with `live` cleared only the credentials are wiped; otherwise the prompt `id`, when it is still
// open, is answered with the credentials or none (null). Nothing happens while the slot is borrowed. The caller's
// credentials are wiped where they lie on every path.
void answer_auth_prompt(BasicAuthPrompts& target, core::SignInCredentials* credentials, std::uint32_t id,
                        const ViewLiveFlag& live);
// The prompt timeout's body: posts a host task that answers prompt `id` with no credentials when it is still open.
void expire_basic_auth_prompt(std::weak_ptr<BasicAuthPrompts> target, std::uint32_t id);
// Event 56 for prompt `id`.
void withdraw_auth_prompt(const BasicAuthPrompts& target, std::uint32_t id);

// The view record's registration.
struct BasicAuthObservation {
  std::optional<platform::webview2::EventToken> token;
};
// Registers the request handler, holding the target weakly; a registration stored before is removed only after the
// new one succeeded (a failed removal is dropped). A refused registration is returned and the stored one stays.
platform::webview2::Hr observe_basic_auth(BasicAuthObservation& record, platform::webview2::WebView_10& web_view,
                                          std::weak_ptr<BasicAuthPrompts> target);
// The handler: cancels, reads the URI within its bound, takes a deferral and hands the request to the prompt logic.
platform::webview2::Hr on_basic_auth_requested(const std::weak_ptr<BasicAuthPrompts>& target,
                                               platform::webview2::BasicAuthenticationRequestedEventArgs& args);

}  // namespace nomvel::engine
