// Typed reads of stored records beside a generic document parse of the same text: about 4 MB of Work artifacts
// and of recently closed tabs, read by their declarations and parsed into a nlohmann-json DOM. Each case reports
// the typed read's MB/s, the DOM parse's MB/s and their ratio, so a change that loses the typed reader's lead shows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/declare.hpp"

namespace bench {

using nomvel::core::BoundedClosedTab;
using nomvel::core::work::artifact::WorkArtifactV1;

// Gives the stored records one enclosing JSON object, so that a single typed read covers the whole
// text and yields the artifacts as a vector.
struct ArtifactShelf {
  std::vector<WorkArtifactV1> artifacts;
};
struct ClosedTabs {
  std::vector<BoundedClosedTab> tabs;
};

// The description is built on the first call and kept in a static, so timed reads after that reuse
// it. The key "artifacts" must stay the one that artifacts_text spells out by hand, or the text no
// longer matches the declaration.
NOMVEL_JSON_TYPE(ArtifactShelf) {
  static const auto& d = nomvel::json::record<ArtifactShelf>("bench", "ArtifactShelf")
                             .field("artifacts", &ArtifactShelf::artifacts, nomvel::json::required)
                             .build();
  return d;
}

// Serves both directions: closed_tabs_text writes its text through this declaration and the
// benchmark reads it back through the same one.
NOMVEL_JSON_TYPE(ClosedTabs) {
  static const auto& d = nomvel::json::record<ClosedTabs>("bench", "ClosedTabs")
                             .field("tabs", &ClosedTabs::tabs, nomvel::json::required)
                             .build();
  return d;
}

constexpr std::size_t kTargetBytes = 4 << 20;

// Artifact data of several kinds, as the runtime stores them.
constexpr std::string_view kData[] = {
    R"({"kind":"document","paragraphs":["One paragraph of findings about the subject at hand.","Two"]})",
    R"({"kind":"comparison_matrix","subjects":[{"name":"A","descriptor":"d"},{"name":"B"}],"criteria":[{"name":"Speed","kind":{"kind":"measurement","unit":"ms","basis":"median"}},{"name":"Score","kind":{"kind":"rating","rubric":"r","scale_max":5}},{"name":"Free","kind":{"kind":"presence"}}],"cells":[[{"value":{"kind":"measurement","value":"12.5"},"evidence":[1]},{"value":{"kind":"rating","value":4},"general_knowledge":true},{"value":{"kind":"presence","present":false},"note":"n"}],[{"value":{"kind":"unknown"}},{"value":{"kind":"rating","value":2}},{"value":{"kind":"presence","present":true}}]],"notes":["x"]})",
    R"({"kind":"findings","subjects":[{"name":"A"}],"items":[{"claim":"C","subject":0,"evidence":[0],"confidence":"contradicted","detail":"D"},{"claim":"E","confidence":"inferred","general_knowledge":true}]})",
    R"({"kind":"diagram","nodes":[{"id":"api","name":"API","kind":"gateway","vendor":"cloud.example","note":"n","layer":"edge"},{"id":"db","name":"DB","kind":"store"}],"edges":[{"from":"api","to":"db","label":"SQL"},{"from":"db","to":"api"}],"layers":[{"id":"edge","name":"Edge"}]})",
    R"({"kind":"code","language":"cpp","text":"int x;\nint y;\nreturn x + y;","notes":[{"from":1,"to":2,"text":"Two"}]})",
    R"({"kind":"plot","style":"bar_horizontal","x":{"kind":"category"},"y":{"label":"Cost","format":"money","currency":"EUR"},"series":[{"name":"S","points":[{"x":"Mon","y":"250"},{"x":"Tue","y":"310"}]}],"headline":{"label":"Top","value":"310"},"basis":"Invoices","knowledge":true})",
};

// Pastes the JSON together by hand instead of writing it from records, so the field names here
// have to follow the artifact declarations. Size is tested before each artifact is added, so the
// last one is whole and the text ends slightly past 4,194,304 bytes.
std::string artifacts_text() {
  std::string text = R"({"artifacts":[)";
  for (std::size_t i = 0; text.size() < kTargetBytes; ++i) {
    if (i) text += ',';
    text += R"({"version":1,"id":"01HZX3K5Q8M4N7P2R9S6T1V0W1","execution":"01HZX3K5Q8M4N7P2R9S6T1V0W2",)"
            R"("node":"01HZX3K5Q8M4N7P2R9S6T1V0W3","attempt":"01HZX3K5Q8M4N7P2R9S6T1V0W4","output":"summary",)"
            R"("title":"Artifact )";
    // The index makes each title different, while the ids repeat in all artifacts.
    text += std::to_string(i);
    text += R"(","data":)";
    // Cycles through the six data samples: artifacts 0 and 6 are documents, artifact 7 is a
    // comparison matrix. The mix therefore stays even however many artifacts fit.
    text += kData[i % std::size(kData)];
    text += R"(,"evidence":[{"extraction_id":"01HZX3K5Q8M4N7P2R9S6T1V0W5","source_id":3}],)"
            R"("review":"mechanical","presentation":"automatic"})";
  }
  text += "]}";
  return text;
}

// Fills real records and lets the JSON writer produce the text. One tab is reused as a template:
// ids and zoom are set once, and each pass changes the URL, title and closing time before
// push_back copies it.
std::string closed_tabs_text() {
  ClosedTabs tabs;
  BoundedClosedTab tab;
  // Each literal has to read as an id, because the result is dereferenced at once.
  tab.profile = *nomvel::core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WA");
  tab.space = *nomvel::core::ids::SpaceId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WB");
  tab.session_id = *nomvel::core::ids::ClosedSessionId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WC");
  tab.zoom = 1.25;
  for (std::size_t i = 0, bytes = 0; bytes < kTargetBytes; ++i) {
    tab.url = "https://example.com/articles/" + std::to_string(i) + "?ref=home";
    // The quotation marks have to be escaped in JSON, so reading a title includes undoing escapes.
    tab.title = "An article about \"something\" number " + std::to_string(i);
    tab.closed_at_ms = 1712345678901 + i;
    tabs.tabs.push_back(tab);
    // Estimates the written size, with 200 bytes standing for the ids, numbers and keys. The first
    // tab counts 39 + 37 + 200 = 276 bytes, so the finished text is near the target, not exactly
    // at it.
    bytes += tab.url.size() + tab.title.size() + 200;
  }
  return nomvel::json::write(tabs);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The typed read runs under the benchmark's clock; the DOM parse of the same text runs as many times afterwards.
template <class T>
void typed_beside_dom(benchmark::State& state, const std::string& text) {
  // An untimed trial read, so that a text the declaration refuses is reported as an error instead
  // of being timed as a fast failure.
  if (!nomvel::json::read<T>(text, nomvel::json::persisted)) state.SkipWithError("the text does not read");
  std::size_t runs = 0;
  // A clock of its own, because the typed time is needed inside this function to form the ratio.
  const auto typed_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto value = nomvel::json::read<T>(text, nomvel::json::persisted);
    benchmark::DoNotOptimize(value);
    ++runs;
  }
  const double typed_seconds = seconds_since(typed_start);
  const auto dom_start = std::chrono::steady_clock::now();
  // Repeats the parse exactly as often as the typed read ran, so both times cover the same number
  // of bytes. This loop lies outside the benchmark's own, so its time stays out of the reported
  // time per iteration.
  for (std::size_t i = 0; i < runs; ++i) {
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  const double dom_seconds = seconds_since(dom_start);
  // Megabytes here are 1,000,000 bytes: a 4.2 MB text read 100 times gives 420.
  const double megabytes = static_cast<double>(text.size()) * static_cast<double>(runs) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * runs));
  state.counters["typed_MB/s"] = megabytes / typed_seconds;
  state.counters["dom_MB/s"] = megabytes / dom_seconds;
  // Dividing the times the other way round gives the ratio of the speeds, since the bytes are
  // equal. With 2 s for the DOM and 0.5 s for the typed read it is 4, and above 1 the typed read
  // is faster.
  state.counters["typed/dom"] = dom_seconds / typed_seconds;
}

void BM_WorkArtifactsTypedBesideDom(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the text is built once.
  static const std::string text = artifacts_text();
  typed_beside_dom<ArtifactShelf>(state, text);
}
BENCHMARK(BM_WorkArtifactsTypedBesideDom)->Unit(benchmark::kMillisecond);

// A sheet artifact of about 500 KB, read on each of the three roads artifact data arrives on (0: stored text,
// 1: an enclosing record's member, 2: a value tree's text).
std::string sheet_text() {
  std::string text = R"({"kind":"sheet","columns":[{"label":"Name","kind":"text"},{"label":"Price","kind":"money",)"
                     R"("currency":"EUR"},{"label":"Open","kind":"yes_no"}],"rows":[)";
  for (int i = 0; text.size() < 500'000; ++i) {
    if (i > 0) text += ',';
    // One cell per column, in column order, with the yes_no cell left blank. The source number
    // runs from 0 to 6 and starts again at row 7.
    text += R"({"cells":["Row )" + std::to_string(i) + R"( with a longer name","12.50",""],"source":)" +
            std::to_string(i % 7) + "}";
  }
  text += R"(],"note":"n"})";
  return text;
}

// The numbers are the benchmark's first argument. Anything other than 0 or 1 takes the value-tree
// road, so a new road needs its own case as well as a wider argument range.
std::expected<nomvel::core::work::WorkArtifactDataV1, nomvel::json::ReadError> read_on_road(std::int64_t road,
                                                                                            std::string_view text) {
  using namespace nomvel::core::work;
  switch (road) {
    case 0:
      return read_stored_artifact_data(text);
    case 1:
      return read_artifact_data_member(text);
    default:
      return read_artifact_data_tree(text);
  }
}

// Shared by the sheet and nesting cases; both must register the road as argument 0. The trial read
// uses the same road as the timed ones, so a text refused on one road skips that road's run alone.
void read_artifact_on_road(benchmark::State& state, const std::string& text) {
  const auto road = state.range(0);
  if (!read_on_road(road, text)) return state.SkipWithError("the text does not read");
  for (auto _ : state) {
    auto data = read_on_road(road, text);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SheetArtifactOnEachRoad(benchmark::State& state) {
  static const std::string text = sheet_text();
  read_artifact_on_road(state, text);
}
BENCHMARK(BM_SheetArtifactOnEachRoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Documents of about 500 KB in all whose "formatted" trees are `levels` nodes deep: at the same size, doubling the
// depth must leave the bytes per second where they were on every road.
std::string nested_documents_text(std::int64_t levels) {
  // One tree takes 33 bytes per level plus 29 for the leaf: 524 bytes at 15 levels, 2,009 at 60.
  std::string tree;
  for (std::int64_t i = 0; i < levels; ++i) tree += R"({"type":"paragraph","content":[)";
  tree += R"({"type":"text","text":"leaf"})";
  for (std::int64_t i = 0; i < levels; ++i) tree += "]}";
  // Whole trees are added as siblings until the size is reached, about 953 of them at 15 levels
  // and 249 at 60, so depth changes while the total stays within one tree of 500,000 bytes.
  std::string nodes;
  while (nodes.size() < 500'000) nodes += (nodes.empty() ? "" : ",") + tree;
  return R"({"kind":"document","paragraphs":["p"],"formatted":{"version":1,"document":{"type":"doc","content":[)" +
         nodes + "]}}}";
}

void BM_FormattedNestingOnEachRoad(benchmark::State& state) {
  // Not static, unlike the other texts, because it depends on the depth in argument 1.
  const std::string text = nested_documents_text(state.range(1));
  read_artifact_on_road(state, text);
}
// Runs all nine pairs of road and depth; compare depths within one road.
BENCHMARK(BM_FormattedNestingOnEachRoad)->ArgsProduct({{0, 1, 2}, {15, 30, 60}})->Unit(benchmark::kMillisecond);

void BM_ClosedTabsTypedBesideDom(benchmark::State& state) {
  static const std::string text = closed_tabs_text();
  typed_beside_dom<ClosedTabs>(state, text);
}
BENCHMARK(BM_ClosedTabsTypedBesideDom)->Unit(benchmark::kMillisecond);

// Identifier reads as the stored records do them: a JSON string through the decode table, then (canonical types)
// the re-encoding compared with the text. The time per item is the time per identifier.
template <class Id>
void read_identifiers(benchmark::State& state, bool lower_case) {
  std::string text = "\"" + nomvel::core::new_time_ordered_id() + "\"";
  if (lower_case) {
    // Shifts ASCII capitals alone, so the digits and the surrounding quotes stay as they are.
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (!nomvel::json::read<Id>(text, nomvel::json::persisted)) state.SkipWithError("the text does not read");
  for (auto _ : state) {
    auto id = nomvel::json::read<Id>(text, nomvel::json::persisted);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ReadCanonicalWorkIdJson(benchmark::State& state) {
  read_identifiers<nomvel::core::work::ids::WorkId>(state, false);
}
BENCHMARK(BM_ReadCanonicalWorkIdJson);

// Passes the id in lower case, so this case runs only as long as ItemId accepts that spelling.
void BM_ReadLenientItemIdJson(benchmark::State& state) {
  read_identifiers<nomvel::core::ids::ItemId>(state, true);
}
BENCHMARK(BM_ReadLenientItemIdJson);

}  // namespace bench
