#pragma once
// The content blocker's scriptlet program on a profile's content views. Each content view holds at most one
// registration of its profile's current program (WebView2's script added for every new document), and a new program
// replaces the older registration before adding its own. A new view waits up to 2 seconds for its registration, so
// its first document already runs the program; a replacement across a profile's views does not wait: its answers
// arrive as host tasks, and the profile's settlement reports the content-policy revision once every view answered or
// 2 seconds passed. A view still without its program then is marked as drifting (engine event 27) until it lands.
//
// UI thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/scriptlet_sites.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform {
class UiLoop;
}
namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

struct ContentPolicyHost;

inline constexpr std::string_view kScriptletNotAddedLine =
    "content blocker: the scriptlet program was not added to a view";
inline constexpr std::string_view kScriptletNotInTimeLine =
    "content blocker: a view navigates without the scriptlet program, which WebView2 had not taken in time";
inline constexpr std::string_view kScriptletNotReplacedLine =
    "content blocker: the scriptlet program could not be replaced on a view";
inline constexpr std::string_view kScriptletSettlementLateLine =
    "content blocker: the scriptlet program was not on every view in time";
// How long a new view waits for its registration, and how long a replacement waits for every view.
inline constexpr std::chrono::seconds kScriptletWait{2};
// The longest single wait of the pumped wait: the queue is served at least this often.
inline constexpr std::chrono::milliseconds kScriptletPumpSlice{20};

using ProgramDigest = std::array<std::uint8_t, 32>;

enum class ScriptletState : std::uint8_t { None, Pending, Registered };

// A view's registration of the program: none, added with the answer still out, or WebView2's script id.
struct ScriptletRegistration {
  ScriptletState state = ScriptletState::None;
  std::string script_id;  // Registered only
  ProgramDigest digest{};
  std::uint64_t sequence = 0;  // of the add call that made it
  // The profile's settlement ended before this view's program was in place (its event 27 said so).
  bool drifting = false;
};
using SharedScriptletRegistration = std::shared_ptr<BorrowCell<ScriptletRegistration>>;

// A profile's replacement with answers still out.
struct ScriptletSettlement {
  std::vector<std::uint64_t> outstanding;  // sequence numbers of the add calls
  std::optional<std::uint64_t> revision;   // the content-policy revision reported when it ends
  std::optional<NativeTimerHandle> timer;  // its 2-second deadline
  std::uint64_t epoch = 0;                 // tells a deadline of this settlement from an earlier one's
};

// Where a profile's program comes from: the site preference map of its scriptlet source cell (each host with
// whether it is exempt from scriptlets), and the scriptlet program of its content policy. No program without both.
// A program handed over here stands in place of the one the profile's current content policy carries.
struct ProfileScriptletSource {
  std::optional<std::vector<ScriptletSiteEntry>> site_preferences;
  std::optional<std::string> program;
};

// A live content view of the host, as the program reaches it.
struct ScriptletView {
  ViewKey profile;
  std::shared_ptr<platform::webview2::WebView> web_view;
  SharedScriptletRegistration registration = std::make_shared<BorrowCell<ScriptletRegistration>>();
  ViewLiveFlag event_target;
  // The view's request filters' own drift, which event 27 carries beside the program's.
  bool filter_drift = false;
  std::uint32_t stale_filters = 0;
};

struct ScriptletHost;
using ScriptletTask = std::move_only_function<void(ScriptletHost&)>;
using ScriptletAnswerTask = std::move_only_function<void(ScriptletHost&, std::optional<std::string>)>;

struct ScriptletHost {
  ViewKeyMap<ProfileScriptletSource> sources;
  ViewKeyMap<ScriptletView> views;
  ViewKeyMap<ScriptletSettlement> settlements;
  std::uint64_t sequence = 0;  // of the last add call; the first is 1
  // Where a settled revision is reported (`report_rules_settled`).
  ContentPolicyHost* policy = nullptr;
  // The UI thread's loop, pumped by a new view's wait.
  platform::UiLoop* loop = nullptr;
  // Queues a host task: answers and deadlines run once the host is free. False when it cannot be queued.
  std::function<bool(ScriptletTask)> post;
  // Queues the answer to a program replacement: its registration id, or none when the call failed. Answers go
  // ahead of ordinary upkeep, so that a settlement is not held behind it; without one they go through `post`.
  std::function<bool(platform::webview2::Hr, std::string, ScriptletAnswerTask)> post_answer;
  // The drift events (kind 27) of the views.
  std::function<void(const ViewLiveFlag& target, EngineEvent event)> emit;
  // Told when a profile's settlement ends, on every view or at its deadline.
  std::function<void(ViewKey profile)> settled;
};

// The profile's program text, wrapped to skip the exempt sites; none without a source, a map or a program.
std::optional<std::string> scriptlet_program_for_view(const ScriptletHost& host, ViewKey profile);
// The profile's site preference map as the scriptlet source cell holds it: each of its paused sites, where the person
// turned the protection off, is exempt. True when the exempt sites changed (a first map always does).
bool set_scriptlet_site_preferences(ScriptletHost& host, ViewKey profile, const core::blocker::PersonalSitePolicy& sites);

// The remaining wait in whole milliseconds (rounded up, so a wait always moves on), at most 20.
std::chrono::milliseconds scriptlet_wait_slice(std::chrono::nanoseconds remaining);

// Brings a new view's registration in line with its profile's program, waiting up to 2 seconds for WebView2's
// answer while the thread's queue is served; never fails.
void ensure_view_scriptlet_program(ScriptletHost& host, ViewKey profile,
                                   const std::shared_ptr<platform::webview2::WebView>& web_view,
                                   BorrowCell<ScriptletRegistration>& registration);
// A new content view joins the host's live views: its program is ensured first (the construction's wait), so its
// first document runs it. `registration` is the view's own when its construction ensured the program already; none
// starts a fresh one. A view already listed keeps its entry; one listed without an event target (an adopted spare,
// before the tab's registration owned it) takes this one.
void admit_scriptlet_view(ScriptletHost& host, ViewKey view, ViewKey profile,
                          std::shared_ptr<platform::webview2::WebView> web_view, ViewLiveFlag event_target,
                          SharedScriptletRegistration registration = nullptr);
// Re-registers the program on every live view of the profile without waiting, and arms the settlement.
void replace_scriptlet_program(ScriptletHost& host, ViewKey profile);
// Replaces the program and attaches `revision` to the settlement (a revision attached before is reported settled at
// once); false when nothing is outstanding, and the caller reports the revision itself.
bool apply_profile_scriptlet_program(ScriptletHost& host, ViewKey profile, std::uint64_t revision);
// Ends the profile's settlement: reports its revision settled and cancels its timer.
void finish_scriptlet_settlement(ScriptletHost& host, ViewKey profile);
// The host task of one replacement's answer.
void record_scriptlet_script_task(ScriptletHost& host, ViewKey profile, ViewKey view, std::uint64_t sequence,
                                  bool added, std::string script_id);
// Removes a script added for new documents; a failure is ignored.
void remove_view_script(platform::webview2::WebView& web_view, const std::string& script_id);

}  // namespace nomvel::engine
