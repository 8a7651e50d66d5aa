#pragma once
// The default microphone through the sound server's protocol (PulseAudio, or PipeWire's server for it): a record
// stream of 16 kHz mono 32-bit float (the server converts the device's format), driven by a main loop of its own
// that is only ever iterated without blocking, on the capture thread.

#include <chrono>
#include <cstddef>

#include "nomvel/voice/capture.hpp"

namespace nomvel::voice {

inline constexpr std::size_t kPulseMaxLength = 64'000;  // one second of input
inline constexpr std::size_t kPulseFragmentBytes = 1'280;
// How long the connection and the stream may take to become ready before the microphone counts as missing.
inline constexpr std::chrono::seconds kPulseReadyLimit{5};

// Each call makes a source for one capture. Opening refuses a server that refuses access (MicrophoneDenied), and no
// server, no default source, a default source that is the speakers' loopback (a name ending ".monitor") or any other
// failure (NoMicrophone).
PacketSourceFactory pulse_packet_source();

}  // namespace nomvel::voice
