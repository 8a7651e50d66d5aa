#pragma once
// The desktop's event records (module "nomvel_desktop_lib" and its sub-modules): the payload type of each typed
// event of the front-end's bindings. A wrapper holds one unnamed member and crosses as that member's JSON form with
// nothing around it; a plain record crosses as an object of its own fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/note_records.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/runtime_status.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::desktop {

// ---- Records of the desktop that the plain event records hold --------------------------------------------------

namespace browser_import {
enum class ImportKindView : std::uint8_t { Essentials, Bookmarks, History };
enum class ImportStateView : std::uint8_t { Queued, Running, Done, Partial, Failed, Skipped };
enum class ImportProblemView : std::uint8_t { Busy, Permission, Unreadable, Missing, Storage };

struct ImportKindProgressView {
  ImportKindView kind = ImportKindView::Essentials;
  ImportStateView state = ImportStateView::Queued;
  std::uint32_t done = 0;
  std::optional<std::uint32_t> total;  // none when the kind has no size
  std::optional<ImportProblemView> problem;
  friend bool operator==(const ImportKindProgressView&, const ImportKindProgressView&) = default;
};

// The running import, whole, each time it moves: at once the event record and a view of its own.
struct ImportJobView {
  std::string source;
  std::string profile;
  std::vector<ImportKindProgressView> kinds;  // one per kind of the job, in job order
  bool finished = false;
  bool cancelled = false;
  friend bool operator==(const ImportJobView&, const ImportJobView&) = default;
};

NOMVEL_JSON_TYPE(ImportKindView);
NOMVEL_JSON_TYPE(ImportStateView);
NOMVEL_JSON_TYPE(ImportProblemView);
NOMVEL_JSON_TYPE(ImportKindProgressView);
NOMVEL_JSON_TYPE(ImportJobView);
}  // namespace browser_import

namespace voice {
enum class VoicePhaseV1 : std::uint8_t { Listening, Transcribing, Done, Failed, Cancelled };
enum class VoiceEngineV1 : std::uint8_t { OnDevice, OpenAi, Groq };
enum class VoiceFaultV1 : std::uint8_t {
  MicrophoneDenied,
  RecognitionDenied,
  NoMicrophone,
  LanguageUnavailable,
  DictationOff,
  NoEngine,
  KeyRefused,
  OutOfCredit,
  RateLimited,
  Offline,
  ProviderDown,
  TooLong,
  Busy,
  Unavailable,
};
NOMVEL_JSON_TYPE(VoicePhaseV1);
NOMVEL_JSON_TYPE(VoiceEngineV1);
NOMVEL_JSON_TYPE(VoiceFaultV1);
}  // namespace voice

namespace swipe {
enum class SwipePhase : std::uint8_t { Began, Changed, Lifted };
NOMVEL_JSON_TYPE(SwipePhase);
}  // namespace swipe

enum class ResourceChangeKind : std::uint8_t { Task, TaskList, Object, Media };
NOMVEL_JSON_TYPE(ResourceChangeKind);

namespace browser_credentials {
enum class BrowserPasskeyAuthorizationView : std::uint8_t {
  Authorized,
  Denied,
  NotDetermined,
  EntitlementRequired,
  Unknown,
  Unavailable,
  Unsupported,
};
struct BrowserCredentialCapabilityView {
  bool system_password_autofill = false;
  BrowserPasskeyAuthorizationView passkey_authorization = BrowserPasskeyAuthorizationView::Unsupported;
  bool can_request_passkey_authorization = false;
  friend bool operator==(const BrowserCredentialCapabilityView&, const BrowserCredentialCapabilityView&) = default;
};
NOMVEL_JSON_TYPE(BrowserPasskeyAuthorizationView);
NOMVEL_JSON_TYPE(BrowserCredentialCapabilityView);
}  // namespace browser_credentials

// ---- Plain event records --------------------------------------------------------------------------------------

namespace keymap {
// Always sent with version 1: the signal to read the keymap again.
struct KeymapChanged {
  std::uint32_t version = 1;
  friend bool operator==(const KeymapChanged&, const KeymapChanged&) = default;
};
NOMVEL_JSON_TYPE(KeymapChanged);
}  // namespace keymap

namespace work_models {
// Always sent with version 1: the signal to read the model settings again.
struct WorkModelsChanged {
  std::uint32_t version = 1;
  friend bool operator==(const WorkModelsChanged&, const WorkModelsChanged&) = default;
};
NOMVEL_JSON_TYPE(WorkModelsChanged);
}  // namespace work_models

namespace voice {
struct VoiceChanged {
  std::uint32_t take = 0;
  VoicePhaseV1 phase = VoicePhaseV1::Listening;
  std::optional<VoiceEngineV1> engine;
  std::optional<std::string> partial;
  std::optional<std::string> text;
  std::optional<VoiceFaultV1> fault;
  friend bool operator==(const VoiceChanged&, const VoiceChanged&) = default;
};
struct VoiceLevels {
  std::uint32_t take = 0;
  std::vector<std::uint8_t> levels;
  friend bool operator==(const VoiceLevels&, const VoiceLevels&) = default;
};
NOMVEL_JSON_TYPE(VoiceChanged);
NOMVEL_JSON_TYPE(VoiceLevels);
}  // namespace voice

namespace swipe {
struct SwipeScroll {
  SwipePhase phase = SwipePhase::Began;
  double dx = 0;
  double dy = 0;
  double time = 0;
  friend bool operator==(const SwipeScroll&, const SwipeScroll&) = default;
};
NOMVEL_JSON_TYPE(SwipeScroll);
NOMVEL_JSON_HOLDS_REALS(SwipeScroll);
}  // namespace swipe

struct ResourceChanged {
  std::string profile;
  ResourceChangeKind kind = ResourceChangeKind::Task;
  std::string id;
  std::string revision;
  friend bool operator==(const ResourceChanged&, const ResourceChanged&) = default;
};
struct DownloadsChanged {
  std::string profile;
  friend bool operator==(const DownloadsChanged&, const DownloadsChanged&) = default;
};
struct NoteOpenRequested {
  std::string profile;
  std::string id;
  friend bool operator==(const NoteOpenRequested&, const NoteOpenRequested&) = default;
};
NOMVEL_JSON_TYPE(ResourceChanged);
NOMVEL_JSON_TYPE(DownloadsChanged);
NOMVEL_JSON_TYPE(NoteOpenRequested);

// ---- Wrappers ---------------------------------------------------------------------------------------------------
// `PageAssistChanged` (module "nomvel_desktop_lib::page_assist") is declared beside its payload.

#define NOMVEL_IPC_EVENT_WRAPPER(Name, Payload)                      \
  struct Name {                                                      \
    Payload value;                                                   \
    friend bool operator==(const Name&, const Name&) = default;      \
  };                                                                 \
  NOMVEL_JSON_TYPE(Name)

NOMVEL_IPC_EVENT_WRAPPER(WorkEnvironmentChanged, work::WorkEnvironmentChangedV1);
NOMVEL_IPC_EVENT_WRAPPER(WorkChanged, work::WorkChangedV1);
NOMVEL_IPC_EVENT_WRAPPER(WorkHumanChanged, work::human::WorkHumanChangedV1);
NOMVEL_IPC_EVENT_WRAPPER(WorkDecisionPreferenceChanged, work::decision::WorkDecisionPreferenceChangedV1);
NOMVEL_IPC_EVENT_WRAPPER(ItemsChanged, ItemsState);
NOMVEL_IPC_EVENT_WRAPPER(FaviconsChanged, FaviconsView);
NOMVEL_IPC_EVENT_WRAPPER(TabChanged, TabView);
NOMVEL_IPC_EVENT_WRAPPER(ExtensionActionsChanged, ExtensionActionsView);
NOMVEL_IPC_EVENT_WRAPPER(ExtensionActionFailed, ExtensionActionFailedView);
NOMVEL_IPC_EVENT_WRAPPER(ExtensionActionShortcut, ExtensionActionShortcutView);
NOMVEL_IPC_EVENT_WRAPPER(WebExtensionAccessRequested, WebExtensionAccessRequestView);
NOMVEL_IPC_EVENT_WRAPPER(WebExtensionStoreClicked, WebExtensionStoreClickView);
NOMVEL_IPC_EVENT_WRAPPER(PagePermissionPromptChanged, PagePermissionPromptView);
// The menu or keyboard command id, as a JSON string.
NOMVEL_IPC_EVENT_WRAPPER(UiCommand, std::string);
NOMVEL_IPC_EVENT_WRAPPER(FindChanged, FindResultView);
// JSON null when no player is shown.
NOMVEL_IPC_EVENT_WRAPPER(MediaPlayerChanged, std::optional<MediaPlayerView>);
NOMVEL_JSON_HOLDS_REALS(MediaPlayerChanged);
NOMVEL_IPC_EVENT_WRAPPER(SearchChanged, SearchResults);
NOMVEL_IPC_EVENT_WRAPPER(LayoutChanged, LayoutState);
NOMVEL_JSON_HOLDS_REALS(LayoutChanged);
NOMVEL_IPC_EVENT_WRAPPER(RuntimeStatusChanged, RuntimeStatus);
NOMVEL_IPC_EVENT_WRAPPER(BlockerStatusChanged, BlockerStatusView);
NOMVEL_IPC_EVENT_WRAPPER(FocusChanged, time::FocusStatus);
NOMVEL_JSON_HOLDS_REALS(FocusChanged);
NOMVEL_IPC_EVENT_WRAPPER(OperationProcessed, OperationDisposition);

namespace notes {
NOMVEL_IPC_EVENT_WRAPPER(NotesChanged, ::nomvel::core::notes::NoteChanges);
}  // namespace notes

namespace browser_credentials {
NOMVEL_IPC_EVENT_WRAPPER(BrowserCredentialCapabilityChanged, BrowserCredentialCapabilityView);
}  // namespace browser_credentials

#undef NOMVEL_IPC_EVENT_WRAPPER

}  // namespace nomvel::ipc::desktop
