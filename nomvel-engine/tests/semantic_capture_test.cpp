/*
 * Drives view captures against a fake browser, from the reading of the view's size to the one
 * answer each request gets. A capture takes a slot in the shared admission counters, its image
 * goes to a decode body, and a timer on the UI thread polls for that body's result. The rig holds
 * the bodies back, so a test decides when decoding happens and can look at the counters and
 * replies in between. Most checks come in pairs: an answer given exactly once, and the slots given
 * back.
 */
#include "nomvel/engine/semantic_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "fake_world_view.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "ui_thread.hpp"

namespace semantic_capture_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
namespace wv2 = nomvel::platform::webview2;
namespace win32 = nomvel::platform::win32;

// A shown view of the fake browser, whose capture is its surface in one colour, with the thread's native timers on
// the fake's loop, the capture counters of its own and decode bodies held until the test runs them.
struct CaptureRig {
  // The bounds are set and the view shown before the loop runs dry, so a test starts with no setup
  // work left in the queue.
  explicit CaptureRig(wv2::RECT bounds = {0, 0, 1'280, 800}) {
    EXPECT_EQ(opened.controller->put_Bounds(bounds), wv2::S_OK);
    EXPECT_EQ(opened.controller->put_IsVisible(true), wv2::S_OK);
    opened.world.run_until_idle();
  }
  // The services point at this rig's counters and bodies, so the rig must outlive every capture
  // started with them. Returning false stands for a thread that did not start, and the body is
  // then dropped unrun.
  CaptureServices services() {
    return CaptureServices{&admission, [this](std::move_only_function<void()> body) {
                             if (refuse_threads) return false;
                             bodies.push_back(std::move(body));
                             return true;
                           }};
  }
  FrameImageReply reply() {
    return [this](std::optional<WorkFrame> frame) { replies.push_back(std::move(frame)); };
  }
  // Runs the held decode bodies, as their threads would, and lets the poller find their results.
  void decode() {
    // The bodies are moved out first, so one that queued another would not change the list being
    // walked.
    auto held = std::move(bodies);
    bodies.clear();
    for (auto& body : held) body();
    // A finished body answers nobody by itself: its result is found at the next poll, so the clock
    // has to move one interval before the loop is run.
    opened.world.advance(kFrameImagePollInterval);
    opened.world.run_until_idle();
  }
  void settle() { opened.world.run_until_idle(); }

  // The order of these members matters: the display and the windows take the loop of the world
  // above them, and the timers take the windows. They are destroyed in reverse, so the timers go
  // while the windows and the loop still exist.
  fake_world_view::FakeWorldView opened;
  win32::FakeDisplay display{opened.world.loop()};
  win32::WindowSystem windows{opened.world.loop(), display};
  NativeTimerBinding timers{windows};
  WorkFrameAdmission admission;
  bool refuse_threads = false;
  std::vector<std::move_only_function<void()>> bodies;
  // An entry without a frame is an answer of none, while an empty list means nobody has been
  // answered yet.
  std::vector<std::optional<WorkFrame>> replies;
};

// The fake's controller, but for its size: each reading takes the next of `readings` (the last one stays), so a view
// can be resized between two readings of one capture, and the readings are counted.
class ReadingsController final : public wv2::Controller {
 public:
  // The list of readings must not be empty, because the index of the last one is its size less
  // one. The wrapped controller is held by reference and must outlive this one.
  ReadingsController(wv2::Controller& real, std::vector<wv2::RECT> readings)
      : real_(real), readings_(std::move(readings)) {}
  int reads = 0;

  wv2::Result<wv2::RECT> get_Bounds() override {
    // The count goes up after its old value is used: with two readings, the first call takes index
    // 0, the second index 1, and a third stays at 1 while the count reaches 3.
    const std::size_t at = std::min<std::size_t>(reads++, readings_.size() - 1);
    return readings_[at];
  }
  wv2::Result<std::shared_ptr<wv2::WebView>> get_CoreWebView2() override { return real_.get_CoreWebView2(); }
  wv2::Result<bool> get_IsVisible() override { return real_.get_IsVisible(); }
  wv2::Hr put_IsVisible(bool visible) override { return real_.put_IsVisible(visible); }
  wv2::Hr put_Bounds(wv2::RECT bounds) override { return real_.put_Bounds(bounds); }
  wv2::Result<wv2::HWND> get_ParentWindow() override { return real_.get_ParentWindow(); }
  wv2::Hr put_ParentWindow(wv2::HWND parent) override { return real_.put_ParentWindow(parent); }
  wv2::Hr NotifyParentWindowPositionChanged() override { return real_.NotifyParentWindowPositionChanged(); }
  wv2::Hr MoveFocus(wv2::MoveFocusReason reason) override { return real_.MoveFocus(reason); }
  wv2::Result<double> get_ZoomFactor() override { return real_.get_ZoomFactor(); }
  wv2::Hr put_ZoomFactor(double factor) override { return real_.put_ZoomFactor(factor); }
  wv2::Result<wv2::EventToken> add_ZoomFactorChanged(
      wv2::EventHandler<wv2::Controller, wv2::EmptyEventArgs> handler) override {
    return real_.add_ZoomFactorChanged(std::move(handler));
  }
  wv2::Hr remove_ZoomFactorChanged(wv2::EventToken token) override { return real_.remove_ZoomFactorChanged(token); }
  wv2::Result<wv2::EventToken> add_AcceleratorKeyPressed(
      wv2::EventHandler<wv2::Controller, wv2::AcceleratorKeyPressedEventArgs> handler) override {
    return real_.add_AcceleratorKeyPressed(std::move(handler));
  }
  wv2::Hr remove_AcceleratorKeyPressed(wv2::EventToken token) override {
    return real_.remove_AcceleratorKeyPressed(token);
  }
  wv2::Hr Close() override { return real_.Close(); }
  // This pointer comes from the wrapped controller, so what is called through it bypasses the
  // readings and their count.
  wv2::Result<wv2::Controller2*> as_Controller2() override { return real_.as_Controller2(); }
  wv2::Result<wv2::Controller4*> as_Controller4() override { return real_.as_Controller4(); }

 private:
  wv2::Controller& real_;
  std::vector<wv2::RECT> readings_;
};

// The second reading guards a crop against a resize after it was planned; a whole frame has no
// crop to go stale, so one reading is enough.
TEST(SemanticCapture, TheViewsSizeIsReadTwiceForACropAndOnceForAWholeFrame) {
  const ScreenshotCrop crop{10, 10, 100, 50, 200, 100, 1};
  struct Case {
    const char* what;
    std::vector<wv2::RECT> readings;
    bool whole_frame;
    int reads;
    bool captured;
  };
  // Only the size counts between readings: 5 to 205 is still 200 wide, so the moved view is
  // captured, while one pixel more in width refuses the crop. The row with 300 in height already
  // disagrees with the crop's 200 × 100 viewport, so the second reading is not reached. The last
  // row is exactly 4,096 × 2,250 = 9,216,000 pixels, the most that is accepted.
  const Case cases[] = {
      {"a crop of a steady view", {{0, 0, 200, 100}}, false, 2, true},
      {"a view resized between the readings", {{0, 0, 200, 100}, {0, 0, 201, 100}}, false, 2, false},
      {"a view moved but not resized", {{0, 0, 200, 100}, {5, 5, 205, 105}}, false, 2, true},
      {"a crop the first reading cannot give", {{0, 0, 200, 300}}, false, 1, false},
      {"a second reading that fails", {{0, 0, 200, 100}, {0, 0, -1, 100}}, false, 2, false},
      {"a whole frame", {{0, 0, 200, 100}, {0, 0, 201, 100}}, true, 1, true},
      {"the largest whole frame", {{0, 0, 4'096, 2'250}}, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_thread::on_ui_thread([&c, &crop] {
      CaptureRig rig;
      ReadingsController controller(*rig.opened.controller, c.readings);
      if (c.whole_frame) {
        capture_work_frame(*rig.opened.web_view, controller, rig.reply(), rig.services());
      } else {
        capture_semantic_screenshot(*rig.opened.web_view, controller, crop, rig.reply(), rig.services());
      }
      // The loop has not run since the request, so these checks see what the call did before it
      // returned: an accepted capture is still pending, and a refusal has already been answered.
      EXPECT_EQ(controller.reads, c.reads);
      // A capture under way holds its slot and has not answered; a refused one answered none before capturing.
      EXPECT_EQ(rig.admission.captures.load(), c.captured ? 1U : 0U);
      if (c.captured) {
        EXPECT_TRUE(rig.replies.empty());
      } else {
        EXPECT_EQ(rig.replies, (std::vector<std::optional<WorkFrame>>{std::nullopt}));
      }
      const auto& calls = rig.opened.world.calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "CapturePreview"), c.captured ? 1 : 0);
    });
  }
}

// Follows the counters through both stages: the capture slot is taken within the call, the encoder
// slot is held while a body waits, and both are zero once the answer is out.
TEST(SemanticCapture, AWholeFrameAndACropAreDecodedOffTheUiThreadAndAnsweredOnce) {
  ui_thread::on_ui_thread([] {
    CaptureRig rig;
    capture_work_frame(*rig.opened.web_view, *rig.opened.controller, rig.reply(), rig.services());
    EXPECT_EQ(rig.admission.captures.load(), 1U);
    rig.settle();
    ASSERT_EQ(rig.bodies.size(), 1U);
    EXPECT_EQ(rig.admission.encoders.load(), 1U);
    // Polled every 16 ms while the worker has not answered.
    for (int tick = 0; tick < 3; ++tick) {
      // The body is still held, so these polls find nothing and must each arrange the next one
      // without answering.
      rig.opened.world.advance(kFrameImagePollInterval);
      rig.settle();
    }
    EXPECT_TRUE(rig.replies.empty());
    rig.decode();
    ASSERT_EQ(rig.replies.size(), 1U);
    ASSERT_TRUE(rig.replies[0]);
    // The whole frame of 1,280 × 800 comes back at half its size.
    EXPECT_EQ(rig.replies[0]->width, 640U);
    EXPECT_EQ(rig.replies[0]->height, 400U);
    EXPECT_EQ(rig.admission.captures.load(), 0U);
    EXPECT_EQ(rig.admission.encoders.load(), 0U);

    // The 400 × 100 crop has to fit 320 × 240. Its width is the tighter limit, 320 / 400 = 0.8,
    // which makes the height 80.
    const ScreenshotCrop crop{100, 100, 400, 100, 1'280, 800, 1};
    capture_semantic_screenshot(*rig.opened.web_view, *rig.opened.controller, crop, rig.reply(), rig.services());
    rig.settle();
    rig.decode();
    ASSERT_EQ(rig.replies.size(), 2U);
    ASSERT_TRUE(rig.replies[1]);
    EXPECT_EQ(rig.replies[1]->width, 320U);
    EXPECT_EQ(rig.replies[1]->height, 80U);
  });
}

// A screenshot of the whole view is the crop of its viewport as the view's size reads: its proportions kept within
// 320 × 240; a view resized while its crop is planned, or whose size cannot be read, gives none without capturing.
TEST(SemanticCapture, AViewsScreenshotIsTheCropOfItsWholeViewport) {
  struct Case {
    const char* what;
    std::vector<wv2::RECT> readings;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // The smaller ratio decides: 320 / 1,280 = 0.25 gives 320 × 200, and 240 / 2,000 = 0.12 gives 72
  // × 240. A view of 200 × 100 already fits and is not enlarged.
  const Case cases[] = {
      {"an agent view", {{0, 0, 1'280, 800}}, std::pair{320U, 200U}},
      {"a tall view", {{0, 0, 600, 2'000}}, std::pair{72U, 240U}},
      {"a view smaller than the image", {{0, 0, 200, 100}}, std::pair{200U, 100U}},
      {"a view resized after its viewport was read", {{0, 0, 1'280, 800}, {0, 0, 1'280, 1'000}}, std::nullopt},
      {"a view whose size reads as none", {{0, 0, 0, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_thread::on_ui_thread([&c] {
      // The fake's surface gets the size of the first reading, since the decoded image is made
      // from that surface. The row that reads as zero gets 200 × 100 instead, so only the reading
      // is empty, not the view behind it.
      CaptureRig rig(c.readings.front().right > 0 ? c.readings.front() : wv2::RECT{0, 0, 200, 100});
      ReadingsController controller(*rig.opened.controller, c.readings);
      capture_view_screenshot(*rig.opened.web_view, controller, rig.reply(), rig.services());
      rig.settle();
      rig.decode();
      ASSERT_EQ(rig.replies.size(), 1U);
      if (!c.size) {
        EXPECT_FALSE(rig.replies[0]);
        const auto& calls = rig.opened.world.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "CapturePreview"), 0);
        // Leaves only this case's body; the loop goes on with the next case.
        return;
      }
      ASSERT_TRUE(rig.replies[0]);
      EXPECT_EQ(std::pair(rig.replies[0]->width, rig.replies[0]->height), *c.size);
      EXPECT_EQ(rig.admission.captures.load(), 0U);
    });
  }
}

// Each row stops the capture at another stage, from the size check to the start of the decode
// thread, and the same two promises are checked after each.
TEST(SemanticCapture, EveryRefusalAnswersNoneOnceAndGivesItsSlotBack) {
  struct Case {
    const char* what;
    wv2::RECT bounds;
    std::function<void(CaptureRig&)> arrange;
    // Slots the case took itself must survive the refusal. The ninth capture starts with 8 taken
    // and must end with 8: a refused request gives back no slot that it never got.
    std::uint32_t captures_after = 0;
  };
  // 4,096 × 2,251 is 9,220,096 pixels, just over the limit, while 4,097 × 10 is far below it and
  // fails on its side alone. The two capture failures differ in when they show: one in the result
  // of the call itself, the other in its completion.
  const Case cases[] = {
      {"a view over 9,216,000 pixels", {0, 0, 4'096, 2'251}, [](CaptureRig&) {}},
      {"a side over 4,096", {0, 0, 4'097, 10}, [](CaptureRig&) {}},
      {"the ninth capture", {0, 0, 200, 100}, [](CaptureRig& r) { r.admission.captures = 8; }, 8},
      {"the third decode", {0, 0, 200, 100}, [](CaptureRig& r) { r.admission.encoders = 2; }},
      {"a capture refused at once", {0, 0, 200, 100},
       [](CaptureRig& r) { r.opened.world.fail_call("CapturePreview", 1, wv2::E_FAIL, wv2::fake::FailAt::call); }},
      {"a capture that failed", {0, 0, 200, 100},
       [](CaptureRig& r) { r.opened.world.fail_call("CapturePreview", 1, wv2::E_FAIL); }},
      {"a thread that cannot start", {0, 0, 200, 100}, [](CaptureRig& r) { r.refuse_threads = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_thread::on_ui_thread([&c] {
      CaptureRig rig(c.bounds);
      c.arrange(rig);
      // Read after the case is arranged, so the third decode expects its 2 encoders to remain and
      // the other rows expect 0.
      const std::uint32_t encoders = rig.admission.encoders.load();
      capture_work_frame(*rig.opened.web_view, *rig.opened.controller, rig.reply(), rig.services());
      rig.settle();
      // Runs even though these cases should leave no body, so that a late second answer would show
      // up in the replies.
      rig.decode();
      EXPECT_EQ(rig.replies, (std::vector<std::optional<WorkFrame>>{std::nullopt}));
      EXPECT_EQ(rig.admission.captures.load(), c.captures_after);
      EXPECT_EQ(rig.admission.encoders.load(), encoders);
    });
  }
}

TEST(SemanticCapture, APollerThatCannotWaitOrWhoseWorkerWentAnswersNone) {
  ui_thread::on_ui_thread([] {
    // A worker gone without a result.
    CaptureRig rig;
    capture_work_frame(*rig.opened.web_view, *rig.opened.controller, rig.reply(), rig.services());
    rig.settle();
    // Destroys the body without running it, as when a worker ends without a result. The next poll
    // must notice this, or the reply would wait forever.
    rig.bodies.clear();
    rig.opened.world.advance(kFrameImagePollInterval);
    rig.settle();
    EXPECT_EQ(rig.replies, (std::vector<std::optional<WorkFrame>>{std::nullopt}));
  });
  ui_thread::on_ui_thread([] {
    // No timer on this thread: the first poll that finds nothing cannot wait for the next.
    fake_world_view::FakeWorldView opened;
    WorkFrameAdmission admission;
    std::vector<std::move_only_function<void()>> bodies;
    std::vector<std::optional<WorkFrame>> replies;
    // The worker is started directly, without a capture, so the text given as image data is never
    // decoded: its body stays in the list. The answer is checked with no turn of the loop, so it
    // has to come before this call returns.
    start_image_worker("png", 10, 10, ScreenshotCrop{.mode = kWholeFrameMode},
                       [&](std::optional<WorkFrame> frame) { replies.push_back(std::move(frame)); },
                       CaptureServices{&admission, [&](std::move_only_function<void()> body) {
                                         bodies.push_back(std::move(body));
                                         return true;
                                       }});
    EXPECT_EQ(replies, (std::vector<std::optional<WorkFrame>>{std::nullopt}));
  });
  ui_thread::on_ui_thread([] {
    // A completion after the reply was taken is ignored.
    CaptureRig rig;
    auto record = std::make_shared<CaptureRecord>();
    record->reply = rig.reply();
    record->services = rig.services();
    // The record is built by hand, so the slot it gives back on completion has to be taken by hand
    // too.
    rig.admission.captures = 1;
    complete_capture(record, wv2::E_FAIL);
    // This success must neither answer again nor release the slot again, which would take the
    // count below zero.
    complete_capture(record, wv2::S_OK);
    EXPECT_EQ(rig.replies, (std::vector<std::optional<WorkFrame>>{std::nullopt}));
    EXPECT_EQ(rig.admission.captures.load(), 0U);

    // A stream written past its ceiling holds a cut image: none, though the capture itself succeeded.
    BoundedCapture capture = new_bounded_capture(8);
    std::uint32_t written = 0;
    // Nine bytes against a ceiling of eight make the write fail, and the buffer shared with the
    // record below is what carries that to the completion.
    EXPECT_EQ(capture.stream->Write("123456789", 9, &written), wv2::STG_E_MEDIUMFULL);
    auto cut = std::make_shared<CaptureRecord>();
    cut->width = 1;
    cut->height = 1;
    cut->buffer = capture.buffer;
    cut->reply = rig.reply();
    cut->services = rig.services();
    rig.admission.captures = 1;
    complete_capture(cut, wv2::S_OK);
    EXPECT_EQ(rig.replies, (std::vector<std::optional<WorkFrame>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(rig.admission.captures.load(), 0U);
    // The cut image is refused before any decode body is made.
    EXPECT_TRUE(rig.bodies.empty());
  });
}

}  // namespace semantic_capture_test
