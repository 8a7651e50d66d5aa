// The drain of the admission queue: 512 waiting requests over 64 (window, protocol) keys, eight requests a key in
// round-robin order. With most gates full, every pass tries each refusing key once and skips its other requests
// before it finds an admissible one, and it starts again from the head after each admission.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "nomvel/webview_host/native_admission.hpp"

namespace drain_bench {

using namespace nomvel::webview_host;
namespace w32 = nomvel::platform::win32;

constexpr std::size_t kKeys = 64;

struct Rig {
  std::vector<SharedProtocolGate> gates;
  std::vector<ProtocolPermit> held;
  std::shared_ptr<const ProtocolAdmissionHandler> handler = std::make_shared<const ProtocolAdmissionHandler>(
      [this](QueuedProtocolRequest, ProtocolPermit) { ++admitted; });
  std::size_t admitted = 0;

  // `refusing` of the keys have every slot taken.
  explicit Rig(std::size_t refusing) {
    for (std::size_t key = 0; key < kKeys; ++key) {
      gates.push_back(std::make_shared<ProtocolGate>());
      if (key >= refusing) continue;
      for (std::uint64_t n = 0; n < kProtocolPermitLimit; ++n) held.push_back(*try_admit_protocol_request(gates[key]));
    }
  }
  void fill() {
    for (std::size_t n = 0; n < kAdmissionQueueLimit; ++n) {
      const std::size_t key = n % kKeys;
      (void)enqueue_protocol_request(QueuedProtocolRequest(gates[key], w32::HWND{key + 1}, 0, "https://app0.test/",
                                                           nullptr, nullptr, handler, nullptr));
    }
  }
};

// 56 of 64 keys refusing: the drain admits the 64 requests of the other eight and leaves 448 waiting.
void BM_DrainMostGatesRefusing(benchmark::State& state) {
  Rig rig(56);
  for (auto _ : state) {
    state.PauseTiming();
    rig.fill();
    state.ResumeTiming();
    drain_protocol_admissions();
    state.PauseTiming();
    for (std::size_t key = 0; key < kKeys; ++key) purge_window_protocol_requests(w32::HWND{key + 1});
    state.ResumeTiming();
  }
  state.counters["admitted_per_drain"] = static_cast<double>(rig.admitted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DrainMostGatesRefusing)->Unit(benchmark::kMicrosecond);

// The same queue emptied: the refusing drain, then the held slots given back and a second drain takes the rest.
void BM_EmptyQueueAfterRefusals(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>(56);
    rig->fill();
    state.ResumeTiming();
    drain_protocol_admissions();
    rig->held.clear();
    drain_protocol_admissions();
    state.PauseTiming();
    if (rig->admitted != kAdmissionQueueLimit) state.SkipWithError("the queue was not emptied");
    rig.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EmptyQueueAfterRefusals)->Unit(benchmark::kMicrosecond);

// Every gate free: each pass admits the head at once.
void BM_EmptyQueueAllAdmissible(benchmark::State& state) {
  Rig rig(0);
  for (auto _ : state) {
    state.PauseTiming();
    rig.fill();
    state.ResumeTiming();
    drain_protocol_admissions();
  }
}
BENCHMARK(BM_EmptyQueueAllAdmissible)->Unit(benchmark::kMicrosecond);

}  // namespace drain_bench
