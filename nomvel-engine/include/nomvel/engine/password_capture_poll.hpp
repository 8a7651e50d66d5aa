#pragma once
// The password-capture poll of a tab: the engine asks the page's capture helper what the user typed or submitted,
// takes each answer on the host (password_capture.hpp reads it) and reports a save offer to the browser shell as
// view event 60. The poll runs again 200 ms after an active answer and 1,500 ms after any other; a view whose profile
// does not capture is not polled again. UI thread only; the records live with the host's view entry.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/password_capture.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/vault/password_lease.hpp"
#include "nomvel/vault/secret.hpp"

namespace nomvel::engine {

class EngineHost;

// Where a view's page may be offered a capture: the profile it captures for and the page's origin.
struct PasswordCaptureSite {
  ViewKey profile;
  std::string origin;
  friend bool operator==(const PasswordCaptureSite&, const PasswordCaptureSite&) = default;
};

// The page may be offered a capture when the view is live and captures for a profile, its committed document is an
// https URL of at most 16,384 bytes with a host and no credentials, and the profile's certificate exceptions can be
// read and do not hold the page's site: where the person continued past a refused certificate, the server is not
// known to be the site's, so nothing typed there is offered for the site.
std::optional<PasswordCaptureSite> password_capture_origin(EngineHost& host, ViewKey view);

// What a save offer hands to whoever saves it: copies, the view keeps its offer.
struct TakenPasswordOffer {
  std::string origin;
  std::optional<std::string> username;
  vault::SecretText password;
};

// The view's offer numbered `serial` while it is live at `now`, for a caller of the view's own profile; nothing for
// a view that is gone, another profile, another number or an expired offer.
std::optional<TakenPasswordOffer> take_password_save_offer(EngineHost& host, ViewKey view, ViewKey profile,
                                                           std::uint32_t serial, EngineInstant now);

// Drops the view's offer (wiped); with `serial`, only when the offer carries that number.
void clear_password_save_offer(EngineHost& host, ViewKey view, std::optional<std::uint32_t> serial);

// The vault's side of a save offer. A page lease is live from its grant until its holder revokes it, and never live
// again; whoever finishes work for a page reads it first, so that an offer read for one page is never one of the next.
using vault::PasswordLease;
inline constexpr std::uint8_t kPasswordPageUnavailable = 0;
inline constexpr std::uint8_t kPasswordPageStale = 1;
using WaitingPasswordOfferAnswer = std::expected<TakenPasswordOffer, std::uint8_t>;
struct WaitingPasswordOfferRead {
  ViewKey view;
  ViewKey profile;
  std::uint32_t number = 0;
  PasswordLease page_lease;
  // Answered once: the offer, `kPasswordPageStale` for any other page, view, profile, number or an expired offer, or
  // `kPasswordPageUnavailable` when the read never reached the host.
  std::shared_ptr<base::OneShotSlot<WaitingPasswordOfferAnswer>> reply;
};
// The host task of the read, at `now`.
void read_waiting_password_offer_task(EngineHost& host, WaitingPasswordOfferRead request, EngineInstant now);

// Arms the view's next poll, replacing an armed one: 200 ms on when `fast` and the page is loaded and may be offered a
// capture, else 1,500 ms (that tick asks a page nothing until it may offer, but is what finds the next page that
// does). A view kept out of page inspection, or whose profile does not capture, is left without a timer.
void arm_password_capture_timer(EngineHost& host, ViewKey view, bool fast);

// A poll's answer was taken: the poll is no longer in flight and the slow timer runs again.
void finish_password_capture_poll(EngineHost& host, ViewKey view);

// The page's capture helper, run in every document of a view before its own scripts. It watches the top document's
// forms and answers the poll, which takes each capture once: null when there is nothing; {"kind":"typing"} after a
// password field was edited; {"kind":"username"} for a form sent with only a field that names a user name or an
// e-mail address (the first step of a two-step sign-in); {"kind":"sent"} for a form sent with a password while it is
// still shown, and {"kind":"password"} once the page is being left or that form is gone. The origin is the
// document's, the user name the form's user-name field or else the last text field before the first password, the
// password the form's last filled password field. A page can call the helper itself, which gains it no more than its
// own form fields: offers are only ever made for its own origin.
extern const std::string_view kPasswordCaptureHelperScript;

// The capture's isolated world and the binding its helper tells a sent form through. The binding exists in that world
// only, so what it carries comes from the helper and names the document's real origin.
inline constexpr std::string_view kPasswordCaptureWorld = "nomvel-password-capture";
inline constexpr std::string_view kPasswordSentBinding = "__nomvel_password_sent_v1__";
// A binding call larger than this is dropped unread: the helper's answer bound and the call's own members.
inline constexpr std::size_t kMaxPasswordSentEventBytes = kMaxPasswordCaptureAnswerBytes + 1'024;

// A view's capture: its records, the profile it captures for (none: it does not capture), its armed poll and the
// events an offer goes out through, whose live flag is the target the polls are made for.
struct PasswordCapturePoll {
  PasswordCaptureState records;
  std::optional<ViewKey> profile;
  std::optional<NativeTimerHandle> timer;
  ViewEventSink route;
  // Whether the view is shown in a window now; none: always. A tick for a view not shown ends its polls until
  // `resume_password_capture`, so hidden tabs hold no timer.
  std::function<bool()> shown;
  // The view's navigation starts, each of which polls the page as it is being left.
  std::optional<platform::webview2::EventToken> leaving_watch;
  // The binding calls of the capture's isolated world: forms sent, told at once.
  std::shared_ptr<platform::webview2::DevToolsProtocolEventReceiver> sent_receiver;
  std::optional<platform::webview2::EventToken> sent_watch;
};

// One answer of the helper as the poll's completion hands it to the host.
struct PasswordCaptureTaskInput {
  ViewKey view;
  ViewLiveFlag target;      // the route's flag when the poll was made
  std::string page_origin;  // the committed page's origin then
  vault::SecretText answer;  // the helper's JSON, which may carry a password
  bool leaving = false;
  std::optional<std::uint64_t> document{};  // the committed document's epoch when the poll was made
};

// Gives the view its capture records and arms its first poll (1,500 ms on), replacing earlier records. `profile`
// is the view's profile, none or the zero key when it has none. False when the view has no host entry.
// `watch_leaving` false: the caller runs `password_capture_leaving` itself as each navigation starts, before
// anything else hears of it (a navigation observer that begins the next document first would leave no committed
// page to ask).
bool start_password_capture(EngineHost& host, ViewKey view, std::optional<ViewKey> profile, ViewEventSink route,
                            std::function<bool()> shown = {}, bool watch_leaving = true);

// What a capturing view does as a navigation it starts (not a redirect) leaves its page: the page is polled as
// being left, on the host.
std::function<void()> password_capture_leaving(ViewKey view);

// Arms the poll of a view whose polls ended while it was not shown; a view with an armed or running poll is left.
void resume_password_capture(EngineHost& host, ViewKey view);

// Runs the poll script in the view's committed web page and posts the answer to the host
// (`take_password_capture_task`). When the page is being left, a submission the helper already reported as sent is
// offered first, for the page's origin: the page may be gone before its last answer comes. A page that may not be
// offered a capture (`password_capture_origin`) is never asked and loses what it captured; it, or a view whose
// script does not start, is polled again later; a view not shown is not polled again; a
// poll already in flight is not doubled unless the page is being left. Each navigation a capturing view starts (not
// a redirect) polls it as being left. False when nothing was asked.
bool poll_password_capture(EngineHost& host, ViewKey view, bool leaving);

// The answer on the host at `now`: an offer is reported as event 60 (the page's origin and the offer's number);
// then the next poll is scheduled as the answer asks. A submission kept for a document the view no longer shows is
// offered first: its page was left without its last answer reaching the host.
void take_password_capture_task(EngineHost& host, PasswordCaptureTaskInput input, EngineInstant now);

// A form the helper of the capture's world told as sent (`payload`, the binding call's JSON, wiped) on the host at
// `now`: kept as the view's submission for the committed document, for its origin only when the page may be offered a
// capture, and offered once, when the page is left or its form goes. Changes no poll's schedule.
void take_password_sent_task(EngineHost& host, ViewKey view, ViewLiveFlag target, vault::SecretText payload,
                             EngineInstant now);

// Arms the view's next poll after `next`'s delay, replacing an armed one; `Cancel` stops it, `None` leaves it.
void rearm_password_capture_poll(EngineHost& host, ViewKey view, PasswordPollNext next);

// The shell gives up what the view captured (origin, user name, password): every record goes, wiped; the poll
// goes on.
void discard_password_capture_task(EngineHost& host, ViewKey view);

}  // namespace nomvel::engine
