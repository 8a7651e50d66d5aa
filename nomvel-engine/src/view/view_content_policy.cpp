/*
 * Decides whether a view's requests are blocked and whether content blocking is paused for the
 * page it shows. A policy ties together the site settings, the request rules and the view's page
 * URL. Setting a new page URL recomputes the shared pause flag and tells the listeners when it
 * flips. Classification reads the same page URL as the source of subresource requests, so the URL
 * has to be set before those requests are judged.
 */
#include "nomvel/engine/view_content_policy.hpp"

#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

// The pause of the URL's site in the map: false without a site key or an entry.
bool site_paused_in(const core::blocker::PersonalSitePolicy& settings, std::string_view url) {
  const auto site = core::blocker::parse_http_url_text(url);
  if (!site) return false;
  const auto entry = settings.sites.find(*site);
  return entry != settings.sites.end() && entry->second.paused;
}

bool checkable(std::string_view url) { return !url.empty() && url.size() <= kMaxCheckedUrlBytes; }

}  // namespace

SharedViewContentPolicy new_view_content_policy(SharedSiteSettings site_settings,
                                                std::shared_ptr<const RequestPolicy> requests, std::string page_url) {
  auto policy = std::make_shared<ViewContentPolicy>();
  policy->site_settings = std::move(site_settings);
  policy->requests = std::move(requests);
  policy->page_url = std::move(page_url);
  static_cast<void>(refresh_content_pause(*policy));
  return policy;
}

void set_view_page_url(ViewContentPolicy& policy, std::string url) {
  policy.page_url = std::move(url);
  static_cast<void>(refresh_content_pause(policy));
}

bool refresh_content_pause(ViewContentPolicy& policy) {
  // Without the map nothing says blocking applies here: the view stays paused.
  const bool paused = !policy.site_settings || site_paused_in(*policy.site_settings, policy.page_url);
  // The exchange stores the new value and yields the old one, so listeners run on a change only:
  // two refreshes in a row that both find the site paused notify at most once.
  if (policy.paused->exchange(paused) != paused) {
    for (const auto& listener : policy.listeners) {
      if (listener) listener(paused);
    }
  }
  return paused;
}

// Unlike the refresh, a policy without a settings map answers false here, so request checks go on
// to the engines.
bool site_content_paused(const ViewContentPolicy& policy, std::string_view url) {
  return policy.site_settings && site_paused_in(*policy.site_settings, url);
}

std::uint8_t classify_content_request(const ViewContentPolicy& policy, std::string_view url, bool subresource,
                                      std::uint8_t type, std::string_view method) {
  if (!policy.requests) return kRequestAllowed;
  const RequestPolicy& requests = *policy.requests;
  if (const auto parsed = url::parse(url); parsed && parsed->has_host()) {
    // The exemption goes by the host of the requested URL, not of the page, and the lookup key is
    // lowered to ASCII lower case first.
    if (requests.exempt_hosts.contains(core::utf8::ascii_lower(parsed->host()))) return kRequestAllowed;
  }
  if (!requests.first && !requests.second) return kRequestAllowed;
  // A document request is its own source, so the pause of the site being opened counts, not that
  // of the page being left.
  const std::string_view source = subresource ? std::string_view(policy.page_url) : url;
  if (!checkable(source) || !checkable(url) || site_content_paused(policy, source)) return kRequestAllowed;
  const BlockerRequest request{url, source, method, subresource, subresource ? type : kDocumentRequestType};
  // The first engine wins: the second is asked only when the first lets the request through, and
  // the code returned tells which one blocked.
  if (requests.first && requests.first->blocks(request)) return kBlockedByFirstEngine;
  if (requests.second && requests.second->blocks(request)) return kBlockedBySecondEngine;
  return kRequestAllowed;
}

InitialViewUrl initial_view_url(SharedSiteSettings site_settings, std::shared_ptr<const RequestPolicy> requests,
                                std::string requested_url) {
  const auto policy = new_view_content_policy(std::move(site_settings), std::move(requests), requested_url);
  // The policy holds its own copy of the URL, so the string is still intact here and can be moved
  // into the result below.
  const std::uint8_t decision = classify_content_request(*policy, requested_url, false);
  if (decision != kRequestAllowed) return {std::string(kBlockedViewStartUrl), decision};
  return {std::move(requested_url), decision};
}

}  // namespace nomvel::engine
