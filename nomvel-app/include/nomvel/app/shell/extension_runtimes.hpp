#pragma once
// Which extensions run. The extension service tells the shell each profile's extensions; the shell lets them run
// only in profiles that may have extensions (named or default, not private, not being deleted), in at most three
// profiles at a time, and at most eight at once over all profiles. Every extension has a start state: running with
// the engine's record, starting, or not running with the reason shown in the extension list. An extension that finds
// no free slot waits; waiting extensions start as slots free up, those of older profiles and older extensions first
// (identifiers are time-ordered).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvel/app/ports/extension_runtime.hpp"
#include "nomvel/core/extensions/actions.hpp"
#include "nomvel/core/extensions/profiles.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::engine {
struct ExtensionBrowserRequest;
}  // namespace nomvel::engine

namespace nomvel::app {

using BrowserRequest = engine::ExtensionBrowserRequest;
struct ShellState;
struct ExtensionSurfacePublication;
struct TabLifecycle;
struct StoreButtonReport;
class ShellMessage;

inline constexpr std::size_t kMaxRunningExtensions = 8;
inline constexpr std::string_view kWaitingForSlotReason = "This Windows build supports eight running extensions.";
inline constexpr std::string_view kStartRefusedReason = "The browser could not start it.";
inline constexpr std::string_view kExtensionStartFailedLog = "extensions: an extension failed to start: ";
inline constexpr std::string_view kExtensionEraseRefusedLog = "extensions: the browser could not erase a removed extension";
inline constexpr std::string_view kSurfaceSyncAwaitsRetryLog =
    "extensions: browser-surface synchronization awaits retry";

// What a toolbar action refresh did: the engine took it, it must be retried, the runtime is gone and its
// registration was dropped.
inline constexpr std::uint32_t kToolbarRefreshAccepted = 1u << 0;
inline constexpr std::uint32_t kToolbarRefreshRetry = 1u << 8;
inline constexpr std::uint32_t kToolbarRefreshDropped = 1u << 16;

enum class ExtensionStartKind : std::uint8_t { Running, Starting, NotRunning };
struct ExtensionStartState {
  ExtensionStartKind kind = ExtensionStartKind::NotRunning;
  RunningExtensionRecord running;  // Running
  std::string reason;              // NotRunning
  friend bool operator==(const ExtensionStartState&, const ExtensionStartState&) = default;
};

// An extension of one profile. Start states are kept per profile: one extension installed in two profiles runs (or
// waits) in each on its own.
using ProfileExtensionKey = std::pair<core::ids::ProfileId, core::Ulid>;

// One extension of a profile with its start state, as the extension list shows it.
struct ExtensionListEntry {
  ExtensionRuntimeRecord extension;
  ExtensionStartState start;
  friend bool operator==(const ExtensionListEntry&, const ExtensionListEntry&) = default;
};

// A set that came before bootstrap, applied then, with the profile's extras.
struct PendingExtensionSet {
  std::vector<ExtensionRuntimeRecord> extensions;
  std::optional<core::Ulid> restart;
  std::vector<ExtensionListEntry> extras;
};

// One action of a registration: the tab it is for, whether it is enabled, its kind (kind 1 runs on any tab), the
// value a shortcut resolves to and the extension whose action it is.
struct ExtensionActionEntry {
  core::ids::ProfileId profile;
  core::ids::ItemId tab;
  bool enabled = false;
  std::uint8_t kind = 0;
  std::uint64_t value = 0;
  core::Ulid extension{};
  friend bool operator==(const ExtensionActionEntry&, const ExtensionActionEntry&) = default;
};

// The engine's toolbar actions of one runtime, as it reports them and as the shell registers them.
struct ExtensionActionState {
  core::ids::ProfileId profile;
  core::Ulid runtime;
  std::uint64_t handle = 0;
  std::vector<ExtensionActionEntry> actions;
  friend bool operator==(const ExtensionActionState&, const ExtensionActionState&) = default;
};

// The runtime a profile's extensions run in, as the extension host registered it; shared with the host, which
// clears `live` when the runtime ends.
struct ExtensionSurfaceRuntime {
  bool live = false;
  core::Ulid identity;
  std::uint64_t handle = 0;
  // Per runtime identity: whether its actions run on tabs that would otherwise refuse them.
  std::map<core::Ulid, bool> runs_on_refusing_tabs;
};

// One extension's action states as its last refresh gave them, under the surface generation it was asked for.
struct RefreshedExtensionActions {
  std::uint64_t generation = 0;
  std::vector<core::extensions::ExtensionActionState> states;
};

// A profile's last accepted browser surface. The next publication has generation + 1.
struct ExtensionSurfaceRecord {
  std::shared_ptr<const ExtensionSurfaceRuntime> runtime;
  bool runtime_present = false;
  std::uint64_t generation = 0;
  std::shared_ptr<const ExtensionSurfacePublication> published;
};

struct ExtensionRuntimeState {
  // Each profile's extensions as last reconciled, by extension id.
  std::map<core::ids::ProfileId, std::map<core::Ulid, ExtensionRuntimeRecord>> runtime_tables;
  std::map<ProfileExtensionKey, ExtensionStartState> start_states;
  std::map<core::ids::ProfileId, PendingExtensionSet> pending_sets;
  // What the extension service lists beside each profile's set (installations that do not run, each with the text
  // the list shows for it), kept until the profile's next set.
  std::map<core::ids::ProfileId, std::vector<ExtensionListEntry>> profile_extras;
  // Profiles whose extensions run (only they get a browser surface), whose surface must be published again, and
  // whose surface must be replaced by an empty one and then forgotten.
  core::extensions::ActiveExtensionProfiles running;
  core::extensions::ActiveExtensionProfiles retry;
  core::extensions::ActiveExtensionProfiles retirement;
  std::unordered_map<core::ids::ProfileId, ExtensionSurfaceRecord> surfaces;
  // Toolbar actions: the registration last accepted per profile, the invocations waiting for the engine, and the
  // profiles whose actions must be asked for again.
  std::map<core::ids::ProfileId, ExtensionActionState> host_registrations;
  // The engine refreshes each extension of a profile on its own: the registration and the actions shown are made of
  // every extension's last refresh under the surface generation the shell holds, by extension key.
  std::map<core::ids::ProfileId, std::map<core::Ulid, RefreshedExtensionActions>> refreshed_actions;
  std::map<std::uint64_t, core::ids::ProfileId> pending_invocations;  // by invocation key
  core::extensions::ActiveExtensionProfiles stale_actions;
  // A tab creation an extension asked for while a tool view was in front, settled once the browser shows.
  std::shared_ptr<const BrowserRequest> parked_request;
};

// What the extension runtimes ask of the rest of the shell.
class ExtensionRuntimeHooks {
 public:
  virtual ~ExtensionRuntimeHooks() = default;
  virtual bool profile_being_deleted(const ShellState& state, core::ids::ProfileId profile) = 0;
  // Publishes the running profiles' browser surfaces that changed: true when some wait for a retry.
  virtual bool sync_extension_surfaces(ShellState& state) = 0;
  // Tells the front-end the profile's extension actions again.
  virtual void announce_extension_actions(ShellState& state, core::ids::ProfileId profile) = 0;
};

// Not being deleted, in the profile registry, and not the private profile.
bool extensions_allowed(const ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile);

// The profile's new set of extensions, with the extension to restart (none, or a zero id, for none). Before
// bootstrap the set is kept and applied by `apply_pending_extension_sets`; for a profile that may not run extensions
// it is dropped.
void reconcile_profile_extensions(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile,
                                  std::vector<ExtensionRuntimeRecord> extensions, std::optional<core::Ulid> restart);
// The extension service's set for a profile (message 106): reconciled, then the extras kept for the profile unless
// it may not run extensions.
void set_profile_extensions(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile,
                            std::vector<ExtensionRuntimeRecord> extensions, std::vector<ExtensionListEntry> extras,
                            std::optional<core::Ulid> restart);
void apply_pending_extension_sets(ShellState& state, ExtensionRuntimeHooks& hooks);
// Starts waiting extensions while fewer than eight run or start.
void start_waiting_extensions(ShellState& state);
// The engine's answer to a start: the running record, or why it failed.
void extension_start_result(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile,
                            core::Ulid extension, const std::expected<RunningExtensionRecord, std::string>& result);
void extension_removed(ShellState& state, core::ids::ProfileId profile, const ExtensionRuntimeRecord& extension);

// The profile's extensions in identifier order, with its extras where no extension of the set has their id; empty
// for a profile that may not run extensions.
std::vector<ExtensionListEntry> extension_list(const ShellState& state, ExtensionRuntimeHooks& hooks,
                                               core::ids::ProfileId profile);

// The tab is the focused window's active tab of a profile that may run extensions, offered to its extensions, and
// its address is the extension store's page of that extension.
bool is_focused_store_page(const ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                           core::ids::ItemId tab, std::string_view extension_id);
// The chrome's install button for the store page in a tab (kind 110): handed to the engine, for the focused
// window's profile, only for such a tab.
void store_page_request(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                        const StoreButtonReport& request);
// The store page's install button: relayed to the front-end only for such a tab.
void store_button_clicked(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life, core::ids::ItemId tab,
                          std::string_view extension_id);

// Message 106 owns a ProfileExtensionSet at 8; message 109 owns a RemovedExtension at 8.
inline constexpr std::uint8_t kSetProfileExtensionsKind = 106;
inline constexpr std::uint8_t kExtensionRemovedKind = 109;
inline constexpr std::size_t kExtensionSetAt = 8;
struct ProfileExtensionSet {
  core::ids::ProfileId profile;
  std::vector<ExtensionRuntimeRecord> extensions;
  std::vector<ExtensionListEntry> extras;
  std::optional<core::Ulid> restart;  // none, or a zero id, for none
};
struct RemovedExtension {
  core::ids::ProfileId profile;
  ExtensionRuntimeRecord extension;
};
ShellMessage set_profile_extensions_message(ProfileExtensionSet set);
ShellMessage extension_removed_message(core::ids::ProfileId profile, ExtensionRuntimeRecord extension);
// Runs message 106 or 109; false for any other kind (left alone). A message without its record changes nothing.
bool take_extension_set_message(ShellState& state, ExtensionRuntimeHooks& hooks, ShellMessage& message);

const ExtensionStartState* extension_start_state(const ShellState& state, core::ids::ProfileId profile,
                                                 core::Ulid extension);

}  // namespace nomvel::app
