/*
 * Synthesizes a short bell melody as 16-bit samples and compresses it to IMA ADPCM inside a WAVE
 * image held in memory, so playing it needs no sound file. The data runs one way: synthesize_bells
 * fills an interleaved stereo buffer, encode_ima_adpcm_wave writes the chunk headers and then
 * fixed-size blocks, and one ChannelState per channel carries its step index from block to block.
 * onboarding_intro_sound does this work on its first call and returns a view of the kept result
 * after that.
 */
#include "nomvel/desktop/intro_sound.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace nomvel::desktop {

namespace intro_sound {

// A decoder uses this same table, so a changed entry would make it rebuild different samples from
// the nibbles.
constexpr std::array<std::int16_t, 89> kStepSizes{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> kIndexSteps{-1, -1, -1, -1, 2, 4, 6, 8};

// One channel's encoder: the decoder's prediction and step index, which the encoder tracks exactly.
struct ChannelState {
  int predicted = 0;
  int index = 0;

  // Quantizes the distance to the prediction into a sign bit and three magnitude bits. From a
  // fresh state a sample of 10 meets step 7: bit 4 is set and 3 remains, step 3 sets bit 2 and
  // nothing remains, so the nibble is 6, the prediction becomes 10 and the index 6.
  std::uint8_t encode(int sample) {
    int difference = sample - predicted;
    std::uint8_t nibble = 0;
    if (difference < 0) {
      nibble = 8;
      difference = -difference;
    }
    int step = kStepSizes[static_cast<std::size_t>(index)];
    // Sums what a decoder will add, not the true difference, starting with its eighth of a step.
    // Predicting from this sum keeps the rounding errors from piling up.
    int decoded = step >> 3;
    for (std::uint8_t bit = 4; bit != 0; bit >>= 1) {
      if (difference >= step) {
        nibble |= bit;
        difference -= step;
        decoded += step;
      }
      step >>= 1;
    }
    predicted = std::clamp(predicted + ((nibble & 8) != 0 ? -decoded : decoded), -32768, 32767);
    index = std::clamp(index + kIndexSteps[nibble & 7u], 0, static_cast<int>(kStepSizes.size()) - 1);
    return nibble;
  }
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFFu));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

// The array reference accepts four-character literals, whose closing null is left out.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Bell tones on a pentatonic scale, one every 1.3 seconds, alternating between the sides, each a fundamental and a
// quieter inharmonic partial that fade out; the whole fades in and out so that it neither clicks nor stops short.
std::vector<std::int16_t> synthesize_bells() {
  constexpr std::array<double, 8> kNotes{523.25, 659.26, 783.99, 880.0, 783.99, 659.26, 587.33, 523.25};
  constexpr double kSpacing = 1.3;
  constexpr double kRing = 4.5;
  constexpr double kDecay = 1.1;
  constexpr double kAttack = 0.012;
  constexpr double kEdge = 1.5;
  constexpr double kRate = kIntroSampleRate;
  constexpr double kLength = static_cast<double>(kIntroFrames) / kRate;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  std::vector<std::int16_t> samples(kIntroFrames * kIntroChannels);
  for (std::size_t frame = 0; frame < kIntroFrames; ++frame) {
    const double t = static_cast<double>(frame) / kRate;
    double left = 0;
    double right = 0;
    // Notes from first to last are audible at t. At 6.0 s last is 4 and first is 2, since note 1
    // began 4.7 s ago and a note rings for 4.5. The floor of zero keeps a negative value out of
    // the unsigned cast.
    const auto last = static_cast<std::size_t>(t / kSpacing);
    const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil((t - kRing) / kSpacing)));
    for (std::size_t note = first; note <= last; ++note) {
      const double age = t - static_cast<double>(note) * kSpacing;
      const double frequency = kNotes[note % kNotes.size()];
      // A 12 ms rise avoids a click at the strike; after 4.5 s the decay has reached about 1.7
      // percent, so dropping the note there is hardly heard.
      const double envelope = std::min(1.0, age / kAttack) * std::exp(-age / kDecay);
      const double tone = envelope * (std::sin(kTwoPi * frequency * age) +
                                      0.3 * std::exp(-age / 0.4) * std::sin(kTwoPi * 2.76 * frequency * age));
      const double pan = note % 2 == 0 ? 0.7 : 0.3;
      left += tone * pan;
      right += tone * (1 - pan);
    }
    const double fade = std::min({1.0, t / kEdge, (kLength - t) / kEdge});
    // Overlapping notes add up, so the factor of 0.28 leaves headroom; the clamp below keeps the
    // cast in range.
    const double scale = 0.28 * 32767 * fade;
    samples[frame * 2] = static_cast<std::int16_t>(std::lround(std::clamp(left * scale, -32768.0, 32767.0)));
    samples[frame * 2 + 1] = static_cast<std::int16_t>(std::lround(std::clamp(right * scale, -32768.0, 32767.0)));
  }
  return samples;
}

}  // namespace intro_sound

std::vector<std::uint8_t> encode_ima_adpcm_wave(std::span<const std::int16_t> interleaved, std::uint16_t channels,
                                                std::uint32_t sample_rate, std::uint16_t block_bytes) {
  using namespace intro_sound;
  // The loops below need one header sample plus a multiple of eight. With two channels and 1024
  // bytes that is 1017: 8 header bytes and 127 groups of 8 bytes. The channel count must not be
  // zero.
  const std::size_t per_block = ima_samples_per_block(channels, block_bytes);
  const std::size_t frames = interleaved.size() / channels;
  const std::size_t blocks = (frames + per_block - 1) / per_block;
  const auto sample = [&](std::size_t frame, std::size_t channel) -> int {
    // Frames past the end read as silence, which fills up the last block.
    return frame < frames ? interleaved[frame * channels + channel] : 0;
  };
  std::vector<std::uint8_t> out;
  const std::size_t data_bytes = blocks * block_bytes;
  // 60 is the sum of the headers: 12 for RIFF, 28 for the format, 12 for the fact chunk and 8 for
  // data. The RIFF size leaves out its own first 8 bytes.
  out.reserve(60 + data_bytes);
  put_tag(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(4 + (8 + 20) + (8 + 4) + 8 + data_bytes));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 20);
  put16(out, kWaveImaAdpcm);
  put16(out, channels);
  put32(out, sample_rate);
  // Multiplied in 64 bits, because rate times block size can exceed 32 bits before the division.
  put32(out, static_cast<std::uint32_t>(std::uint64_t{sample_rate} * block_bytes / per_block));
  put16(out, block_bytes);
  put16(out, 4);
  put16(out, 2);
  put16(out, static_cast<std::uint16_t>(per_block));
  put_tag(out, "fact");
  put32(out, 4);
  // The true frame count, without the padding of the last block.
  put32(out, static_cast<std::uint32_t>(frames));
  put_tag(out, "data");
  put32(out, static_cast<std::uint32_t>(data_bytes));
  std::vector<ChannelState> states(channels);
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t first = block * per_block;
    // Each channel's header is the block's first sample as it is, and the step index the encoder carries on.
    for (std::size_t channel = 0; channel < channels; ++channel) {
      states[channel].predicted = sample(first, channel);
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(states[channel].predicted)));
      out.push_back(static_cast<std::uint8_t>(states[channel].index));
      out.push_back(0);
    }
    // Then four bytes of each channel in turn: eight samples, the earlier one in the low half of each byte.
    for (std::size_t group = first + 1; group < first + per_block; group += 8) {
      for (std::size_t channel = 0; channel < channels; ++channel) {
        for (std::size_t pair = 0; pair < 8; pair += 2) {
          const std::uint8_t low = states[channel].encode(sample(group + pair, channel));
          const std::uint8_t high = states[channel].encode(sample(group + pair + 1, channel));
          out.push_back(static_cast<std::uint8_t>(low | (high << 4)));
        }
      }
    }
  }
  return out;
}

std::span<const std::uint8_t> onboarding_intro_sound() {
  static const std::vector<std::uint8_t> sound =
      encode_ima_adpcm_wave(intro_sound::synthesize_bells(), kIntroChannels, kIntroSampleRate, kIntroBlockBytes);
  return sound;
}

}  // namespace nomvel::desktop
