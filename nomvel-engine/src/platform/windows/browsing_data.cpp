#include "nomvel/engine/browsing_data.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/profile_admission.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace browsing_data {

namespace wv = platform::webview2;
using Failure = BrowsingDataFailure;

BrowsingDataOutcome failed(Failure failure) {
  BrowsingDataOutcome outcome;
  outcome.failure = failure;
  return outcome;
}
BrowsingDataOutcome done(bool partly = false, bool range_ignored = false) {
  BrowsingDataOutcome outcome;
  outcome.partly = partly;
  outcome.range_ignored = range_ignored;
  return outcome;
}

void answer(SharedBrowsingDataReply& reply, BrowsingDataOutcome outcome) {
  core::complete_browsing_data(std::move(reply), std::move(outcome));
}

// The environment a call runs in: the view's web view, and the in-use marker it holds while it runs through the
// hidden view.
using Environment = ProfileViewLease;

// Step 2, answering the reply when no view serves the profile.
std::optional<Environment> find_environment(ViewTaskHost& host, std::optional<BrowsingDataView>& slot,
                                            const BrowsingDataRequest& request, SharedBrowsingDataReply& reply) {
  auto environment = lend_profile_view(host, slot, request.profile, request.storage);
  if (!environment) answer(reply, failed(Failure::Unavailable));
  return environment;
}

// The profile and the environment stay held until the completion.
void run_clear(std::shared_ptr<wv::Profile> owner, wv::Profile2& profile, const ClearDataCall& call, double now,
               Environment environment, SharedBrowsingDataReply reply) {
  const auto kinds = static_cast<wv::BrowsingDataKinds>(browsing_data_mask(call));
  auto completed = [reply, owner = std::move(owner), environment = std::move(environment)](
                       wv::Hr hr, wv::ClearBrowsingDataOutcome outcome) mutable {
    if (hr.failed()) return answer(reply, failed(Failure::CallFailed));
    answer(reply, done(false, outcome.range_ignored));
  };
  const wv::Hr hr = call.since ? profile.ClearBrowsingDataInTimeRange(kinds, *call.since, now + kClearRangeReachSeconds,
                                                                      std::move(completed))
                               : profile.ClearBrowsingData(kinds, std::move(completed));
  if (hr.failed()) answer(reply, failed(Failure::CallFailed));
}

void list_sites(wv::Hr hr, const std::vector<wv::Cookie>& cookies, SharedBrowsingDataReply& reply) {
  if (hr.failed()) return answer(reply, failed(Failure::CallFailed));
  CookieHosts collected = collect_cookie_hosts(cookies);
  BrowsingDataOutcome outcome;
  outcome.sites = std::move(collected.hosts);
  outcome.sites_partial = collected.partial;
  answer(reply, std::move(outcome));
}

// One forget: its cookies deleted, then the origins under its domain cleared one after another; the answer says
// whether anything may remain.
void forget_site(std::shared_ptr<wv::WebView> web_view, wv::CookieManager& manager, const ForgetSiteCall& call,
                 wv::Hr hr, const std::vector<wv::Cookie>& cookies, SharedBrowsingDataReply& reply) {
  if (hr.failed()) return answer(reply, failed(Failure::CallFailed));
  SiteErasureLists lists = erase_site_cookies(
      call, cookies, [&manager](const wv::Cookie& cookie) { return !manager.DeleteCookie(cookie).failed(); });
  clear_origin_data(std::move(web_view), std::move(lists.origins),
                    [reply = std::move(reply), overflow = lists.overflow](bool any_failed) mutable {
                      answer(reply, done(overflow || any_failed));
                    });
}

void run_cookie_call(Environment environment, BrowsingDataCall call, SharedBrowsingDataReply reply) {
  std::shared_ptr<wv::CookieManager> manager = cookie_manager_of(*environment.web_view);
  if (!manager) return answer(reply, failed(Failure::Unavailable));
  // The completion holds the environment and the call; the reply is taken back when the call cannot start.
  auto shared_reply = std::make_shared<SharedBrowsingDataReply>(reply);
  reply.reset();
  const wv::Hr hr = manager->GetCookies(
      "", [environment, manager, call = std::move(call), shared_reply](wv::Hr result,
                                                                          std::vector<wv::Cookie> cookies) mutable {
        SharedBrowsingDataReply mine = std::move(*shared_reply);
        if (const auto* forget = std::get_if<ForgetSiteCall>(&call)) {
          forget_site(environment.web_view, *manager, *forget, result, cookies, mine);
        } else {
          list_sites(result, cookies, mine);
        }
      });
  if (hr.failed()) answer(*shared_reply, failed(Failure::Unavailable));
}

}  // namespace browsing_data

namespace browsing_data {

// An IPv6 host goes into an origin in brackets, once.
std::string origin_host_text(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace browsing_data

SiteErasureLists erase_site_cookies(const ForgetSiteCall& call, const std::vector<platform::webview2::Cookie>& cookies,
                                    const CookieDeletion& delete_cookie) {
  SiteErasureLists lists;
  lists.overflow = cookies.size() > kMaxReadCookies;
  const std::size_t read = std::min(cookies.size(), kMaxReadCookies);
  for (std::size_t i = 0; i < read; ++i) {
    const platform::webview2::Cookie& cookie = cookies[i];
    const std::string domain = cookie_domain(cookie.domain);
    if (domain.empty()) {
      lists.overflow = true;  // a cookie whose domain cannot be read may belong to the site
      continue;
    }
    if (!core::host_within_domain(domain, call.domain)) continue;
    if (!delete_cookie(cookie)) lists.overflow = true;
    if (std::ranges::find(lists.cookie_domains, domain) == lists.cookie_domains.end()) {
      lists.cookie_domains.push_back(domain);
    }
  }
  const auto add = [&lists](std::string origin) {
    if (std::ranges::find(lists.origins, origin) != lists.origins.end()) return;
    if (lists.origins.size() == kMaxForgottenOrigins) {
      lists.overflow = true;
      return;
    }
    lists.origins.push_back(std::move(origin));
  };
  for (const std::string& visited : call.origins) {
    const auto host = core::origin_host_of_url_text(visited);
    if (host && core::host_within_domain(*host, call.domain)) add(visited);
  }
  const auto add_host = [&add](std::string_view host) {
    const std::string text = browsing_data::origin_host_text(host);
    add("https://" + text);
    add("http://" + text);
  };
  add_host(call.domain);
  for (const std::string& domain : lists.cookie_domains) add_host(domain);
  return lists;
}

std::string cookie_domain(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  return core::utf8::ascii_lower(domain);
}

std::optional<std::string> cookie_host_of_domain(std::string_view domain) {
  domain = core::utf8::trim_white_space(domain);
  while (domain.starts_with('.')) domain.remove_prefix(1);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  std::string host = core::utf8::ascii_lower(domain);
  if (!core::is_valid_host_text(host)) return std::nullopt;
  return host;
}

CookieHosts collect_cookie_hosts(const std::vector<platform::webview2::Cookie>& cookies) {
  CookieHosts collected;
  collected.partial = cookies.size() > kMaxReadCookies;
  std::set<std::string, std::less<>> hosts;
  const std::size_t read = std::min(cookies.size(), kMaxReadCookies);
  for (std::size_t i = 0; i < read; ++i) {
    if (auto host = cookie_host_of_domain(cookies[i].domain)) hosts.insert(std::move(*host));
  }
  collected.partial = collected.partial || hosts.size() > kMaxListedSiteHosts;
  for (auto it = hosts.begin(); it != hosts.end() && collected.hosts.size() < kMaxListedSiteHosts; ++it) {
    collected.hosts.push_back(*it);
  }
  return collected;
}

void clear_origin_data(std::shared_ptr<platform::webview2::WebView> web_view, std::vector<std::string> origins,
                       OriginsClearedFn done, bool any_failed) {
  if (origins.empty() || !web_view) {
    done(any_failed || !origins.empty());
    return;
  }
  const std::string origin = std::move(origins.back());
  origins.pop_back();
  const nlohmann::json params = {{"origin", origin}, {"storageTypes", kClearedOriginStorageTypes}};
  // The completion carries the rest of the chain; a call that cannot start counts as a failed origin and the chain
  // goes on. The cell keeps the continuation reachable for that case, since a refused call drops its completion.
  struct Chain {
    std::shared_ptr<platform::webview2::WebView> web_view;
    std::vector<std::string> origins;
    OriginsClearedFn done;
    bool any_failed;
  };
  auto chain = std::make_shared<std::optional<Chain>>(Chain{web_view, std::move(origins), std::move(done), any_failed});
  const auto origin_cleared = [chain](platform::webview2::Hr result) {
    if (!chain->has_value()) return;
    Chain rest = std::move(**chain);
    chain->reset();
    clear_origin_data(std::move(rest.web_view), std::move(rest.origins), std::move(rest.done),
                      rest.any_failed || result.failed());
  };
  const platform::webview2::Hr started = web_view->CallDevToolsProtocolMethod(
      "Storage.clearDataForOrigin", params.dump(),
      [origin_cleared](platform::webview2::Hr result, const std::string&) { origin_cleared(result); });
  if (started.failed()) origin_cleared(started);
}

SharedBrowsingDataReply arm_browsing_data_reply(BrowsingDataReply::Callback callback) {
  return BrowsingDataReply::arm(std::move(callback), browsing_data::failed(BrowsingDataFailure::Unavailable));
}

std::uint32_t browsing_data_mask(const ClearDataCall& call) {
  return (call.history ? kHistoryDataKinds : 0u) | (call.cookies ? kSiteDataKinds : 0u) |
         (call.cache ? kCacheDataKinds : 0u);
}

// A tab view of the profile, else the hidden view when it serves the profile, else a hidden view built anew while the
// slot is free.
std::optional<ProfileViewLease> lend_profile_view(ViewTaskHost& host, std::optional<BrowsingDataView>& slot,
                                                  ViewKey profile, ProfileStorageKind storage) {
  for (const auto& [key, view] : host.views) {
    if (view.native.profile == profile && view.native.web_view) return ProfileViewLease{view.native.web_view, {}};
  }
  if (slot && slot->profile == profile && slot->view.web_view) {
    return ProfileViewLease{slot->view.web_view, slot->in_use};
  }
  // Another profile's clear still running through the view keeps it.
  if (slot && slot->uses() > 0) return std::nullopt;
  if (host.services == nullptr || !host.services->native_profile_of(profile)) return std::nullopt;
  slot.reset();
  ViewConstructionRequest construction;
  construction.view = key_of(core::new_ulid());
  construction.profile = profile;
  construction.storage = storage;
  construction.initial_url = std::string(kBlankPageUrl);
  construction.mode = ConstructionMode::Spare;
  // The view serves clears, never a tab: it is counted among the live views, leaving the spare account to the spare.
  construction.account = ReservationClass::Tab;
  construction.target_admits = [](std::string_view url) { return url == kBlankPageUrl; };
  auto built = host.services->build_view(std::move(construction));
  if (!built) return std::nullopt;
  if (!built->web_view) {
    // Dropping the record retires what construction registered on it and gives its account back.
    const ConstructedView dropped = std::move(*built);
    return std::nullopt;
  }
  BrowsingDataView& made = slot.emplace();
  made.profile = profile;
  made.view = std::move(*built);
  return ProfileViewLease{made.view.web_view, made.in_use};
}

void run_browsing_data_task(ViewTaskHost& host, std::optional<BrowsingDataView>& slot, BrowsingDataRequest request) {
  namespace bd = browsing_data;
  SharedBrowsingDataReply reply = std::move(request.reply);
  // 1: the profile's persistence kind and the blocked profiles.
  if (host.tables == nullptr) return bd::answer(reply, bd::failed(BrowsingDataFailure::Unavailable));
  if (!request.storage.is_private() && profile_is_blocked(*host.tables, request.profile)) {
    return bd::answer(reply, bd::failed(BrowsingDataFailure::Unavailable));
  }
  if (!admit_profile_for_view(request.storage, request.profile, *host.tables, {})) {
    return bd::answer(reply, bd::failed(BrowsingDataFailure::RefusedForProfile));
  }
  // Nothing to clear needs no environment at all.
  const auto* clear = std::get_if<ClearDataCall>(&request.call);
  if (clear != nullptr && browsing_data_mask(*clear) == 0) return bd::answer(reply, bd::done());
  // 2 and 3: the environment and its profile.
  auto environment = bd::find_environment(host, slot, request, reply);
  if (!environment) return;
  if (clear == nullptr) return bd::run_cookie_call(std::move(*environment), std::move(request.call), std::move(reply));
  auto thirteenth = environment->web_view->as_WebView_13();
  if (!thirteenth || *thirteenth == nullptr) return bd::answer(reply, bd::failed(BrowsingDataFailure::Unavailable));
  auto profile = (*thirteenth)->get_Profile();
  if (!profile || *profile == nullptr) return bd::answer(reply, bd::failed(BrowsingDataFailure::Unavailable));
  auto second = (*profile)->as_Profile2();
  if (!second || *second == nullptr) return bd::answer(reply, bd::failed(BrowsingDataFailure::Unavailable));
  // 4: the wall clock with its fraction of a second.
  platform::Clock& clock = host.clock != nullptr ? *host.clock : platform::real_clock();
  const double now = std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
  bd::run_clear(*profile, **second, *clear, now, std::move(*environment), std::move(reply));
}

}  // namespace nomvel::engine
