/*
 * Decides which navigations a guarded page may start, and follows them through phases held in one
 * locked state. The usual path is Fresh, Armed, Started, Committed, DocumentReady, Intermediate,
 * Settled; some pages skip steps, and a settled page can pass through HandOff, while a person
 * acts, and back. admit_guarded_start answers before a load, feed_guarded_event records what the
 * load then did, and note_guarded_location covers URL changes. The settle, confirm and take
 * functions move the finished page to the caller. When the lock yields no answer, a query returns
 * its fallback value.
 */
#include "nomvel/engine/agent_request_guard.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/url/url.hpp"

namespace nomvel::engine {
namespace {

using GuardState = AgentRequestGuardState;
using GuardTime = platform::Clock::time_point;

// Entries must be lower case and made of guard_word_byte characters, because input is folded
// before the comparison and URL text is split at all other bytes.
constexpr std::array<std::string_view, 26> kGuardSignInWords = {"login",
                                                                "signin",
                                                                "sign-in",
                                                                "sign_in",
                                                                "log-in",
                                                                "logon",
                                                                "sso",
                                                                "auth",
                                                                "oauth",
                                                                "authorize",
                                                                "2fa",
                                                                "mfa",
                                                                "2sv",
                                                                "otp",
                                                                "totp",
                                                                "two-factor",
                                                                "two_factor",
                                                                "twofactor",
                                                                "verify",
                                                                "verification",
                                                                "challenge",
                                                                "checkpoint",
                                                                "challenge-platform",
                                                                "accountchooser",
                                                                "select-account",
                                                                "select_account"};

// The closing dot makes each entry a whole first label: auth.shop.example matches,
// author.shop.example does not. The host is compared without case folding.
constexpr std::array<std::string_view, 7> kGuardIdentityProviderPrefixes = {
    "accounts.", "login.", "signin.", "auth.", "sso.", "identity.", "idp."};

// Hyphen and underscore belong to a word, so sign-in and two_factor stay whole. It also means
// login-page is one word, which matches no entry.
bool guard_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char guard_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether any word of `text` is a sign-in word.
bool guard_has_sign_in_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!guard_word_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && guard_word_byte(text[end])) ++end;
    if (is_sign_in_word(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// The URL text without its query (and without a fragment after it).
std::string guard_without_query(std::string_view url) {
  const auto parsed = url::parse(url);
  // Text that does not parse or has no query comes back exactly as given, not normalised, so a
  // fragment without a query stays in place.
  if (!parsed || !parsed->query()) return std::string(url);
  const std::string_view href = parsed->href();
  const std::size_t mark = href.find('?');
  return std::string(href.substr(0, mark));
}

bool guard_has_query(std::string_view url) {
  const auto parsed = url::parse(url);
  return parsed && parsed->query().has_value();
}

std::string guard_host_of(std::string_view url) {
  const auto parsed = url::parse(url);
  return parsed ? std::string(parsed->host()) : std::string();
}

std::string guard_origin_of(std::string_view url) {
  const auto parsed = url::parse(url);
  return parsed ? parsed->origin() : std::string("null");
}

// Both ends are included, and the test compares the enum's numeric values. The declared order of
// GuardPhase is therefore part of the rules: moving an enumerator changes which phases the range
// checks cover.
bool guard_phase_in(const GuardState& s, GuardPhase low, GuardPhase high) {
  return static_cast<std::uint8_t>(s.phase) >= static_cast<std::uint8_t>(low) &&
         static_cast<std::uint8_t>(s.phase) <= static_cast<std::uint8_t>(high);
}

// Both values stop event handling, but the captured page functions test for Ended alone, so a
// Retired guard gives out no captured page.
bool guard_is_ended(const GuardState& s) { return s.phase == GuardPhase::Ended || s.phase == GuardPhase::Retired; }

// Changes only the phase and the pending observation. captured_page and pending_page stay, because
// take_captured_page, peek_captured_page and ended_with_sign_in read them after the end.
void end_guard(GuardState& s) {
  s.phase = GuardPhase::Ended;
  s.pending_observation_id.reset();
  s.pending_observation_url.reset();
}

// Callers dereference s.window right after this test, so the phase alone would not be enough.
bool guard_window_open(const GuardState& s) { return s.phase == GuardPhase::HandOff && s.window.has_value(); }

// Whether a URL may be reached inside the hand-off window: its expected target, a move the hand-over accepts, or a
// page of the sign-in kind's scope.
bool guard_window_admits(const GuardState& s, WorkNavigationPolicy& policy, std::string_view url) {
  if (!s.window || !s.target) return false;
  if (url == s.window->expected_target) return true;
  if (policy.hand_over_move_allowed(*s.target, url)) return true;
  return s.kind == kGuardSignInKind && policy.scope_contains(*s.target, url);
}

// Tells whether the person has come back from signing in. The window's page must have shown
// content, suit the sign-in kind, be an allowed hand-over move and sit outside an identity
// provider's host. On the expected target's origin that is enough. On another origin no path
// segment may be a sign-in word: /account/login fails, /account/login-help passes, because whole
// segments are compared.
bool guard_returned_from_sign_in(const GuardState& s, WorkNavigationPolicy& policy) {
  if (!s.window || !s.target) return false;
  const HandOffWindow& w = *s.window;
  if (w.state != HandOffWindowState::Idle || !w.content_seen || w.committed_url.empty()) return false;
  if (!policy.kind_admits_url(kGuardSignInKind, w.committed_url)) return false;
  if (!policy.hand_over_move_allowed(*s.target, w.committed_url)) return false;
  const auto parsed = url::parse(w.committed_url);
  if (!parsed || is_identity_provider_host(parsed->host())) return false;
  if (parsed->origin() == guard_origin_of(w.expected_target)) return true;
  std::string_view path = parsed->path();
  // The path's leading slash gives an empty first segment, which is_sign_in_word answers with
  // false. The npos test has to stay ahead of remove_prefix: npos + 1 wraps to 0, nothing would be
  // removed and the loop would not end.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (is_sign_in_word(segment)) return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Activity belongs to one location. It is cleared when the window moves on, so that typing on one
// page cannot make the next page look ready. Visibility is a property of the window and stays.
void reset_hand_off_activity(HandOffWindow& w) {
  w.activity_level = 0;
  w.typed = false;
  w.last_activity.reset();
}

// A start to the target itself soon after the commit, while no window is open: kinds 4 and 5 may reload their page
// this way a few times.
bool guard_reload_rule(const GuardState& s, std::string_view url, GuardTime now) {
  if (s.kind != 4 && s.kind != 5) return false;
  if (!s.target || url != s.target->url || s.window) return false;
  // The time limit is inclusive, the count is not: once rearms equals kGuardRearmLimit, no further
  // reload passes.
  return now - s.commit_instant <= kGuardReloadWindow && s.rearms < kGuardRearmLimit;
}

// Returns the guard to Armed so that the next load is matched against the target again. Clearing
// armed_start_used lets the target be admitted once more, and the added allowance pays for the
// Starting event that feed_guarded_event will charge. The limit is not tested here: callers
// compare rearms with kGuardRearmLimit first, except for the consent move, which has its own
// single-use flag.
void rearm_guard(GuardState& s) {
  s.phase = GuardPhase::Armed;
  s.armed_start_used = false;
  if (s.retry_allowance < 255) ++s.retry_allowance;
  ++s.rearms;
  ++s.generation;
  s.pending_observation_id.reset();
  s.pending_observation_url.reset();
}

// Paths must be equal, while query, fragment, scheme and port are ignored. Different hosts still
// match when the policy puts both on one site; testing sa first keeps two URLs without a site from
// counting as equal.
bool guard_same_page(std::string_view a, std::string_view b, WorkNavigationPolicy& policy) {
  const auto pa = url::parse(a);
  const auto pb = url::parse(b);
  if (!pa || !pb || pa->path() != pb->path()) return false;
  if (pa->host() == pb->host()) return true;
  const auto sa = policy.site_of_url(a);
  return sa && sa == policy.site_of_url(b);
}

bool guard_kind_rule_needed(std::uint8_t kind) { return kind >= 3 && kind <= 5; }

// Rule 5 of a start: the reload rule, the scope and the kind, then what the phase allows.
std::optional<bool> guard_scoped_start(GuardState& s, WorkNavigationPolicy& policy, std::string_view url,
                                       GuardTime now) {
  // The caller must have checked s.kind, which is dereferenced here. An empty result means that
  // this rule has no opinion and the later rules go on; a value settles the start.
  const std::uint8_t k = *s.kind;
  const bool reload = guard_reload_rule(s, url, now);
  // Kinds up to 4 pass only as a reload of the target. Higher kinds go on to the scope test for
  // other URLs too.
  if (k <= 4 && !reload) return std::nullopt;
  if (!s.target || !policy.scope_contains(*s.target, url)) return std::nullopt;
  if (guard_kind_rule_needed(k) && !policy.kind_admits_url(k, url)) return std::nullopt;
  switch (s.phase) {
    case GuardPhase::Armed:
      // navigated is set by an earlier Starting event, so together with Armed it marks a guard
      // that was re-armed, not one waiting for its first load. The phase stays Armed, and
      // reload_needed is left for take_reload_needed to collect.
      if (s.retry_allowance < 255 && s.navigated && !s.pending_page && s.observation_target_set && !s.window &&
          s.rearms < kGuardRearmLimit) {
        ++s.retry_allowance;
        ++s.rearms;
        s.reload_needed = true;
        return true;
      }
      return std::nullopt;
    case GuardPhase::Started:
      if (s.navigated) return true;
      return std::nullopt;
    case GuardPhase::Settled:
      // The sign-in kind may come back to its committed page by path and site, where the other
      // kinds must also meet the reload rule, which demands the exact target URL.
      if (k != kGuardSignInKind && !reload) return std::nullopt;
      if (guard_same_page(url, s.committed_url, policy) && now - s.commit_instant <= kGuardReloadWindow &&
          s.rearms < kGuardRearmLimit) {
        rearm_guard(s);
        return true;
      }
      return std::nullopt;
    // The page has committed but not settled, so a new load in scope replaces it and the guard
    // starts again from Armed, as long as re-arms remain.
    case GuardPhase::Committed:
    case GuardPhase::DocumentReady:
    case GuardPhase::Intermediate:
      if (s.rearms < kGuardRearmLimit) {
        rearm_guard(s);
        return true;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Runs f under the guard's lock and returns `refused` when the lock gives no answer. Each caller
// picks the value that grants nothing: false for a permission, an empty optional for a page, 2 for
// a status code, and true for guard_ended.
template <class F, class R>
R guard_locked_or(AgentRequestGuard& guard, R refused, F&& f) {
  auto answer = guard.lock().with(std::forward<F>(f));
  return answer ? *answer : refused;
}

}  // namespace

// Matches a whole word with ASCII case ignored: Login matches, logins does not. The cap of 20
// avoids copying long text and covers the longest entry, challenge-platform, with 18 characters; a
// list entry above the cap could not match.
bool is_sign_in_word(std::string_view word) {
  if (word.empty() || word.size() > 20) return false;
  std::string folded(word);
  std::transform(folded.begin(), folded.end(), folded.begin(), guard_lower);
  return std::find(kGuardSignInWords.begin(), kGuardSignInWords.end(), folded) != kGuardSignInWords.end();
}

bool is_identity_provider_host(std::string_view host) {
  return std::any_of(kGuardIdentityProviderPrefixes.begin(), kGuardIdentityProviderPrefixes.end(),
                     [&](std::string_view prefix) { return host.starts_with(prefix); });
}

// Gives the form in which two URLs count as the same navigation. A bare token query is dropped, so
// /page?ref becomes /page unless the policy finds the query secret. /page?id=7 and /page?login
// keep their full text, since a value or a sign-in word may matter to the page.
std::string guard_navigation_key(std::string_view url, WorkNavigationPolicy& policy) {
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->query()) return std::string(url);
  const std::string_view query = *parsed->query();
  if (query.find('=') != std::string_view::npos || policy.looks_secret_query(query) || guard_has_sign_in_word(query)) {
    return std::string(url);
  }
  return guard_without_query(url);
}

// Returns 0 when armed, 1 when refused and 2 when the lock gave no answer. A guard takes one
// target: it must be Fresh and without one, and re-arming later goes through rearm_guard, which
// keeps that target.
std::uint8_t arm_guarded_navigation(AgentRequestGuard& guard, std::uint8_t kind, std::string_view target_url,
                                    std::optional<NavigationScope> scope) {
  WorkNavigationPolicy& policy = guard.policy();
  return guard_locked_or(guard, std::uint8_t{2}, [&](GuardState& s) -> std::uint8_t {
    if (s.phase != GuardPhase::Fresh || !s.arming_allowed || s.target) return 1;
    if (kind > kGuardSignInKind || !policy.kind_admits_url(kind, target_url)) return 1;
    s.blank_allowance = false;
    s.target = AgentGateTarget{std::string(target_url), std::move(scope)};
    s.kind = kind;
    ++s.generation;
    s.pending_observation_id.reset();
    s.pending_observation_url.reset();
    s.phase = GuardPhase::Armed;
    s.armed_start_used = false;
    // Pays for one start. The first matching Starting event takes the count from 1 to 0, and a
    // re-arm puts one back.
    s.retry_allowance = 1;
    return 0;
  });
}

// Only asks. The allowance is spent in admit_guarded_start when the blank page is really started.
bool blank_start_allowed(AgentRequestGuard& guard) {
  return guard_locked_or(guard, false, [](GuardState& s) { return s.phase == GuardPhase::Fresh && s.blank_allowance; });
}

bool phase_is_ready(AgentRequestGuard& guard) {
  return guard_locked_or(guard, false, [](GuardState& s) { return s.phase == GuardPhase::DocumentReady; });
}

// Lets a committed sign-in page become ready without waiting for its Content event. If that event
// arrives later it changes nothing, because feed_guarded_event acts on it only in Committed.
bool mark_document_settling(AgentRequestGuard& guard) {
  return guard_locked_or(guard, false, [](GuardState& s) {
    if (s.kind != kGuardSignInKind || s.phase != GuardPhase::Committed || !s.navigated) return false;
    s.phase = GuardPhase::DocumentReady;
    return true;
  });
}

bool guard_ended(AgentRequestGuard& guard) {
  return guard_locked_or(guard, true, [](GuardState& s) { return guard_is_ended(s); });
}

void end_guarded_navigation(AgentRequestGuard& guard) {
  (void)guard.lock().with([](GuardState& s) { end_guard(s); });
}

std::optional<GuardPage> take_captured_page(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::optional<GuardPage>{}, [](GuardState& s) -> std::optional<GuardPage> {
    if (s.phase != GuardPhase::Ended || !s.captured_page || s.captured_taken) return std::nullopt;
    // Only the flag changes and the page stays stored, so it is taken once while
    // peek_captured_page can still show it.
    s.captured_taken = true;
    return s.captured_page;
  });
}

std::optional<GuardPage> peek_captured_page(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::optional<GuardPage>{}, [](GuardState& s) -> std::optional<GuardPage> {
    if (s.phase != GuardPhase::Ended) return std::nullopt;
    return s.captured_page;
  });
}

// pending_page survives end_guard but is emptied by take_settled_page, so this is true only while
// the settled sign-in page has not been collected.
bool ended_with_sign_in(AgentRequestGuard& guard) {
  return guard_locked_or(guard, false, [](GuardState& s) {
    return s.phase == GuardPhase::Ended && s.pending_page && s.kind == kGuardSignInKind;
  });
}

bool committed_url_matches(AgentRequestGuard& guard, std::string_view url) {
  return guard_locked_or(guard, false, [&](GuardState& s) {
    if (s.phase != GuardPhase::Settled || s.committed_url.empty()) return false;
    if (url == s.committed_url) return true;
    // The leniency runs one way. A committed /a accepts /a?x=1, but a committed /a?x=1 does not
    // accept /a or another query.
    return !guard_has_query(s.committed_url) && guard_without_query(url) == s.committed_url;
  });
}

std::optional<std::string> confirm_committed_url(AgentRequestGuard& guard, std::string_view url) {
  WorkNavigationPolicy& policy = guard.policy();
  return guard_locked_or(guard, std::optional<std::string>{}, [&](GuardState& s) -> std::optional<std::string> {
    // A pending page blocks the confirmation, so take_settled_page has to run first.
    if (s.phase != GuardPhase::Settled || !s.navigated || s.pending_page || url != s.committed_url) {
      return std::nullopt;
    }
    ++s.generation;
    // Ends the current handover: a caller still holding the old notifier gets Stale from
    // enter_url_confirmation.
    s.notifier.reset();
    return guard_navigation_key(s.committed_url, policy);
  });
}

void set_observation_target(AgentRequestGuard& guard, GuardNotifier notifier, std::uint8_t mode,
                            std::uint64_t argument) {
  (void)guard.lock().with([&](GuardState& s) {
    s.loaded = 0;
    s.loaded_companion = 0;
    s.pending_observation_id.reset();
    s.pending_observation_url.reset();
    // The sign-in kind keeps a second handle, because confirm_committed_url and arm_hand_off clear
    // s.notifier while rule 6 of admit_guarded_start still needs an owner. This copy has to come
    // before the move below.
    if (s.kind == kGuardSignInKind) s.hand_off_notifier = notifier;
    s.observation_mode = mode;
    s.observation_argument = argument;
    s.notifier = std::move(notifier);
    s.observation_target_set = true;
  });
}

// Reads and clears in one locked step, so a flag raised by guard_scoped_start reaches one caller.
bool take_reload_needed(AgentRequestGuard& guard) {
  return guard_locked_or(guard, false, [](GuardState& s) { return std::exchange(s.reload_needed, false); });
}

std::uint8_t loaded(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::uint8_t{0}, [](GuardState& s) { return s.loaded; });
}

std::optional<SettledPage> take_settled_page(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::optional<SettledPage>{}, [](GuardState& s) -> std::optional<SettledPage> {
    if (guard_is_ended(s)) return std::nullopt;
    std::optional<GuardPage> committed;
    // Picks up the previously taken page before it is overwritten below, so that the caller gets
    // the new page and the one it replaces.
    if (s.phase == GuardPhase::Settled) committed = s.committed_page;
    // Emptying the slot hands each page out once, and it unblocks confirm_committed_url and the
    // start rules that wait while a page is pending.
    std::optional<GuardPage> pending = std::exchange(s.pending_page, std::nullopt);
    if (!pending) return std::nullopt;
    s.identity = pending->identity;
    // Must be a copy, since the same page is moved into the result on the next line.
    s.committed_page = pending;
    return SettledPage{std::move(*pending), std::move(committed)};
  });
}

std::optional<GuardNavigationIdentity> navigation_identity(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::optional<GuardNavigationIdentity>{},
                         [](GuardState& s) -> std::optional<GuardNavigationIdentity> {
                           if (!guard_phase_in(s, GuardPhase::Committed, GuardPhase::Settled) || !s.navigated) {
                             return std::nullopt;
                           }
                           return GuardNavigationIdentity{s.navigation_id, s.identity, s.commit_instant};
                         });
}

std::optional<GuardPageIdentity> committed_identity(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::optional<GuardPageIdentity>{},
                         [](GuardState& s) -> std::optional<GuardPageIdentity> {
                           if (s.phase != GuardPhase::Settled) return std::nullopt;
                           return s.identity;
                         });
}

// Gives out the notifier and identity that the caller passes back to enter_url_confirmation, which
// compares both to detect a change in between.
std::optional<GuardReadyRecord> ready_record(AgentRequestGuard& guard) {
  return guard_locked_or(guard, std::optional<GuardReadyRecord>{},
                         [](GuardState& s) -> std::optional<GuardReadyRecord> {
                           if (s.phase != GuardPhase::DocumentReady) return std::nullopt;
                           return GuardReadyRecord{s.notifier, s.identity};
                         });
}

ConfirmationEntry enter_url_confirmation(AgentRequestGuard& guard,
                                         const std::weak_ptr<std::atomic<std::uint8_t>>& notifier,
                                         GuardPageIdentity identity) {
  return guard_locked_or(guard, ConfirmationEntry::Stale, [&](GuardState& s) {
    // An expired notifier and a cleared one are different handovers: compare the owners, not what they point to.
    const bool same = !notifier.owner_before(s.notifier) && !s.notifier.owner_before(notifier);
    // A stale caller belongs to another handover, so it must not disturb the present one and the
    // state stays as it is. With the current notifier, a wrong phase or identity does end the
    // guard.
    if (!same) return ConfirmationEntry::Stale;
    if (s.phase != GuardPhase::DocumentReady || s.identity != identity) {
      end_guard(s);
      return ConfirmationEntry::Refused;
    }
    // Marks a confirmation in progress, which finish_url_confirmation requires. A second entry
    // with the same notifier no longer finds DocumentReady, so it is refused and ends the guard.
    s.phase = GuardPhase::Intermediate;
    return ConfirmationEntry::Entered;
  });
}

// Closes what enter_url_confirmation opened. There is no retry: an empty url, a changed identity,
// a URL the kind does not admit or a call without a prior entry ends the guard.
std::optional<std::string> finish_url_confirmation(AgentRequestGuard& guard, GuardPageIdentity identity,
                                                   const std::optional<std::string>& url) {
  WorkNavigationPolicy& policy = guard.policy();
  return guard_locked_or(guard, std::optional<std::string>{}, [&](GuardState& s) -> std::optional<std::string> {
    if (s.phase == GuardPhase::Intermediate && s.identity == identity && url && s.target && s.kind &&
        policy.kind_admits_url(*s.kind, *url)) {
      s.committed_url = *url;
      s.phase = GuardPhase::Settled;
      return *url;
    }
    end_guard(s);
    return std::nullopt;
  });
}

bool settle_guarded_page(AgentRequestGuard& guard, const GuardPage& page) {
  return guard_locked_or(guard, false, [&](GuardState& s) {
    if (s.phase != GuardPhase::DocumentReady && s.phase != GuardPhase::Intermediate) return false;
    // The page waits in pending_page until take_settled_page makes it the committed page.
    s.pending_page = page;
    s.phase = GuardPhase::Settled;
    ++s.generation;
    return true;
  });
}

GuardFeed feed_guarded_event(AgentRequestGuard& guard, const AgentGateEvent& event) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  return guard_locked_or(guard, GuardFeed::LockedOut, [&](GuardState& s) -> GuardFeed {
    using T = AgentGateEventType;
    // A pending observation lasts from the Starting event to the next event of that navigation. It
    // is cleared ahead of the phase tests, so that none of the early returns can leave it behind.
    if (event.type != T::Starting && s.pending_observation_id == event.navigation_id) {
      s.pending_observation_id.reset();
      s.pending_observation_url.reset();
    }
    if (guard_is_ended(s)) return GuardFeed::Unchanged;
    if (s.phase == GuardPhase::HandOff) {
      // Every event in a hand-off, redirects and cancellations included, must come before the
      // deadline with an admitted URL. An event exactly at the deadline is already late.
      if (!s.window || now >= s.window->deadline || !guard_window_admits(s, policy, event.url)) {
        end_guard(s);
        return GuardFeed::Changed;
      }
      HandOffWindow& w = *s.window;
      const bool same = event.navigation_id == w.navigation_id;
      const bool committed = w.state == HandOffWindowState::Committed;
      switch (event.type) {
        case T::Starting:
          // The person may navigate again and again during a sign-in: every start the window admitted is followed.
          w.first_start_awaited = false;
          w.state = HandOffWindowState::Navigating;
          w.navigation_id = event.navigation_id;
          w.current_url = event.url;
          return GuardFeed::Unchanged;
        case T::Redirect:
          // Leaving the switch ends the guard. That happens to events of a navigation the window
          // does not follow and to events out of order, such as a redirect after the commit.
          if (!same || committed) break;
          w.current_url = event.url;
          return GuardFeed::Unchanged;
        case T::Completed:
          if (!same || committed) break;
          w.committed_url = event.url;
          w.state = HandOffWindowState::Committed;
          ++s.generation;
          return GuardFeed::Changed;
        case T::Content:
          // Content counts only after Completed, so the window goes from Navigating through
          // Committed to Idle, and content_seen then speaks for the committed page.
          if (!same || !committed) break;
          w.state = HandOffWindowState::Idle;
          w.content_seen = true;
          return GuardFeed::Unchanged;
        case T::Cancelled:
          if (!same) break;
          w.state = HandOffWindowState::Idle;
          // Without content the idle window can be neither completed nor reported as quiet or
          // ready until another page has loaded.
          w.content_seen = false;
          return GuardFeed::Unchanged;
        default:
          break;
      }
      end_guard(s);
      return GuardFeed::Changed;
    }
    const bool same = event.navigation_id == s.navigation_id;
    if (s.phase == GuardPhase::Armed && event.type == T::Starting && s.target && s.kind) {
      // Kinds below 5 must start at the exact target text, while higher kinds may start anywhere
      // in the target's scope.
      const bool matches = *s.kind < 5 ? event.url == s.target->url : policy.scope_contains(*s.target, event.url);
      if (matches) {
        s.navigation_id = event.navigation_id;
        s.navigated = true;
        s.phase = GuardPhase::Started;
        if (s.retry_allowance > 0) --s.retry_allowance;
        if (s.observation_wanted) {
          s.pending_observation_id = event.navigation_id;
          s.pending_observation_url = event.url;
        }
        return GuardFeed::Changed;
      }
    }
    if (s.phase == GuardPhase::Started && event.type == T::Redirect && same) {
      // A redirect alters no state here. The answer only tells the caller whether it matters,
      // which it does for kinds above 4; the final URL is judged at Completed.
      return s.kind && *s.kind > 4 ? GuardFeed::Changed : GuardFeed::Unchanged;
    }
    if (s.phase == GuardPhase::Started && event.type == T::Completed && same && s.target && s.kind) {
      // Redirects may end away from the target, so any URL in scope will do if the kind admits it
      // as well. Otherwise the phase stays Started and the guard is not ended.
      const bool at_target = event.url == s.target->url || policy.scope_contains(*s.target, event.url);
      if (at_target && policy.kind_admits_url(*s.kind, event.url)) {
        if (*s.kind == kGuardSignInKind) {
          const auto target_site = policy.site_of_url(s.target->url);
          const auto committed_site = policy.site_of_url(event.url);
          // A sign-in may land on another site within its scope. The move is reported to the
          // policy, not refused.
          if (target_site != committed_site) {
            policy.note_cross_site_move(target_site.value_or(""), committed_site.value_or(""));
          }
        }
        s.phase = GuardPhase::Committed;
        s.commit_instant = now;
        s.committed_url = event.url;
        ++s.generation;
        return GuardFeed::Changed;
      }
      return GuardFeed::Unchanged;
    }
    if (s.phase == GuardPhase::Committed && event.type == T::Content && same && s.target) {
      // Kind 0 settles as soon as content arrives, under the key of the target URL, and leaves no
      // pending page. Other kinds wait in DocumentReady for settle_guarded_page or the URL
      // confirmation.
      if (s.kind == 0) {
        s.committed_page = GuardPage{guard_navigation_key(s.target->url, policy), s.identity};
        s.phase = GuardPhase::Settled;
      } else {
        s.phase = GuardPhase::DocumentReady;
      }
      ++s.generation;
      return GuardFeed::Changed;
    }
    // A replacing navigation is adopted by its id at the cost of one allowance, without a change
    // of phase. After plain arming the first start has already used the single allowance, so this
    // needs one that a later rule added.
    if (event.type == T::Starting && !same && s.retry_allowance > 0 &&
        guard_phase_in(s, GuardPhase::Started, GuardPhase::Settled)) {
      s.navigation_id = event.navigation_id;
      --s.retry_allowance;
      return GuardFeed::Changed;
    }
    return GuardFeed::Unchanged;
  });
}

// The rules run in order and the first that applies decides. Asking has effects: it can spend the
// blank page, the armed start or a re-arm, or end the guard, so call it once for each real start.
// A start handed to someone is not allowed either; the second field names who takes it over.
GuardStartDecision admit_guarded_start(AgentRequestGuard& guard, std::string_view url) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  const GuardStartDecision refused{};
  const GuardStartDecision allowed{true, GuardHandedTo::Nobody};
  return guard_locked_or(guard, refused, [&](GuardState& s) -> GuardStartDecision {
    // 1. One blank page before anything is armed.
    if (s.phase == GuardPhase::Fresh) {
      if (url == kAgentBlankUrl && s.blank_allowance) {
        s.blank_allowance = false;
        return allowed;
      }
      return refused;
    }
    // 2. The armed target itself, once.
    if (s.phase == GuardPhase::Armed && s.target && url == s.target->url && !s.armed_start_used) {
      // The phase stays Armed until the Starting event arrives, so this flag is what keeps a
      // second identical start from passing by this rule.
      s.armed_start_used = true;
      return allowed;
    }
    // 3. The hand-off window decides while it is open.
    if (guard_window_open(s)) {
      HandOffWindow& w = *s.window;
      // The start is refused but the guard lives on; feed_guarded_event is the one that ends it
      // when a load outside these limits really happens.
      if (now >= w.deadline || !guard_window_admits(s, policy, url)) return refused;
      // The page the window was armed for passes in any window state. Comparing keys makes a bare
      // token query irrelevant.
      if (guard_navigation_key(url, policy) == guard_navigation_key(w.armed_url, policy)) return allowed;
      if (w.state == HandOffWindowState::Navigating) return w.consumed ? refused : allowed;
      if (w.state == HandOffWindowState::Idle) {
        // The start leaves an idle page, so what the person did there must not count for the next
        // one.
        reset_hand_off_activity(w);
        w.counts_activity = false;
        w.content_seen = false;
        return allowed;
      }
      return refused;
    }
    if (!s.kind || !s.target) return refused;
    const std::uint8_t k = *s.kind;
    // 4. A sign-in page may change its query in place.
    if (k == kGuardSignInKind && guard_phase_in(s, GuardPhase::Committed, GuardPhase::Settled) &&
        !s.committed_url.empty() && guard_has_query(url) &&
        guard_without_query(url) == guard_without_query(s.committed_url)) {
      // Decided ahead of rule 5, so such a change uses up no re-arm.
      return allowed;
    }
    // 5. Reloads and re-arms inside the target's scope.
    if (const auto scoped = guard_scoped_start(s, policy, url, now)) return *scoped ? allowed : refused;
    // 6. A sign-in start away from the settled page goes to the hand-off owner.
    if (k == kGuardSignInKind && s.phase == GuardPhase::Settled && s.hand_off_notifier && !s.window &&
        !s.pending_page && policy.scope_contains(*s.target, url) && policy.kind_admits_url(k, url)) {
      // The load stops here. The owner can then open a window with arm_hand_off, which for the
      // sign-in kind accepts a page in scope that was never committed.
      return GuardStartDecision{false, GuardHandedTo::HandOffOwner};
    }
    // 7. An observed page that leaves for another admitted URL is captured and the guard ends.
    const bool capturing_phase = guard_phase_in(s, GuardPhase::Committed, GuardPhase::Intermediate) ||
                                 (s.phase == GuardPhase::Started && s.navigated);
    if (guard_kind_rule_needed(k) && capturing_phase && s.observation_target_set && !s.pending_page &&
        url != s.target->url && policy.kind_admits_url(k, url)) {
      // Keeps the address the page wanted to reach, with the identity of the page it leaves. The
      // load itself is refused, and take_captured_page can return the record because the guard is
      // then Ended.
      s.captured_page = GuardPage{std::string(url), s.identity};
      s.captured_taken = false;
      end_guard(s);
      return refused;
    }
    // 8. A settled, observed page moving inside its scope.
    if (s.phase == GuardPhase::Settled && s.observation_target_set && policy.scope_contains(*s.target, url)) {
      const bool consent = guard_host_of(s.committed_url).starts_with("consent.");
      // The first move from a consent host, or in a mode that allows moves, is free of the re-arm
      // limit but granted once. It also sets consent_rearmed, so later moves in scope may re-arm
      // up to the limit. Without it, only a start to the committed URL re-arms, and other moves go
      // to the observation target.
      if (!s.consent_rearm_used && (consent || s.observation_mode == kObservationModeAllowsMoves)) {
        s.consent_rearm_used = true;
        s.consent_rearmed = true;
        rearm_guard(s);
        return allowed;
      }
      if (url == s.committed_url || s.consent_rearmed) {
        if (s.rearms >= kGuardRearmLimit) return refused;
        rearm_guard(s);
        return allowed;
      }
      return GuardStartDecision{false, GuardHandedTo::ObservationTarget};
    }
    return refused;
  });
}

// Returns 0 when nothing needs attention, 1 when the location was taken over or the guard ended,
// and 2 when the lock gave no answer or a hand-off has no window.
std::uint8_t note_guarded_location(AgentRequestGuard& guard, std::string_view url) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  return guard_locked_or(guard, std::uint8_t{2}, [&](GuardState& s) -> std::uint8_t {
    switch (s.phase) {
      case GuardPhase::Settled: {
        if (url == s.committed_url) return 0;
        const bool movable_kind = s.kind && *s.kind >= 4 && *s.kind <= kGuardSignInKind;
        // The sign-in kind may change its URL while its page is still pending; the other movable
        // kinds must have had theirs taken first. For kinds below 4, any change after settling
        // ends the guard.
        if (movable_kind && s.navigated && (*s.kind == kGuardSignInKind || !s.pending_page) && s.target &&
            policy.scope_still_admits(*s.kind, *s.target, url)) {
          s.committed_url = std::string(url);
          ++s.generation;
          return 1;
        }
        end_guard(s);
        return 1;
      }
      case GuardPhase::HandOff: {
        if (!s.window) return 2;
        if (now < s.window->deadline && guard_window_admits(s, policy, url)) {
          HandOffWindow& w = *s.window;
          // A repeated report of the same URL must not wipe the person's activity or raise the
          // count.
          if (url == w.current_url) return 0;
          reset_hand_off_activity(w);
          w.current_url = std::string(url);
          ++w.count;
          return 1;
        }
        end_guard(s);
        return 1;
      }
      case GuardPhase::Committed:
      case GuardPhase::DocumentReady:
      case GuardPhase::Intermediate:
        // Before settling, the new URL is only checked against the scope. It is not stored in
        // committed_url.
        if (s.kind && s.target) {
          if (!policy.scope_still_admits(*s.kind, *s.target, url)) {
            end_guard(s);
            return 1;
          }
        }
        if (s.phase != GuardPhase::Committed) ++s.generation;
        return 0;
      default:
        return 0;
    }
  });
}

bool arm_hand_off(AgentRequestGuard& guard, const GuardPage& page, GuardTime deadline, GuardPageIdentity identity,
                  bool person_visible) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  return guard_locked_or(guard, false, [&](GuardState& s) {
    if (s.phase != GuardPhase::Settled || !s.target) return false;
    const bool committed = s.committed_page && *s.committed_page == page;
    // The page must be the committed one, except that the sign-in kind may hand over any page in
    // the target's scope.
    if (!committed && !(s.kind == kGuardSignInKind && policy.scope_contains(*s.target, page.url))) return false;
    // The first test keeps the difference positive; a window of exactly kHandOffLongest is still
    // accepted.
    if (deadline <= now || deadline - now > kHandOffLongest) return false;
    HandOffWindow w;
    w.deadline = deadline;
    // The two URLs serve different tests: expected_target feeds the window's admission and the
    // origin check after a sign-in, while armed_url is the page whose load is awaited.
    w.expected_target = s.target->url;
    w.armed_url = page.url;
    w.current_url = page.url;
    w.identity = identity;
    w.visible = person_visible;
    w.state = HandOffWindowState::Navigating;
    w.first_start_awaited = true;
    s.window = std::move(w);
    // The page now belongs to the person, so a URL confirmation begun earlier must turn out stale.
    s.notifier.reset();
    s.phase = GuardPhase::HandOff;
    return true;
  });
}

bool complete_hand_off(AgentRequestGuard& guard, GuardPageIdentity identity, std::string_view url) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  return guard_locked_or(guard, false, [&](GuardState& s) {
    if (!guard_window_open(s) || !s.target) return false;
    const HandOffWindow& w = *s.window;
    // content_seen and first_start_awaited together require that a load was both started and shown
    // inside this window. The URL must equal the window's committed text exactly, before any key
    // is formed.
    if (now >= w.deadline || !w.content_seen || w.consumed || w.first_start_awaited || w.identity != identity ||
        url != w.committed_url) {
      return false;
    }
    if (!policy.hand_over_move_allowed(*s.target, url)) return false;
    std::string key = guard_navigation_key(url, policy);
    // The target moves to the page where the person finished, so later reload and start rules
    // compare with it. The copy into the target has to precede the move below.
    s.target->url = key;
    s.committed_url = std::move(key);
    ++s.generation;
    // w refers into this window, so nothing may read it after this line.
    s.window.reset();
    s.phase = GuardPhase::Settled;
    return true;
  });
}

std::optional<HandOffIdentities> hand_off_quiet(AgentRequestGuard& guard) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  return guard_locked_or(guard, std::optional<HandOffIdentities>{},
                         [&](GuardState& s) -> std::optional<HandOffIdentities> {
                           if (!guard_window_open(s)) return std::nullopt;
                           const HandOffWindow& w = *s.window;
                           if (now >= w.deadline || !guard_returned_from_sign_in(s, policy) || !w.counts_activity)
                             return std::nullopt;
                           // Activity must have stopped for at least kHandOffQuiet. A window with
                           // no recorded activity counts as quiet at once.
                           if (w.last_activity && now - *w.last_activity < kHandOffQuiet) return std::nullopt;
                           return HandOffIdentities{w.identity, s.identity};
                         });
}

namespace {
// Asks for recent activity, where hand_off_quiet asks for its absence. The level must have reached
// 2, so one active report is not enough, and the page must be visible or have been typed into.
bool hand_off_ready_now(const GuardState& s, WorkNavigationPolicy& policy, GuardTime now) {
  if (!guard_window_open(s) || !guard_returned_from_sign_in(s, policy)) return false;
  const HandOffWindow& w = *s.window;
  if (!w.counts_activity || !(w.visible || w.typed) || w.activity_level != 2 || !w.last_activity) return false;
  return now - *w.last_activity <= kHandOffReadyRecent;
}
}  // namespace

void note_person_activity(AgentRequestGuard& guard, GuardPageIdentity identity, bool typed, bool active) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  // Filled under the lock but called after it, so the waker can call back into the guard and does
  // not hold up others.
  std::optional<std::pair<HandOffWaker, bool>> wake;
  (void)guard.lock().with([&](GuardState& s) {
    if (!guard_window_open(s) || s.window->identity != identity || now >= s.window->deadline) return;
    if (!guard_returned_from_sign_in(s, policy) || !s.window->counts_activity) return;
    HandOffWindow& w = *s.window;
    if (typed) w.typed = true;
    // Two active reports bring the level from 0 to 2, where it stays. An inactive report still
    // refreshes last_activity below.
    if (active && w.activity_level < 2) ++w.activity_level;
    w.last_activity = now;
    // last_activity has to be set by now, because hand_off_ready_now refuses without it.
    if (w.waker) wake.emplace(w.waker, hand_off_ready_now(s, policy, now));
  });
  if (wake) wake->first(wake->second);
}

bool hand_off_ready(AgentRequestGuard& guard) {
  WorkNavigationPolicy& policy = guard.policy();
  const GuardTime now = guard.clock().now();
  return guard_locked_or(guard, false, [&](GuardState& s) { return hand_off_ready_now(s, policy, now); });
}

// Compares by key with the page the window was armed for, and only while a load is under way.
bool hand_off_target_matches(AgentRequestGuard& guard, std::string_view url) {
  WorkNavigationPolicy& policy = guard.policy();
  return guard_locked_or(guard, false, [&](GuardState& s) {
    if (!guard_window_open(s) || s.window->state != HandOffWindowState::Navigating) return false;
    return guard_navigation_key(url, policy) == guard_navigation_key(s.window->armed_url, policy);
  });
}

// Open here means that the first start is still awaited. It turns false at the first Starting
// event, though the window itself may stay open.
bool hand_off_open(AgentRequestGuard& guard) {
  return guard_locked_or(guard, false,
                         [](GuardState& s) { return guard_window_open(s) && s.window->first_start_awaited; });
}

void set_hand_off_waker(AgentRequestGuard& guard, HandOffWaker waker) {
  (void)guard.lock().with([&](GuardState& s) {
    // The waker lives in the window. Without one it is dropped, and arm_hand_off builds a new
    // window, so set it after each arming.
    if (s.window) s.window->waker = std::move(waker);
  });
}

}  // namespace nomvel::engine
