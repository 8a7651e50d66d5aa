// One second of input through the conversion and the meter in 20 ms packets, as the capture thread runs them under
// the record's lock: the work that must stay far below real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "nomvel/voice/meter.hpp"

namespace voice_meter_bench {

using namespace nomvel::voice;

void BM_OneSecondInTwentyMillisecondPackets(benchmark::State& state) {
  std::vector<float> packet(320);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = 0.3F * static_cast<float>(std::sin(0.05 * i));
  for (auto _ : state) {
    state.PauseTiming();
    CaptureRecord record = CaptureRecord::started(true);
    state.ResumeTiming();
    for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(take_packet(record, packet));
    benchmark::DoNotOptimize(record.samples->data());
  }
}
BENCHMARK(BM_OneSecondInTwentyMillisecondPackets)->Unit(benchmark::kMicrosecond);

}  // namespace voice_meter_bench
