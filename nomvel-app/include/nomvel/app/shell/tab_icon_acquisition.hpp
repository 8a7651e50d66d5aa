#pragma once
// Each tab's search for its page's icon, on the shell thread: the page's icon links are watched in the engine, the
// likely ones fetched by the favicon worker and then, one by one, by the engine itself, until a raster lands in the
// cache under the page's origin (or under the page's own key when the page wears an icon other than its site's).
// Engine reports, worker answers and the item's deadlines (timer kind 149 with a code) drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/tab_icons.hpp"

namespace nomvel::engine {
class EngineEvent;
}  // namespace nomvel::engine

namespace nomvel::app {

class RasterCacheHost;
struct PageProbeAnswer;
struct ShellState;

inline constexpr std::uint8_t kFaviconTimerKind = 149;
inline constexpr std::uint8_t kIconReadDeadlineCode = 0;
inline constexpr std::uint8_t kIconAcquisitionDeadlineCode = 254;
inline constexpr std::uint8_t kIconThrottleCode = 255;
inline constexpr auto kIconReadTime = std::chrono::seconds(3);
inline constexpr auto kIconAcquisitionTime = std::chrono::seconds(30);
// The store read result (kind 162) of one tab's stored rasters: the sub-kind at 16, the read id at 24, the
// `TabIconRead` attached at 32.
inline constexpr std::uint64_t kItemIconReadResult = 1;
inline constexpr auto kIconResolutionInterval = std::chrono::seconds(1);

// What a tab's read found in storage: the origin's raster and, for a target with a page key, the page's, each only
// when whole. A refresh flag says that storage had none fresher than a week.
struct TabIconRead {
  core::ids::ItemId item;
  FaviconSiteContext target;
  std::optional<StoredIcon> origin;
  bool origin_refresh = true;
  bool page_row = false;
  std::optional<StoredIcon> page;
  bool page_refresh = true;
};

class TabIconAcquisition {
 public:
  using RefreshTab = std::function<void(ShellState&, core::ids::ItemId)>;
  TabIconAcquisition(RasterCache& cache, RasterCacheHost& host, RefreshTab refresh)
      : cache_(cache), host_(host), refresh_(std::move(refresh)) {}

  // The item's address or page changed, or its throttle re-check came due.
  void resolve_tab_icon(ShellState& state, core::ids::ItemId item);
  // The page stopped loading.
  void retry_tab_icon(ShellState& state, core::ids::ItemId item);
  void take_icon_candidates(ShellState& state, core::ids::ItemId item, std::string_view page_url,
                            std::span<const core::IconCandidate> candidates, bool final);
  void take_icon_pixels(ShellState& state, core::ids::ItemId item, std::string_view page_url,
                        std::span<const std::uint8_t> raster);
  void take_icon_failure(ShellState& state, core::ids::ItemId item, std::string_view page_url,
                         std::string_view icon_url);
  // Only 1 to 262,144 bytes, and only while a favicon worker is connected; true when a decode job went out.
  bool take_engine_favicon_bytes(ShellState& state, core::ids::ItemId item, std::string_view page_url,
                                 std::span<const std::uint8_t> bytes);
  bool take_origin_raster(ShellState& state, std::string_view url, core::ids::ProfileId profile,
                          std::span<const std::uint8_t> raster);
  bool adopt_origin_raster(ShellState& state, core::ids::ProfileId profile, std::string_view origin,
                           std::span<const std::uint8_t> raster);
  void take_favicon_timer(ShellState& state, core::ids::ItemId item, std::uint8_t code);
  // The store reader's answer to a tab's read; false for any other message.
  bool take_icon_read_result(ShellState& state, ShellMessage& message);
  // A favicon worker's answer, after the probe queue has taken it (and stored what it found).
  void take_icon_worker_answer(ShellState& state, const PageProbeAnswer& answer);

  void start_tab_icon_acquisition(ShellState& state, core::ids::ItemId item, const FaviconSiteContext& target);
  void advance_tab_icon(ShellState& state, core::ids::ItemId item);
  void give_up_tab_icon(ShellState& state, core::ids::ItemId item);
  void forget_tab_icon(ShellState& state, core::ids::ItemId item);
  bool accept_tab_icon_pixels(ShellState& state, core::ids::ItemId item, const FaviconSiteContext& target,
                              std::span<const std::uint8_t> raster, std::optional<std::string> source);

  bool icon_resolved_for(core::ids::ItemId item, const FaviconSiteContext& target) const;
  bool icon_resolution_pending(core::ids::ItemId item, const FaviconSiteContext& target) const;
  // The item has a page whose icon is neither resolved nor given up on after the deadline.
  bool icon_unsettled(core::ids::ItemId item);
  const TabIconState* tab_icon_state(core::ids::ItemId item) const;
  const ExpiringKeySet& engine_failures() const { return engine_failures_; }
  const ExpiringKeySet& worker_failures() const { return worker_failures_; }

 private:
  std::optional<FaviconSiteContext> target_of(core::ids::ItemId item);
  MonotonicInstant now(ShellState& state) const;
  void arm(ShellState& state, core::ids::ItemId item, MonotonicInstant deadline, std::uint8_t code);
  void cancel_timers(ShellState& state, core::ids::ItemId item);
  void use_cached_icon(ShellState& state, core::ids::ItemId item, const std::string& url);
  void request_icon_fetch(ShellState& state, core::ids::ItemId item, std::vector<std::string> urls);
  void try_engine_icon_url(ShellState& state, core::ids::ItemId item, const std::string& url);
  void record_icon_resolution(ShellState& state, core::ids::ItemId item, const FaviconSiteContext& target);
  void refresh(ShellState& state, core::ids::ItemId item) {
    if (refresh_) refresh_(state, item);
  }

  RasterCache& cache_;
  RasterCacheHost& host_;
  RefreshTab refresh_;
  std::map<core::ids::ItemId, TabIconState> states_;
  ExpiringKeySet engine_failures_;
  ExpiringKeySet worker_failures_;
  std::map<core::ids::ItemId, std::pair<FaviconSiteContext, MonotonicInstant>> latest_starts_;
  std::map<core::ids::ItemId, FaviconSiteContext> unresolved_;
  std::map<core::ids::ItemId, std::pair<FaviconSiteContext, std::uint64_t>> reads_;  // in flight, with their ids
  std::uint64_t read_counter_ = 0;
};

// The icon kinds of the engine's reports (a fetched icon's pixels or failure, the page's icon links, the page's own
// image, a site's icon) go to the acquisition; false for any other kind.
bool take_tab_icon_event(ShellState& state, TabIconAcquisition& icons, engine::EngineEvent& event);

}  // namespace nomvel::app
