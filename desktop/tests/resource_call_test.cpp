// The command resource_call in a real host with the unsaved-changes guard: which callers and calls reach the shell,
// how the four permits travel with the shell's messages, how the permit wait counts against the reply's eight
// seconds, and what the command answers.

#include "nomvel/desktop/resource_call.hpp"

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

namespace resource_call_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using core::resources::ResourceReply;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
namespace res = core::resources;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kList =
    R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"after":null,"limit":50}})";

std::string call_body(std::string_view call, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","call":)" + std::string(call) + "}";
}
InvokeAnswer resource_error(std::string_view kind) {
  return InvokeAnswer{true, R"({"profile":null,"response":{"kind":"error","error":")" + std::string(kind) + "\"}}"};
}

// A note whose call is exactly `bytes` long as JSON: its one text holds the most bytes a note may, quotes (two
// bytes each once written) and letters mixed to reach the length.
std::string call_of_json_size(std::size_t bytes) {
  const auto written = [](std::size_t quotes, std::size_t letters) {
    res::DocumentNode text;
    text.type = "text";
    text.text = std::string(quotes, '"') + std::string(letters, 'a');
    res::DocumentNode paragraph;
    paragraph.type = "paragraph";
    paragraph.content.push_back(std::move(text));
    res::NoteDocument note;
    note.document.type = "doc";
    note.document.content.push_back(std::move(paragraph));
    res::ResourceDraft draft{"Long", false, res::content::Note{std::move(note)}, {}};
    return json::write(res::ResourceCall(res::call::Mutate{{1, "request-00000001", res::intent::Create{draft}}}));
  };
  const std::size_t room = res::kNoteDocumentMaxTextBytes;
  const std::size_t frame = written(0, 1).size() - 1;
  const std::size_t quotes = bytes - frame - room;
  std::string call = written(quotes, room - quotes);
  EXPECT_EQ(call.size(), bytes);
  return call;
}

asio::awaitable<CommandAnswer> manual_resource_call(const CommandCall& call) {
  return run_resource_call<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

// The test drops each message, with its permit, when it is done with it.
struct ResourceCalls : shell_call_rig::ShellCallRig {
  ResourceCalls() : ShellCallRig("resource_call", &manual_resource_call) {}
  app::ShellMessage take_call() { return ShellCallRig::take_call(app::shell_kind::kResourceCall); }
  void answer(app::ShellMessage& message, ResourceReply reply) {
    ShellCallRig::answer<app::ResourceCallReply>(message, std::move(reply));
  }
};

TEST(ResourceCall, OnlyACheckedCallFromAnAdmittedPageReachesTheShellAfterThePageWasRecorded) {
  using Before = ResourceCalls::Before;
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
    Before before;
    std::set<std::string> holders;
    InvokeAnswer answer;  // when the call does not reach the shell
  };
  const std::string too_many =
      R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"after":null,"limit":101}})";
  const InvokeAnswer sent{};
  const Case cases[] = {
      {"main", "main", call_body(kList), Before::Nothing, {"main"}, sent},
      {"the panel", "panel", call_body(kList), Before::Nothing, {"panel"}, sent},
      {"an open browser window", "browser-2", call_body(kList), Before::Nothing, {"browser-2"}, sent},
      {"a call of exactly the largest size", "main", call_body(call_of_json_size(kResourceCallMaxJsonBytes)),
       Before::Nothing, {"main"}, sent},
      {"a browser window that is not open", "browser-9", call_body(kList), Before::Nothing, {},
       resource_error("unavailable")},
      {"an unlisted page", "settings", call_body(kList), Before::Nothing, {}, resource_error("unavailable")},
      {"a call out of its bounds", "main", call_body(too_many), Before::Nothing, {}, resource_error("invalid")},
      {"a call one byte too large", "main", call_body(call_of_json_size(kResourceCallMaxJsonBytes + 1)),
       Before::Nothing, {}, resource_error("invalid")},
      // The profile is checked after the page was recorded.
      {"a profile in lower case", "main", call_body(kList, "01hzx3k5q8m4n7p2r9s6t1v0wy"), Before::Nothing, {"main"},
       resource_error("invalid")},
      {"while a relaunch approval stands", "main", call_body(kList), Before::RelaunchApproved, {},
       resource_error("unavailable")},
      {"once a shutdown was requested", "main", call_body(kList), Before::ShutdownRequested, {},
       resource_error("unavailable")},
      {"once the shutdown began", "main", call_body(kList), Before::ShutdownBegun, {}, resource_error("unavailable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceCalls t;
    t.set_up(c.before);
    t.invoke(c.label, c.body);
    EXPECT_EQ(t.guard->holders(), c.holders);
    if (c.answer == sent) {
      ASSERT_EQ(t.shell.queued(), 1u);
      EXPECT_TRUE(t.host.answers().empty()) << "the call waits for the shell";
    } else {
      EXPECT_EQ(t.shell.queued(), 0u);
      EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{c.answer});
    }
  }
  // A call whose arguments cannot be read is rejected with the frame's text, and records nothing.
  ResourceCalls t;
  t.invoke("main", call_body(R"({"kind":"get","id":"x","extra":1})"));
  ASSERT_EQ(t.host.answers().size(), 1u);
  EXPECT_FALSE(t.host.answers().back().ok);
  EXPECT_TRUE(t.guard->holders().empty());
}

// The message names the call and the profile, and the shell's reply is the answer. The permit comes back only when
// the shell drops the message, whether or not it answered.
TEST(ResourceCall, TheShellsReplyIsTheAnswerAndThePermitComesBackWithTheMessage) {
  ResourceCalls t;
  CallGate& gate = resource_call_gate();
  ASSERT_EQ(gate.permits(), 4u);
  t.invoke("panel", call_body(kList));
  app::ShellMessage message = t.take_call();
  const auto* call = message.attached<res::ResourceCall>(app::kCommandTextAt);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(std::holds_alternative<res::call::List>(*call));
  EXPECT_EQ(std::get<res::call::List>(*call).query.limit, 50u);
  const core::Ulid profile = *core::parse_canonical_ulid(kProfile);
  EXPECT_EQ(message.word(app::kRequestProfileAt), profile.hi);
  EXPECT_EQ(message.word(app::kRequestProfileAt + 8), profile.lo);

  t.answer(message, ResourceReply{std::string(kProfile), res::response::Error{res::ResourceError::NotFound}});
  const InvokeAnswer not_found{
      true, R"({"profile":")" + std::string(kProfile) + R"(","response":{"kind":"error","error":"not_found"}})"};
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{not_found});
  EXPECT_EQ(gate.taken(), 1u) << "answered, but still in the shell";
  { app::ShellMessage dropped = std::move(message); }
  EXPECT_EQ(gate.taken(), 0u);

  // A reply handle the shell drops unanswered ends the call at once.
  t.host.clear();
  t.invoke("main", call_body(kList));
  static_cast<void>(t.take_call());
  t.settle();
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{resource_error("outcome_unknown")});
  EXPECT_EQ(gate.taken(), 0u);

  // A shell that takes no more messages is "unavailable", and keeps no permit.
  t.host.clear();
  static_cast<void>(app::close_shell_mailbox(*t.shell.state));
  t.invoke("main", call_body(kList));
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{resource_error("unavailable")});
  EXPECT_EQ(gate.taken(), 0u);
}

// Four calls in the shell at once: a fifth waits up to two seconds for one of them to leave, else it is "capacity";
// the wait counts against its eight seconds.
TEST(ResourceCall, AFifthCallWaitsTwoSecondsForAPermitAndTheWaitCountsAgainstItsEightSeconds) {
  ResourceCalls t;
  for (int i = 0; i < 4; ++i) t.invoke("main", call_body(kList));
  ASSERT_EQ(t.shell.queued(), 4u);
  t.invoke("main", call_body(kList));
  t.advance(1990ms);
  EXPECT_TRUE(t.host.answers().empty()) << "still waiting for a permit";
  EXPECT_EQ(t.shell.queued(), 4u);
  t.advance(20ms);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{resource_error("capacity")});
  EXPECT_EQ(t.shell.queued(), 4u);

  // The next one gets the permit of a message the shell drops while it waits, and is sent; its reply may then come
  // only until eight seconds after its checks.
  t.host.clear();
  t.invoke("main", call_body(kList));
  t.advance(1500ms);
  { app::ShellMessage first = t.take_call(); }
  t.settle();
  EXPECT_EQ(t.shell.queued(), 4u) << "the waiting call took the freed permit";
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{resource_error("outcome_unknown")}) << "the dropped one";
  // The three others sent first give up eight seconds after their own checks.
  t.host.clear();
  t.advance(4400ms);
  EXPECT_TRUE(t.host.answers().empty());
  t.advance(100ms);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>(3, resource_error("outcome_unknown")));
  t.host.clear();
  t.advance(1900ms);
  EXPECT_TRUE(t.host.answers().empty()) << "within its own eight seconds";
  t.advance(200ms);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{resource_error("outcome_unknown")});

  // Every call has given up, but the shell still holds the four messages: their permits stay taken until it drops
  // them, so a new call still finds no room.
  CallGate& gate = resource_call_gate();
  EXPECT_EQ(gate.taken(), 4u);
  t.host.clear();
  t.invoke("main", call_body(kList));
  t.advance(2010ms);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{resource_error("capacity")});
  for (int i = 0; i < 4; ++i) {
    app::ShellMessage dropped = t.take_call();
  }
  EXPECT_EQ(gate.taken(), 0u);
}

}  // namespace resource_call_test
