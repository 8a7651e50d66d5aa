// The fake's share of a view's process life: the unresponsive report of a hung renderer, suspension with its
// wake-up on the next call, and the memory target.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_suspend_test {

using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
using namespace std::chrono_literals;

// Checks how the fake treats a view that is hung, hidden, suspended or closed, and what the
// interfaces reached from it answer about memory, frame ids and profile extensions. SetUp opens
// one view on window 7 and records the kind of each ProcessFailed event in failures. Visibility is
// set on the controller while suspension is asked of the view, so many tests switch the one and
// watch the other. Completions are read after the world's queue has run, and the waits for a hung
// renderer are stepped through with world.advance.
struct SuspendFixture : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::vector<ProcessFailedKind> failures;

  void SetUp() override {
    world.web().add(Route::page("https://a.test/", "<title>A</title>alpha"));
    // The ExecuteScript case of the wake-up test expects exactly this reply to the expression 0.
    world.page().answer("0", "0");
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                             [&](Hr hr, std::shared_ptr<Environment> e) {
                                                               ASSERT_EQ(hr, S_OK);
                                                               environment = std::move(e);
                                                             }),
              S_OK);
    world.run_until_idle();
    ASSERT_TRUE(environment);
    ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{7},
                                                         [&](Hr hr, std::shared_ptr<Controller> c) {
                                                           ASSERT_EQ(hr, S_OK);
                                                           controller = std::move(c);
                                                         }),
              S_OK);
    world.run_until_idle();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    (void)view->add_ProcessFailed([this](WebView&, ProcessFailedEventArgs& args) {
      failures.push_back(*args.get_ProcessFailedKind());
      return S_OK;
    });
  }

  // Unwraps the accessor's result and then the pointer in it, so it needs WebView_3 to be offered;
  // the test that withholds the interface asks the accessor directly.
  WebView_3& suspension() { return **view->as_WebView_3(); }

  // TrySuspend's answer, after the loop ran.
  std::optional<std::pair<Hr, bool>> try_suspend() {
    std::optional<std::pair<Hr, bool>> answer;
    // Fatal asserts need a function that returns void, hence EXPECT here. If the completion does
    // not come, the answer stays empty and compares unequal to any expected pair.
    EXPECT_EQ(suspension().TrySuspend([&](Hr hr, bool suspended) { answer.emplace(hr, suspended); }), S_OK);
    world.run_until_idle();
    return answer;
  }

  // Counts the trace lines with exactly this text, so it covers view 1 alone. A wake-up caused by
  // another call is counted just like an explicit Resume.
  std::size_t resumes() const {
    return static_cast<std::size_t>(std::ranges::count(world.trace(), std::string("view 1 Resume")));
  }
};

// A hung renderer is reported once its view has been on the screen, unanswered, for the whole wait.
TEST_F(SuspendFixture, AHungRendererIsReportedOnlyAfterTheWaitOnAVisibleView) {
  struct Case {
    const char* name;
    bool hidden_at_hang;
    std::chrono::milliseconds shown_after;  // when a hidden view is shown again (0: never)
    std::chrono::milliseconds recovers_after;  // 0: never
    // Like the two times above, this is measured from the hang and not from the previous step. A
    // view shown at 3'000ms and observed at 3'000ms + kUnresponsiveAfter has been visible for
    // exactly the wait.
    std::chrono::milliseconds observed;
    std::size_t reports;
  };
  // The rows come in pairs around the limit: one millisecond short of the wait gives 0 reports,
  // the full wait gives 1, and four times the wait still gives 1.
  static const Case cases[] = {
      {"visible, the whole wait", false, 0ms, 0ms, kUnresponsiveAfter, 1},
      {"visible, a moment short", false, 0ms, 0ms, kUnresponsiveAfter - 1ms, 0},
      {"visible, long after: still once", false, 0ms, 0ms, 4 * kUnresponsiveAfter, 1},
      {"visible, recovers in time", false, 0ms, kUnresponsiveAfter - 1ms, 2 * kUnresponsiveAfter, 0},
      {"hidden all along", true, 0ms, 0ms, 4 * kUnresponsiveAfter, 0},
      {"hidden, then shown: the wait starts when shown", true, 3'000ms, 0ms, 3'000ms + kUnresponsiveAfter - 1ms, 0},
      {"hidden, then shown for the whole wait", true, 3'000ms, 0ms, 3'000ms + kUnresponsiveAfter, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture and one view, so reports of the previous row have to go first.
    failures.clear();
    // Set before the hang, so that a hidden case gathers no visible time at all.
    ASSERT_EQ(controller->put_IsVisible(!c.hidden_at_hang), S_OK);
    world.hang_renderer(*view);
    world.run_until_idle();
    std::chrono::milliseconds now{0};
    // Moves the clock to a point counted from the hang. With a view shown at 3'000ms and observed
    // at 3'000ms + kUnresponsiveAfter, it advances by 3'000ms and then by kUnresponsiveAfter. A
    // point already reached advances nothing.
    const auto step_to = [&](std::chrono::milliseconds at) {
      if (at > now) world.advance(at - now);
      now = std::max(now, at);
    };
    // Showing is handled before recovery, and no row sets both, so a row that did would need its
    // shown_after to be the earlier time.
    if (c.shown_after > 0ms) {
      step_to(c.shown_after);
      ASSERT_EQ(controller->put_IsVisible(true), S_OK);
    }
    if (c.recovers_after > 0ms) {
      step_to(c.recovers_after);
      world.recover_renderer(*view);
      world.run_until_idle();
    }
    step_to(c.observed);
    EXPECT_EQ(failures.size(), c.reports);
    if (c.reports == 1) EXPECT_EQ(failures.front(), ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE);
    // Each case starts from a healthy renderer with no probe left running.
    world.recover_renderer(*view);
    world.run_until_idle();
    world.advance(2 * kUnresponsiveAfter);
    // Twice the wait has passed since the recovery, so a probe that had outlived it would have
    // added a report by now.
    EXPECT_EQ(failures.size(), c.reports);
  }
}

TEST_F(SuspendFixture, AVisibleOrAudibleViewIsNotSuspendedAndAHiddenSilentOneIs) {
  // A refusal to suspend is not an error: the completion comes with S_OK, and its bool says that
  // the view was not suspended.
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, false));
  EXPECT_EQ(suspension().get_IsSuspended(), false);

  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, true));
  EXPECT_EQ(suspension().get_IsSuspended(), true);
  EXPECT_EQ(suspension().Resume(), S_OK);
  EXPECT_EQ(suspension().get_IsSuspended(), false);
  EXPECT_EQ(resumes(), 1u);
  // Resuming a view that runs changes nothing.
  EXPECT_EQ(suspension().Resume(), S_OK);
  // The second Resume also returns S_OK but leaves no trace line, so the trace holds real wake-ups
  // only.
  EXPECT_EQ(resumes(), 1u);
  // A hidden view that plays sound keeps running, until the sound stops.
  world.set_playing_audio(*view, true);
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, false));
  EXPECT_EQ(suspension().get_IsSuspended(), false);
  world.set_playing_audio(*view, false);
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, true));
}

// Any other call on a suspended view wakes it before it is served, and it is served.
TEST_F(SuspendFixture, TheNextCallOnASuspendedViewResumesItFirst) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so each case reaches the view
    // through the fixture it is handed.
    Hr (*call)(SuspendFixture&);
  };
  static const Case cases[] = {
      {"ExecuteScript",
       [](SuspendFixture& f) {
         return f.view->ExecuteScript("0", [](Hr hr, std::string json) {
           EXPECT_EQ(hr, S_OK);
           EXPECT_EQ(json, "0");
         });
       }},
      {"Navigate", [](SuspendFixture& f) { return f.view->Navigate("https://a.test/"); }},
      {"Reload", [](SuspendFixture& f) { return f.view->Reload(); }},
      {"CallDevToolsProtocolMethod",
       [](SuspendFixture& f) {
         return f.view->CallDevToolsProtocolMethod("Page.getFrameTree", "{}", [](Hr hr, std::string) {
           EXPECT_EQ(hr, S_OK);
         });
       }},
      {"put_IsVisible", [](SuspendFixture& f) { return f.controller->put_IsVisible(true); }},
  };
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  // The trace grows over the whole test, so the expected count goes up by one per row: 1 after
  // ExecuteScript, 5 after put_IsVisible.
  std::size_t expected_resumes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has to start hidden, since a visible view answers false to TrySuspend. Doing it
    // here lets the row that shows the view stand anywhere in the table.
    ASSERT_EQ(controller->put_IsVisible(false), S_OK);
    ASSERT_EQ(try_suspend(), std::make_pair(S_OK, true));
    EXPECT_EQ(c.call(*this), S_OK);
    // Checked before the queue runs, so the wake-up has to happen within the call itself.
    EXPECT_EQ(suspension().get_IsSuspended(), false);
    EXPECT_EQ(resumes(), ++expected_resumes);
    // The completions with their own expectations run here, and a navigation started by this row
    // is worked off before the next suspension.
    world.run_until_idle();
  }
}

TEST_F(SuspendFixture, AClosedViewRefusesSuspensionAndALowMemoryTargetCollectsGarbage) {
  // This reference is used after Close as well: closing makes the object refuse calls, while view
  // keeps it alive.
  WebView_19& memory = **view->as_WebView_19();
  EXPECT_EQ(memory.get_MemoryUsageTargetLevel(), MemoryUsageTargetLevel::NORMAL);
  ASSERT_EQ(memory.put_MemoryUsageTargetLevel(MemoryUsageTargetLevel::LOW), S_OK);
  EXPECT_EQ(memory.get_MemoryUsageTargetLevel(), MemoryUsageTargetLevel::LOW);
  ASSERT_EQ(memory.put_MemoryUsageTargetLevel(MemoryUsageTargetLevel::NORMAL), S_OK);
  EXPECT_EQ(memory.get_MemoryUsageTargetLevel(), MemoryUsageTargetLevel::NORMAL);
  // An enum can hold a number that none of its names stands for, so the setter has to check the
  // value rather than trust the type.
  EXPECT_EQ(memory.put_MemoryUsageTargetLevel(static_cast<MemoryUsageTargetLevel>(2)), E_INVALIDARG);
  // Filtered by session, because this call is made by the layer itself and not by a caller through
  // the view.
  const auto collections = std::ranges::count_if(world.cdp().calls(), [](const CdpCall& call) {
    return call.session == CdpSession::layer && call.method == "HeapProfiler.collectGarbage";
  });
  // Three puts were made, LOW, NORMAL and the refused value, and only the one to LOW collects.
  EXPECT_EQ(collections, 1);

  ASSERT_EQ(controller->Close(), S_OK);
  // After Close the suspension calls and the memory setter give this one code, through the return
  // value or the error of the result.
  const Hr closed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  EXPECT_EQ(suspension().TrySuspend([](Hr, bool) {}), closed);
  EXPECT_EQ(suspension().Resume(), closed);
  EXPECT_EQ(suspension().get_IsSuspended().error(), closed);
  EXPECT_EQ(memory.put_MemoryUsageTargetLevel(MemoryUsageTargetLevel::LOW), closed);
}

TEST_F(SuspendFixture, AHiddenViewIsNotCapturedAndASuspendedOneWakesForACapture) {
  // Takes every byte and keeps none. It reports the full count as written, so a caller that checks
  // for short writes sees none; written may be null.
  struct Sink final : CaptureStream {
    Hr Write(const void*, std::uint32_t count, std::uint32_t* written) override {
      if (written != nullptr) *written = count;
      return S_OK;
    }
  };
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  ASSERT_EQ(try_suspend(), std::make_pair(S_OK, true));
  // The refusal is in the return value, so the completion must not run as well; it fails the test
  // if it does.
  EXPECT_EQ(view->CapturePreview(CapturePreviewImageFormat::PNG, std::make_shared<Sink>(),
                                 [](Hr) { ADD_FAILURE() << "a refused capture completed"; }),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // A refused capture is an exception to the rule that the next call wakes a view: it leaves the
  // suspension in place.
  EXPECT_EQ(suspension().get_IsSuspended(), true);
  // Shown again it wakes, and is captured.
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  std::optional<Hr> captured;
  ASSERT_EQ(view->CapturePreview(CapturePreviewImageFormat::PNG, std::make_shared<Sink>(),
                                 [&](Hr hr) { captured = hr; }),
            S_OK);
  world.run_until_idle();
  // An empty optional differs from S_OK, so a capture that never completes fails here too.
  EXPECT_EQ(captured, S_OK);
  EXPECT_EQ(suspension().get_IsSuspended(), false);
}

// The main frame's id: not 0, another for another view, the same after a navigation; gone with the view.
TEST_F(SuspendFixture, EachViewsMainFrameHasAnIdOfItsOwnForItsLife) {
  std::shared_ptr<Controller> other;
  // A second view in the same environment but on another window, to have an id to compare with.
  ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{8},
                                                       [&](Hr, std::shared_ptr<Controller> c) { other = std::move(c); }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(other);
  const auto first_id = *(*view->as_WebView_20())->get_FrameId();
  const auto other_id = *(*(*other->get_CoreWebView2())->as_WebView_20())->get_FrameId();
  EXPECT_NE(first_id, 0u);
  EXPECT_NE(other_id, 0u);
  EXPECT_NE(first_id, other_id);
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  world.run_until_idle();
  // The id belongs to the frame and not to its document, so loading a page again must not change
  // it.
  EXPECT_EQ((*view->as_WebView_20())->get_FrameId(), first_id);
  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_EQ((*view->as_WebView_20())->get_FrameId().error(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

TEST_F(SuspendFixture, AWithheldGroupAnswersNoInterface) {
  world.withhold(Interface::WebView_3);
  world.withhold(Interface::WebView_19);
  world.withhold(Interface::Profile7);
  EXPECT_EQ(view->as_WebView_3().error(), E_NOINTERFACE);
  EXPECT_EQ(view->as_WebView_19().error(), E_NOINTERFACE);
  // WebView_13 is still offered, so the profile can be reached; only its Profile7 group is
  // missing.
  EXPECT_EQ((*(*view->as_WebView_13())->get_Profile())->as_Profile7().error(), E_NOINTERFACE);
}

// A profile's extensions: a folder added twice is one extension with one id; switched off it stays listed; removed
// it is gone, and a second removal is refused.
TEST_F(SuspendFixture, AProfilesExtensionsAreAddedSwitchedAndRemoved) {
  Profile7& profile = **(*(*view->as_WebView_13())->get_Profile())->as_Profile7();
  std::vector<std::shared_ptr<BrowserExtension>> added;
  // The second path differs from the first by its trailing slash only and has to count as the same
  // folder.
  for (const char* folder : {"/tmp/ext/reader", "/tmp/ext/reader/", "/tmp/ext/writer"}) {
    ASSERT_EQ(profile.AddBrowserExtension(folder,
                                          [&](Hr hr, std::shared_ptr<BrowserExtension> extension) {
                                            EXPECT_EQ(hr, S_OK);
                                            // Filled in the order of the calls: indexes 0 and 1
                                            // stand for the reader folder, index 2 for the writer
                                            // folder.
                                            added.push_back(std::move(extension));
                                          }),
              S_OK);
  }
  // An empty folder is refused by the call itself, which is why added has 3 entries below and not
  // 4.
  EXPECT_EQ(profile.AddBrowserExtension("", [](Hr, std::shared_ptr<BrowserExtension>) {}), E_INVALIDARG);
  world.run_until_idle();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(*added[0]->get_Name(), "reader");
  EXPECT_EQ(added[0]->get_Id()->size(), 32u);
  EXPECT_NE(*added[0]->get_Id(), *added[2]->get_Id());
  // Asks for the list anew and runs the queue, so each use shows the present state. A disabled
  // extension gets " off" after its name, which lets one comparison cover order, name and state.
  const auto listed = [&] {
    std::vector<std::string> names;
    EXPECT_EQ(profile.GetBrowserExtensions([&](Hr hr, std::vector<std::shared_ptr<BrowserExtension>> all) {
      EXPECT_EQ(hr, S_OK);
      for (auto& extension : all) names.push_back(*extension->get_Name() + (*extension->get_IsEnabled() ? "" : " off"));
    }),
              S_OK);
    world.run_until_idle();
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"reader", "writer"}));

  // Shared by the Enable call and both Remove calls, so the position in the list tells which call
  // was answered.
  std::vector<Hr> answers;
  const auto answer = [&](Hr hr) { answers.push_back(hr); };
  ASSERT_EQ(added[0]->Enable(false, answer), S_OK);
  world.run_until_idle();
  EXPECT_EQ(listed(), (std::vector<std::string>{"reader off", "writer"}));
  ASSERT_EQ(added[2]->Remove(answer), S_OK);
  // The call is accepted although the first removal is already under way; the refusal arrives only
  // in its completion, as the third entry of answers.
  ASSERT_EQ(added[2]->Remove(answer), S_OK);
  world.run_until_idle();
  EXPECT_EQ(answers, (std::vector<Hr>{S_OK, S_OK, E_INVALIDARG}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"reader off"}));
}

}  // namespace fake_suspend_test
