/*
 * Checks how scripts run in a window's page are turned into verdicts, and how the full-screen
 * toggle keeps the caption in step with the window. A recording host keeps each script's callback,
 * so a test decides when and with what the page answers, and runs waiting tasks on real threads
 * over a clock that the test moves. The browser-return check is timed, and its verdict may arrive
 * from such a thread; the presentation check has no time limit and starts no task. Both compare
 * the answer with a token built from the request, and a later answer must not change the verdict.
 */
#include "nomvel/desktop/privileged_checks.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/window_chrome_port.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/fakes.hpp"

namespace privileged_checks_test {

using namespace nomvel;
using namespace nomvel::desktop;

// Records the evaluations and runs the waiting tasks on real threads over a manual clock.
class CheckHost final : public PrivilegedCheckHost {
 public:
  // While false, evaluations are refused and nothing is recorded, so the callback passed in is
  // destroyed uncalled.
  bool admits = true;
  // While false, there is nothing to run a waiting task on: spawn_task refuses and the task never
  // runs.
  bool runtime = true;
  struct Evaluation {
    std::string label;
    std::string script;
    ScriptResultCallback callback;
  };
  std::vector<Evaluation> evaluations;
  std::vector<std::string> lines;
  platform::ManualClock manual;
  std::vector<std::jthread> tasks;

  // Joins the tasks while the members they may use still exist. A task still waiting on the manual
  // clock would hold this up for good, so a test has to settle the check or advance the clock
  // first.
  ~CheckHost() override { tasks.clear(); }

  bool evaluate_with_result(std::string_view label, std::string script, ScriptResultCallback callback) override {
    if (!admits) return false;
    // The label is copied because the view may not outlive the call, while the recorded entry is
    // read after it.
    evaluations.push_back({std::string(label), std::move(script), std::move(callback)});
    return true;
  }
  bool spawn_task(std::function<void()> task) override {
    if (!runtime) return false;
    tasks.emplace_back(std::move(task));
    return true;
  }
  platform::Clock& clock() override { return manual; }
  void log_line(std::string_view line) override { lines.emplace_back(line); }

  // Destroying a jthread joins it, so verdicts delivered by the tasks are complete once this
  // returns.
  void join() { tasks.clear(); }
};

// The verdicts a completion received.
struct Verdicts {
  // Guards the list, as a verdict can be added on a task's thread while the test reads.
  std::mutex mutex;
  std::vector<int> seen;
  void add(int verdict) {
    const std::lock_guard lock(mutex);
    seen.push_back(verdict);
  }
  // Returns a copy made under the lock, so the comparison runs on a list that no longer changes.
  std::vector<int> taken() {
    const std::lock_guard lock(mutex);
    return seen;
  }
};

// The form in which a script's string answer is expected, as JSON text. This is why the same token
// as bare text is a mismatch in the cases below.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

TEST(PrivilegedChecks, TokensAreTheRequestNumbersInTheirOwnForms) {
  // The browser-return token carries the request number in decimal, up to the full 64-bit range.
  EXPECT_EQ(browser_return_token(42), "nomvel-browser-return:42");
  EXPECT_EQ(browser_return_token(UINT64_MAX), "nomvel-browser-return:18446744073709551615");
  // The presentation token carries the generation as 32 lower-case hex digits, padded with zeros:
  // 255 gives thirty zeros and "ff", and the largest 64-bit number fills just the lower sixteen
  // digits.
  EXPECT_EQ(tab_presentation_token("01ARZ3NDEKTSV4RRFFQ69G5FAV", 255),
            "nomvel-presentation-v1:01ARZ3NDEKTSV4RRFFQ69G5FAV:" + std::string(30, '0') + "ff");
  EXPECT_EQ(tab_presentation_token("t", UINT64_MAX), "nomvel-presentation-v1:t:" + std::string(16, '0') +
                                                         std::string(16, 'f'));
}

TEST(PrivilegedChecks, BrowserReturnIsTrueOnlyForTheTokenWithinFiveSeconds) {
  struct Case {
    std::string_view name;
    std::optional<ScriptResult> result;  // none: the callback is released without a result
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the token", ScriptResult(json_quoted("nomvel-browser-return:7")), true},
      {"the token as bare text", ScriptResult("nomvel-browser-return:7"), false},
      {"another request's token", ScriptResult(json_quoted("nomvel-browser-return:8")), false},
      {"the empty answer", ScriptResult(json_quoted("")), false},
      {"an evaluation error", ScriptResult(std::unexpected("script threw")), false},
      {"no result at all", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    CheckHost host;
    Verdicts verdicts;
    ASSERT_EQ(project_browser_return(host, "main", 7, ipc::ItemsState{},
                                     [&](bool applied) { verdicts.add(applied ? 1 : 0); }),
              kCheckHandedToChrome);
    ASSERT_EQ(host.evaluations.size(), 1u);
    EXPECT_EQ(host.evaluations[0].label, "main");
    // Waits until the timing task is really waiting on the clock, so the answer below reaches a
    // check that is under way.
    ASSERT_TRUE(host.manual.await_waiters(1));
    if (c.result) {
      host.evaluations[0].callback(*c.result);
      host.evaluations[0].callback(ScriptResult(json_quoted("nomvel-browser-return:7")));  // a second answer changes nothing
    } else {
      // Destroys the recorded callback uncalled, as when a page goes away. The clock does not move
      // in this test, so the release itself has to end the wait, or the join below would block.
      host.evaluations.clear();
    }
    // The verdict can come from the task's thread, so it is read only after the join. The verdict
    // list is also destroyed before the host, so no task may still be adding to it by then.
    host.join();
    EXPECT_EQ(verdicts.taken(), std::vector<int>{c.expected ? 1 : 0});
  }
}

TEST(PrivilegedChecks, BrowserReturnAnsweredLateIsFalseAndTheLateResultIgnored) {
  CheckHost host;
  Verdicts verdicts;
  ASSERT_EQ(project_browser_return(host, "main", 3, ipc::ItemsState{},
                                   [&](bool applied) { verdicts.add(applied ? 1 : 0); }),
            kCheckHandedToChrome);
  ASSERT_TRUE(host.manual.await_waiters(1));
  host.manual.advance(kBrowserReturnWait - std::chrono::milliseconds(1));
  EXPECT_TRUE(verdicts.taken().empty());
  // Reaching the limit exactly ends the wait; no further millisecond is needed for the false
  // verdict.
  host.manual.advance(std::chrono::milliseconds(1));
  host.join();
  EXPECT_EQ(verdicts.taken(), std::vector<int>{0});
  // The host still holds the callback after the check is over, so a late call has to be harmless
  // as well as without effect.
  host.evaluations[0].callback(ScriptResult(json_quoted("nomvel-browser-return:3")));
  EXPECT_EQ(verdicts.taken(), std::vector<int>{0});
}

TEST(PrivilegedChecks, BrowserReturnNotHandedDropsTheCompletionUncalled) {
  CheckHost host;
  host.admits = false;
  bool called = false;
  EXPECT_EQ(project_browser_return(host, "main", 1, ipc::ItemsState{}, [&](bool) { called = true; }), kCheckNotHanded);
  EXPECT_FALSE(called);
  // A refused evaluation leaves no timing task behind, which would otherwise wait for an answer
  // that cannot come.
  EXPECT_TRUE(host.tasks.empty());
  EXPECT_TRUE(host.lines.empty());
  // Without a runtime to time it, a handed check fails at once rather than never.
  CheckHost without_runtime;
  without_runtime.runtime = false;
  // Needs no lock, unlike the verdicts above: spawn_task refuses here, so no other thread exists.
  std::vector<bool> seen;
  EXPECT_EQ(project_browser_return(without_runtime, "main", 1, ipc::ItemsState{}, [&](bool v) { seen.push_back(v); }),
            kCheckHandedToChrome);
  // Even the right token cannot add to or replace the one false verdict.
  without_runtime.evaluations[0].callback(ScriptResult(json_quoted("nomvel-browser-return:1")));
  EXPECT_EQ(seen, std::vector<bool>{false});
}

// Builds a request whose item and projection name the same tab, so a test breaks just the part it
// is about. The id must be canonical, as the parsed value is taken unchecked. The fixed generation
// 255 is the one the expected token is built with.
app::PresentationRequest presentation(std::string_view tab_id, std::optional<std::string> url,
                                      std::string expected_url) {
  app::PresentationRequest request;
  request.item = core::ids::ItemId::parse_canonical(tab_id).value();
  request.projection.id = std::string(tab_id);
  request.projection.url = std::move(url);
  request.committed_url = std::move(expected_url);
  request.view_generation = 255;
  return request;
}

constexpr std::string_view kTab = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kOtherTab = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

TEST(PrivilegedChecks, InconsistentPresentationIsNotHandedAndTouchesNothing) {
  struct Case {
    std::string_view name;
    app::PresentationRequest request;
  };
  const std::vector<Case> cases = {
      {"no URL", presentation(kTab, std::nullopt, "https://a.example/")},
      {"another URL", presentation(kTab, "https://b.example/", "https://a.example/")},
      {"another tab's projection", [] {
         // Both URLs agree here, so the differing tab id is the sole reason for the refusal.
         auto request = presentation(kTab, "https://a.example/", "https://a.example/");
         request.projection.id = std::string(kOtherTab);
         return request;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    CheckHost host;
    bool called = false;
    EXPECT_EQ(evaluate_tab_presentation(host, "main", c.request, [&](std::uint8_t) { called = true; }),
              kCheckNotHanded);
    EXPECT_TRUE(host.evaluations.empty());
    // Distinguishes this refusal from one by the host: an inconsistent request is dropped silently
    // before any script is sent, while an evaluation that is not admitted is logged.
    EXPECT_TRUE(host.lines.empty());
    EXPECT_FALSE(called);
  }
}

TEST(PrivilegedChecks, PresentationVerdictIsTheTokenComparedOnceWithoutTimeLimit) {
  const std::string token = json_quoted(tab_presentation_token(kTab, 255));
  struct Case {
    std::string_view name;
    ScriptResult result;
    std::uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"the token", ScriptResult(token), 1},
      {"rejected", ScriptResult(json_quoted("nomvel-presentation-rejected")), 0},
      {"an error", ScriptResult(std::unexpected("gone")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    CheckHost host;
    // A plain vector is enough, because this check starts no task and the callbacks run on the
    // test's own thread.
    std::vector<std::uint8_t> seen;
    ASSERT_EQ(evaluate_tab_presentation(host, "browser-2",
                                        presentation(kTab, "https://a.example/", "https://a.example/"),
                                        [&](std::uint8_t verdict) { seen.push_back(verdict); }),
              kCheckHandedToChrome);
    ASSERT_EQ(host.evaluations.size(), 1u);
    EXPECT_EQ(host.evaluations[0].label, "browser-2");
    EXPECT_TRUE(host.tasks.empty());
    // An hour passes before the answer, yet the token still counts, as nothing times this check.
    host.manual.advance(std::chrono::hours(1));
    host.evaluations[0].callback(c.result);
    // In the rejected and error cases this is the right token arriving second, and the verdict
    // must stay 0.
    host.evaluations[0].callback(ScriptResult(token));
    EXPECT_EQ(seen, std::vector<std::uint8_t>{c.expected});
  }
}

TEST(PrivilegedChecks, RefusedPresentationEvaluationIsLoggedAndNotHanded) {
  CheckHost host;
  host.admits = false;
  bool called = false;
  EXPECT_EQ(evaluate_tab_presentation(host, "main", presentation(kTab, "https://a.example/", "https://a.example/"),
                                      [&](std::uint8_t) { called = true; }),
            kCheckNotHanded);
  EXPECT_EQ(host.lines, std::vector<std::string>{"projection: privileged presentation evaluation was not admitted"});
  EXPECT_FALSE(called);
}

// ---- The full-screen toggle

class WindowState final : public FullscreenHost {
 public:
  // Holds the state the query reports, or an error when the query itself is to fail.
  std::expected<bool, std::string> fullscreen = false;
  bool request_succeeds = true;
  std::vector<std::pair<bool, bool>> requests;  // (set full screen to, caption reason before the request)
  bool caption_reason = false;

  std::expected<bool, std::string> window_is_fullscreen(std::uint64_t window) override {
    EXPECT_EQ(window, 3u);
    return fullscreen;
  }
  bool set_window_fullscreen(std::uint64_t, bool to) override {
    // Notes the caption reason as it stands at this moment, which is how a test sees whether it
    // was set before or after the request.
    requests.emplace_back(to, caption_reason);
    // A refused request leaves the state as it was, while a granted one also replaces a query
    // error with a real state.
    if (request_succeeds) fullscreen = to;
    return request_succeeds;
  }
  void set_caption_hidden_reason(std::uint64_t, std::uint8_t reason, bool set) override {
    EXPECT_EQ(reason, kCaptionFullscreenReason);
    caption_reason = set;
  }
};

// When entering fails, the reason set beforehand has to be taken back; when leaving fails, it has
// to stay, since the window is still full screen. A failed query counts as not full screen, so the
// toggle asks to enter.
TEST(PrivilegedChecks, FullScreenToggleKeepsTheCaptionReasonToWhatTheWindowBecame) {
  struct Case {
    std::string_view name;
    std::expected<bool, std::string> before;
    bool caption_before;
    bool succeeds;
    bool requested;
    bool caption_after;
  };
  const std::vector<Case> cases = {
      {"enter succeeds", false, false, true, true, true},
      {"leave succeeds", true, true, true, false, false},
      {"enter fails", false, false, false, true, false},
      {"leave fails", true, true, false, false, true},
      {"the query fails: enter", std::unexpected("no such window"), false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    WindowState window;
    window.fullscreen = c.before;
    window.caption_reason = c.caption_before;
    window.request_succeeds = c.succeeds;
    toggle_window_fullscreen(window, 3);
    // One toggle makes one request, with no retry after a refusal; the entry is read below.
    ASSERT_EQ(window.requests.size(), 1u);
    EXPECT_EQ(window.requests[0].first, c.requested);
    // Entering hides the caption before the window grows.
    if (c.requested) EXPECT_TRUE(window.requests[0].second);
    EXPECT_EQ(window.caption_reason, c.caption_after);
  }
}

}  // namespace privileged_checks_test
