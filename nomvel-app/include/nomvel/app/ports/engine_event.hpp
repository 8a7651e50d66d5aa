#pragma once
// What the page engine reports about its views, profiles and extensions: one record per event, its kind first. The
// desktop forwards each into the shell mailbox as message kind 165 with the kind in byte 16 and the record attached.
// The record is flat: each kind fills the fields its comment names and leaves the rest at their defaults; records
// that belong to other areas of the shell (requests, icons, settlements) travel boxed in `payload`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

class ShellMessage;

enum class EngineEventKind : std::uint8_t {
  RuntimeRestartRequired = 0,      // nothing
  ProfileRestartRequired = 1,      // profile
  ContentPolicySettled = 2,        // generation (serial), profile, payload
  UserContentSettled = 3,          // user_content
  ExtensionBrowserRequest = 4,     // profile, payload
  OpenedTabNavigation = 5,         // generation (serial), profile, view (the tab), text
  ExtensionPageCloseRequest = 6,   // profile, view (the item)
  ExtensionPageUpdated = 7,        // flags[0] loading, [1] can go back, [2] can go forward; text (title); profile, view
  ToolbarActionsRefreshed = 8,     // profile, payload
  ToolbarActionSettled = 9,        // payload, profile
  ToolbarActionsInvalidated = 10,  // profile
  ExtensionRuntimeReport = 11,     // profile, payload
  WebExtensionAccessRequest = 12,  // profile, payload
  WebExtensionDesktopRequest = 13, // profile, payload
  ExtensionDataRequest = 14,       // payload
  ExtensionDataSubscription = 15,  // flags, profile
  ActionShortcutSettled = 16,      // profile, payload
  TitleChanged = 17,               // text, view
  UrlCommitted = 18,               // text, view
  DocumentCommitted = 19,          // generation (view generation), text, view
  DocumentCommittedAgain = 20,     // as 19
  NavigationSettled = 21,          // generation (navigation serial), view
  NavigationFailed = 22,           // flags[0] address flag, [1] failure kind, [2] detail; address; view
  ZoomSettled = 23,                // flags[0], text, view
  ZoomGesture = 24,                // scale, view
  NavigationActionFailed = 25,     // flags[0] action (0 reload, 1 hard reload, 2 back, 3 forward), view
  LoadingChanged = 26,             // flags[0] loading, view
  ContentFilterReport = 27,        // flags[0] pending, number (filters that stayed), view
  MediaCaptureChanged = 28,        // flags[0] camera, [1] microphone, generation (view generation), view
  ResponsivenessChanged = 29,      // flags[0] responsive, view
  MediaPlaybackChanged = 30,       // flags[0] playing, view
  MediaSessionChanged = 31,        // payload (or none), view
  PresentAloneRequested = 32,      // flags[0], view
  PageIconLoaded = 33,             // text (icon URL), payload, view
  PageIconFailed = 34,             // text (icon URL), address (the failure), view
  FaviconCandidates = 35,          // text (page URL), flags[0], payload, view
  PageFaviconImage = 36,           // text (page URL), payload (the image bytes), view
  SiteIconReport = 37,             // text, payload, profile
  SleepSettled = 38,               // generation, flags[0] ready, view
  SleptViewEnded = 39,             // generation, view, profile
  WakeSettled = 40,                // generation, view, profile
  SleepRefused = 41,               // generation, view, profile
  MemoryReport = 42,               // amount (bytes), view, profile
  HistoryFlagsChanged = 43,        // flags[0] can go back, [1] can go forward, view
  NavigationHistoryReport = 44,    // generation (value), view, payload
  OpenedViewAdoption = 45,         // flags[0], payload (reply handle), view (the opener), new_item
  ViewCloseRequested = 46,         // view
  ViewFocusRequested = 47,         // view
  PopupBlocked = 48,               // address (URL or none), view
  ExternalAppRequested = 49,       // flags[0] handler flag, address (application name), text (link), payload, view
  FocusSiteShut = 50,              // payload, view
  SameDocumentNavigation = 51,     // flags[0..1], text, view, payload
  BlankViewCloseRequested = 52,    // view
  NewTabRequested = 53,            // text, view
  PagePermissionRequest = 54,      // view (the item), profile, payload, generation (serial)
  HttpAuthRequested = 55,          // view, number (request id), payload
  HttpAuthEnded = 56,              // number (request id), view
  DownloadRequested = 57,          // view, number (request id), payload
  DownloadRequestEnded = 58,       // number (request id), view
  InsecureAutofill = 59,           // view
  PasswordSubmitted = 60,          // number (offer id), text (site), view
  Unused61 = 61,
  ViewCreationFailed = 62,         // view
  ProfileViewsEnded = 63,          // views, profile
  RendererGone = 64,               // view
  Unused65 = 65,
  PageSourceReady = 66,            // flags[0], text (the source), view
  FindResult = 67,                 // number (active match from 0, all bits set: unknown), amount (matches), text, view
  ExtensionStoreClick = 68,        // text, view
  SplitTreeReported = 69,          // window, split
  DesktopOnly70 = 70,              // posted by the desktop as another message
};
inline constexpr std::size_t kEngineEventKinds = 71;

// A user-content settlement: the generation the engine settled and how.
enum class UserContentOutcomeKind : std::uint8_t { Applied, Retained, Unavailable };
struct UserContentOutcome {
  UserContentOutcomeKind kind = UserContentOutcomeKind::Applied;
  std::uint64_t generation = 0;  // Applied
  std::string failure;           // Retained, Unavailable
};
// The scope is `Global` without a profile.
struct UserContentSettlement {
  std::uint64_t generation = 0;
  UserContentOutcome outcome;
  std::optional<core::ids::ProfileId> scope;
};

struct EngineEvent {
  EngineEvent();
  explicit EngineEvent(EngineEventKind kind);
  EngineEvent(EngineEvent&&) noexcept;
  EngineEvent& operator=(EngineEvent&&) noexcept;
  EngineEvent(const EngineEvent&) = delete;
  EngineEvent& operator=(const EngineEvent&) = delete;
  ~EngineEvent();

  EngineEventKind kind = EngineEventKind::RuntimeRestartRequired;
  std::optional<core::ids::ItemId> view;
  std::optional<core::ids::ItemId> new_item;
  std::optional<core::ids::ProfileId> profile;
  std::uint64_t window = 0;
  std::uint64_t generation = 0;
  std::array<std::uint8_t, 3> flags{};
  std::uint32_t number = 0;
  std::uint64_t amount = 0;
  double scale = 0;
  std::string text;
  std::optional<std::string> address;
  std::vector<core::ids::ItemId> views;
  std::optional<core::SplitTree> split;
  UserContentSettlement user_content;
  std::shared_ptr<void> payload;
};

// Byte 16 of the message is the kind; the record is owned by the word at 112. The fields the mailbox's merge and
// class rules compare (the view, profile, window or generation of each kind) are copied into the bytes before it at
// the places those rules read.
inline constexpr std::size_t kEngineEventKindAt = 16;
inline constexpr std::size_t kEngineEventRecordAt = 112;
ShellMessage engine_event_message(EngineEvent event);

}  // namespace nomvel::app
