// Classifying an engine's result against its native execution: an accepted effect of a 4,096-byte typed text (the
// echo compared byte for byte) and a result past its deadline, with the allocations of one classification counted,
// since the engine's results arrive on every action and classifying must build nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/policy/native_execution.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace native_execution_bench {

using namespace nomvel::agentic::policy;

// The action and the request must describe the same typing: both carry the same kind and the same
// id bytes. The payload is ASCII, so its 4,096 bytes are also 4,096 characters, the number given
// in both counts.
NativeExecution typing_execution() {
  PreparedNativeAction action{.kind = kNativeTypeText, .first_sequence = 7, .second_sequence = 9};
  action.action_id.fill(0x42);
  NativeExecutionRequest request{.kind = kNativeTypeText,
                                 .armed = true,
                                 .first_count = 4'096,
                                 .second_count = 4'096,
                                 .settle_millis = 1'500,
                                 .payload = std::string(4'096, 'w')};
  request.action_id.fill(0x42);
  return *bind_native_execution(action, request, 1'000);
}

// Shared by both benchmarks, which build the execution and the result beforehand, so the loop
// holds nothing but the classification. The counter is the thread's allocation total after the
// loop less the total before it, divided by the passes: 0 means that none allocated, 1 means one
// allocation for each classification.
void classify(benchmark::State& state, const NativeResult& result, const NativeExecution& execution) {
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  for (auto _ : state) {
    // The verdict is made and destroyed inside the loop, so any memory it held would show in the
    // allocation count.
    NativeVerdict verdict = classify_native_result(execution, result);
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["allocations"] = static_cast<double>(nomvel::platform::allocations_on_this_thread() - before) /
                                  static_cast<double>(state.iterations());
}

void BM_ClassifyAcceptedTyping(benchmark::State& state) {
  const NativeExecution execution = typing_execution();
  // The echo is derived from the execution itself and the counts repeat those of the request, so a
  // byte comparison finds no early difference and has to run through all 4,096 bytes.
  const NativeResult result =
      make_native_effect_result({.execution = execution, .echo = native_echo_of(execution)}, {.tag = 1,
                                                                                              .started_at = 1'200,
                                                                                              .ended_at = 2'000,
                                                                                              .first_count = 4'096,
                                                                                              .second_count = 4'096,
                                                                                              .verification = {0, 1}});
  // Checked once before the timed loop, because a refused result could return early and the figure
  // would then not be that of an accepted effect.
  if (classify_native_result(execution, result).verdict_class != 1) state.SkipWithError("the effect was refused");
  classify(state, result, execution);
}
BENCHMARK(BM_ClassifyAcceptedTyping);

void BM_ClassifyLateResult(benchmark::State& state) {
  const NativeExecution execution = typing_execution();
  // The last argument is one past the execution's deadline, the nearest whole value that is late.
  // The echo still matches, so the result does not differ in its text.
  const NativeResult result =
      make_native_result({.execution = execution, .echo = native_echo_of(execution)}, 4, execution.deadline + 1);
  // Confirms that the deadline decides the outcome, so the benchmark cannot silently time another
  // verdict.
  if (classify_native_result(execution, result).outcome != NativeOutcome::Timeout) {
    state.SkipWithError("the late result was not a timeout");
  }
  classify(state, result, execution);
}
BENCHMARK(BM_ClassifyLateResult);

}  // namespace native_execution_bench
