/*
 * Times two separate operations on large inputs: reading a note of about 1 MiB as Markdown, and
 * making a file stem from a title of 10,000 bytes. Both inputs are built before the timed loops.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/notes/markdown.hpp"
#include "nomvel/notes/note_files.hpp"

namespace {

// About 1 MiB of headings, lists and paragraphs with 128 distinct wiki links spread through it.
std::string bench_large_note() {
  std::string note = "# A large note\n\n";
  int section = 0;
  while (note.size() < 1024 * 1024) {
    note += "## Section " + std::to_string(section) + "\n\n";
    // The remainder makes the link names repeat: sections 2 and 130 both link to "Linked note 2".
    note += "- first item with *emphasis* and `code`\n- second item [[Linked note " + std::to_string(section % 128) +
            "]]\n\n";
    note += "A paragraph of ordinary prose that goes on for a while, with **strong** words and a [link](x.md).\n\n";
    ++section;
  }
  return note;
}

void BM_ReadNoteMarkdownLarge(benchmark::State& state) {
  const std::string note = bench_large_note();
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::notes::read_note_markdown(note));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ReadNoteMarkdownLarge)->Unit(benchmark::kMicrosecond);

void BM_NoteFileStemLongTitle(benchmark::State& state) {
  std::string title;
  while (title.size() < 10'000) title += "Plan: Q3 / Q4? ";
  // The piece is 15 bytes long, so 667 repeats give 10,005 bytes and the last five are cut off.
  title.resize(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::notes::note_file_stem(title));
}
BENCHMARK(BM_NoteFileStemLongTitle)->Unit(benchmark::kMicrosecond);

}  // namespace
