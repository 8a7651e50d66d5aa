// The expected recipients of a site task with a long goal: the e-mail addresses and hashtags of a 4 KB goal and the
// "to:" lines of 4 KB of exact content, each kept once.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/work_composition/open_objective/site_work/browse_page_task.hpp"

namespace {

namespace oo = nomvel::work_composition::open_objective;

// Sentences with an address and a tag every few words, repeated to `bytes`.
std::string filled(std::string_view unit, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() + unit.size() < bytes; ++i) {
    text += unit;
    text += std::to_string(i);
  }
  return text;
}

void BM_ExpectedRecipients(benchmark::State& state) {
  const std::string goal = filled("Reply to ann.lee@mail.example about the #launch plan and copy bo@x.example ", 4096);
  const std::string exact =
      filled("To: team@corp.example, ann.lee@mail.example\ncc: boss@corp.example\nThe plan for next week is ", 4096);
  for (auto _ : state) benchmark::DoNotOptimize(oo::expected_recipients(goal, exact));
}
BENCHMARK(BM_ExpectedRecipients)->Unit(benchmark::kMicrosecond);

}  // namespace
