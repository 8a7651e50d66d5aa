// The level meter in 20 ms chunks: each chunk's level smoothed (fast up, slow down), a level value per 40 ms that is
// the highest smoothed level of its window, the voiced and quiet times, and the end rules over them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nomvel/voice/meter.hpp"
#include "pcm.hpp"

namespace nomvel::voice {

namespace meter {

constexpr double kMaxMs = std::numeric_limits<std::uint32_t>::max();

// Clamped before the cast, because converting an out-of-range double to an integer is undefined.
// 320 samples at 16,000 Hz are 20 ms; fractions are cut off.
std::uint32_t ms_of(std::uint64_t samples, double rate) {
  return static_cast<std::uint32_t>(std::clamp(static_cast<double>(samples) * 1000.0 / rate, 0.0, kMaxMs));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compares with the room left above `a`, so the test itself cannot wrap around.
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The order matters: the limit applies to every take, and 400 voiced ms rule out NothingHeard for
// good. Without `stop_on_pause`, a take with speech ends only at the limit.
std::optional<CaptureEnd> end_rules(const CaptureRecord& record) {
  const std::uint32_t elapsed = ms_of(record.total_measured, record.input_rate);
  if (elapsed > kLimitAfterMs) return CaptureEnd::Limit;
  if (record.voiced_ms >= kVoicedForSpeechMs) {
    if (record.stop_on_pause && record.quiet_ms >= kPauseAfterSpeechMs) return CaptureEnd::Pause;
    return std::nullopt;
  }
  if (elapsed > kNothingHeardAfterMs) return CaptureEnd::NothingHeard;
  return std::nullopt;
}

void measure_chunk(CaptureRecord& record, std::span<const float> chunk, PacketReport& report) {
  const float level = meter_level(chunk);
  // From 0, one chunk at level 1 gives 0.6; silent chunks then give 0.492, 0.403, 0.331 and 0.271.
  // Speech therefore still counts as voiced for three chunks after it stops.
  record.smoothed += (level > record.smoothed ? kLevelRise : kLevelFall) * (level - record.smoothed);
  record.window_peak = std::max(record.window_peak, record.smoothed);
  record.total_measured += chunk.size();
  record.measured_since_level += chunk.size();
  // At 16,000 Hz two chunks of 320 fill a window. The window lives in the record, so it may span
  // packets.
  if (ms_of(record.measured_since_level, record.input_rate) >= kLevelWindowMs) {
    report.levels.push_back(record.window_peak);
    record.window_peak = 0;
    record.measured_since_level = 0;
  }
  const std::uint32_t chunk_ms = ms_of(chunk.size(), record.input_rate);
  // Between 0.16 and 0.3 neither branch runs: such a chunk adds no voiced time, but it does not
  // restart the pause either.
  if (record.smoothed >= kVoicedLevel) {
    record.voiced_ms = saturating_add(record.voiced_ms, chunk_ms);
    record.quiet_ms = 0;
  } else if (record.smoothed < kQuietLevel) {
    record.quiet_ms = saturating_add(record.quiet_ms, chunk_ms);
  }
  // An end is reported once per record; levels and times go on being measured afterwards.
  if (record.ended) return;
  if (const auto end = end_rules(record)) {
    record.ended = true;
    if (!report.end) report.end = end;
  }
}

}  // namespace meter

std::string_view capture_end_name(CaptureEnd end) {
  switch (end) {
    case CaptureEnd::Pause:
      return "Pause";
    case CaptureEnd::NothingHeard:
      return "NothingHeard";
    case CaptureEnd::Limit:
      return "Limit";
    case CaptureEnd::Lost:
      return "Lost";
    case CaptureEnd::Failed:
      return "Failed";
  }
  return "Failed";
}

float meter_level(std::span<const float> inputs) {
  if (inputs.empty()) return 0;
  double squares = 0;
  for (const float input : inputs) {
    // A single NaN would otherwise turn the whole sum into NaN.
    const double value = std::isfinite(input) ? input : 0.0;
    squares += value * value;
  }
  const double rms = std::sqrt(squares / static_cast<double>(inputs.size()));
  if (!std::isnormal(rms)) return 0;
  // An RMS of 0.01 is -40 dBFS: (-40 + 58) / 46 gives about 0.39.
  return static_cast<float>(std::clamp((20.0 * std::log10(rms) + 58.0) / 46.0, 0.0, 1.0));
}

PacketReport take_packet(CaptureRecord& record, std::span<const float> inputs) {
  pcm::convert(record, inputs);
  PacketReport report;
  // 16,000 / 50 gives 320 inputs, so a packet of 700 is measured as 320, 320 and 60. The minimum
  // of 1 keeps the loop advancing.
  const auto chunk = static_cast<std::size_t>(std::max(1.0, record.meter_rate / 50.0));
  for (std::size_t at = 0; at < inputs.size(); at += chunk) {
    meter::measure_chunk(record, inputs.subspan(at, std::min(chunk, inputs.size() - at)), report);
  }
  return report;
}

}  // namespace nomvel::voice
