#pragma once
// How a tab's icon is found, one step at a time: a cached raster from the same icon address, the page's icon links
// fetched by the favicon worker (a few "https" ones at a time), then the engine fetching them one by one (at most
// three per page), until the page's list is final and nothing is left to try. Addresses that failed are skipped for
// an hour, per profile and per path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/icon_failures.hpp"
#include "nomvel/core/site_icons.hpp"

namespace nomvel::app {

class RasterCache;

inline constexpr std::size_t kMaxEngineIconAttempts = 3;
inline constexpr std::size_t kMaxWorkerIconUrls = 3;

// One tab's acquisition while it runs.
struct TabIconState {
  FaviconSiteContext target;
  std::vector<core::IconCandidate> candidates;  // as `favicon_candidate_urls` orders them
  bool has_candidates = false;                  // the page's last list was not empty
  bool final = false;                           // the page's list is complete; stays set
  bool retry = false;                           // the page stopped loading
  bool engine_bytes = false;                    // the engine's own image went to the worker
  std::vector<std::string> fetch_list;          // last handed to the worker
  std::vector<std::string> engine_attempts;     // in order, at most three
  std::optional<std::string> current_attempt;
  std::optional<std::string> source;
  std::optional<std::uint64_t> pending_job;
};

// What a step reads besides the tab's own state.
struct TabIconFacts {
  MonotonicInstant now;
  const ExpiringKeySet& engine_failures;
  const ExpiringKeySet& worker_failures;
  const RasterCache& cache;
  bool list_may_grow = true;  // the engine's page query; the engine host answers yes for every page
  bool private_profile = false;
  bool worker_connected = false;
};

namespace tab_icon_step {
struct Wait {
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct UseCached {
  std::string url;
  friend bool operator==(const UseCached&, const UseCached&) = default;
};
struct Fetch {
  std::vector<std::string> urls;
  friend bool operator==(const Fetch&, const Fetch&) = default;
};
struct TryEngine {
  std::string url;
  friend bool operator==(const TryEngine&, const TryEngine&) = default;
};
struct GiveUp {
  friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
}  // namespace tab_icon_step
using TabIconStep = std::variant<tab_icon_step::Wait, tab_icon_step::UseCached, tab_icon_step::Fetch,
                                 tab_icon_step::TryEngine, tab_icon_step::GiveUp>;

// The candidates worth trying: no mask icons, none that failed in the engine within the hour.
std::vector<core::IconCandidate> usable_icon_candidates(const TabIconState& state, const TabIconFacts& facts);
// The worker's list: the first usable candidates, at most three, up to the first that is a vector image, a mask
// icon, not "https://", or failed in the worker within the hour.
std::vector<std::string> icon_worker_list(const std::vector<core::IconCandidate>& usable, const TabIconState& state,
                                          const TabIconFacts& facts);
// What the tab's acquisition does next; waiting while a worker job or an engine fetch is out, or while the page's
// list may still grow and nothing (its end, a stopped load, the engine's image) says to go on.
TabIconStep next_tab_icon_step(const TabIconState& state, const TabIconFacts& facts);

}  // namespace nomvel::app
