#include "nomvel/engine/site_cookie_probe.hpp"

#include <set>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/event_relays.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::engine {

namespace site_cookie_probe {

// "https://" + host + "/" when the host is a bare, already canonical host name: the parser would lower-case it, drop
// a port or a user part, so a host that reads back differently is not one.
std::optional<std::string> bare_host_url(std::string_view host) {
  std::string text = "https://" + std::string(host) + "/";
  const auto parsed = url::parse(text);
  if (!parsed || parsed->host() != host || !parsed->username().empty() || !parsed->password().empty())
    return std::nullopt;
  return text;
}

enum class SiteAnswer : std::uint8_t { Present, Absent, Failed };

SiteAnswer site_answer_of(std::uint8_t presence) {
  if (presence == kCookiesPresent) return SiteAnswer::Present;
  return presence == kCookiesAbsent ? SiteAnswer::Absent : SiteAnswer::Failed;
}

// The Work site contexts of the host's registrable domain that match a seed variant and still live, each key once.
SiteAnswer ask_work_site_contexts(platform::UiLoop& loop, SiteCookieProbeProfile& profile, std::string_view host,
                                  const std::string& url, platform::Clock::time_point deadline,
                                  std::uint32_t& budget) {
  const auto registrable = core::registrable_domain_of_url(url);
  if (!registrable) return SiteAnswer::Absent;
  std::set<WorkSiteKey> variants;
  for (auto& [scheme, port] : profile.seed_schemes_and_ports()) variants.insert({scheme, port, *registrable});
  std::set<WorkSiteKey> asked;
  for (const WorkSiteContextEntry& entry : profile.work_site_contexts(*registrable)) {
    if (!entry.live || entry.key.registrable_domain != *registrable || !variants.contains(entry.key) ||
        !asked.insert(entry.key).second)
      continue;
    std::string variant_url =
        entry.key.scheme + "://" + std::string(host) + ":" + std::to_string(entry.key.port) + "/";
    const std::uint8_t presence =
        entry.manager ? cookies_present_with_wait(loop, *entry.manager, std::move(variant_url), deadline)
                      : probe_cookies_in_new_context(loop, profile, entry.key, std::move(variant_url), deadline, budget);
    const SiteAnswer answer = site_answer_of(presence);
    if (answer != SiteAnswer::Absent) return answer;
  }
  return SiteAnswer::Absent;
}

}  // namespace site_cookie_probe

namespace scp = site_cookie_probe;

std::uint8_t probe_cookies_in_new_context(platform::UiLoop& loop, SiteCookieProbeProfile& profile,
                                          const std::optional<WorkSiteKey>& site, std::string url,
                                          platform::Clock::time_point deadline, std::uint32_t& budget) {
  if (budget == 0 || loop.clock().now() >= deadline) return kCookiesUnknown;
  --budget;
  std::optional<TemporaryCookieContext> context = profile.build_temporary_context(site);
  if (!context || !context->manager) return kCookiesUnknown;
  const std::uint8_t presence = cookies_present_with_wait(loop, *context->manager, std::move(url), deadline);
  context.reset();  // released before anything else runs
  return presence;
}

std::optional<std::vector<bool>> probe_site_cookies(platform::UiLoop& loop, SiteCookieProbeProfile* profile,
                                                    const std::vector<std::string>& hosts) {
  if (hosts.empty()) return std::vector<bool>{};
  if (hosts.size() > kMaxProbedSites || profile == nullptr || !profile->admits_probe()) return std::nullopt;
  const platform::Clock::time_point deadline = loop.clock().now() + kSiteCookieProbeDeadline;
  std::uint32_t budget = kSiteCookieProbeContextBudget;
  std::vector<bool> answers;
  answers.reserve(hosts.size());
  for (const std::string& host : hosts) {
    if (loop.clock().now() >= deadline) return std::nullopt;
    const auto url = scp::bare_host_url(host);
    if (!url) return std::nullopt;
    const auto manager = profile->open_view_cookie_manager();
    scp::SiteAnswer answer = scp::site_answer_of(
        manager ? cookies_present_with_wait(loop, *manager, *url, deadline)
                : probe_cookies_in_new_context(loop, *profile, std::nullopt, *url, deadline, budget));
    if (answer == scp::SiteAnswer::Absent)
      answer = scp::ask_work_site_contexts(loop, *profile, host, *url, deadline, budget);
    if (answer == scp::SiteAnswer::Failed) return std::nullopt;
    answers.push_back(answer == scp::SiteAnswer::Present);
    if (loop.clock().now() >= deadline) return std::nullopt;
  }
  return answers;
}

void probe_site_cookies_task(platform::UiLoop& loop, SiteCookieProbeProfile* profile, SiteCookieProbeRequest request) {
  auto answers = probe_site_cookies(loop, profile, request.hosts);
  if (answers) static_cast<void>(request.reply.send(std::move(*answers)));
  // Otherwise the sending end is dropped here: the caller's receive fails as closed.
}

bool HostSiteCookieProbeProfile::admits_probe() {
  ViewConstructionTables& tables = host_.view_construction();
  const auto record = tables.persistence.find(profile_);
  if (record == tables.persistence.end() || tables.native_admission_closed || tables.torn_down ||
      tables.releasing.contains(profile_) || tables.tombstoned.contains(profile_)) {
    return false;
  }
  platform::FileSystem& fs = construction_file_system(tables);
  const std::string& root = record->second ? tables.private_data_root : tables.persistent_data_root;
  return check_profile_data_path(fs, root, profile_).has_value();
}

std::shared_ptr<platform::webview2::CookieManager> HostSiteCookieProbeProfile::open_view_cookie_manager() {
  const ViewTaskHost& tabs = host_.view_tasks();
  for (const auto& [view, profile] : tabs.view_profiles) {
    if (profile != profile_) continue;
    const auto entry = tabs.views.find(view);
    if (entry == tabs.views.end() || !entry->second.native.web_view) continue;
    if (auto manager = cookie_manager_of(*entry->second.native.web_view)) return manager;
  }
  return nullptr;
}

// The profile's own store is reached through the host's warm spare, built for the profile when needed and lent for
// the one question: the lease ends with the context. No Work site context exists to build one for.
std::optional<TemporaryCookieContext> HostSiteCookieProbeProfile::build_temporary_context(
    const std::optional<WorkSiteKey>& site) {
  if (site || profile_is_blocked(host_.view_construction(), profile_)) return std::nullopt;
  auto access = HostSpareViews(host_).prepare_spare_view(profile_);
  const auto& spare = host_.view_tasks().spare;
  if (!access || !spare || spare->profile.profile != profile_ || !spare->view.native.web_view) return std::nullopt;
  auto manager = cookie_manager_of(*spare->view.native.web_view);
  if (!manager) return std::nullopt;
  return TemporaryCookieContext{std::move(manager), std::make_shared<SpareProfileAccess>(std::move(*access))};
}

bool post_site_cookie_probe(ViewKey profile, SiteCookieProbeRequest request) {
  return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                             [profile, request = std::move(request)](EngineHost& host) mutable {
                               platform::win32::WindowSystem* windows = webview_host::host_windows();
                               if (windows == nullptr) return;  // no loop to wait on: dropped unanswered
                               HostSiteCookieProbeProfile probed(host, profile);
                               probe_site_cookies_task(windows->loop(), &probed, std::move(request));
                             });
}

}  // namespace nomvel::engine
