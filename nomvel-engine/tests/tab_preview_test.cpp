// Tab preview capture on the UI thread against the web-view fake: the checks of the view and its committed document,
// the capture bounds, the visibility, and the request's single answer on every way out.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace tab_preview_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

constexpr ViewKey kView{3, 4};
constexpr const char* kUrl = "https://a.test/page";

// What the completion received: the result, and the capture with its pending request.
struct Completed {
  wv2::Hr hr;
  TabPreviewCapture capture;
};

// One visible view of 800 by 600 with a document committed at kUrl, so a capture goes through
// unless a test changes something. `answers` grows when a request is answered and `completed` when
// a started capture comes back; the two together tell a refusal from a capture.
struct PreviewRig {
  fake::FakeWorld world;
  EngineHost host{PreparedHostInputs{}};
  std::shared_ptr<wv2::Environment> environment;
  TabPreviewSlot slot;
  std::vector<std::optional<TabPreview>> answers;
  std::vector<Completed> completed;
  // Only records the capture and leaves its pending answer uncalled, so an entry in `answers`
  // comes from a refusal unless a test calls the answer itself. The lambda holds the rig's
  // address, so the rig must not be moved.
  TabPreviewCompletion completion = [this](wv2::Hr hr, TabPreviewCapture capture) {
    completed.push_back({hr, std::move(capture)});
  };

  PreviewRig() {
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
    // The environment arrives through a callback, and so does the controller below. Each has to be
    // delivered before the next step uses it.
    world.run_until_idle();
    std::shared_ptr<wv2::Controller> controller;
    (void)environment->CreateCoreWebView2Controller(
        wv2::HWND{7}, [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); });
    world.run_until_idle();
    EXPECT_TRUE(controller);
    // The entry shares the controller with the local pointer, so the bounds and visibility set
    // below are the ones a capture of this view finds.
    HostViewEntry entry{new_view_cell(), controller, *controller->get_CoreWebView2()};
    host.views().emplace(kView, std::move(entry));
    EXPECT_EQ(controller->put_Bounds({0, 0, 800, 600}), wv2::S_OK);
    EXPECT_EQ(controller->put_IsVisible(true), wv2::S_OK);
    commit(kUrl);
  }

  HostViewEntry& view() { return host.views().at(kView); }

  // The view's document as the navigation observer leaves it at commit.
  std::uint64_t commit(const std::string& url) {
    const auto epoch = begin_navigation_epoch(*view().cell, url, std::nullopt);
    EXPECT_TRUE(epoch);
    view().cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return epoch.value_or(0);
  }

  // Fills the slot directly, without a main loop task. The result of put must be empty, which
  // means that no earlier request was still waiting.
  void request(std::string expected_url, ViewKey key = kView) {
    EXPECT_FALSE(slot.put({key, std::move(expected_url), [this](std::optional<TabPreview> preview) {
                             answers.push_back(std::move(preview));
                           }}));
  }

  // capture_tab_preview only starts a capture; its completion is delivered while the fake world
  // runs until idle.
  void capture() {
    capture_tab_preview(host, slot, completion);
    world.run_until_idle();
  }
};

TEST(TabPreviewCapture, CapturesTheCommittedDocumentAsJpegIntoTheBoundedStream) {
  PreviewRig rig;
  // Commits the same address again to get hold of the epoch, which the constructor discards. The
  // capture has to carry this epoch as well as the URL.
  const std::uint64_t epoch = rig.commit(kUrl);
  rig.request(kUrl);
  rig.capture();
  EXPECT_TRUE(rig.answers.empty()) << "the completion answers, later";
  ASSERT_EQ(rig.completed.size(), 1u);
  Completed& done = rig.completed[0];
  EXPECT_EQ(done.hr, wv2::S_OK);
  EXPECT_EQ(done.capture.width, 800u);
  EXPECT_EQ(done.capture.height, 600u);
  EXPECT_EQ(done.capture.pending.committed_url, kUrl);
  EXPECT_EQ(done.capture.pending.epoch, epoch);
  EXPECT_EQ(done.capture.pending.cell, rig.view().cell);
  ASSERT_TRUE(done.capture.buffer);
  // The ceiling is 16 MiB, 16 * 1024 * 1024 bytes.
  EXPECT_EQ(done.capture.buffer->ceiling, 16'777'216u);
  EXPECT_EQ(done.capture.buffer->state, CaptureStreamState::Healthy);
  EXPECT_TRUE(done.capture.buffer->bytes.try_borrow()->data.starts_with("\xff\xd8\xff")) << "JPEG asked for";
  ASSERT_TRUE(done.capture.pending.answer);
  // The answer handed over with the capture is still the request's own, so calling it here adds
  // the one entry to `answers`.
  done.capture.pending.answer(std::nullopt);
  EXPECT_EQ(rig.answers.size(), 1u);
  // The slot was emptied: another capture finds nothing to do.
  rig.capture();
  EXPECT_EQ(rig.completed.size(), 1u);
  EXPECT_EQ(rig.answers.size(), 1u);
}

TEST(TabPreviewCapture, BoundsOutsideTheCaptureLimitsAnswerNone) {
  struct Case {
    wv2::RECT bounds;
    bool captured;
  };
  // No side may be longer than 4,096, and 9,216,000 pixels pass where 4,096 by 2,251, or
  // 9,220,096, do not. 4,097 by 1 is refused for its side although it has few pixels. A zero width
  // and a right edge before the left one (4 - 5 = -1) are refused too. In the last row the width
  // is 4,294,967,295, which does not fit a signed 32-bit integer, so a plain 32-bit subtraction
  // would overflow.
  static constexpr Case kCases[] = {
      {{0, 0, 4'096, 2'250}, true},    // 9,216,000 pixels
      {{0, 0, 4'096, 2'251}, false},   // one row more
      {{10, 20, 4'106, 2'270}, true},  // the size, not the corner, counts
      {{0, 0, 4'097, 1}, false},
      {{0, 0, 1, 4'097}, false},
      {{0, 0, 1, 1}, true},
      {{0, 0, 0, 10}, false},
      {{5, 0, 4, 10}, false},
      {{-2'147'483'647 - 1, 0, 2'147'483'647, 10}, false},
  };
  for (const Case& c : kCases) {
    PreviewRig rig;
    ASSERT_EQ(rig.view().controller->put_Bounds(c.bounds), wv2::S_OK);
    rig.request(kUrl);
    rig.capture();
    // A row lands in one list or the other. A captured one leaves `answers` empty because its
    // answer went into `completed` with the capture.
    EXPECT_EQ(rig.completed.size(), c.captured ? 1u : 0u) << c.bounds.right << "x" << c.bounds.bottom;
    EXPECT_EQ(rig.answers.size(), c.captured ? 0u : 1u) << c.bounds.right << "x" << c.bounds.bottom;
    if (!rig.answers.empty()) EXPECT_FALSE(rig.answers[0]);
  }
}

// Each refusal answers the request with none exactly once and starts no capture.
TEST(TabPreviewCapture, EveryRefusalAnswersNoneOnce) {
  struct Case {
    const char* what;
    void (*arrange)(PreviewRig&);
    std::string expected_url;
  };
  // The URL has to match as a whole: the first one has the length of kUrl and another last letter,
  // the second has kUrl as its beginning. In the last case the call itself fails, so no completion
  // will come and the request has to be answered on the spot.
  const Case cases[] = {
      {"an expected URL one byte off", [](PreviewRig&) {}, "https://a.test/pagf"},
      {"an expected URL one byte longer", [](PreviewRig&) {}, "https://a.test/page/"},
      {"navigated since the request", [](PreviewRig& rig) { rig.commit("https://a.test/next"); }, kUrl},
      {"a navigation not committed yet",
       [](PreviewRig& rig) { (void)begin_navigation_epoch(*rig.view().cell, "https://a.test/next", std::nullopt); },
       kUrl},
      {"a retired view", [](PreviewRig& rig) { retire_view_cell(*rig.view().cell); }, kUrl},
      {"kept out of inspection", [](PreviewRig& rig) { rig.host.inspection_excluded_views().insert(kView); }, kUrl},
      {"missing from the table", [](PreviewRig& rig) { rig.host.views().erase(kView); }, kUrl},
      {"hidden", [](PreviewRig& rig) { (void)rig.view().controller->put_IsVisible(false); }, kUrl},
      {"a closed controller, its bounds unreadable", [](PreviewRig& rig) { (void)rig.view().controller->Close(); },
       kUrl},
      {"the capture call refused",
       [](PreviewRig& rig) { rig.world.fail_call("CapturePreview", 1, wv2::E_FAIL, fake::FailAt::call); }, kUrl},
  };
  for (const Case& c : cases) {
    PreviewRig rig;
    // Runs before the request is put in the slot, so in the navigation case the request names kUrl
    // while the document is already another one. Nothing after this may call rig.view(): one case
    // has erased the entry, and at() would throw.
    c.arrange(rig);
    rig.request(c.expected_url);
    rig.capture();
    EXPECT_TRUE(rig.completed.empty()) << c.what;
    ASSERT_EQ(rig.answers.size(), 1u) << c.what;
    EXPECT_FALSE(rig.answers[0]) << c.what;
  }
}

// The hidden view's request makes no CapturePreview call: the first call the fake sees is the visible one's.
TEST(TabPreviewCapture, AHiddenViewStartsNoCapture) {
  PreviewRig rig;
  // The failure is tied to the first CapturePreview call and arrives through its completion. Had
  // the hidden request made a call, it would have taken this E_ABORT and the visible one would not
  // see it.
  rig.world.fail_call("CapturePreview", 1, wv2::E_ABORT, fake::FailAt::completion);
  ASSERT_EQ(rig.view().controller->put_IsVisible(false), wv2::S_OK);
  rig.request(kUrl);
  rig.capture();
  ASSERT_EQ(rig.view().controller->put_IsVisible(true), wv2::S_OK);
  rig.request(kUrl);
  rig.capture();
  ASSERT_EQ(rig.completed.size(), 1u);
  EXPECT_EQ(rig.completed[0].hr, wv2::E_ABORT);
  // This is the none given to the hidden request; the visible one's answer is still waiting in
  // `completed`.
  EXPECT_EQ(rig.answers.size(), 1u);
}

TEST(TabPreviewRequestTest, ARefusedMainLoopTaskTakesTheRequestBackAndAnswersNone) {
  auto slot = std::make_shared<TabPreviewSlot>();
  std::vector<std::optional<TabPreview>> answers;
  const auto answer = [&answers](std::optional<TabPreview> preview) { answers.push_back(std::move(preview)); };
  bool ran = false;
  // Drops the task without running it and reports that it was not accepted.
  MainLoopPost refuse = [](std::move_only_function<void()>) { return false; };
  // The refused task will never come to empty the slot, so the request must be taken out and
  // answered at once or its caller would wait for good.
  request_tab_preview(slot, {kView, kUrl, answer}, refuse, [&ran] { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);
  EXPECT_FALSE(take_tab_preview_request(*slot)) << "the slot is empty again";

  // Accepted: the request waits in the slot for the task; a newer request displaces it, which answers none.
  std::vector<std::move_only_function<void()>> posted;
  MainLoopPost accept = [&posted](std::move_only_function<void()> task) {
    posted.push_back(std::move(task));
    return true;
  };
  // Accepted tasks are kept in `posted` and not run, so the request stays in the slot. The single
  // entry in `answers` is still the none from the refusal above.
  request_tab_preview(slot, {kView, "https://a.test/1", answer}, accept, [] {});
  EXPECT_EQ(answers.size(), 1u);
  request_tab_preview(slot, {kView, "https://a.test/2", answer}, accept, [] {});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1]);
  // Both requests posted a task, but the slot holds one request at a time, and that is the newer
  // one.
  EXPECT_EQ(posted.size(), 2u);
  const auto waiting = take_tab_preview_request(*slot);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->expected_url, "https://a.test/2");
}

}  // namespace tab_preview_test
