/*
 * Times two costs of the notes service: one Get call sent through the port and answered, and the
 * opening of a library over a folder of 1,000 notes. Each benchmark works in its own scratch
 * directory and prepares its notes before the timed loop.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "nomvel/notes/notes_library.hpp"
#include "nomvel/notes/notes_service.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel;

constexpr std::string_view kServiceBenchProfile = "01J0000000000000000000000B";

class QuietBenchHost final : public notes::NotesHost {
 public:
  void notes_changed(core::notes::NoteChanges) override {}
  void reveal(std::string) override {}
};

// Turns the callback-style call into a blocking one: get() waits until the reply has filled the
// promise, which the callback holds by reference. The measured time therefore includes the
// handover between threads.
core::notes::NoteResponse bench_ask(notes::NotesPort& port, core::ids::ProfileId profile, core::notes::NoteCall call) {
  std::promise<core::notes::NoteResponse> answer;
  auto future = answer.get_future();
  port.call(profile, std::move(call), [&answer](core::notes::NoteResponse r) { answer.set_value(std::move(r)); });
  return future.get();
}

void BM_GetRoundTripThroughThePort(benchmark::State& state) {
  platform::ScratchDirectory scratch;
  auto service = notes::spawn_notes_service(scratch.path(), std::make_shared<QuietBenchHost>());
  const auto profile = core::ids::ProfileId::generate();
  // Created outside the loop, so that writing and indexing the note stay out of the measured time.
  const auto made = bench_ask(**service, profile, core::notes::call::Create{"request-0000000001", "# Bench\nbody"});
  const std::string id = std::get<core::notes::response::Applied>(made).summary.id;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_ask(**service, profile, core::notes::call::Get{id}));
  }
}
BENCHMARK(BM_GetRoundTripThroughThePort)->Unit(benchmark::kMicrosecond);

// The opening of a library of 1,000 notes: the first (the index built from the folder) or a later one (the index
// already in step).
void BM_LibraryOpeningOverAThousandNotes(benchmark::State& state) {
  platform::ScratchDirectory scratch;
  const std::string folder = scratch / ("notes/" + std::string(kServiceBenchProfile) + "/Notes");
  fs::create_directories(folder);
  const std::string body(1000, 'w');
  // The temporary stream closes at the end of each statement, so every file is complete before a
  // library opens. For i = 7 it writes "n7.md", headed "# Note 7".
  for (int i = 0; i < 1000; ++i) std::ofstream(folder + "/n" + std::to_string(i) + ".md") << "# Note " << i << "\n" << body;
  const bool first = state.range(0) == 0;
  if (!first) (void)notes::open_notes_library(scratch.path(), kServiceBenchProfile, 0, [] { return true; });
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      // The index lies beside the "Notes" folder, not in it. Without this removal only the first
      // iteration would build it.
      fs::remove(fs::path(folder).parent_path() / "index.sqlite");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(notes::open_notes_library(scratch.path(), kServiceBenchProfile, 0, [] { return true; }));
  }
}
BENCHMARK(BM_LibraryOpeningOverAThousandNotes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
