// The money scans over 4 KB of page text (a listing of prices in several conventions), and the repair of a 65,536-byte
// answer that flattened 64 rows of 6 fields into one list per row chunk.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/observation/semantic_extract_repair.hpp"
#include "nomvel/agentic/observation/semantic_money.hpp"

namespace semantic_extract_bench {

namespace money = nomvel::agentic::observation;

// Item 7 reads "was 1.234,57 € now C$ 7.99 per unit, 3 left", which mixes a decimal comma with the
// sign after the amount, a decimal point with the sign before it, and a plain count without
// currency. The text is cut to 4,096 bytes wherever that falls.
std::string page_text() {
  std::string text;
  for (int i = 0; text.size() < 4096; ++i)
    text += "Item " + std::to_string(i) + " was 1.234,5" + std::to_string(i % 10) + " \xE2\x82\xAC now C$ " +
            std::to_string(i) + ".99 per unit, 3 left; ";
  text.resize(4096);
  return text;
}

void BM_FindMoneySpans(benchmark::State& state) {
  const std::string text = page_text();
  for (auto _ : state) benchmark::DoNotOptimize(money::find_money_spans(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindMoneySpans);

void BM_MoneyAttestedInText(benchmark::State& state) {
  const std::string text = page_text();
  // Each complete C$ price ends in .99, so none equals 7.5 and no match can end the scan early.
  for (auto _ : state) benchmark::DoNotOptimize(money::money_attested_in_text(text, "7.5", "CAD"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MoneyAttestedInText);

void BM_RepairFlattenedAnswer(benchmark::State& state) {
  std::vector<money::SchemaField> nested = {
      *money::text_field("name", true, 200),  *money::money_field("price", true, {"USD", "EUR"}),
      *money::url_field("link", false, 2048), *money::image_url_field("image", false, 2048),
      *money::boolean_field("stock", false),  *money::text_field("note", false, 2000)};
  // Schema number 3 appears here, in the answer and in the repair call, and the three must agree.
  // The row limit of 64 is just met by the rows built below.
  auto schema = money::build_extraction_schema(3, {*money::rows_field("products", true, nested, 64)});
  // One list takes all 64 × 6 = 384 fields, with nothing but their order and repeated names to
  // show where a row ends.
  nlohmann::json flat = nlohmann::json::array();
  const std::string note(120, 'n');
  for (int row = 0; row < 64; ++row) {
    const std::string id = std::to_string(row);
    flat.push_back({{"name", "name"}, {"value", "Product " + id}, {"sources", "@r" + id}});
    flat.push_back({{"name", "price"}, {"value", "$1,234." + id}, {"sources", "@r" + id}});
    flat.push_back({{"name", "link"}, {"value", "/p/" + id}, {"sources", "@r" + id}});
    flat.push_back({{"name", "image"}, {"value", "/i/" + id + ".png"}, {"sources", "@r" + id}});
    flat.push_back({{"name", "stock"}, {"value", "yes"}, {"sources", "@r" + id}});
    flat.push_back({{"name", "note"}, {"value", note + id}, {"sources", "@r" + id}});
  }
  nlohmann::json answer = {{"v", 1}, {"schema", 3}, {"fields", {{{"name", "products"}, {"value", {flat}}}}}};
  std::string padded = answer.dump();
  // The note of row 0, at index 5, is lengthened by the shortfall. An x needs no escape, so one
  // round reaches 65,536 bytes exactly. `answer` holds its own copy of the list, so the changed
  // list must be put back before dumping again.
  while (padded.size() < 65536) {
    flat[5]["value"] = flat[5]["value"].get<std::string>() + std::string(65536 - padded.size(), 'x');
    answer["fields"][0]["value"][0] = flat;
    padded = answer.dump();
  }
  state.counters["answer_bytes"] = static_cast<double>(padded.size());
  for (auto _ : state) {
    // Parsing inside the loop gives each repair a fresh document, and its cost is part of the
    // measured time.
    auto parsed = nlohmann::json::parse(padded);
    benchmark::DoNotOptimize(money::repair_extraction_answer(parsed, *schema, 3));
  }
}
BENCHMARK(BM_RepairFlattenedAnswer);

}  // namespace semantic_extract_bench
