#pragma once
// One zoom level per site and profile, applied to every tab of the site and settled with the engine, which zooms
// asynchronously and can also be zoomed by the person in the page. Everything runs on the shell thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/time.hpp"

namespace nomvel::app {

class AppStorePort;
class EnginePort;
class ShellMessage;

inline constexpr std::size_t kSiteZoomMemoryMax = 512;
inline constexpr std::size_t kSiteZoomKeyMaxBytes = 253;
inline constexpr double kZoomFactorMin = 0.3;
inline constexpr double kZoomFactorMax = 3.0;
// Two factors closer than this show the same page.
inline constexpr double kZoomFactorTolerance = 0.005;
// The steps of zoom in and out, in percent.
inline constexpr std::array<std::uint16_t, 14> kZoomSteps = {30,  50,  67,  75,  80,  90,  100,
                                                             110, 125, 150, 175, 200, 250, 300};

inline constexpr std::uint8_t kZoomStepIn = 0;
inline constexpr std::uint8_t kZoomStepOut = 1;
inline constexpr std::uint8_t kZoomStepReset = 2;

inline constexpr std::uint8_t kZoomRequestPosted = 0;
inline constexpr std::uint8_t kZoomRequestsExhausted = 1;

struct SiteZoomLevel {
  std::int64_t updated_at = 0;  // Unix seconds of the last change
  std::uint16_t percent = 0;    // 30 to 300
  friend bool operator==(const SiteZoomLevel&, const SiteZoomLevel&) = default;
};
using SiteZoomMap = std::map<std::string, SiteZoomLevel, std::less<>>;

struct SiteZoomKey {
  core::ids::ProfileId profile;
  std::string site;
  friend bool operator==(const SiteZoomKey&, const SiteZoomKey&) = default;
};

struct PendingZoomRequest {
  std::uint64_t number = 0;
  double factor = 1.0;
  bool without_site = false;
  std::optional<SiteZoomKey> save_site;
};

// What the site zoom reads and changes of the rest of the shell.
class SiteZoomTabs {
 public:
  virtual ~SiteZoomTabs() = default;
  // The tab's zoom factor; none when the items table does not know the tab.
  virtual std::optional<double> tab_factor(core::ids::ItemId tab) = 0;
  // Stores the factor on the tab item and, once the session was bootstrapped, schedules a session save.
  virtual void store_tab_factor(core::ids::ItemId tab, double factor) = 0;
  virtual bool has_live_view(core::ids::ItemId tab) = 0;
  virtual std::optional<core::ids::ProfileId> profile_of_tab(core::ids::ItemId tab) = 0;
  virtual std::optional<std::string> address_of_tab(core::ids::ItemId tab) = 0;
  virtual bool is_private_profile(core::ids::ProfileId profile) = 0;
  // Every tab with a live view.
  virtual std::vector<core::ids::ItemId> live_tabs() = 0;
  // The current window's profile and active tab; none without a current window.
  virtual std::optional<core::ids::ProfileId> current_window_profile() = 0;
  virtual std::optional<core::ids::ItemId> current_active_tab() = 0;
  virtual void project_tab(core::ids::ItemId tab) = 0;
  virtual std::int64_t now_unix_seconds() = 0;
  virtual void log(std::string_view line) = 0;
};

class SiteZoom {
 public:
  SiteZoom(AppStorePort& store, EnginePort& engine, SiteZoomTabs& tabs, std::uint16_t default_percent);

  std::uint16_t default_percent() const { return default_percent_; }
  // A new default from the settings: every tab is zoomed again.
  void set_default_percent(std::uint16_t percent);

  const SiteZoomMap& site_zoom_levels(core::ids::ProfileId profile);
  std::uint16_t site_zoom_percent(core::ids::ProfileId profile, const std::optional<std::string>& site);
  std::optional<SiteZoomKey> site_zoom_key_of_tab(core::ids::ItemId tab);

  // 0 posted; 1 when the request numbers are exhausted; else the engine port's refusal.
  std::uint8_t request_native_zoom(core::ids::ItemId tab, double factor, bool without_site);
  void save_site_zoom(core::ids::ProfileId profile, const std::string& site, double factor);
  bool forget_site_zoom(core::ids::ProfileId profile, const std::string& site);
  void replace_site_zoom_levels(core::ids::ProfileId profile, std::optional<SiteZoomMap> levels);
  // The answer of the request it made (`request_native_zoom`), or 0 when the tab shows its level already.
  std::uint8_t reapply_site_zoom(core::ids::ItemId tab);
  void reapply_site_zoom_for_site(core::ids::ProfileId profile, std::string_view site);

  void take_native_zoom_gesture(core::ids::ItemId tab, double factor);
  void settle_native_zoom(core::ids::ItemId tab, std::uint64_t request, double factor, bool applied);
  OperationAnswer step_tab_zoom(std::uint8_t direction);

  // A zoom call of the front-end for the profile it names: refused unless that is the current window's profile.
  ipc::zoom::ZoomResponse answer_zoom_call(core::ids::ProfileId profile, const ipc::zoom::ZoomCall& call);

  // The same for a zoom call message: its call and reply where the data calls keep them. A message without
  // either is dropped, which tells its caller no answer comes.
  void answer_zoom_call_message(core::ids::ProfileId profile, ShellMessage& message);

  const PendingZoomRequest* pending_request(core::ids::ItemId tab) const;
  // Where the next request number starts; for a shell that resumes numbering.
  void set_last_request_number(std::uint64_t number) { last_request_ = number; }

 private:
  SiteZoomMap& levels_of(core::ids::ProfileId profile);

  AppStorePort& store_;
  EnginePort& engine_;
  SiteZoomTabs& tabs_;
  std::uint16_t default_percent_;
  std::uint64_t last_request_ = 0;
  std::map<core::ids::ProfileId, SiteZoomMap> levels_;
  std::map<core::ids::ItemId, PendingZoomRequest> pending_;
  // The levels of a profile whose listing failed, for the one use that asked.
  SiteZoomMap unlisted_;
};

}  // namespace nomvel::app
