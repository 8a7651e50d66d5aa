#pragma once
// The content blocker on the host's tab views. Each view answers its page's subresource requests (through the
// content-protection filters) by its profile's request policy (`classify_content_request`): a blocked request gets
// an empty 403 response and is counted for the profile, every other one goes on. The profile's site settings pause
// blocking site by site and carry the person's own style sheet per site; together with the site style sets the
// host keeps, a committed document gets its site's sheet. A profile's blocked requests go to the sink the shell
// registered; those blocked before it was registered are held here and handed over with it.
//
// UI thread only: the WebView2 layer raises its requests there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/filter_registration.hpp"
#include "nomvel/engine/site_styles.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_content_policy.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class WebView;
class WebResourceRequestedEventArgs;
class NavigationStartingEventArgs;
}

namespace nomvel::core::blocker {
struct CompiledCosmetics;
}

namespace nomvel::engine {

struct ContentNavigationContext;
class RefusedFrameFilters;
struct ContentStyleHost;

// The answer a blocked request gets: no body, so nothing of it reaches the page.
inline constexpr int kBlockedResponseStatus = 403;
inline constexpr std::string_view kBlockedResponseReason = "Blocked";
inline constexpr std::string_view kBlockedResponseHeaders = "Cache-Control: no-store\r\nContent-Length: 0";
// A request the handler cannot judge within these bounds goes on unfiltered: the blocker fails open.
inline constexpr std::size_t kMaxFilteredUrlUnits = 32'768;  // UTF-16 units, as the browser counts them
inline constexpr std::size_t kMaxFilteredMethodBytes = 32;
// The id of the style element a document's site sheet goes into (one per document, replaced on each change).
inline constexpr std::string_view kSiteStyleElementId = "__nomvel_site_style__";

// A frame navigation the blocker cancels may still have its document fetched: the refused URL is held this long,
// and the next document request for it is answered with the blocked response.
inline constexpr std::size_t kRefusedFrameHoldLimit = 64;
inline constexpr std::chrono::seconds kRefusedFrameHoldWindow{5};
// A frame's URL longer than this (bytes, and UTF-16 units) cannot be read, and its navigation is cancelled.
inline constexpr std::size_t kMaxFrameUrlText = 8'192;
inline constexpr std::string_view kRefusedFramesNotHeldPrefix =
    "content blocker: refused frame requests are not held: ";

// The text before the URL's first number sign.
std::string_view strip_url_fragment(std::string_view url);

// A view's refused frame URLs (without fragment) in refusal order, each for 5 seconds, at most 64. UI thread only.
class RefusedFrameHold {
 public:
  explicit RefusedFrameHold(platform::Clock& clock) : clock_(&clock) {}
  // Holds the refused URL; false, and nothing held, when 64 younger ones are held already.
  bool hold(std::string_view url);
  // Takes the first entry for the URL (its fragment ignored): true when one was held.
  bool take(std::string_view url);
  // Drops every entry for the URL (its fragment ignored).
  void forget(std::string_view url);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  void expire();
  platform::Clock* clock_;
  std::deque<std::pair<std::string, platform::Clock::time_point>> entries_;
};

// Where a profile's blocked requests are added, on the UI thread.
using BlockedCountSink = std::function<void(std::uint64_t blocked)>;

// A profile's blocked requests: held while no sink is registered, passed on at once while one is.
struct ProfileBlockedCounts {
  std::uint64_t held = 0;
  BlockedCountSink sink;
};

// What a view's request handler reads: the view's content policy, its profile's counts and the view's own count.
struct ViewRequestState {
  SharedViewContentPolicy policy;
  // The view's document record: a subresource is judged against the document that committed, which the record
  // holds from the commit on, while the policy's page address follows only once the commit's host task ran.
  SharedViewCell cell;
  std::shared_ptr<ProfileBlockedCounts> counts;
  std::uint64_t blocked = 0;
  // The one answer every blocked request of this installation gets, made from the view's environment as the
  // filter is installed.
  std::optional<platform::webview2::WebResourceResponse> blocked_response;
  // The frames refused on this view, while the hold could be installed.
  std::shared_ptr<RefusedFrameHold> refused_frames;
};

struct ProfileRequestBlocking {
  std::shared_ptr<const RequestPolicy> requests;
  std::shared_ptr<const core::blocker::CompiledCosmetics> hide_rules;  // the compiled lists' cosmetic side
  SharedSiteSettings site_settings;  // none: the profile has no site settings map yet
  std::shared_ptr<ProfileBlockedCounts> counts = std::make_shared<ProfileBlockedCounts>();
};

// A tab view the blocker acts on: its handlers' registrations and the filters it installed.
struct BlockingView {
  ViewKey profile;
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::shared_ptr<ViewRequestState> state;
  // The request filter's registration, over the view's filter set (its pause flag is the content policy's) and its
  // book, which a later installation on the same web view takes over with what stayed stranded.
  ContentFilterRegistration registration;
  SharedViewFilterSet filter_set;
  SharedFilterBook filter_book;
  // The frames' documents are decided as their navigations start.
  std::optional<platform::webview2::EventToken> frame_handler;
  // The hold's top-level navigation handler and its document filters.
  std::optional<platform::webview2::EventToken> hold_handler;
  std::shared_ptr<RefusedFrameFilters> hold_filters;
  // The content-protection filter slots installed, from slot 0.
  std::size_t filters() const { return registration.installed ? *registration.installed : 0; }
};

struct RequestBlockingHost {
  // The clock the refused frames age by; the real one when none.
  platform::Clock* clock = nullptr;
  ViewKeyMap<ProfileRequestBlocking> profiles;
  ViewKeyMap<BlockingView> views;
  // Told when a view's pause flag changed (its listener); none tells nobody.
  std::function<void(ViewKey view)> pause_changed;
};

// Tells the port's caller once whether a profile's site settings were applied; dropped unanswered, it answers false
// (the operation's task was refused or dropped on the way).
class SiteSettingsAnswer {
 public:
  explicit SiteSettingsAnswer(std::function<void(bool applied)> answer) : answer_(std::move(answer)) {}
  SiteSettingsAnswer(const SiteSettingsAnswer&) = delete;
  SiteSettingsAnswer& operator=(const SiteSettingsAnswer&) = delete;
  ~SiteSettingsAnswer() { answer(false); }
  void answer(bool applied) {
    if (auto told = std::exchange(answer_, nullptr)) told(applied);
  }

 private:
  std::function<void(bool)> answer_;
};
// The record of the port's site-set operation (9): the profile's site settings and the answer.
struct SiteSettingsDelivery {
  SharedSiteSettings settings;
  std::shared_ptr<SiteSettingsAnswer> answer;
};

// Adds one blocked request to the profile's counts: to the sink when one is registered, else held.
void count_blocked_request(ProfileBlockedCounts& counts);
// Whether the request's method can be judged: 1 to 32 bytes, all of them token characters of HTTP.
bool filterable_request_method(std::string_view method);
// Whether the request's URL can be judged: 1 to 32,768 bytes of UTF-8 and at most 32,768 UTF-16 units.
bool filterable_request_url(std::string_view url);
// The decision of one request the view's filters caught: blocked requests get the installation's empty 403
// response and are counted. Only the filters' own resource contexts are judged; document requests are left to the
// navigation (a view's first URL is decided before it loads). Anything the handler cannot read or bound, a request
// while blocking is paused, and one that arrives while another is being decided on the thread, goes on untouched.
void decide_view_request(ViewRequestState& state, platform::webview2::WebResourceRequestedEventArgs& args);

// The decision of a frame's document as its navigation starts: a subdocument of the view's page, cancelled (and
// counted) when blocked, and then held for its document request. A URL that cannot be read is cancelled, not held.
// A navigation something else already cancelled is left as it is. A failed cancel is the handler's answer.
platform::webview2::Hr decide_frame_navigation(ViewRequestState& state,
                                               platform::webview2::NavigationStartingEventArgs& args);

// The view joins the blocker: its content policy over the profile's current request policy and site settings, its
// handler and its content-protection filters. False (and the view left as it was) when the handler or a filter
// could not be added. A view already listed is replaced. With the view's navigation handler's context, each
// navigation the handler admits becomes the policy's page address before the navigation goes on, so that the new
// document's first subresources, which can be asked for before its commit is heard, are judged by it.
// `policy` is the view's own record when it has one (`new_blocking_view_policy`); none makes one starting blank.
bool watch_view_requests(RequestBlockingHost& host, ViewKey view, ViewKey profile,
                         std::shared_ptr<platform::webview2::WebView> web_view, SharedViewContentPolicy policy,
                         SharedViewCell cell = nullptr, std::shared_ptr<ContentNavigationContext> navigation = nullptr);
// The same, answering the WebView2 error that kept the handler or a filter off.
std::expected<void, platform::webview2::Hr> install_view_content_filter(
    RequestBlockingHost& host, ViewKey view, ViewKey profile, std::shared_ptr<platform::webview2::WebView> web_view,
    SharedViewContentPolicy policy, SharedViewCell cell = nullptr,
    std::shared_ptr<ContentNavigationContext> navigation = nullptr);
// The one empty 403 answer of an installation, made from the view's environment.
std::expected<platform::webview2::WebResourceResponse, platform::webview2::Hr> create_blocked_response(
    platform::webview2::WebView& web_view);
// A further registration of the view's request filter over the view's own decision, filter set and book (a content
// policy's replacement installs one before it retires the one it replaces); refused for a view the blocker does not
// list.
std::expected<ContentFilterRegistration, FilterInstallFailure> install_listed_view_filter(RequestBlockingHost& host,
                                                                                          ViewKey view);
// A registration over a filter set, book and decision of its own for a view the blocker does not list (a popup's or
// a work view's): its requests are judged by `requests` against the document the view's record holds as committed
// (without a record, the page the view itself shows), with no site paused and nothing counted.
std::expected<ContentFilterRegistration, FilterInstallFailure> create_unlisted_view_filter(
    const std::shared_ptr<platform::webview2::WebView>& web_view, std::shared_ptr<const RequestPolicy> requests,
    SharedViewCell cell);
// What a view's content policy listener tells when the host has no `pause_changed`: the pause and the view's
// blocked requests (0 while the blocker does not list the view yet).
using BlockerStateListener = std::function<void(bool paused, std::uint64_t blocked_requests)>;
// A new view's content policy over the profile's current request policy and site settings (the profile's shared
// records, made when missing), starting at `page_url`. Its listener keeps the filters of whichever view the blocker
// lists with this record in step with each change of the pause (a spare's record stays its own when a tab adopts
// it under another key), then tells of the change through the host's `pause_changed`, or else through `tell`.
SharedViewContentPolicy new_blocking_view_policy(RequestBlockingHost& host, ViewKey profile, std::string page_url,
                                                 BlockerStateListener tell = {});
// Lists the entry of this web view under `view` when the blocker lists it under another key (a spare a tab
// adopted); false when it lists no entry of the web view.
bool rekey_view_requests(RequestBlockingHost& host, ViewKey view, const platform::webview2::WebView* web_view);
// Removes the handler and filters of this web view's entry, whatever key it is listed under.
void unwatch_web_view_requests(RequestBlockingHost& host, const platform::webview2::WebView* web_view);
// The tick of the view's content pause, run at each change of its pause flag: the filters go off while it is paused
// and back on once it is not.
void content_pause_tick(RequestBlockingHost& host, ViewKey view);
// Removes the view's handler and filters and forgets it.
void unwatch_view_requests(RequestBlockingHost& host, ViewKey view);
// The same, only while the entry under the key is this web view's.
void unwatch_view_requests_of(RequestBlockingHost& host, ViewKey view, const platform::webview2::WebView* web_view);
// Whether the entry under the key is this web view's.
bool watches_view_requests(const RequestBlockingHost& host, ViewKey view, const platform::webview2::WebView* web_view);
// The view's committed document: its page URL for the subresource decisions (and the pause of its site).
void note_view_page(RequestBlockingHost& host, ViewKey view, std::string url);
// The URL a new view of the profile loads first (`initial_view_url` over the profile's policy and settings).
InitialViewUrl first_view_url(const RequestBlockingHost& host, ViewKey profile, std::string requested_url);

// The profile's request policy from now on, for its views too (none: nothing is blocked).
void set_profile_request_policy(RequestBlockingHost& host, ViewKey profile,
                                std::shared_ptr<const RequestPolicy> requests);
// The compiled hide rules the profile's documents take their hide sheet from (none: nothing is hidden).
void set_profile_hide_rules(RequestBlockingHost& host, ViewKey profile,
                            std::shared_ptr<const core::blocker::CompiledCosmetics> hide_rules);
// The profile's site settings from now on, for its views too: each view's pause is recomputed.
void set_profile_site_settings(RequestBlockingHost& host, ViewKey profile, SharedSiteSettings settings);
// Registers the profile's sink and hands it what was held.
void register_blocked_count_sink(RequestBlockingHost& host, ViewKey profile, BlockedCountSink sink);
// Hands the held counts to the sink (with `reset`: drops them).
void hand_over_blocked_counts(RequestBlockingHost& host, ViewKey profile, bool reset);
// The view's blocked requests so far; 0 for a view the blocker does not know.
std::uint64_t view_blocked_requests(const RequestBlockingHost& host, ViewKey view);

// The style sheet a document of the profile at `url` gets: the person's sheet for its site and the compiled hide
// sheet for the URL (neither where blocking is paused on the site), followed by the host's style set for the URL's
// host.
std::string site_style_sheet(const RequestBlockingHost& blocking, const SiteStyleTable* styles, ViewKey profile,
                             std::string_view url);
// The script that puts `sheet` into the document's style element (made at the first sheet, emptied by an empty one).
std::string site_style_script(std::string_view sheet);
// Gives the view's committed document its site's sheet (`site_style_sheet` over the profile's site style table in
// `styles`); nothing for a view the blocker does not know. A new document without a sheet needs no script (it has
// no style element yet); a document whose settings changed gets even an empty sheet, which empties its element.
// A view with a helper world in `styles` is left alone: its page helper applies the same sheets.
void apply_view_site_styles(RequestBlockingHost& blocking, const ContentStyleHost& styles, ViewKey view,
                            std::string_view url, bool new_document);

}  // namespace nomvel::engine
