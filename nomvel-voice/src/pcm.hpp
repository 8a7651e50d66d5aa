#pragma once
// The conversion step of a packet, shared by the meter's packet step.
#include <span>

#include "nomvel/voice/meter.hpp"

namespace nomvel::voice::pcm {

// Stores the packet's inputs as samples while the record holds them, up to its limit.
void convert(CaptureRecord& record, std::span<const float> inputs);

}  // namespace nomvel::voice::pcm
