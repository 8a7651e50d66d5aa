// The take's record packet by packet: the level meter, its smoothing and windows, the end rules, the stored samples
// and the WAV file around them.
#include "nomvel/voice/meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace voice_meter_test {

using namespace nomvel::voice;

constexpr std::size_t kChunk = 320;  // 20 ms

// A steady input at `dbfs`: its root mean square is the amplitude itself.
std::vector<float> steady(double dbfs, std::size_t samples) {
  return std::vector<float>(samples, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
}

TEST(VoiceMeter, AChunksLevelIsItsLoudnessBetweenMinus58AndMinus12Dbfs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::vector<float> inputs;
    float level;
  } cases[] = {
      {"silence", std::vector<float>(kChunk, 0.0F), 0},
      {"-58 dBFS", steady(-58, kChunk), 0},
      {"below -58 dBFS", steady(-70, kChunk), 0},
      {"-35 dBFS, half way", steady(-35, kChunk), 0.5F},
      {"-12 dBFS", steady(-12, kChunk), 1},
      {"full scale", steady(0, kChunk), 1},
      {"not a number counts as zero", std::vector<float>(kChunk, nan), 0},
      {"infinity counts as zero", {inf, -inf, 0, 0}, 0},
      // A root mean square of 0.01 / sqrt(2): -43.01 dBFS.
      {"a NaN beside a quiet input counts as zero", {0.01F, nan}, 0.32586F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(meter_level(c.inputs), c.level, 1e-4);
  }
}

// The level values a run of packets gives, all of them in order.
std::vector<float> levels_of(CaptureRecord& record, const std::vector<std::vector<float>>& packets) {
  std::vector<float> out;
  for (const auto& packet : packets) {
    const PacketReport report = take_packet(record, packet);
    out.insert(out.end(), report.levels.begin(), report.levels.end());
  }
  return out;
}

TEST(VoiceMeter, LevelsComeEvery40MsAsTheHighestSmoothedLevelOfTheirWindow) {
  const std::vector<float> loud = steady(-12, kChunk);
  const std::vector<float> silent(kChunk, 0.0F);
  const struct {
    const char* what;
    std::vector<std::vector<float>> packets;
    std::vector<float> levels;
  } cases[] = {
      {"20 ms measured: no level yet", {loud}, {}},
      {"the first level once 40 ms are measured, in two packets", {loud, loud}, {0.84F}},
      {"in one packet", {steady(-12, 2 * kChunk)}, {0.84F}},
      {"39 ms, then one sample more", {steady(-12, 624), steady(-12, 16)}, {0.84F + 0.6F * 0.16F}},
      // Up 0.6 of the way and down 0.18: the window's highest is its first chunk, not its last.
      {"falling", {loud, loud, silent, silent}, {0.84F, 0.84F * 0.82F}},
      {"silence reads 0", {silent, silent, silent, silent}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureRecord record = CaptureRecord::started(true);
    const auto levels = levels_of(record, c.packets);
    ASSERT_EQ(levels.size(), c.levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.levels[i], 1e-5) << i;
  }
}

// Feeds 20 ms chunks of the script (loud or silent runs) and answers when each end was reported, in ms measured.
struct Stretch {
  bool loud;
  std::uint32_t ms;
};
std::vector<std::pair<CaptureEnd, std::uint32_t>> ends_of(bool stop_on_pause, const std::vector<Stretch>& script,
                                                          std::size_t* levels_after_end = nullptr) {
  CaptureRecord record = CaptureRecord::started(stop_on_pause);
  std::vector<std::pair<CaptureEnd, std::uint32_t>> ends;
  std::uint32_t elapsed = 0;
  const std::vector<float> loud = steady(-6, kChunk);
  const std::vector<float> silent(kChunk, 0.0F);
  for (const Stretch& run : script) {
    for (std::uint32_t at = 0; at < run.ms; at += 20) {
      const PacketReport report = take_packet(record, run.loud ? loud : silent);
      elapsed += 20;
      if (report.end) ends.emplace_back(*report.end, elapsed);
      if (levels_after_end != nullptr && !ends.empty()) *levels_after_end += report.levels.size();
    }
  }
  return ends;
}

TEST(VoiceMeter, OneEndPerCaptureByTheRulesOfSpeechPauseAndLength) {
  using Ends = std::vector<std::pair<CaptureEnd, std::uint32_t>>;
  const struct {
    const char* what;
    bool stop_on_pause;
    std::vector<Stretch> script;
    Ends ends;
  } cases[] = {
      {"nothing heard by 20 s", true, {{false, 25'000}}, {{CaptureEnd::NothingHeard, 20'000}}},
      {"nothing heard, also with stop on pause off", false, {{false, 25'000}}, {{CaptureEnd::NothingHeard, 20'000}}},
      // The level's fall after speech counts as voiced for 120 ms more.
      {"260 ms of speech, 380 ms voiced, is not speech", true, {{true, 260}, {false, 25'000}},
       {{CaptureEnd::NothingHeard, 20'000}}},
      {"speech then quiet, stop on pause off: only the length ends it", false, {{true, 400}, {false, 245'000}},
       {{CaptureEnd::Limit, 240'000}}},
      {"speech until the limit, whatever came before", true, {{true, 250'000}}, {{CaptureEnd::Limit, 240'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ends_of(c.stop_on_pause, c.script), c.ends);
  }
  // Speech of 400 ms then quiet: the pause counts from the chunk the smoothed level first falls below 0.16, so it
  // ends the take a little after 2,800 ms of silence, once.
  const Ends paused = ends_of(true, {{true, 400}, {false, 30'000}});
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].first, CaptureEnd::Pause);
  EXPECT_GT(paused[0].second, 400u + 2'800u);
  EXPECT_LT(paused[0].second, 400u + 3'400u);
  // The meter goes on after an end: levels keep coming.
  std::size_t levels = 0;
  ends_of(true, {{false, 21'000}}, &levels);
  EXPECT_GE(levels, 20u);
}

TEST(VoiceTake, TheSamplesAreTheInputIn16BitsUpToTheLimitWhileTheMeterGoesOn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CaptureRecord record = CaptureRecord::started(true);
  take_packet(record, std::vector<float>{0.5F, -0.5F, 1.0F, -1.0F, 1.5F, -2.0F, nan, 0.25F, 0.0F});
  ASSERT_TRUE(record.samples);
  // Halves away from zero, clamped to full scale; what is not a number is silence.
  EXPECT_EQ(*record.samples, (std::vector<std::int16_t>{16384, -16384, 32767, -32767, 32767, -32767, 0, 8192, 0}));

  CaptureRecord full = CaptureRecord::started(false);
  const std::vector<float> second(16'000, 0.1F);
  for (int i = 0; i < 241; ++i) take_packet(full, second);
  EXPECT_EQ(full.samples->size(), kTakeMaxSamples);
  EXPECT_EQ(full.total_measured, 241u * 16'000u);
  EXPECT_EQ(take_packet(full, second).levels.size(), 25u);
  // Taken out, the record stores nothing more and still measures.
  full.samples.reset();
  take_packet(full, second);
  EXPECT_FALSE(full.samples);
  EXPECT_EQ(full.total_measured, 243u * 16'000u);
}

TEST(VoiceTake, TheWavFileIs16BitMonoPcmLittleEndian) {
  const std::vector<std::int16_t> samples = {1, -2, 0x1234};
  const std::string wav = wav_file(samples, 16'000);
  const std::string expected = std::string("RIFF") + std::string("\x2a\x00\x00\x00", 4) + "WAVE" + "fmt " +
                               std::string("\x10\x00\x00\x00", 4) + std::string("\x01\x00\x01\x00", 4) +
                               std::string("\x80\x3e\x00\x00", 4) + std::string("\x00\x7d\x00\x00", 4) +
                               std::string("\x02\x00\x10\x00", 4) + "data" + std::string("\x06\x00\x00\x00", 4) +
                               std::string("\x01\x00\xfe\xff\x34\x12", 6);
  EXPECT_EQ(wav, expected);
  EXPECT_EQ(wav_file({}, 16'000).size(), 44u);
}

}  // namespace voice_meter_test
