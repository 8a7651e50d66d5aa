#pragma once
// The introduction sound onboarding plays, and the IMA ADPCM WAVE writer it is made with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nomvel::desktop {

inline constexpr std::uint16_t kWaveImaAdpcm = 0x0011;
inline constexpr std::uint16_t kIntroChannels = 2;
inline constexpr std::uint32_t kIntroSampleRate = 44'100;
inline constexpr std::uint16_t kIntroBlockBytes = 2'048;
// About 19.5 seconds of sound.
inline constexpr std::size_t kIntroFrames = 859'950;

// The samples one block of `block_bytes` holds per channel: the header's own, then eight for every four bytes.
constexpr std::size_t ima_samples_per_block(std::uint16_t channels, std::uint16_t block_bytes) {
  return (std::size_t{block_bytes} - 4u * channels) * 2u / channels + 1u;
}

// A WAVE file ("RIFF", "fmt " of IMA ADPCM at 4 bits a sample, "fact" with the frame count, "data") holding
// `interleaved` (frames of `channels` samples each) in blocks of `block_bytes`; the last block is filled up with
// silence, which the frame count leaves out. `block_bytes` is a multiple of 4 * channels above the headers.
std::vector<std::uint8_t> encode_ima_adpcm_wave(std::span<const std::int16_t> interleaved, std::uint16_t channels,
                                                std::uint32_t sample_rate, std::uint16_t block_bytes);

// The introduction sound: soft bell tones over 19.5 seconds, stereo at 44,100 Hz, written by
// `encode_ima_adpcm_wave` in blocks of 2,048 bytes. Made once per process, on first use; it lives as long as the
// process, so a player may read it after the call that asked for it returned.
std::span<const std::uint8_t> onboarding_intro_sound();

}  // namespace nomvel::desktop
