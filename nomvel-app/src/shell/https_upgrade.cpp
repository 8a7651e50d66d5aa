/*
 * Tries the https form of an address first and goes back to the requested one when that fails.
 * Starting a load stores the requested address for the tab; a successful load drops it, and a
 * failure turns it into a fallback that can be taken once. Hosts whose https form failed are
 * remembered per profile, up to a maximum, and are not upgraded again while they are on that list.
 */
#include "nomvel/app/shell/https_upgrade.hpp"

#include <string_view>
#include <vector>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;

HttpsUpgradeState::HttpsUpgradeState() = default;
HttpsUpgradeState::~HttpsUpgradeState() = default;

namespace {

bool is_https_form_of(std::string_view requested, const url::Url& url) {
  const auto parsed = url::parse(requested);
  const auto https = parsed ? core::upgrade_to_https_url(*parsed) : std::nullopt;
  return https && https->href() == url.href();
}

}  // namespace

std::optional<std::string> https_upgrade_for_view(ShellState& state, ItemId item, const url::Url& url) {
  auto& records = state.https_upgrades;
  // A new load ends whatever was noted for the tab's previous one, even when no upgrade follows.
  records.upgrades.erase(item);
  records.fallbacks.erase(item);
  if (state.ports.engine && state.ports.engine->engine_upgrades_https()) return std::nullopt;
  const auto https = core::upgrade_to_https_url(url);
  if (!https) return std::nullopt;
  const auto profile = item_profile(state.tables, item);
  // The key is profile and host without the port, so a failure on one port also stops upgrades on
  // the host's other ports.
  if (!profile || !url.has_host() || records.unavailable.contains({*profile, std::string(url.host())})) {
    return std::nullopt;
  }
  // The requested address is stored, not its https form, because this is what a failure has to
  // reopen.
  records.upgrades.insert_or_assign(item, std::string(url.href()));
  return std::string(https->href());
}

HttpsUpgradeAnswer https_upgrade_failed(ShellState& state, ShellViewHooks& views, ItemId item) {
  auto& records = state.https_upgrades;
  records.fallbacks.erase(item);
  // The record is taken out here, so a second failure told for the same load finds none and gets
  // the default answer.
  const auto upgrade = records.upgrades.extract(item);
  if (!upgrade) return {};
  const std::string requested = std::move(upgrade.mapped());
  const auto parsed = url::parse(requested);
  if (const auto profile = item_profile(state.tables, item); profile && parsed && parsed->has_host()) {
    // The host is noted before the requested address is loaded again, so an upgrade asked for
    // during that load is declined. Only a new pair joins the order list, which keeps list and set
    // in step; past the maximum the oldest pair leaves both.
    if (records.unavailable.emplace(*profile, std::string(parsed->host())).second) {
      records.unavailable_order.emplace_back(*profile, std::string(parsed->host()));
      if (records.unavailable_order.size() > kMaxHttpsUnavailableHosts) {
        records.unavailable.erase(records.unavailable_order.front());
        records.unavailable_order.pop_front();
      }
    }
  }
  if (const auto load = core::items_navigate_tab(state.tables.items, item, requested)) {
    if (const auto* create = std::get_if<core::CreateViewRequest>(&*load)) {
      static_cast<void>(views.commit_shell_changes(state, {*create}));
    } else {
      static_cast<void>(views.commit_navigation(state, std::get<core::NavigateRequest>(*load)));
    }
  }
  // Looked up after the commits, since they decide whether the view is open. With an open view the
  // fallback is already loading; otherwise the caller gets the address to use itself.
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab != nullptr && tab->view_open) {
    records.fallbacks.insert_or_assign(item, requested);
    return {HttpsUpgradeAnswer::Kind::FallbackRunning, std::nullopt};
  }
  return {HttpsUpgradeAnswer::Kind::Repoint, requested};
}

void forget_https_upgrade(ShellState& state, ItemId item, const url::Url& url) {
  if (url.href() == kAboutBlank) return;
  // The page that tells of the https form's failure commits at that address before the failure is told: the
  // upgrade stays for the failure to find, until the https page has loaded.
  if (https_upgrade_trying(state, item, url)) return;
  state.https_upgrades.fallbacks.erase(item);
  state.https_upgrades.upgrades.erase(item);
}

bool https_upgrade_trying(const ShellState& state, ItemId item, const url::Url& url) {
  const auto upgrade = state.https_upgrades.upgrades.find(item);
  return upgrade != state.https_upgrades.upgrades.end() && is_https_form_of(upgrade->second, url);
}

// The record goes only if the tab's address is the https form of the requested one; a load of some
// other page leaves it.
void https_upgrade_loaded(ShellState& state, ItemId item) {
  auto& upgrades = state.https_upgrades.upgrades;
  const auto upgrade = upgrades.find(item);
  if (upgrade == upgrades.end()) return;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab != nullptr && tab->url && is_https_form_of(upgrade->second, *tab->url)) upgrades.erase(upgrade);
}

std::optional<std::string> take_https_fallback(ShellState& state, ItemId item) {
  auto entry = state.https_upgrades.fallbacks.extract(item);
  if (!entry) return std::nullopt;
  return std::move(entry.mapped());
}

// Gives "example.com:8080" when the address carries a port, and the full address when it has no
// host, as with about:blank.
std::string site_label_of_url(const url::Url& url) {
  if (!url.has_host()) return std::string(url.href());
  std::string label(url.host());
  if (const auto port = url.port()) {
    label += ':';
    label += std::to_string(*port);
  }
  return label;
}

}  // namespace nomvel::app
