#pragma once
// Small pieces of work the engine's modules hand the UI thread: one step against a table of the host each, guarded
// by a generation or a "still wanted" flag so that an answer that comes late, or a request that was given up, does
// nothing. What the steps reach beyond their own tables (the page probe, the download manager, the profile's
// erasure, the native timers) is behind the small interfaces below.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::engine {

class AgentCookieNative;
struct CookieTransferEntry;
using CookieTransferTable = std::unordered_map<std::uint64_t, CookieTransferEntry>;
struct ReportHost;

// ---- Tab discard ----------------------------------------------------------------------------------------------------

// A view waiting for its discard delay: the generation of the request and its delay timer.
struct DiscardEntry {
  std::uint64_t generation = 0;
  std::optional<NativeTimerHandle> timer;
};

// The discard safety probe of a view: settled once, by its answer or by its timeout.
struct DiscardProbeRecord {
  std::uint64_t generation = 0;
  std::optional<NativeTimerHandle> timer;  // the timeout, while pending
  bool settled = false;
  bool timed_out = false;
};

struct DiscardSchedule {
  std::unordered_map<ViewKey, DiscardEntry, ViewKeyHash> entries;
  std::unordered_set<ViewKey, ViewKeyHash> exempt;   // views never discarded (playing sound, pinned...)
  std::unordered_set<ViewKey, ViewKeyHash> waiting;  // views whose delay runs
  std::unordered_map<ViewKey, DiscardProbeRecord, ViewKeyHash> probes;
};

class DiscardProbeNative {
 public:
  virtual ~DiscardProbeNative() = default;
  virtual void probe_discard_safety(const ViewKey& view) = 0;
  // The probe's verdict for the discard module: the page's answer, none when it timed out unanswered.
  virtual void take_probe_settlement(const ViewKey& view, std::optional<std::string> answer) = 0;
  virtual void cancel_native_timer(const NativeTimerHandle& timer) = 0;
};

// The delay timer of `view` fired for the request of `generation`.
void discard_timer_task(DiscardSchedule& schedule, DiscardProbeNative& native, const ViewKey& view,
                        std::uint64_t generation);
// The probe's timeout fired for `generation`.
void discard_probe_timeout_task(DiscardSchedule& schedule, DiscardProbeNative& native, const ViewKey& view,
                                std::uint64_t generation);
// The page answered the probe of `generation`.
void discard_probe_answer_task(DiscardSchedule& schedule, DiscardProbeNative& native, const ViewKey& view,
                               std::uint64_t generation, std::string answer);

// ---- View and page tasks --------------------------------------------------------------------------------------------

// A reload asked for a view; the asker clears `wanted` when it gives the request up.
struct ViewReloadRequest {
  ViewKey view;
  std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(true);
};
// A plain reload, or with `hard` one that bypasses the cache; nothing for a request given up.
void view_reload_task(ReportHost& host, const ViewReloadRequest& request, bool hard);

// What a view's input check answers for an input kind.
inline constexpr std::uint8_t kInputDecisionDefault = 1;
inline constexpr std::array<std::uint8_t, 13> kForegroundInputDecisions = {3, 3, 3, 3, 3, 1, 3, 3, 1, 3, 1, 1, 3};
// The fixed table's answer while the request is live and its window is the foreground window; 1 otherwise.
std::uint8_t input_decision(bool live, bool foreground, std::uint8_t kind);
// The same, asking the window system which window is in the foreground.
std::uint8_t answer_input_decision(platform::win32::WindowSystem& windows, platform::win32::HWND window, bool live,
                                   std::uint8_t kind);

// A popup's first navigation is the one it was opened for: the same URL text, or a second text of exactly
// "about:blank".
bool first_navigation_matches(std::string_view first, std::string_view second);

// An entry of a host table keyed by two words, with its two marks of work still to come.
struct PendingMarks {
  bool pending = false;
  bool second = false;
};
using PendingMarkTable = std::unordered_map<ViewKey, PendingMarks, ViewKeyHash>;
// Clears the entry's pending mark, and with `both` its second mark too; a key without an entry adds none.
void clear_pending_mark_task(PendingMarkTable& table, const ViewKey& key, bool both);

// What a view's state change answers its waiting caller: done (0), or, for a record in its detailed state, 6 with
// the record's details.
inline constexpr std::uint8_t kStateChangeDone = 0;
inline constexpr std::uint8_t kStateChangeDetailed = 6;
struct StateChangeRecord {
  bool detailed = false;
  std::string details;
};
struct StateChangeAnswer {
  std::uint8_t outcome = kStateChangeDone;
  std::optional<std::string> details;
  friend bool operator==(const StateChangeAnswer&, const StateChangeAnswer&) = default;
};
using StateChangeCallback = std::shared_ptr<base::OneShotSlot<StateChangeAnswer>>;
// True when this call answered; a callback answered before (or none) is left as it is.
bool answer_state_change_task(const StateChangeCallback& callback, const StateChangeRecord& record);

// ---- Profiles and native records ------------------------------------------------------------------------------------

inline constexpr std::size_t kProfileRecordLimit = 64;

using ProfileKeySet = std::unordered_set<ViewKey, ViewKeyHash>;

// The host's per-profile tables the small profile tasks write.
struct ProfileTaskTables {
  std::unordered_set<ViewKey, ViewKeyHash> tombstoned;
  std::unordered_map<ViewKey, ProfileKeySet, ViewKeyHash> key_sets;
  std::unordered_map<ViewKey, std::shared_ptr<void>, ViewKeyHash> records;
};
// Replaces the profile's set of keys, creating the entry; nothing for a tombstoned profile.
void replace_profile_key_set_task(ProfileTaskTables& tables, const ViewKey& profile, ProfileKeySet keys);
// Stores the profile's record while the profile is not tombstoned and fewer than 64 profiles have one (a profile
// already recorded is replaced); true when stored.
bool store_profile_record_task(ProfileTaskTables& tables, const ViewKey& profile, std::shared_ptr<void> record);

// A cookie transfer's timer ran out: a transfer still waiting (9) is moved to this state and settled.
inline constexpr std::uint8_t kCookieTransferExpired = 6;
void cookie_transfer_settle_task(CookieTransferTable& transfers, AgentCookieNative& cookies, std::uint64_t transfer);

// The native side of a profile's browser: a record per browser environment and the generation it belongs to.
struct ProfileNativeRecord {
  std::uint64_t environment = 0;
};
struct ProfileGeneration {
  std::uint64_t number = 0;
};
using SharedProfileNative = std::shared_ptr<ProfileNativeRecord>;
using SharedProfileGeneration = std::shared_ptr<ProfileGeneration>;

struct ProfileNativeTables {
  std::unordered_map<ViewKey, SharedProfileNative, ViewKeyHash> natives;
  std::unordered_map<ViewKey, SharedProfileGeneration, ViewKeyHash> generations;
  std::unordered_set<ViewKey, ViewKeyHash> pending_starts;
  std::unordered_set<ViewKey, ViewKeyHash> pending_views;
};

class ProfileExitServices {
 public:
  virtual ~ProfileExitServices() = default;
  virtual bool host_closed() = 0;
  virtual bool profile_tombstoned(const ViewKey& profile) = 0;
  // The tombstoned profile's erasure takes the browser's exit over; false when it has none to.
  virtual bool erasure_takes_exit_over(const ViewKey& profile) = 0;
  virtual void retire_generation(const ViewKey& profile, const SharedProfileGeneration& generation) = 0;
  virtual void collect_platform_downloads(const ViewKey& profile) = 0;
  virtual void release_native_record(const ViewKey& profile, const SharedProfileNative& record) = 0;
  virtual void register_generation_exit(const ViewKey& profile, const SharedProfileGeneration& generation) = 0;
};

// What the exit handling captured: the profile, its native record and generation then, and whether the exit was a
// failure (then the native record is the one that must still be current, and nothing is collected).
struct ProfileExitTask {
  ViewKey profile;
  SharedProfileNative native;
  SharedProfileGeneration generation;
  bool failed = false;
};
// The browser process of the profile's environment exited.
void release_profile_native_task(ProfileNativeTables& tables, ProfileExitServices& services,
                                 const ProfileExitTask& task);

// ---- Extensions -----------------------------------------------------------------------------------------------------

// Hands every child window below `parent`, children before their own children, to `check`, whatever it answers: a
// window the check does not want must not hide the windows after it.
void enumerate_child_windows(platform::win32::WindowSystem& windows, platform::win32::HWND parent,
                             const std::function<bool(platform::win32::HWND)>& check);

// When the cursor lies inside the popup's rectangle (screen coordinates; the right and bottom edges lie outside, as
// for any window), `hovered` takes `now`; then the popup's step runs, hovered or not.
void extension_popup_hover_task(platform::win32::WindowSystem& windows, const platform::win32::RECT& popup,
                                platform::Clock::time_point now, std::optional<platform::Clock::time_point>& hovered,
                                const std::function<void()>& popup_step);

// A message for an extension worker; the first kind also asks the captured native object for its follow-up call.
inline constexpr std::uint8_t kExtensionWorkerFirstKind = 0;
struct ExtensionWorkerMessage {
  std::uint8_t kind = kExtensionWorkerFirstKind;
  std::string body;
};
class ExtensionWorkerObject {
 public:
  virtual ~ExtensionWorkerObject() = default;
  virtual void follow_first_kind() = 0;
};
// Sends the message to the worker's channel, makes the follow-up call for the first kind (whether or not the channel
// took the message) and lets go of the channel and the object on return; false when the channel refused the message
// (full or closed), which is then dropped.
bool forward_extension_worker_message(base::Sender<ExtensionWorkerMessage> channel,
                                      std::shared_ptr<ExtensionWorkerObject> object, ExtensionWorkerMessage message);

}  // namespace nomvel::engine
