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
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;

inline constexpr std::size_t kSiteIconRequestTexts = 512;
inline constexpr std::size_t kProbeQueueLimit = 512;
inline constexpr std::size_t kProbesInFlightLimit = 4;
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

// The prober the desktop installs: a site-icon job fetches one origin's icon and answers as a shell message.
class ProbeSink {
 public:
  virtual ~ProbeSink() = default;
  virtual void probe_site_icon(core::ids::ProfileId profile, std::string origin) = 0;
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
};

struct ShellFavicons {
  StickyFavicons sticky_favicon_keys;
  FaviconProbes probes;
};

// The origin text of an "https" URL; nothing for any other text.
std::optional<std::string> https_origin_of_url_text(std::string_view text);

// Asks for the icons of the first 512 texts' https origins that are neither cached (for the surface that shows them)
// nor already asked for.
void request_site_icons(ShellState& state, FaviconCache& cache, IconSurface surface, core::ids::ProfileId profile,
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
// Reads "network.site-icons" again; off empties the queue, probes in flight still finish.
void refresh_site_icons_switch(ShellState& state);

}  // namespace nomvel::app
