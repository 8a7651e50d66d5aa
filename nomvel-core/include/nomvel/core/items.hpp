#pragma once
// The items table: every folder and tab of the browser's sidebars, the order of each sidebar section and folder, the
// navigations asked of the engine and not yet committed, and the counter that numbers them. The shell owns one
// table on its own thread and changes it only through the operations below; each reports whether it changed
// anything. A refusal (an absent item, an item of the wrong kind, a broken limit) leaves the table unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/item_section.hpp"
#include "nomvel/core/navigation.hpp"

namespace nomvel::core {

inline constexpr std::size_t kMaxItems = 1024;
inline constexpr std::size_t kMaxItemAncestors = 64;
inline constexpr std::size_t kPageTitleMaxChars = 512;
inline constexpr std::string_view kNewTabTitle = "New Tab";
inline constexpr std::string_view kUntitledTitle = "Untitled";
inline constexpr std::string_view kExtensionPageTitle = "Extension";
// The audio indicator stays this long after a page stops playing sound.
inline constexpr std::chrono::seconds kAudioIndicatorLinger{2};

// The page-title rule: controls and bidirectional formatting dropped, at most 512 kept characters, no trimming;
// "Untitled" when nothing is left.
std::string page_title_or_untitled(std::string_view text);
// 1 to 512 characters, each kept by the page-title rule.
bool is_valid_page_title(std::string_view text);

// A sidebar section: the favourites row of a space, or one of its sections. Compared as a whole.
class ItemPlacement {
 public:
  enum class Kind : std::uint8_t { Favorites, Space };

  static constexpr ItemPlacement favorites(ids::SpaceId space) {
    return ItemPlacement(Kind::Favorites, space, ItemSection::Pinned);
  }
  static constexpr ItemPlacement in_space(ids::SpaceId space, ItemSection section) {
    return ItemPlacement(Kind::Space, space, section);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr ids::SpaceId space() const { return space_; }
  // None for the favourites row.
  constexpr std::optional<ItemSection> section() const {
    return kind_ == Kind::Space ? std::optional(section_) : std::nullopt;
  }

  friend constexpr bool operator==(const ItemPlacement&, const ItemPlacement&) = default;

 private:
  constexpr ItemPlacement(Kind kind, ids::SpaceId space, ItemSection section)
      : kind_(kind), space_(space), section_(section) {}
  Kind kind_;
  ids::SpaceId space_;
  ItemSection section_;  // always Pinned for the favourites row, so that equality needs no special case
};

enum class InternalPage : std::uint8_t { Settings, Extensions, Source };

// What a tab shows: a web page, one of the browser's own pages, or a page of a browser extension.
class TabContent {
 public:
  enum class Kind : std::uint8_t { Web, Internal, ExtensionOwned };

  static constexpr TabContent web() { return TabContent(Kind::Web, InternalPage::Settings); }
  static constexpr TabContent internal(InternalPage page) { return TabContent(Kind::Internal, page); }
  static constexpr TabContent extension_owned() { return TabContent(Kind::ExtensionOwned, InternalPage::Settings); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_web() const { return kind_ == Kind::Web; }
  constexpr std::optional<InternalPage> internal_page() const {
    return kind_ == Kind::Internal ? std::optional(page_) : std::nullopt;
  }

  friend constexpr bool operator==(const TabContent&, const TabContent&) = default;

 private:
  constexpr TabContent(Kind kind, InternalPage page) : kind_(kind), page_(page) {}
  Kind kind_;
  InternalPage page_;
};

enum class TabAvailabilityKind : std::uint8_t { Sleeping = 0, WaitingForCapacity = 1, BlockedByCapacity = 2 };

// The engine's last report on whether the tab's native view is resident; stored and compared as a whole.
struct TabAvailabilityReport {
  TabAvailabilityKind kind = TabAvailabilityKind::Sleeping;
  std::uint64_t number = 0;
  std::uint8_t byte = 0;
  friend bool operator==(const TabAvailabilityReport&, const TabAvailabilityReport&) = default;
};

// What a page asks of the person. The payloads are filled in by the shell and stored here unchanged.
struct ExternalAppRequest {
  url::Url link;
  std::optional<std::string> app_name;
  std::optional<std::string> origin;
  friend bool operator==(const ExternalAppRequest&, const ExternalAppRequest&) = default;
};
struct PopupRequest {
  std::optional<url::Url> target;
  friend bool operator==(const PopupRequest&, const PopupRequest&) = default;
};
struct HttpAuthRequest {
  std::uint32_t request_id = 0;
  std::string host;
  bool insecure = false;
  bool proxy = false;
  bool retry = false;
  friend bool operator==(const HttpAuthRequest&, const HttpAuthRequest&) = default;
};
struct DownloadRequest {
  std::uint32_t request_id = 0;
  std::string file_name;
  std::string site;
  bool allowed = false;
  bool unclicked = false;
  friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
};
struct InsecureAutofillRequest {
  friend bool operator==(const InsecureAutofillRequest&, const InsecureAutofillRequest&) = default;
};
struct SavePasswordRequest {
  std::string site;
  std::uint32_t offer_id = 0;
  friend bool operator==(const SavePasswordRequest&, const SavePasswordRequest&) = default;
};
struct UnresponsiveRequest {
  friend bool operator==(const UnresponsiveRequest&, const UnresponsiveRequest&) = default;
};
// The alternatives in the order of the front end's view of them.
using PageRequest = std::variant<ExternalAppRequest, PopupRequest, HttpAuthRequest, DownloadRequest,
                                 InsecureAutofillRequest, SavePasswordRequest, UnresponsiveRequest>;

enum class TabFailureKind : std::uint8_t {
  Offline = 0,
  HostNotFound = 1,
  Unreachable = 2,
  TimedOut = 3,
  Insecure = 4,
  CertificateRefused = 5,  // detail: TabCertificateProblem
  Blocked = 6,             // detail: TabBlockReason
  Other = 7,               // also a page view whose creation failed
};
enum class TabCertificateProblem : std::uint8_t { Expired = 0, Untrusted = 1, NameMismatch = 2, Revoked = 3, Other = 4 };
enum class TabBlockReason : std::uint8_t { Badware = 0, FilterLists = 1 };

struct TabFailureRecord {
  url::Url url;
  TabFailureKind reason = TabFailureKind::Other;
  std::uint8_t detail = 0;
  // The page that was showing is gone and this failure stands in for it until another page opens; it survives a
  // new navigation.
  bool covers_page = false;
  bool can_continue = false;  // the person may open the refused page anyway
  friend bool operator==(const TabFailureRecord&, const TabFailureRecord&) = default;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct Tab {
  std::optional<std::uint64_t> last_active_ms;
  // Set when the tab stops being its window's active tab, cleared when it becomes one again.
  bool pending_activation = false;
  std::string title{kNewTabTitle};
  std::optional<url::Url> url;  // the committed URL; internal pages never carry one
  std::optional<MonotonicInstant> audio_stopped_at;
  bool muted = false;
  bool audible = false;
  std::optional<TabAvailabilityReport> availability;
  std::optional<PageRequest> page_request;
  std::uint32_t page_request_serial = 0;  // wraps
  double zoom = 1.0;
  std::optional<TabFailureRecord> failure;
  bool opened_blank = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool view_open = false;
  TabContent content = TabContent::web();
  friend bool operator==(const Tab&, const Tab&) = default;
};

struct Folder {
  std::string name;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Item {
  ids::ItemId id;
  std::optional<ids::ItemId> parent;  // none at the top of its placement
  ItemPlacement placement;
  std::variant<Folder, Tab> kind;
  friend bool operator==(const Item&, const Item&) = default;
};

struct PendingNavigation {
  url::Url url;
  std::uint64_t serial = 0;
  friend bool operator==(const PendingNavigation&, const PendingNavigation&) = default;
};

// Requests for the engine that the shell sends on.
struct CreateViewRequest {
  ids::ItemId item;
  url::Url url;
  std::optional<std::uint64_t> serial;  // none for a view opened on the tab's own URL
  friend bool operator==(const CreateViewRequest&, const CreateViewRequest&) = default;
};
struct NavigateRequest {
  ids::ItemId item;
  url::Url url;
  std::uint64_t serial = 0;
  friend bool operator==(const NavigateRequest&, const NavigateRequest&) = default;
};
using TabLoadRequest = std::variant<CreateViewRequest, NavigateRequest>;
struct CloseViewRequest {
  ids::ItemId item;
  friend bool operator==(const CloseViewRequest&, const CloseViewRequest&) = default;
};

struct ItemPlacementHash {
  std::size_t operator()(const ItemPlacement& p) const noexcept {
    const std::size_t tag = p.kind() == ItemPlacement::Kind::Favorites ? 0 : 1 + static_cast<std::size_t>(*p.section());
    return std::hash<ids::SpaceId>{}(p.space()) * 3 + tag;
  }
};

class ItemsTable {
 public:
  ItemsTable() = default;
  // A table whose next navigation serial follows `last_serial`.
  explicit ItemsTable(std::uint64_t last_serial) : navigation_serial_(last_serial) {}

  std::size_t size() const { return items_.size(); }
  // The last serial handed out; 0 before the first.
  std::uint64_t navigation_serial() const { return navigation_serial_; }

 private:
  friend struct ItemsTableAccess;

  std::unordered_map<ids::ItemId, Item> items_;
  std::unordered_map<ItemPlacement, std::vector<ids::ItemId>, ItemPlacementHash> roots_;
  std::unordered_map<ids::ItemId, std::vector<ids::ItemId>> children_;
  std::unordered_map<ids::ItemId, PendingNavigation> pending_navigations_;
  std::unordered_map<ids::ItemId, url::Url> view_start_urls_;
  std::uint64_t navigation_serial_ = 0;
};

// Queries.
const Item* items_get(const ItemsTable& table, ids::ItemId id);
const Tab* items_tab(const ItemsTable& table, ids::ItemId id);
std::span<const ids::ItemId> items_children(const ItemsTable& table, ids::ItemId folder);
std::span<const ids::ItemId> items_root_children(const ItemsTable& table, const ItemPlacement& placement);
// Sorted ascending, which is creation order.
std::vector<ids::ItemId> items_settings_tabs(const ItemsTable& table);
std::vector<ids::ItemId> items_web_tabs_with_views(const ItemsTable& table);
std::optional<std::uint64_t> items_pending_navigation_serial(const ItemsTable& table, ids::ItemId id);

// A place items hang under, named by a kind byte and a 128-bit identifier: a folder (the folder's item id), the
// favourites row of a space, or a section of a space (the space's id). Absent, or of another kind, it holds nothing.
inline constexpr std::uint8_t kParentFolder = 0;
inline constexpr std::uint8_t kParentFavorites = 1;
inline constexpr std::uint8_t kParentPinned = 2;
inline constexpr std::uint8_t kParentToday = 3;
struct ItemParentKey {
  bool present = false;
  std::uint8_t kind = kParentFolder;
  Ulid id;
  friend bool operator==(const ItemParentKey&, const ItemParentKey&) = default;
};
// The items under the key in the table's own order; empty when none.
std::span<const ids::ItemId> items_under_parent(const ItemsTable& table, const ItemParentKey& key);

// Insertion and structure.
bool items_insert(ItemsTable& table, Item item);
bool items_insert_tab(ItemsTable& table, ids::ItemId id, const ItemPlacement& placement);
// A tab of one of the browser's own pages, titled "Settings", "Extensions" or "Page Source"; not inserted.
Tab new_item_of_kind(InternalPage page);
bool items_insert_page_source(ItemsTable& table, ids::ItemId id, const ItemPlacement& placement,
                              std::string_view title);
// Refused unless the URL is public web.
bool items_open_url_tab(ItemsTable& table, ids::ItemId id, const ItemPlacement& placement, const url::Url& url,
                        std::string_view title);
bool items_insert_extension_page(ItemsTable& table, ids::ItemId id, const ItemPlacement& placement);
bool items_move_to_root(ItemsTable& table, ids::ItemId id, const ItemPlacement& placement,
                        std::optional<ids::ItemId> anchor);
std::vector<CloseViewRequest> items_remove_subtree(ItemsTable& table, ids::ItemId id);
std::vector<CloseViewRequest> items_remove_many(ItemsTable& table, std::span<const ids::ItemId> ids);

// Tab state: true when something changed unless stated otherwise.
bool items_set_title(ItemsTable& table, ids::ItemId id, std::string_view text);
bool items_set_url(ItemsTable& table, ids::ItemId id, const url::Url& url);
// A committed blank page that stands in for the filter lists' refusal page rather than being a page of its own: the
// tab shows a blocked page and no navigation to the blank page is pending.
bool items_ignores_blank_commit(const ItemsTable& table, ids::ItemId id, const url::Url& url);
bool items_navigate_to_url_text(ItemsTable& table, ids::ItemId id, std::string_view text);
std::optional<TabLoadRequest> items_navigate_tab(ItemsTable& table, ids::ItemId id, std::string_view address);
// True when the pending navigation had that serial and was removed.
bool items_take_pending_navigation(ItemsTable& table, ids::ItemId id, std::uint64_t serial);
bool items_reset_title_and_url(ItemsTable& table, ids::ItemId id);
bool items_set_history_availability(ItemsTable& table, ids::ItemId id, bool can_go_back, bool can_go_forward);
bool items_set_muted(ItemsTable& table, ids::ItemId id, bool muted);
// The zoom factor of a web tab; false for another item or an unchanged factor.
bool items_set_zoom(ItemsTable& table, ids::ItemId id, double zoom);
// The Unix milliseconds at which the tab was last entered or left as a window's active tab.
bool items_set_last_active(ItemsTable& table, ids::ItemId id, std::uint64_t unix_ms);
// A window's active tab changes from `previous` to `entered`: the tab left carries the pending-activation mark, the
// tab entered loses it (re-entering the same tab leaves it clear); with a time both are stamped as last active.
bool items_mark_activation(ItemsTable& table, std::optional<ids::ItemId> previous, ids::ItemId entered,
                           std::optional<std::uint64_t> unix_ms);
bool items_set_pending_activation(ItemsTable& table, ids::ItemId id, bool pending);
// True when the indicator (audible, or a stop instant) appeared or disappeared.
bool items_set_audible(ItemsTable& table, ids::ItemId id, bool audible, MonotonicInstant now);
bool items_expire_audio_indicator(ItemsTable& table, ids::ItemId id, MonotonicInstant now);
bool items_clear_audio(ItemsTable& table, ids::ItemId id);
bool items_set_availability(ItemsTable& table, ids::ItemId id, std::optional<TabAvailabilityReport> value);
bool items_set_page_request(ItemsTable& table, ids::ItemId id, PageRequest request);
std::optional<PageRequest> items_take_page_request(ItemsTable& table, ids::ItemId id);
bool items_clear_popup_request(ItemsTable& table, ids::ItemId id);
bool items_set_failure(ItemsTable& table, ids::ItemId id, const url::Url& url, TabFailureKind reason, std::uint8_t detail);
bool items_record_engine_failure(ItemsTable& table, ids::ItemId id, TabFailureKind reason, std::uint8_t detail,
                                 const std::optional<url::Url>& url, bool flag);
bool items_record_blocked_navigation(ItemsTable& table, ids::ItemId id, TabBlockReason reason, const url::Url& url,
                                     std::optional<std::uint64_t> serial, bool can_continue);
bool items_clear_failure(ItemsTable& table, ids::ItemId id);
std::optional<CreateViewRequest> items_open_view(ItemsTable& table, ids::ItemId id);
bool items_open_blank_view(ItemsTable& table, ids::ItemId id);
bool items_open_extension_view(ItemsTable& table, ids::ItemId id);
bool items_reset_view(ItemsTable& table, ids::ItemId id);
bool items_reset_tab_page(ItemsTable& table, ids::ItemId id);
std::vector<CloseViewRequest> items_reset_web_tab_view(ItemsTable& table, ids::ItemId id);

}  // namespace nomvel::core
