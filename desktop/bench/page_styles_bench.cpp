// The page-style listing of a profile at its 512-site bound, over a settings store that answers at once: the parsing
// of the site list and of every site's rows, and the stored-sheet check of each row.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>

#include "nomvel/desktop/page_style_store.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/clock.hpp"

namespace page_styles_bench {

using namespace nomvel;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0P1";

// 512 sites of two rows each, every sheet about a kilobyte.
std::map<std::string, std::string, std::less<>> stored_settings() {
  std::map<std::string, std::string, std::less<>> settings;
  desktop::PageStyleSiteList list;
  const std::string sheet = [] {
    std::string css;
    while (css.size() < 1'000) css += "body main > p.note { color: #334; margin: 0 auto; }\n";
    return css;
  }();
  for (int i = 0; i < 512; ++i) {
    const std::string site = "site-" + std::to_string(i) + ".example";
    list.sites.push_back(site);
    desktop::PageStyleRowList rows;
    rows.rows.push_back({"a" + std::to_string(i), "Readable text", sheet, true});
    rows.rows.push_back({"b" + std::to_string(i), "Wider column", sheet, false});
    settings.emplace(desktop::page_style_rows_key(kProfile, site), json::write(rows));
  }
  settings.emplace(desktop::page_style_sites_key(kProfile), json::write(list));
  return settings;
}

void BM_ListPageStylesOf512Sites(benchmark::State& state) {
  const auto settings = stored_settings();
  const desktop::PageStyleSettings store{[&](std::string_view key) -> std::optional<std::string> {
                                           const auto found = settings.find(key);
                                           return found == settings.end() ? std::nullopt : std::optional(found->second);
                                         },
                                         [](std::string_view, std::string_view) { return true; }};
  for (auto _ : state) {
    const auto styles =
        desktop::list_page_styles(store, &desktop::validate_stored_site_stylesheet, platform::real_clock(), kProfile);
    if (styles.size() != 1'024) state.SkipWithError("the listing lost styles");
    benchmark::DoNotOptimize(styles);
  }
}
BENCHMARK(BM_ListPageStylesOf512Sites)->Unit(benchmark::kMicrosecond);

}  // namespace page_styles_bench
