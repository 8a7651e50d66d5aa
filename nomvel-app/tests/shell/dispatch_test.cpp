/*
 * Drives ShellDispatcher one message at a time over recording doubles, then checks what they noted
 * and how ShellState changed. Rig::send calls the dispatcher directly, so replies, dispositions
 * and log entries can be checked as soon as it returns. The view, engine and later-area doubles
 * write into one shared Log, which makes the order of steps comparable across them, while the sink
 * collects dispositions and events. Small builders place each argument at the offset its handler
 * reads. Time comes from the rig's clock, so a deadline passes only when a test advances it or
 * sets an instant in the past.
 */
#include "nomvel/app/shell/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine_owners_stand_in.hpp"
#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/password_leases.hpp"
#include "nomvel/app/shell/browsing_data.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/essentials.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/focus_leases.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/app/shell/policy_supply.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/split_view.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "page_requests_stand_in.hpp"
#include "policy_service_fake.hpp"
#include "tab_lifecycle_stand_in.hpp"
#include "shell_areas_fixture.hpp"
#include "shell_areas_stand_in.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace dispatch_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;

using Log = std::vector<std::string>;

// The areas still to come, recording the calls the dispatcher makes of them into one log.
struct RecordingLaterParts : ShellLaterParts {
  // The log is held by reference and must outlive this object. Rig declares its log ahead of the
  // members built over it, and members are destroyed in reverse order.
  explicit RecordingLaterParts(Log& log) : log(log) {}
  bool bootstrap(ShellState&) override {
    log.push_back("bootstrap");
    return bootstraps;
  }
  void flush_blocked_tallies(ShellState&) override { log.push_back("flush_blocked_tallies"); }
  void step_pending_engine_work(ShellState&) override { log.push_back("step_pending_engine_work"); }
  void charge_time(ShellState&, TimeHandOver) override { log.push_back("charge_time"); }
  void sync_policy_supply(ShellState&) override { log.push_back("sync_policy_supply"); }
  void maintain_content_policies(ShellState&) override { log.push_back("maintain_content_policies"); }
  void retry_due_enable_writes(ShellState&) override { log.push_back("retry_due_enable_writes"); }
  void drain_deletion_results(ShellState&) override { log.push_back("drain_deletion_results"); }
  bool retry_extension_surfaces(ShellState&) override {
    log.push_back("retry_extension_surfaces");
    // Setting this answer, or the toolbar's below, to false makes the maintenance tick write its
    // failure line to stderr; the step is logged either way.
    return surfaces_ok;
  }
  bool refresh_stale_toolbar_actions(ShellState&) override {
    log.push_back("refresh_stale_toolbar_actions");
    return toolbar_ok;
  }
  void archive_idle_tabs(ShellState&) override { log.push_back("archive_idle_tabs"); }
  std::optional<std::vector<std::string>> focus_shut_domains(const ShellState&) override { return shut; }
  // A queued request is seated by the first pass; a lane that never settles changes something every pass.
  bool settle_page_lanes(ShellState&) override {
    // Counted before anything is decided, so `passes` includes the last pass, the one that changed
    // nothing. With one queued request the first pass returns true, the second returns false, and
    // the settling ends there.
    ++passes;
    if (queued_request) {
      queued_request = false;
      ++seated;
      return true;
    }
    return never_settles;
  }
  std::optional<platform::Clock::time_point> page_lane_deadline(const ShellState&) override { return lane_deadline; }
  std::optional<OperationAnswer> run_operation(ShellState&, ShellMessage& command, const std::string& token) override {
    // Notes the kind with the operation's token and reports Applied for whatever arrives, so an
    // Applied outcome together with an entry here shows that the command took this route and no
    // other.
    operations.emplace_back(command.kind(), token);
    return answers::kApplied;
  }
  OperationAnswer run_message(ShellState& state, ShellMessage& message) override {
    messages.push_back(message.kind());
    // Notes the kind and then leaves the answer to the base class, so recording does not alter the
    // outcome. Tests use an empty `messages` to show that a message was handled or refused before
    // it got this far.
    return ShellLaterParts::run_message(state, message);
  }

  Log& log;
  bool bootstraps = true;
  bool surfaces_ok = true;
  bool toolbar_ok = true;
  std::optional<std::vector<std::string>> shut;
  bool queued_request = false;
  bool never_settles = false;
  std::optional<platform::Clock::time_point> lane_deadline;
  int passes = 0;
  int seated = 0;
  std::vector<std::pair<std::uint8_t, std::string>> operations;
  std::vector<std::uint8_t> messages;
};

// The view hooks, noting each pass of view retention (it brings the Work pane in line first).
struct RetentionViews : test_support::ShellAreasStandIn {
  explicit RetentionViews(Log& log) : log(log) {}
  // The override does no work on the pane; the entry it leaves is what tests count as one
  // retention pass.
  void sync_work_pane(ShellState&) override { log.push_back("reconcile_views"); }
  Log& log;
};

struct StepEngine : test_support::FakeEngine {
  explicit StepEngine(Log& log) : log(log) {}
  bool runtime_restart_required() override {
    log.push_back("runtime_restart_query");
    // The answer is still the base double's, so a test scripts it through `restart_required` and
    // only the moment of the question is added to the log.
    return FakeEngine::runtime_restart_required();
  }
  void release_idle_resources() override {
    log.push_back("idle_release");
    FakeEngine::release_idle_resources();
  }
  std::uint8_t answer_http_auth_request(ItemId item, std::uint32_t id,
                                        const std::optional<std::pair<std::string, std::string>>& credentials) override {
    // Only the presence of credentials is kept, not their text. A cancelled sign-in therefore
    // shows up as false.
    sign_ins.emplace_back(item, id, credentials.has_value());
    return 0;
  }
  void drive_element_picker(const ElementPickerRequest& request, ElementPickerReply reply) override {
    log.push_back("element_picker");
    // Replies before returning and hands back the selection it was asked about, so a picker
    // question can be answered within the single send that carried it.
    reply(ElementPickerAnswer{true, nullptr, request.selection, false});
  }
  Log& log;
  // The tab, the sign-in's id and whether credentials came with the answer.
  std::vector<std::tuple<ItemId, std::uint32_t, bool>> sign_ins;
};

struct DispatchSink : test_support::TabViewSink {
  void operation_processed(std::uint64_t window, const ipc::OperationDisposition& disposition) override {
    // The base keeps the disposition and the next line its window, so operations[i] and
    // operation_windows[i] describe the same report. A test that clears `operations` alone breaks
    // that pairing.
    TabViewSink::operation_processed(window, disposition);
    operation_windows.push_back(window);
  }
  void preference(std::uint64_t window, std::string_view text) override { preferences.emplace_back(window, text); }
  // Keeps the window and the profile named in the change, and drops the rest of it.
  void work_changed(std::uint64_t window, const ipc::work::WorkChangedV1& change) override {
    work_changes.emplace_back(window, change.profile);
  }
  void runtime_status(std::uint64_t, const RuntimeStatus&) override { ++statuses; }
  void window_command(std::uint64_t window, std::string_view command) override {
    window_commands.emplace_back(window, command);
  }
  // Adds up five kinds of event. Runtime statuses, window commands and page fullscreens are not
  // among them, so a zero here says nothing about those.
  std::size_t events() const {
    return operations.size() + preferences.size() + work_changes.size() + tabs.size() + profile_views.size();
  }
  std::vector<std::uint64_t> operation_windows;
  std::vector<std::pair<std::uint64_t, std::string>> preferences;
  std::vector<std::pair<std::uint64_t, std::string>> work_changes;
  std::vector<std::pair<std::uint64_t, std::string>> window_commands;
  int statuses = 0;
};

struct QuietBlocker : BlockerSiteHooks {
  // Does nothing, so a blocker change under test has no status refresh among its recorded effects.
  void refresh_blocker_status(ShellState&) override {}
};

// Essential sites whose icons are all known, and split views whose tabs wake at once.
struct SettledEssentials : EssentialSiteHooks {
  // Claiming every icon as known keeps the essentials code from having to fetch one, so icon
  // traffic in these tests comes from the messages they send themselves.
  bool favicon_known(const ShellState&, ProfileId, std::string_view) override { return true; }
  void record_known_favicon(ShellState&, ProfileId, std::string_view) override {}
  bool cache_favicon(ShellState&, ProfileId, std::string_view, std::span<const std::uint8_t>) override { return true; }
  void drop_item_side_state(ShellState&, ItemId) override {}
  std::uint8_t commit_shell_changes(ShellState&) override { return 0; }
};
struct AwakeSplits : SplitViewHooks {
  // Zero is returned without touching the tab, so no wake-up has to be played out before a split
  // view can go on.
  std::uint8_t wake_item_view(ShellState&, ItemId) override { return 0; }
};

struct RequestStore : AppStorePort {
  // Answered at once with the acknowledgement.
  void run_resource_call(ProfileId profile, core::resources::ResourceCall, ResourceCallCompletion done) override {
    // The profile is noted before the completion runs, and the completion runs inside the call, so
    // the front-end's reply exists by the time the send returns.
    calls.push_back(profile);
    done(core::resources::response::Acknowledged{});
  }
  void admit_media(ProfileId profile, core::resources::MediaImportRequest, ResourceCallCompletion done) override {
    admissions.push_back(profile);
    done(core::resources::response::Acknowledged{});
  }
  void begin_history_removal(ProfileId profile, std::optional<std::int64_t>) override {
    // Kept apart from `removed_since`, so a test can check separately that a removal was begun for
    // a profile and from which moment visits were removed.
    history_removals.push_back(profile);
  }
  std::optional<std::uint64_t> remove_history_visits(ProfileId, std::optional<std::int64_t> since) override {
    // No value means that no starting moment was given. The count of 3 is fixed and does not
    // depend on the argument.
    removed_since.push_back(since);
    return 3;
  }
  std::vector<ProfileId> calls, admissions, history_removals;
  std::vector<std::optional<std::int64_t>> removed_since;
};

struct Prober : ProbeSink {
  // Takes the probe and never answers it. The origin stays in flight until the test sends a
  // fetched message for it, which is how the limit on simultaneous probes becomes visible.
  void probe_site_icon(ProfileId profile, std::string origin) override { probes.emplace_back(profile, origin); }
  void probe_page_icon(const PageIconProbe& probe) override { pages.push_back(probe.id); }
  std::vector<std::pair<ProfileId, std::string>> probes;
  std::vector<std::uint64_t> pages;
};

struct RecordingNotes : NotesService {
  // A call is answered at once with the number of calls so far, or turned down.
  bool call(ProfileId profile, const core::notes::NoteCall&,
            std::move_only_function<void(core::notes::NoteResponse)>& reply) override {
    // A refusal returns before `reply` is touched. It was passed by reference, so the caller still
    // holds a callable it can answer with itself.
    if (!takes_calls) return false;
    served.push_back(profile);
    // Empties the caller's callable before invoking it, so the same reply cannot be sent twice.
    // The profile was pushed just before, so the first call is answered "1" and the second "2".
    std::exchange(reply, {})(core::notes::response::Applied{std::to_string(served.size()), {}});
    return true;
  }
  std::vector<ProfileId> served;
  bool takes_calls = true;
};

// The rig of the shell areas with tab 1 of window 1 at "https://t1.test/", a store that takes profile requests, and
// the dispatcher over the stand-ins. Its engine and sink are the recording kinds of this file (they stand in for the
// rig's own under the same names).
struct Rig : test_support::ShellAreasRig {
  // The rig's own `engine` and `sink` hide the base's members of the same names, so both the
  // base's copies and the ports are pointed at the recording objects. If one were left out, some
  // calls would land in a double the test does not look at.
  Rig() {
    ShellAreasRig::engine = engine;
    // The engine double looks at the same item table the shell changes, so the two cannot disagree
    // about which tabs exist.
    engine->items = &state.tables.items;
    state.ports.engine = engine;
    ShellAreasRig::sink = sink;
    state.ports.events = sink;
    state.ports.store = store;
    add_tab(1);
  }

  // Registers the window without focusing it; window 1 keeps the focus until a message or the test
  // moves it. The active space follows the profile: space A for profile A, space B for any other.
  ShellWindowRecord& add_window(std::uint64_t number, ProfileId profile = kProfileA) {
    state.tables.windows.order.push_back(number);
    auto& window = state.tables.windows.records[number];
    window.profile = profile;
    window.active_space = profile == kProfileA ? kSpaceA : test_support::kSpaceB;
    window.number = number;
    return window;
  }
  // Tab n held by a window of its own.
  void add_tab_in_window(std::uint64_t n, std::uint64_t window) {
    add_tab(n);
    add_window(window);
    // This entry is what ties the tab to its own window. Messages that name the tab find the
    // window to switch to through it.
    state.tab_windows.item_windows[item_id(n)] = window;
  }
  // A window whose native creation is still in flight, asked for from window 1.
  void add_pending_window(std::uint64_t number, std::uint64_t item) {
    // The window is in the registry and in `pending` at once, so it is known and yet not ready.
    // Tests finish it with a renderer-ready message. The tab itself is not created here.
    add_window(number);
    TabWindowRequest request;
    request.item = item_id(item);
    request.window = number;
    request.source_window = 1;
    state.tab_windows.pending[item_id(item)] = PendingTabWindow{request, std::nullopt, false};
  }
  // Sets the window's active tab, its parent (window 1) and the tab's window together. It does not
  // add the tab, so a test that needs the tab to exist calls add_tab as well.
  void add_video_window(std::uint64_t number, std::uint64_t item) {
    add_window(number).active_item = item_id(item);
    state.tab_windows.compact_parents[number] = 1;
    state.tab_windows.item_windows[item_id(item)] = number;
  }

  void send(ShellMessage message) { dispatcher.handle_shell_message(state, std::move(message)); }
  // What the shell wrote to the log while it handled the message.
  std::string send_logged(ShellMessage message) {
    ::testing::internal::CaptureStderr();
    // The capture has to start before this send and be read right after it, otherwise lines of an
    // earlier message would be taken for this one's.
    send(std::move(message));
    return ::testing::internal::GetCapturedStderr();
  }

  // Members are built in declaration order. The log comes first because the engine, views and
  // later parts take a reference to it, and the dispatcher comes last because it is given all the
  // others.
  Log log;
  std::shared_ptr<StepEngine> engine = std::make_shared<StepEngine>(log);
  std::shared_ptr<DispatchSink> sink = std::make_shared<DispatchSink>();
  std::shared_ptr<RequestStore> store = std::make_shared<RequestStore>();
  RetentionViews views{log};
  test_support::ModelStandIn model;
  test_support::RecordingEngineOwners owners;
  QuietBlocker blocker;
  SettledEssentials essentials;
  AwakeSplits splits;
  test_support::PageRequestsStandIn page_requests;
  test_support::TabLifecycleStandIn lifecycle;
  RecordingLaterParts later{log};
  // One `hooks` object of the base rig fills several area slots, so a call recorded in it does not
  // tell through which slot it came.
  ShellDispatcher dispatcher{ShellAreas{model, views, hooks, hooks, hooks, owners, blocker, hooks, essentials, splits, page_requests, lifecycle, hooks, hooks, later}};
};

// Wraps a command so that its outcome is reported under `token`: the command sits at offset 8 and
// the token at 16. The same command sent bare reports no disposition.
ShellMessage operation(std::string token, ShellMessage command) {
  ShellMessage message(kShellOperation);
  message.attach(8, std::move(command));
  message.attach(16, std::move(token));
  return message;
}

ShellMessage plain(std::uint8_t kind) { return ShellMessage(kind); }

ShellMessage flagged(std::uint8_t kind, bool flag) {
  ShellMessage message(kind);
  // The flag is one byte at the shared command offset, which is why one helper serves every kind
  // that carries a single switch.
  message.set_byte(kCommandFlagAt, flag ? 1 : 0);
  return message;
}

ShellMessage with_float(std::uint8_t kind, double value) {
  ShellMessage message(kind);
  // The bits of the double are stored unchanged, so NaN, infinity and negative values reach the
  // handler exactly as given.
  message.set_word(8, std::bit_cast<std::uint64_t>(value));
  return message;
}

// Replaces the caller's receiver with the one that belongs to this message. The limit is 24
// seconds after the rig clock's present time, and that clock stands still, so it does not run out
// by itself.
ShellMessage shutdown_message(platform::Clock& clock, base::ReplyReceiver<std::uint8_t>& receiver) {
  auto [sender, reply] = base::make_reply<std::uint8_t>(clock);
  receiver = std::move(reply);
  ShellMessage message(kShellShutdown);
  message.set_instant(8, 16, clock.now() + 24s);
  message.attach(24, std::move(sender));
  return message;
}

// A request of kind 141 (the focused blocker scope); its refusal answers 5.
ShellMessage scope_request(platform::Clock& clock, std::optional<base::ReplyReceiver<ShellScopeReply>>& receiver) {
  // The sender travels inside the message. If the dispatcher drops the message without replying,
  // the sender is destroyed with it and the receiver sees a closed reply, not an answer.
  auto [sender, reply] = base::make_reply<ShellScopeReply>(clock);
  receiver.emplace(std::move(reply));
  ShellMessage message(141);
  message.attach(8, std::move(sender));
  return message;
}

// Shared expectation for operations refused because of their window. It names the token "op", so
// the tests comparing against it must send their command under that token.
const ipc::OperationDisposition kNoWindow{"op", OperationOutcome::Rejected, OperationReason::NoFocusedWindow};

// ---- window-scoped messages ----

enum class Unavailable : std::uint8_t { Closed, PendingNotReady, Video };
struct UnavailableCase {
  const char* name;
  Unavailable window;
  std::uint64_t number;
};
// Three ways for a window to be unusable, each with a number of its own: 9 is never registered, 5
// exists but its renderer is not ready, and 7 is a video window, which refuses tab commands such
// as the close used here.
constexpr UnavailableCase kUnavailableCases[] = {
    {"closed", Unavailable::Closed, 9},
    {"pending native window without its renderer", Unavailable::PendingNotReady, 5},
    {"video window", Unavailable::Video, 7},
};

void make_unavailable(Rig& rig, const UnavailableCase& c) {
  // The closed case matches neither branch: window 9 is unavailable simply because nothing adds
  // it.
  if (c.window == Unavailable::PendingNotReady) rig.add_pending_window(c.number, 2);
  if (c.window == Unavailable::Video) rig.add_video_window(c.number, 3);
}

// Tab 1 exists and could be closed, so the refusal can only come from the window the envelope
// names. The disposition is addressed to that window, even where it does not exist, and not to the
// focused one.
TEST(ShellDispatch, OperationForAnUnavailableWindowIsRejectedOnceAndChangesNothing) {
  for (const auto& c : kUnavailableCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    make_unavailable(rig, c);
    const std::string logged = rig.send_logged(
        ShellMessage::envelope(c.number, operation("op", item_command_message(kCloseTabKind, item_id(1)))));
    EXPECT_NE(logged.find(kRefusedForUnavailableWindow), std::string::npos);
    EXPECT_EQ(rig.sink->operations, std::vector{kNoWindow});
    EXPECT_EQ(rig.sink->operation_windows, std::vector<std::uint64_t>{c.number});
    EXPECT_NE(core::items_get(rig.state.tables.items, item_id(1)), nullptr);
    // The refusal comes before the switch of context: window 1 keeps the focus, and no recent-tab
    // order is created for the refused number.
    EXPECT_EQ(rig.state.tables.focused_window, 1u);
    EXPECT_FALSE(rig.state.recent_tabs.orders.contains(c.number));
  }
}

TEST(ShellDispatch, PlainCommandForAnUnavailableWindowIsDroppedAfterTheLine) {
  for (const auto& c : kUnavailableCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    make_unavailable(rig, c);
    const std::string logged =
        rig.send_logged(ShellMessage::envelope(c.number, item_command_message(kCloseTabKind, item_id(1))));
    // Compares the whole output, so a second line would fail the test too. A bare command has no
    // token to report under, which leaves this line as its only trace.
    EXPECT_EQ(logged, std::string(kRefusedForUnavailableWindow) + "\n");
    EXPECT_EQ(rig.sink->events(), 0u);
    EXPECT_TRUE(rig.model.closed.empty());
    EXPECT_EQ(rig.state.tables.focused_window, 1u);
  }
}

TEST(ShellDispatch, RequestForAnUnavailableWindowGetsItsUnavailableAnswer) {
  for (const auto& c : kUnavailableCases) {
    if (c.window == Unavailable::Video) continue;  // a video window takes requests
    SCOPED_TRACE(c.name);
    Rig rig;
    make_unavailable(rig, c);
    std::optional<base::ReplyReceiver<ShellScopeReply>> receiver;
    // The answer has to be sent by the refusal itself. Without it the asking side would find its
    // reply closed or wait until its limit.
    rig.send_logged(ShellMessage::envelope(c.number, scope_request(rig.clock, receiver)));
    // The limit is the present moment of a clock that stands still, so only an answer that is
    // already there can be received.
    EXPECT_EQ(receiver->recv_until(rig.clock.now()), ShellScopeReply{});
    EXPECT_TRUE(rig.later.messages.empty());
  }
}

TEST(ShellDispatch, PendingWindowTakesMessagesOnceItsRendererIsReady) {
  Rig rig;
  rig.add_pending_window(5, 2);
  // The window number travels in the word at offset 8 and the message has no envelope. An envelope
  // for window 5 would be refused, since the window is not ready yet.
  ShellMessage ready(shell_kind::kRendererReady);
  ready.set_word(8, 5);
  rig.send(std::move(ready));
  EXPECT_TRUE(rig.state.dispatch.ready_windows.contains(5));

  // The same window that is refused while pending now takes the focus and opens a tab. The reason
  // is only required to differ from NoFocusedWindow, which keeps this check to the window gate.
  rig.send(ShellMessage::envelope(5, operation("op", plain(parked_kind::kNewTab))));
  EXPECT_EQ(rig.state.tables.focused_window, 5u);
  ASSERT_EQ(rig.sink->operations.size(), 1u);
  EXPECT_NE(rig.sink->operations[0].reason, OperationReason::NoFocusedWindow);
  EXPECT_EQ(rig.model.opened.size(), 1u);
}

// Emptying the registry and the focus reproduces the time before any window exists. The message
// for the first window must pass then, as there is nothing yet to check it against.
TEST(ShellDispatch, FirstWindowWithoutCurrentWindowSkipsTheChecks) {
  Rig rig;
  rig.state.tables.windows.records.clear();
  rig.state.tables.windows.order.clear();
  rig.state.tables.focused_window.reset();
  EXPECT_EQ(rig.send_logged(ShellMessage::envelope(kFirstWindow, flagged(shell_kind::kChromeShown, true))), "");
  EXPECT_TRUE(rig.state.dispatch.chrome_shown);

  // Any other window the registry does not know is refused.
  const std::string logged = rig.send_logged(ShellMessage::envelope(2, flagged(shell_kind::kChromeShown, false)));
  EXPECT_NE(logged.find(kRefusedForUnavailableWindow), std::string::npos);
  // Still true, because the refused message carried false and would have cleared it.
  EXPECT_TRUE(rig.state.dispatch.chrome_shown);
}

// Each of these 13 kinds is sent both bare and inside an operation, so the test below builds 26
// rigs.
constexpr std::uint8_t kVideoRefusedKinds[] = {49, 50, 51, 52, 56, 57, 62, 71, 74, 75, 100, 120, 121};

TEST(ShellDispatch, VideoWindowRefusesTabProfileAndCommandIdKinds) {
  for (const std::uint8_t kind : kVideoRefusedKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (const bool as_operation : {false, true}) {
      Rig rig;
      rig.add_video_window(7, 3);
      // Tab 1 is attached for every kind, so that a command which needs an item is not refused for
      // lacking one. The reason checked further down is then the window's.
      ShellMessage command = item_command_message(kind, item_id(1));
      const std::string logged = rig.send_logged(
          ShellMessage::envelope(7, as_operation ? operation("op", std::move(command)) : std::move(command)));
      EXPECT_NE(logged.find(kRefusedForUnavailableWindow), std::string::npos);
      EXPECT_EQ(rig.sink->operations, as_operation ? std::vector{kNoWindow} : std::vector<ipc::OperationDisposition>{});
      EXPECT_TRUE(rig.later.messages.empty());
      EXPECT_TRUE(rig.model.opened.empty() && rig.model.closed.empty() && rig.model.activated.empty());
    }
  }
}

// Counterpart of the refusals above. The action names no tab; the engine gets tab 3 because window
// 7 holds it, which is why this test adds the tab itself as well.
TEST(ShellDispatch, VideoWindowTakesItsOwnAction) {
  Rig rig;
  rig.add_video_window(7, 3);
  rig.add_tab(3);
  ShellMessage action(kVideoWindowActionKind);
  action.attach(8, ipc::VideoWindowAction{ipc::video_window_action::Play{}});
  EXPECT_EQ(rig.send_logged(ShellMessage::envelope(7, operation("op", std::move(action)))), "");
  EXPECT_EQ(rig.state.tables.focused_window, 7u);
  ASSERT_EQ(rig.engine->media_commands.size(), 1u);
  EXPECT_EQ(rig.engine->media_commands[0].first, item_id(3));
  ASSERT_EQ(rig.sink->operations.size(), 1u);
  EXPECT_NE(rig.sink->operations[0].reason, OperationReason::NoFocusedWindow);
}

// Each window has its own recent-tab order. Window 2 must start with an empty one instead of
// taking over window 1's, and window 1's must come back unchanged after the round trip.
TEST(ShellDispatch, WindowSeenFirstGetsItsOwnEntriesAndTheFirstKeepsItsOwn) {
  Rig rig;
  rig.add_tab(2);
  rig.add_window(2);
  const std::vector<ItemId> first_order = {item_id(1), item_id(2)};
  rig.state.recent_tabs.orders[1] = first_order;

  rig.send(ShellMessage::envelope(2, flagged(shell_kind::kChromeShown, true)));
  EXPECT_EQ(rig.state.tables.focused_window, 2u);
  ASSERT_TRUE(rig.state.recent_tabs.orders.contains(2));
  EXPECT_TRUE(rig.state.recent_tabs.orders.at(2).empty());
  EXPECT_EQ(rig.state.recent_tabs.orders.at(1), first_order);

  rig.send(ShellMessage::envelope(1, flagged(shell_kind::kChromeShown, false)));
  EXPECT_EQ(rig.state.tables.focused_window, 1u);
  EXPECT_EQ(rig.state.recent_tabs.orders.at(1), first_order);
  // Window 9 is unknown, so the switch reports false and must leave the focus where it was.
  EXPECT_FALSE(switch_window_context(rig.state, 9));
  EXPECT_EQ(rig.state.tables.focused_window, 1u);
}

// Neither message has an envelope, so the window is found from the contents: from the tab for the
// expired sleep, and from the pending read for the search result. The first leaves the focus on
// window 2, which makes the move back to 1 visible.
TEST(ShellDispatch, MessagesNamingAnItemSwitchToItsWindow) {
  Rig rig;
  rig.add_tab_in_window(2, 2);
  ShellMessage expired = item_command_message(kSleepPrepareExpiredKind, item_id(2));
  rig.send(std::move(expired));
  EXPECT_EQ(rig.state.tables.focused_window, 2u);

  // A search read result goes to the window whose read it answers.
  rig.state.dispatch.pending_reads[1] = PendingStoreRead{5, core::Ulid{3, 4}};
  ShellMessage result(kStoreReadResult);
  // The result has to match the pending read in its key, 5, and in both halves of its identity, 3
  // and 4. The halves sit 8 bytes apart.
  result.set_word(kReadKindAt, kSearchReadKind).set_word(kReadKeyAt, 5);
  result.set_word(kReadIdentityAt, 3).set_word(kReadIdentityAt + 8, 4);
  rig.send(std::move(result));
  EXPECT_EQ(rig.state.tables.focused_window, 1u);
}

TEST(ShellDispatch, PageCommandRunsForTheWindowHoldingThePageButNotInAVideoWindow) {
  Rig rig;
  rig.add_tab_in_window(2, 2);
  // The command names the page and not a window. The focus was on window 1, so ending on 2 shows
  // that the tab's window was looked up before the command ran.
  ShellMessage command = item_text_command_message(shell_kind::kItemWindowCommand, item_id(2), "url.focus");
  rig.send(std::move(command));
  EXPECT_EQ(rig.state.tables.focused_window, 2u);
  EXPECT_EQ(rig.hooks.ui_commands, std::vector<std::string>{"url.focus"});

  rig.add_tab(3);
  rig.add_video_window(7, 3);
  // Window 7 is a video window: the focus stays on 2 and the count of commands stays at 1, so the
  // command is neither run nor handed to another window.
  rig.send(item_text_command_message(shell_kind::kItemWindowCommand, item_id(3), "url.focus"));
  EXPECT_EQ(rig.state.tables.focused_window, 2u);
  EXPECT_EQ(rig.hooks.ui_commands.size(), 1u);

  // Ids the shell has no command for go to the desktop for the page's window; a video window hands on none, and an
  // id the shell refuses for its own reason is not handed on.
  rig.add_tab_in_window(4, 5);
  // Tab 4 sits in window 5, and the sink receives the id for window 5 while the focus remains on
  // 2. Handing an id on does not switch the context.
  rig.send(item_text_command_message(shell_kind::kItemWindowCommand, item_id(4), "window.fullscreen"));
  rig.send(item_text_command_message(shell_kind::kItemWindowCommand, item_id(3), "find.show"));
  rig.send(item_text_command_message(shell_kind::kItemWindowCommand, item_id(2), "tab.reopen=short"));
  EXPECT_EQ(rig.state.tables.focused_window, 2u);
  using Handed = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(rig.sink->window_commands, (Handed{{5, "window.fullscreen"}}));
  EXPECT_EQ(rig.hooks.ui_commands.size(), 1u);
}

// The muted pair shows that both the item and the flag are read. The third operation has no item,
// and its expected reason, InvalidInput, comes from reading the message and not from the window
// check.
TEST(ShellDispatch, TabCommandsReadTheirItemAndFlag) {
  Rig rig;
  rig.send(operation("mute", item_command_message(shell_kind::kTabMuted, item_id(1), true)));
  EXPECT_EQ(rig.hooks.muted_tabs, (std::vector<std::pair<ItemId, bool>>{{item_id(1), true}}));
  rig.send(operation("close", item_command_message(kCloseTabKind, item_id(1))));
  EXPECT_EQ(rig.model.closed, std::vector{item_id(1)});
  // A command without its item is refused as invalid.
  rig.send(operation("bad", plain(kCloseTabKind)));
  ASSERT_EQ(rig.sink->operations.size(), 3u);
  EXPECT_EQ(rig.sink->operations[2], (ipc::OperationDisposition{"bad", OperationOutcome::Rejected,
                                                                 OperationReason::InvalidInput}));
}

TEST(ShellDispatch, StoppingACaptureReadsItsTabAndTheCapturesToken) {
  Rig rig;
  // A stop must name the token of the running capture. The second message differs from it only in
  // the last hex digit, 1 instead of 0, and is refused with InvalidScope.
  rig.state.tabs.captures[item_id(1)] = TabCapture{0, 0x1234'5678'9abc'def0, true, 0};
  rig.engine->answers["stop_capture"] = 0;
  // This one is Deferred, not Applied: the engine took the request, but the capture's end is still
  // to come.
  rig.send(operation("stop", stop_tab_capture_message(item_id(1), 0x1234'5678'9abc'def0)));
  rig.send(operation("other", stop_tab_capture_message(item_id(1), 0x1234'5678'9abc'def1)));
  rig.send(operation("no tab", plain(shell_kind::kStopTabCapture)));
  std::vector<std::pair<std::string, ItemId>> stops;
  for (const auto& call : rig.engine->calls) {
    // Filters the engine's call list, since other calls may be in it. One entry left means that
    // the wrong token and the missing tab were both stopped before the engine.
    if (call.first == "stop_capture") stops.push_back(call);
  }
  EXPECT_EQ(stops, (std::vector<std::pair<std::string, ItemId>>{{"stop_capture", item_id(1)}}));
  EXPECT_EQ(rig.sink->operations,
            (std::vector<ipc::OperationDisposition>{
                {"stop", OperationOutcome::Deferred, OperationReason::NativeWorkPending},
                {"other", OperationOutcome::Rejected, OperationReason::InvalidScope},
                {"no tab", OperationOutcome::Rejected, OperationReason::InvalidInput}}));
}

TEST(ShellDispatch, AToolbarClickIsReadFromItsMessageAndRunAgainstTheActionShown) {
  Rig rig;
  const core::Ulid install{0x0190'0000'0000'0001, 2};
  auto runtime = std::make_shared<ExtensionSurfaceRuntime>();
  runtime->live = true;
  runtime->identity = core::Ulid{5, 6};
  runtime->handle = 9;
  // The invocation carries this record's runtime identity and handle 9, so the click is bound to
  // the runtime present when it is handled.
  rig.state.extension_runtimes.surfaces[kProfileA] = ExtensionSurfaceRecord{runtime, true, 1, nullptr};
  ipc::ExtensionActionView shown;
  shown.runtime = {core::format_ulid(install), ipc::operation_id_text(0xa)};
  shown.revision = ipc::operation_id_text(0xb0);
  shown.enabled = true;
  // The click names an install, a runtime (0xa) and a revision (0xb0), and they match what is
  // recorded here as shown for tab 1 in window 1. The click itself names no window or tab; the
  // engine gets both from this record.
  rig.state.projections.toolbar_action_records[kProfileA] = {ToolbarActionRecord{1, item_id(1), {shown}}};
  const ToolbarActionClick click{kProfileA, install, 0xa, 0xb0, {1, 2, 3, 4}, ToolbarActionMode::Menu};
  rig.send(operation("menu", toolbar_action_message(click)));
  ASSERT_EQ(rig.engine->toolbar_invocations.size(), 1u);
  EXPECT_EQ(rig.engine->toolbar_invocations[0], (ToolbarActionInvocation{1, item_id(1), runtime->identity, 9, click}));
  // A mode the chrome has no button for is no click at all.
  ShellMessage odd = toolbar_action_message(click);
  odd.set_byte(96, 2);
  rig.send(operation("odd", std::move(odd)));
  EXPECT_EQ(rig.engine->toolbar_invocations.size(), 1u);
  EXPECT_EQ(rig.sink->operations,
            (std::vector<ipc::OperationDisposition>{
                {"menu", OperationOutcome::Deferred, OperationReason::NativeWorkPending},
                {"odd", OperationOutcome::Rejected, OperationReason::InvalidInput}}));
}

TEST(ShellDispatch, ProfileCommandsReadTheirProfileAndName) {
  Rig rig;
  // The builder takes an ItemId, so the profile's 16-byte value is passed as one; the rename
  // handler reads the same bytes back as a profile.
  ShellMessage rename = item_text_command_message(shell_kind::kProfilesRename, ItemId(kProfileA.value()), "Home");
  rig.send(operation("rename", std::move(rename)));
  ASSERT_EQ(rig.sink->operations.size(), 1u);
  EXPECT_EQ(rig.sink->operations[0].outcome, OperationOutcome::Applied);
  EXPECT_EQ(core::profiles_get(rig.state.tables.profiles, kProfileA)->name, "Home");
}

TEST(ShellDispatch, TabMenuActionsRunForTheirTabAndItsWindowsReportOnceTheyExist) {
  // Under an operation message: the disposition reported at once, or none while a window is being created.
  struct Case {
    std::uint8_t action;
    // No value means that the outcome depends on a window still being created, so nothing may be
    // reported until that window's message arrives.
    std::optional<OperationAnswer> reported_now;
    // Empty in every row: inside an operation the detaching goes through the window host. Only the
    // bare messages at the end of the test reach the model.
    std::vector<std::pair<ItemId, bool>> detached_by_model;  // item, video window
    std::vector<ItemId> bookmarked;
    // Has a value when a window is expected. A value of false therefore still means one request,
    // for an ordinary window, and true means one for a compact window.
    std::optional<bool> window_asked;  // compact
  };
  // Tab 1 is the only tab, so closing the tabs below it changes nothing. Action 7 is not one the
  // menu has and is refused as invalid input.
  const std::vector<Case> cases = {
      {tab_menu_action::kBookmark, answers::kApplied, {}, {item_id(1)}, std::nullopt},
      {tab_menu_action::kCloseBelow, answers::kUnchanged, {}, {}, std::nullopt},
      {tab_menu_action::kNewWindow, std::nullopt, {}, {}, false},
      {tab_menu_action::kVideoWindow, std::nullopt, {}, {}, true},
      {7, answers::kInvalidInput, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    Rig rig;
    auto host = std::make_shared<test_support::RecordingWindowHost>();
    rig.state.tab_windows.host = host;
    rig.send(operation("op", tab_menu_action_message(item_id(1), c.action)));
    // Both lists of the later areas stay empty, so the dispatcher has handlers of its own for
    // these actions.
    EXPECT_TRUE(rig.later.operations.empty());
    EXPECT_TRUE(rig.later.messages.empty());
    EXPECT_EQ(rig.model.detached, c.detached_by_model);
    EXPECT_EQ(rig.model.bookmarked, c.bookmarked);
    if (c.reported_now) {
      ASSERT_EQ(rig.sink->operations.size(), 1u);
      EXPECT_EQ(rig.sink->operations[0].outcome, c.reported_now->outcome);
      EXPECT_EQ(rig.sink->operations[0].reason, c.reported_now->reason);
    } else {
      EXPECT_TRUE(rig.sink->operations.empty());
    }
    // Tests whether a value is present, not what it is. Reading the flag itself would expect no
    // request for the kNewWindow row.
    ASSERT_EQ(host->requests.size(), c.window_asked ? 1u : 0u);
    if (!c.window_asked) continue;
    EXPECT_EQ(host->requests[0].item, item_id(1));
    EXPECT_EQ(host->requests[0].compact, *c.window_asked);
    // The host double creates nothing, so the test plays its part and reports success for the item
    // and window of the request. Only then is "op" answered, once.
    rig.send(tab_window_created_message(host->requests[0].item, host->requests[0].window, true));
    ASSERT_EQ(rig.sink->operations.size(), 1u);
    EXPECT_EQ(rig.sink->operations[0].operation_id, "op");
    EXPECT_EQ(rig.sink->operations[0].outcome, OperationOutcome::Applied);
  }

  // A plain message runs the same actions through the model; a tab of another profile is out of scope.
  Rig rig;
  // Without a token there is no outcome to hold back, and each action is one call to the model;
  // the flag in the pair tells the video window from the ordinary one.
  rig.send(tab_menu_action_message(item_id(1), tab_menu_action::kNewWindow));
  rig.send(tab_menu_action_message(item_id(1), tab_menu_action::kVideoWindow));
  EXPECT_EQ(rig.model.detached, (std::vector<std::pair<ItemId, bool>>{{item_id(1), false}, {item_id(1), true}}));
  rig.send(operation("gone", tab_menu_action_message(item_id(99), tab_menu_action::kBookmark)));
  ASSERT_EQ(rig.sink->operations.size(), 1u);
  EXPECT_EQ(rig.sink->operations[0].reason, answers::kInvalidScope.reason);
  EXPECT_TRUE(rig.model.bookmarked.empty());
}

// ---- operations ----

TEST(ShellDispatch, OperationAroundAnOperationOrAShutdownEmitsNothing) {
  Rig rig;
  rig.send(operation("outer", operation("inner", plain(parked_kind::kNewTab))));
  // This first receiver only fills the variable, since shutdown_message replaces it with the one
  // that belongs to the message.
  base::ReplyReceiver<std::uint8_t> receiver = base::make_reply<std::uint8_t>(rig.clock).receiver;
  rig.send(operation("outer", shutdown_message(rig.clock, receiver)));
  EXPECT_EQ(rig.sink->events(), 0u);
  EXPECT_TRUE(rig.model.opened.empty());
  EXPECT_EQ(rig.state.phase, kShellPhaseRunning);
  // The nested shutdown was dropped whole, its sender with it, so the receiver finds the reply
  // closed instead of a shutdown state. The phase above shows that no shutdown began.
  EXPECT_EQ(receiver.recv_until(rig.clock.now()).error(), base::ReplyError::Closed);
}

// Used by two tests: bare, these kinds must leave no trace; inside an operation, each must give
// exactly one disposition.
constexpr std::uint8_t kOperationOnlyKinds[] = {125, 127, 128, 129, 131, 132, 133, 135};

TEST(ShellDispatch, OperationOnlyKindsDoNothingOutsideAnOperation) {
  for (const std::uint8_t kind : kOperationOnlyKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rig rig;
    // Nothing is reported and no later part is called, which keeps a command of these kinds from
    // taking effect without anyone learning its outcome.
    rig.send(plain(kind));
    EXPECT_EQ(rig.sink->events(), 0u);
    EXPECT_TRUE(rig.later.messages.empty());
    EXPECT_TRUE(rig.later.operations.empty());
  }
}

TEST(ShellDispatch, OperationKindsReachTheirHandlerInsideAnOperation) {
  for (const std::uint8_t kind : kOperationOnlyKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rig rig;
    // The command carries nothing but its kind, so the expected refusals below are those of a
    // missing record or a missing policy entry. They still prove arrival, as each handler refuses
    // for a reason of its own.
    rig.send(operation("op", plain(kind)));
    ASSERT_EQ(rig.sink->operations.size(), 1u);
    EXPECT_EQ(rig.sink->operations[0].operation_id, "op");
    // Kind 127 is the one expected in run_operation, with the token passed along; that double
    // answers Applied.
    const bool own_handler = kind == 127;
    if (kind == preference_kind::kBlockerEnabled) {
      // The blocker switch of a profile without a content-policy entry.
      EXPECT_TRUE(rig.later.operations.empty());
      EXPECT_EQ(rig.sink->operations[0].reason, OperationReason::InvalidScope);
    } else if (kind == preference_kind::kBlockerRefreshSources) {
      // A source refresh while the rig's content-policy service reports no filter sources.
      EXPECT_TRUE(rig.later.operations.empty());
      EXPECT_EQ(rig.sink->operations[0].reason, OperationReason::ContentPolicySourceUnavailable);
    } else if (kind == preference_kind::kBlockerSiteChange || kind == preference_kind::kSitePermissionDecision) {
      // The blocker panel's change and a site decision take their own paths, and a message without its record is
      // not one.
      EXPECT_TRUE(rig.later.operations.empty());
      EXPECT_EQ(rig.sink->operations[0].reason, OperationReason::InvalidInput);
    } else if (kind == kBlockerRetryKind || kind == kProfileBlockerRetryKind) {
      // The retry of a profile without a content-policy entry.
      EXPECT_TRUE(rig.later.messages.empty());
      EXPECT_EQ(rig.sink->operations[0].reason, OperationReason::InvalidScope);
    } else if (kind == kNetworkConsentKind) {
      // The consent answer takes the settings' own path, and this rig's store keeps no setting.
      EXPECT_TRUE(rig.later.messages.empty());
      EXPECT_EQ(rig.sink->operations[0].reason, answers::kStoreRefused.reason);
    } else if (own_handler) {
      EXPECT_EQ(rig.later.operations, (std::vector<std::pair<std::uint8_t, std::string>>{{kind, "op"}}));
      EXPECT_EQ(rig.sink->operations[0].outcome, OperationOutcome::Applied);
    } else {
      EXPECT_EQ(rig.later.messages, std::vector<std::uint8_t>{kind});
      EXPECT_EQ(rig.sink->operations[0].reason, OperationReason::UnsupportedCommand);
    }
  }
}

TEST(ShellDispatch, PolicyMessagesReachTheFocusedProfilesContentPolicy) {
  Rig rig;
  ASSERT_TRUE(register_profile_policy(rig.state, kProfileA));
  ProfilePolicy& policy = *profile_policy(rig.state, kProfileA);
  // One layout serves several kinds: the word at 8 carries a ticket or an id, and the 16 bytes
  // from offset 16 carry the profile's key.
  const auto with_profile = [](std::uint8_t kind, std::uint64_t word, ProfileId profile = kProfileA) {
    ShellMessage message(kind);
    message.set_word(8, word);
    message.set_bytes(16, timer_key_of(profile.value()));
    return message;
  };

  // A retry names the failed ticket; the focused window names the profile of kind 132, the message that of kind
  // 128 (profile B has no policy entry, whatever the focus).
  policy.status = PolicyStatus{PolicyPhase::Failed, 2, policy_failure::kEngineRefused, 0, 5, std::nullopt};
  // Kind 132 ignores the profile in the message. It names B, yet the answer is StateUnchanged and
  // not InvalidScope, so the policy of focused profile A was consulted. The retry names ticket 4
  // while the failed one is 5, which is why nothing is retried.
  rig.send(operation("op", with_profile(kBlockerRetryKind, 4, kProfileB)));
  rig.send(operation("named", with_profile(kProfileBlockerRetryKind, 4, kProfileA)));
  rig.send(operation("other", with_profile(kProfileBlockerRetryKind, 4, kProfileB)));
  ASSERT_EQ(rig.sink->operations.size(), 3u);
  EXPECT_EQ(rig.sink->operations[0].reason, OperationReason::StateUnchanged);
  EXPECT_EQ(rig.sink->operations[1].reason, OperationReason::StateUnchanged);
  EXPECT_EQ(rig.sink->operations[2].reason, OperationReason::InvalidScope);
  // Cleared so that the steps below start from an empty list of reports.
  rig.sink->operations.clear();

  // A finished compilation is taken on its wake-up and handed to the engine.
  policy.status = PolicyStatus{PolicyPhase::Compiling, 3, 0, 0, 6, std::nullopt};
  // The result is stored first and the message only wakes the shell to collect it. Its ticket, 6,
  // equals the one being compiled, and the engine is then given the rules under the same ticket.
  ASSERT_TRUE(store_policy_completion(*rig.state.blocker.policy.completions, kProfileA, 6, PolicyCompilation{}));
  rig.send(with_profile(kPolicyCompiledKind, 0));
  EXPECT_EQ(policy.status.phase, PolicyPhase::Installing);
  EXPECT_EQ(rig.engine->rule_policies, (std::vector<test_support::FakeEngine::RulePolicy>{{kProfileA, 6, 0}}));

  // The start-up protection's deadline.
  policy.protection_armed = true;
  policy.protection_id = 6;
  // The deadline names the id it was armed for. Here both are 6, so the protection is disarmed and
  // counted as late.
  rig.send(with_profile(kStartupProtectionKind, 6));
  EXPECT_FALSE(policy.protection_armed);
  EXPECT_EQ(policy.late, 1);
}

// One wake-up (message 156) serves both the site controls and the enable preference of the profile it names.
TEST(ShellDispatch, ABlockerReplySettlesTheSiteChangeAndTheEnableWriteOfItsProfile) {
  Rig rig;
  ASSERT_TRUE(register_profile_policy(rig.state, kProfileA));
  BlockerSiteRuntime& runtime = *blocker_site_runtime(rig.state, kProfileA);
  // Sets up a site change already under way with serial 7 and the token "site". The registered
  // transaction and its result use the same serial, which is how the reply finds this change.
  runtime.in_flight = true;
  runtime.serial = 7;
  runtime.token = "site";
  auto& transactions = *rig.state.blocker.transactions;
  ASSERT_TRUE(register_site_transaction(transactions, kProfileA, 7));
  ASSERT_TRUE(record_site_change_result(transactions, kProfileA, 7, blocker_site_result::LoadFailed{}));
  ProfilePolicy& policy = *profile_policy(rig.state, kProfileA);
  policy.enable_write = EnableWriteState::Submitted;
  // The 3 in the pending operation and the 3 in the store reply below belong together; the reply
  // settles the write waiting under that number.
  policy.enable_operation = PendingEnableOperation{kEnableAwaitsStore, 3, "switch", 0, 1, false};
  ASSERT_TRUE(record_store_reply(*rig.state.blocker.policy.completions, kProfileA,
                                 {{blocker_preference_reply::kRefused, kProfileA, 0, 0}, 3}));

  // The wake-up carries only the profile. Both results lie ready in their own tables, so one
  // message is enough to settle the two changes.
  ShellMessage wake(kBlockerSiteReplyKind);
  wake.set_bytes(kBlockerSiteReplyProfileAt, timer_key_of(kProfileA.value()));
  rig.send(std::move(wake));
  EXPECT_FALSE(runtime.in_flight);
  EXPECT_EQ(policy.enable_write, EnableWriteState::Idle);
  ASSERT_EQ(rig.sink->operations.size(), 2u);
  // The order is fixed as well: the site change is reported before the enable switch.
  EXPECT_EQ(rig.sink->operations[0].operation_id, "site");
  EXPECT_EQ(rig.sink->operations[1], (ipc::OperationDisposition{"switch", OperationOutcome::Rejected,
                                                                OperationReason::StoreAdmissionRejected}));
}

// The status query (message 140) is answered with the status itself and its projection revision.
TEST(ShellDispatch, AStatusQueryIsAnsweredWithTheFocusedProfilesStatus) {
  Rig rig;
  ASSERT_TRUE(register_profile_policy(rig.state, kProfileA));
  // The reply is made without a clock and read with try_recv, so it has to be there as soon as the
  // send returns.
  auto ends = base::make_reply<ShellKind140Reply>();
  ShellMessage ask(kBlockerStatusRequestKind);
  ask.attach(kBlockerStatusReplyAt, std::move(ends.sender));
  rig.send(std::move(ask));
  auto reply = ends.receiver.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->projection_revision, kEmptyProjectionRevision);
  ASSERT_TRUE(reply->status);
  // The status travels as JSON bytes, so they are viewed as text and parsed with the front-end's
  // rules before single fields are compared.
  const auto status = json::read<ipc::BlockerStatusView>(
      std::string_view(reinterpret_cast<const char*>(reply->status->data()), reply->status->size()), json::front_end);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, ipc::BlockerPhase::Uninitialized);
  EXPECT_EQ(status->protection, ipc::BlockerProtection::Pending);
  // The revision appears in the reply and inside the JSON. The two must agree, or a reader
  // comparing revisions would take a fresh status for a stale one.
  EXPECT_EQ(status->projection_revision, reply->projection_revision);

  // The scope query (message 141): the focused profile's policy is on its way, and the profile is named, as Work's
  // commands read it for the current profile.
  auto scope = base::make_reply<ShellScopeReply>();
  ShellMessage where(kBlockerScopeRequestKind);
  where.attach(kBlockerScopeReplyAt, std::move(scope.sender));
  rig.send(std::move(where));
  EXPECT_EQ(scope.receiver.try_recv(), (ShellScopeReply{blocker_scope::kOnItsWay, kProfileA, false}));
}

// A profile's policy facts (message 138) go through the mailbox to the shell, which answers them for the profile the
// request names; a profile without a policy entry is answered as such, and a request the mailbox refuses holds its
// fixed answer at once.
TEST(ShellDispatch, AnEntryQueryIsAnsweredWithTheNamedProfilesPolicyFacts) {
  Rig rig;
  // The entry belongs to profile B while window 1 shows A, so an answer with facts proves that the
  // profile is taken from the request and not from the focus.
  ASSERT_TRUE(register_profile_policy(rig.state, kProfileB, true));
  ProfilePolicy& policy = *profile_policy(rig.state, kProfileB);
  policy.status = PolicyStatus{PolicyPhase::Ready, kPolicyRetryBudget, 0, 0, 9, std::nullopt};
  policy.applied_enabled = 1;
  policy.requested_enabled = 1;
  policy.stored_revision = 12;
  // An owning handle over the rig's shared state. Requests made through it land in the mailbox
  // that the test empties by hand.
  const ShellActorHandle handle = ShellActorHandle::owner(rig.shared, std::make_shared<AppWorkerSet>(rig.clock),
                                                          std::make_shared<ShellStartGate>(rig.clock));
  struct Case {
    const char* name;
    ProfileId profile;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"a profile with an entry, not the focused one", kProfileB, ShellKind138Reply::kFacts},
      {"a profile without an entry", kProfileA, ShellKind138Reply::kNoEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = request_blocker_entry_snapshot(handle, c.profile);
    // The test plays the shell's loop: it takes the queued message out and gives it to the
    // dispatcher. Until then the receiver has no answer.
    ShellMessage asked = recv_shell_message(*rig.shared);
    ASSERT_EQ(asked.kind(), kBlockerEntryRequestKind);
    rig.send(std::move(asked));
    auto reply = receiver.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    // The pointer and the code must tell the same story: facts are present exactly when the code
    // says so, and the case without an entry leaves the loop body on the next line.
    EXPECT_EQ(reply->facts != nullptr, c.code == ShellKind138Reply::kFacts);
    if (!reply->facts) continue;
    EXPECT_EQ(reply->facts->profile, kProfileB);
    EXPECT_EQ(reply->facts->status, policy.status);
    EXPECT_EQ(reply->facts->config_revision, 12u);
    EXPECT_EQ(reply->facts->desired_enabled, 1);
    EXPECT_EQ(reply->facts->applied_enabled, 1);
  }

  // Closing hands back what was still queued. It is empty because both requests were taken out in
  // the loop.
  EXPECT_TRUE(close_shell_mailbox(*rig.shared).empty());
  auto refused = request_blocker_entry_snapshot(handle, kProfileB);
  // Nothing is sent to the dispatcher here, so this answer comes from the refused request itself.
  auto reply = refused.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, ShellKind138Reply::kUnanswered);
  EXPECT_EQ(reply->facts, nullptr);
}

// The front-end's questions 130 and 134 reach their handlers and are answered with the view's text; 139 is answered
// at once too, with none while no focused window shows its profile, so its command does not wait out its limit.
TEST(ShellDispatch, TheQuestionsOfTheSiteDecisionsAndThePickerAreAnsweredAndStatisticsAtOnce) {
  Rig rig;
  // Turns a reply without a view into an empty text, which then fails to parse instead of being
  // dereferenced.
  const auto text_of = [](const ShellOptionalReply& reply) {
    return reply ? std::string(reply->begin(), reply->end()) : std::string();
  };
  auto permissions = base::make_reply<ShellOptionalReply>();
  ShellMessage decisions = site_permissions_message(std::nullopt);
  // The offset of the reply differs by kind and is looked up, so the sender lands where that
  // kind's handler takes it from.
  decisions.attach(*shell_reply_at(preference_kind::kSitePermissions), std::move(permissions.sender));
  rig.send(std::move(decisions));
  auto listed = permissions.receiver.try_recv();
  ASSERT_TRUE(listed);
  // Two levels are checked: `listed` says that an answer came, and `*listed` that the answer holds
  // a view.
  ASSERT_TRUE(*listed);
  const auto view = json::read<ipc::SitePermissionsView>(text_of(*listed), json::persisted);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->kinds.empty());

  auto picker = base::make_reply<ShellOptionalReply>();
  ShellMessage stop = blocker_picker_message(
      ipc::BlockerSiteContext{kProfileA.to_string(), item_id(1).to_string(), "site.test", "0000000000000001"},
      ipc::blocker_picker_action::Stop{"0000000000000007"});
  stop.attach(*shell_reply_at(preference_kind::kBlockerPicker), std::move(picker.sender));
  rig.send(std::move(stop));
  // The engine double logs the picker call and replies at once, which is what lets the view be
  // read right after the send.
  EXPECT_NE(std::ranges::find(rig.log, std::string("element_picker")), rig.log.end());
  auto picked = picker.receiver.try_recv();
  ASSERT_TRUE(picked);
  ASSERT_TRUE(*picked);
  EXPECT_EQ(json::read<ipc::BlockerPickerView>(text_of(*picked), json::persisted).value(),
            (ipc::BlockerPickerView{"0000000000000007", false, std::nullopt}));

  auto stats = base::make_reply<ShellOptionalReply>();
  ShellMessage counts(139);
  // The two halves of the profile id go to offsets 16 and 24.
  counts.set_word(16, kProfileA.value().hi).set_word(24, kProfileA.value().lo);
  counts.attach(*shell_reply_at(139), std::move(stats.sender));
  rig.send(std::move(counts));
  auto counted = stats.receiver.try_recv();
  ASSERT_TRUE(counted);
  // Answered, but without a view. A missing answer would have failed the assertion before this
  // line instead.
  EXPECT_FALSE(*counted);
}

TEST(ShellDispatch, WakeUpRunsOnlyThePostMessageSteps) {
  Rig rig;
  rig.later.queued_request = true;
  rig.send(plain(shell_kind::kWakeUp));
  EXPECT_EQ(rig.later.seated, 1);
  EXPECT_EQ(rig.sink->events(), 0u);
  // Seating the queued request leaves no log entry, as that double only counts. The single time
  // charge is the logged part of the steps after a message.
  EXPECT_EQ(rig.log, (Log{"charge_time"}));
  EXPECT_EQ(rig.state.tables.items.size(), 1u);
}

// The views' deadlines (a parked restore's, the audible linger's and the lifecycle's, and the re-plan's own) each run
// one pass over which tabs keep live views.
TEST(ShellDispatch, TheViewsDeadlinesEachReplanWhichTabsKeepLiveViewsOnce) {
  for (const std::uint8_t kind : {kRestoreDeadlineKind, kLifecycleDeadlineKind, kViewRetentionDueKind}) {
    SCOPED_TRACE(int{kind});
    Rig rig;
    rig.send(plain(kind));
    // A second pass would plan the same views twice for one deadline, so the count must be exactly
    // one.
    EXPECT_EQ(std::ranges::count(rig.log, "reconcile_views"), 1);
    EXPECT_TRUE(rig.later.messages.empty());
  }
}

// The end of a person hand-over of Work posts the same wake-up, unscoped or for the window it was shown in: nothing
// is handled for it but the steps after the message, where what the hand-over held is settled.
TEST(ShellDispatch, AnEndedHandOverIsAWakeUpAndOnlyLetsThePostMessageStepsRun) {
  struct Case {
    const char* name;
    // A function and not a message, because a message is consumed by being sent. The lambdas
    // capture nothing and therefore convert to this pointer.
    ShellMessage (*message)() = nullptr;
  };
  const Case cases[] = {
      {"unscoped", [] { return plain(shell_kind::kWakeUp); }},
      {"for its window", [] { return ShellMessage::envelope(1, plain(shell_kind::kWakeUp)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.later.queued_request = true;
    const auto focused = rig.state.tables.focused_window;
    EXPECT_EQ(rig.send_logged(c.message()), "");  // the window is there: nothing refused
    EXPECT_EQ(rig.later.seated, 1);
    EXPECT_EQ(rig.sink->events(), 0u);
    EXPECT_EQ(rig.log, (Log{"charge_time"}));
    // The envelope names window 1, which already has the focus, so the scoped form must leave it
    // where it was.
    EXPECT_EQ(rig.state.tables.focused_window, focused);
    EXPECT_EQ(rig.state.tables.items.size(), 1u);
  }
}

TEST(ShellDispatch, PageLaneSettlingStopsAfterFourPasses) {
  Rig rig;
  // Every pass now reports a change, so only the limit can end the loop. Without a limit, a lane
  // that keeps changing would hold the shell inside one message for good.
  rig.later.never_settles = true;
  rig.send(plain(shell_kind::kWakeUp));
  EXPECT_EQ(rig.later.passes, kPageLanePasses);
  rig.later.never_settles = false;
  rig.later.passes = 0;
  rig.send(plain(shell_kind::kWakeUp));
  EXPECT_EQ(rig.later.passes, 1);  // a pass that changed nothing ends the settling
}

TEST(ShellDispatch, PageLaneDeadlineIsGivenToTheTimerAndClearedWithoutOne) {
  Rig rig;
  const auto lane_deadline = [&] {
    // Reads the timer's deadline from the shared state, where the dispatcher leaves it after each
    // message.
    return rig.shared->timer.recover([](TimerDeadlines& deadlines, bool) { return deadlines.slot0; });
  };
  rig.later.lane_deadline = rig.clock.now() + 5s;
  rig.send(plain(shell_kind::kWakeUp));
  EXPECT_EQ(lane_deadline(), rig.clock.now() + 5s);
  // Clearing matters as much as setting: a deadline left behind would wake the shell for a lane
  // that no longer waits.
  rig.later.lane_deadline.reset();
  rig.send(plain(shell_kind::kWakeUp));
  EXPECT_EQ(lane_deadline(), std::nullopt);
}

struct Observer : WorkResourceObserver {
  void focus_released() override {}
  void shell_stopped() override {}
};

TEST(ShellDispatch, SecondInstallIsReleasedAndTheFirstStays) {
  struct InstallCase {
    std::uint8_t kind;
    // Four unrelated types share one table, so the pointers are kept as shared_ptr<void>, which
    // still destroys the right object.
    std::shared_ptr<void> first, second;
    std::shared_ptr<void> (*installed)(const ShellState&);
  };
  std::vector<InstallCase> cases;
  cases.push_back({shell_kind::kFocusListener, std::make_shared<Observer>(), std::make_shared<Observer>(),
                   [](const ShellState& s) -> std::shared_ptr<void> { return s.focus.observer; }});
  cases.push_back({shell_kind::kTabWindowHost, std::make_shared<test_support::RecordingWindowHost>(),
                   std::make_shared<test_support::RecordingWindowHost>(),
                   [](const ShellState& s) -> std::shared_ptr<void> { return s.tab_windows.host; }});
  cases.push_back({shell_kind::kStartNotesService, std::make_shared<RecordingNotes>(),
                   std::make_shared<RecordingNotes>(),
                   [](const ShellState& s) -> std::shared_ptr<void> { return s.dispatch.notes; }});
  cases.push_back({shell_kind::kFaviconProber, std::make_shared<Prober>(), std::make_shared<Prober>(),
                   [](const ShellState& s) -> std::shared_ptr<void> { return s.favicons.probes.probe_sink; }});
  const auto install = [](std::uint8_t kind, const std::shared_ptr<void>& value) {
    // A void pointer may only be cast back to the type it came from. Each branch therefore goes to
    // the concrete class first and then to its interface; casting straight to the interface would
    // be wrong wherever the base part lies at another address.
    ShellMessage message(kind);
    switch (kind) {
      case shell_kind::kFocusListener:
        message.attach(8, std::static_pointer_cast<WorkResourceObserver>(std::static_pointer_cast<Observer>(value)));
        break;
      case shell_kind::kTabWindowHost:
        message.attach(8, std::static_pointer_cast<TabWindowHost>(
                              std::static_pointer_cast<test_support::RecordingWindowHost>(value)));
        break;
      case shell_kind::kStartNotesService:
        message.attach(8, std::static_pointer_cast<NotesService>(std::static_pointer_cast<RecordingNotes>(value)));
        break;
      default:
        message.attach(8, std::static_pointer_cast<ProbeSink>(std::static_pointer_cast<Prober>(value)));
        break;
    }
    return message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Rig rig;
    rig.send(install(c.kind, c.first));
    rig.send(install(c.kind, c.second));
    // Compares ownership targets by address: the first install is still the one in place after the
    // second message.
    EXPECT_EQ(c.installed(rig.state), c.first);
    // The remaining owner is the case table. A higher count would mean that the refused object was
    // kept somewhere and would live on with the shell.
    EXPECT_EQ(c.second.use_count(), 1);  // nothing of the shell holds the second one
  }
}

TEST(ShellDispatch, NewWindowCommandReportsOnceTheWindowIsThere) {
  Rig rig;
  auto host = std::make_shared<test_support::RecordingWindowHost>();
  rig.state.tab_windows.host = host;
  // The operation stays silent while the window is being created, because its outcome is not yet
  // known; the created message below supplies it.
  rig.send(operation("op", text_command_message(kCommandIdKind, "window.new")));
  EXPECT_TRUE(rig.sink->operations.empty());
  ASSERT_EQ(host->requests.size(), 1u);
  rig.send(tab_window_created_message(host->requests[0].item, host->requests[0].window, true));
  ASSERT_EQ(rig.sink->operations.size(), 1u);
  EXPECT_EQ(rig.sink->operations[0].operation_id, "op");
  EXPECT_EQ(rig.sink->operations[0].outcome, OperationOutcome::Applied);

  // Without a host the refusal is known at once.
  Rig bare;
  bare.send(operation("op", text_command_message(kCommandIdKind, "window.new")));
  ASSERT_EQ(bare.sink->operations.size(), 1u);
  EXPECT_EQ(bare.sink->operations[0].reason, OperationReason::UnsupportedCommand);
}

TEST(ShellDispatch, HeldCommandWaitsForTheWindowBeingCreated) {
  Rig rig;
  rig.add_tab(2);
  // Tab 2 is the one window 5 is being created for. Closing it now would leave the new window
  // without its tab, so the operation is refused as NativeWorkPending, and the bare command after
  // it is dropped without a report.
  rig.add_pending_window(5, 2);
  rig.send(operation("op", item_command_message(kCloseTabKind, item_id(2))));
  EXPECT_EQ(
      rig.sink->operations,
      (std::vector<ipc::OperationDisposition>{{"op", OperationOutcome::Rejected, OperationReason::NativeWorkPending}}));
  rig.send(item_command_message(kCloseTabKind, item_id(2)));
  EXPECT_EQ(rig.sink->operations.size(), 1u);
  EXPECT_TRUE(rig.model.closed.empty());
  EXPECT_NE(core::items_get(rig.state.tables.items, item_id(2)), nullptr);
}

// ---- lifecycle ----

TEST(ShellDispatch, AfterShutdownBeganNothingRunsAndShutdownIsAnsweredWithTheStoredState) {
  Rig rig;
  base::ReplyReceiver<std::uint8_t> first = base::make_reply<std::uint8_t>(rig.clock).receiver;
  rig.send(shutdown_message(rig.clock, first));
  // The first shutdown is answered with 2 in this rig.
  EXPECT_EQ(first.recv_until(rig.clock.now()), std::uint8_t{2});
  ASSERT_NE(rig.state.phase, kShellPhaseRunning);
  const auto items = rig.state.tables.items.size();
  // Cleared so that the check below sees only what happens after the shutdown began.
  rig.log.clear();

  rig.send(operation("op", plain(parked_kind::kNewTab)));
  EXPECT_EQ(rig.sink->events(), 0u);
  EXPECT_EQ(rig.state.tables.items.size(), items);
  EXPECT_TRUE(rig.log.empty());  // no post-message steps either

  // The next shutdown does not run again but is answered with the stored phase: set to 1 here, it
  // gives 1 where the first gave 2.
  rig.state.phase = 1;  // as a clean shutdown leaves it
  base::ReplyReceiver<std::uint8_t> second = base::make_reply<std::uint8_t>(rig.clock).receiver;
  rig.send(shutdown_message(rig.clock, second));
  EXPECT_EQ(second.recv_until(rig.clock.now()), std::uint8_t{1});
}

// ---- profile-scoped requests ----

enum class RequestProfile : std::uint8_t { Own, Other, Private, Unknown };
struct ProfileRequestCase {
  std::uint8_t kind;
  RequestProfile profile;
  // Read by the notes kind only; the rows of kinds 19 and 20 leave it false and two of each are
  // served all the same.
  bool notes_installed;
  bool served;
};
// The kinds differ on a profile the registry does not know: 19 and 20 serve it, while 42 refuses
// it. All three refuse an Incognito profile and one other than the focused window's.
constexpr ProfileRequestCase kProfileRequestCases[] = {
    {19, RequestProfile::Own, false, true},     {19, RequestProfile::Unknown, false, true},
    {19, RequestProfile::Other, false, false},  {19, RequestProfile::Private, false, false},
    {20, RequestProfile::Own, false, true},     {20, RequestProfile::Unknown, false, true},
    {20, RequestProfile::Other, false, false},  {20, RequestProfile::Private, false, false},
    {42, RequestProfile::Own, true, true},      {42, RequestProfile::Own, false, false},
    {42, RequestProfile::Other, true, false},   {42, RequestProfile::Private, true, false},
    {42, RequestProfile::Unknown, true, false},
};

TEST(ShellDispatch, ProfileScopedRequestsServeOnlyTheFocusedRegularProfile) {
  const ProfileId kPrivate(core::Ulid{1, 9});
  const ProfileId kUnknown(core::Ulid{1, 8});
  for (const auto& c : kProfileRequestCases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(static_cast<int>(c.profile)));
    Rig rig;
    ASSERT_TRUE(core::profiles_insert(rig.state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    ASSERT_TRUE(core::profiles_insert(rig.state.tables.profiles,
                                      core::ProfileRecord{kPrivate, "P", core::ProfileKind::Incognito}));
    ProfileId asked = kProfileA;
    if (c.profile == RequestProfile::Other) asked = kProfileB;
    if (c.profile == RequestProfile::Private) asked = kPrivate;
    if (c.profile == RequestProfile::Unknown) asked = kUnknown;
    if (c.profile == RequestProfile::Private || c.profile == RequestProfile::Unknown) {
      // Puts the asked profile into the focused window, so that these rows are decided by what the
      // profile is and not by a mismatch with the focus.
      rig.state.tables.windows.records.at(1).profile = asked;
    }
    auto notes = std::make_shared<RecordingNotes>();
    if (c.notes_installed) rig.state.dispatch.notes = notes;

    // Kinds 19 and 20 share one reply type and one expectation; the notes have their own and
    // follow after the continue.
    if (c.kind != shell_kind::kNotesRequest) {
      // A resource call or a media admission: storage's answer names the profile, a refused one is "unavailable".
      std::vector<core::resources::ResourceReply> replies;
      ResourceCallReply reply([&](core::resources::ResourceReply answer) { replies.push_back(answer); });
      if (c.kind == shell_kind::kResourceCall) {
        rig.send(data_call_message(c.kind, core::resources::ResourceCall(core::resources::call::Get{"r"}),
                                   std::move(reply), asked));
      } else {
        core::resources::MediaImportRequest media;
        media.request_id = "media-import-1";
        rig.send(data_call_message(c.kind, std::move(media), std::move(reply), asked));
      }
      // Selects the list that belongs to the kind, so a call that ended up in the other list
      // counts as not served.
      EXPECT_EQ((c.kind == shell_kind::kResourceCall ? rig.store->calls : rig.store->admissions).size(),
                c.served ? 1u : 0u);
      // A served request names the profile in its reply. A refused one names none, so a reply
      // cannot be taken for one that speaks for the asked profile.
      const core::resources::ResourceReply expected =
          c.served ? core::resources::ResourceReply{asked.to_string(), core::resources::response::Acknowledged{}}
                   : core::resources::ResourceReply{std::nullopt, core::resources::response::Error{
                                                                      core::resources::ResourceError::Unavailable}};
      EXPECT_EQ(replies, std::vector<core::resources::ResourceReply>{expected});
      continue;
    }
    std::vector<core::notes::NoteReply> replies;
    rig.send(data_call_message(shell_kind::kNotesRequest, core::notes::NoteCall(core::notes::call::Get{"n"}),
                               NoteCallReply([&](core::notes::NoteReply reply) { replies.push_back(reply); }), asked));
    // The double exists in every case, installed or not, so this also shows that notes never
    // installed were not called.
    EXPECT_EQ(notes->served.size(), c.served ? 1u : 0u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].profile, c.served ? std::optional(asked.to_string()) : std::nullopt);
  }
}

// A front-end note call is handed to the notes only for the focused window's regular profile, with the notes
// installed and the profile not being deleted; their answer names that profile. Any other call is "unavailable" and
// names none.
TEST(ShellDispatch, AFrontEndNoteCallReachesTheNotesOfTheFocusedProfileAndItsReplyNamesIt) {
  enum class Why { Served, OtherProfile, NoNotes, BeingDeleted, NotesTurnItDown };
  struct Case {
    const char* name;
    Why why;
  };
  const Case cases[] = {
      {"the focused profile", Why::Served},
      {"another profile", Why::OtherProfile},
      {"no notes installed", Why::NoNotes},
      {"a profile being deleted", Why::BeingDeleted},
      {"notes that do not take it", Why::NotesTurnItDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(core::profiles_insert(rig.state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    auto notes = std::make_shared<RecordingNotes>();
    // In this case the notes are reached but turn the call down. The shell must still answer, with
    // the reply the notes left untouched.
    notes->takes_calls = c.why != Why::NotesTurnItDown;
    if (c.why != Why::NoNotes) rig.state.dispatch.notes = notes;
    // The profile is still focused and registered; only the mark of being deleted differs from the
    // served case.
    if (c.why == Why::BeingDeleted) rig.hooks.deleting_profiles.insert(kProfileA);
    std::vector<core::notes::NoteReply> replies;
    const ProfileId asked = c.why == Why::OtherProfile ? kProfileB : kProfileA;
    rig.send(data_call_message(shell_kind::kNotesRequest, core::notes::NoteCall(core::notes::call::Get{"n"}),
                               NoteCallReply([&](core::notes::NoteReply reply) { replies.push_back(reply); }), asked));
    ASSERT_EQ(replies.size(), 1u);
    if (c.why == Why::Served) {
      EXPECT_EQ(notes->served, std::vector<ProfileId>{kProfileA});
      // The "1" is the double's count of calls, so it also confirms that the notes were asked
      // once.
      EXPECT_EQ(replies[0], (core::notes::NoteReply{kProfileA.to_string(), core::notes::response::Applied{"1", {}}}));
    } else {
      EXPECT_TRUE(notes->served.empty());
      EXPECT_EQ(replies[0], (core::notes::NoteReply{std::nullopt, core::notes::response::Error{
                                                                      core::notes::NoteError::Unavailable}}));
    }
  }
}

TEST(ShellDispatch, AMediaAdmissionStorageCannotTakeIsAnsweredUnavailableForItsProfile) {
  Rig rig;
  // The base port stands in place of the recording store, so the request passes the shell's own
  // checks and fails only at storage.
  rig.state.ports.store = std::make_shared<AppStorePort>();
  std::vector<core::resources::ResourceReply> replies;
  rig.send(data_call_message(shell_kind::kMediaAdmission, core::resources::MediaImportRequest{},
                             ResourceCallReply([&](core::resources::ResourceReply reply) { replies.push_back(reply); }),
                             kProfileA));
  // The profile is named although the answer is an error. That differs from a request the shell
  // refuses before storage, whose reply names no profile.
  EXPECT_EQ(replies, (std::vector<core::resources::ResourceReply>{
                         {kProfileA.to_string(),
                          core::resources::response::Error{core::resources::ResourceError::Unavailable}}}));
}

// ---- after every message ----

TEST(ShellDispatch, FocusCoverIsAnnouncedOnEnteringAndLeavingAShutSite) {
  Rig rig;
  rig.later.shut = std::vector<std::string>{"example.com"};
  rig.tab(1).url = url::parse("https://www.news.example.com/a");
  rig.send(plain(shell_kind::kWakeUp));
  rig.send(plain(shell_kind::kWakeUp));  // still there: nothing new
  EXPECT_EQ(rig.sink->preferences,
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, "focus.cover=news.example.com"}}));
  // The announced host is remembered, and this is what keeps the second wake-up from sending the
  // same preference again.
  EXPECT_EQ(rig.state.dispatch.focus_cover_host, "news.example.com");

  rig.tab(1).url = url::parse("https://other.test/");
  rig.send(plain(shell_kind::kWakeUp));
  rig.send(plain(shell_kind::kWakeUp));
  // Leaving is announced with an empty host, once. The last wake-up finds nothing remembered and
  // adds no entry.
  EXPECT_EQ(rig.sink->preferences, (std::vector<std::pair<std::uint64_t, std::string>>{
                                       {1, "focus.cover=news.example.com"}, {1, "focus.cover="}}));
}

struct CoverCase {
  const char* host;
  const char* covered;  // empty: not covered
};
constexpr CoverCase kCoverCases[] = {
    {"example.com", "example.com"},
    {"www.example.com", "example.com"},
    {"mail.example.com", "mail.example.com"},
    {"wwwexample.com", ""},
    {"example.co", ""},
    {"www.", ""},
};

TEST(ShellDispatch, CoveredHostDropsOnlyAFirstWwwLabel) {
  const std::vector<std::string> shut = {"example.com"};
  for (const auto& c : kCoverCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(covered_focus_host(c.host, shut).value_or(""), c.covered);
  }
}

// ---- the maintenance tick ----

TEST(ShellDispatch, TickBeforeBootstrapOnlyTriesTheBootstrap) {
  Rig rig;
  rig.later.bootstraps = false;
  // An hour is well past the release limit, so zero releases below shows that the tick stopped
  // after the failed bootstrap.
  rig.state.dispatch.engine_idle_since = rig.clock.now() - 1h;
  rig.send(plain(shell_kind::kMaintenanceTick));
  EXPECT_EQ(rig.log, (Log{"bootstrap", "charge_time"}));  // the time charge is the post-message step
  EXPECT_FALSE(rig.state.dispatch.bootstrapped);
  EXPECT_EQ(rig.engine->idle_releases, 0);
}

// The content-policy service's change notice reaches the supply's reconciliation through the mailbox; once the
// mailbox is closed or the shell gone, a notice is dropped without a word.
TEST(ShellDispatch, APolicyChangeNoticeSyncsTheSupplyAndIsDroppedOnceTheShellIsGone) {
  Rig rig;
  const auto service = std::make_shared<test_support::ScriptedPolicyService>();
  rig.state.ports.content_policy = service;
  const auto notice = policy_change_notice(WeakShellActorHandle(rig.shared));
  notice();
  // The notice only queues a message; the service's status is read when the shell handles it.
  rig.send(recv_shell_message(*rig.shared));
  // The shell reads the service's status again.
  EXPECT_EQ(service->status_reads, 1);
  // A plain message of the kind does the same.
  rig.send(plain(kPolicySupplyChangedKind));
  EXPECT_EQ(service->status_reads, 2);

  EXPECT_TRUE(close_shell_mailbox(*rig.shared).empty());
  notice();
  // Kind 167 is what receiving from a closed and empty mailbox gives back. A queued notice would
  // have come out first.
  EXPECT_EQ(recv_shell_message(*rig.shared).kind(), 167);  // closed and empty: the notice was not queued
  std::weak_ptr<ShellSharedState> gone;
  std::function<void()> orphan;
  {
    auto shared = std::make_shared<ShellSharedState>(rig.clock);
    gone = shared;
    // The notice is built over a weak handle and outlives the shared state, which ends with this
    // block. A strong handle would keep the state alive and fail the check that follows.
    orphan = policy_change_notice(WeakShellActorHandle(shared));
  }
  EXPECT_TRUE(gone.expired());
  orphan();
}

TEST(ShellDispatch, TickRunsTheMaintenanceStepsInOrder) {
  Rig rig;
  rig.state.dispatch.bootstrapped = true;
  // Exactly the limit has gone by, and idle_release is expected in the log, so the limit itself
  // counts as reached.
  rig.state.dispatch.engine_idle_since = rig.clock.now() - kEngineIdleRelease;
  rig.engine->restart_required = true;
  rig.send(plain(shell_kind::kMaintenanceTick));
  // The order is part of the contract. charge_time appears twice: the first is a step of the tick
  // itself, the last belongs to the steps after every message. The view pass follows the idle
  // release.
  EXPECT_EQ(rig.log, (Log{"flush_blocked_tallies", "step_pending_engine_work", "charge_time", "sync_policy_supply",
                          "maintain_content_policies", "retry_due_enable_writes", "drain_deletion_results",
                          "runtime_restart_query", "retry_extension_surfaces", "refresh_stale_toolbar_actions",
                          "archive_idle_tabs", "idle_release", "reconcile_views", "charge_time"}));
  EXPECT_EQ(rig.sink->statuses, 1);

  // A known restart is not asked again; a failed extension step says so.
  rig.log.clear();
  rig.later.surfaces_ok = false;
  rig.later.toolbar_ok = false;
  const std::string logged = rig.send_logged(plain(shell_kind::kMaintenanceTick));
  // The first tick learned that a restart is needed and reported it once. The second keeps that
  // answer, so there is neither a new question nor a second status.
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "runtime_restart_query"), 0);
  // Both steps fail and both lines appear, so the failure of the first does not keep the second
  // from running.
  EXPECT_EQ(logged,
            std::string(kExtensionMetadataNotReconciled) + "\n" + std::string(kToolbarActionsNotRefreshed) + "\n");
  EXPECT_EQ(rig.sink->statuses, 1);
}

TEST(ShellDispatch, IdleReleaseWaitsFor180SecondsAfterTheLastActivity) {
  Rig rig;
  rig.state.dispatch.bootstrapped = true;
  rig.state.dispatch.engine_idle_since = rig.clock.now();
  // One second short of the limit, so this tick must not release.
  rig.clock.advance(179s);
  rig.send(plain(shell_kind::kMaintenanceTick));
  EXPECT_EQ(rig.engine->idle_releases, 0);

  // Tab activity moves the instant on.
  rig.send(operation("op", plain(parked_kind::kNewTab)));
  EXPECT_EQ(rig.state.dispatch.engine_idle_since, rig.clock.now());
  // The new tab restarted the count at 179 seconds. This tick comes at 358 seconds from the start
  // but only 179 after the tab, so it does not release either; one second more makes 180 and it
  // does.
  rig.clock.advance(179s);
  rig.send(plain(shell_kind::kMaintenanceTick));
  EXPECT_EQ(rig.engine->idle_releases, 0);
  rig.clock.advance(1s);
  rig.send(plain(shell_kind::kMaintenanceTick));
  EXPECT_EQ(rig.engine->idle_releases, 1);
  EXPECT_FALSE(rig.state.dispatch.engine_idle_since);

  // An unset instant stays unset, and no further release follows.
  rig.send(operation("op2", plain(parked_kind::kNewTab)));
  rig.clock.advance(1h);
  rig.send(plain(shell_kind::kMaintenanceTick));
  EXPECT_FALSE(rig.state.dispatch.engine_idle_since);
  EXPECT_EQ(rig.engine->idle_releases, 1);
}

TEST(ShellDispatch, RaisedMemoryPressureClearsTheIdleInstant) {
  Rig rig;
  rig.state.dispatch.engine_idle_since = rig.clock.now();
  // Level 0 leaves the instant alone, while level 2 clears it, so that a later tick finds no idle
  // period to act on.
  rig.send(memory_pressure_message(0));
  EXPECT_TRUE(rig.state.dispatch.engine_idle_since);
  rig.send(memory_pressure_message(2));
  EXPECT_FALSE(rig.state.dispatch.engine_idle_since);
}

// ---- events ----

struct CompletionCase {
  // No value means that no window has the focus when the completion arrives.
  std::optional<std::uint64_t> focused;
  bool success;
  std::uint64_t window;
  OperationOutcome outcome;
  OperationReason reason;
};
// Success maps to Applied and failure to a reconciliation error. In the last row nothing is
// focused and the report still goes to window 1 instead of being lost.
constexpr CompletionCase kCompletionCases[] = {
    {1, true, 1, OperationOutcome::Applied, OperationReason::MutationApplied},
    {2, false, 2, OperationOutcome::Rejected, OperationReason::StoreReconciliationFailed},
    {std::nullopt, true, 1, OperationOutcome::Applied, OperationReason::MutationApplied},
};

TEST(ShellDispatch, StoreBackedCompletionAnswersItsTokenToTheCurrentWindow) {
  for (const auto& c : kCompletionCases) {
    Rig rig;
    rig.add_window(2);
    rig.state.tables.focused_window = c.focused;
    ShellMessage completion = flagged(shell_kind::kStoreBackedCompletion, c.success);
    // The completion carries its token as text at offset 8; it has no envelope, so the window is
    // chosen on arrival.
    completion.attach(8, std::string("store-op"));
    rig.send(std::move(completion));
    EXPECT_EQ(rig.sink->operations, (std::vector<ipc::OperationDisposition>{{"store-op", c.outcome, c.reason}}));
    EXPECT_EQ(rig.sink->operation_windows, std::vector<std::uint64_t>{c.window});
  }
}

TEST(ShellDispatch, WorkChangesReachOnlyTheFocusedProfile) {
  Rig rig;
  const auto change = [](ProfileId profile) {
    ShellMessage message(shell_kind::kWorkChanged);
    message.attach(8, ipc::work::WorkChangedV1{profile.to_string(), {}});
    return message;
  };
  rig.send(change(kProfileA));
  rig.send(change(kProfileB));
  // The third message names the same profile as the first, so only the deletion mark can be what
  // holds it back. One entry must remain from three messages.
  rig.hooks.deleting_profiles.insert(kProfileA);
  rig.send(change(kProfileA));
  EXPECT_EQ(rig.sink->work_changes, (std::vector<std::pair<std::uint64_t, std::string>>{{1, kProfileA.to_string()}}));
}

// ---- geometry read from the messages ----

struct GeometryCase {
  std::uint8_t kind;
  double value;
  double stored;
};
// The sidebar is held between 56 and 460, but infinity and NaN both give 56, so infinity does not
// become the upper limit. The caption band is not pulled to the nearest limit: 80 and -1 both
// become 0.
const GeometryCase kGeometryCases[] = {
    {shell_kind::kSidebarWidth, 10, 56},
    {shell_kind::kSidebarWidth, 1000, 460},
    {shell_kind::kSidebarWidth, std::numeric_limits<double>::infinity(), 56},
    {shell_kind::kSidebarWidth, std::nan(""), 56},
    {shell_kind::kSidebarWidth, 300, 300},
    {shell_kind::kCaptionBand, 80, 0},
    {shell_kind::kCaptionBand, -1, 0},
    {shell_kind::kCaptionBand, 32, 32},
};

TEST(ShellDispatch, SidebarWidthAndCaptionBandAreClamped) {
  for (const auto& c : kGeometryCases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.value));
    Rig rig;
    rig.send(with_float(c.kind, c.value));
    // A rig is built per case, so a value that was refused cannot be mistaken for one left by the
    // case before.
    const auto& chrome = rig.state.tables.windows.records.at(1).chrome;
    EXPECT_EQ(c.kind == shell_kind::kSidebarWidth ? chrome.sidebar_width : chrome.caption_inset, c.stored);
  }
}

TEST(ShellDispatch, HidingTheSidebarTurnsThePeekOffOnlyWhenAFlagChanges) {
  Rig rig;
  // Two bytes travel side by side: whether the sidebar is hidden, and whether the person or the
  // window hid it.
  const auto hide = [](bool hidden, bool by_person) {
    ShellMessage message(shell_kind::kSidebarHidden);
    message.set_byte(8, hidden ? 1 : 0).set_byte(9, by_person ? 1 : 0);
    return message;
  };
  auto& chrome = rig.state.tables.windows.records.at(1).chrome;
  chrome.sidebar_peek = true;
  // Both flags already have these values, so the peek survives and the engine is not told
  // anything.
  rig.send(hide(false, false));  // unchanged
  EXPECT_TRUE(chrome.sidebar_peek);
  EXPECT_TRUE(rig.engine->state_bytes.empty());
  // Placements made before this point are not of interest; the checks below count from here.
  const std::size_t placed = rig.desktop->chrome.size();

  rig.send(hide(true, true));
  EXPECT_TRUE(chrome.sidebar_hidden);
  EXPECT_TRUE(chrome.sidebar_hidden_by_person);
  EXPECT_FALSE(chrome.sidebar_peek);
  EXPECT_EQ(rig.engine->state_bytes, std::vector<std::uint8_t>{0});
  EXPECT_EQ(rig.desktop->chrome.size(), placed + 1);
  rig.send(hide(true, true));   // unchanged again
  // Only the second flag differs, and that is enough for another engine update and another
  // placement. The call before it changed nothing and added neither.
  rig.send(hide(true, false));  // hidden by the window now: a change
  EXPECT_FALSE(chrome.sidebar_hidden_by_person);
  EXPECT_EQ(rig.engine->state_bytes.size(), 2u);
  EXPECT_EQ(rig.desktop->chrome.size(), placed + 2);
}

}  // namespace dispatch_test
}  // namespace nomvel::app

namespace nomvel::app {
namespace dispatch_test {

ShellMessage browsing_data_message(ipc::BrowsingDataCall call, ProfileId profile,
                                   std::vector<ipc::BrowsingDataResponse>& replies) {
  ShellMessage message(shell_kind::kBrowsingDataCall);
  message.attach(kCommandTextAt, std::move(call));
  // The reply writes into the caller's vector by reference, so the vector must outlive the
  // message.
  message.attach(kCallReplyAt, BrowsingDataReply([&replies](ipc::BrowsingDataResponse r) { replies.push_back(r); }));
  message.set_word(kRequestProfileAt, profile.value().hi).set_word(kRequestProfileAt + 8, profile.value().lo);
  return message;
}

TEST(ShellDispatch, BrowsingDataCallsAreAnsweredAndClearHistoryOnTheStore) {
  // The first of the four flags is the one set here, and the store calls below show that it
  // selects the history.
  const ipc::browsing_data_call::Clear history{ipc::BrowsingDataRange::Everything, true, false, false, false};
  const ipc::BrowsingDataResponse invalid = ipc::browsing_data_response::Error{ipc::BrowsingDataError::Invalid};
  Rig rig;
  std::vector<ipc::BrowsingDataResponse> replies;
  // Another profile than the window's, then nothing chosen: refused at once, nothing removed.
  rig.send(browsing_data_message(history, kProfileB, replies));
  rig.send(browsing_data_message(ipc::browsing_data_call::Clear{}, kProfileA, replies));
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{invalid, invalid}));
  EXPECT_TRUE(rig.store->history_removals.empty());

  // The window's own profile: the history goes on the store, all of it, and the call is answered once.
  replies.clear();
  rig.send(browsing_data_message(history, kProfileA, replies));
  EXPECT_EQ(rig.store->history_removals, std::vector<ProfileId>{kProfileA});
  // No starting moment reaches the store, which is how the range Everything is passed on.
  EXPECT_EQ(rig.store->removed_since, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  EXPECT_EQ(replies.size(), 1u);

  // A message without its reply is dropped without running the call.
  ShellMessage bare(shell_kind::kBrowsingDataCall);
  // There is nobody to tell the outcome, so the history is left alone: the count of removals stays
  // at 1.
  bare.attach(kCommandTextAt, ipc::BrowsingDataCall(history));
  rig.send(std::move(bare));
  EXPECT_EQ(rig.store->history_removals.size(), 1u);
}

ShellMessage favicon_probe_message(ProfileId profile, std::uint8_t surface, std::vector<std::string> texts) {
  ShellMessage message(shell_kind::kFaviconProbe);
  // The profile goes in as the 16-byte key form, where the browsing-data message writes the id as
  // two words.
  message.set_bytes(kCommandProfileAt, timer_key_of(profile.value()));
  message.set_byte(kCommandFlagAt, surface);
  message.attach(kUrlListAt, std::move(texts));
  return message;
}

ShellMessage favicon_fetched_message(ProfileId profile, std::string origin, std::optional<StoredIcon> icon) {
  ShellMessage message(shell_kind::kFaviconFetched);
  message.set_bytes(kCommandProfileAt, timer_key_of(profile.value()));
  message.attach(kCommandTextAt, std::move(origin));
  // An absent icon means that the fetch failed; the attachment itself is still there, so the
  // handler can tell a failure from a malformed message.
  message.attach(kFetchedIconAt, std::move(icon));
  return message;
}

TEST(ShellDispatch, FaviconProbesWaitForTheProberAndFlyFourAtATime) {
  Rig rig;
  rig.state.settings.site_icons_enabled = true;
  std::vector<std::string> texts;
  for (int n = 1; n <= 6; ++n) texts.push_back("https://s" + std::to_string(n) + ".test/page");
  // Queued before any prober is there; a surface the front-end does not have is dropped.
  rig.send(favicon_probe_message(kProfileA, 7, texts));
  EXPECT_TRUE(rig.state.favicons.probes.probe_queue.empty());
  rig.send(favicon_probe_message(kProfileA, static_cast<std::uint8_t>(IconSurface::Panel), texts));
  // With no prober installed, all six wait in the queue; installing one below starts the first
  // four in order.
  EXPECT_EQ(rig.state.favicons.probes.probe_queue.size(), 6u);

  auto prober = std::make_shared<Prober>();
  ShellMessage install(shell_kind::kFaviconProber);
  install.attach(8, std::static_pointer_cast<ProbeSink>(prober));
  rig.send(std::move(install));
  ASSERT_EQ(prober->probes.size(), 4u);
  EXPECT_EQ(prober->probes.front(), std::pair(kProfileA, std::string("https://s1.test")));

  // A fetched icon is kept and frees a place for the next origin; a failed one frees its place too.
  rig.send(favicon_fetched_message(kProfileA, "https://s1.test", StoredIcon{"image/png", {1, 2, 3}, 16}));
  EXPECT_EQ(rig.views.cache.stored, std::vector<std::string>{"https://s1.test"});
  rig.send(favicon_fetched_message(kProfileA, "https://s2.test", std::nullopt));
  EXPECT_EQ(rig.views.cache.stored.size(), 1u);
  // The answer for s1 let s5 go and the failure of s2 let s6 go, which makes six probes in all. s3
  // to s6 are the four still in flight.
  ASSERT_EQ(prober->probes.size(), 6u);
  EXPECT_EQ(prober->probes.back().second, "https://s6.test");
  EXPECT_EQ(rig.state.favicons.probes.probes_in_flight.size(), 4u);
}

TEST(ShellDispatch, APageProbesAnswerFreesItsPlace) {
  Rig rig;
  // The answer names probe 5 and carries no icon; it must remove that one and leave 6 waiting.
  rig.state.favicons.probes.page_probes_in_flight = {5, 6};
  PageProbeAnswer probed;
  probed.probe = 5;
  ShellMessage answer(shell_kind::kPageIconProbed);
  answer.attach(8, std::move(probed));
  rig.send(std::move(answer));
  EXPECT_EQ(rig.state.favicons.probes.page_probes_in_flight, std::set<std::uint64_t>{6});
}

TEST(ShellDispatch, PromptExpiryEndsOnlyAPromptWhoseDeadlinePassed) {
  Rig rig;
  PagePermissionPrompt prompt;
  prompt.profile = kProfileA;
  prompt.item = item_id(1);
  prompt.serial = 7;
  // The message carries no deadline or serial, so the handler has to compare this instant with the
  // clock.
  prompt.expires_at = rig.clock.now() + 60s;
  rig.state.permission_prompt.prompt = prompt;
  // A deadline armed for an earlier prompt fires early for this one: it stays.
  rig.send(plain(shell_kind::kPromptExpiry));
  EXPECT_TRUE(rig.state.permission_prompt.prompt.has_value());
  // Moves the clock exactly to the expiry, which shows that a prompt ends at its deadline and not
  // only after it.
  rig.clock.advance(60s);
  rig.send(plain(shell_kind::kPromptExpiry));
  EXPECT_FALSE(rig.state.permission_prompt.prompt.has_value());
}

TEST(ShellDispatch, GeometryAndFrontChecksKeepAPromptOnlyWhileItsPageIsInFront) {
  for (const std::uint8_t kind : {shell_kind::kWindowMoved, shell_kind::kPromptFrontCheck}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rig rig;
    rig.add_tab(2);
    auto& flags = rig.state.window_layout.presentation_flags;
    // The window has to count as shown and active for its page to be in front. Otherwise the
    // prompt could go for that reason before the active tab is even changed.
    flags.app_window_shown = flags.app_window_active = true;
    rig.state.tables.windows.records.at(1).active_item = item_id(1);
    PagePermissionPrompt prompt;
    prompt.profile = kProfileA;
    prompt.item = item_id(1);
    prompt.expires_at = rig.clock.now() + 60s;
    rig.state.permission_prompt.prompt = prompt;
    rig.send(plain(kind));
    EXPECT_TRUE(rig.state.permission_prompt.prompt.has_value());
    // Only the active tab changes between the two messages, so the second result is owed to the
    // tab no longer being in front.
    rig.state.tables.windows.records.at(1).active_item = item_id(2);
    rig.send(plain(kind));
    EXPECT_FALSE(rig.state.permission_prompt.prompt.has_value());
  }
}

TEST(ShellDispatch, HistoryListIsAskedOfTheEngineOnlyForATabThatCanMove) {
  Rig rig;
  const auto ask = [&] {
    auto [sender, receiver] = base::make_reply<HistoryListReply>(rig.clock);
    ShellMessage request = item_command_message(shell_kind::kHistoryList, item_id(1));
    request.attach(8, std::move(sender));
    rig.send(std::move(request));
    // The receiver is handed out still open, so the caller can check both an immediate answer and
    // one that is yet to come.
    return std::move(receiver);
  };
  auto at_once = ask();
  const auto entries = at_once.recv_until(rig.clock.now());
  ASSERT_TRUE(entries.has_value());
  // A tab that can move neither way gets an empty list at once, and the engine is not troubled.
  EXPECT_EQ(*entries, HistoryListReply{});
  EXPECT_TRUE(rig.engine->history_lists.empty());

  // One direction is enough for the engine to be asked. The double keeps the request unanswered,
  // so the receiver stays empty.
  ASSERT_TRUE(core::items_set_history_availability(rig.state.tables.items, item_id(1), true, false));
  auto waiting = ask();
  EXPECT_FALSE(waiting.recv_until(rig.clock.now()).has_value());  // the engine's answer is awaited
  ASSERT_EQ(rig.engine->history_lists.size(), 1u);
  EXPECT_EQ(rig.engine->history_lists[0].first, item_id(1));
}

TEST(ShellDispatch, ScreenshotsSwitchIsSetThroughTheSettingsOwnPath) {
  Rig rig;
  rig.send(operation("on", flagged(kWorkScreenshotsKind, true)));
  rig.send(operation("off", flagged(kWorkScreenshotsKind, false)));
  // Each switch is written as a settings text, under the same key and in the order sent.
  EXPECT_EQ(rig.hooks.settings_written, (std::vector<std::pair<std::string, std::string>>{
                                            {"work.screenshots", "true"}, {"work.screenshots", "false"}}));
  EXPECT_EQ(rig.sink->operations.size(), 2u);

  // A change begun by the desktop is settled as the change its ticket names, not begun again.
  const auto toggle = std::make_shared<work_page::WorkScreenshotsSwitch>(false);
  auto ticket = work_page::WorkScreenshotsTicket::begin(toggle, true);
  ASSERT_TRUE(ticket);
  // The change is copied out first, because the ticket is moved into the message on the next line.
  const work_page::WorkScreenshotsChange change = ticket->change();
  rig.send(operation("ticket", work_screenshots_message(std::move(*ticket))));
  ASSERT_EQ(rig.hooks.screenshot_changes.size(), 1u);
  // The generation ties the settled change to the one the desktop began. The count of written
  // settings staying at 2 shows that no new change was started.
  EXPECT_EQ(rig.hooks.screenshot_changes[0].generation, change.generation);
  EXPECT_TRUE(rig.hooks.screenshot_changes[0].value);
  EXPECT_EQ(rig.hooks.settings_written.size(), 2u);
  // The stand-in settled nothing: the message, dropped once dispatched, released the change.
  EXPECT_FALSE(toggle->change_pending());
}

TEST(ShellDispatch, PendingWorkStepRunsTheStepOnce) {
  Rig rig;
  rig.send(plain(shell_kind::kPendingWorkStep));
  // Counts one step, so the work is not repeated by the steps that follow the message.
  EXPECT_EQ(std::ranges::count(rig.log, "step_pending_engine_work"), 1);
}

TEST(ShellDispatch, ProfilesGetAnswersTheViewOrNoBytesBeforeTheBootstrap) {
  Rig rig;
  const auto ask = [&] {
    auto [sender, receiver] = base::make_reply<ShellBytes>(rig.clock);
    ShellMessage request(shell_kind::kProfilesGet);
    request.attach(8, std::move(sender));
    rig.send(std::move(request));
    auto bytes = receiver.recv_until(rig.clock.now());
    // The word "closed" marks a reply that never came, which keeps it apart from an answer of no
    // bytes.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("closed");
  };
  EXPECT_EQ(ask(), "");
  // This flag marks the session as taken up; before it, the question is answered with no bytes
  // instead of a half-built view.
  rig.state.session_save.tracking = true;
  const std::string view = ask();
  EXPECT_NE(view.find("\"current\":\"" + kProfileA.to_string() + "\""), std::string::npos) << view;
  EXPECT_NE(view.find("\"profiles\":["), std::string::npos) << view;
}

// The serial ties the answer to one question of the page. It is a 32-bit value at its own offset,
// next to the answer byte at the common flag offset.
ShellMessage page_answer_message(std::uint8_t kind, std::uint32_t serial, std::uint8_t answer) {
  ShellMessage message = item_command_message(kind, item_id(1));
  message.set_u32(kHistoryOffsetAt, serial);
  message.set_byte(kCommandFlagAt, answer);
  return message;
}

TEST(ShellDispatch, AnAddressFromOutsideOpensATabOnlyForAPublicWebPage) {
  Rig rig;
  const auto handed_in = [&](std::string address) {
    ShellMessage message(kOpenExternalUrlKind);
    message.attach(kExternalUrlRequestAt, ExternalUrlRequest{kProfileA, kSpaceA, std::move(address), item_id(1), true});
    rig.send(std::move(message));
  };
  // A local file and a message without a request both leave the single tab alone; neither turns
  // into a blank one.
  handed_in("file:///etc/passwd");
  rig.send(ShellMessage(kOpenExternalUrlKind));
  EXPECT_EQ(rig.state.tables.items.size(), 1u);
  handed_in("https://outside.test/");
  ASSERT_EQ(rig.state.tables.items.size(), 2u);
  const auto active = rig.state.tables.windows.records.at(1).active_item;
  ASSERT_TRUE(active);
  // The new tab becomes the active one and gets the one view created, while the tab it was opened
  // from stays.
  EXPECT_NE(*active, item_id(1));
  EXPECT_EQ(rig.lifecycle.views_created, std::vector{*active});

  // Once the shell tracks its session, a page's request for a new tab comes through the engine intake to the same
  // lifecycle.
  rig.state.session_save.tracking = true;
  ViewReport link;
  link.view = item_id(1);
  link.text = "https://link.test/";
  rig.send(engine_event_message(EngineEvent::of<EngineEventKind::NewTabRequested>(std::move(link))));
  EXPECT_EQ(rig.state.tables.items.size(), 3u);
  // The event was taken by the intake itself, so nothing went on to the engine's other owners.
  EXPECT_TRUE(rig.owners.handed.empty());
}

TEST(ShellDispatch, APageEnteringAndLeavingFullscreenTakesTheWindowHoldingItAlong) {
  Rig rig;
  rig.state.session_save.tracking = true;  // the engine's reports are taken from here on
  rig.add_tab_in_window(2, 4);
  const auto presented = [&rig](std::uint64_t item, bool alone) {
    ViewReport report;
    report.view = item_id(item);
    // The first flag says whether the page enters or leaves fullscreen; one report kind serves
    // both directions.
    report.flags[0] = alone ? 1 : 0;
    rig.send(engine_event_message(EngineEvent::of<EngineEventKind::PresentAloneRequested>(std::move(report))));
  };
  presented(2, true);
  presented(2, true);   // already followed: nothing more
  presented(2, false);
  presented(2, false);  // not in fullscreen: nothing to give back
  presented(1, true);   // a tab of the first window
  presented(9, true);   // no such tab: nothing follows
  using Follows = std::vector<std::pair<std::uint64_t, bool>>;
  // Six reports give three entries: the repeats for tab 2 change nothing, and tab 9 does not
  // exist. Each entry names the window holding the tab, 4 for tab 2 and 1 for tab 1.
  EXPECT_EQ(rig.sink->page_fullscreens, (Follows{{4, true}, {4, false}, {1, true}}));
  // Each report of a tab also asks for its view to be presented alone, or no longer; whether it can be is the
  // model's.
  using Presented = std::vector<std::pair<ItemId, bool>>;
  EXPECT_EQ(rig.owners.presented_alone, (Presented{{item_id(2), true},
                                                   {item_id(2), true},
                                                   {item_id(2), false},
                                                   {item_id(2), false},
                                                   {item_id(1), true}}));

  // A tab that goes while its page is in fullscreen gives its window's place back, once.
  forget_tab_records(rig.state, item_id(1));
  // The record of the fullscreen page went with the first call, so this one finds nothing and adds
  // no second entry.
  forget_tab_records(rig.state, item_id(1));
  EXPECT_EQ(rig.sink->page_fullscreens, (Follows{{4, true}, {4, false}, {1, true}, {1, false}}));
}

TEST(ShellDispatch, PageRequestAnswersReachTheTabsQuestion) {
  Rig rig;
  ASSERT_TRUE(core::items_set_page_request(rig.state.tables.items, item_id(1), core::PopupRequest{}));
  // Read back from the tab, since the table gives out the serial when the question is set.
  const std::uint32_t serial = core::items_tab(rig.state.tables.items, item_id(1))->page_request_serial;
  const auto dismiss = static_cast<std::uint8_t>(PageRequestAnswer::Dismiss);
  // One above the current serial stands for an answer to another question, and one above Dismiss
  // for an answer that does not exist. Both are refused and the question stays.
  rig.send(operation("stale", page_answer_message(shell_kind::kAnswerPageRequest, serial + 1, dismiss)));
  rig.send(operation("unknown", page_answer_message(shell_kind::kAnswerPageRequest, serial, dismiss + 1)));
  // A sign-in answer without credentials is a cancel; with no sign-in pending it changes nothing.
  rig.send(operation("no sign-in", page_answer_message(shell_kind::kAnswerSignIn, 7, 0)));
  EXPECT_TRUE(core::items_tab(rig.state.tables.items, item_id(1))->page_request.has_value());
  rig.send(operation("dismiss", page_answer_message(shell_kind::kAnswerPageRequest, serial, dismiss)));
  EXPECT_FALSE(core::items_tab(rig.state.tables.items, item_id(1))->page_request.has_value());
  EXPECT_EQ(rig.page_requests.projected, std::vector<ItemId>{item_id(1)});
  // Outside an operation the answer runs too, and with nothing left to answer it changes nothing.
  rig.send(page_answer_message(shell_kind::kAnswerPageRequest, serial, dismiss));
  const std::vector<ipc::OperationDisposition> expected = {
      {"stale", OperationOutcome::Rejected, OperationReason::InvalidInput},
      {"unknown", OperationOutcome::Rejected, OperationReason::InvalidInput},
      {"no sign-in", OperationOutcome::NoOp, OperationReason::StateUnchanged},
      {"dismiss", OperationOutcome::Applied, OperationReason::MutationApplied},
  };
  EXPECT_EQ(rig.sink->operations, expected);
  EXPECT_TRUE(rig.engine->sign_ins.empty());

  // The person cancelled the sign-in: the engine is told, without credentials, and the question goes.
  ASSERT_TRUE(core::items_set_page_request(rig.state.tables.items, item_id(1),
                                           core::HttpAuthRequest{7, "site.test", false, false, false}));
  // The same answer that was a no-op before now applies, because a sign-in with serial 7 is
  // pending. It reaches the engine under that serial.
  rig.send(operation("cancel", page_answer_message(shell_kind::kAnswerSignIn, 7, 0)));
  EXPECT_EQ(rig.sink->operations.back(),
            (ipc::OperationDisposition{"cancel", OperationOutcome::Applied, OperationReason::MutationApplied}));
  EXPECT_EQ(rig.engine->sign_ins, (std::vector<std::tuple<ItemId, std::uint32_t, bool>>{{item_id(1), 7, false}}));
  EXPECT_FALSE(core::items_tab(rig.state.tables.items, item_id(1))->page_request.has_value());
}

// Kinds 67 and 68 as the tab commands queue them: the item, and for 67 the blocked address as the text.
TEST(ShellDispatch, ABlockPageIsLeftOrContinuedPastByItsTabsMessages) {
  Rig rig;
  const auto block = [&] {
    // Writes the failure straight into the tab's record. The table only hands out const items, but
    // the table itself belongs to the rig and is not const, so the cast is allowed.
    auto& tab = std::get<core::Tab>(const_cast<core::Item*>(core::items_get(rig.state.tables.items, item_id(1)))->kind);
    tab.failure = core::TabFailureRecord{*url::parse("https://t1.test/"), core::TabFailureKind::Blocked,
                                         static_cast<std::uint8_t>(core::TabBlockReason::FilterLists), false, true};
  };
  const auto blocked = [&] { return core::items_tab(rig.state.tables.items, item_id(1))->failure.has_value(); };
  block();
  // The address must equal the blocked one. With "#x" added it does not, so no allowance reaches
  // the engine.
  rig.send(operation("fragment",
                     item_text_command_message(shell_kind::kContinuePastBlock, item_id(1), "https://t1.test/#x")));
  EXPECT_TRUE(rig.engine->blocked_allowances.empty());
  rig.send(operation("continue",
                     item_text_command_message(shell_kind::kContinuePastBlock, item_id(1), "https://t1.test/")));
  EXPECT_EQ(rig.engine->blocked_allowances,
            (std::vector<std::pair<ItemId, std::string>>{{item_id(1), "https://t1.test/"}}));
  EXPECT_TRUE(core::items_pending_navigation_serial(rig.state.tables.items, item_id(1)).has_value());
  // Puts the block back, so that leaving is tested from the same starting point as continuing was.
  block();
  rig.send(operation("no tab", ShellMessage(shell_kind::kLeaveBlockedPage)));
  EXPECT_TRUE(blocked());
  rig.send(operation("leave", item_command_message(shell_kind::kLeaveBlockedPage, item_id(1))));
  EXPECT_FALSE(blocked());
  ASSERT_EQ(rig.sink->operations.size(), 4u);
  EXPECT_EQ(rig.sink->operations[0],
            (ipc::OperationDisposition{"fragment", OperationOutcome::Rejected, OperationReason::InvalidInput}));
  EXPECT_EQ(rig.sink->operations[2],
            (ipc::OperationDisposition{"no tab", OperationOutcome::Rejected, OperationReason::InvalidInput}));
  // Tab 1 has no history: leaving its block page on the blocked address leaves a blank new tab.
  EXPECT_EQ(rig.sink->operations[3],
            (ipc::OperationDisposition{"leave", OperationOutcome::Applied, OperationReason::MutationApplied}));
  EXPECT_FALSE(core::items_tab(rig.state.tables.items, item_id(1))->url.has_value());
}

// The front-end commands' messages, as their builders lay them out, reach the handlers with what they carry.
TEST(ShellDispatch, TheFramesCommandMessagesAreReadWhereTheirBuildersPutThem) {
  Rig rig;
  // Uses the builder made for this command, where an earlier test sent the rename through the
  // general item-and-text one.
  rig.send(operation("rename", profiles_rename_message(kProfileA, "Home")));
  EXPECT_EQ(core::profiles_get(rig.state.tables.profiles, kProfileA)->name, "Home");
  const ProfilePhoto photo = std::make_shared<const std::vector<std::uint8_t>>(8, 1);
  rig.send(operation("avatar", profiles_set_avatar_message(kProfileA, ProfileAvatar::make(0, 9, 15, kAvatarStylePhoto),
                                                          photo)));
  ASSERT_EQ(rig.sink->operations.size(), 2u);
  EXPECT_EQ(rig.sink->operations[1].outcome, OperationOutcome::Applied);
  // Color 9, symbol 15 and the photo style come back one by one, so none of them was lost or
  // swapped on the way through the message.
  const ProfileAvatar stored = rig.state.profiles.avatar_table.at(kProfileA);
  EXPECT_EQ(stored.color(), 9);
  EXPECT_EQ(stored.symbol(), 15);
  EXPECT_EQ(stored.style(), kAvatarStylePhoto);

  auto& chrome = rig.state.tables.windows.records.at(1).chrome;
  rig.send(sidebar_width_message(false, 300));
  // The width is within its limits, so it is stored unchanged and shows that the number was read
  // from the right place.
  EXPECT_EQ(chrome.sidebar_width, 300);
  rig.send(sidebar_hidden_message(true, false));
  EXPECT_TRUE(chrome.sidebar_hidden);
  // The two flags are given different values on purpose of telling them apart: swapped offsets
  // would fail one of the two checks.
  EXPECT_FALSE(chrome.sidebar_hidden_by_person);
  rig.send(chrome_modal_message(true));
  EXPECT_TRUE(rig.state.dispatch.chrome_modal);
  rig.send(chrome_modal_message(false));
  EXPECT_FALSE(rig.state.dispatch.chrome_modal);

  // A panel that says it is ready again forgets only the panel's sent rasters, never the chrome's.
  rig.send(ShellMessage(chrome_kind::kPanelReady));
  EXPECT_EQ(rig.views.cache.forgotten_surfaces, std::vector<IconSurface>{IconSurface::Panel});
}

}  // namespace dispatch_test
}  // namespace nomvel::app

namespace nomvel::app {
namespace dispatch_test {

// The page lease the shell grants for tab 1, in front of the focused window; none when it refused.
vault::PasswordLease page_lease_for_the_tab_in_front(Rig& rig) {
  // A page lease depends on the tab being in front, so tab 1 is made the active tab of the focused
  // window before the request is sent.
  rig.add_window(1).active_item = item_id(1);
  rig.state.tables.focused_window = 1;
  auto reply = base::make_reply<PasswordLeaseAnswer>();
  rig.send(password_lease_message(kPageLeaseScope, item_id(1), kProfileA, std::move(reply.sender)));
  auto answer = reply.receiver.try_recv();
  // The answer can be missing or empty, and both give a default lease. The caller's liveness check
  // then fails, without a null being dereferenced here.
  return answer && *answer ? (*answer)->lease : vault::PasswordLease();
}

TEST(ShellDispatch, AVaultLeaseIsGrantedForTheTabInFrontAndRevokedAfterTheMessageThatMovedTheFront) {
  Rig rig;
  const auto lease = page_lease_for_the_tab_in_front(rig);
  EXPECT_TRUE(vault::password_lease_live(lease));
  // The table is changed directly, with no message, so at this point nothing has looked at the
  // lease again.
  rig.state.tables.windows.records[1].active_item.reset();
  // A wake-up has no handling of its own, so the revocation must come from the steps that run
  // after every message.
  rig.send(ShellMessage(shell_kind::kWakeUp));
  EXPECT_FALSE(vault::password_lease_live(lease));
}

TEST(ShellDispatch, AVaultPageLeaseEndsWithTheNextDocumentOfItsOwnTabOnly) {
  // A document can be reported in two ways, and either must end the lease; each gets its own rig
  // because a lease once ended stays so.
  for (const auto kind : {EngineEventKind::DocumentCommitted, EngineEventKind::DocumentCommittedAgain}) {
    Rig rig;
    const auto lease = page_lease_for_the_tab_in_front(rig);
    ASSERT_TRUE(vault::password_lease_live(lease));
    const auto committed = [&](std::uint64_t item) {
      ViewReport report;
      report.view = item_id(item);
      report.serial = 2;
      // The event kind is a template argument, so the run-time choice needs one call per kind.
      // Only one branch of the conditional is evaluated, so the report is moved once.
      rig.send(engine_event_message(kind == EngineEventKind::DocumentCommitted
                                        ? EngineEvent::of<EngineEventKind::DocumentCommitted>(std::move(report))
                                        : EngineEvent::of<EngineEventKind::DocumentCommittedAgain>(std::move(report))));
    };
    committed(2);  // another tab's page
    EXPECT_TRUE(vault::password_lease_live(lease));
    // The front has not moved and the focus is the same, so the lease ends for the new document
    // alone. A lease given to one page must not serve the next one in the same tab.
    committed(1);  // the tab stays in front, but its page is another one now
    EXPECT_FALSE(vault::password_lease_live(lease));
  }
}

}  // namespace dispatch_test
}  // namespace nomvel::app
