#pragma once
// The https upgrade of plain http navigations: a view created for an http address of a public dotted host loads
// the https form instead; when that page fails the tab falls back to the http address, and that host is not
// upgraded again in the same profile for the rest of the run.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::url {
class Url;
}  // namespace nomvel::url

namespace nomvel::app {

struct ShellState;
class ShellViewHooks;

struct HttpsUpgradeState {
  HttpsUpgradeState();
  HttpsUpgradeState(const HttpsUpgradeState&) = delete;
  HttpsUpgradeState& operator=(const HttpsUpgradeState&) = delete;
  ~HttpsUpgradeState();

  // The requested http address of a navigation loading as https.
  std::map<core::ids::ItemId, std::string> upgrades;
  // The requested address while the fallback to it runs.
  std::map<core::ids::ItemId, std::string> fallbacks;
  // (profile, host) pairs whose https form failed, and the order they were added in: a page decides how many http
  // hosts fail, so the oldest goes once the set is full (that host is tried over https once more, and falls back).
  std::set<std::pair<core::ids::ProfileId, std::string>> unavailable;
  std::deque<std::pair<core::ids::ProfileId, std::string>> unavailable_order;
};

inline constexpr std::size_t kMaxHttpsUnavailableHosts = 4096;

// The address to load instead of `url` for the item's new view, or none.
std::optional<std::string> https_upgrade_for_view(ShellState& state, core::ids::ItemId item, const url::Url& url);
// The page of the item failed: nothing was upgraded, the fallback to http is running, or the http address for the
// failure handler to show.
HttpsUpgradeAnswer https_upgrade_failed(ShellState& state, ShellViewHooks& views, core::ids::ItemId item);
// Every committed address but "about:blank" and the https form being tried ends the item's upgrade and fallback.
void forget_https_upgrade(ShellState& state, core::ids::ItemId item, const url::Url& url);
// The url is the https form the item is trying, not yet loaded: a failure of it falls back to http.
bool https_upgrade_trying(const ShellState& state, core::ids::ItemId item, const url::Url& url);
// The item's page finished loading: once that is the https form, a later failure is the page's own.
void https_upgrade_loaded(ShellState& state, core::ids::ItemId item);
// The http address whose fallback was running for the item, taken out of the records.
std::optional<std::string> take_https_fallback(ShellState& state, core::ids::ItemId item);
// The host, with ":" and the port when the address names one; the whole address when it has no host.
std::string site_label_of_url(const url::Url& url);

}  // namespace nomvel::app
