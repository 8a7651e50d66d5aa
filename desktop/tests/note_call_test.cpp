// The command note_call in a real host with the unsaved-changes guard: which callers and calls it records with the
// guard, what it answers, and that the guard then asks the page it recorded before a quit.

#include "nomvel/desktop/note_call.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admission_stand_ins.hpp"
#include "close_guard_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace note_call_test {

using namespace nomvel;
using namespace nomvel::desktop;
using close_guard_stand_ins::RecordingCloseHost;
using platform::host::InvokeAnswer;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kList = R"({"kind":"list","query":{"search":"","trashed":false,"after":null,"limit":20}})";

std::string note_body(std::string_view call, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","call":)" + std::string(call) + "}";
}
InvokeAnswer note_error(std::string_view kind) {
  return InvokeAnswer{true, R"({"profile":null,"response":{"kind":"error","error":")" + std::string(kind) + "\"}}"};
}

// The command on an io_context the test polls, the guard and the shutdown state in the host; browser window 2 is
// open beside the main window.
struct NoteCalls {
  NoteCalls() {
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(guard);
    host.state().manage(coordinator);
  }
  ~NoteCalls() { close_host->join(); }
  InvokeAnswer call(std::string_view label, const std::string& body) {
    host.clear();
    future_invokes::invoke_quietly(host, io, label, "note_call", body);
    EXPECT_EQ(host.answers().size(), 1u);
    return host.answers().empty() ? InvokeAnswer{} : host.answers().back();
  }

  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<RecordingCloseHost> close_host = std::make_shared<RecordingCloseHost>();
  std::shared_ptr<ResourceCloseGuard> guard = std::make_shared<ResourceCloseGuard>(close_host);
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, &note_call_command_body);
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
  };
  const std::string too_many = R"({"kind":"list","query":{"search":"","trashed":false,"after":null,"limit":201}})";
  const Case cases[] = {
      {"main", "main", note_body(kList), Before::Nothing, note_error("unavailable"), {"main"}},
      {"the panel", "panel", note_body(kList), Before::Nothing, note_error("unavailable"), {"panel"}},
      {"an open browser window", "browser-2", note_body(kList), Before::Nothing, note_error("unavailable"),
       {"browser-2"}},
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
    EXPECT_EQ(t.call(c.label, c.body), c.answer);
    EXPECT_EQ(t.guard->holders(), c.holders);
  }
  // A call whose arguments cannot be read is rejected with the frame's text, and records nothing.
  NoteCalls t;
  future_invokes::invoke_quietly(t.host, t.io, "main", "note_call", note_body(R"({"kind":"shred"})"));
  ASSERT_EQ(t.host.answers().size(), 1u);
  EXPECT_FALSE(t.host.answers().back().ok);
  EXPECT_TRUE(t.guard->holders().empty());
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
