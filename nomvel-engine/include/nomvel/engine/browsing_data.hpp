#pragma once
// Clearing a profile's browsing data, listing the sites that hold its cookies, and forgetting one site, on the UI
// thread. The task finds a WebView2 environment of the profile: one of its tab views, or else the host's one hidden
// browsing-data view, built at "about:blank" for the profile when needed and reused while it serves it. Every path
// answers the request's reply cell exactly once; a cell let go unanswered answers "unavailable".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/browsing_data.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
struct Cookie;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

struct ViewTaskHost;

// The browser's data kinds per flag: history (browsing history), cookies and site data (file systems, IndexedDB,
// local storage, Web SQL, cache storage, cookies, service workers), and the disk cache.
inline constexpr std::uint32_t kHistoryDataKinds = 4'096;
inline constexpr std::uint32_t kSiteDataKinds = 32'863;
inline constexpr std::uint32_t kCacheDataKinds = 256;
// A clear from a start time reaches a day past now, so that data written in the next hours goes as well.
inline constexpr double kClearRangeReachSeconds = 86'400;
// What the cookie passes read and answer at most.
inline constexpr std::size_t kMaxReadCookies = 50'000;
inline constexpr std::size_t kMaxListedSiteHosts = 4'096;
inline constexpr std::size_t kMaxForgottenOrigins = 128;

// Why a request was not carried out.
enum class BrowsingDataFailure : std::uint8_t {
  Unavailable = 0,        // no environment or profile interface could be had
  RefusedForProfile = 1,  // the profile's persistence kind (private, or not the one it was registered with)
  CallFailed = 2,         // the browser refused or failed the call
};

struct ClearDataCall {
  bool history = false;
  bool cookies = false;  // cookies and site data
  bool cache = false;
  std::optional<double> since;  // seconds since 1970; none for all time
};
struct ListSitesCall {};
// The site's domain and the origins under it that the profile visited.
struct ForgetSiteCall {
  std::string domain;
  std::vector<std::string> origins;
};
using BrowsingDataCall = std::variant<ClearDataCall, ListSitesCall, ForgetSiteCall>;

// The answer: done (partly, for a forget that could not be sure of everything), or a failure; a list of sites for
// list sites. `range_ignored`: the browser cleared the kinds whole instead of from the start time.
struct BrowsingDataOutcome {
  std::optional<BrowsingDataFailure> failure;
  bool partly = false;
  bool range_ignored = false;
  std::vector<std::string> sites;
  bool sites_partial = false;
};
using BrowsingDataReply = core::BrowsingDataCompletion<BrowsingDataOutcome>;
using SharedBrowsingDataReply = std::shared_ptr<BrowsingDataReply>;
// A reply cell over the callback; one let go unanswered answers `Unavailable`.
SharedBrowsingDataReply arm_browsing_data_reply(BrowsingDataReply::Callback callback);

// What the browsing-data operation carries to the task.
struct BrowsingDataRequest {
  ProfileStorageKind storage;
  ViewKey profile;
  BrowsingDataCall call;
  SharedBrowsingDataReply reply;
};

// The host's hidden browsing-data view, the profile it serves, and its in-use marker: every clear running through
// the view holds a copy until its completion.
struct BrowsingDataView {
  ViewKey profile;
  ConstructedView view;
  std::shared_ptr<const bool> in_use = std::make_shared<const bool>(true);
  std::size_t uses() const { return static_cast<std::size_t>(in_use.use_count()) - 1; }
};

// A web view of a profile lent for a profile-wide call, with the hidden view's in-use marker when it is that view.
struct ProfileViewLease {
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::shared_ptr<const bool> use;
};
// One of the profile's tab views, else the hidden view when it serves the profile, else a hidden "about:blank" view
// of the profile built anew while no other profile's call holds the slot; none when there is none to lend.
std::optional<ProfileViewLease> lend_profile_view(ViewTaskHost& host, std::optional<BrowsingDataView>& slot,
                                                  ViewKey profile, ProfileStorageKind storage);

// The distinct hosts that hold cookies, sorted in byte order: each of the first 50,000 cookies' domain without white
// space and dots at its ends, ASCII-lower-cased, kept when it is a valid host text; the first 4,096 are answered.
// `partial`: cookies or hosts were left out by those bounds.
struct CookieHosts {
  std::vector<std::string> hosts;
  bool partial = false;
};
CookieHosts collect_cookie_hosts(const std::vector<platform::webview2::Cookie>& cookies);
// The host of one cookie domain by that rule; none when it is not a valid host text.
std::optional<std::string> cookie_host_of_domain(std::string_view domain);
// A cookie's domain as a site's erasure compares and clears it: without its leading dots, ASCII-lower-cased, so that
// the origins cleared for it are the ones the browser keeps the storage under. Empty when the cookie names none.
std::string cookie_domain(std::string_view domain);

// What clearing one origin removes: its storage, never its cookies.
inline constexpr std::string_view kClearedOriginStorageTypes =
    "local_storage,indexeddb,cache_storage,service_workers,file_systems,websql";
// Clears the origins strictly one after another, from the end of the list, each with "Storage.clearDataForOrigin";
// a failed origin does not stop the chain. `done` hears once, after the last, whether any origin failed (at once,
// without failure, for an empty list).
using OriginsClearedFn = std::move_only_function<void(bool any_failed)>;
void clear_origin_data(std::shared_ptr<platform::webview2::WebView> web_view, std::vector<std::string> origins,
                       OriginsClearedFn done, bool any_failed = false);

// What one site's erasure clears besides the cookies it deleted: the distinct domains of those cookies (without
// their leading dots) and the origins, at most 128; an origin past that, a cookie whose domain cannot be read (an
// empty one) or whose deletion failed, or more than 50,000 cookies set `overflow`: the erasure is then not complete.
struct SiteErasureLists {
  std::vector<std::string> cookie_domains;
  std::vector<std::string> origins;
  bool overflow = false;
};
// Deletes, through `delete_cookie` (false when the deletion failed), each of the first 50,000 cookies whose domain
// lies within the site's domain; then fills the origins: each visited URL text whose http or https host lies within
// the domain, then "https://" and "http://" of the domain itself and of each cookie domain, an IPv6 host bracketed.
using CookieDeletion = std::function<bool(const platform::webview2::Cookie&)>;
SiteErasureLists erase_site_cookies(const ForgetSiteCall& call, const std::vector<platform::webview2::Cookie>& cookies,
                                    const CookieDeletion& delete_cookie);

// The union of the kinds of the flags that are set.
std::uint32_t browsing_data_mask(const ClearDataCall& call);

// The task body: admits the profile, finds or builds the environment, and starts the browser's call.
void run_browsing_data_task(ViewTaskHost& host, std::optional<BrowsingDataView>& slot, BrowsingDataRequest request);

}  // namespace nomvel::engine
