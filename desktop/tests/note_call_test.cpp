// The command note_call in a real host with the unsaved-changes guard: which callers and calls it records with the
// guard and hands to the shell, how it waits for the shell's reply, what it answers, and that the guard then asks the
// page it recorded before a quit.

#include "nomvel/desktop/note_call.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admission_stand_ins.hpp"
#include "close_guard_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace note_call_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using close_guard_stand_ins::RecordingCloseHost;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kList = R"({"kind":"list","query":{"search":"","trashed":false,"after":null,"limit":20}})";

std::string note_body(std::string_view call, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","call":)" + std::string(call) + "}";
}
InvokeAnswer note_error(std::string_view kind) {
  return InvokeAnswer{true, R"({"profile":null,"response":{"kind":"error","error":")" + std::string(kind) + "\"}}"};
}

platform::ManualClock* test_clock = nullptr;
asio::awaitable<CommandAnswer> manual_note_call(const CommandCall& call) {
  return run_note_call<ManualTimer>(call, *test_clock);
}

// The command on an io_context the test polls and the manual clock, the guard and the shutdown state in the host;
// browser window 2 is open beside the main window. The test reads the shell's mailbox.
struct NoteCalls {
  NoteCalls() {
    ManualAsioClock::source = &clock;
    test_clock = &clock;
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(guard);
    host.state().manage(coordinator);
  }
  ~NoteCalls() {
    // The calls the shell still holds end with their messages, and their permits with them.
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    advance(9s);
    close_host->join();
    ManualAsioClock::source = nullptr;
    test_clock = nullptr;
  }
  void invoke(std::string_view label, const std::string& body) {
    future_invokes::invoke_quietly(host, io, label, "note_call", body);
  }
  // The answer of a call that a shell without notes answers "unavailable", as the shell does, when it reaches it.
  InvokeAnswer call(std::string_view label, const std::string& body) {
    host.clear();
    invoke(label, body);
    if (shell.queued() > 0) answer(take_call(), core::notes::NoteReply{std::nullopt, core::notes::response::Error{
                                                                           core::notes::NoteError::Unavailable}});
    EXPECT_EQ(host.answers().size(), 1u);
    return host.answers().empty() ? InvokeAnswer{} : host.answers().back();
  }
  app::ShellMessage take_call() {
    app::ShellMessage queued = app::recv_shell_message(*shell.state);
    app::ShellMessage inner = std::move(const_cast<app::ShellMessage&>(queued.innermost()));
    EXPECT_EQ(inner.kind(), app::shell_kind::kNotesRequest);
    return inner;
  }
  void answer(app::ShellMessage message, core::notes::NoteReply reply) {
    if (auto* handle = message.attached<app::NoteCallReply>(app::kCallReplyAt)) (*handle)(std::move(reply));
    settle();
  }
  // The waits look at their reply slot every 10 ms.
  void settle() {
    clock.advance(app::kChannelPollInterval);
    future_invokes::run_ready(io);
  }
  void advance(std::chrono::seconds total) {
    for (std::chrono::seconds moved = 0s; moved < total; moved += 1s) {
      clock.advance(1s);
      future_invokes::run_ready(io);
    }
  }

  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<RecordingCloseHost> close_host = std::make_shared<RecordingCloseHost>();
  std::shared_ptr<ResourceCloseGuard> guard = std::make_shared<ResourceCloseGuard>(close_host);
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, &manual_note_call);
  }};
};

TEST(NoteCall, AValidCallFromAnAdmittedPageRecordsItWithTheGuardBeforeItRuns) {
  enum class Before { Nothing, RelaunchApproved, ShutdownRequested, ShutdownBegun };
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
    Before before;
    InvokeAnswer answer;
    std::set<std::string> holders;
    bool reaches_shell = false;
  };
  const std::string too_many = R"({"kind":"list","query":{"search":"","trashed":false,"after":null,"limit":201}})";
  const Case cases[] = {
      {"main", "main", note_body(kList), Before::Nothing, note_error("unavailable"), {"main"}, true},
      {"the panel", "panel", note_body(kList), Before::Nothing, note_error("unavailable"), {"panel"}, true},
      {"an open browser window", "browser-2", note_body(kList), Before::Nothing, note_error("unavailable"),
       {"browser-2"}, true},
      {"a browser window that is not open", "browser-9", note_body(kList), Before::Nothing,
       note_error("unavailable"), {}},
      {"an unlisted page", "settings", note_body(kList), Before::Nothing, note_error("unavailable"), {}},
      {"a call out of its bounds", "main", note_body(too_many), Before::Nothing, note_error("invalid"), {}},
      // The profile is checked after the page was recorded.
      {"a profile in lower case", "main", note_body(kList, "01hzx3k5q8m4n7p2r9s6t1v0wy"), Before::Nothing,
       note_error("invalid"), {"main"}},
      {"while a relaunch approval stands", "main", note_body(kList), Before::RelaunchApproved,
       note_error("unavailable"), {}},
      {"once a shutdown was requested", "main", note_body(kList), Before::ShutdownRequested,
       note_error("unavailable"), {}},
      {"once the shutdown began", "main", note_body(kList), Before::ShutdownBegun, note_error("unavailable"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteCalls t;
    auto& coordinator = t.coordinator;
    coordinator->shutdown_requested = c.before == Before::ShutdownRequested || c.before == Before::ShutdownBegun;
    coordinator->shutdown_begun = c.before == Before::ShutdownBegun;
    int relaunched = 0;
    if (c.before == Before::RelaunchApproved) {
      // A relaunch with nobody to ask is approved at once.
      request_resource_close(t.host.application(), ResourceCloseKind::Relaunch,
                             ResourceCloseAction{[&] { ++relaunched; }, {}});
      ASSERT_TRUE(t.guard->approved());
      ASSERT_EQ(relaunched, 1);
    }
    const std::size_t sent_before = t.shell.queued();
    t.host.clear();
    t.invoke(c.label, c.body);
    EXPECT_EQ(t.shell.queued() - sent_before, c.reaches_shell ? 1u : 0u);
    if (c.reaches_shell) {
      EXPECT_TRUE(t.host.answers().empty()) << "the call waits for the shell";
      t.answer(t.take_call(), core::notes::NoteReply{std::nullopt, core::notes::response::Error{
                                                                      core::notes::NoteError::Unavailable}});
    }
    EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{c.answer});
    EXPECT_EQ(t.guard->holders(), c.holders);
  }
  // A call whose arguments cannot be read is rejected with the frame's text, and records nothing.
  NoteCalls t;
  future_invokes::invoke_quietly(t.host, t.io, "main", "note_call", note_body(R"({"kind":"shred"})"));
  ASSERT_EQ(t.host.answers().size(), 1u);
  EXPECT_FALSE(t.host.answers().back().ok);
  EXPECT_TRUE(t.guard->holders().empty());
}

// The shell gets the call and the profile and its reply is the answer; at most eight calls are out at once, a ninth
// is answered "capacity" without reaching the shell, and a call whose reply is dropped or late is "outcome_unknown".
TEST(NoteCall, ACallWaitsForTheShellsReplyWithinItsPermitsAndItsEightSeconds) {
  using core::notes::NoteReply;
  NoteCalls t;
  CallGate& gate = note_call_gate();
  ASSERT_EQ(gate.permits(), 8u);
  for (std::uint32_t i = 0; i < gate.permits(); ++i) t.invoke("main", note_body(kList));
  EXPECT_TRUE(t.host.answers().empty());
  EXPECT_EQ(t.shell.queued(), 8u);
  t.invoke("main", note_body(kList));
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{note_error("capacity")});
  EXPECT_EQ(t.shell.queued(), 8u);

  // The message names the call and the profile; the shell's reply passes through as it is, and frees the permit.
  app::ShellMessage first = t.take_call();
  const auto* record = first.attached<core::notes::NoteCall>(app::kCommandTextAt);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(std::holds_alternative<core::notes::call::List>(*record));
  const core::Ulid profile = *core::parse_canonical_ulid(kProfile);
  EXPECT_EQ(first.word(app::kRequestProfileAt), profile.hi);
  EXPECT_EQ(first.word(app::kRequestProfileAt + 8), profile.lo);
  t.host.clear();
  t.answer(std::move(first), NoteReply{std::string(kProfile), core::notes::response::Done{}});
  const InvokeAnswer done{true, R"({"profile":")" + std::string(kProfile) + R"(","response":{"kind":"done"}})"};
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{done});
  EXPECT_EQ(gate.taken(), 7u);
  t.invoke("main", note_body(kList));
  EXPECT_EQ(t.shell.queued(), 8u);

  // A reply handle the shell drops unanswered ends that call at once.
  t.host.clear();
  static_cast<void>(t.take_call());
  t.settle();
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{note_error("outcome_unknown")});

  // The others wait eight seconds from their send, then give up; the permits go with the commands.
  t.host.clear();
  t.advance(7s);
  EXPECT_TRUE(t.host.answers().empty());
  t.advance(1s);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>(7, note_error("outcome_unknown")));
  EXPECT_EQ(gate.taken(), 0u);

  // A shell that takes no more messages is "unavailable".
  while (t.shell.queued() > 0) static_cast<void>(t.take_call());
  static_cast<void>(app::close_shell_mailbox(*t.shell.state));
  EXPECT_EQ(t.call("main", note_body(kList)), note_error("unavailable"));
}

TEST(NoteCall, AQuitAsksThePageThatCalledAndGoesOnOnceItIsReady) {
  NoteCalls t;
  auto& host = t.host;
  auto& close_host = t.close_host;
  int quits = 0;
  const auto quit = [&] {
    request_resource_close(host.application(), ResourceCloseKind::Quit, ResourceCloseAction{[&] { ++quits; }, {}});
  };
  // Nobody has called yet: the quit goes on at once and asks nobody.
  quit();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(close_host->take_events().empty());

  ASSERT_EQ(t.call("main", note_body(kList)), note_error("unavailable"));
  quit();
  const auto asked = close_host->take_events();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("main nomvel:resource-close \"")) << asked[0];
  EXPECT_EQ(quits, 1);
  const std::string token = close_guard_stand_ins::token_of(asked[0]);
  EXPECT_EQ(t.guard->pending_token("main"), token);
  ASSERT_TRUE(deliver_resource_close_answer(host.state(), "main", token, true));
  close_host->join();
  EXPECT_EQ(quits, 2);
}

}  // namespace note_call_test
