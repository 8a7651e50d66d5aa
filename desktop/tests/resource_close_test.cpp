// The unsaved-changes guard on a real host application over the manual loop: its record, the questions and their
// tokens, the 15-second wait on a real thread with the manual clock, the warning through the recording dialog
// service, and the relaunch to update with an updater that answers as the case says.

#include "nomvel/desktop/resource_close.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "close_guard_stand_ins.hpp"
#include "held_gate.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop {
namespace resource_close_test {

using namespace std::chrono_literals;
using close_guard_stand_ins::RecordingCloseHost;
using close_guard_stand_ins::token_of;

// The recording dialog service, which also notes each dialog among the guard's events when it is shown. A dialog
// runs the UI loop while it is shown, so one shown from any other thread (the waiting task's) fails the case.
class NotingDialogs final : public host::DialogService {
 public:
  NotingDialogs(std::shared_ptr<host::RecordingDialogService> recording, std::shared_ptr<RecordingCloseHost> events)
      : recording_(std::move(recording)), events_(std::move(events)) {}
  void show_message(host::MessageDialog dialog, host::DialogCompletion completion) override {
    EXPECT_EQ(std::this_thread::get_id(), ui_thread_) << dialog.title;
    events_->note("dialog: " + dialog.title);
    recording_->show_message(std::move(dialog), std::move(completion));
  }

 private:
  std::shared_ptr<host::RecordingDialogService> recording_;
  std::shared_ptr<RecordingCloseHost> events_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
};

struct Guarded {
  // The waiting task has decided; what it posted to the UI thread (the warning among it) runs there.
  void settle() {
    close_host->join();
    loop.run_until_idle();
  }
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<host::RecordingDialogService> dialogs = std::make_shared<host::RecordingDialogService>();
  std::shared_ptr<RecordingCloseHost> close_host = std::make_shared<RecordingCloseHost>();
  std::chrono::seconds answer_window = kResourceCloseWindow;
  std::shared_ptr<ResourceCloseGuard> guard = std::make_shared<ResourceCloseGuard>(close_host, answer_window);
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::unique_ptr<host::Application> app;
  int ran = 0;
  int given_up = 0;

  explicit Guarded(std::chrono::seconds window = kResourceCloseWindow) : answer_window(window) {
    host::Builder builder;
    builder.manage(guard).manage(coordinator);
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<NotingDialogs>(dialogs, close_host),
                                                  "app.nomvel", std::nullopt, {}, {}});
    if (built) app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  }
  ~Guarded() {
    // A wait still undecided ends at its deadline once it is parked.
    if (close_host->tasks() > 0 && guard->in_flight()) {
      EXPECT_TRUE(clock.await_waiters(1));
      clock.advance(kResourceCloseWindow);
    }
    close_host->join();
  }
  ResourceCloseAction action() {
    return ResourceCloseAction{[this] { ++ran; }, [this] { ++given_up; }};
  }
  void request(ResourceCloseKind kind) { request_resource_close(*app, kind, action()); }
  bool answer(std::string_view label, std::string_view token, bool success) {
    return deliver_resource_close_answer(app->state(), label, token, success);
  }
};

TEST(ResourceCloseGuard, TheStoredAnswerWindowIsWholeSecondsFromOneAndNeverLongerThanTheFifteen) {
  struct Case {
    std::optional<std::string_view> stored;
    std::chrono::seconds window;
  };
  for (const Case& c :
       {Case{std::nullopt, 15s}, Case{"3", 3s}, Case{"1", 1s}, Case{"15", 15s}, Case{"16", 15s}, Case{"0", 15s},
        Case{"-3", 15s}, Case{"", 15s}, Case{"3s", 15s}, Case{" 3", 15s}, Case{"99999999999999999999", 15s}}) {
    SCOPED_TRACE(std::string(c.stored.value_or("none")));
    EXPECT_EQ(resource_close_window_from(c.stored), c.window);
  }
}

// A guard given a shorter window waits that long for a web view that does not answer, and then warns.
TEST(ResourceCloseGuard, ASilentWebViewIsWaitedForAsLongAsTheGuardsAnswerWindow) {
  Guarded t(3s);
  ASSERT_TRUE(t.app);
  ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
  t.request(ResourceCloseKind::Quit);
  ASSERT_TRUE(t.clock.await_waiters(1));
  t.clock.advance(3s - 1ms);
  EXPECT_TRUE(t.dialogs->dialogs().empty());
  ASSERT_TRUE(t.clock.await_waiters(1));
  t.clock.advance(1ms);
  t.settle();
  ASSERT_EQ(t.dialogs->dialogs().size(), 1u);
  EXPECT_EQ(t.dialogs->dialogs()[0].title, "Unsaved changes");
  EXPECT_EQ(t.ran, 0);
}

std::string close_event(std::string_view label, std::string_view token) {
  return std::string(label) + " nomvel:resource-close \"" + std::string(token) + "\"";
}
std::string cancelled_event(std::string_view label, std::string_view token) {
  return std::string(label) + " nomvel:resource-close-cancelled \"" + std::string(token) + "\"";
}

TEST(ResourceCloseGuard, WhoHoldsChangesDecidesWhetherARequestAsksAnybody) {
  struct Case {
    std::string_view name;
    std::vector<std::string> holders;
    bool approval_first;  // a relaunch with no holders is approved before the request
    ResourceCloseKind kind;
    bool approved_after;
  };
  for (const Case& c : {
           Case{"quit, no holders", {}, false, ResourceCloseKind::Quit, false},
           Case{"quit while a relaunch approval stands", {}, true, ResourceCloseKind::Quit, false},
           Case{"relaunch, no holders", {}, false, ResourceCloseKind::Relaunch, true},
           Case{"quit, only browser windows hold", {"browser-1", "browser-2"}, false, ResourceCloseKind::Quit, false},
           Case{"relaunch, only a browser window holds", {"browser-3"}, false, ResourceCloseKind::Relaunch, true},
       }) {
    SCOPED_TRACE(c.name);
    Guarded t;
    ASSERT_TRUE(t.app);
    if (c.approval_first) {
      t.request(ResourceCloseKind::Relaunch);
      ASSERT_TRUE(t.guard->approved());
      t.ran = 0;
    }
    for (const auto& label : c.holders) EXPECT_TRUE(register_resource_holder(t.app->state(), label));
    t.request(c.kind);
    t.settle();
    EXPECT_EQ(t.ran, 1);
    EXPECT_EQ(t.given_up, 0);
    EXPECT_EQ(t.close_host->tasks(), 0u);
    // Nobody was asked, nothing was told, no warning.
    EXPECT_TRUE(t.close_host->take_events().empty());
    EXPECT_TRUE(t.dialogs->dialogs().empty());
    EXPECT_FALSE(t.guard->in_flight());
    EXPECT_EQ(t.guard->approved(), c.approved_after);
    EXPECT_EQ(resource_close_busy(t.app->state()), c.approved_after);
    // While a relaunch approval stands nobody may register; cancelling it lets them again.
    EXPECT_EQ(register_resource_holder(t.app->state(), "main"), !c.approved_after);
    cancel_resource_close_approval(*t.app);
    EXPECT_FALSE(t.guard->approved());
    EXPECT_TRUE(register_resource_holder(t.app->state(), "main"));
  }
}

TEST(ResourceCloseGuard, AHolderThatRegisteredWhileOthersWereAskedIsAskedWithThemAgain) {
  Guarded t;
  ASSERT_TRUE(t.app);
  t.close_host->panel_owner = true;
  ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
  t.request(ResourceCloseKind::Quit);
  auto events = t.close_host->take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "panel: dismiss launcher");
  const std::string first = token_of(events[1]);
  EXPECT_EQ(events[1], close_event("main", first));
  EXPECT_TRUE(t.guard->in_flight());
  EXPECT_TRUE(resource_close_busy(t.app->state()));
  // A second quit while the first is asked is dropped: no question, the first decides.
  t.request(ResourceCloseKind::Quit);
  EXPECT_EQ(t.given_up, 1);
  EXPECT_TRUE(t.close_host->take_events().empty());

  // "panel" registers meanwhile; "main" answers true: both are asked again, with new tokens, and nobody is told of a
  // cancel.
  ASSERT_TRUE(register_resource_holder(t.app->state(), "panel"));
  EXPECT_TRUE(t.answer("main", first, true));
  t.close_host->await_started(2);
  events = t.close_host->take_events();
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "panel: dismiss launcher");
  const std::string main_token = token_of(events[1]);
  const std::string panel_token = token_of(events[2]);
  EXPECT_EQ(events[1], close_event("main", main_token));
  EXPECT_EQ(events[2], close_event("panel", panel_token));
  EXPECT_NE(main_token, first);
  EXPECT_NE(main_token, panel_token);
  EXPECT_EQ(t.ran, 0);
  // The first token is spent.
  EXPECT_FALSE(t.answer("main", first, true));
  EXPECT_TRUE(t.answer("panel", panel_token, true));
  EXPECT_TRUE(t.answer("main", main_token, true));
  t.close_host->join();
  EXPECT_EQ(t.ran, 1);
  EXPECT_FALSE(t.guard->in_flight());
  EXPECT_FALSE(t.guard->approved());
  EXPECT_TRUE(t.close_host->take_events().empty());
  EXPECT_TRUE(t.dialogs->dialogs().empty());
}

TEST(ResourceCloseGuard, WithoutEveryAnswerTrueInFifteenSecondsTheAskedAreToldAndTheWarningShows) {
  enum class Ending : std::uint8_t { AnswersFalse, Silent, OneFalse, NoTask };
  struct Case {
    std::string_view name;
    Ending ending;
    bool panel_in_launcher;
    bool quit_anyway;
  };
  for (const Case& c : {
           Case{"main answers false, Quit Anyway", Ending::AnswersFalse, false, true},
           Case{"nobody answers, Cancel", Ending::Silent, false, false},
           Case{"nobody answers, the panel shows the launcher, Quit Anyway", Ending::Silent, true, true},
           Case{"main answers true, the panel false", Ending::OneFalse, false, false},
           Case{"the waiting task could not start", Ending::NoTask, false, true},
       }) {
    SCOPED_TRACE(c.name);
    Guarded t;
    ASSERT_TRUE(t.app);
    t.close_host->panel_owner = true;
    t.close_host->launcher_shown = c.panel_in_launcher;
    t.close_host->spawns = c.ending != Ending::NoTask;
    ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
    ASSERT_TRUE(register_resource_holder(t.app->state(), "panel"));
    t.request(ResourceCloseKind::Quit);
    auto events = t.close_host->take_events();
    ASSERT_GE(events.size(), 3u);
    const std::string main_token = token_of(events[1]);
    const std::string panel_token = token_of(events[2]);
    // Without a waiting task the request was decided at once.
    std::vector<std::string> after(events.begin() + 3, events.end());
    switch (c.ending) {
      case Ending::AnswersFalse:
        EXPECT_TRUE(t.answer("main", main_token, false));
        break;
      case Ending::Silent:
        ASSERT_TRUE(t.clock.await_waiters(1));
        t.clock.advance(kResourceCloseWindow - 1ms);
        EXPECT_TRUE(t.dialogs->dialogs().empty());
        ASSERT_TRUE(t.clock.await_waiters(1));
        t.clock.advance(1ms);
        break;
      case Ending::OneFalse:
        EXPECT_TRUE(t.answer("main", main_token, true));
        EXPECT_TRUE(t.answer("panel", panel_token, false));
        break;
      case Ending::NoTask: break;
    }
    t.settle();
    EXPECT_FALSE(t.guard->in_flight());
    // Answers after the decision are refused.
    EXPECT_FALSE(t.answer("main", main_token, true));
    EXPECT_FALSE(t.answer("panel", panel_token, true));
    EXPECT_EQ(t.guard->pending_token("main"), std::nullopt);
    for (auto& line : t.close_host->take_events()) after.push_back(std::move(line));
    std::vector<std::string> told{cancelled_event("main", main_token), cancelled_event("panel", panel_token)};
    if (!c.panel_in_launcher) told.push_back("panel: hide");
    // Every asked web view is told before the warning shows.
    told.push_back("dialog: Unsaved changes");
    EXPECT_EQ(after, told);
    ASSERT_EQ(t.dialogs->dialogs().size(), 1u);
    EXPECT_EQ(t.dialogs->dialogs()[0],
              (host::MessageDialog{host::MessageKind::Warning, "Unsaved changes",
                                   "Some changes in Notes, Tasks or Work could not be saved. Go back to retry or "
                                   "resolve a conflict, or quit anyway and lose them. Changes in another profile can "
                                   "only be saved from that profile.",
                                   std::pair<std::string, std::string>{"Quit Anyway", "Cancel"}}));
    EXPECT_EQ(t.ran, 0);
    ASSERT_TRUE(t.dialogs->answer(
        0, host::DialogAnswer{c.quit_anyway ? host::DialogAnswer::Kind::Ok : host::DialogAnswer::Kind::Cancel, {}}));
    EXPECT_EQ(t.ran, c.quit_anyway ? 1 : 0);
    // A quit's Cancel ends there: nothing more is told or shown.
    EXPECT_EQ(t.given_up, c.quit_anyway ? 0 : 1);
    EXPECT_TRUE(t.close_host->take_events().empty());
    EXPECT_EQ(t.dialogs->dialogs().size(), 1u);
    EXPECT_FALSE(t.guard->approved());
    EXPECT_FALSE(resource_close_busy(t.app->state()));
  }
}

TEST(ResourceCloseGuard, TokensAreFreshIdentifiersAndOnlyTheAskedWebViewsOwnIsTaken) {
  Guarded t;
  ASSERT_TRUE(t.app);
  ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
  std::vector<std::string> tokens;
  for (int round = 0; round < 3; ++round) {
    t.request(ResourceCloseKind::Quit);
    const auto events = t.close_host->take_events();
    ASSERT_EQ(events.size(), 1u);
    const std::string token = token_of(events[0]);
    EXPECT_EQ(t.guard->pending_token("main"), token);
    // 26 characters of Crockford's base 32, upper case: 48 bits of milliseconds, then 80 random bits.
    ASSERT_EQ(token.size(), 26u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << token;
    EXPECT_TRUE(core::parse_identifier_text(token)) << token;
    std::string lower = token;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Refused, nothing changed: another web view with the right token, the wrong token, the token in lower case.
    struct Refusal {
      std::string_view label;
      std::string token;
    };
    for (const Refusal& r : {Refusal{"panel", token}, Refusal{"browser-1", token}, Refusal{"main", lower},
                             Refusal{"main", token.substr(0, 25)}, Refusal{"main", token + "0"}}) {
      EXPECT_FALSE(t.answer(r.label, r.token, true)) << r.label << " " << r.token;
    }
    EXPECT_EQ(t.guard->pending_token("main"), token);
    EXPECT_TRUE(t.guard->in_flight());
    EXPECT_TRUE(t.answer("main", token, true));
    EXPECT_EQ(t.guard->pending_token("main"), std::nullopt);
    t.settle();
    tokens.push_back(token);
  }
  EXPECT_EQ(t.ran, 3);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
}

TEST(ResourceCloseGuard, OnceAShutdownIsRequestedNothingIsAskedAndRelaunchesAreCancelled) {
  // Before the request: the action runs at once, nobody is asked, nobody may register.
  {
    Guarded t;
    ASSERT_TRUE(t.app);
    ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
    t.coordinator->shutdown_requested.store(true);
    EXPECT_FALSE(register_resource_holder(t.app->state(), "panel"));
    t.request(ResourceCloseKind::Quit);
    EXPECT_EQ(t.ran, 1);
    EXPECT_TRUE(t.close_host->take_events().empty());
    EXPECT_EQ(t.guard->holders(), (std::set<std::string>{"main"}));
  }
  // While the question was out: a relaunch is given up and shows no warning.
  {
    Guarded t;
    ASSERT_TRUE(t.app);
    ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
    t.request(ResourceCloseKind::Relaunch);
    const auto token = token_of(t.close_host->take_events().at(0));
    t.coordinator->shutdown_requested.store(true);
    EXPECT_TRUE(t.answer("main", token, false));
    t.settle();
    EXPECT_EQ(t.given_up, 1);
    EXPECT_EQ(t.ran, 0);
    EXPECT_TRUE(t.dialogs->dialogs().empty());
    EXPECT_TRUE(t.close_host->take_events().empty());
  }
}

TEST(ResourceCloseGuard, ARelaunchApprovalIsToldToItsWebViewsWhenCancelled) {
  Guarded t;
  ASSERT_TRUE(t.app);
  ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
  t.request(ResourceCloseKind::Relaunch);
  const auto token = token_of(t.close_host->take_events().at(0));
  EXPECT_TRUE(t.answer("main", token, true));
  t.close_host->join();
  EXPECT_EQ(t.ran, 1);
  EXPECT_TRUE(t.guard->approved());
  EXPECT_FALSE(register_resource_holder(t.app->state(), "panel"));
  // A second relaunch while approved asks again; cancelling the approval tells the web view its first token.
  cancel_resource_close_approval(*t.app);
  EXPECT_EQ(t.close_host->take_events(), std::vector{cancelled_event("main", token)});
  EXPECT_FALSE(t.guard->approved());
  // Told once: a second cancel has nothing to tell.
  cancel_resource_close_approval(*t.app);
  EXPECT_TRUE(t.close_host->take_events().empty());

  // Approved again, a quit goes on without asking and clears the approval.
  t.request(ResourceCloseKind::Relaunch);
  EXPECT_TRUE(t.answer("main", token_of(t.close_host->take_events().at(0)), true));
  t.close_host->join();
  ASSERT_TRUE(t.guard->approved());
  t.request(ResourceCloseKind::Quit);
  EXPECT_EQ(t.ran, 3);
  EXPECT_TRUE(t.close_host->take_events().empty());
  EXPECT_FALSE(t.guard->approved());
  EXPECT_TRUE(register_resource_holder(t.app->state(), "panel"));
}

// A quit the person asks for while the engine says a download is in progress, or cannot say, is warned of first
// and goes to the guard only with "Quit Anyway"; one with nothing downloading, or without an engine, goes at once. A
// second quit while the first waits for its answer is given up.
TEST(QuitWithDownloads, ARunningOrUnknownDownloadIsWarnedOfBeforeTheQuitGoesToTheGuard) {
  enum class Engine : std::uint8_t { None, Idle, Busy, PostFails, Closes, Silent };
  struct Case {
    std::string_view name;
    Engine engine;
    bool warned;
    bool quit_anyway = false;
  };
  for (const Case& c : {
           Case{"no engine", Engine::None, false},
           Case{"nothing downloading", Engine::Idle, false},
           Case{"a download, quit anyway", Engine::Busy, true, true},
           Case{"a download, cancelled", Engine::Busy, true, false},
           Case{"the question not taken", Engine::PostFails, true, true},
           Case{"the engine dropped the question", Engine::Closes, true, false},
           Case{"no answer within 15 s", Engine::Silent, true, true},
       }) {
    SCOPED_TRACE(c.name);
    Guarded t;
    ASSERT_TRUE(t.app);
    auto held = std::make_shared<std::optional<std::move_only_function<void(bool)>>>();
    if (c.engine != Engine::None) {
      t.app->state().manage(std::make_shared<DownloadActivity>(
          DownloadActivity{[engine = c.engine, held](std::move_only_function<void(bool)> answer) {
            switch (engine) {
              case Engine::Idle: answer(false); return true;
              case Engine::Busy: answer(true); return true;
              case Engine::PostFails: return false;
              case Engine::Silent: held->emplace(std::move(answer)); return true;
              default: return true;  // dropped unanswered
            }
          }}));
    }
    confirm_quit_with_downloads(*t.app, t.action());
    if (c.engine == Engine::Silent) {
      ASSERT_TRUE(t.clock.await_waiters(1));
      // A second quit while the first waits for its answer is given up.
      confirm_quit_with_downloads(*t.app, t.action());
      EXPECT_EQ(t.given_up, 1);
      t.given_up = 0;
      t.clock.advance(kResourceCloseWindow);
    }
    t.settle();
    if (!c.warned) {
      EXPECT_TRUE(t.dialogs->dialogs().empty());
      EXPECT_EQ(t.ran, 1);
      continue;
    }
    ASSERT_EQ(t.dialogs->dialogs().size(), 1u);
    EXPECT_EQ(t.dialogs->dialogs()[0],
              (host::MessageDialog{host::MessageKind::Warning, "Quit Nomvel?", "Downloads in progress will stop.",
                                   std::pair<std::string, std::string>{"Quit Anyway", "Cancel"}}));
    EXPECT_EQ(t.ran, 0) << "quit before the person answered";
    ASSERT_TRUE(t.dialogs->answer(
        0, host::DialogAnswer{c.quit_anyway ? host::DialogAnswer::Kind::Ok : host::DialogAnswer::Kind::Cancel, {}}));
    EXPECT_EQ(t.ran, c.quit_anyway ? 1 : 0);
    EXPECT_EQ(t.given_up, c.quit_anyway ? 0 : 1);
    // Decided: the next quit is asked about again.
    confirm_quit_with_downloads(*t.app, t.action());
    if (c.engine == Engine::Silent) {
      ASSERT_TRUE(t.clock.await_waiters(1));
      t.clock.advance(kResourceCloseWindow);
    }
    t.settle();
    EXPECT_EQ(t.dialogs->dialogs().size(), 2u);
  }
}

// The quit goes to the guard once the person chose to quit with the download: a web view holding changes is asked.
TEST(QuitWithDownloads, TheConfirmedQuitAsksTheWebViewsThatHoldChanges) {
  Guarded t;
  ASSERT_TRUE(t.app);
  t.app->state().manage(std::make_shared<DownloadActivity>(DownloadActivity{[](std::move_only_function<void(bool)> answer) {
    answer(true);
    return true;
  }}));
  ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
  confirm_quit_with_downloads(*t.app, t.action());
  t.settle();
  ASSERT_EQ(t.dialogs->dialogs().size(), 1u);
  EXPECT_TRUE(t.close_host->take_events().size() == 1u) << "only the warning was shown";
  ASSERT_TRUE(t.dialogs->answer(0, host::DialogAnswer{host::DialogAnswer::Kind::Ok, {}}));
  const auto events = t.close_host->take_events();
  ASSERT_EQ(events.size(), 1u);
  const std::string token = token_of(events[0]);
  EXPECT_EQ(events[0], close_event("main", token));
  EXPECT_TRUE(t.answer("main", token, true));
  t.settle();
  EXPECT_EQ(t.ran, 1);
}

// The updater, the page engine's downloads question and Work's state, answering as the case says.
class ScriptedUpdates final : public UpdateRelaunchHost {
 public:
  enum class Downloads : std::uint8_t { Answer, PostFails, Closes, Silent };
  Downloads downloads = Downloads::Answer;
  bool downloading = false;
  std::optional<bool> work;
  bool pending = false;
  std::vector<ReadyUpdateStatus> statuses;
  std::vector<ReadyUpdateStatus> installs;

  bool update_relaunch_pending() override { return pending; }
  void set_ready_status(ReadyUpdateStatus status) override { statuses.push_back(std::move(status)); }
  bool query_download_activity(base::ReplySender<bool> answer) override {
    switch (downloads) {
      case Downloads::Answer: (void)answer.send(downloading); return true;
      case Downloads::PostFails: return false;
      case Downloads::Closes: return true;  // the sender is dropped unsent
      case Downloads::Silent: held_.emplace(std::move(answer)); return true;
    }
    return false;
  }
  std::optional<bool> work_run_active() override { return work; }
  void install_update_and_relaunch(ReadyUpdateStatus saved) override { installs.push_back(std::move(saved)); }

 private:
  std::optional<base::ReplySender<bool>> held_;
};

struct Updating : Guarded {
  std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
  Updating() {
    if (app) app->state().manage(std::shared_ptr<UpdateRelaunchHost>(updates));
  }
};

const ReadyUpdateStatus kSaved{"2.4.1", UpdateRetryReason::None};

TEST(UpdateRelaunch, DownloadsAndWorkPickTheWarningAndNeitherInstallsAtOnce) {
  struct Case {
    std::string_view name;
    bool downloading;
    std::optional<bool> work;
    std::optional<std::string_view> warning;  // none: no dialog
    bool relaunch;                            // the answer to the warning
    bool loop_closed = false;                 // the UI loop takes nothing more: nobody can be asked
  };
  for (const Case& c : {
           Case{"neither", false, false, std::nullopt, true},
           Case{"neither, no Work state", false, std::nullopt, std::nullopt, true},
           Case{"both, declined", true, true, "Downloads in progress will stop, and running Work will be stopped.",
                false},
           Case{"downloads, relaunched", true, false, "Downloads in progress will stop.", true},
           Case{"downloads without Work state, declined", true, std::nullopt, "Downloads in progress will stop.",
                false},
           Case{"Work, declined", false, true, "Running Work will be stopped.", false},
           Case{"Work, relaunched", false, true, "Running Work will be stopped.", true},
           Case{"downloads, the UI loop closed", true, false, std::nullopt, false, true},
       }) {
    SCOPED_TRACE(c.name);
    Updating t;
    ASSERT_TRUE(t.app);
    t.updates->downloading = c.downloading;
    t.updates->work = c.work;
    if (c.loop_closed) t.loop.close();
    // As the program runs it: on a thread of its own, the warning reaching the UI loop.
    std::thread confirming([&] { confirm_update_relaunch(*t.app, kSaved); });
    confirming.join();
    t.loop.run_until_idle();
    if (c.warning) {
      ASSERT_EQ(t.dialogs->dialogs().size(), 1u);
      EXPECT_EQ(t.dialogs->dialogs()[0],
                (host::MessageDialog{host::MessageKind::Warning, "Relaunch to update?", std::string(*c.warning),
                                     std::pair<std::string, std::string>{"Relaunch", "Cancel"}}));
      EXPECT_TRUE(t.updates->installs.empty());
      ASSERT_TRUE(t.dialogs->answer(
          0, host::DialogAnswer{c.relaunch ? host::DialogAnswer::Kind::Ok : host::DialogAnswer::Kind::Cancel, {}}));
    } else {
      EXPECT_TRUE(t.dialogs->dialogs().empty());
    }
    if (c.relaunch) {
      // No holders: the install goes on at once, and the approval stands until the relaunch.
      EXPECT_EQ(t.updates->installs, std::vector{kSaved});
      EXPECT_TRUE(t.updates->statuses.empty());
      EXPECT_TRUE(t.guard->approved());
    } else {
      // Declined: the saved Ready status comes back unchanged.
      EXPECT_TRUE(t.updates->installs.empty());
      EXPECT_EQ(t.updates->statuses, std::vector{kSaved});
      EXPECT_FALSE(t.guard->approved());
    }
  }
}

TEST(UpdateRelaunch, ADownloadsQuestionWithoutAnAnswerIsAFailedActivityCheck) {
  using Downloads = ScriptedUpdates::Downloads;
  for (const auto downloads : {Downloads::PostFails, Downloads::Closes, Downloads::Silent}) {
    SCOPED_TRACE(static_cast<int>(downloads));
    Updating t;
    ASSERT_TRUE(t.app);
    t.updates->downloads = downloads;
    t.updates->work = true;
    if (downloads == Downloads::Silent) {
      std::thread confirming([&] { confirm_update_relaunch(*t.app, kSaved); });
      ASSERT_TRUE(t.clock.await_waiters(1));
      t.clock.advance(kResourceCloseWindow - 1ms);
      EXPECT_TRUE(t.updates->statuses.empty());
      t.clock.advance(1ms);
      confirming.join();
    } else {
      confirm_update_relaunch(*t.app, kSaved);
    }
    const ReadyUpdateStatus check_failed{"2.4.1", UpdateRetryReason::ActivityCheckFailed};
    EXPECT_EQ(t.updates->statuses, std::vector{check_failed});
    EXPECT_TRUE(t.dialogs->dialogs().empty());
    EXPECT_TRUE(t.updates->installs.empty());
  }
}

TEST(UpdateRelaunch, AnInstallThatCouldNotSaveRestoresTheStatusAsWorkNotSaved) {
  const ReadyUpdateStatus not_saved{"2.4.1", UpdateRetryReason::WorkNotSaved};
  // "main" could not save and the person goes back: the front-end is told and the status says why.
  {
    Updating t;
    ASSERT_TRUE(t.app);
    ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
    answer_update_relaunch(*t.app, kSaved, true);
    const auto token = token_of(t.close_host->take_events().at(0));
    EXPECT_TRUE(t.answer("main", token, false));
    t.settle();
    ASSERT_TRUE(t.dialogs->answer(0, host::DialogAnswer{host::DialogAnswer::Kind::Cancel, {}}));
    EXPECT_EQ(t.updates->statuses, std::vector{not_saved});
    EXPECT_TRUE(t.updates->installs.empty());
    EXPECT_FALSE(t.guard->approved());
    EXPECT_EQ(t.close_host->take_events(),
              (std::vector<std::string>{cancelled_event("main", token), "dialog: Unsaved changes"}));
  }
  // A second relaunch while the first is asked is given up the same way.
  {
    Updating t;
    ASSERT_TRUE(t.app);
    ASSERT_TRUE(register_resource_holder(t.app->state(), "main"));
    answer_update_relaunch(*t.app, kSaved, true);
    (void)t.close_host->take_events();
    answer_update_relaunch(*t.app, ReadyUpdateStatus{"2.4.2", UpdateRetryReason::None}, true);
    const ReadyUpdateStatus second{"2.4.2", UpdateRetryReason::WorkNotSaved};
    EXPECT_EQ(t.updates->statuses, std::vector{second});
  }
  // Confirmed after a shutdown was requested: nothing is asked, the saved status comes back.
  {
    Updating t;
    ASSERT_TRUE(t.app);
    t.coordinator->shutdown_requested.store(true);
    answer_update_relaunch(*t.app, kSaved, true);
    EXPECT_EQ(t.updates->statuses, std::vector{kSaved});
    EXPECT_TRUE(t.updates->installs.empty());
  }
}

TEST(AppRelaunch, TheApprovedRelaunchAsksTheLoopToExitWith0AndMarksTheRelaunch) {
  struct Case {
    std::string_view name;
    bool update_pending;
    bool shutdown;
    bool relaunches;
  };
  for (const Case& c : {
           Case{"approved", false, false, true},
           Case{"an update relaunch is under way", true, false, false},
       }) {
    SCOPED_TRACE(c.name);
    Updating t;
    ASSERT_TRUE(t.app);
    clear_relaunch_requested();
    t.updates->pending = c.update_pending;
    request_resource_close(*t.app, ResourceCloseKind::Relaunch, app_relaunch_action(*t.app));
    t.loop.run_until_idle();
    EXPECT_EQ(t.loop.pending_quit(), c.relaunches ? std::optional(0) : std::nullopt);
    EXPECT_EQ(t.guard->approved(), c.relaunches);
    EXPECT_EQ(take_relaunch_requested(), c.relaunches);
    EXPECT_FALSE(take_relaunch_requested());
  }
}

TEST(AppRelaunch, WhileAnUpdateRelaunchIsPreparedOnlyExit1PassesAndTheRelaunchMarkIsCleared) {
  Updating t;
  ASSERT_TRUE(t.app);
  t.updates->pending = true;
  set_relaunch_requested();
  EXPECT_FALSE(on_exit_requested(*t.app, host::RunEvent{host::RunEventKind::ExitRequested, 0}));
  EXPECT_FALSE(take_relaunch_requested());
  EXPECT_FALSE(t.coordinator->shutdown_requested.load());
  EXPECT_FALSE(on_exit_requested(*t.app, host::RunEvent{host::RunEventKind::ExitRequested, 0, false}));
  EXPECT_FALSE(t.coordinator->shutdown_requested.load());
  // Exit 1 is not held back by the update: it reaches the coordinator, which lets no foreign code through.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(on_exit_requested(*t.app, host::RunEvent{host::RunEventKind::ExitRequested, 1}));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(t.coordinator->shutdown_requested.load());
}

// ---- The hand-over to the installer ------------------------------------------------------------------------------

// The updater's install job: records each run with the thread it ran on, and can be held there until released.
class RecordingInstaller final : public UpdateInstallJob {
 public:
  void install(host::Application&, ReadyUpdateStatus staged, ReadyUpdateStatus previous) override {
    gate.pass([&] {
      installs_.push_back(base::current_thread_name() + " " + staged.version + " after " + previous.version);
    });
  }
  void hold() { gate.hold(); }
  void release() { gate.release(); }
  // The installs once `count` have begun.
  std::vector<std::string> installs(std::size_t count) {
    return gate.read_when([&] { return installs_.size() >= count; }, [&] { return installs_; });
  }

 private:
  held_gate::HeldGate gate;
  std::vector<std::string> installs_;
};

struct HandingOver : Guarded {
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  bool thread_starts = true;
  std::shared_ptr<UpdaterRelaunch> relaunch;
  HandingOver() {
    updates->phase = UpdatePhase::Ready;
    updates->version = "2.4.1";
    relaunch = std::make_shared<UpdaterRelaunch>(UpdaterRelaunch::Parts{
        app.get(), updates, installer, [](base::ReplySender<bool> answer) { return answer.send(false); },
        [] { return std::optional<bool>(false); },
        [this](std::string name, base::Thread::Body body) {
          return thread_starts && start_detached_thread(std::move(name), std::move(body));
        }});
    if (app) app->state().manage(std::shared_ptr<UpdateRelaunchHost>(relaunch));
  }
  ~HandingOver() { installer->release(); }
  // A relaunch "main" approved, so that a cancel has a web view to tell; its token.
  std::string approved_by_main() {
    EXPECT_TRUE(register_resource_holder(app->state(), "main"));
    request(ResourceCloseKind::Relaunch);
    const auto token = token_of(close_host->take_events().at(0));
    EXPECT_TRUE(answer("main", token, true));
    close_host->join();
    return token;
  }
  UpdatePhase phase() {
    std::lock_guard lock(updates->mutex);
    return updates->phase.value_or(UpdatePhase::Idle);
  }
};

TEST(UpdateHandOver, AConfirmedRelaunchStartsTheInstallerOnceAndIsUnderWayUntilItsWorkEnds) {
  HandingOver t;
  ASSERT_TRUE(t.app);
  t.installer->hold();
  EXPECT_FALSE(update_relaunch_pending(t.app->state()));  // Ready is not under way
  // As the relaunch command and the guard run it: no holders, so the install follows the confirmation at once.
  answer_update_relaunch(*t.app, kSaved, true);
  EXPECT_EQ(t.installer->installs(1), std::vector<std::string>{"nomvel-update-install 2.4.1 after 2.4.1"});
  EXPECT_TRUE(update_relaunch_pending(t.app->state()));

  // Confirmed again while the installer runs: it stays Installing, the approval is withdrawn, nothing starts.
  EXPECT_TRUE(t.guard->approved());
  t.relaunch->install_update_and_relaunch(kSaved);
  EXPECT_EQ(t.phase(), UpdatePhase::Installing);
  EXPECT_TRUE(update_relaunch_pending(t.app->state()));
  EXPECT_FALSE(t.guard->approved());

  // The installer's work ends: the hand-over byte is set and the relaunch is no longer under way.
  t.installer->release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (update_relaunch_pending(t.app->state()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(update_relaunch_pending(t.app->state()));
  EXPECT_EQ(t.installer->installs(1).size(), 1u);
}

TEST(UpdateHandOver, WhileExitingOrWithoutAnInstallThreadNothingInstallsAndThePromptsAreCancelled) {
  struct Case {
    const char* name;
    bool exiting;
    bool thread_starts;
    bool has_installer;
    UpdatePhase phase;
    UpdateRetryReason retry;
  };
  for (const Case& c : {
           Case{"exiting", true, true, true, UpdatePhase::Ready, UpdateRetryReason::WorkNotSaved},
           Case{"the thread does not start", false, false, true, UpdatePhase::Failed, UpdateRetryReason::None},
           Case{"no installer", false, true, false, UpdatePhase::Failed, UpdateRetryReason::None},
       }) {
    SCOPED_TRACE(c.name);
    HandingOver t;
    ASSERT_TRUE(t.app);
    t.thread_starts = c.thread_starts;
    if (!c.has_installer) {
      t.relaunch = std::make_shared<UpdaterRelaunch>(UpdaterRelaunch::Parts{
          t.app.get(), t.updates, nullptr, {}, {},
          [](std::string name, base::Thread::Body body) { return start_detached_thread(name, std::move(body)); }});
    }
    const auto token = t.approved_by_main();
    t.coordinator->shutdown_requested.store(c.exiting);
    ::testing::internal::CaptureStderr();
    t.relaunch->install_update_and_relaunch(ReadyUpdateStatus{"2.4.2", UpdateRetryReason::None});
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(t.phase(), c.phase);
    {
      std::lock_guard lock(t.updates->mutex);
      if (c.phase == UpdatePhase::Ready) EXPECT_EQ(t.updates->version, "2.4.2");
      EXPECT_EQ(t.updates->retry_reason, c.retry);
    }
    EXPECT_EQ(t.close_host->take_events(), std::vector{cancelled_event("main", token)});
    EXPECT_FALSE(update_relaunch_pending(t.app->state()));
    EXPECT_TRUE(t.installer->installs(0).empty());
  }
  // Without the update state, or before any status, nothing is under way.
  EXPECT_FALSE(UpdaterRelaunch(UpdaterRelaunch::Parts{}).update_relaunch_pending());
  HandingOver t;
  t.updates->phase.reset();
  EXPECT_FALSE(t.relaunch->update_relaunch_pending());
}

}  // namespace resource_close_test
}  // namespace nomvel::desktop
