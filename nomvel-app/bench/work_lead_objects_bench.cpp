/*
 * Times the parsing of lead objects and image candidates at the upper sizes of their input. A
 * large diff and a set of faulty picks go through parse_lead_object on a run handle made once per
 * benchmark, and 32 record rows go through parse_image_candidate. The JSON and the rows are built
 * before the timed loop and are const or read through const references, so one iteration cannot
 * change the input of the next.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/app/work_lead/records.hpp"
#include "nomvel/app/work_lead/run.hpp"

namespace {

namespace objects_bench_lead = nomvel::app::work_lead;
namespace objects_bench_ids = nomvel::core::work::ids;
using objects_bench_json = nlohmann::json;

// The handle gets no step store and an empty setup, so it serves parsing and has nowhere to send
// steps.
std::shared_ptr<objects_bench_lead::WorkRunHandle> objects_bench_run() {
  return objects_bench_lead::new_work_run_handle(objects_bench_ids::WorkExecutionId::generate(),
                                                 objects_bench_ids::WorkAttemptId::generate(),
                                                 objects_bench_ids::WorkPlanNodeId::generate(), "reply",
                                                 nomvel::core::work::WorkOutputReview::Mechanical, nullptr, {});
}

// The largest diff the schema describes: 40 hunks of 400 lines of 500 characters, every text trimmed and read.
objects_bench_json objects_bench_diff() {
  objects_bench_json hunks = objects_bench_json::array();
  const std::string text(500, 'x');
  for (int h = 0; h < 40; ++h) {
    objects_bench_json lines = objects_bench_json::array();
    for (int l = 0; l < 400; ++l) lines.push_back({{"op", "add"}, {"text", text}});
    // Each hunk starts where the one before it ends: hunk 1 at 400, hunk 39 at 15,600. The text
    // alone comes to 40 x 400 x 500, or 8,000,000 characters.
    hunks.push_back({{"old_start", h * 400}, {"new_start", h * 400}, {"lines", std::move(lines)}});
  }
  return {{"path", "src/main.cpp"}, {"language", "cpp"}, {"summary", "Rewrite"}, {"hunks", std::move(hunks)}};
}

// Twelve picks, each with a name holding a line break and an overlong reason (24 quiet fixes), and too many facts
// and tags (24 noted repairs): the repair loop at both of its bounds.
objects_bench_json objects_bench_picks() {
  objects_bench_json items = objects_bench_json::array();
  std::string why;
  // Forty times seven characters makes a reason of 280, ending in a space.
  for (int w = 0; w < 40; ++w) why += "reason ";
  for (int i = 0; i < 12; ++i) {
    // Lists of pairs that begin with a string become JSON objects, while the plain string lists
    // under facts and tags become arrays.
    items.push_back({{"name", "Loft\nnumber " + std::to_string(i)},
                     {"why", why},
                     {"facts", {"A: 1", "B: 2", "C: 3", "D: 4", "E: 5", "F: 6"}},
                     {"tags", {"quiet", "sunny", "central", "new", "cheap"}}});
  }
  return {{"facet", "stay"}, {"items", std::move(items)}};
}

void BM_ParseLeadObjectWorstCaseDiff(benchmark::State& state) {
  auto run = objects_bench_run();
  const objects_bench_json diff = objects_bench_diff();
  const objects_bench_lead::LeadObjectCall call{"diff", "Rewrite", {}, {}, false};
  for (auto _ : state) {
    auto parsed = objects_bench_lead::parse_lead_object(*run, {}, call, diff);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseLeadObjectWorstCaseDiff)->Unit(benchmark::kMillisecond);

void BM_ParseLeadObjectPicksAtTheRepairBounds(benchmark::State& state) {
  auto run = objects_bench_run();
  const objects_bench_json picks = objects_bench_picks();
  const objects_bench_lead::LeadObjectCall call{"picks", "Stays", {}, {}, false};
  for (auto _ : state) {
    auto parsed = objects_bench_lead::parse_lead_object(*run, {}, call, picks);
    // Two notes for each of the 12 picks, one for facts and one for tags, make 24; the quiet fixes
    // are not counted. The check keeps the benchmark honest: if a limit changes and fewer repairs
    // are made, it reports an error instead of a faster time. The empty result is tested first
    // because notes is read through it.
    if (!parsed || parsed->notes.size() != 24) state.SkipWithError("the picks were not mended at the bounds");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseLeadObjectPicksAtTheRepairBounds)->Unit(benchmark::kMicrosecond);

// A part's record text as the record listing reads it: 32 rows of 12 fields, the url and the image last.
void BM_ParseImageCandidatePerRow(benchmark::State& state) {
  std::vector<std::string> rows;
  for (int r = 0; r < 32; ++r) {
    std::string row = "name: Lamp " + std::to_string(r);
    // Nine numbered fields with the name, url and image make the 12.
    for (int f = 0; f < 9; ++f) row += " | field" + std::to_string(f) + ": value of field " + std::to_string(f);
    row += " | url: https://shop.example/item/Lamp-" + std::to_string(r) + "/";
    row += " | image: https://img.example/lamp-" + std::to_string(r) + ".jpg";
    rows.push_back(std::move(row));
  }
  for (auto _ : state) {
    for (const std::string& row : rows) {
      auto candidate = objects_bench_lead::parse_image_candidate(row);
      if (!candidate) state.SkipWithError("a row lost its candidate");
      benchmark::DoNotOptimize(candidate);
    }
  }
  // Counts rows, not passes, so the reported rate is per row: 32 items an iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_ParseImageCandidatePerRow)->Unit(benchmark::kMicrosecond);

}  // namespace
