// The take's samples: float input made 16-bit by averaging each output's inputs, and the WAV file around them.
#include <algorithm>
#include <cmath>

#include "nomvel/base/le_bytes.hpp"
#include "nomvel/voice/meter.hpp"
#include "pcm.hpp"

namespace nomvel::voice {

namespace pcm {

std::int16_t sample_of(double mean) {
  const double scaled = std::round(std::clamp(mean, -1.0, 1.0) * 32'767.0);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32'768.0, 32'767.0));
}

// Past the take's limit the rest of the packet is not stored; the meter still measures it.
void convert(CaptureRecord& record, std::span<const float> inputs) {
  if (!record.samples) return;
  std::vector<std::int16_t>& samples = *record.samples;
  for (const float input : inputs) {
    if (samples.size() >= record.max_samples) return;
    record.sum += std::isfinite(input) ? input : 0.0F;
    ++record.gathered;
    record.position += 1;
    if (record.position >= record.next_output) {
      samples.push_back(sample_of(record.sum / record.gathered));
      record.sum = 0;
      record.gathered = 0;
      record.next_output += record.step;
    }
  }
}

}  // namespace pcm

CaptureRecord CaptureRecord::started(bool stop_on_pause) {
  CaptureRecord record;
  record.samples.emplace();
  record.samples->reserve(kTakeReservedSamples);
  record.stop_on_pause = stop_on_pause;
  return record;
}

std::string wav_file(std::span<const std::int16_t> samples, std::uint32_t rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  base::put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  base::put_u32(out, 16);
  base::put_u16(out, 1);  // PCM
  base::put_u16(out, 1);  // mono
  base::put_u32(out, rate);
  base::put_u32(out, rate * 2);
  base::put_u16(out, 2);
  base::put_u16(out, 16);
  out += "data";
  base::put_u32(out, data_bytes);
  for (const std::int16_t sample : samples) base::put_u16(out, static_cast<std::uint16_t>(sample));
  return out;
}

}  // namespace nomvel::voice
