#pragma once
// What one capture keeps while it records: the take's 16-bit samples as they are converted, and the level meter that
// the front-end draws and that decides when a take ends by itself. Pure steps over one packet of 32-bit float input
// at a time, run under the capture's lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::voice {

inline constexpr std::uint32_t kTakeRate = 16'000;
// Room for 30 seconds from the start, so that an ordinary take never reallocates; nothing beyond 240 seconds.
inline constexpr std::size_t kTakeReservedSamples = 480'000;
inline constexpr std::uint64_t kTakeMaxSamples = 3'840'000;
// A take counts as speech once this much of it was voiced.
inline constexpr std::uint32_t kVoicedForSpeechMs = 400;
inline constexpr std::uint32_t kPauseAfterSpeechMs = 2'800;
inline constexpr std::uint32_t kNothingHeardAfterMs = 19'999;
inline constexpr std::uint32_t kLimitAfterMs = 239'999;
inline constexpr std::uint32_t kLevelWindowMs = 40;
inline constexpr float kVoicedLevel = 0.3F;
inline constexpr float kQuietLevel = 0.16F;
inline constexpr float kLevelRise = 0.6F;
inline constexpr float kLevelFall = 0.18F;

// Why a capture asks to be stopped; the names are the voice log line's words.
enum class CaptureEnd : std::uint8_t { Pause = 0, NothingHeard = 1, Limit = 2, Lost = 3, Failed = 4 };
std::string_view capture_end_name(CaptureEnd end);

struct CaptureRecord {
  std::optional<std::vector<std::int16_t>> samples;  // none once taken
  double step = 1.0;
  double next_output = 1.0;
  double position = 0;
  double sum = 0;
  std::uint64_t max_samples = kTakeMaxSamples;
  std::uint32_t output_rate = kTakeRate;
  std::uint32_t gathered = 0;
  double input_rate = kTakeRate;
  std::uint64_t total_measured = 0;
  std::uint64_t measured_since_level = 0;
  float window_peak = 0;
  float smoothed = 0;
  std::uint32_t voiced_ms = 0;
  std::uint32_t quiet_ms = 0;
  bool ended = false;
  bool stop_on_pause = false;
  double meter_rate = kTakeRate;
  bool finished = false;

  // A fresh record with the take's room reserved.
  static CaptureRecord started(bool stop_on_pause);
};

// What one packet produced: the level values it completed (oldest first) and the first end reason it found.
struct PacketReport {
  std::vector<float> levels;
  std::optional<CaptureEnd> end;
};

// The level of one stretch of input, 0 to 1: its root mean square in dBFS, -58 and below reading 0 and -12 and above
// 1; a stretch of zeros (or whose square mean is no normal number) reads 0. Inputs that are not finite count as 0.
float meter_level(std::span<const float> inputs);

// Converts the packet into the record's samples (while they are there), then runs the meter and the end rules over
// it chunk by chunk.
PacketReport take_packet(CaptureRecord& record, std::span<const float> inputs);

// A 16-bit mono PCM WAV file of the samples at `rate`, little-endian.
std::string wav_file(std::span<const std::int16_t> samples, std::uint32_t rate);

}  // namespace nomvel::voice
