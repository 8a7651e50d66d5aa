#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/page_assist/guard.hpp"

namespace {

using namespace nomvel::page_assist;

// A full outline: 48 regions, every third one protected.
PageOutline full_outline() {
  PageOutline outline;
  const RegionKind kinds[] = {RegionKind::Main, RegionKind::Content, RegionKind::Heading};
  for (int i = 0; i < 48; ++i) {
    outline.regions.push_back(OutlineRegion{"div#r" + std::to_string(i) + ".card.wide", kinds[i % 3], 3, {}, {}, {}});
  }
  return outline;
}

// A cleaned sheet at the stylesheet check's output bound: rules on protected regions, broad rules that lose a
// declaration, colours that need a repair, and plain rules.
std::string cleaned_sheet() {
  constexpr std::size_t kCleanedBytes = 20'480;
  const std::string rules[] = {
      "#r0.card{display:none;color:#222222;background-color:#ffffff}\n",
      "main .item > a:hover{color:#eeeeee;background:#fafafa;margin:0 4px}\n",
      "body{font-size:0;line-height:1.5;color:#333333}\n",
      ".note,[title=\"a\"]{font-family:\"Inter\";padding:8px 12px;border-radius:6px}\n",
      "p{color:#111111;background-color:#f5f5f7;opacity:0.9}\n",
  };
  std::string sheet;
  for (std::size_t i = 0;; ++i) {
    const std::string& rule = rules[i % std::size(rules)];
    if (sheet.size() + rule.size() > kCleanedBytes) break;
    sheet += rule;
  }
  return sheet;
}

std::expected<ValidatedStylesheet, StylesheetRefusal> accept_as_is(std::string_view css) {
  return ValidatedStylesheet{std::string(css), 1, 0};
}

void BM_GuardSiteStylesheet(benchmark::State& state) {
  const PageOutline outline = full_outline();
  const ValidatedStylesheet sheet{cleaned_sheet(), 300, 0};
  for (auto _ : state) benchmark::DoNotOptimize(guard_site_stylesheet(sheet, &outline, &accept_as_is));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sheet.css.size()));
}
BENCHMARK(BM_GuardSiteStylesheet);

}  // namespace
