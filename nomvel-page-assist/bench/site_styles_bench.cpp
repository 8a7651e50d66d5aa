/*
 * Measures two operations on saved page styles: listing all styles of a profile, and reading one
 * style back from its JSON text. The listing runs a PageStyleHost on an in-memory store with no
 * open tabs and a clock fixed at zero. The reading needs no host, only a stylesheet at the size
 * bound and a check that accepts it.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/page_assist/styles/site_styles.hpp"

namespace {

using namespace nomvel::page_assist;
namespace ipa = nomvel::ipc::page_assist;

// load hands out a copy of the rows, and save reports success without keeping anything, so the
// rows stay as the benchmark filled them.
class HeldStore final : public PageStyleStore {
 public:
  std::vector<StoredPageStyle> load(std::string_view) override { return styles; }
  bool save(std::string_view, const std::vector<StoredPageStyle>&) override { return true; }
  std::vector<StoredPageStyle> styles;
};
class NoPages final : public PageStylePages {
 public:
  std::optional<PageStyleTab> tab(std::string_view) override { return std::nullopt; }
  void apply_site_styles(std::string_view, std::string_view, std::string) override {}
};

// The Settings view of a profile at the listing's bound: 512 sites of 8 styles each, stored interleaved.
void BM_AllSiteStyles(benchmark::State& state) {
  auto store = std::make_shared<HeldStore>();
  // Styles are the outer loop and sites run downwards, so the 8 rows of one site lie 512 rows
  // apart among the 4,096. Ids stay unique: style 1 of site 511 gets 1 * 512 + 511 = 1023.
  for (int style = 0; style < 8; ++style) {
    for (int site = 511; site >= 0; --site) {
      store->styles.push_back(
          StoredPageStyle{"site" + std::to_string(site) + ".example",
                          ipa::PageStyleV1{"s1000-" + std::to_string(style * 512 + site), "Stories as cards",
                                           std::string(96, 'x'), style % 2 == 0}});
    }
  }
  PageStyleHost host(store, std::make_shared<NoPages>(), [] { return std::uint64_t{0}; });
  // Called once ahead of the loop so that first-use work for the profile stays out of the timing.
  static_cast<void>(host.cached_site_styles("p"));
  for (auto _ : state) benchmark::DoNotOptimize(host.all_site_styles("p"));
}
BENCHMARK(BM_AllSiteStyles);

// The stylesheet check is a stand-in that keeps the sheet: the figure is the reading and the copies around it.
std::expected<ValidatedStylesheet, StylesheetRefusal> keep_sheet(std::string_view css) {
  return ValidatedStylesheet{std::string(css), 1, 0};
}

void BM_ReadPageStyle(benchmark::State& state) {
  std::string css;
  while (css.size() + 32 <= 20'480) css += ".card > a:hover{color:#111111}\n";
  // The rule is 31 bytes, so the loop stops at 660 rules or 20,460 bytes; this adds 20 spaces to
  // reach the bound exactly and cuts no rule.
  css.resize(20'480, ' ');
  const std::string object = nomvel::json::write(ipa::PageStyleV1{"s1000-1", "Stories as cards", css, true});
  for (auto _ : state) benchmark::DoNotOptimize(read_page_style("news.example", object, &keep_sheet));
}
BENCHMARK(BM_ReadPageStyle);

}  // namespace
