#pragma once
// Whether a browser profile already holds cookies for each of a list of sites (a sign that the person has been there,
// typically signed in). Asked on the UI thread, which keeps dispatching while it waits for the cookie stores; the
// profile's own store is asked first, then the stores of its Work site contexts on the same registrable domain. The
// answer is one boolean per host, sent once; a probe that cannot answer every host answers nothing at all, and the
// caller's receive then fails because the sending end is dropped.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::platform {
class UiLoop;
}  // namespace nomvel::platform
namespace nomvel::platform::webview2 {
class CookieManager;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

class EngineHost;

inline constexpr std::size_t kMaxProbedSites = 256;
inline constexpr std::chrono::seconds kSiteCookieProbeDeadline{5};
// Temporary contexts one probe may build.
inline constexpr std::uint32_t kSiteCookieProbeContextBudget = 8;

// The key of a Work site context: scheme, port and registrable domain.
struct WorkSiteKey {
  std::string scheme;
  std::uint16_t port = 0;
  std::string registrable_domain;
  friend auto operator<=>(const WorkSiteKey&, const WorkSiteKey&) = default;
};

// A Work site context of the profile as the probe sees it; without a manager of its own it is asked through a
// temporary context.
struct WorkSiteContextEntry {
  WorkSiteKey key;
  bool live = false;
  std::shared_ptr<platform::webview2::CookieManager> manager;
};

// A temporary WebView2 context built for one question: released when this is dropped.
struct TemporaryCookieContext {
  std::shared_ptr<platform::webview2::CookieManager> manager;
  std::shared_ptr<void> context;
};

// What the engine host knows of the probed profile.
class SiteCookieProbeProfile {
 public:
  virtual ~SiteCookieProbeProfile() = default;
  // The host has a record of the profile that is not closing, the profile is not under erasure, its data path passes
  // its check and its Work seed location can be derived.
  virtual bool admits_probe() = 0;
  // The manager of an open view of the profile, when there is one.
  virtual std::shared_ptr<platform::webview2::CookieManager> open_view_cookie_manager() = 0;
  // Builds a temporary context of the profile (no site) or of one of its Work site contexts; none when the profile is
  // blocked or the construction fails.
  virtual std::optional<TemporaryCookieContext> build_temporary_context(const std::optional<WorkSiteKey>& site) = 0;
  // The scheme and port pairs recorded in the profile's Work seed.
  virtual std::vector<std::pair<std::string, std::uint16_t>> seed_schemes_and_ports() = 0;
  // The profile's Work site contexts on a registrable domain.
  virtual std::vector<WorkSiteContextEntry> work_site_contexts(std::string_view registrable_domain) = 0;
};

struct SiteCookieProbeRequest {
  base::ReplySender<std::vector<bool>> reply;
  std::vector<std::string> hosts;
};

// Spends one unit of `budget` and asks a temporary context's store, releasing the context before it answers;
// kCookiesUnknown when the budget is spent, the deadline passed, or no context could be built.
std::uint8_t probe_cookies_in_new_context(platform::UiLoop& loop, SiteCookieProbeProfile& profile,
                                          const std::optional<WorkSiteKey>& site, std::string url,
                                          platform::Clock::time_point deadline, std::uint32_t& budget);

// The probe itself: one boolean per host, or none when it is abandoned.
std::optional<std::vector<bool>> probe_site_cookies(platform::UiLoop& loop, SiteCookieProbeProfile* profile,
                                                    const std::vector<std::string>& hosts);
// The engine host's side of one profile. The probe is admitted while the host holds the profile's record (its
// persistence class) and that record is not closing (native admission closed, the host torn down, the profile being
// released), the profile is not under erasure and its data directory passes its check. The profile's store is the
// cookie manager of one of its open tabs, else of the warm spare lent for the question. The profile has no Work seed
// and no Work site contexts yet.
class HostSiteCookieProbeProfile final : public SiteCookieProbeProfile {
 public:
  HostSiteCookieProbeProfile(EngineHost& host, ViewKey profile) : host_(host), profile_(profile) {}

  bool admits_probe() override;
  std::shared_ptr<platform::webview2::CookieManager> open_view_cookie_manager() override;
  std::optional<TemporaryCookieContext> build_temporary_context(const std::optional<WorkSiteKey>& site) override;
  std::vector<std::pair<std::string, std::uint16_t>> seed_schemes_and_ports() override { return {}; }
  std::vector<WorkSiteContextEntry> work_site_contexts(std::string_view) override { return {}; }

 private:
  EngineHost& host_;
  ViewKey profile_;
};

// Posts the probe of the profile's hosts to the engine host of this thread (an ordinary task, never coalesced with
// another); it runs on the loop of the host's window system. False when the host refused it: the request, and with
// it the sending end, is dropped unanswered.
bool post_site_cookie_probe(ViewKey profile, SiteCookieProbeRequest request);

// The task body: answers the request once, or drops its sending end unanswered. `profile` is null when the host has
// no record of the profile.
void probe_site_cookies_task(platform::UiLoop& loop, SiteCookieProbeProfile* profile, SiteCookieProbeRequest request);

}  // namespace nomvel::engine
