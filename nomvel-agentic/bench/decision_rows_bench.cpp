// The rows of a listing of 8 lists of 30 records, each record a titled link, over 6 columns: the link and five
// generate columns left undecided, so every cell is looked for in a "Page facts" line of 240 facts (one per record)
// before the one read of the records is cited.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/rows.hpp"
#include "nomvel/url/url.hpp"

namespace decision_rows_bench {

using namespace nomvel::agentic::observation;
namespace transport = nomvel::agentic::provider_transport;

// Times the choosing of table rows for 240 records whose values stand in one text line of the
// page. listing_fixture builds the observation and the plan side by side, because the plan refers
// to the observation's nodes by ref and carries its digest. Both stay unchanged through the timed
// loop, which passes them to choose_record_rows with the plan's own binding as the current one.
// The page has 490 nodes: a document, eight lists of 61 nodes and the facts line.
constexpr int kLists = 8;
constexpr int kRecordsPerList = 30;

// The two belong together: the plan's refs, binding and digest hold for this observation alone.
struct Listing {
  SemanticObservation observation;
  transport::DecisionRecordPlan plan;
};

Listing listing_fixture() {
  Listing listing;
  SemanticObservation& observation = listing.observation;
  observation.header.context.kind = 1;
  observation.header.generation = 7;
  SemanticFrame frame{.identity = PageContextIdentity{.origin = *nomvel::url::parse("https://shop.example/")}};
  // The returned reference points into the vector, so it holds until the next add may reallocate.
  // Callers finish with a node before adding another.
  const auto add = [&](SemanticRole role, std::optional<std::uint16_t> parent) -> SemanticNode& {
    SemanticNode& node = frame.nodes.emplace_back();
    node.role = role;
    node.parent = parent;
    node.ref = static_cast<std::uint16_t>(frame.nodes.size());
    node.runtime_key = 100 + frame.nodes.size();
    return node;
  };
  add(SemanticRole::Document, std::nullopt);
  std::string facts;
  std::vector<transport::PlannedRecord> records;
  for (int l = 0; l < kLists; ++l) {
    // Positions are read before the add that fills them, so list and root name the node about to
    // be created.
    const auto list = static_cast<std::uint16_t>(frame.nodes.size());
    add(SemanticRole::List, 0);
    for (int r = 0; r < kRecordsPerList; ++r) {
      const std::string item = std::to_string(l * kRecordsPerList + r);
      const auto root = static_cast<std::uint16_t>(frame.nodes.size());
      add(SemanticRole::ListItem, list);
      SemanticNode& link = add(SemanticRole::Link, root);
      link.name = "Item " + item;
      link.destination = *nomvel::url::parse("https://shop.example/item-" + item);
      // Parents are positions but records speak in refs, which are one higher. For the first
      // record the item is at position 2, so its anchor is ref 3 and its link is ref 4.
      records.push_back({.anchor = static_cast<std::uint16_t>(root + 1),
                         .members = {static_cast<std::uint16_t>(root + 1), link.ref},
                         .title = link.ref,
                         .link = link.ref});
      if (!facts.empty()) facts += " ;; ";
      facts += "name: Item " + item + " | price: " + item + " | colour: blue | size: " + item +
               " | maker: Shop | stock: 3 | url: https://shop.example/item-" + item;
    }
  }
  // Added after the lists, so it shifts none of the positions and refs the records already hold.
  SemanticNode& line = add(SemanticRole::Paragraph, 0);
  line.name = std::string(transport::kPageFactsName);
  line.text = std::move(facts);
  // Entry i points at position i, matching the ref i + 1 given in add.
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    observation.snapshot.ref_table.push_back(
        RefTableEntry{.frame_position = 0, .node_position = static_cast<std::uint16_t>(i)});
  }
  observation.snapshot.frames.push_back(std::move(frame));

  // The five text columns are named like keys in the facts line; the link's address stands there
  // under url instead.
  std::vector<SchemaField> columns = {SchemaField{"link", UrlKind{2048}, true}};
  for (const char* name : {"price", "colour", "size", "maker", "stock"}) columns.push_back({name, TextKind{64}});
  // The item cap equals the 8 × 30 records, so a full listing just fits.
  const SchemaField rows{.name = "items", .kind = RowsKind{.fields = std::move(columns), .max_items = 240}};
  listing.plan.binding = transport::DecisionPageBinding{.page = observation.header.context};
  // Taken once the frame and the ref table are in place, since a later change to the observation
  // would leave the plan with a stale digest.
  listing.plan.ack_digest = observation_ack_digest(observation).digest;
  listing.plan.records = std::move(records);
  listing.plan.record_work = transport::record_work_for_request(
      ExtractionSchema{.fields = {rows}, .schema_id = 3, .role_mask = kAllRolesMask});
  // The slots are derived from the columns of record_work, so that must be set first.
  listing.plan.column_slots = transport::record_column_slots(listing.plan.record_work.columns);
  return listing;
}

void BM_ChooseRecordRowsFromPageFacts(benchmark::State& state) {
  const Listing listing = listing_fixture();
  for (auto _ : state) {
    auto rows =
        transport::choose_record_rows(listing.plan, listing.observation, listing.plan.binding, nullptr, nullptr);
    // Fewer than 240 rows would mean that less work was timed, so the run is reported as an error
    // instead.
    if (!rows || rows->rows->size() != kLists * kRecordsPerList) state.SkipWithError("the rows were refused");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ChooseRecordRowsFromPageFacts)->Unit(benchmark::kMillisecond);

}  // namespace decision_rows_bench
