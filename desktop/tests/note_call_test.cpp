// The command note_call in a real host with the unsaved-changes guard: which callers and calls it records with the
// guard and hands to the shell, how it waits for the shell's reply, what it answers, and that the guard then asks the
// page it recorded before a quit.

#include "nomvel/desktop/note_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "shell_call_rig.hpp"

namespace note_call_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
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

asio::awaitable<CommandAnswer> manual_note_call(const CommandCall& call) {
  return run_note_call<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

struct NoteCalls : shell_call_rig::ShellCallRig {
  NoteCalls() : ShellCallRig("note_call", &manual_note_call) {}
  // The answer of a call that a shell without notes answers "unavailable", as the shell does, when it reaches it.
  InvokeAnswer call(std::string_view label, const std::string& body) {
    host.clear();
    invoke(label, body);
    if (shell.queued() > 0) answer(take_call(), core::notes::NoteReply{std::nullopt, core::notes::response::Error{
                                                                           core::notes::NoteError::Unavailable}});
    EXPECT_EQ(host.answers().size(), 1u);
    return host.answers().empty() ? InvokeAnswer{} : host.answers().back();
  }
  app::ShellMessage take_call() { return ShellCallRig::take_call(app::shell_kind::kNotesRequest); }
  void answer(app::ShellMessage message, core::notes::NoteReply reply) {
    ShellCallRig::answer<app::NoteCallReply>(message, std::move(reply));
  }
};

TEST(NoteCall, AValidCallFromAnAdmittedPageRecordsItWithTheGuardBeforeItRuns) {
  using Before = NoteCalls::Before;
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
    Before before;
    InvokeAnswer answer;
    std::set<std::string> holders;
    bool reaches_shell = false;
  };
  const auto list_of = [](std::string_view search, int limit) {
    return R"({"kind":"list","query":{"search":")" + std::string(search) + R"(","trashed":false,"after":null,"limit":)" +
           std::to_string(limit) + "}}";
  };
  const std::string too_many = list_of("", 201);
  const auto write_from = [](std::string_view base) {
    return R"({"kind":"write","request_id":"request-0000000001","id":")" + std::string(kProfile) +
           R"(","base_revision":")" + std::string(base) + R"(","markdown":"# A","settle":false})";
  };
  const Case cases[] = {
      {"main", "main", note_body(kList), Before::Nothing, note_error("unavailable"), {"main"}, true},
      {"the panel", "panel", note_body(kList), Before::Nothing, note_error("unavailable"), {"panel"}, true},
      {"an open browser window", "browser-2", note_body(kList), Before::Nothing, note_error("unavailable"),
       {"browser-2"}, true},
      {"a browser window that is not open", "browser-9", note_body(kList), Before::Nothing,
       note_error("unavailable"), {}},
      {"an unlisted page", "settings", note_body(kList), Before::Nothing, note_error("unavailable"), {}},
      {"a call out of its bounds", "main", note_body(too_many), Before::Nothing, note_error("invalid"), {}},
      {"a page of none", "main", note_body(list_of("", 0)), Before::Nothing, note_error("invalid"), {}},
      {"a search of 513 bytes", "main", note_body(list_of(std::string(513, 's'), 20)), Before::Nothing,
       note_error("invalid"), {}},
      {"the largest page", "main", note_body(list_of(std::string(512, 's'), 200)), Before::Nothing,
       note_error("unavailable"), {"main"}, true},
      {"an upper-case base revision", "main", note_body(write_from("0123456789ABCDEF0123456789abcdef")),
       Before::Nothing, note_error("invalid"), {}},
      {"a lower-case base revision", "main", note_body(write_from("0123456789abcdef0123456789abcdef")),
       Before::Nothing, note_error("unavailable"), {"main"}, true},
      {"a profile of 25 characters", "main", note_body(kList, kProfile.substr(0, 25)), Before::Nothing,
       note_error("invalid"), {"main"}},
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
    t.set_up(c.before);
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
