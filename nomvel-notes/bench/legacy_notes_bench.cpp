/*
 * Times the rendering of one very large legacy note. Small helpers build the document tree from
 * text nodes up to paragraphs, nested lists and the doc node, and the benchmark checks that tree
 * once before it renders it repeatedly. The note is built outside the timed loop, so its
 * construction does not count.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/notes/legacy_notes.hpp"

namespace {

namespace legacy_bench = nomvel::notes;
using legacy_bench::DocumentNode;

DocumentNode legacy_bench_node(std::string type, std::vector<DocumentNode> content = {}) {
  DocumentNode n;
  n.type = std::move(type);
  n.content = std::move(content);
  return n;
}

DocumentNode legacy_bench_paragraph(std::size_t bytes) {
  DocumentNode text = legacy_bench_node("text");
  std::string value;
  while (value.size() < bytes) value += "1. plain words_with *marks* [x] ";
  // The repeated piece is 32 bytes long, so 128 bytes are four whole pieces; for other sizes this
  // cuts the last one short.
  value.resize(bytes);
  text.text = std::move(value);
  return legacy_bench_node("paragraph", {std::move(text)});
}

// The largest document the earlier storage accepted: 4,096 nodes, 262,144 text bytes, lists nested to the deepest
// level a node may stand at.
legacy_bench::LegacyNote legacy_bench_largest_note() {
  constexpr int kListLevels = 7;  // a list and its item per level, each item's paragraph at the next
  constexpr std::size_t kParagraphs = 2033;
  // The division rounds down to keep the total within the limit: 262,144 / 2,040 gives 128, and
  // 2,040 texts of 128 bytes make 261,120.
  constexpr std::size_t kTextBytes = 262'144 / (kParagraphs + kListLevels);
  DocumentNode deepest = legacy_bench_node("listItem", {legacy_bench_paragraph(kTextBytes)});
  for (int level = 0; level < kListLevels; ++level) {
    // The tree grows from the inside out: level 0 is the innermost list and level 6, a bulletList,
    // the outermost.
    DocumentNode list = legacy_bench_node(level % 2 == 0 ? "bulletList" : "orderedList", {std::move(deepest)});
    // The last list stays without an item around it, because it goes directly into the doc node.
    if (level + 1 == kListLevels) {
      deepest = std::move(list);
    } else {
      deepest = legacy_bench_node("listItem", {legacy_bench_paragraph(kTextBytes), std::move(list)});
    }
  }
  legacy_bench::LegacyNote note;
  note.title = "A large note";
  note.document.document = legacy_bench_node("doc", {std::move(deepest)});
  for (std::size_t i = 0; i < kParagraphs; ++i) {
    note.document.document.content.push_back(legacy_bench_paragraph(kTextBytes));
  }
  return note;
}

void BM_RenderLegacyNoteLargest(benchmark::State& state) {
  const legacy_bench::LegacyNote note = legacy_bench_largest_note();
  if (!nomvel::core::resources::note_document_is_valid(note.document)) {
    state.SkipWithError("the document is not one the earlier storage accepted");
    return;
  }
  const legacy_bench::LegacyTitles titles;
  for (auto _ : state) benchmark::DoNotOptimize(legacy_bench::render_legacy_note(note, titles));
}
BENCHMARK(BM_RenderLegacyNoteLargest)->Unit(benchmark::kMicrosecond);

}  // namespace
