#pragma once
// The queue in front of the site-icon prober: when pages are listed whose sites have no cached icon, the profile's
// store is read for them first and what it lacks is fetched by the prober the desktop installs, a few at a time.
// Full queues, busy lanes and private profiles simply drop a request; failed origins wait out a retry interval.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/site_icons.hpp"

namespace nomvel::app {

struct ShellState;

inline constexpr std::size_t kSiteIconRequestTexts = 512;
inline constexpr std::size_t kProbeQueueLimit = 512;
inline constexpr std::size_t kProbesInFlightLimit = 4;
// The most origins whose asking surfaces are remembered at once.
inline constexpr std::size_t kIconWaiterOriginLimit = 2'048;
// How long a failed origin is not asked again.
inline constexpr auto kFaviconRetryInterval = std::chrono::minutes(10);

// The store read result (kind 162) of a site-icon batch: the sub-kind at 16, the batch id at 24, the found icons
// attached at 32.
inline constexpr std::uint8_t kStoreReadResult = 162;
inline constexpr std::uint64_t kSiteIconBatchResult = 3;
struct SiteIconBatch {
  core::ids::ProfileId profile;
  std::vector<StoredPageIcon> icons;  // keyed by origin
};

struct ProbeKey {
  core::ids::ProfileId profile;
  std::string origin;
  friend auto operator<=>(const ProbeKey&, const ProbeKey&) = default;
  friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};

// The largest image the engine may hand over as a page's own icon.
inline constexpr std::size_t kMaxPageFaviconImageBytes = 256 * 1024;

// The site a tab's icon belongs to: the tab's profile, its page's origin and its page key.
struct FaviconSiteContext {
  core::ids::ProfileId profile;
  std::string origin;
  std::string origin_key;  // empty when the page's address is too long to name it: the page has only its site's icon
  friend bool operator==(const FaviconSiteContext&, const FaviconSiteContext&) = default;
};
// The context of the tab's current address; nothing for an address without an http or https origin or a tab without
// a profile.
std::optional<FaviconSiteContext> favicon_site_context(const ShellTables& shell, core::ids::ItemId item);

// What a page-icon probe works from: the page's own icon candidates, or the image the engine read from the page.
using PageProbePayload = std::variant<std::vector<core::IconCandidate>, std::vector<std::uint8_t>>;
struct PageIconProbe {
  std::uint64_t id = 0;
  core::ids::ItemId item;
  FaviconSiteContext context;
  PageProbePayload payload;
};

// The prober's answer to a page-icon probe: the icon addresses it tried and the icon it made of them, if any.
struct PageProbeAnswer {
  std::uint64_t probe = 0;
  std::string page_url;
  std::string final_url;
  std::vector<std::string> candidates;
  std::optional<StoredIcon> icon;
};

// The prober the desktop installs: a site-icon job fetches one origin's icon, a page-icon job one page's; each
// answers as a shell message.
class ProbeSink {
 public:
  virtual ~ProbeSink() = default;
  virtual void probe_site_icon(core::ids::ProfileId profile, std::string origin) = 0;
  virtual void probe_page_icon(const PageIconProbe& probe) = 0;
};

// The switch itself is the start settings' `site_icons_enabled`.
struct FaviconProbes {
  std::deque<ProbeKey> probe_queue;
  std::set<ProbeKey> probes_in_flight;
  std::map<ProbeKey, MonotonicInstant> probe_failures;
  std::map<ProbeKey, std::vector<IconSurface>> icon_waiters;
  std::map<std::uint64_t, std::vector<std::string>> store_batches;
  std::uint64_t batch_counter = 0;
  std::shared_ptr<ProbeSink> probe_sink;
  std::map<std::uint64_t, PageIconProbe> page_probes;
  std::map<core::ids::ItemId, std::uint64_t> page_probe_keys;  // each tab's newest probe
  std::uint64_t page_probe_counter = 0;
  std::deque<std::uint64_t> ready_page_probes;
  std::set<std::uint64_t> page_probes_in_flight;
  // The icon addresses that page probes tried, and when; older entries than the retry interval are let go.
  std::map<std::string, MonotonicInstant> probed_icon_candidates;
};

// The last warm-up of the rasters a window shows: which read answers it and what it asked for.
struct FaviconWarmUp {
  std::uint64_t read = 0;
  core::ids::ProfileId profile;
  core::ids::SpaceId space;
  std::vector<std::string> keys;
};

struct ShellFavicons {
  StickyFavicons sticky_favicon_keys;
  FaviconProbes probes;
  std::optional<FaviconWarmUp> warm_up;
  std::uint64_t warm_up_counter = 0;
};

// The origin text of an "https" URL; nothing for any other text.
std::optional<std::string> https_origin_of_url_text(std::string_view text);

// Asks for the icons of the first 512 texts' https origins that are neither cached (for the surface that shows them)
// nor already asked for; the surface is remembered for each origin it lacks, so that a found icon is referenced for
// it. A stored icon a week old or more is shown and fetched anew.
void request_site_icons(ShellState& state, FaviconCache& cache, IconSurface surface, core::ids::ProfileId profile,
                        const std::vector<std::string>& url_texts);
// The icons of the listed addresses as the panel's cache holds them, in order; the missing ones are asked for
// (`request_site_icons`) and the pending deliveries sent.
std::vector<std::optional<IconRef>> panel_icons_for(ShellState& state, FaviconCache& cache,
                                                    core::ids::ProfileId profile,
                                                    const std::vector<std::string>& url_texts);
void queue_site_icon_probes(ShellState& state, core::ids::ProfileId profile, const std::vector<std::string>& origins);
void pump_probes(ShellState& state);
// The first sink stays.
void install_probe_sink(ShellState& state, std::shared_ptr<ProbeSink> sink);
// A prober's answer; ignored unless the origin is in flight.
void take_probe_result(ShellState& state, FaviconCache& cache, core::ids::ProfileId profile, const std::string& origin,
                       const std::optional<StoredIcon>& icon);
// The store's answer to a batch: what it had is kept, the rest goes to the prober.
void take_site_icon_batch(ShellState& state, FaviconCache& cache, ShellMessage message);
// Replaces the tab's earlier probe. An image must hold 1 byte to 256 KiB; false when no probe was started.
bool start_page_icon_probe(ShellState& state, core::ids::ItemId item, FaviconSiteContext context,
                           PageProbePayload payload);
// A probe already handed to the prober still holds its place until its answer comes.
void cancel_page_icon_probe(ShellState& state, core::ids::ItemId item);
// Keeps the icon only while the tab still shows the page and site the probe was for.
void take_page_probe_result(ShellState& state, FaviconCache& cache, const PageProbeAnswer& answer);
// Reads "network.site-icons" again; off empties the queue, probes in flight still finish.
void refresh_site_icons_switch(ShellState& state);

}  // namespace nomvel::app
