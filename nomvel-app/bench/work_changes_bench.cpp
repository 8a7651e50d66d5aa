#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/app/work/work_changes.hpp"
#include "nomvel/app/work_lead/lead_helpers.hpp"

namespace {

using namespace nomvel::app;
using nomvel::core::work::ids::WorkId;

// One notification among 64 Works that each have a subscribed receiver with a waker armed: the registry lookup,
// the version step and the one waker it calls.
void BM_NotifyWorkChangeAmong64Works(benchmark::State& state) {
  std::vector<WorkId> works;
  std::vector<work::WorkChangeReceiver> receivers;
  for (int i = 0; i < 64; ++i) {
    works.push_back(WorkId::generate());
    receivers.push_back(work::subscribe_work_changes(works.back()));
  }
  std::size_t at = 0;
  std::uint64_t woken = 0;
  for (auto _ : state) {
    receivers[at].on_next_change([&] { ++woken; });
    work::notify_work_change(works[at]);
    static_cast<void>(work::work_change_pending(receivers[at]));
    at = (at + 1) % works.size();
  }
  benchmark::DoNotOptimize(woken);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyWorkChangeAmong64Works);

// Notes for 200 changed files from a 64 KiB report whose lines name other files; every tenth entry is named near the
// end, the rest nowhere, so most entries scan the whole text.
void BM_CollectChangeNotes200Entries64KiB(benchmark::State& state) {
  std::vector<work_lead::ChangeEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({"src/module_" + std::to_string(i) + ".rs", "", {}, "rust", 1, 1});
  std::string text;
  while (text.size() < 64 * 1024 - 2'000) text += "- other/file_without_a_note.rs: nothing to say here at all\n";
  for (int i = 0; i < 200; i += 10) text += "- module_" + std::to_string(i) + ".rs: fixed it\n";
  for (auto _ : state) {
    work_lead::ChangeNotes notes;
    work_lead::collect_change_notes(entries, text, notes);
    benchmark::DoNotOptimize(notes);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_CollectChangeNotes200Entries64KiB);

}  // namespace
