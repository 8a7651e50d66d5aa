// The extraction's entry over adversarial and ordinary answers: the search for the answer object in 65,536 bytes of
// unclosed braces (bounded attempts keep it near linear), the link search for 256 values over a read of 3,072
// fragments, and a whole extraction of 64 product rows against their cards.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/extraction_evidence.hpp"
#include "nomvel/agentic/observation/semantic_extract_result.hpp"
#include "nomvel/url/url.hpp"

namespace extraction_run_bench {

namespace obs = nomvel::agentic::observation;

// Times value extraction from a page read held in memory: a malformed answer, a search for links
// and a full set of rows. Read collects fragments in order and numbers them from 1, and cards
// fills it with three fragments per product, so an answer can cite a source by computing its
// number. Where a schema is used, fit must first copy its role mask and flags into the read. The
// reads, schemas and answers are made before the timed loops.
struct Read {
  obs::BoundedRead read{};
  std::shared_ptr<const obs::PageContextIdentity> frame = std::make_shared<const obs::PageContextIdentity>(
      obs::PageContextIdentity{.key = {},
                               .frame_number = 1,
                               .second_frame_number = 0,
                               .origin = *nomvel::url::parse("https://shop.test/"),
                               .trust = obs::PageTrust::Same});

  void add(obs::FragmentKind kind, std::string text, std::uint16_t node, std::uint64_t record) {
    obs::ReadFragment fragment{};
    if (kind == obs::FragmentKind::Name || kind == obs::FragmentKind::Text) {
      fragment.content = obs::WholeText{text};
    } else {
      fragment.content = obs::TextAsRead{.bytes = text, .full_bytes = text.size(), .cut = false};
    }
    fragment.kind = kind;
    fragment.node_ref = node;
    fragment.runtime_key = 1000u + node;
    fragment.record_key = record;
    fragment.complete = true;
    fragment.source_frame = obs::ExtractionSource{.observation_invocation = 1,
                                                  .observation_generation = 1,
                                                  .frame = frame,
                                                  .frame_invocation = 1,
                                                  .frame_generation = 1};
    fragment.ref = static_cast<std::uint16_t>(read.fragments.size() + 1);
    read.fragments.push_back(std::move(fragment));
  }
};

// Cards of a name, a price and a link each, as a listing page reads.
Read cards(std::size_t count) {
  // Card i yields refs 3i + 1 for the name, 3i + 2 for the link and 3i + 3 for the price;
  // BM_RunExtraction64Rows computes its citations from this order.
  Read r;
  for (std::size_t i = 0; i < count; ++i) {
    // Name and link share a node and the price takes the next one, so card 1 uses nodes 13 and 14.
    // The step of 3 keeps the nodes of different cards apart.
    const auto node = static_cast<std::uint16_t>(3 * i + 10);
    // The record key i + 1 ties the three fragments of a card together and is never 0.
    r.add(obs::FragmentKind::Name, "Product number " + std::to_string(i), node, i + 1);
    r.add(obs::FragmentKind::LinkDestination, "https://shop.test/p/" + std::to_string(i), node, i + 1);
    r.add(obs::FragmentKind::Text, "$" + std::to_string(i + 1) + ".99", static_cast<std::uint16_t>(node + 1), i + 1);
  }
  return r;
}

// The dereferences rely on each field and the schema being valid. The row cap of 64 is exactly
// what BM_RunExtraction64Rows fills.
obs::ExtractionSchema product_schema() {
  const std::vector<obs::SchemaField> nested = {*obs::text_field("name", true, 200),
                                                *obs::money_field("price", false, {"USD"}),
                                                *obs::url_field("link", false, 2048)};
  return *obs::build_extraction_schema(3, {*obs::rows_field("products", true, nested, 64)});
}

// Makes the read state the roles and fragment flags the schema asks for, as if it had been taken
// for that schema.
void fit(obs::BoundedRead& read, const obs::ExtractionSchema& schema) {
  read.role_mask = schema.role_mask;
  read.fragment_flags = obs::schema_read_flags(schema);
}

void BM_AnswerObjectAmongBraces(benchmark::State& state) {
  const obs::ExtractionSchema schema = product_schema();
  Read r = cards(1);
  fit(r.read, schema);
  // Each "{" opens an object that never closes: every attempt reads to the end of the answer.
  std::string answer;
  while (answer.size() + 5 <= 65'536) answer += "{\"a\":";
  // The unit is five bytes, so 13,107 of them make 65,535 and one space fills the last byte. The
  // size is then exactly the 65,536 counted as processed.
  answer.resize(65'536, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(obs::extract_from_read(schema, r.read, false, answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_AnswerObjectAmongBraces)->Unit(benchmark::kMillisecond);

void BM_FindValueLink(benchmark::State& state) {
  Read r = cards(1024);  // 3,072 fragments
  std::vector<std::string> values;
  // Relative paths from /p/0 to /p/1020 in steps of 4, so the searched cards are spread over the
  // whole read rather than gathered at its start.
  for (int i = 0; i < 256; ++i) values.push_back("/p/" + std::to_string(i * 4));
  for (auto _ : state) {
    for (const std::string& value : values) {
      benchmark::DoNotOptimize(obs::find_value_link(value, std::span<const std::string>{}, r.read,
                                                    obs::FragmentKind::LinkDestination, nullptr));
    }
  }
  // Counts single searches, 256 to a pass, so the reported rate is per value.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_FindValueLink)->Unit(benchmark::kMillisecond);

void BM_RunExtraction64Rows(benchmark::State& state) {
  const obs::ExtractionSchema schema = product_schema();
  Read r = cards(64);
  fit(r.read, schema);
  std::string items;
  for (int i = 0; i < 64; ++i) {
    // The cited refs follow the order in cards: row 0 cites @r1 and @r3, row 63 cites @r190 and
    // @r192. The link's ref between them is not cited.
    const std::string name = std::to_string(3 * i + 1);
    const std::string price = std::to_string(3 * i + 3);
    if (!items.empty()) items += ",";
    items += R"({"fields":[{"name":"name","value":{"k":"text","value":"Product number )" + std::to_string(i) +
             R"(","sources":["@r)" + name + R"("]}},{"name":"price","value":{"k":"money","amount":")" +
             std::to_string(i + 1) + R"(.99","currency":"USD","sources":["@r)" + price + R"("]}}]})";
  }
  const std::string answer =
      R"({"v":1,"schema":3,"fields":[{"name":"products","value":{"k":"rows","items":[)" + items + "]}}]}";
  // One untimed run confirms that the answer is accepted, so that the loop does not time a
  // refusal. The expected 192 is 3 × 64, though the answer spells out just name and price in each
  // row.
  const auto check = obs::extract_from_read(schema, r.read, false, answer);
  if (!check || check->value_count != 192) state.SkipWithError("the 64 rows did not extract");
  for (auto _ : state) benchmark::DoNotOptimize(obs::extract_from_read(schema, r.read, false, answer));
}
BENCHMARK(BM_RunExtraction64Rows)->Unit(benchmark::kMicrosecond);

}  // namespace extraction_run_bench
