// The start-up's appearance rewrites over settings in memory (an older store with every form to rewrite, and a
// migrated one that rewrites nothing: every start-up after the first), and the lead turn's check of a chosen entry
// against 64 offered ones whose values are small JSON objects, the match being the last.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/bridge/list_checks.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/appearance_migration.hpp"
#include "nomvel/core/search/shortcuts.hpp"

namespace startup_settings_bench {

using namespace nomvel;

class MemorySettings final : public app::AppStorePort {
 public:
  explicit MemorySettings(std::map<std::string, std::string, std::less<>> initial) : values(std::move(initial)) {}
  std::optional<std::string> read_application_setting(std::string_view key) override {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    values.insert_or_assign(std::string(key), std::string(value));
    return true;
  }
  std::map<std::string, std::string, std::less<>> values;
};

std::map<std::string, std::string, std::less<>> older_settings() {
  // The built-in shortcuts with blanks around them: parsed, then written back canonical.
  const std::string spaced =
      " " +
      core::search::shortcuts::search_shortcuts_to_json(core::search::shortcuts::builtin_search_shortcuts()).value() +
      "\n";
  return {
      {"ui.text-size", "large"}, {"ui.accent", "sky"}, {"ui.newtab-background", "sky"}, {"search.shortcuts", spaced}};
}

void BM_AppearanceRewritesOfAnOlderStore(benchmark::State& state) {
  MemorySettings settings(older_settings());
  if (app::appearance_setting_rewrites(settings).size() < 6) state.SkipWithError("the store holds no older forms");
  for (auto _ : state) benchmark::DoNotOptimize(app::appearance_setting_rewrites(settings));
}
BENCHMARK(BM_AppearanceRewritesOfAnOlderStore)->Unit(benchmark::kMicrosecond);

void BM_AppearanceRewritesOfAMigratedStore(benchmark::State& state) {
  MemorySettings settings(older_settings());
  app::migrate_appearance_settings(settings);
  if (!app::appearance_setting_rewrites(settings).empty()) state.SkipWithError("the migration left rewrites");
  for (auto _ : state) benchmark::DoNotOptimize(app::appearance_setting_rewrites(settings));
}
BENCHMARK(BM_AppearanceRewritesOfAMigratedStore)->Unit(benchmark::kMicrosecond);

void BM_AnyEntryEquals64Offered(benchmark::State& state) {
  std::vector<app::bridge::OfferedEntry> offered;
  for (int i = 0; i < 64; ++i) {
    // The same two texts throughout, so that every entry's value is compared.
    offered.push_back({"choose_target", "Pick the page's result",
                       nlohmann::json{{"ref", i}, {"kind", "link"}, {"score", 0.5}, {"path", {1, 2, i}}}});
  }
  const app::bridge::OfferedEntry chosen = offered.back();
  if (!app::bridge::any_entry_equals(offered, chosen)) state.SkipWithError("the chosen entry matched none");
  for (auto _ : state) benchmark::DoNotOptimize(app::bridge::any_entry_equals(offered, chosen));
}
BENCHMARK(BM_AnyEntryEquals64Offered);

}  // namespace startup_settings_bench
