/*
 * Drives the data-call commands from invoke to answer on a clock and an event loop that move only
 * when a test says so. An invoke becomes a coroutine on the io_context, passes the checks and the
 * command's gate, and leaves a message in the shell's mailbox; the test then plays the shell by
 * answering through the attached reply, dropping the message or letting the time run out. An
 * answer reaches the host only after the loop has run, so a test moves the clock and polls before
 * it looks. The gates are found by command name outside the fixture, so permits must be back
 * before the next test starts.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/browsing_data.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/data_call_commands.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace data_call_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using admission_stand_ins::count_lines_starting;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using platform::host::json_body;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

// Errors of the command itself travel as successful answers whose body names a code; only
// arguments that cannot be read make the invoke fail.
InvokeAnswer error_answer(std::string_view code) {
  return InvokeAnswer{true, R"({"kind":"error","error":")" + std::string(code) + "\"}"};
}
// The call is pasted in as raw JSON, while the profile is put in quotes.
std::string call_body(std::string_view call, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","call":)" + std::string(call) + "}";
}

// The command function takes nothing but the call, so the clock reaches it through this pointer,
// which is set only while a fixture lives.
platform::ManualClock* test_clock = nullptr;
asio::awaitable<CommandAnswer> manual_data_call(const CommandCall& call) {
  return run_data_call<ManualTimer>(call, *test_clock);
}

// One valid call of each command, and its wait.
struct Surface {
  std::string_view command;
  std::string_view call;
  std::uint8_t kind;
  // How many calls the shell may hold at once before the next is answered "capacity".
  std::uint32_t permits;
  // How long a call waits for the shell before it is answered "unavailable".
  std::chrono::seconds limit;
};
const Surface kSurfaces[] = {
    {"history_call", R"({"kind":"closed_tabs"})", 22, 2, 8s},
    {"zoom_call", R"({"kind":"levels"})", 30, 2, 8s},
    {"browsing_data_call", R"({"kind":"sites"})", 23, 2, 45s},
    {"time_call", R"({"kind":"focus_days","from_day":0,"days":1})", 29, 4, 8s},
    {"bookmark_call", R"({"kind":"list"})", 24, 4, 8s},
    {"download_call", R"({"kind":"updates"})", 21, 4, 15s},
};

// The table's own commands on an io_context the test polls, in a real host with a shell whose mailbox the test
// reads; the shell holds a reply for as long as its message stays in the mailbox.
class DataCalls : public ::testing::Test {
 protected:
  DataCalls() {
    ManualAsioClock::source = &clock;
    test_clock = &clock;
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
  }
  ~DataCalls() override {
    // Every permit goes back with the messages the shell still holds.
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    // The loop runs while the clock pointers are still set, since waits that end now may still ask
    // for the time.
    run_ready();
    ManualAsioClock::source = nullptr;
    test_clock = nullptr;
  }
  void run_ready() {
    // An io_context that ran out of work stays stopped, and poll() would return at once without
    // running anything.
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  void advance(std::chrono::seconds total, std::chrono::milliseconds step) {
    // The loop runs after each step, so a wait that sets its next timer only when the last one
    // fired gets its turn; one big jump could leave it behind. A total that is no multiple of the
    // step is overshot by part of a step.
    for (std::chrono::milliseconds moved = 0ms; moved < total; moved += step) {
      clock.advance(step);
      run_ready();
    }
  }
  // The invoke's answer once the runtime ran what was ready, and the refusal lines it wrote.
  std::size_t invoke(std::string_view label, std::string_view command, const std::string& body) {
    ::testing::internal::CaptureStderr();
    // The capture spans both the call and the loop run, so a refusal line counts whichever of the
    // two wrote it.
    host.invoke(label, command, json_body(body));
    run_ready();
    const std::string log = ::testing::internal::GetCapturedStderr();
    return count_lines_starting(log, "security: blocked " + std::string(command));
  }
  // Moves the innermost message out of what was queued, so the caller now holds the reply and,
  // with it, the permit. Throwing the result away is how the tests let the shell drop a call.
  app::ShellMessage take_message() {
    app::ShellMessage queued = app::recv_shell_message(*shell.state);
    return std::move(const_cast<app::ShellMessage&>(queued.innermost()));
  }

  // Members are destroyed in reverse order: the host goes first, then the loop it spawns on, and
  // the clock that the waits were started with goes last.
  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, &manual_data_call);
  }};
};

// Traced for zoom_call with its two permits: two calls fill the gate and the third gets
// "capacity". After 8 seconds the two waits end, which makes three answers, yet a further call is
// still refused. Taking one message out brings the count of taken permits down to one, and the
// next call gets in.
TEST_F(DataCalls, APermitIsHeldUntilTheShellDropsTheReplyNotUntilTheDeadline) {
  for (const Surface& s : kSurfaces) {
    SCOPED_TRACE(s.command);
    CallGate* gate = data_call_gate(s.command);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->permits(), s.permits);
    host.clear();
    for (std::uint32_t i = 0; i < s.permits; ++i) invoke("main", s.command, call_body(s.call));
    // No answer yet means that these calls are waiting, not refused.
    EXPECT_TRUE(host.answers().empty());
    EXPECT_EQ(shell.queued(), s.permits);
    // One more is answered at once, and never reaches the shell.
    invoke("main", s.command, call_body(s.call));
    EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("capacity")});
    EXPECT_EQ(shell.queued(), s.permits);
    // The waits end at their deadline; the shell still holds the calls, and with them the permits.
    advance(s.limit, 500ms);
    // The one "capacity" answer from before, plus one for each wait that ended.
    EXPECT_EQ(host.answers().size(), 1u + s.permits);
    for (const InvokeAnswer& answer : std::vector(host.answers().begin() + 1, host.answers().end())) {
      EXPECT_EQ(answer, error_answer("unavailable"));
    }
    invoke("main", s.command, call_body(s.call));
    EXPECT_EQ(host.last(), error_answer("capacity"));
    // The shell drops one: one call is admitted again.
    static_cast<void>(take_message());
    // The deadline gave nothing back, so a single dropped message accounts for the single free
    // permit.
    EXPECT_EQ(gate->taken(), s.permits - 1);
    host.clear();
    invoke("main", s.command, call_body(s.call));
    EXPECT_TRUE(host.answers().empty());
    while (shell.queued() > 0) static_cast<void>(take_message());
    EXPECT_EQ(gate->taken(), 0u);
    // The call admitted last gets its answer only once time moves on. It has to arrive here, or it
    // could turn up among the next command's answers.
    advance(s.limit, 1s);
  }
}

// Checks both sides of each limit: no answer shortly before it, exactly one when it is reached.
// The limit can depend on the kind of call, as the two download rows show.
TEST_F(DataCalls, TheWaitEndsAtEachCommandsDeadline) {
  struct Case {
    std::string_view command;
    std::string_view call;
    std::chrono::seconds limit;
    std::chrono::milliseconds step;
  };
  const Case cases[] = {
      {"history_call", R"({"kind":"closed_tabs"})", 8s, 100ms},
      {"zoom_call", R"({"kind":"forget_all"})", 8s, 100ms},
      {"time_call", R"({"kind":"focus_days","from_day":-3,"days":31})", 8s, 100ms},
      {"bookmark_call", R"({"kind":"search","query":"news"})", 8s, 100ms},
      {"browsing_data_call", R"({"kind":"clear","range":"hour","history":true,"cookies":false,"cache":false,"downloads":false})",
       45s, 500ms},
      {"download_call", R"({"kind":"pause","id":")" "01HZX3K5Q8M4N7P2R9S6T1V0WY" R"("})", 15s, 100ms},
      // Choosing a folder waits for the person.
      {"download_call", R"({"kind":"choose_directory"})", 86'400s, 60'000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.call));
    host.clear();
    invoke("main", c.command, call_body(c.call));
    ASSERT_EQ(shell.queued(), 1u);
    // Stops short of the limit by one step or one second, whichever is longer. For history_call
    // that is 7 seconds in steps of 100 ms; for choose_directory it is 86,340 seconds in steps of
    // a minute, so a day takes 1,440 loop runs. The remaining piece follows below.
    advance(c.limit - std::chrono::duration_cast<std::chrono::seconds>(std::max<std::chrono::milliseconds>(c.step, 1s)),
            c.step);
    EXPECT_TRUE(host.answers().empty());
    advance(std::chrono::duration_cast<std::chrono::seconds>(std::max<std::chrono::milliseconds>(c.step, 1s)), c.step);
    EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("unavailable")});
    // Dropping the message returns its permit; the next row may use the same command.
    static_cast<void>(take_message());
  }
}

TEST_F(DataCalls, TheShellGetsTheCallAndTheProfileAndItsResponsePassesThrough) {
  invoke("main", "browsing_data_call", call_body(R"({"kind":"forget_site","site":"example.org"})"));
  ASSERT_EQ(shell.queued(), 1u);
  app::ShellMessage message = take_message();
  EXPECT_EQ(message.kind(), app::shell_kind::kBrowsingDataCall);
  // A missing attachment must stop the test here, because the next check dereferences the pointer.
  ASSERT_NE(message.attached<ipc::BrowsingDataCall>(app::kCommandTextAt), nullptr);
  EXPECT_EQ(*message.attached<ipc::BrowsingDataCall>(app::kCommandTextAt),
            ipc::BrowsingDataCall(ipc::browsing_data_call::ForgetSite{"example.org"}));
  const core::Ulid profile = *core::parse_canonical_ulid(kProfile);
  // The profile crosses as two 64-bit words, the high half first and the low half 8 bytes further
  // on, not as the text of the request.
  EXPECT_EQ(message.word(app::kRequestProfileAt), profile.hi);
  EXPECT_EQ(message.word(app::kRequestProfileAt + 8), profile.lo);
  // The handle is the one the shell's browsing-data handler takes.
  auto reply = message.detach<app::BrowsingDataReply>(app::kCallReplyAt);
  // Checks two things: that a handle was attached, and that the function inside it can be called.
  ASSERT_TRUE(reply && *reply);
  (*reply)(ipc::browsing_data_response::PartlyCleared{});
  run_ready();
  EXPECT_TRUE(host.answers().empty());  // taken at the poller's next look
  advance(1s, 10ms);
  EXPECT_EQ(host.last(), (InvokeAnswer{true, R"({"kind":"partly_cleared"})"}));

  // Every other call travels the same way, with its own response.
  host.clear();
  invoke("main", "zoom_call", call_body(R"({"kind":"forget","site":"example.org"})"));
  app::ShellMessage zoom = take_message();
  EXPECT_EQ(zoom.kind(), app::shell_kind::kZoomCall);
  EXPECT_EQ(*zoom.attached<ipc::zoom::ZoomCall>(app::kCommandTextAt),
            ipc::zoom::ZoomCall(ipc::zoom::zoom_call::Forget{"example.org"}));
  // The reply function differs in type from command to command, so detach has to name the response
  // type that belongs to this one.
  auto levels = zoom.detach<std::move_only_function<void(ipc::zoom::ZoomResponse)>>(app::kCallReplyAt);
  ASSERT_TRUE(levels && *levels);
  (*levels)(ipc::zoom::zoom_response::Levels{{{"example.org", 125}}});
  advance(1s, 10ms);
  EXPECT_EQ(host.last(), (InvokeAnswer{true, R"({"kind":"levels","levels":[{"site":"example.org","percent":125}]})"}));
  // The shell's own error codes pass through as well.
  host.clear();
  invoke("main", "bookmark_call", call_body(R"({"kind":"remove","id":"7"})"));
  app::ShellMessage bookmark = take_message();
  // A remove call is answered with the cycle error on purpose of the mapping alone: the code
  // passes through whether or not it suits the call.
  auto missing = bookmark.detach<std::move_only_function<void(ipc::BookmarkResponse)>>(app::kCallReplyAt);
  ASSERT_TRUE(missing && *missing);
  (*missing)(ipc::bookmark_response::Error{ipc::BookmarkError::Cycle});
  advance(1s, 10ms);
  EXPECT_EQ(host.last(), error_answer("cycle"));
}

// Each row breaks one rule and is otherwise well formed, so "invalid" can be put down to that
// rule.
TEST_F(DataCalls, CallsThatFailTheirCheckAreInvalidAndNeverSent) {
  const std::string long_query(513, 'q');
  // One character more than the longest site in the passing rows below.
  const std::string long_site(254, 's');
  std::string many_urls = "[";
  // The addresses are valid and differ from each other, so only their number, 101, can be the
  // reason for the refusal.
  for (int i = 0; i < 101; ++i) many_urls += std::string(i ? "," : "") + R"("https://a.example/)" + std::to_string(i) + "\"";
  many_urls += "]";
  // Read together with the passing rows, these show where the edges lie: a page limit of 200
  // passes and 201 does not, 31 buckets pass and 32 do not, and "before" must be a positive number
  // that may carry a plus sign. One unsuitable address refuses the whole list. A blank title is
  // refused for a rename, while add_link accepts an empty one.
  const std::pair<std::string_view, std::string> cases[] = {
      {"history_call", R"({"kind":"page","query":"","range":"day","limit":0})"},
      {"history_call", R"({"kind":"page","query":"","range":"day","limit":201})"},
      {"history_call", R"({"kind":"page","query":")" + long_query + R"(","range":"day","limit":5})"},
      {"history_call", R"({"kind":"page","query":"","range":"day","before":"0","limit":5})"},
      {"history_call", R"({"kind":"page","query":"","range":"day","before":"-5","limit":5})"},
      {"history_call", R"({"kind":"page","query":"","range":"day","before":"+","limit":5})"},
      {"history_call", R"({"kind":"forget","urls":[]})"},
      {"history_call", R"({"kind":"forget","urls":)" + many_urls + "}"},
      {"history_call", R"({"kind":"forget","urls":["https://a.example/","file:///etc/passwd"]})"},
      {"zoom_call", R"({"kind":"forget","site":")" + long_site + R"("})"},
      {"zoom_call", R"({"kind":"forget","site":""})"},
      {"browsing_data_call",
       R"({"kind":"clear","range":"day","history":false,"cookies":false,"cache":false,"downloads":false})"},
      {"time_call", R"({"kind":"report","from_hour":0,"bucket_hours":12,"buckets":3})"},
      {"time_call", R"({"kind":"report","from_hour":0,"bucket_hours":24,"buckets":32})"},
      {"time_call", R"({"kind":"focus_days","from_day":0,"days":0})"},
      {"bookmark_call", R"({"kind":"rename","id":"7","title":"   "})"},
      {"download_call", R"({"kind":"list","limit":0})"},
  };
  for (const auto& [command, call] : cases) {
    SCOPED_TRACE(std::string(command) + " " + call.substr(0, 80));
    host.clear();
    invoke("main", command, call_body(call));
    // The answer is there without the clock having moved, so the check comes before any wait.
    EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("invalid")});
    EXPECT_EQ(shell.queued(), 0u);
  }
  // The bounds' other sides pass.
  const std::pair<std::string_view, std::string> passing[] = {
      {"history_call", R"({"kind":"page","query":"","range":"day","before":"+7","limit":200})"},
      {"zoom_call", R"({"kind":"forget","site":")" + std::string(253, 's') + R"("})"},
      {"bookmark_call", R"({"kind":"add_link","title":"","url":"https://example.org/"})"},
      {"time_call", R"({"kind":"report","from_hour":-5,"bucket_hours":1,"buckets":31})"},
  };
  for (const auto& [command, call] : passing) {
    SCOPED_TRACE(std::string(command) + " " + call.substr(0, 80));
    host.clear();
    invoke("main", command, call_body(call));
    EXPECT_TRUE(host.answers().empty());
    ASSERT_EQ(shell.queued(), 1u);
    static_cast<void>(take_message());
    // The dropped reply is noticed only when the waiting side looks again, well before the
    // 8-second limit.
    advance(1s, 10ms);
    EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("unavailable")});  // dropped by the shell
  }
}

TEST_F(DataCalls, TheCallerTheProfileAndShutdownAreCheckedBeforeTheShell) {
  struct Case {
    std::string_view label;
    std::string_view command;
    std::string body;
    std::string_view code;  // empty: sent to the shell
    bool logged = false;
  };
  // The first three profiles fail for different reasons: lower case, 25 characters instead of 26,
  // and a value too large. 26 base-32 characters carry 130 bits but a ULID has 128, so the first
  // character can be at most 7, and this one is 8.
  const std::vector<Case> cases = [] {
    std::vector<Case> out{
        {"main", "history_call", call_body(R"({"kind":"closed_tabs"})", "01hzx3k5q8m4n7p2r9s6t1v0wy"), "invalid"},
        {"main", "history_call", call_body(R"({"kind":"closed_tabs"})", "01HZX3K5Q8M4N7P2R9S6T1V0W"), "invalid"},
        {"main", "download_call", call_body(R"({"kind":"updates"})", "81HZX3K5Q8M4N7P2R9S6T1V0WY"), "invalid"},
        // Only history and downloads serve the panel.
        {"panel", "history_call", call_body(R"({"kind":"closed_tabs"})"), ""},
        {"panel", "download_call", call_body(R"({"kind":"updates"})"), ""},
    };
    // The commands that do not serve the panel are taken from the table, so a new row there is
    // expected to refuse the panel unless it is named here.
    for (const Surface& s : kSurfaces) {
      if (s.command != "history_call" && s.command != "download_call") {
        out.push_back({"panel", s.command, call_body(s.call), "unavailable", true});
      }
    }
    return out;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.command) + " " + c.body);
    host.clear();
    const std::size_t lines = invoke(c.label, c.command, c.body);
    // A refused caller leaves exactly one line in the log; a malformed profile leaves none.
    EXPECT_EQ(lines, c.logged ? 1u : 0u);
    if (c.code.empty()) {
      EXPECT_TRUE(host.answers().empty());
      EXPECT_EQ(shell.queued(), 1u);
      while (shell.queued() > 0) static_cast<void>(take_message());
      advance(1s, 10ms);
      EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("unavailable")});  // dropped by the shell
    } else {
      EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer(c.code)});
      EXPECT_EQ(shell.queued(), 0u);
    }
  }

  // After shutdown began nothing reaches the shell.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  coordinator->shutdown_begun.store(true);
  // The fixture manages no coordinator, and the calls above were admitted without one. From here
  // on the commands find one whose flag is already set.
  host.state().manage(coordinator);
  for (const Surface& s : kSurfaces) {
    SCOPED_TRACE(s.command);
    host.clear();
    invoke("main", s.command, call_body(s.call));
    // Again no time has passed: the call is turned away at once instead of waiting for its
    // deadline.
    EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("unavailable")});
    EXPECT_EQ(shell.queued(), 0u);
  }
}

TEST_F(DataCalls, AClosedMailboxAndABadArgumentAreAnsweredWithoutWaiting) {
  // This kind is not one the command can read, so the invoke itself fails with a message, unlike a
  // readable call that breaks a bound and gets the "invalid" code.
  invoke("main", "time_call", call_body(R"({"kind":"focus"})"));
  ASSERT_EQ(host.answers().size(), 1u);
  EXPECT_FALSE(host.last()->ok);
  EXPECT_NE(host.last()->json.find("invalid args `call` for command `time_call`"), std::string::npos);
  // From here on no message can be queued, so a call must be answered by the sending side alone.
  static_cast<void>(app::close_shell_mailbox(*shell.state));
  for (const Surface& s : kSurfaces) {
    SCOPED_TRACE(s.command);
    host.clear();
    invoke("main", s.command, call_body(s.call));
    EXPECT_EQ(host.answers(), std::vector<InvokeAnswer>{error_answer("unavailable")});
    // A failed send has to give its permit back; otherwise a few calls to a closed shell would use
    // up the gate, and later tests would see it as taken.
    EXPECT_EQ(data_call_gate(s.command)->taken(), 0u);
  }
}

}  // namespace data_call_commands_test
