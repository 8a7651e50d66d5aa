// The asynchronous settings, permission and content-blocker commands: each on an io_context the test polls with the
// manual clock, in a real host with a shell whose mailbox the test reads and answers, and a real store for the
// setting reads.

#include "nomvel/desktop/settings_futures.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/policy_supply.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "real_store.hpp"

namespace settings_futures_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// A full ULID of 26 characters in its canonical form; the statistics test parses it without
// checking the result, so a changed value has to stay canonical. The shorter and lower-case
// variants in the cases below are cut from it.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// Sixteen characters, the one session length the picker cases accept; those cases drop a character
// or add one to get 15 and 17.
constexpr std::string_view kSession = "00000000000000a1";
const std::string kEmptyStatus = json::write(ipc::empty_blocker_status());
// A rejection whose body is null. kNull further down has the same body but is a success, so
// comparing the body alone could not tell a refusal from a setting that has no value.
const InvokeAnswer kRejectNull{false, "null"};

app::ShellBytes bytes_of(const std::string& text) { return app::ShellBytes(text.begin(), text.end()); }

// The body under test for a command: the questions on the manual timer, setting_get as the program runs it.
AsyncCommandBody manual_body(std::string_view name);

// The action is spliced in as raw JSON, so callers pass a whole object such as {"kind":"start"}
// and not a quoted string. The default revision has 16 characters; the case that passes 15 is
// refused before the shell is asked.
std::string picker_body(std::string_view action, std::string_view revision = "0123456789abcdef") {
  return R"({"context":{"profile":")" + std::string(kProfile) + R"(","tab":"01HZX3K5Q8M4N7P2R9S6T1V0WZ","site":)" +
         R"("example.org","revision":")" + std::string(revision) + R"("},"action":)" + std::string(action) + "}";
}

// Fixture for all the commands here. An invoke runs its body on io until it waits for the shell;
// the test then takes the request from the shell's mailbox, replies through the sender it carried
// or drops it, and moves the clock so that the wait notices. Nothing advances by itself, so a test
// that forgets settle() sees no answer.
class SettingsFutures : public ::testing::Test {
 protected:
  SettingsFutures() {
    // The source is a static pointer to this fixture's clock. It is set before a body can start a
    // timer, and the destructor clears it last, because the final round of waits still reads the
    // clock.
    ManualAsioClock::source = &clock;
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    // The aliasing constructor shares ownership of the whole recording policy while pointing at
    // its inner member, so the host keeps the outer object alive and the test can still change it
    // through policy.
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
  }
  // Ends whatever still waits, in order: the closed mailbox lets go of its requests, one poll
  // interval lets the waits see that, and running the context lets the bodies finish and lower
  // their flags. The flags are reached through a free function and outlive the fixture, so one
  // left raised would make the next test's first call look like a second one; hence the final
  // check.
  ~SettingsFutures() override {
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    clock.advance(app::kChannelPollInterval);
    run_ready();
    future_invokes::release_blocking_jobs(io);
    ManualAsioClock::source = nullptr;
    const SettingsFutureFlags& flags = settings_future_flags();
    EXPECT_FALSE(flags.blocker_picker.raised() || flags.blocker_stats.raised() || flags.blocker_status.raised() ||
                 flags.site_permissions.raised());
  }
  void run_ready() { future_invokes::run_ready(io); }
  void invoke(std::string_view label, std::string_view command, const std::string& text = "{}") {
    future_invokes::invoke_quietly(host, io, label, command, text);
  }
  // Runs the io_context until the invoke is answered: a blocking job resumes the body through it.
  std::optional<InvokeAnswer> answered(std::string_view label, std::string_view command, const std::string& text) {
    // The count tells a new answer from an older one, since host.last() alone would return the
    // previous invoke's. The loop is bounded at 1000 rounds, and restart() is needed because an
    // io_context that ran out of work stays stopped until restarted. Without a new answer the
    // result is empty.
    const std::size_t before = host.answers().size();
    invoke(label, command, text);
    for (int i = 0; i < 1000 && host.answers().size() == before; ++i) {
      io.restart();
      io.run_one();
    }
    return host.answers().size() > before ? host.last() : std::nullopt;
  }
  // The request the shell received from window `window`: its inner message.
  app::ShellMessage take_request(std::uint8_t kind, std::uint64_t window = 1) {
    return shell.take_window_request(kind, window);
  }
  template <class T>
  base::ReplySender<T> sender_of(app::ShellMessage& request) {
    // Moves the reply sender out of the message, from the slot that belongs to its kind; the slot
    // lookup is dereferenced unchecked, so the kind must be one that carries a reply. From then on
    // the returned sender keeps the call open, and destroying it unused ends the wait as
    // unanswered.
    auto sender = request.detach<base::ReplySender<T>>(*app::shell_reply_at(request.kind()));
    EXPECT_TRUE(sender);
    return std::move(*sender);
  }
  void settle() {
    // One poll interval is enough for a wait to look at its reply slot once; the handlers this
    // makes ready then run to the end of the body.
    clock.advance(app::kChannelPollInterval);
    run_ready();
  }
  std::optional<InvokeAnswer> last() const { return host.last(); }

  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // Declared last because its callback uses io: members are destroyed in reverse order, so the
  // host goes before the context it spawns on. The body is chosen by command name at each invoke.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, manual_body(invoke.command));
  }};
};

// The four manual bodies ask the program's own questions and differ from the program's bodies in
// the timer type, so limits, checks and replies under test are the real ones.
asio::awaitable<CommandAnswer> manual_site_permissions(const CommandCall& call) {
  return run_shell_question<app::ShellOptionalReply, ManualTimer>(call, site_permissions_question());
}
asio::awaitable<CommandAnswer> manual_blocker_status(const CommandCall& call) {
  return run_shell_question<app::ShellKind140Reply, ManualTimer>(call, blocker_status_question());
}
asio::awaitable<CommandAnswer> manual_blocker_stats(const CommandCall& call) {
  return run_shell_question<app::ShellOptionalReply, ManualTimer>(call, blocker_stats_question());
}
asio::awaitable<CommandAnswer> manual_blocker_picker(const CommandCall& call) {
  return run_shell_question<app::ShellOptionalReply, ManualTimer>(call, blocker_picker_question());
}
// A command that is not listed falls through to the program's own body. A new command that asks
// the shell needs a line here, or its wait will not be tied to the manual clock by this function.
AsyncCommandBody manual_body(std::string_view name) {
  if (name == "site_permissions") return &manual_site_permissions;
  if (name == "blocker_status") return &manual_blocker_status;
  if (name == "blocker_stats") return &manual_blocker_stats;
  if (name == "blocker_picker") return &manual_blocker_picker;
  return command_future_body(name);
}

// The other tests replace four of these bodies with manual ones, so this is where the command
// table is held to the settings bodies, by comparing function pointers. The null check matters
// because two lookups that both failed would compare equal.
TEST_F(SettingsFutures, TheProgramRunsTheseBodies) {
  for (const std::string_view name :
       {"setting_get", "site_permissions", "blocker_status", "blocker_stats", "blocker_picker"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_future_body(name), settings_future_body(name));
    EXPECT_NE(settings_future_body(name), nullptr);
  }
  EXPECT_EQ(settings_future_body("setting_set"), nullptr);
}

// One status question may wait at a time, whichever window asked. A second call, a dropped request
// and a refused caller all succeed with the empty view, so a front end never sees a rejection from
// these paths.
TEST_F(SettingsFutures, ASecondStatusCallAnswersTheEmptyViewWithoutAskingAndAThirdAsksAgain) {
  invoke("main", "blocker_status");
  app::ShellMessage first = take_request(app::kBlockerStatusRequestKind);
  auto reply = sender_of<app::ShellKind140Reply>(first);
  EXPECT_FALSE(last());

  invoke("browser-2", "blocker_status");  // from another window, while the first awaits
  EXPECT_EQ(last(), (InvokeAnswer{true, kEmptyStatus}));
  EXPECT_EQ(shell.queued(), 0u);

  ipc::BlockerStatusView view = ipc::empty_blocker_status();
  view.projection_revision = "0000000000000000000000000000002a";
  view.can_enable = true;
  // The revision travels twice, as a field of the reply and inside the JSON. The command's answer
  // is the serialized view itself.
  reply.send(app::ShellKind140Reply{view.projection_revision, bytes_of(json::write(view)), {}});
  settle();
  EXPECT_EQ(last(), (InvokeAnswer{true, json::write(view)}));

  // The answer above lowered the flag, so this call reaches the shell again instead of getting the
  // empty view at once.
  invoke("main", "blocker_status");
  app::ShellMessage third = take_request(app::kBlockerStatusRequestKind);
  { auto dropped = sender_of<app::ShellKind140Reply>(third); }  // the shell drops it unanswered
  settle();
  EXPECT_EQ(last(), (InvokeAnswer{true, kEmptyStatus}));

  invoke("panel", "blocker_status");  // a refused caller
  EXPECT_EQ(last(), (InvokeAnswer{true, kEmptyStatus}));
  EXPECT_EQ(shell.queued(), 0u);
}

// Each wait is taken to just short of its limit and then onto it. With a limit of L, no answer may
// exist at L - 10 ms and exactly one must exist at L, so a limit that is one poll too short or too
// long fails.
TEST_F(SettingsFutures, AShellThatNeverAnswersEndsEachWaitAtItsLimitAndTheNextCallIsServed) {
  struct Case {
    std::string_view command;
    std::string body;
    std::uint8_t kind;
    std::chrono::seconds limit;
    std::string timed_out;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"blocker_status", "{}", app::kBlockerStatusRequestKind, kBlockerStatusReplyLimit, kEmptyStatus, false},
      {"blocker_stats", R"({"profile":")" + std::string(kProfile) + "\"}", 139, kBlockerStatsReplyLimit, "null", true},
      {"site_permissions", "{}", app::preference_kind::kSitePermissions, kSitePermissionsReplyLimit, "null", true},
      {"blocker_picker", picker_body(R"({"kind":"start"})"), app::preference_kind::kBlockerPicker,
       kBlockerPickerReplyLimit, "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shell_reply_limit(c.command), c.limit);
    invoke("main", c.command, c.body);
    // The message has to stay alive for the whole wait: destroying it would destroy the reply
    // object and end the call early, which would hide the time limit.
    app::ShellMessage kept = take_request(c.kind);  // held with its reply object, never answered
    const std::size_t before = host.answers().size();
    clock.advance(c.limit - 10ms);
    run_ready();
    EXPECT_EQ(host.answers().size(), before);
    clock.advance(10ms);
    run_ready();
    ASSERT_EQ(host.answers().size(), before + 1);
    EXPECT_EQ(last(), (InvokeAnswer{!c.rejected, c.timed_out}));
    // If the timeout had left the flag raised, this call would be answered without a request and
    // take_request would find nothing. Dropping the request gives the same answer as running out
    // of time.
    invoke("main", c.command, c.body);  // the flag was lowered: asked again
    { app::ShellMessage dropped = take_request(c.kind); }
    settle();
    ASSERT_EQ(host.answers().size(), before + 2);
    EXPECT_EQ(last(), (InvokeAnswer{!c.rejected, c.timed_out}));
  }
}

// The picker's flag covers every window and every action: a read from window 2 is turned away
// while a start from the main window waits. Unlike the status command it rejects, because there is
// no empty picker view to give.
TEST_F(SettingsFutures, APickerAwaitingItsReplyMakesEveryOtherPickerCallNull) {
  invoke("main", "blocker_picker", picker_body(R"({"kind":"start"})"));
  app::ShellMessage request = take_request(app::preference_kind::kBlockerPicker);
  // The context is attached as a shared pointer, so both the attachment and the pointer in it are
  // checked before use.
  const auto* context = request.attached<std::shared_ptr<const ipc::BlockerSiteContext>>(app::kPreferenceRecordAt);
  ASSERT_TRUE(context && *context);
  EXPECT_EQ((*context)->site, "example.org");
  ASSERT_NE(request.attached<ipc::BlockerPickerAction>(app::kBlockerSiteActionAt), nullptr);
  auto reply = sender_of<app::ShellOptionalReply>(request);

  const std::size_t before = host.answers().size();
  invoke("browser-2", "blocker_picker", picker_body(R"({"kind":"read","session":")" + std::string(kSession) + "\"}"));
  ASSERT_EQ(host.answers().size(), before + 1);
  EXPECT_EQ(last(), kRejectNull);
  EXPECT_EQ(shell.queued(), 0u);

  const ipc::BlockerPickerView view{std::string(kSession), true, ipc::BlockerSelectionView{"id", "A box", 3, false}};
  reply.send(bytes_of(json::write(view)));
  settle();
  EXPECT_EQ(last(), (InvokeAnswer{true, json::write(view)}));
}

// Session and revision lengths are checked before the shell is asked. A refused call and a shell
// without a picker give the same rejection, so the rows are told apart by the mailbox: nothing
// queued for the first, a request to take for the second.
TEST_F(SettingsFutures, ThePickerChecksItsContextAndSessionBeforeAsking) {
  struct Case {
    const char* name;
    std::string body;
    bool asks;
  };
  const std::string session16 = std::string(kSession);
  const std::vector<Case> cases = {
      {"read with 15 bytes", picker_body(R"({"kind":"read","session":")" + session16.substr(1) + "\"}"), false},
      {"stop with 17 bytes", picker_body(R"({"kind":"stop","session":")" + session16 + "0\"}"), false},
      {"preview with 16", picker_body(R"({"kind":"preview","session":")" + session16 + R"(","enabled":true})"), true},
      {"revision of 15", picker_body(R"({"kind":"start"})", "0123456789abcde"), false},
      {"start", picker_body(R"({"kind":"start"})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", "blocker_picker", c.body);
    if (!c.asks) {
      EXPECT_EQ(last(), kRejectNull);
      EXPECT_EQ(shell.queued(), 0u);
      continue;
    }
    app::ShellMessage request = take_request(app::preference_kind::kBlockerPicker);
    sender_of<app::ShellOptionalReply>(request).send(std::nullopt);  // the engine had no picker
    settle();
    EXPECT_EQ(last(), kRejectNull);
  }
  // A mailbox that refuses the request ends the wait at once.
  static_cast<void>(app::close_shell_mailbox(*shell.state));
  // The clock is not moved after this invoke, so the answer has to come from the failed send and
  // not from a poll or the time limit.
  const std::size_t before = host.answers().size();
  invoke("main", "blocker_picker", picker_body(R"({"kind":"start"})"));
  ASSERT_EQ(host.answers().size(), before + 1);
  EXPECT_EQ(last(), kRejectNull);
}

// An origin is compared in its canonical form and not corrected: a trailing slash or an upper-case
// host is refused. Leaving the origin out and giving null mean the same, a question about every
// decision.
TEST_F(SettingsFutures, SitePermissionsNeedACanonicalOriginOrNone) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> origin;  // what the shell is asked, when it is
    bool asks;
  };
  const std::vector<Case> cases = {
      {"trailing slash", R"({"origin":"https://example.org/"})", std::nullopt, false},
      {"upper case", R"({"origin":"https://Example.org"})", std::nullopt, false},
      {"canonical", R"({"origin":"https://example.org"})", "https://example.org", true},
      {"none: every decision", "{}", std::nullopt, true},
      {"null: every decision", R"({"origin":null})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", "site_permissions", c.body);
    if (!c.asks) {
      EXPECT_EQ(last(), kRejectNull);
      EXPECT_EQ(shell.queued(), 0u);
      continue;
    }
    app::ShellMessage request = take_request(app::preference_kind::kSitePermissions);
    // Two kinds of absence differ here: a null pointer means that no origin record was attached,
    // while an attached but empty optional asks for every decision.
    const auto* origin = request.attached<std::optional<std::string>>(app::kPreferenceRecordAt);
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(*origin, c.origin);
    ipc::SitePermissionsView view;
    view.kinds = {ipc::SitePermissionKindView::Camera};
    sender_of<app::ShellOptionalReply>(request).send(bytes_of(json::write(view)));
    settle();
    EXPECT_EQ(last(), (InvokeAnswer{true, json::write(view)}));
  }
  // A reply that is not the view is no answer.
  invoke("main", "site_permissions");
  // The reply is valid JSON but does not have the view's shape. It is turned into a rejection, so
  // the shell's bytes are not passed on to the caller unchecked.
  app::ShellMessage request = take_request(app::preference_kind::kSitePermissions);
  sender_of<app::ShellOptionalReply>(request).send(bytes_of(R"({"private":1})"));
  settle();
  EXPECT_EQ(last(), kRejectNull);
  invoke("panel", "site_permissions");
  EXPECT_EQ(last(), kRejectNull);
  EXPECT_EQ(shell.queued(), 0u);
}

// The profile text is parsed before the question, so a lower-case spelling reaches the shell as
// the same identifier. The last refused row has the right length but ends in U, which the ULID
// alphabet leaves out, so only the alphabet check can refuse it.
TEST_F(SettingsFutures, StatisticsNameAProfileOfTwentySixCharactersInEitherCase) {
  struct Case {
    const char* name;
    std::string profile;
    bool asks;
  };
  std::string lower(kProfile);
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"canonical", std::string(kProfile), true},
      {"lower case", lower, true},
      {"25 characters", std::string(kProfile.substr(1)), false},
      {"outside the alphabet", "01HZX3K5Q8M4N7P2R9S6T1V0WU", false},
  };
  const core::Ulid id = *core::parse_canonical_ulid(kProfile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", "blocker_stats", R"({"profile":")" + c.profile + "\"}");
    if (!c.asks) {
      EXPECT_EQ(last(), kRejectNull);
      EXPECT_EQ(shell.queued(), 0u);
      continue;
    }
    app::ShellMessage request = take_request(139);
    // The profile is carried as two 64-bit halves, the high one at 16 and the low one at 24. Both
    // accepted rows must yield the same pair.
    EXPECT_EQ(request.word(16), id.hi);
    EXPECT_EQ(request.word(24), id.lo);
    // The second number is the sum of the seven days, 1+2+3+0+0+1+5 = 12, and is the one that
    // appears as last7Days in the JSON.
    const ipc::BlockerStatsView stats{5, 12, {1, 2, 3, 0, 0, 1, 5}};
    sender_of<app::ShellOptionalReply>(request).send(bytes_of(json::write_checked(stats).value()));
    settle();
    EXPECT_EQ(last(), (InvokeAnswer{true, json::write_checked(stats).value()}));
    EXPECT_NE(last()->json.find("\"last7Days\":12"), std::string::npos);
  }
  // The shell answers none when the window does not show that profile.
  invoke("browser-2", "blocker_stats", R"({"profile":")" + std::string(kProfile) + "\"}");
  app::ShellMessage request = take_request(139, 2);
  sender_of<app::ShellOptionalReply>(request).send(std::nullopt);
  settle();
  EXPECT_EQ(last(), kRejectNull);
}

// Nothing runs this context again after the poll, so the flag can fall only through the
// destruction of the suspended body. A flag lowered by ordinary code after the wait would stay
// raised here and block the command for good.
TEST_F(SettingsFutures, ADroppedFutureLowersItsFlag) {
  {
    // Held in an optional so that the test can destroy the context at a chosen moment, while the
    // host that spawned on it is still alive.
    std::optional<asio::io_context> own(std::in_place);
    ::testing::internal::CaptureStderr();
    platform::host::RecordingInvokeHost dropping{[&](platform::host::Invoke invoke) {
      return future_invokes::spawn_invoke(*own, invoke, manual_body(invoke.command));
    }};
    dropping.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    dropping.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    dropping.invoke("main", "blocker_status", json_body("{}"));
    own->poll();
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(settings_future_flags().blocker_status.raised());
    // Takes the request out of the fixture's mailbox and drops it. The waiting body does not
    // notice, since its context is not polled again.
    static_cast<void>(app::recv_shell_message(*shell.state));
    own.reset();  // the io_context goes with the waiting future
    EXPECT_FALSE(settings_future_flags().blocker_status.raised());
  }
}

// ---- setting_get ------------------------------------------------------------------------------------------------

class SettingRead : public SettingsFutures {
 protected:
  // Adds what setting_get reads: the store's port and the live screenshots switch. Both are shared
  // pointers, so the host's state keeps them valid after this class's own members are gone.
  SettingRead() {
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port()));
    host.state().manage(screenshots);
  }
  // The write is queued first and then flushed, so a following read sees the value in storage. An
  // ASSERT here leaves only this helper; the calling test goes on.
  void write(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store.port()->write_application_setting(key, value));
    ASSERT_TRUE(store.port()->flush_application_settings(clock.now() + 10s));
  }
  // Goes through answered() and not invoke(), because the read runs as a blocking job and its
  // answer arrives only when the context is run again.
  std::optional<InvokeAnswer> get(std::string_view label, std::string_view key) {
    return answered(label, "setting_get", R"({"key":")" + std::string(key) + "\"}");
  }

  real_store::RealStore store{"nomvel-setting-read", clock};
  std::shared_ptr<app::work_page::WorkScreenshotsSwitch> screenshots =
      std::make_shared<app::work_page::WorkScreenshotsSwitch>(true);
};

// A successful answer of null: the key is unknown, was never written, or could not be read because
// storage is closed.
const InvokeAnswer kNull{true, "null"};

TEST_F(SettingRead, ASettingIsReadFromStorageAndThePanelMayReadIt) {
  EXPECT_EQ(get("panel", "ui.theme"), kNull);  // never written
  write("ui.theme", "dark");
  EXPECT_EQ(get("panel", "ui.theme"), (InvokeAnswer{true, "\"dark\""}));
  EXPECT_EQ(get("main", "ui.theme"), (InvokeAnswer{true, "\"dark\""}));
  EXPECT_EQ(get("main", "ui.nonsense"), kNull);  // outside the table
  EXPECT_EQ(get("main", "UI.THEME"), kNull);
}

// A stored text that is not a shortcut list is answered as an empty string and not as an error.
// Normalizing is stable: a list already in normal form comes back unchanged, an absent value stays
// absent, and other keys pass through untouched.
TEST_F(SettingRead, SearchShortcutsAreAnsweredInTheirNormalForm) {
  write("search.shortcuts", "not a list");
  EXPECT_EQ(get("main", "search.shortcuts"), (InvokeAnswer{true, "\"\""}));
  write("search.shortcuts", "");
  EXPECT_EQ(get("main", "search.shortcuts"), (InvokeAnswer{true, "\"\""}));
  const auto builtin = core::search::shortcuts::builtin_search_shortcuts();
  const std::string normal = *core::search::shortcuts::search_shortcuts_to_json(builtin);
  EXPECT_EQ(normalize_search_shortcuts_value("search.shortcuts", normal), normal);
  EXPECT_EQ(normalize_search_shortcuts_value("search.shortcuts", std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_search_shortcuts_value("ui.theme", "not a list"), "not a list");
}

// The switch was created on, and its value comes from that object, so it is still answered once
// the store has stopped. An ordinary key then gives a null success, not a rejection.
TEST_F(SettingRead, TheScreenshotsSwitchIsAnsweredLiveEvenWithStorageClosed) {
  ASSERT_TRUE(store.stop());
  EXPECT_EQ(get("main", "work.screenshots"), (InvokeAnswer{true, "\"true\""}));
  EXPECT_EQ(get("main", "ui.theme"), kNull);  // storage closed
}

}  // namespace settings_futures_test
