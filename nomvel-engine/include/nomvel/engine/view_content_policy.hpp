#pragma once
// A content view's part of the content blocker's request blocking: its page URL, whether blocking is paused on the
// page's site (a flag other threads read, with listeners told of each change), and the decision for one request,
// which also picks the URL a new view starts at. Everything but reading the pause flag runs on the UI thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"

namespace nomvel::engine {

// Neither URL of a request is handed to a rule engine beyond this many bytes.
inline constexpr std::size_t kMaxCheckedUrlBytes = 32'768;
inline constexpr std::string_view kBlockedViewStartUrl = "about:blank";

// The decisions of `classify_content_request`.
inline constexpr std::uint8_t kBlockedByFirstEngine = 0;
inline constexpr std::uint8_t kBlockedBySecondEngine = 1;
inline constexpr std::uint8_t kRequestAllowed = 2;

// The request type codes the rule engines read (a top-level document is 0).
inline constexpr std::uint8_t kDocumentRequestType = 0;
inline constexpr std::uint8_t kOtherRequestType = 11;

struct BlockerRequest {
  std::string_view url;
  std::string_view source_url;
  std::string_view method;
  bool subresource = false;
  std::uint8_t type = kOtherRequestType;
};

// One of the content blocker's rule engines.
class RequestRuleEngine {
 public:
  virtual ~RequestRuleEngine() = default;
  virtual bool blocks(const BlockerRequest& request) const = 0;
};

// A profile's request policy: the hosts exempt from blocking (lower case), and up to two rule engines.
struct RequestPolicy {
  std::unordered_set<std::string> exempt_hosts;
  std::shared_ptr<const RequestRuleEngine> first;
  std::shared_ptr<const RequestRuleEngine> second;
};

// The profile's site settings: per site (its blocker site key), the pause of blocking and the site's style sheet.
using SharedSiteSettings = std::shared_ptr<const core::blocker::PersonalSitePolicy>;
using PauseListener = std::function<void(bool paused)>;

struct ViewContentPolicy {
  SharedSiteSettings site_settings;  // none: the profile has no site settings map
  std::shared_ptr<const RequestPolicy> requests;
  std::string page_url;
  // Read by other threads; changed only by exchange.
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::vector<PauseListener> listeners;
};
using SharedViewContentPolicy = std::shared_ptr<ViewContentPolicy>;

SharedViewContentPolicy new_view_content_policy(SharedSiteSettings site_settings,
                                                std::shared_ptr<const RequestPolicy> requests, std::string page_url);
// Stores the URL and recomputes the pause flag.
void set_view_page_url(ViewContentPolicy& policy, std::string url);
// Recomputes the pause flag (paused without a site settings map), telling the listeners when it changed.
bool refresh_content_pause(ViewContentPolicy& policy);
// Whether blocking is paused on the URL's site; false without a site settings map.
bool site_content_paused(const ViewContentPolicy& policy, std::string_view url);
// 0 blocked by the first engine, 1 by the second, 2 allowed. A subresource is of the `type` given; anything else is a
// top-level document.
std::uint8_t classify_content_request(const ViewContentPolicy& policy, std::string_view url, bool subresource,
                                      std::uint8_t type = kOtherRequestType, std::string_view method = "GET");

struct InitialViewUrl {
  std::string url;
  std::uint8_t decision = kRequestAllowed;
};
// The URL a new view loads first: the requested one as a document allows it, else "about:blank".
InitialViewUrl initial_view_url(SharedSiteSettings site_settings, std::shared_ptr<const RequestPolicy> requests,
                                std::string requested_url);

}  // namespace nomvel::engine
