#pragma once
// What the page engine reports about its views, profiles and extensions: one record per event, its kind first and
// then the fields of the kind's family, held in a variant. An event is built only with the family its kind names (at
// compile time through `of`, refused at run time through `make`), and a boxed record is read only as the type it was
// boxed as, so a producer and a consumer that disagree fail to build or get nothing, never a misread record. Every
// report about one native view carries the generation the engine gave that view. The engine's event router reads
// the ids of each kind from here; the shell takes the same record in from its mailbox.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::engine {

enum class EngineEventKind : std::uint8_t {
  RuntimeRestartRequired = 0,      // NoDetail
  ProfileRestartRequired = 1,      // ProfileReport: profile
  ContentPolicySettled = 2,        // ProfileReport: profile, serial, record
  UserContentSettled = 3,          // UserContentSettlement
  ExtensionBrowserRequest = 4,     // BoxedRequest
  OpenedTabNavigation = 5,         // ProfileReport: profile, serial, item (the tab), text
  ExtensionPageCloseRequest = 6,   // ProfileReport: profile, item
  ExtensionPageUpdated = 7,        // ProfileReport: profile, item, text (title), flags [0] loading, [1] back, [2] forward
  ToolbarActionsRefreshed = 8,     // ProfileReport: profile, record
  ToolbarActionSettled = 9,        // ProfileReport: profile, record
  ToolbarActionsInvalidated = 10,  // ProfileReport: profile
  ExtensionRuntimeReport = 11,     // ProfileReport: profile, record
  WebExtensionAccessRequest = 12,  // ProfileReport: profile, record
  WebExtensionDesktopRequest = 13, // ProfileReport: profile, record
  ExtensionDataRequest = 14,       // BoxedRequest
  ExtensionDataSubscription = 15,  // ProfileReport: profile, flags
  ActionShortcutSettled = 16,      // ProfileReport: profile, record
  TitleChanged = 17,               // ViewReport: text
  UrlCommitted = 18,               // ViewReport: text
  DocumentCommitted = 19,          // ViewReport: serial (the document's navigation epoch), text
  DocumentCommittedAgain = 20,     // ViewReport: serial (the document's navigation epoch), text
  NavigationSettled = 21,          // ViewReport: serial (the navigation's)
  NavigationFailed = 22,           // ViewReport: flags [0] address flag, [1] failure kind, [2] detail; address
  ZoomSettled = 23,                // ViewReport: flags[0] applied, serial request number, scale factor
  ZoomGesture = 24,                // ViewReport: scale
  NavigationActionFailed = 25,     // ViewReport: flags[0] action (0 reload, 1 hard reload, 2 back, 3 forward)
  LoadingChanged = 26,             // ViewReport: flags[0] loading
  ContentFilterReport = 27,        // ViewReport: flags[0] pending, number (filters that stayed)
  MediaCaptureChanged = 28,        // ViewReport: flags [0] camera, [1] microphone
  ResponsivenessChanged = 29,      // ViewReport: flags[0] responsive
  MediaPlaybackChanged = 30,       // ViewReport: flags[0] playing
  MediaSessionChanged = 31,        // ViewReport: record (or none)
  PresentAloneRequested = 32,      // ViewReport: flags[0]
  PageIconLoaded = 33,             // ViewReport: text (icon URL), record (the page URL and its pixels)
  PageIconFailed = 34,             // ViewReport: text (icon URL), address (the page URL)
  FaviconCandidates = 35,          // ViewReport: text (page URL), flags[0], record
  PageFaviconImage = 36,           // ViewReport: text (page URL), record (the image bytes)
  SiteIconReport = 37,             // ProfileReport: profile, text, record
  SleepSettled = 38,               // SleepReport: sleep_generation, ready
  SleptViewEnded = 39,             // SleepReport: sleep_generation, profile
  WakeSettled = 40,                // SleepReport: sleep_generation, profile
  SleepRefused = 41,               // SleepReport: sleep_generation, profile
  MemoryReport = 42,               // SleepReport: bytes, profile
  HistoryFlagsChanged = 43,        // ViewReport: flags [0] can go back, [1] can go forward
  NavigationHistoryReport = 44,    // ViewReport: serial (the request), record
  OpenedViewAdoption = 45,         // ViewReport (the opener): flags[0], record (reply handle), new_item
  ViewCloseRequested = 46,         // ViewReport
  ViewFocusRequested = 47,         // ViewReport
  PopupBlocked = 48,               // ViewReport: address (URL or none)
  ExternalAppRequested = 49,       // ViewReport: flags[0] explicit, address (application name), text, record (initiator)
  FocusSiteShut = 50,              // ViewReport: text (the normalised URL)
  SameDocumentNavigation = 51,     // ViewReport: flags[0..1], text, record
  BlankViewCloseRequested = 52,    // ViewReport
  NewTabRequested = 53,            // ViewReport: text
  PagePermissionRequest = 54,      // ProfileReport: profile, item, serial (the request's), record
  HttpAuthRequested = 55,          // ViewReport: number (request id), record
  HttpAuthEnded = 56,              // ViewReport: number (request id)
  DownloadRequested = 57,          // ViewReport: number (request id), record
  DownloadRequestEnded = 58,       // ViewReport: number (request id)
  InsecureAutofill = 59,           // ViewReport
  PasswordSubmitted = 60,          // ViewReport: number (offer id), text (site)
  Unused61 = 61,                   // NoDetail
  ViewCreationFailed = 62,         // ViewReport
  ProfileViewsEnded = 63,          // ProfileViewsReport
  RendererGone = 64,               // ViewReport
  Unused65 = 65,                   // NoDetail
  PageSourceReady = 66,            // ViewReport: flags[0], text (the source)
  FindResult = 67,                 // ViewReport: number (active match from 0, all bits set: unknown), amount, text
  ExtensionStoreClick = 68,        // ViewReport: text
  SplitTreeReported = 69,          // SplitTreeReport
  PageWindowCommand = 70,          // ViewReport: text (the command id); posted by the desktop as another message
};
inline constexpr std::size_t kEngineEventKinds = 71;

// A record the engine hands over boxed (a request, an icon, a settlement, a reply handle), shared by the copies of
// the event's fields. It is read back only as the type it was boxed as: any other type reads as none.
class EngineRecord {
 public:
  EngineRecord() = default;
  template <class T>
  static EngineRecord of(T value) {
    EngineRecord record;
    record.box_ = std::make_shared<Boxed<T>>(std::move(value));
    return record;
  }
  template <class T>
  T* get() {
    auto* boxed = dynamic_cast<Boxed<T>*>(box_.get());
    return boxed ? &boxed->value : nullptr;
  }
  template <class T>
  const T* get() const {
    const auto* boxed = dynamic_cast<const Boxed<T>*>(box_.get());
    return boxed ? &boxed->value : nullptr;
  }
  bool empty() const { return box_ == nullptr; }

 private:
  struct Box {
    virtual ~Box() = default;
  };
  template <class T>
  struct Boxed final : Box {
    explicit Boxed(T v) : value(std::move(v)) {}
    T value;
  };
  std::shared_ptr<Box> box_;
};

// Kinds 0, 61 and 65.
struct NoDetail {};

// Kinds 1, 2, 5 to 13, 15, 16, 37 and 54: about a profile, its extensions and its requests.
struct ProfileReport {
  core::ids::ProfileId profile{};
  std::optional<core::ids::ItemId> item{};
  std::uint64_t serial = 0;
  std::array<std::uint8_t, 3> flags{};
  std::string text{};
  EngineRecord record{};
};

// A user-content settlement (kind 3): the generation the engine settled and how.
enum class UserContentOutcomeKind : std::uint8_t { Applied, Retained, Unavailable };
struct UserContentOutcome {
  UserContentOutcomeKind kind = UserContentOutcomeKind::Applied;
  std::uint64_t generation = 0;  // Applied
  std::string failure{};           // Retained, Unavailable
};
// The scope is `Global` without a profile.
struct UserContentSettlement {
  std::uint64_t generation = 0;
  UserContentOutcome outcome{};
  std::optional<core::ids::ProfileId> scope{};
  // The owner whose content it is, and the charge its scope held before (none for a scope seen first).
  core::Ulid owner{};
  std::optional<std::uint64_t> previous_charge{};
};

// Kinds 4 and 14: a request record with no scope of its own.
struct BoxedRequest {
  EngineRecord record{};
};

// Kinds 17 to 36, 43 to 53, 55 to 60, 62, 64, 66 to 68 and 70: about one native view of an item. `view_generation` is
// the one the engine gave that view instance; the shell takes the report only from the item's current view.
struct ViewReport {
  core::ids::ItemId view;
  std::uint64_t view_generation = 0;
  std::array<std::uint8_t, 3> flags{};
  std::string text{};
  std::optional<std::string> address{};
  std::uint64_t serial = 0;
  std::uint32_t number = 0;
  std::uint64_t amount = 0;
  double scale = 0;
  std::optional<core::ids::ItemId> new_item{};
  EngineRecord record{};
};

// The reply handle of a page's new-window request (kind 45): called once when the shell took the new tab. A handle
// dropped uncalled leaves the request unhandled, and the engine then opens no window.
struct OpenedViewReply {
  std::function<void()> adopted;
};

// Kinds 38 to 42: the sleep handshake of a tab's view and its memory figures. `view_generation` is the view's that
// settled, ended or was measured (for kind 40, the woken view's).
struct SleepReport {
  core::ids::ItemId view;
  std::uint64_t view_generation = 0;
  std::optional<core::ids::ProfileId> profile{};  // 39 to 42
  std::uint64_t sleep_generation = 0;           // 38 to 41
  bool ready = false;                           // 38
  std::uint64_t bytes = 0;                      // 42
};

// Kind 63.
struct ProfileViewsReport {
  core::ids::ProfileId profile{};
  std::vector<core::ids::ItemId> views{};
};

// Kind 69.
struct SplitTreeReport {
  std::uint64_t window = 0;
  std::optional<core::SplitTree> split{};
};

using EngineEventBody = std::variant<NoDetail, ProfileReport, UserContentSettlement, BoxedRequest, ViewReport,
                                     SleepReport, ProfileViewsReport, SplitTreeReport>;

// The variant index of a kind's family.
constexpr std::size_t engine_event_family(EngineEventKind kind) {
  using K = EngineEventKind;
  const auto n = static_cast<std::uint8_t>(kind);
  if (kind == K::RuntimeRestartRequired || kind == K::Unused61 || kind == K::Unused65) return 0;
  if (kind == K::UserContentSettled) return 2;
  if (kind == K::ExtensionBrowserRequest || kind == K::ExtensionDataRequest) return 3;
  if (kind == K::ProfileViewsEnded) return 6;
  if (kind == K::SplitTreeReported) return 7;
  if (n >= 38 && n <= 42) return 5;
  if (n <= 16 || kind == K::SiteIconReport || kind == K::PagePermissionRequest) return 1;
  return 4;
}
template <EngineEventKind K>
using EngineEventBodyOf = std::variant_alternative_t<engine_event_family(K), EngineEventBody>;

class EngineEvent {
 public:
  EngineEvent(EngineEvent&&) noexcept;
  EngineEvent& operator=(EngineEvent&&) noexcept;
  EngineEvent(const EngineEvent&) = delete;
  EngineEvent& operator=(const EngineEvent&) = delete;
  ~EngineEvent();

  // The kind with its own family's fields; another family does not compile.
  template <EngineEventKind K>
  static EngineEvent of(EngineEventBodyOf<K> body = {}) {
    return EngineEvent(K, EngineEventBody(std::in_place_index<engine_event_family(K)>, std::move(body)));
  }
  // For a kind known only at run time: none when the body is not the kind's family or the kind is not one of ours.
  static std::optional<EngineEvent> make(EngineEventKind kind, EngineEventBody body);

  EngineEventKind kind() const { return kind_; }
  // The fields when the event is of that family, else null.
  template <class Family>
  Family* as() {
    return std::get_if<Family>(&body_);
  }
  template <class Family>
  const Family* as() const {
    return std::get_if<Family>(&body_);
  }

 private:
  EngineEvent(EngineEventKind kind, EngineEventBody body);
  EngineEventKind kind_;
  EngineEventBody body_;
};

}  // namespace nomvel::engine
