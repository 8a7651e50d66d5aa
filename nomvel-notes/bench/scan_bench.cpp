/*
 * Times a first scan of 10,000 notes into an empty index, and the check whether a batch of watched
 * paths needs a scan. Both work on real files and an SQLite index in a scratch directory of their
 * own.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nomvel/notes/note_index.hpp"
#include "nomvel/notes/note_scan.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel;

struct ScanBenchPlace {
  platform::ScratchDirectory scratch;
  notes::NotesFolder folder{scratch / "Notes"};
  // Must stay declared after `scratch` and `folder`: members are initialised in this order, and
  // open() uses both. Destruction runs in reverse, so the connection closes before the directory
  // goes.
  store::Connection connection = open();

  store::Connection open() {
    fs::create_directory(folder.root);
    auto opened = store::Connection::open(scratch / "index.sqlite");
    (void)notes::prepare_notes_index(*opened);
    return std::move(*opened);
  }
  void write_notes(int count) {
    const std::string body(1000, 'w');
    for (int i = 0; i < count; ++i) {
      std::ofstream(folder.root + "/n" + std::to_string(i) + ".md") << "# Note " << i << "\n" << body;
    }
  }
};

void BM_FirstScanOfTenThousandNotes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new place for each iteration keeps this a first scan; a reused index would already know
    // the notes.
    ScanBenchPlace place;
    place.write_notes(10'000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(notes::scan_notes_folder({place.connection, place.folder}, 0));
  }
}
BENCHMARK(BM_FirstScanOfTenThousandNotes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WatchBatchOfOwnWrites(benchmark::State& state) {
  ScanBenchPlace place;
  place.write_notes(256);
  (void)notes::scan_notes_folder({place.connection, place.folder}, 0);
  // The paths name the same 256 files that were just scanned, so the index already holds them
  // unchanged.
  notes::NoteWatchBatch::Taken taken;
  for (int i = 0; i < 256; ++i) taken.paths.push_back(place.folder.root + "/n" + std::to_string(i) + ".md");
  for (auto _ : state) {
    benchmark::DoNotOptimize(notes::watch_batch_needs_scan({place.connection, place.folder}, taken));
  }
}
BENCHMARK(BM_WatchBatchOfOwnWrites)->Unit(benchmark::kMillisecond);

}  // namespace
