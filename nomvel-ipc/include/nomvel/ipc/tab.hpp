#pragma once
// The front-end's projection of one tab (module "nomvel_ipc") and the records it is made of, the icon key and the
// delivery of icon rasters, a page's waiting requests and the person's answers, the find result and the reopenable
// closed tab. The native side builds and writes them; only `PageRequestAnswer` travels the other way.
//
// Every key is written, in declaration order, an absent value as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// Which renderer owns a tab's content. Internal pages never carry a navigable address.
enum class TabContentView : std::uint8_t { Web, Settings, Extensions, ExtensionOwned, Source };
NOMVEL_JSON_TYPE(TabContentView);

// Transient residency of a tab's page engine, tagged by "state".
namespace tab_availability {
struct Sleeping {
  friend bool operator==(const Sleeping&, const Sleeping&) = default;
};
struct WaitingForCapacity {
  std::string url;
  friend bool operator==(const WaitingForCapacity&, const WaitingForCapacity&) = default;
};
struct BlockedByCapacity {
  std::string url;
  friend bool operator==(const BlockedByCapacity&, const BlockedByCapacity&) = default;
};
using TabAvailability = std::variant<Sleeping, WaitingForCapacity, BlockedByCapacity>;
NOMVEL_JSON_TYPE(TabAvailability);
}  // namespace tab_availability
using tab_availability::TabAvailability;

enum class TabFailureReason : std::uint8_t {
  Offline,
  HostNotFound,
  Unreachable,
  TimedOut,
  Insecure,
  Crashed,
  RestartRequired,
  Blocked,
  Other,
};
NOMVEL_JSON_TYPE(TabFailureReason);

enum class TabCertificateProblem : std::uint8_t { Expired, Untrusted, NameMismatch, Revoked, Other };
NOMVEL_JSON_TYPE(TabCertificateProblem);

enum class TabBlockReason : std::uint8_t { Badware, FilterLists };
NOMVEL_JSON_TYPE(TabBlockReason);

// A navigation the person asked for that did not load. It never carries native error text. Built with
// `tab_failure`, which keeps its parts consistent.
struct TabFailure {
  std::string url;
  TabFailureReason reason = TabFailureReason::Other;
  std::optional<TabCertificateProblem> certificate;
  bool can_continue = false;
  bool on_own_network = false;
  std::optional<TabBlockReason> blocked;
  bool covers_page = false;
  friend bool operator==(const TabFailure&, const TabFailure&) = default;
};
NOMVEL_JSON_TYPE(TabFailure);

// A failure whose certificate problem is kept only for a refused certificate ("insecure") and whose block reason
// only for a blocked page; the person can never continue past a revoked certificate.
TabFailure tab_failure(std::string url, TabFailureReason reason, std::optional<TabCertificateProblem> certificate,
                       std::optional<TabBlockReason> blocked, bool can_continue, bool on_own_network, bool covers_page);

struct TabAudioView {
  bool muted = false;
  bool can_mute = false;
  friend bool operator==(const TabAudioView&, const TabAudioView&) = default;
};
NOMVEL_JSON_TYPE(TabAudioView);

enum class CaptureDeviceStateView : std::uint8_t { None, Active, Muted };
NOMVEL_JSON_TYPE(CaptureDeviceStateView);

struct MediaCaptureView {
  std::string navigation_id;
  CaptureDeviceStateView camera = CaptureDeviceStateView::None;
  CaptureDeviceStateView microphone = CaptureDeviceStateView::None;
  friend bool operator==(const MediaCaptureView&, const MediaCaptureView&) = default;
};
NOMVEL_JSON_TYPE(MediaCaptureView);

// What a page asks of the person, waiting for an answer; tagged by "kind". It never carries a server's own text.
namespace page_request_view {
struct ExternalApp {
  std::optional<std::string> site;
  std::string scheme;
  std::optional<std::string> app;
  friend bool operator==(const ExternalApp&, const ExternalApp&) = default;
};
struct Popup {
  std::optional<std::string> host;
  std::optional<std::string> site;
  friend bool operator==(const Popup&, const Popup&) = default;
};
struct HttpAuth {
  std::uint32_t request = 0;
  std::string host;
  bool insecure = false;
  bool proxy = false;
  bool retry = false;
  friend bool operator==(const HttpAuth&, const HttpAuth&) = default;
};
struct Download {
  std::uint32_t request = 0;
  std::string site;
  std::string filename;
  bool allowed = false;
  bool unclicked = false;
  friend bool operator==(const Download&, const Download&) = default;
};
struct InsecureAutofill {
  std::string host;
  friend bool operator==(const InsecureAutofill&, const InsecureAutofill&) = default;
};
struct SavePassword {
  std::uint32_t offer = 0;
  std::string site;
  friend bool operator==(const SavePassword&, const SavePassword&) = default;
};
struct Unresponsive {
  friend bool operator==(const Unresponsive&, const Unresponsive&) = default;
};
using PageRequestView =
    std::variant<ExternalApp, Popup, HttpAuth, Download, InsecureAutofill, SavePassword, Unresponsive>;
NOMVEL_JSON_TYPE(PageRequestView);
}  // namespace page_request_view
using page_request_view::PageRequestView;

// The person's answer to a page request, read from the front-end.
enum class PageRequestAnswer : std::uint8_t { Allow, AlwaysAllow, Dismiss };
NOMVEL_JSON_TYPE(PageRequestAnswer);

// Names a cached site icon without carrying its pixels: the chrome repaints only when `revision` changes.
struct IconRef {
  std::string origin;  // an opaque key: a site's origin, or one page of it that wears an icon of its own
  std::string revision;
  friend bool operator==(const IconRef&, const IconRef&) = default;
};
NOMVEL_JSON_TYPE(IconRef);

// One site icon as pixels: canonical base64 of exactly 32 by 32 RGBA pixels. Built with `favicon_entry`, which
// refuses any other raster.
struct FaviconEntry {
  std::string origin;
  std::string revision;
  std::string rgba;
  friend bool operator==(const FaviconEntry&, const FaviconEntry&) = default;
};
NOMVEL_JSON_TYPE(FaviconEntry);

enum class InvalidIconRaster : std::uint8_t { NotCanonical32By32Rgba };
// The entry, with `rgba` unchanged, when it is 5,464 characters of canonical base64 of 4,096 bytes.
std::expected<FaviconEntry, InvalidIconRaster> favicon_entry(std::string origin, std::string revision,
                                                             std::string rgba);

// The privileged web view a raster is destined for; each keeps its own cache.
enum class IconSurface : std::uint8_t { Chrome, Panel };
NOMVEL_JSON_TYPE(IconSurface);

// Rasters delivered to one surface for one profile.
struct FaviconsView {
  IconSurface surface = IconSurface::Chrome;
  std::string profile_id;
  std::vector<FaviconEntry> entries;
  friend bool operator==(const FaviconsView&, const FaviconsView&) = default;
};
NOMVEL_JSON_TYPE(FaviconsView);

// The label of the web view that takes a `FaviconsView` for this surface: "panel" for the panel, none for the
// chrome (the web view of the window concerned).
std::optional<std::string_view> favicons_view_label(IconSurface surface);

// Where a find in the page in front landed.
struct FindResultView {
  std::string query;
  std::uint32_t matches = 0;
  std::optional<std::uint32_t> active;  // one-based, when the engine knows it
  friend bool operator==(const FindResultView&, const FindResultView&) = default;
};
NOMVEL_JSON_TYPE(FindResultView);

// A closed tab that can be reopened.
struct ClosedTabView {
  std::string id;
  std::string url;
  std::string title;
  std::optional<IconRef> icon;
  friend bool operator==(const ClosedTabView&, const ClosedTabView&) = default;
};
NOMVEL_JSON_TYPE(ClosedTabView);

// The front-end's projection of one tab.
struct TabView {
  std::string id;                   // the tab's ItemId as text
  std::string projection_revision;  // a ProjectionRevision's text; 32 zeros until one is taken
  std::string title;
  std::optional<std::string> url;
  TabContentView content = TabContentView::Web;
  bool loading = false;
  std::optional<PageRequestView> page_request;
  std::optional<std::uint32_t> page_request_serial;
  std::optional<TabAvailability> availability;
  std::optional<TabFailure> failure;
  bool certificate_exception = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  std::optional<IconRef> icon;
  std::optional<MediaCaptureView> capture;
  std::optional<std::uint16_t> zoom;  // whole percent
  std::optional<TabAudioView> audio;

  TabView();
  ~TabView();
  TabView(const TabView&);
  TabView(TabView&&) noexcept;
  TabView& operator=(const TabView&);
  TabView& operator=(TabView&&) noexcept;
  friend bool operator==(const TabView&, const TabView&);
};
NOMVEL_JSON_TYPE(TabView);

// The page events that carry these records into a web view, and the typed events declared with them.
namespace events {
inline constexpr std::string_view kTabPage = "nomvel:tab";
inline constexpr std::string_view kTabTyped = "tab-changed";
inline constexpr std::string_view kFaviconsPage = "nomvel:favicons";
inline constexpr std::string_view kFaviconsTyped = "favicons-changed";
// A `FaviconsView` for the panel surface goes to the web view of this label; any other to the window's own.
inline constexpr std::string_view kPanelLabel = "panel";
inline constexpr std::string_view kFindPage = "nomvel:find";
inline constexpr std::string_view kFindTyped = "find-changed";
}  // namespace events

}  // namespace nomvel::ipc
