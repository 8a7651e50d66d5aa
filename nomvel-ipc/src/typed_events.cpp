/*
 * Declares what the desktop events carry, lists those events in one table and builds the set of
 * typed commands and events. A row of kTypedEvents joins a typed name, an optional DOM event name
 * and a producer that registers the payload type. build_typed_commands has the commands described
 * first, then copies the rows into an EventTable, where a repeated name stops the process, and
 * runs the producers against the same registry. Later, invoke passes commands to the shared
 * dispatcher, and dom_event_of answers from the table.
 */
#include "nomvel/ipc/typed_events.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "module_paths.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

namespace desktop {

using json::required;

// ---- Records the plain event records hold -------------------------------------------------------------------------

namespace browser_import {
// Built on the first call and returned by reference after that, like the other declarations here.
// The value that crosses is the listed name in snake case, so Essentials becomes essentials.
NOMVEL_JSON_TYPE(ImportKindView) {
  using E = ImportKindView;
  static const auto& decl =
      json::enumeration<E>(modules::kDesktopBrowserImport, "ImportKindView")
          .rename_all(json::Rename::SnakeCase)
          .value(E::Essentials, "Essentials", " Sites kept at the top of the other browser's sidebar.")
          .value(E::Bookmarks, "Bookmarks")
          .value(E::History, "History")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(ImportStateView) {
  using E = ImportStateView;
  static const auto& decl = json::enumeration<E>(modules::kDesktopBrowserImport, "ImportStateView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Queued, "Queued")
                                .value(E::Running, "Running")
                                .value(E::Done, "Done")
                                .value(E::Partial, "Partial")
                                .value(E::Failed, "Failed")
                                .value(E::Skipped, "Skipped")
                                .build();
  return decl;
}

// A failed kind need not have one of these. When there is nothing useful to say, the problem key
// of ImportKindProgressView is null, so failed together with a null problem is a valid pair.
NOMVEL_JSON_TYPE(ImportProblemView) {
  using E = ImportProblemView;
  static const auto& decl =
      json::enumeration<E>(modules::kDesktopBrowserImport, "ImportProblemView",
                           " Why a kind failed, when chrome can say something useful about it.")
          .rename_all(json::Rename::SnakeCase)
          .value(E::Busy, "Busy", " The browser holds its files locked; quitting it lets the import run.")
          .value(E::Permission, "Permission")
          .value(E::Unreadable, "Unreadable")
          .value(E::Missing, "Missing")
          .value(E::Storage, "Storage", " Nomvel could not keep what was read.")
          .build();
  return decl;
}

// done is required while total may be null, so a reader must be able to show progress without a
// known end. A fraction can be worked out only once total is there, and a total of 0 has to be
// kept out of the division.
NOMVEL_JSON_TYPE(ImportKindProgressView) {
  using T = ImportKindProgressView;
  static const auto& decl = json::record<T>(modules::kDesktopBrowserImport, "ImportKindProgressView")
                                .field("kind", &T::kind, required)
                                .field("state", &T::state, required)
                                .field("done", &T::done, required)
                                .field("total", &T::total, json::null_when_none)
                                .field("problem", &T::problem, json::null_when_none)
                                .build();
  return decl;
}

// As the whole job is sent each time, a receiver replaces what it holds and does not merge, and
// the next event makes up for a missed one. finished and cancelled are separate flags, and both
// are required.
NOMVEL_JSON_TYPE(ImportJobView) {
  using T = ImportJobView;
  static const auto& decl = json::record<T>(modules::kDesktopBrowserImport, "ImportJobView",
                                            " The running import, whole, each time it moves.")
                                .field("source", &T::source, required)
                                .field("profile", &T::profile, required)
                                .field("kinds", &T::kinds, required)
                                .field("finished", &T::finished, required)
                                .field("cancelled", &T::cancelled, required)
                                .build();
  return decl;
}
}  // namespace browser_import

namespace voice {
NOMVEL_JSON_TYPE(VoicePhaseV1) {
  using E = VoicePhaseV1;
  static const auto& decl = json::enumeration<E>(modules::kDesktopVoice, "VoicePhaseV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Listening, "Listening")
                                .value(E::Transcribing, "Transcribing")
                                .value(E::Done, "Done")
                                .value(E::Failed, "Failed")
                                .value(E::Cancelled, "Cancelled")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(VoiceEngineV1) {
  using E = VoiceEngineV1;
  static const auto& decl = json::enumeration<E>(modules::kDesktopVoice, "VoiceEngineV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::OnDevice, "OnDevice")
                                .value(E::OpenAi, "OpenAi")
                                .value(E::Groq, "Groq")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(VoiceFaultV1) {
  using E = VoiceFaultV1;
  static const auto& decl = json::enumeration<E>(modules::kDesktopVoice, "VoiceFaultV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::MicrophoneDenied, "MicrophoneDenied")
                                .value(E::RecognitionDenied, "RecognitionDenied")
                                .value(E::NoMicrophone, "NoMicrophone")
                                .value(E::LanguageUnavailable, "LanguageUnavailable")
                                .value(E::DictationOff, "DictationOff")
                                .value(E::NoEngine, "NoEngine")
                                .value(E::KeyRefused, "KeyRefused")
                                .value(E::OutOfCredit, "OutOfCredit")
                                .value(E::RateLimited, "RateLimited")
                                .value(E::Offline, "Offline")
                                .value(E::ProviderDown, "ProviderDown")
                                .value(E::TooLong, "TooLong")
                                .value(E::Busy, "Busy")
                                .value(E::Unavailable, "Unavailable")
                                .build();
  return decl;
}

// partial and text belong to different stages: partial may change from one event to the next,
// while text is the final result. The four optional keys are written as null when there is nothing
// to tell. take ties the event to the VoiceLevels events with the same take.
NOMVEL_JSON_TYPE(VoiceChanged) {
  using T = VoiceChanged;
  static const auto& decl =
      json::record<T>(modules::kDesktopVoice, "VoiceChanged", " A take moved on. `text` is set once, when it is done.")
          .field("take", &T::take, required)
          .field("phase", &T::phase, required)
          .field("engine", &T::engine, json::null_when_none)
          .field("partial", &T::partial, json::null_when_none,
                 " The words so far, while listening, when the engine streams them.")
          .field("text", &T::text, json::null_when_none)
          .field("fault", &T::fault, json::null_when_none)
          .build();
  return decl;
}

// At one level per 40 ms there are 25 levels a second, shared by about ten events, so an event
// holds two or three. A reader has to go by the length of the list and not by a fixed count. Each
// line of the description text starts with a space, also after a line break.
NOMVEL_JSON_TYPE(VoiceLevels) {
  using T = VoiceLevels;
  static const auto& decl = json::record<T>(modules::kDesktopVoice, "VoiceLevels",
                                            " Input levels in percent, one per 40 ms of audio, oldest first; they\n"
                                            " arrive about ten times a second.")
                                .field("take", &T::take, required)
                                .field("levels", &T::levels, required)
                                .build();
  return decl;
}
}  // namespace voice

namespace swipe {
NOMVEL_JSON_TYPE(SwipePhase) {
  using E = SwipePhase;
  static const auto& decl =
      json::enumeration<E>(modules::kDesktopSwipe, "SwipePhase")
          .rename_all(json::Rename::SnakeCase)
          .value(E::Began, "Began", " Fingers landed: a new gesture, even in the middle of the last one's momentum.")
          .value(E::Changed, "Changed")
          .value(E::Lifted, "Lifted", " Fingers lifted. What follows is momentum and is not sent.")
          .build();
  return decl;
}

// dx and dy are steps and not positions, so a reader adds them up: a dx of 4 and then 6 is 10
// points to the right. The sum has to start afresh at began, which can come while the last
// gesture's momentum is still running. Use time for the distance between two events.
NOMVEL_JSON_TYPE(SwipeScroll) {
  using T = SwipeScroll;
  static const auto& decl =
      json::record<T>(modules::kDesktopSwipe, "SwipeScroll",
                      " Fingers' travel since the last event, positive to the right and down, in\n"
                      " points; `time` is the event's own clock in milliseconds.")
          .field("phase", &T::phase, required)
          .field("dx", &T::dx, required)
          .field("dy", &T::dy, required)
          .field("time", &T::time, required)
          .build();
  return decl;
}
}  // namespace swipe

NOMVEL_JSON_TYPE(ResourceChangeKind) {
  using E = ResourceChangeKind;
  static const auto& decl = json::enumeration<E>(modules::kDesktop, "ResourceChangeKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Task, "Task")
                                .value(E::TaskList, "TaskList")
                                .value(E::Object, "Object")
                                .value(E::Media, "Media")
                                .build();
  return decl;
}

namespace browser_credentials {
NOMVEL_JSON_TYPE(BrowserPasskeyAuthorizationView) {
  using E = BrowserPasskeyAuthorizationView;
  static const auto& decl = json::enumeration<E>(modules::kDesktopBrowserCredentials, "BrowserPasskeyAuthorizationView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Authorized, "Authorized")
                                .value(E::Denied, "Denied")
                                .value(E::NotDetermined, "NotDetermined")
                                .value(E::EntitlementRequired, "EntitlementRequired")
                                .value(E::Unknown, "Unknown")
                                .value(E::Unavailable, "Unavailable")
                                .value(E::Unsupported, "Unsupported")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BrowserCredentialCapabilityView) {
  using T = BrowserCredentialCapabilityView;
  static const auto& decl =
      json::record<T>(modules::kDesktopBrowserCredentials, "BrowserCredentialCapabilityView")
          .field("system_password_autofill", &T::system_password_autofill, required)
          .field("passkey_authorization", &T::passkey_authorization, required)
          .field("can_request_passkey_authorization", &T::can_request_passkey_authorization, required)
          .build();
  return decl;
}
}  // namespace browser_credentials

// ---- Plain event records ------------------------------------------------------------------------------------------

namespace keymap {
// This is a signal and not data: the keymap itself is not in the payload and has to be fetched.
// WorkModelsChanged works the same way.
NOMVEL_JSON_TYPE(KeymapChanged) {
  static const auto& decl =
      json::record<KeymapChanged>(modules::kDesktopKeymap, "KeymapChanged", " The keymap changed; read it again.")
          .field("version", &KeymapChanged::version, required)
          .build();
  return decl;
}
}  // namespace keymap

namespace work_models {
NOMVEL_JSON_TYPE(WorkModelsChanged) {
  static const auto& decl =
      json::record<WorkModelsChanged>(modules::kDesktopWorkModels, "WorkModelsChanged",
                                      " Something in the picker or Settings → AI changed; read it again.")
          .field("version", &WorkModelsChanged::version, required)
          .build();
  return decl;
}
}  // namespace work_models

// kind says what sort of thing id names, so the two have to be read together. The changed content
// does not cross, only a revision that a reader can compare with the one it holds.
NOMVEL_JSON_TYPE(ResourceChanged) {
  using T = ResourceChanged;
  static const auto& decl = json::record<T>(modules::kDesktop, "ResourceChanged")
                                .field("profile", &T::profile, required)
                                .field("kind", &T::kind, required)
                                .field("id", &T::id, required)
                                .field("revision", &T::revision, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DownloadsChanged) {
  static const auto& decl = json::record<DownloadsChanged>(modules::kDesktop, "DownloadsChanged")
                                .field("profile", &DownloadsChanged::profile, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(NoteOpenRequested) {
  using T = NoteOpenRequested;
  static const auto& decl = json::record<T>(modules::kDesktop, "NoteOpenRequested")
                                .field("profile", &T::profile, required)
                                .field("id", &T::id, required)
                                .build();
  return decl;
}

// ---- Wrappers -----------------------------------------------------------------------------------------------------

#define NOMVEL_IPC_EVENT_WRAPPER_DECL(Name, Module)                                      \
  NOMVEL_JSON_TYPE(Name) {                                                               \
    static const auto& decl = json::newtype(Module, #Name, {}, &Name::value);            \
    return decl;                                                                         \
  }

// Each line declares a struct whose value member holds the payload. newtype registers it under the
// wrapper's own name, so two events can carry the same inner type and still be told apart. #Name
// makes that name from the C++ identifier, so renaming a struct also changes the identity that
// produce hashes from it. A new event of this sort needs the value member, a line here and a row
// in kTypedEvents with the count raised.
NOMVEL_IPC_EVENT_WRAPPER_DECL(WorkEnvironmentChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(WorkChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(WorkHumanChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(WorkDecisionPreferenceChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(ItemsChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(FaviconsChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(TabChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(ExtensionActionsChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(ExtensionActionFailed, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(ExtensionActionShortcut, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(WebExtensionAccessRequested, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(WebExtensionStoreClicked, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(PagePermissionPromptChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(UiCommand, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(FindChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(MediaPlayerChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(SearchChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(LayoutChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(RuntimeStatusChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(BlockerStatusChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(FocusChanged, modules::kDesktop)
NOMVEL_IPC_EVENT_WRAPPER_DECL(OperationProcessed, modules::kDesktop)
namespace notes {
// The macro takes a plain, unqualified name, so the line has to stand inside the namespace that
// holds the struct. The module is the one for notes as well.
NOMVEL_IPC_EVENT_WRAPPER_DECL(NotesChanged, modules::kDesktopNotes)
}  // namespace notes
namespace browser_credentials {
NOMVEL_IPC_EVENT_WRAPPER_DECL(BrowserCredentialCapabilityChanged, modules::kDesktopBrowserCredentials)
}  // namespace browser_credentials

#undef NOMVEL_IPC_EVENT_WRAPPER_DECL

}  // namespace desktop

// ---- The typed-event table ----------------------------------------------------------------------------------------

namespace {

// FNV-1a over the type's path, twice with different offsets: a fixed value per path, and the test of the table
// holds the 34 apart.
constexpr std::uint64_t fnv1a(std::string_view text, std::uint64_t offset) {
  std::uint64_t h = offset;
  for (const char c : text) {
    // The cast matters where char is signed: the byte 0xE9 would widen to 0xFFFFFFFFFFFFFFE9 and
    // flip the upper 56 bits too, so the hash would differ between platforms. The exclusive-or
    // before the multiplication is what makes this FNV-1a and not FNV-1.
    h ^= static_cast<unsigned char>(c);
    // Unsigned overflow is well defined, and the hash relies on it: the product is kept modulo 2
    // to the power of 64.
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Two 64-bit hashes of the same text make one 128-bit identity. The second offset is the first
// with its 32-bit halves exchanged. Changing either constant gives every type a new identity.
TypeIdentity identity_of(std::string_view path) {
  return TypeIdentity{fnv1a(path, 0xcbf29ce484222325ULL), fnv1a(path, 0x84222325cbf29ce4ULL)};
}

// Registers E and returns its reference together with its identity. Each payload type gets its own
// plain function, whose address a constexpr table can hold, and nothing is registered until that
// function is called with a registry.
template <class E>
EventDescription produce(json::Registry& registry) {
  json::TypeRef payload = registry.add<E>();
  // The order matters. Braced initialisation runs from left to right, so the name is hashed before
  // payload is moved from. With the two exchanged, the hash would read a name that may already be
  // empty.
  return EventDescription{identity_of(payload.name), std::move(payload)};
}

namespace d = desktop;

// The single list of events. The typed name and the DOM name are set independently: items-changed
// goes with nomvel:items, while nomvel:swipe has no DOM event, which nullopt marks. Typed names
// must be unique, or register_event stops the process. The stated size has to be kept in step by
// hand: one row too many does not compile, but one too few leaves an empty row at the end with no
// producer to call.
constexpr std::array<TypedEventRow, 34> kTypedEvents{{
    {"nomvel:keymap-changed", "nomvel:keymap-changed", &produce<d::keymap::KeymapChanged>},
    {"nomvel:import-progress", "nomvel:import-progress", &produce<d::browser_import::ImportJobView>},
    {"work-environment-changed", "nomvel:work-environment-changed", &produce<d::WorkEnvironmentChanged>},
    {"work-changed", "nomvel:work-changed", &produce<d::WorkChanged>},
    {"nomvel:work-human-changed", "nomvel:work-human-changed", &produce<d::WorkHumanChanged>},
    {"nomvel:work-decision-preference-changed", "nomvel:work-decision-preference-changed",
     &produce<d::WorkDecisionPreferenceChanged>},
    {"nomvel:work-models-changed", "nomvel:work-models-changed", &produce<d::work_models::WorkModelsChanged>},
    {"nomvel:voice-changed", "nomvel:voice-changed", &produce<d::voice::VoiceChanged>},
    {"nomvel:voice-levels", "nomvel:voice-levels", &produce<d::voice::VoiceLevels>},
    {"nomvel:page-assist-changed", "nomvel:page-assist-changed", &produce<page_assist::PageAssistChanged>},
    {"nomvel:swipe", std::nullopt, &produce<d::swipe::SwipeScroll>},
    {"items-changed", "nomvel:items", &produce<d::ItemsChanged>},
    {"favicons-changed", "nomvel:favicons", &produce<d::FaviconsChanged>},
    {"resource-changed", "nomvel:resource-changed", &produce<d::ResourceChanged>},
    {"notes-changed", "nomvel:notes-changed", &produce<d::notes::NotesChanged>},
    {"downloads-changed", "nomvel:downloads-changed", &produce<d::DownloadsChanged>},
    {"note-open-requested", "nomvel:note-open-requested", &produce<d::NoteOpenRequested>},
    {"tab-changed", "nomvel:tab", &produce<d::TabChanged>},
    {"extension-actions-changed", "nomvel:extension-actions", &produce<d::ExtensionActionsChanged>},
    {"extension-action-failed", "nomvel:extension-action-failed", &produce<d::ExtensionActionFailed>},
    {"extension-action-shortcut", "nomvel:extension-action-shortcut", &produce<d::ExtensionActionShortcut>},
    {"web-extension-access-requested", "nomvel:web-extension-access", &produce<d::WebExtensionAccessRequested>},
    {"web-extension-store-clicked", "nomvel:web-extension-store-click", &produce<d::WebExtensionStoreClicked>},
    {"browser-credential-capability-changed", std::nullopt,
     &produce<d::browser_credentials::BrowserCredentialCapabilityChanged>},
    {"page-permission-prompt-changed", "nomvel:page-permission-prompt", &produce<d::PagePermissionPromptChanged>},
    {"ui-command", "nomvel:ui-command", &produce<d::UiCommand>},
    {"find-changed", "nomvel:find", &produce<d::FindChanged>},
    {"media-player-changed", "nomvel:media-player", &produce<d::MediaPlayerChanged>},
    {"search-changed", "nomvel:search", &produce<d::SearchChanged>},
    {"layout-changed", "nomvel:layout", &produce<d::LayoutChanged>},
    {"runtime-status-changed", "nomvel:runtime-status", &produce<d::RuntimeStatusChanged>},
    {"blocker-status-changed", "nomvel:blocker-status", &produce<d::BlockerStatusChanged>},
    {"focus-changed", "nomvel:focus", &produce<d::FocusChanged>},
    {"operation-processed", "nomvel:operation-processed", &produce<d::OperationProcessed>},
}};

// ---- Fallible results ---------------------------------------------------------------------------------------------

template <class T>
json::TypeRef success_of(json::Registry& registry) {
  return json::ValueCodec<T>::describe(registry);
}
template <class T>
json::TypeRef nullable_success_of(json::Registry& registry) {
  // T is registered by itself and only the reference to it is made nullable, so other uses of T
  // are not affected.
  return registry.nullable_of(registry.add<T>());
}

// The describer of the success side is a template argument and not a parameter, so each instance
// is an ordinary function of a registry that a constexpr table can hold. For work_admit_folder it
// describes WorkFolderAdmitV1 and pairs it with the unit type.
template <json::TypeRef (*Success)(json::Registry&)>
json::TypeRef infallible_detail(json::Registry& registry) {
  // T first, then E: the success side's named types enter the registry before the failure's.
  json::TypeRef ok = Success(registry);
  // The unit type on the failure side means that a failure carries no detail: the caller learns
  // only that the command failed.
  return registry.result_of(std::move(ok), core::work::commands::unit_type());
}

// The second row names two commands in one string with a comma between them, so an exact
// comparison with a single command name does not find it. Rows with nullable_success_of may
// succeed with null: those for picking or choosing a folder, profiles_get and blocker_picker.
constexpr std::array<FallibleResult, 9> kFallibleResults{{
    {"work_admit_folder", &infallible_detail<&success_of<WorkFolderAdmitV1>>},
    {"work_pick_folder, work_choose_folder", &infallible_detail<&nullable_success_of<WorkFolderAdmitV1>>},
    {"profiles_get", &infallible_detail<&nullable_success_of<ProfilesView>>},
    {"blocker_stats", &infallible_detail<&success_of<BlockerStatsView>>},
    {"blocker_status", &infallible_detail<&success_of<BlockerStatusView>>},
    {"blocker_picker", &infallible_detail<&nullable_success_of<BlockerPickerView>>},
    {"site_permissions", &infallible_detail<&success_of<SitePermissionsView>>},
    {"media_admit_remote", &infallible_detail<&success_of<MediaAdmitV1>>},
    {"media_import", &infallible_detail<&success_of<MediaImportV1>>},
}};

}  // namespace

std::string TypeIdentity::hex() const {
  // The cast comes before the shift, because shifting a 64-bit value by 64 is undefined. The 128
  // bits need 32 digits of four bits each, so with high 0 and low 255 the text is thirty zeros and
  // then ff.
  return core::fixed_hex_lower((static_cast<unsigned __int128>(high) << 64) | low, 32);
}

void register_event(EventTable& table, std::string_view name, EventProducer producer) {
  // try_emplace leaves an existing entry as it is and reports that through inserted, so one lookup
  // both adds a new name and finds a clash. A clash is not returned as an error: the function ends
  // the process.
  const auto [it, inserted] = table.try_emplace(name, producer);
  if (inserted) return;
  it->second = producer;
  // Two declarations of one name would bind the front-end to one payload and send it another: start-up stops.
  std::fprintf(stderr, "Another event with name %.*s is already registered!\n", static_cast<int>(name.size()),
               name.data());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::span<const TypedEventRow> typed_events() { return kTypedEvents; }

// To be called once for a table: a second call finds the first name already there and aborts.
void register_typed_events(EventTable& table) {
  for (const auto& row : kTypedEvents) register_event(table, row.name, row.producer);
}

// Looks through the rows for an exact match. tab-changed gives nomvel:tab. nullopt has two
// meanings that a caller cannot tell apart here: the name is not in the table, or, as with
// nomvel:swipe, the event is listed without a DOM name.
std::optional<std::string_view> dom_event_of(std::string_view typed_name) {
  for (const auto& row : kTypedEvents) {
    if (row.name == typed_name) return row.dom_event;
  }
  return std::nullopt;
}

std::span<const FallibleResult> fallible_results() { return kFallibleResults; }

// ---- The typed-command builder ------------------------------------------------------------------------------------

TypedCommandBuilder::TypedCommandBuilder() : registry_(std::make_unique<json::Registry>()) {}
TypedCommandBuilder::~TypedCommandBuilder() = default;
// The registry sits behind a unique_ptr, so a move passes on the pointer and the registry keeps
// its address. A builder that was moved from has a null registry_, so take_commands and
// take_events must not be called on it until another builder has been assigned to it.
TypedCommandBuilder::TypedCommandBuilder(TypedCommandBuilder&&) noexcept = default;
TypedCommandBuilder& TypedCommandBuilder::operator=(TypedCommandBuilder&&) noexcept = default;

// Replaces the dispatcher and the command descriptions, so a second call does not add to the
// first. describe runs at once against the builder's own registry and is not kept.
void TypedCommandBuilder::take_commands(std::shared_ptr<const InvokeDispatcher> dispatcher,
                                        const DescribeCommands& describe) {
  dispatcher_ = std::move(dispatcher);
  commands_ = describe(*registry_);
}

void TypedCommandBuilder::take_events(const EventTable& table) {
  // The producers run here, so the payload types enter the registry that the commands use. The
  // name is copied into a string of the builder's own. A name taken earlier gets the new
  // description, while earlier names that this table lacks stay.
  for (const auto& [name, producer] : table) events_.insert_or_assign(std::string(name), producer(*registry_));
}

bool TypedCommandBuilder::invoke(std::string_view command, const platform::host::InvokeContext& context,
                                 const platform::host::InvokeBody& body,
                                 const platform::host::InvokeResolver& resolver) const {
  // The order of the tests matters: the pointer may be null, the dispatcher behind it may be
  // empty, and only after both tests is it called. In those two cases the result is false and the
  // resolver has not been used. The command is not looked up in commands_ first, so telling
  // commands apart is the dispatcher's work.
  return dispatcher_ && *dispatcher_ && (*dispatcher_)(command, FrontEndInvocation(context), body, resolver);
}

TypedCommandBuilder build_typed_commands(std::shared_ptr<const InvokeDispatcher> dispatcher,
                                         const DescribeCommands& describe) {
  TypedCommandBuilder builder;
  // Commands go before events, so their types enter the registry first, and a type used by both is
  // first met through a command. Swapping the two steps would change the order of registration.
  builder.take_commands(std::move(dispatcher), describe);
  EventTable table;
  register_typed_events(table);
  // The table is needed only up to here. It serves to catch repeated names, and the builder has
  // its own copies of the names and descriptions once this returns.
  builder.take_events(table);
  return builder;
}

}  // namespace nomvel::ipc
