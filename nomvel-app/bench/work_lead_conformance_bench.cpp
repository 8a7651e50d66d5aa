/*
 * Times the checks and rewrites the lead applies to its data: citing sheet rows, conforming picks
 * to a schema, compacting a conversation, digesting records and reading canvas objects. Everything
 * runs synchronously on data made in memory before the loop, and no benchmark depends on another.
 * Where a call changes its input, a pass works on a copy of the original, except in the benchmark
 * that compacts a conversation already compacted. Those copies are part of the figure unless the
 * timing is paused around them.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/canvas_views.hpp"
#include "nomvel/app/work_lead/conversation.hpp"
#include "nomvel/app/work_lead/records.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/schema.hpp"
#include "nomvel/app/work_lead/value_sources.hpp"
#include "nomvel/core/work/picks.hpp"

namespace {

using namespace nomvel::app::work_lead;
namespace conformance_ids = nomvel::core::work::ids;

// The run's full 160 sources, each a page record of 8,192 bytes over lines, in four reads; the sheet's 200 rows of
// 10 cells each cite a page whose text holds their values near its end, so every cell scans most of a page.
void BM_SheetValueSourcesOf200RowsAnd160Pages(benchmark::State& state) {
  std::vector<conformance_ids::WorkArtifactId> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(conformance_ids::WorkArtifactId::generate());
  std::vector<RunSource> sources;
  for (std::size_t i = 0; i < 160; ++i) {
    RunSource source;
    // Deals the sources out in turn, so each of the four reads holds 40 of them.
    source.read_id = reads[i % 4];
    // Keys count from 1 while the pages count from 0: page 5 belongs to source "s6".
    source.key = "s" + std::to_string(i + 1);
    FoundPageRecord record;
    record.read_id = source.read_id;
    std::string text;
    while (text.size() < 7'900) text += "Listing line with words and 1,120 figures\n";
    // The 42-byte filler line stops at 7,938 bytes, and the ten values add at most 100 more, so
    // the resize below only pads with spaces and never cuts a value off.
    for (std::size_t c = 0; c < 10; ++c) text += " page" + std::to_string(i) + "v" + std::to_string(c);
    text.resize(8'192, ' ');
    record.captured_text = std::move(text);
    source.page_record = std::move(record);
    sources.push_back(std::move(source));
  }
  nlohmann::json sheet = {{"rows", nlohmann::json::array()}};
  for (std::size_t r = 0; r < 200; ++r) {
    nlohmann::json cells = nlohmann::json::array();
    // Cells and source use the same r % 160, so each row cites the page that holds its values: row
    // 165 has "page5v0" to "page5v9" and cites "s6".
    for (std::size_t c = 0; c < 10; ++c) cells.push_back("page" + std::to_string(r % 160) + "v" + std::to_string(c));
    sheet["rows"].push_back({{"source", "s" + std::to_string(r % 160 + 1)}, {"cells", std::move(cells)}});
  }
  const std::vector<std::string> keys;
  for (auto _ : state) {
    // Each pass starts from the sheet as first written, whatever the call does to its data.
    nlohmann::json data = sheet;
    auto supporting = sheet_value_sources(data, keys, sources);
    // The 200 rows cite 160 different sources, since rows 160 to 199 repeat the first 40, so each
    // source is expected just once in the result.
    if (!supporting || supporting->size() != 160) state.SkipWithError("the sheet did not check");
    benchmark::DoNotOptimize(supporting);
  }
}
BENCHMARK(BM_SheetValueSourcesOf200RowsAnd160Pages)->Unit(benchmark::kMillisecond);

void BM_PruneAndCheckTwelvePicks(benchmark::State& state) {
  const nlohmann::json schema = *object_kind_schemas("picks");
  nlohmann::json picks = {{"facet", "stay"}, {"items", nlohmann::json::array()}};
  for (int i = 0; i < 12; ++i) {
    // The braces decide the JSON type: a list of key and value pairs becomes an object, and the
    // additional pair around the one fact makes facts an array.
    picks["items"].push_back({{"name", "Stay " + std::to_string(i)},
                              {"subtitle", "Old town"},
                              {"price", {{"display", "120 EUR"}, {"amount", 120}, {"currency", "EUR"}}},
                              {"rating", {{"value", "8.6"}, {"max", 10}}},
                              {"facts", {{{"label", "Beds"}, {"value", "2"}, {"kind", "text"}}}},
                              {"url", nullptr},
                              {"colour", "red"}});
  }
  for (auto _ : state) {
    nlohmann::json data = picks;
    std::vector<std::string> dropped;
    // Pruning changes the data in place and has to come first, since the check is meant for what
    // is left.
    prune_to_kind_schema(schema, data, "", dropped);
    auto fault = check_against_kind_schema(schema, data, "");
    // A pass counts only if nothing is at fault and 12 fields were dropped, which is one for each
    // of the 12 like items.
    if (fault || dropped.size() != 12) state.SkipWithError("the picks did not conform");
    benchmark::DoNotOptimize(fault);
  }
}
BENCHMARK(BM_PruneAndCheckTwelvePicks)->Unit(benchmark::kMicrosecond);

// A 240,000-byte conversation of 40 turns, each a call and a 6,000-byte read result with source lines: the first run
// replaces the old long results by notes, then a budget of 120,000 bytes shortens the oldest until it fits.
std::vector<nomvel::agentic::provider_transport::LeadMessage> conformance_conversation() {
  namespace lpt = nomvel::agentic::provider_transport;
  // Ends up with 81 messages: the opening question, then 40 pairs in which the result carries the
  // id of its call, "c0" with "c0".
  std::vector<lpt::LeadMessage> messages;
  messages.push_back(lpt::LeadUserMessage{{lpt::LeadText{"Find a quiet hotel in Lisbon"}}});
  for (int i = 0; i < 40; ++i) {
    lpt::LeadAssistantMessage call;
    call.items.push_back(lpt::LeadToolCall{"c" + std::to_string(i), "read", {{"url", "https://a.example/"}}});
    messages.push_back(std::move(call));
    std::string text = "Read https://a.example/" + std::to_string(i) + "\n[s1] Hotel A\n[s2] Hotel B\n";
    // Pads the few source lines to exactly 6,000 bytes, so the 40 results make up the 240,000.
    text.resize(6'000, 'x');
    messages.push_back(lpt::LeadToolResultsMessage{{{"c" + std::to_string(i), std::move(text), false}}});
  }
  return messages;
}

void BM_CompactUnchangedConversation(benchmark::State& state) {
  auto messages = conformance_conversation();
  // The first compaction does the real work here, untimed, so the loop measures what a repeat
  // costs under the same budget.
  compact_lead_conversation(messages, kConversationBudgetMax);
  for (auto _ : state) {
    compact_lead_conversation(messages, kConversationBudgetMax);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_CompactUnchangedConversation)->Unit(benchmark::kMicrosecond);

void BM_CompactConversationShortening(benchmark::State& state) {
  const auto fresh = conformance_conversation();
  for (auto _ : state) {
    // Compaction edits the messages in place, so each pass needs the long conversation back; the
    // pause keeps that copy out of the figure.
    state.PauseTiming();
    auto messages = fresh;
    state.ResumeTiming();
    // Half the size of the results, so the budget cannot be met without shortening.
    compact_lead_conversation(messages, 120'000);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_CompactConversationShortening)->Unit(benchmark::kMicrosecond);

void BM_PartRecordsDigestOf256Records(benchmark::State& state) {
  const auto part = conformance_ids::WorkPartId::generate();
  std::vector<NativeRecord> records(256);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // All 256 records carry the owner that the digest is asked for.
    records[i].owner = part;
    records[i].name = "Hotel " + std::to_string(i);
    for (int f = 0; f < 6; ++f) {
      records[i].facts.push_back({"Label " + std::to_string(f),
                                  nomvel::core::work::collection::browse_value::Text{},
                                  f == 0 ? NativeFactValue{native_value::Money{"120", "EUR"}}
                                         : NativeFactValue{std::string("a value of some words")},
                                  {0}});
    }
  }
  for (auto _ : state) {
    std::string digest = part_records_digest(records, part);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_PartRecordsDigestOf256Records)->Unit(benchmark::kMicrosecond);

// The lead reads 24 picks objects of 12 items at once, each citing two sources: every object is written, its media
// stripped, its positions turned into the run's keys and weighed against the answer's budget.
void BM_ReadCanvasObjectsOf24(benchmark::State& state) {
  namespace cw = nomvel::core::work;
  auto run = new_work_run_handle(
      conformance_ids::WorkExecutionId::generate(), conformance_ids::WorkAttemptId::generate(),
      conformance_ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
  cw::runtime::WorkExecutionFact request;
  request.id = conformance_ids::WorkExecutionId::generate();
  cw::runtime::WorkStepFact publish;
  publish.kind = cw::runtime::step_kind::Publish{};
  std::vector<std::string> asked;
  for (int o = 0; o < 24; ++o) {
    cw::artifact::WorkArtifactV1 object;
    object.id = conformance_ids::WorkArtifactId::generate();
    object.title = "Stays " + std::to_string(o);
    // Two links, so the positions 0 and 1 that the items take in turn below are both in range.
    object.evidence = {cw::WorkEvidenceLink{conformance_ids::WorkArtifactId::generate(), 1},
                       cw::WorkEvidenceLink{conformance_ids::WorkArtifactId::generate(), 2}};
    cw::WorkPicksData picks;
    for (int i = 0; i < 12; ++i) {
      cw::WorkPickV1 item;
      item.name = "Hotel " + std::to_string(i) + " by the river";
      item.subtitle = "Old town, quiet street";
      item.source = static_cast<std::uint16_t>(i % 2);
      picks.items.push_back(std::move(item));
    }
    object.data = std::move(picks);
    // The id is noted in the step and in the asked list before the object is moved into the
    // request.
    publish.artifacts.push_back(object.id);
    asked.push_back(object.id.to_string());
    request.artifacts.push_back(std::move(object));
  }
  // Added once it lists all 24 objects, so that the published step and the request's artifacts
  // agree.
  request.steps.push_back(std::move(publish));
  // The list holds a copy of the request, which is why request.id can still be read on the next
  // line.
  const std::vector<cw::runtime::WorkExecutionFact> requests = {request};
  const std::vector<CanvasEntry> entries = collect_canvas_entries(requests, request.id);
  for (auto _ : state) {
    // The same run handle serves every pass, so whatever the first one leaves in it is there for
    // the later ones.
    std::string answer = read_canvas_objects(*run, entries, asked);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ReadCanvasObjectsOf24)->Unit(benchmark::kMicrosecond);

}  // namespace
