// A capture on its own thread over a scripted packet source: how a start fails, what a take finishes as, the sink's
// reports on the way, and a read failure.
#include "nomvel/voice/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nomvel/base/thread.hpp"

namespace voice_capture_test {

using namespace nomvel::voice;
using namespace std::chrono_literals;

// Plays its packets in order, then has nothing ready; a Failed entry is a read that fails.
class ScriptedSource final : public PacketSource {
 public:
  // A step with silent_frames above zero plays as a silent packet of that many frames, and its
  // inputs are ignored; otherwise the packet is as long as inputs.
  struct Step {
    Packet::Kind kind = Packet::Kind::Ready;
    std::vector<float> inputs;
    std::size_t silent_frames = 0;
  };
  ScriptedSource(std::optional<CaptureFault> refusal, std::deque<Step> steps)
      : refusal_(refusal), steps_(std::move(steps)) {}
  std::optional<CaptureFault> open() override { return refusal_; }
  // Each step is moved out and popped, so it plays once. After the last one every call gives a
  // default packet and leaves `into` alone.
  Packet next(std::vector<float>& into) override {
    if (steps_.empty()) return Packet{};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // Returned before `into` is touched, so the inputs and silent_frames of a step that is not
    // Ready count for nothing.
    if (step.kind != Packet::Kind::Ready) return Packet{step.kind};
    // The true marks silence. `into` keeps what it held before, so the reader has to go by the
    // flag and the frame count, not by the buffer.
    if (step.silent_frames > 0) return Packet{Packet::Kind::Ready, step.silent_frames, true};
    into = step.inputs;
    return Packet{Packet::Kind::Ready, into.size(), false};
  }
  void close() override {}

 private:
  std::optional<CaptureFault> refusal_;
  std::deque<Step> steps_;
};

// Gathers the capture thread's reports so that the test's thread can wait for them and read them.
// One mutex guards all three lists. ends_ and threads_ grow together under it, so the same index
// in both means the same report.
class RecordingSink final : public VoiceSink {
 public:
  void levels(std::span<const float> levels) override {
    const std::lock_guard lock(mutex_);
    levels_.insert(levels_.end(), levels.begin(), levels.end());
    changed_.notify_all();
  }
  void partial(std::string_view) override {}
  void ended(CaptureEnd end) override {
    const std::lock_guard lock(mutex_);
    ends_.push_back(end);
    // Read inside the callback, so it names the thread that made the report and not the one that
    // checks it later.
    threads_.push_back(nomvel::base::current_thread_name());
    changed_.notify_all();
  }
  void note(std::string_view) override {}
  // Waits, within a bound, until `done` holds over what was heard.
  bool wait(const std::function<bool(const std::vector<float>&, const std::vector<CaptureEnd>&)>& done) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so reports that came before the wait are not
    // missed; false means 10 s went by without it holding. `done` runs with the mutex held and
    // must not call ends() or threads(), which lock it too.
    return changed_.wait_for(lock, 10s, [&] { return done(levels_, ends_); });
  }
  std::vector<CaptureEnd> ends() {
    const std::lock_guard lock(mutex_);
    return ends_;
  }
  std::vector<std::string> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> levels_;
  std::vector<CaptureEnd> ends_;
  std::vector<std::string> threads_;
};

// `ms` of speech at -6 dBFS in 20 ms packets.
std::deque<ScriptedSource::Step> speech(std::uint32_t ms) {
  std::deque<ScriptedSource::Step> steps;
  // A length that is no multiple of 20 is rounded up to a whole packet; 260 ms gives 13 packets.
  for (std::uint32_t at = 0; at < ms; at += 20) {
    // 320 samples are 20 ms at 16 kHz. A constant 0.5 has a root mean square of 0.5, which is
    // -6.02 dBFS.
    steps.push_back({PacketSource::Packet::Kind::Ready, std::vector<float>(320, 0.5F), 0});
  }
  return steps;
}

// The factory keeps its own copy of the steps and copies it into each source, so every call starts
// the script from its beginning. `made` counts the calls and must outlive them.
PacketSourceFactory scripted(std::optional<CaptureFault> refusal, std::deque<ScriptedSource::Step> steps,
                             int* made = nullptr) {
  return [refusal, steps, made] {
    if (made != nullptr) ++*made;
    return std::make_unique<ScriptedSource>(refusal, steps);
  };
}

TEST(VoiceCapture, AStartThatCannotOpenTheMicrophoneSaysWhyAndANeedlessOneOpensNothing) {
  int made = 0;
  auto sink = std::make_shared<RecordingSink>();
  const struct {
    const char* what;
    std::optional<std::string> locale;
    PacketSourceFactory source;
    CaptureFault fault;
  } cases[] = {
      {"a locale: nothing on this device recognizes speech", "de-DE", scripted(std::nullopt, {}, &made),
       CaptureFault::LanguageUnavailable},
      {"access refused", std::nullopt, scripted(CaptureFault::MicrophoneDenied, {}), CaptureFault::MicrophoneDenied},
      {"no server or no device", std::nullopt, scripted(CaptureFault::NoMicrophone, {}), CaptureFault::NoMicrophone},
      {"no source at all", std::nullopt, [] { return std::unique_ptr<PacketSource>(); }, CaptureFault::NoMicrophone},
      {"no factory", std::nullopt, PacketSourceFactory{}, CaptureFault::NoMicrophone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = start_voice_capture(c.locale, true, sink, c.source);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.fault);
  }
  // Only the locale case counts its calls. Its source would open without a refusal, so the fault
  // comes from the locale alone, and zero shows that it was turned down before a source was made.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(capture_fault_name(CaptureFault::LanguageUnavailable), "LanguageUnavailable");
}

TEST(VoiceCapture, ATakeWithSpeechFinishesAsAWavAndOneWithoutAsNothing) {
  // The cases lie on both sides of 400 ms voiced. While the smoothed level falls, 120 ms more
  // count as voiced, so 260 ms of speech reach 380 ms and stay just short.
  const struct {
    const char* what;
    std::uint32_t speech_ms;
    std::size_t silent_frames;  // after the speech
    bool audio;
    std::uint32_t duration_ms;
  } cases[] = {
      {"exactly 400 ms voiced", 400, 0, true, 400},
      {"with a silent packet after it", 500, 8'000, true, 1'000},
      {"380 ms voiced with the level's fall", 260, 16'000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto steps = speech(c.speech_ms);
    if (c.silent_frames > 0) steps.push_back({PacketSource::Packet::Kind::Ready, {}, c.silent_frames});
    // 16 samples per ms: 500 ms and 8,000 silent frames make 16,000 samples, or 1,000 ms. The last
    // case has 20,160, which the wait below divides into 31 whole windows of 640.
    const std::size_t inputs = c.speech_ms * 16 + c.silent_frames;
    auto sink = std::make_shared<RecordingSink>();
    auto capture = start_voice_capture(std::nullopt, true, sink, scripted(std::nullopt, steps));
    ASSERT_TRUE(capture.has_value());
    // Every packet is measured before the take is finished: one level per 40 ms.
    ASSERT_TRUE(sink->wait([&](const std::vector<float>& levels, const auto&) { return levels.size() == inputs / 640; }));
    const CapturedTake take = finish_voice_capture(std::move(*capture));
    if (!c.audio) {
      EXPECT_TRUE(std::holds_alternative<TakeNothing>(take));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TakeAudio>(take));
    const TakeAudio& audio = std::get<TakeAudio>(take);
    EXPECT_EQ(audio.duration_ms, c.duration_ms);
    // A header of 44 bytes, then two bytes a sample with the silent ones included: 16,000 samples
    // make 32,044 bytes.
    ASSERT_EQ(audio.wav.size(), 44 + 2 * inputs);
    EXPECT_EQ(audio.wav.substr(0, 4), "RIFF");
    EXPECT_EQ(audio.wav.substr(36, 4), "data");
    // 0.5 * 32767 is 16383.5, rounded away from zero to 16384, or 0x4000 with the low byte first.
    // The length is passed because the literal begins with a zero byte, where a plain C string
    // would end.
    EXPECT_EQ(audio.wav.substr(44, 2), std::string("\x00\x40", 2));  // 0.5 at full scale
    // The last sample shows that the silent packet was stored as zeros and not just counted.
    EXPECT_EQ(audio.wav.substr(audio.wav.size() - 2), c.silent_frames > 0 ? std::string(2, '\0')
                                                                          : std::string("\x00\x40", 2));
  }
  // Finishing without a capture is allowed and gives nothing.
  EXPECT_TRUE(std::holds_alternative<TakeNothing>(finish_voice_capture(std::nullopt)));
}

TEST(VoiceCapture, AFailedReadIsLostEvenAfterAnotherEndAndTheTakeSoFarStays) {
  auto steps = speech(20);
  steps.push_back({PacketSource::Packet::Kind::Ready, {}, 16'000 * 21});  // one second, counted at most
  // With the packet above counted as one second, the total comes to 21.02 s, past the 20 s without
  // speech at which NothingHeard is reported.
  for (int i = 0; i < 20; ++i) steps.push_back({PacketSource::Packet::Kind::Ready, {}, 16'000});
  steps.push_back({PacketSource::Packet::Kind::Failed, {}, 0});
  steps.push_back({PacketSource::Packet::Kind::Ready, std::vector<float>(320, 0.5F), 0});
  auto sink = std::make_shared<RecordingSink>();
  auto capture = start_voice_capture(std::nullopt, false, sink, scripted(std::nullopt, steps));
  ASSERT_TRUE(capture.has_value());
  ASSERT_TRUE(sink->wait([](const auto&, const std::vector<CaptureEnd>& ends) { return ends.size() == 2; }));
  // NothingHeard does not stop the reading: the thread goes on through the script and still
  // reports the failed read, as Lost.
  EXPECT_EQ(sink->ends(), (std::vector<CaptureEnd>{CaptureEnd::NothingHeard, CaptureEnd::Lost}));
  EXPECT_EQ(sink->threads(), (std::vector<std::string>{"nomvel-voice", "nomvel-voice"}));
  // Too little speech for a take; the thread has stopped at the failure, so the finish is at once.
  EXPECT_TRUE(std::holds_alternative<TakeNothing>(finish_voice_capture(std::move(*capture))));
}

TEST(VoiceCapture, ACancelledTakeKeepsNothingAndADroppedHandleStopsItsThread) {
  // All four captures report to this one sink, so the level counts waited for below are totals
  // over the captures so far.
  auto sink = std::make_shared<RecordingSink>();
  {
    auto capture = start_voice_capture(std::nullopt, true, sink, scripted(std::nullopt, speech(1'000)));
    ASSERT_TRUE(capture.has_value());
    // 1,000 ms in windows of 40 ms is 25 levels, so the whole script has been measured when the
    // take is cancelled.
    ASSERT_TRUE(sink->wait([](const std::vector<float>& levels, const auto&) { return levels.size() == 25; }));
    cancel_voice_capture(std::move(*capture));
  }
  {
    // Neither finished nor cancelled: the end of the block destroys the handle, and that alone has
    // to stop the thread.
    auto capture = start_voice_capture(std::nullopt, true, sink, scripted(std::nullopt, speech(100)));
    ASSERT_TRUE(capture.has_value());
  }
  // A moved-over handle cancels the take it held; the one it took is finished as usual.
  auto first = start_voice_capture(std::nullopt, true, sink, scripted(std::nullopt, speech(600)));
  auto second = start_voice_capture(std::nullopt, true, sink, scripted(std::nullopt, speech(800)));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(sink->wait([](const std::vector<float>& levels, const auto&) { return levels.size() >= 25 + 35; }));
  *first = std::move(*second);
  const CapturedTake take = finish_voice_capture(std::move(*first));
  ASSERT_TRUE(std::holds_alternative<TakeAudio>(take));
  // The two takes differ in length so that this can tell them apart: 600 would be the take that
  // `first` held before the move.
  EXPECT_EQ(std::get<TakeAudio>(take).duration_ms, 800u);
}

TEST(VoiceLanguages, ThePreferredLanguagesAreTheEnvironmentsLocalesAsTags) {
  using Env = std::map<std::string, std::string>;
  // LANGUAGE is a list split at colons, its empty entries skipped, and once it gives tags LANG is
  // not added: the first case has no it-IT. An underscore becomes a hyphen, and what follows a dot
  // or an at sign is dropped.
  const struct {
    const char* what;
    Env env;
    std::vector<std::string> tags;
  } cases[] = {
      {"the LANGUAGE list first", {{"LANGUAGE", "de_DE:fr::en"}, {"LANG", "it_IT.UTF-8"}}, {"de-DE", "fr", "en"}},
      {"the locale's codeset and modifier dropped", {{"LC_ALL", "de_DE.UTF-8@euro"}}, {"de-DE"}},
      {"LC_ALL before LC_MESSAGES before LANG", {{"LC_MESSAGES", "fr_FR"}, {"LANG", "en_GB"}}, {"fr-FR"}},
      {"C and POSIX name none", {{"LANGUAGE", "C"}, {"LANG", "POSIX"}}, {}},
      {"C.UTF-8 names none", {{"LANG", "C.UTF-8"}}, {}},
      {"an empty LANGUAGE is passed over", {{"LANGUAGE", ""}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {"no tag in a name with other characters", {{"LANG", "e n/../x"}}, {}},
      {"nothing set", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing name gives nullopt and an empty value gives an empty string, so the lookup keeps
    // unset and empty apart, as the case with an empty LANGUAGE needs.
    EXPECT_EQ(preferred_languages([&](const char* name) -> std::optional<std::string> {
                const auto found = c.env.find(name);
                return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
              }),
              c.tags);
  }
}

}  // namespace voice_capture_test
