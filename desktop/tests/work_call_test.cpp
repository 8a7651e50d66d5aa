// The command work_call in a real host with the unsaved-changes guard, invoked as the program does, through the
// typed-command builder: which calls it refuses before the shell and with what, what the Work envelope it posts
// carries, how it asks a busy store again, and what it answers when no reply comes. The test plays the shell.

#include "nomvel/desktop/work_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "shell_call_rig.hpp"

namespace work_call_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kList =
    R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":20}}})";
constexpr std::string_view kCreate = R"({"kind":"author","command":{"version":1,"command":"01HZX3K7M8N9P0Q1R2S3T4V5W6",)"
                                     R"("intent":{"kind":"create","objective":"Plan a trip"}}})";

std::string work_body(std::string_view call, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","call":)" + std::string(call) + "}";
}
InvokeAnswer work_error(WorkFailureV1 failure, std::string_view profile = kProfile) {
  return InvokeAnswer{true, json::write(ipc::work::work_failure_response(std::string(profile), failure))};
}

asio::awaitable<CommandAnswer> manual_work_call(const CommandCall& call) {
  return handle_work_call<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

struct WorkCalls : shell_call_rig::ShellCallRig {
  WorkCalls() : ShellCallRig("work_call", &manual_work_call) {}
  // The envelope of the next queued Work message.
  std::shared_ptr<app::WorkStoreEnvelope> take_envelope() {
    app::ShellMessage message = take_call(app::kShellWorkCommand);
    const auto* command = message.attached<std::shared_ptr<app::PreparedWorkCommand>>(8);
    if (command == nullptr) return nullptr;
    return std::dynamic_pointer_cast<app::WorkStoreEnvelope>(*command);
  }
  // Takes the next envelope's payload and answers it as the gate or the store would.
  void refuse_next(std::uint8_t code) {
    auto envelope = take_envelope();
    ASSERT_NE(envelope, nullptr);
    auto payload = envelope->take();
    ASSERT_TRUE(payload && payload->requester);
    payload->requester->refuse(code);
    settle();
  }
};

TEST(WorkCall, ACallIsRefusedBeforeTheShellForItsCallerItsProfileItsSizeAndItsRecord) {
  using Before = WorkCalls::Before;
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
    Before before;
    InvokeAnswer answer;
    std::set<std::string> holders;
    bool reaches_shell = false;
  };
  const std::string too_large = R"({"kind":"author","command":{"version":1,"command":"01HZX3K7M8N9P0Q1R2S3T4V5W6",)"
                                R"("intent":{"kind":"create","objective":")" +
                                std::string(ipc::work::kWorkCallMaxBytes, 'a') + R"("}}})";
  const std::string other_version =
      R"({"kind":"query","request":{"version":2,"query":{"kind":"list","after":null,"limit":20}}})";
  const std::string no_rows =
      R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":0}}})";
  // The shell in these cases refuses the profile, as the gate does for a profile it does not hold.
  const InvokeAnswer refused_profile = work_error(WorkFailureV1::ProfileUnavailable);
  const Case cases[] = {
      {"main", "main", work_body(kList), Before::Nothing, refused_profile, {"main"}, true},
      {"an open browser window", "browser-2", work_body(kList), Before::Nothing, refused_profile, {"browser-2"}, true},
      {"the panel", "panel", work_body(kList), Before::Nothing, work_error(WorkFailureV1::Unavailable), {}},
      {"a browser window that is not open", "browser-9", work_body(kList), Before::Nothing,
       work_error(WorkFailureV1::Unavailable), {}},
      {"once the shutdown began", "main", work_body(kList), Before::ShutdownBegun,
       work_error(WorkFailureV1::Unavailable), {}},
      {"a profile in lower case", "main", work_body(kList, "01hzx3k5q8m4n7p2r9s6t1v0wy"), Before::Nothing,
       work_error(WorkFailureV1::Invalid, "01hzx3k5q8m4n7p2r9s6t1v0wy"), {}},
      {"a call past its size", "main", work_body(too_large), Before::Nothing, work_error(WorkFailureV1::Capacity), {}},
      {"while a relaunch approval stands", "main", work_body(kList), Before::RelaunchApproved,
       work_error(WorkFailureV1::Unavailable), {}},
      // The conversion runs after the page was recorded.
      {"another format version", "main", work_body(other_version), Before::Nothing,
       work_error(WorkFailureV1::Invalid), {"main"}},
      {"a record its own checks refuse", "main", work_body(no_rows), Before::Nothing,
       work_error(WorkFailureV1::Invalid), {"main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkCalls t;
    t.set_up(c.before);
    t.host.clear();
    t.invoke(c.label, c.body);
    EXPECT_EQ(t.shell.queued(), c.reaches_shell ? 1u : 0u);
    if (c.reaches_shell) {
      EXPECT_TRUE(t.host.answers().empty()) << "the call waits for the shell";
      t.refuse_next(app::kWorkGateProfileUnusable);
    }
    EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{c.answer});
    EXPECT_EQ(t.guard->holders(), c.holders);
  }
  // A call whose arguments cannot be read is rejected with the frame's text, and records nothing.
  WorkCalls t;
  t.invoke("main", work_body(R"({"kind":"shred"})"));
  ASSERT_EQ(t.host.answers().size(), 1u);
  EXPECT_FALSE(t.host.answers().back().ok);
  EXPECT_TRUE(t.guard->holders().empty());
}

// A call that did not come through the typed-command builder has no invocation and cannot become the person's own.
TEST(WorkCall, ACallWithoutTheFrontEndsInvocationNeverReachesTheShell) {
  WorkCalls t;
  t.through_typed_builder = false;
  t.invoke("main", work_body(kList));
  EXPECT_EQ(t.shell.queued(), 0u);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{work_error(WorkFailureV1::Invalid)});
}

// The envelope carries the person's request for the expected profile through the front-end's port, and the store's
// answer is the reply.
TEST(WorkCall, TheEnvelopeCarriesThePersonsRequestForTheExpectedProfileAndTheStoresAnswerIsTheReply) {
  namespace ws = core::work::store;
  WorkCalls t;
  t.invoke("main", work_body(kList));
  const auto envelope = t.take_envelope();
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->sender(), app::WorkRequestSender::FrontEndBridge);
  auto payload = envelope->take();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->profile, core::ids::ProfileId(*core::parse_canonical_ulid(kProfile)));
  EXPECT_FALSE(payload->from_focused_window);
  EXPECT_FALSE(payload->observation_allowed);
  EXPECT_EQ(payload->request.origin(), ws::WorkRequestOrigin::Person);
  const auto* list = std::get_if<ws::request::List>(&payload->request.kind());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->limit, 20);

  auto* sink = dynamic_cast<WorkStoreAnswerSink*>(payload->requester.get());
  ASSERT_NE(sink, nullptr) << "the store answers only a sink it knows";
  app::WorkStoreReplyContext context;
  sink->answered(store::work_call_answer::Authored{ws::reply::Page{}}, context);
  t.settle();
  const InvokeAnswer page{
      true, json::write(ipc::work::WorkResponseV1(std::string(kProfile), ipc::work::work_reply::Page{}))};
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{page});

  // An answer of the store's failure is its error.
  t.host.clear();
  t.invoke("main", work_body(kList));
  auto failed = t.take_envelope()->take();
  ASSERT_TRUE(failed);
  dynamic_cast<WorkStoreAnswerSink&>(*failed->requester)
      .answered(store::work_call_answer::Failure{store::kWorkCallNotFound}, context);
  t.settle();
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{work_error(WorkFailureV1::NotFound)});

  // A resolved citation is the evidence reply, its record whole.
  t.host.clear();
  t.invoke("main", work_body(kList));
  auto opened = t.take_envelope()->take();
  ASSERT_TRUE(opened);
  core::work::WorkEvidencePreviewV1 preview;
  preview.link.extraction_id = core::work::ids::WorkArtifactId::generate();
  preview.link.source_id = 1;
  preview.origin = "file:///srv/notes/a.txt";
  preview.role = "file";
  preview.text = "1: hello";
  preview.source_bytes = 40'000;
  preview.source = core::work::WorkFileSource{"/srv/notes/a.txt", "a.txt", core::work::WorkFileKindV1::Text};
  dynamic_cast<WorkStoreAnswerSink&>(*opened->requester).answered(store::work_call_answer::Source{preview}, context);
  t.settle();
  const InvokeAnswer evidence{
      true, json::write(ipc::work::WorkResponseV1(std::string(kProfile), ipc::work::work_reply::Evidence{preview}))};
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{evidence});
}

// A store refusing for its load is asked again after 25 ms, doubling to 400 ms, while the pauses slept add up to at
// most 3 whole seconds: 25 + 50 + 100 + 200 + 400 * 10 = 4,375 ms, so fourteen pauses and fifteen tries, after which
// "capacity" is the answer and the refusal line names the call and the time slept.
TEST(WorkCall, ABusyStoreIsAskedAgainAfterDoublingPausesThenCapacityIsAnsweredWithItsLine) {
  std::vector<std::string> lines;
  base::install_work_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  WorkCalls t;
  t.invoke("main", work_body(kList));
  std::vector<std::chrono::milliseconds> pauses = {25ms, 50ms, 100ms, 200ms};
  pauses.resize(14, 400ms);
  for (const auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    ASSERT_EQ(t.shell.queued(), 1u);
    t.refuse_next(app::kWorkShellFull);
    t.advance(pause - app::kChannelPollInterval * 2);
    EXPECT_EQ(t.shell.queued(), 0u) << "asked again before its pause";
    t.advance(app::kChannelPollInterval * 2);
  }
  ASSERT_EQ(t.shell.queued(), 1u);
  EXPECT_TRUE(t.host.answers().empty());
  t.refuse_next(app::kWorkShellFull);
  t.advance(1s);
  EXPECT_EQ(t.shell.queued(), 0u);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{work_error(WorkFailureV1::Capacity)});

  // Any other refusal is answered at once; a call taken after a pause says how long it waited.
  t.host.clear();
  t.invoke("main", work_body(kList));
  t.refuse_next(app::kWorkGateNotTaken);
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{work_error(WorkFailureV1::Unavailable)});
  t.host.clear();
  t.invoke("main", work_body(kCreate));
  t.refuse_next(app::kWorkShellFull);
  t.advance(25ms);
  t.refuse_next(app::kWorkShellFull);
  t.advance(50ms);
  auto envelope = t.take_envelope();
  ASSERT_NE(envelope, nullptr);
  auto payload = envelope->take();
  ASSERT_TRUE(payload && payload->requester);
  payload->requester->refuse(static_cast<std::uint8_t>(WorkFailureV1::NotFound));
  t.settle();
  base::install_work_diagnostic_sink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"work: phase=call call=query refused=Capacity waited_ms=4375",
                                             "work: phase=call call=query refused=Unavailable waited_ms=0",
                                             "work: phase=call call=author refused=NotFound waited_ms=75"}));
}

// No reply within eight seconds, or a request dropped unanswered: a change may have been stored ("outcome_unknown"),
// a read did nothing ("unavailable").
TEST(WorkCall, ACallWithoutAReplyIsOutcomeUnknownForAChangeAndUnavailableForARead) {
  struct Case {
    std::string_view name;
    std::string_view call;
    bool dropped;
    WorkFailureV1 failure;
  };
  const Case cases[] = {
      {"a late change", kCreate, false, WorkFailureV1::OutcomeUnknown},
      {"a late read", kList, false, WorkFailureV1::Unavailable},
      {"a dropped change", kCreate, true, WorkFailureV1::OutcomeUnknown},
      {"a dropped read", kList, true, WorkFailureV1::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkCalls t;
    t.invoke("main", work_body(c.call));
    auto envelope = t.take_envelope();
    ASSERT_NE(envelope, nullptr);
    if (c.dropped) {
      static_cast<void>(envelope->take());
      t.settle();
    } else {
      t.advance(7900ms);
      EXPECT_TRUE(t.host.answers().empty());
      t.advance(200ms);
    }
    EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{work_error(c.failure)});
  }
}

}  // namespace work_call_test
