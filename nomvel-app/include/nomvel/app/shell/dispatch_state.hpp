#pragma once
// What the shell's message dispatcher keeps between messages: whether the shell was bootstrapped, which windows'
// privileged renderers are ready, the engine's idle instant, the chrome's visibility, the focus cover, the service
// installed once (the notes service; the favicon prober belongs to the favicon area), the per-window pending store
// reads, and the payload places of the messages that the dispatcher reads itself or that carry a tab command.

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

inline constexpr std::string_view kRefusedForUnavailableWindow = "window: refused a command for an unavailable window";
inline constexpr std::string_view kExtensionMetadataNotReconciled =
    "extensions: maintenance could not reconcile browser metadata";
inline constexpr std::string_view kToolbarActionsNotRefreshed =
    "extensions: maintenance could not refresh toolbar actions";
inline constexpr std::string_view kFocusCoverPrefix = "focus.cover=";

// The engine is told it may release idle resources this long after the last tab activity.
inline constexpr auto kEngineIdleRelease = std::chrono::seconds(180);
// Page-lane settling runs at most this many passes after one message.
inline constexpr int kPageLanePasses = 4;
// The window a window-scoped message names when the desktop has none yet, and the one events go to without a focus.
inline constexpr std::uint64_t kFirstWindow = 1;

// The kinds the dispatcher reads itself.
namespace shell_kind {
inline constexpr std::uint8_t kRendererReady = 1;            // bytes 8-15 window
inline constexpr std::uint8_t kItemWindowCommand = 6;        // the item and the command id, as a tab command
inline constexpr std::uint8_t kFocusListener = 4;            // owns a shared WorkResourceObserver at 8
inline constexpr std::uint8_t kTabWindowHost = 5;            // owns a shared TabWindowHost at 8
inline constexpr std::uint8_t kWorkChanged = 16;             // owns an ipc WorkChangedV1 at 8
inline constexpr std::uint8_t kWorkEnvironmentChanged = 17;  // owns an ipc WorkEnvironmentChangedV1 at 8
inline constexpr std::uint8_t kResourceCall = 19;            // call at 8, reply at 24, profile at 32-47
inline constexpr std::uint8_t kDownloadCall = 21;            // as kind 23
inline constexpr std::uint8_t kHistoryCall = 22;             // as kind 23
inline constexpr std::uint8_t kBrowsingDataCall = 23;        // owns the call at 8, the reply at 24, profile at 32-47
inline constexpr std::uint8_t kBookmarkCall = 24;            // as kind 23
inline constexpr std::uint8_t kTimeCall = 29;                // as kind 23
inline constexpr std::uint8_t kZoomCall = 30;                // as kind 23
inline constexpr std::uint8_t kTimeAnswer = 31;              // the store's answer to a time call, owned at 24
inline constexpr std::uint8_t kMediaAdmission = 20;          // the same places
inline constexpr std::uint8_t kChromeShown = 32;             // byte 1 shown
inline constexpr std::uint8_t kSuspensionChanged = 33;       // byte 1: 1 when the system is active again, 0 when it went idle
inline constexpr std::uint8_t kStartNotesService = 41;       // owns a shared NotesService at 8
inline constexpr std::uint8_t kNotesRequest = 42;            // as kind 19, with a NoteCall
inline constexpr std::uint8_t kHistoryList = 26;             // the item, owns the reply sender at 8
inline constexpr std::uint8_t kHistoryOffset = 27;           // the item, the offset at 4-7, the expected address
inline constexpr std::uint8_t kPendingWorkStep = 38;
// The wake-up carries nothing. The timer posts it at the page-lane and Work page deadlines, Work's page tasks and
// resources post it, and so does the end of each person hand-over of Work. It has no handler of its own: the Work
// page session takes what completed or ran out since, as after its other messages, and the steps that follow every
// message run. Several queued count as one.
inline constexpr std::uint8_t kWakeUp = 46;
inline constexpr std::uint8_t kBootstrap = 48;
inline constexpr std::uint8_t kSetEssential = 52;             // see set_essential_message
inline constexpr std::uint8_t kEssentialsKeep = 53;           // the site id as the text
inline constexpr std::uint8_t kEssentialsRelease = 54;        // the site id as the text
inline constexpr std::uint8_t kProfileRename = 55;            // the name as the text
inline constexpr std::uint8_t kProfilesCreate = 56;           // the name, the flag switch to it, the avatar
inline constexpr std::uint8_t kProfilesSwitch = 57;           // the profile
inline constexpr std::uint8_t kProfilesRename = 58;           // the profile, the name
inline constexpr std::uint8_t kProfilesSetAvatar = 59;        // the profile, the avatar
inline constexpr std::uint8_t kProfilePhoto = 60;             // the profile at 16-31, the reply sender at 32
inline constexpr std::uint8_t kProfilesGet = 61;              // the reply sender at 8
inline constexpr std::uint8_t kAnswerPageRequest = 64;        // the item, the serial at 4-7, the answer in byte 1
inline constexpr std::uint8_t kAnswerSignIn = 65;             // the item, the request id at 4-7, owns credentials at 8
inline constexpr std::uint8_t kContinuePastCertificate = 66;  // the item
inline constexpr std::uint8_t kContinuePastBlock = 67;        // the item, the address owned at 8
inline constexpr std::uint8_t kLeaveBlockedPage = 68;         // the item
inline constexpr std::uint8_t kSplitWithTab = 71;             // the other item, byte 1 the axis
inline constexpr std::uint8_t kHistoryBack = 69;              // the item
inline constexpr std::uint8_t kHistoryForward = 70;           // the item
inline constexpr std::uint8_t kUnsplit = 72;
inline constexpr std::uint8_t kLeaveSplit = 73;               // the item
inline constexpr std::uint8_t kTabMenuAction = 74;            // the item, byte 1 the action (1 and 2 open a window)
inline constexpr std::uint8_t kWindowSize = 76;
inline constexpr std::uint8_t kWindowMoved = 77;              // the window's geometry changed
inline constexpr std::uint8_t kPromptFrontCheck = 78;         // bytes 8-15 width, 16-23 height (64-bit floats)
inline constexpr std::uint8_t kStopTabCapture = 79;           // the item, the capture's token at 32-39
inline constexpr std::uint8_t kTabMuted = 80;                 // the item, the flag muted
inline constexpr std::uint8_t kMediaPlayerAction = 81;        // the item, owns an ipc MediaPlayerAction at 8
inline constexpr std::uint8_t kSidebarWidth = 83;            // byte 1 commit, bytes 8-15 width
inline constexpr std::uint8_t kSidebarHidden = 84;           // byte 8 hidden, byte 9 hidden by the person
inline constexpr std::uint8_t kCaptionBand = 86;             // bytes 8-15 height
inline constexpr std::uint8_t kResizeGuide = 87;             // byte 8 shown, bytes 16-23 proposed width
inline constexpr std::uint8_t kCardHost = 88;                // byte 8 the sidebar can host the card
inline constexpr std::uint8_t kChromeModal = 89;             // byte 8 a modal is open
inline constexpr std::uint8_t kTabDragOver = 95;             // byte 8 over the strip
inline constexpr std::uint8_t kDividerGrab = 97;             // bytes 8-15 x, 16-23 y
inline constexpr std::uint8_t kDividerDrag = 98;             // bytes 8-15 x, 16-23 y
inline constexpr std::uint8_t kTabDrop = 96;                 // the item, x at 32-39, y at 40-47
inline constexpr std::uint8_t kDividerRelease = 99;           // the flag: a final point at 8-15 x, 16-23 y
inline constexpr std::uint8_t kExtensionOptions = 107;       // profile at 8-23, owns the extension id text at 24
inline constexpr std::uint8_t kExtensionView = 108;          // forwarded whole
inline constexpr std::uint8_t kOpenLinkFromTab = 121;       // the source item, the link as the text, the flag private
inline constexpr std::uint8_t kStoreBackedCompletion = 137;  // byte 1 success, owns the token text at 8
inline constexpr std::uint8_t kFaviconProber = 145;          // owns a shared ProbeSink at 8
inline constexpr std::uint8_t kFaviconProbe = 146;           // the profile, byte 1 the surface, the texts at 8
inline constexpr std::uint8_t kFaviconFetched = 147;         // the profile, the origin as the text, the icon at 32
inline constexpr std::uint8_t kPageIconProbed = 148;         // owns a PageProbeAnswer at 8
inline constexpr std::uint8_t kPromptExpiry = 105;           // the page-permission prompt's deadline passed
inline constexpr std::uint8_t kMaintenanceTick = 164;
}  // namespace shell_kind

// Where a tab command carries its fields: the item at bytes 16-31 (most significant byte first, as the timer's
// per-item messages), a text owned at 8, a flag in byte 1; kind 90 its tool view in byte 8.
inline constexpr std::size_t kCommandItemAt = 16;
inline constexpr std::size_t kCommandTextAt = 8;
inline constexpr std::size_t kCommandFlagAt = 1;
inline constexpr std::size_t kToolViewAt = 8;
// A profile command names its profile where a tab command names its item; kinds 56 and 59 carry the avatar's
// bits at 32-39 and own the photo at 40.
inline constexpr std::size_t kCommandProfileAt = kCommandItemAt;
inline constexpr std::size_t kAvatarAt = 32;
inline constexpr std::size_t kPhotoAt = 40;
inline constexpr std::size_t kDropPointAt = 32;
// Kind 101 is written and read by `toolbar_action_message` / `read_toolbar_action_message` alone.
// Kinds 64 and 65: the page request's serial or the sign-in's id at bytes 4-7 (kind 27's offset place).
// Kind 27: the signed offset at bytes 4-7. Kind 123: the addresses owned at 8 as a list of texts.
inline constexpr std::size_t kHistoryOffsetAt = 4;
inline constexpr std::size_t kUrlListAt = 8;
// Kind 124: the key owned at 8, the value owned at 24. Kind 126 ("work.screenshots"): the value as the flag.
inline constexpr std::size_t kSettingValueAt = 24;
// Kind 23 owns its reply at 24 and names its profile as the words at 32-47, as kinds 19, 20 and 42 do.
inline constexpr std::size_t kCallReplyAt = 24;
inline constexpr std::size_t kRequestProfileAt = 32;
// Kinds 21 to 24, 29 and 30: the call record owned at 8 (kCommandTextAt), the reply owned at 24 (a function that
// takes the call's response record, and whose dropping tells the caller no answer comes), the profile the front-end
// expects at 32-47.
template <class Call, class Reply>
ShellMessage data_call_message(std::uint8_t kind, Call call, Reply reply, core::ids::ProfileId expected) {
  ShellMessage message(kind);
  message.attach(kCommandTextAt, std::move(call));
  message.attach(kCallReplyAt, std::move(reply));
  message.set_word(kRequestProfileAt, expected.value().hi).set_word(kRequestProfileAt + 8, expected.value().lo);
  return message;
}
// Kind 147 owns the fetched icon, an optional StoredIcon, at 32.
inline constexpr std::size_t kFetchedIconAt = 32;
// A store read result of read kind 0 carries its key at 24 and its identity at 32-47.
inline constexpr std::uint64_t kSearchReadKind = 0;
inline constexpr std::size_t kReadKindAt = 16;
inline constexpr std::size_t kReadKeyAt = 24;
inline constexpr std::size_t kReadIdentityAt = 32;

ShellMessage item_command_message(std::uint8_t kind, core::ids::ItemId item, bool flag = false);
ShellMessage text_command_message(std::uint8_t kind, std::string text, bool flag = false);
ShellMessage item_text_command_message(std::uint8_t kind, core::ids::ItemId item, std::string text);
std::optional<core::ids::ItemId> command_item(const ShellMessage& message);
// Kind 96: the item, x at 32-39 and y at 40-47 (64-bit floats).
ShellMessage tab_drop_message(core::ids::ItemId item, double x, double y);
// Kind 79: the tab whose camera and microphone capture to stop, and the capture's token at 32-39.
inline constexpr std::size_t kCaptureTokenAt = 32;
ShellMessage stop_tab_capture_message(core::ids::ItemId item, std::uint64_t token);
// Kind 95: byte 8 whether the drag is over the strip, then the point at 16-23 (x) and 24-31 (y); no point when the
// drag left the strip.
struct StripPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const StripPoint&, const StripPoint&) = default;
};
ShellMessage tab_drag_over_message(std::optional<StripPoint> point);
std::optional<StripPoint> tab_drag_point(const ShellMessage& message);
// Kind 122: the query owned at 8 (none ends the search), the direction as the flag.
ShellMessage page_find_message(std::optional<std::string> query, bool forward);
// Kind 52: the item, the flag essential, the tab to place it before at 32-47 when byte 48 is set.
ShellMessage set_essential_message(core::ids::ItemId item, bool essential, std::optional<core::ids::ItemId> before);
std::optional<core::ids::ItemId> essential_before(const ShellMessage& message);
// Kind 64: the item, the request's serial at 4-7, the answer (0 allow, 1 always allow, 2 dismiss) in byte 1.
ShellMessage page_request_answer_message(core::ids::ItemId item, std::uint32_t serial, std::uint8_t answer);
// Kind 71: the other item, the split axis in byte 1.
ShellMessage split_with_tab_message(core::ids::ItemId other, std::uint8_t axis);
// Kind 74: the tab the context menu was shown for, the action's byte (`tab_menu_action`) in byte 1.
ShellMessage tab_menu_action_message(core::ids::ItemId item, std::uint8_t action);

// The notes service of the personal tools: takes a note call for a profile and answers it later.
class NotesService {
 public:
  virtual ~NotesService() = default;
  // A note call for the profile, the front-end's or a lookup's: a service that takes it moves `reply` out and answers
  // through it later; false leaves `reply` to the shell, which answers "unavailable" at once.
  virtual bool call(core::ids::ProfileId profile, const core::notes::NoteCall& call,
                    std::move_only_function<void(core::notes::NoteResponse)>& reply) = 0;
};

// A store read one window waits for: its key and its identity.
struct PendingStoreRead {
  std::uint64_t key = 0;
  core::Ulid identity;
};

struct ShellDispatchState {
  bool bootstrapped = false;
  std::set<std::uint64_t> ready_windows;
  // Set when a tab finished loading; none while the engine is under memory pressure or was told it is idle.
  std::optional<platform::Clock::time_point> engine_idle_since;
  bool chrome_shown = false;
  bool chrome_modal = false;
  std::optional<std::string> focus_cover_host;
  std::shared_ptr<NotesService> notes;
  std::map<std::uint64_t, PendingStoreRead> pending_reads;  // by window
  // The page-lane deadline last given to the timer worker.
  std::optional<platform::Clock::time_point> armed_lane_deadline;
};

}  // namespace nomvel::app
