// The background image and style workers on real threads: the "tab-preview" encoder over JPEGs made here, the
// Work-frame encoder with its channel and admission counters, and the "blocker-styles" loop.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/style_jobs.hpp"
#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/engine/work_frame.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/fakes.hpp"

namespace image_workers_test {

using namespace nomvel::engine;
namespace base = nomvel::base;
namespace image = nomvel::image;
using nomvel::platform::Clock;

// The latest possible time means no deadline. A failed ASSERT returns from this helper only, so
// the calling test would carry on after it.
void join(base::Thread& thread) { ASSERT_TRUE(thread.join_until(Clock::time_point::max()).has_value()); }

// A grey JPEG of the size, as the browser's capture would be.
std::string jpeg(std::uint32_t width, std::uint32_t height) {
  // Width is widened before the multiplication, so the byte count is not computed in 32 bits.
  // Three bytes make a pixel.
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  // The first byte of a pixel is 40 and the other two are 160, so the whole picture has one
  // colour.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 40 : 160);
  return image::encode_jpeg_rgb(rgb, width, height, 60).value();
}

// The size is passed separately from the bytes, so a case can claim a size that the picture does
// not have. There is no result slot because these jobs are given straight to make_tab_preview,
// which returns the preview.
PreviewImageJob job_of(std::string bytes, std::uint32_t width, std::uint32_t height) {
  return PreviewImageJob{std::move(bytes), width, height, nullptr, encode_preview_jpeg};
}

TEST(TabPreviewEncoder, RefusesCapturesOutsideTheLimitsAndAcceptsTheLargestWithin) {
  const std::string small = jpeg(8, 8);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t width;
    std::uint32_t height;
    bool preview;
  };
  // A capture is refused for its claimed size, its byte count or its content. 4,000 by 3,000 is
  // within 4,096 on each side but its 12,000,000 pixels are too many, while 9,216,000 pass. A
  // claim that is off by one pixel from the decoded size is refused in both directions. Zero bytes
  // after the picture count towards the 16 MiB but don't disturb the decoding, so the exact limit
  // passes and one byte more does not.
  const Case cases[] = {
      {"wider than 4096", jpeg(5'000, 10), 5'000, 10, false},
      {"12,000,000 pixels", jpeg(4'000, 3'000), 4'000, 3'000, false},
      {"9,216,000 pixels", jpeg(3'840, 2'400), 3'840, 2'400, true},
      {"no height", small, 8, 0, false},
      {"claimed larger than decoded", small, 8, 9, false},
      {"claimed smaller than decoded", small, 7, 8, false},
      {"not an image", std::string(64, 'n'), 8, 8, false},
      {"16 MiB with trailing bytes", small + std::string(kTabPreviewCaptureMaxBytes - small.size(), '\0'), 8, 8,
       true},
      {"one byte over 16 MiB", small + std::string(kTabPreviewCaptureMaxBytes + 1 - small.size(), '\0'), 8, 8,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_tab_preview(job_of(c.bytes, c.width, c.height)).has_value(), c.preview) << c.what;
  }
}

TEST(TabPreviewEncoder, ThePreviewIsAQuality80JpegWithin480By480) {
  std::vector<int> qualities;
  PreviewImageJob job = job_of(jpeg(1'000, 625), 1'000, 625);
  // Wraps the real encoder, so the quality that was asked for can be checked while the output
  // stays a real JPEG.
  job.encoder = [&](std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, int quality) {
    qualities.push_back(quality);
    return encode_preview_jpeg(rgb, width, height, quality);
  };
  const auto preview = make_tab_preview(job);
  ASSERT_TRUE(preview);
  EXPECT_EQ(qualities, std::vector<int>{80});
  // The scale is the smaller of 480/1,000 and 480/625, that is 0.48, and 625 times 0.48 is 300.
  EXPECT_EQ(preview->width, 480u);
  EXPECT_EQ(preview->height, 300u);
  EXPECT_EQ(image::sniff_image(preview->jpeg), image::Sniffed::Jpeg);
  const auto decoded = image::decode_image_rgba(image::ImageFormat::Jpeg, preview->jpeg, {});
  ASSERT_TRUE(decoded);
  EXPECT_EQ((image::ImageSize{decoded->width, decoded->height}), (image::ImageSize{480, 300}));
  // The ratio is the smaller of the two, and each side is rounded.
  struct Size {
    std::uint32_t width, height;
    PreviewSize preview;
  };
  // Small pictures are enlarged as well: 100 by 50 grows by 4.8 to 480 by 240. For 1,001 by 999
  // the second side is about 479.04 and becomes 479. For 4,096 by 1 it would round to 0, so a side
  // is held at 1 at least.
  static constexpr Size kSizes[] = {{3'840, 2'400, {480, 300}}, {2'400, 3'840, {300, 480}}, {1'000, 1'000, {480, 480}},
                                    {4'096, 1, {480, 1}},       {1'001, 999, {480, 479}},   {100, 50, {480, 240}},
                                    {3, 2, {480, 320}},         {1'920, 1'081, {480, 270}}};
  for (const Size& s : kSizes) EXPECT_EQ(tab_preview_size(s.width, s.height), s.preview) << s.width << "x" << s.height;
}

// The encoder gives a JPEG of exactly the size asked: the last byte over the ceiling is refused.
TEST(TabPreviewEncoder, APreviewOverEightyKilobytesIsDropped) {
  // 81,920 is 80 times 1,024 and is the last size accepted.
  for (const std::size_t size : {std::size_t{81'920}, std::size_t{81'921}}) {
    // The capture has to be a real JPEG, because it is decoded before the encoder is called. The
    // encoder's own output can be filler, since only its length decides here.
    PreviewImageJob job = job_of(jpeg(64, 48), 64, 48);
    job.encoder = [size](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, int) {
      return std::optional<std::string>(std::string(size, 'j'));
    };
    const auto preview = make_tab_preview(job);
    EXPECT_EQ(preview.has_value(), size == 81'920) << size;
    if (preview) EXPECT_EQ(preview->jpeg.size(), size);
  }
}

// The encoder thread answers the waiting completion on "tab-preview"; with none waiting the preview is dropped.
TEST(TabPreviewEncoder, TheThreadAnswersTheWaitingCompletionOnce) {
  auto result = std::make_shared<PreviewResultSlot>();
  std::string thread_name;
  int niceness = 0;
  std::vector<std::optional<TabPreview>> answers;
  // Runs on the encoder thread. The variables it writes are read after the join, so they need no
  // lock.
  result->waiting.emplace([&](std::optional<TabPreview> preview) {
    thread_name = base::current_thread_name();
    // On Linux a thread id given to getpriority returns the nice value of that one thread, not of
    // the whole test process.
    niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    answers.push_back(std::move(preview));
  });
  PreviewImageJob job = job_of(jpeg(200, 100), 200, 100);
  job.result = result;
  auto thread = start_tab_preview_encoder(std::move(job));
  ASSERT_TRUE(thread);
  join(*thread);
  EXPECT_EQ(thread_name, "tab-preview");
  EXPECT_GE(niceness, 10) << "the encoder yields to the interface";
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->width, 480u);
  EXPECT_EQ(answers[0]->height, 240u);
  // The completion was taken out of the slot before it was answered, which is what keeps it from
  // being called twice.
  EXPECT_FALSE(result->waiting.has_value());

  // A refused capture answers none.
  result->waiting.emplace([&](std::optional<TabPreview> preview) { answers.push_back(std::move(preview)); });
  PreviewImageJob refused = job_of(std::string(10, 'x'), 4, 4);
  refused.result = result;
  thread = start_tab_preview_encoder(std::move(refused));
  ASSERT_TRUE(thread);
  join(*thread);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1]);

  // Nothing waits: the preview is made and dropped, and a completion installed later is never called.
  PreviewImageJob unwanted = job_of(jpeg(20, 10), 20, 10);
  unwanted.result = result;
  thread = start_tab_preview_encoder(std::move(unwanted));
  ASSERT_TRUE(thread);
  join(*thread);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_FALSE(result->waiting.has_value());
}

// ---- the Work-frame encoder ----

std::string frame_png(std::uint32_t width, std::uint32_t height) {
  // Four bytes a pixel, all set to 200, the alpha byte included.
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 200);
  return image::encode_png_rgba(rgba, width, height).value();
}

TEST(WorkFrameEncoder, SendsItsResultAndLowersBothCountersOnce) {
  struct Case {
    const char* what;
    std::string png;
    std::uint32_t side;
    bool keep_receiver;
    bool frame;
  };
  // The counters must go down on each of these ways out: a sent frame, a sent failure, and a frame
  // whose receiver has gone. A capture that missed this step would keep its place in the admission
  // for good.
  const Case cases[] = {
      {"a frame", frame_png(1'280, 1'280), 1'280, true, true},
      {"a failure", std::string(40, 'x'), 8, true, false},
      {"nobody waits any longer", frame_png(64, 64), 64, false, true},
  };
  for (const Case& c : cases) {
    nomvel::platform::ManualClock clock;
    auto [sender, receiver] = base::make_channel<WorkFrameResult>(1, clock);
    // Held in an optional so that the receiving end can be dropped before the job starts, which
    // makes the send fail.
    std::optional<base::Receiver<WorkFrameResult>> kept(std::move(receiver));
    if (!c.keep_receiver) kept.reset();
    WorkFrameAdmission admission;
    // The two counters start at different values above zero. One step down gives 2 and 1, so a
    // missed or doubled step, or one taken on the wrong counter, shows.
    admission.captures = 3;
    admission.encoders = 2;
    // The job carries a plain pointer to the counters, so the thread has to be joined before this
    // turn of the loop ends.
    FrameImageJob job{c.png, c.side, c.side, {true}, std::move(sender), &admission};
    // The lambda is mutable so that the job, with its sender, can be moved on into the encoder.
    // The sender then goes away with the job, which the Closed check below relies on.
    auto thread =
        base::Thread::start("", [job = std::move(job)]() mutable { encode_work_frame_image(std::move(job)); });
    ASSERT_TRUE(thread) << c.what;
    join(*thread);
    EXPECT_EQ(admission.captures.load(), 2u) << c.what;
    EXPECT_EQ(admission.encoders.load(), 1u) << c.what;
    if (!kept) continue;
    auto result = kept->try_recv();
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->has_value(), c.frame) << c.what;
    // A frame of 1,280 by 1,280 comes out at half the side, 640 by 640.
    if (*result) EXPECT_EQ((image::ImageSize{(*result)->width, (*result)->height}), (image::ImageSize{640, 640}));
    EXPECT_EQ(kept->try_recv().error(), base::ChannelError::Closed) << "one result, and the sender is gone";
  }
}

// ---- the style loop ----

struct StyleRig {
  // Declared before the channel, which is made with it: members are initialised in the order of
  // their declaration.
  nomvel::platform::ManualClock clock;
  base::ChannelEnds<StyleJob> channel = base::make_channel<StyleJob>(8, clock);
  std::shared_ptr<std::atomic<std::uint8_t>> stop = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::mutex mutex;
  std::vector<std::string> results;
  // The sink holds a pointer to this rig and is called on the loop's thread. The rig must stay
  // where it is and outlive that thread, so each test joins before it returns.
  std::shared_ptr<StyleResultSink> sink = std::make_shared<StyleResultSink>([this](std::string styles) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(styles));
  });

  std::expected<base::Thread, base::ThreadStartError> start() {
    // Moves the receiver out of the rig, so a rig can start its loop once. The flag and the sink
    // stay shared with the test.
    return start_style_job_loop(StyleJobLoop{std::move(channel.receiver), stop, sink});
  }
};

TEST(StyleJobLoopTest, RunsEachJobInTurnAndStopsWhenTheChannelIsClosedAndEmpty) {
  StyleRig rig;
  std::string thread_name;
  ASSERT_TRUE(rig.channel.sender.try_send([&]() -> std::optional<std::string> {
    thread_name = base::current_thread_name();
    return "a {}";
  }));
  // A job without styles sends nothing to the sink and does not end the loop, as the "b {}" after
  // it shows.
  ASSERT_TRUE(rig.channel.sender.try_send([]() -> std::optional<std::string> { return std::nullopt; }));
  ASSERT_TRUE(rig.channel.sender.try_send([]() -> std::optional<std::string> { return "b {}"; }));
  auto thread = rig.start();
  ASSERT_TRUE(thread);
  // Closing with jobs still queued: the loop drains them before it stops.
  { auto closing = std::move(rig.channel.sender); }
  join(*thread);
  EXPECT_EQ(thread_name, "blocker-styles");
  EXPECT_EQ(rig.results, (std::vector<std::string>{"a {}", "b {}"}));
  EXPECT_EQ(rig.sink.use_count(), 1) << "the loop released its sink";
}

TEST(StyleJobLoopTest, TheStopFlagDropsTheNextJobUnrun) {
  StyleRig rig;
  bool later_ran = false;
  // The first job sets the flag, as the owner's stop does while a job runs; the one after it is dropped unrun.
  ASSERT_TRUE(rig.channel.sender.try_send([&rig]() -> std::optional<std::string> {
    // The job that sets the flag still delivers its own result. The flag is looked at before the
    // next job is run.
    rig.stop->store(1);
    return "first";
  }));
  // Serves only to show the lifetime of the queued job. Once the test gives up its own reference,
  // the job's capture is the last one, and the weak pointer expires when the job is destroyed.
  auto dropped = std::make_shared<int>(0);
  ASSERT_TRUE(rig.channel.sender.try_send([&later_ran, dropped]() -> std::optional<std::string> {
    later_ran = true;
    return "later";
  }));
  std::weak_ptr<int> job_state = dropped;
  dropped.reset();
  auto thread = rig.start();
  ASSERT_TRUE(thread);
  // The sender stays open: the loop stops on the flag, not on the channel.
  join(*thread);
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(job_state.expired()) << "the dropped job was freed";
  EXPECT_EQ(rig.results, std::vector<std::string>{"first"});
  EXPECT_TRUE(rig.channel.sender.is_closed()) << "the loop released its end";
}

}  // namespace image_workers_test

namespace image_workers_test {

// The capture's completion: a healthy capture reaches the encoder thread, every other way out answers none at once,
// and the answer is called exactly once on each path.
TEST(TabPreviewCaptured, EachWayOutAnswersOnceAndOnlyAHealthyCaptureIsEncoded) {
  // The last case starts the encoder although the JPEG is too large: the size is refused on the
  // encoder thread, not by the completion. A failed result or an unhealthy stream is settled
  // earlier, without asking for a thread.
  struct Case {
    const char* name;
    nomvel::platform::webview2::Hr hr;
    CaptureStreamState state;
    std::string bytes;
    bool thread_starts;
    bool starts_encoder;  // the start was asked for
    bool preview;         // the answer holds a preview
  } const cases[] = {
      {"a healthy capture", nomvel::platform::webview2::S_OK, CaptureStreamState::Healthy, jpeg(200, 100), true, true,
       true},
      {"a failed capture", nomvel::platform::webview2::E_FAIL, CaptureStreamState::Healthy, jpeg(200, 100), true,
       false, false},
      {"a full stream", nomvel::platform::webview2::S_OK, CaptureStreamState::Full, jpeg(200, 100), true, false,
       false},
      {"a failed stream", nomvel::platform::webview2::S_OK, CaptureStreamState::Failed, jpeg(200, 100), true, false,
       false},
      {"the thread cannot start", nomvel::platform::webview2::S_OK, CaptureStreamState::Healthy, jpeg(200, 100),
       false, true, false},
      {"a JPEG over 16 MiB", nomvel::platform::webview2::S_OK, CaptureStreamState::Healthy,
       std::string(kTabPreviewCaptureMaxBytes + 1, 'j'), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps a second reference, so it can look into the buffer after the capture has been
    // moved away.
    auto buffer = std::make_shared<CaptureStreamBuffer>(kCaptureStreamCeiling);
    buffer->bytes.try_borrow_mut()->data = c.bytes;
    buffer->state = c.state;
    auto [sender, receiver] = base::make_reply<std::optional<TabPreview>>();
    // Atomic because the answer may be given on the encoder thread while the test thread goes on.
    std::atomic<int> calls{0};
    TabPreviewCapture capture;
    capture.width = 200;
    capture.height = 100;
    capture.buffer = buffer;
    // Keeping the sender in a shared pointer lets the lambda be copied even if the sender itself
    // can only be moved.
    capture.pending.answer = [&calls, sender = std::make_shared<decltype(sender)>(std::move(sender))](
                                 std::optional<TabPreview> preview) mutable {
      ++calls;
      sender->send(std::move(preview));
    };
    int starts = 0;
    const PreviewEncoderStart start =
        [&](PreviewImageJob job) -> std::expected<base::Thread, base::ThreadStartError> {
      ++starts;
      EXPECT_EQ(job.bytes.size(), c.bytes.size());
      // The job is destroyed here without having run. The waiting answer must then be given by the
      // completion itself, or the receive below would get no reply.
      if (!c.thread_starts) return std::unexpected(base::ThreadStartError{11, "Resource temporarily unavailable"});
      return start_tab_preview_encoder(std::move(job));
    };
    tab_preview_captured(c.hr, std::move(capture), start);
    EXPECT_EQ(starts, c.starts_encoder ? 1 : 0);
    EXPECT_TRUE(buffer->bytes.try_borrow()->data.empty());  // released on every path
    // Waits for the reply, which in the encoded cases comes from the other thread. The number of
    // calls is read only after that.
    auto answer = receiver.recv_until(nomvel::platform::Clock::time_point::max());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->has_value(), c.preview);
    if (c.preview) {
      EXPECT_EQ((*answer)->width, 480u);
      EXPECT_EQ((*answer)->height, 240u);
    }
    EXPECT_EQ(calls.load(), 1);
  }

  // A capture whose answer was already given changes nothing and starts nothing.
  int starts = 0;
  // No answer is set in this capture, which stands for one already given. Even with a good result
  // and a healthy buffer, the starter must not be called.
  TabPreviewCapture answered;
  answered.buffer = std::make_shared<CaptureStreamBuffer>(kCaptureStreamCeiling);
  tab_preview_captured(nomvel::platform::webview2::S_OK, std::move(answered),
                       [&](PreviewImageJob) -> std::expected<base::Thread, base::ThreadStartError> {
                         ++starts;
                         return base::Thread();
                       });
  EXPECT_EQ(starts, 0);
}

}  // namespace image_workers_test
