// One site-work compile of a task that fills a 17-field collection under an 8 KB objective, against a run, address
// answers and a launch that only keep what they are handed: the cost of the checks, the scope, the prompt, the
// schema and the steward before the controller starts.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"

namespace site_compile_bench {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;
namespace seams = nomvel::work_composition::seams;

class Run final : public seams::WorkRunContext {
 public:
  nomvel::core::Ulid profile_id() const override { return {1, 2}; }
  bool no_usage_charge() const override { return true; }
  Instant run_active_time() const override { return Instant{} + std::chrono::hours(1); }
  seams::WorkRunIds run_ids() const override { return {}; }
};

class Connections final : public seams::Connections {
 public:
  std::optional<std::string> host_of_url_text(std::string_view address) const override {
    const auto url = nomvel::url::parse(address);
    if (!url || url->host().empty()) return std::nullopt;
    return std::string(url->host());
  }
  std::optional<std::string> registrable_site_of_url(std::string_view) const override { return std::nullopt; }
  std::string app_display_name_for_host(std::string_view site) const override { return std::string(site); }
};

class Decisions final : public seams::Decisions {
 public:
  std::optional<std::string> known_app_for_host(std::string_view) const override { return std::nullopt; }
  std::vector<std::uint16_t> app_views_for_goal(std::string_view, std::string_view) const override { return {}; }
};

class Launcher final : public seams::PageTaskLauncher {
 public:
  struct Task final : seams::LaunchedPageTask {
    Task(seams::PageTaskConfiguration c, seams::StewardChoice s) : configuration(std::move(c)), steward(std::move(s)) {}
    seams::PageTaskConfiguration configuration;
    seams::StewardChoice steward;
  };
  std::expected<std::unique_ptr<seams::LaunchedPageTask>, nomvel::core::work::WorkRefusal> launch(
      seams::PageTaskConfiguration configuration, seams::StewardChoice steward, seams::WorkRunIds,
      std::uint8_t) override {
    return std::make_unique<Task>(std::move(configuration), std::move(steward));
  }
};

oo::SiteCollectionSpec seventeen_fields() {
  std::vector<obs::SchemaField> fields{obs::text_field("title", true, 200).value()};
  fields.push_back(obs::money_field("price", false, {"EUR", "USD", "PLN", "GBP"}).value());
  fields.push_back(obs::url_field("url", false, 2048).value());
  fields.push_back(obs::image_url_field("picture", false, 2048).value());
  while (fields.size() < 17) {
    fields.push_back(obs::text_field("detail_" + std::to_string(fields.size()), false, 400).value());
  }
  return oo::new_site_collection("Stays in Rome", std::move(fields), 32).value();
}

void BM_SiteWorkCompile(benchmark::State& state) {
  const Run run;
  const Connections connections;
  const Decisions decisions;
  Launcher launcher;
  const oo::CompileServices services{.run = run,
                                     .connections = connections,
                                     .decisions = decisions,
                                     .launcher = launcher,
                                     .now = std::chrono::steady_clock::time_point{}};
  const oo::SiteCollectionSpec collection = seventeen_fields();
  oo::PageTaskSpec spec;
  spec.target = {.kind = oo::PageTaskTargetKind::Site, .text = "https://www.stays-in-rome.com/stays"};
  spec.goal = "Find three stays in Rome for two adults from 2027-05-01 to 2027-05-04 under 150 EUR a night";
  spec.objective = std::string(8 * 1024, 'o');
  spec.budgets = {100'000, 1'000'000, 64};
  for (auto _ : state) {
    oo::PageAgentSetup setup;
    setup.route = seams::PageModelRoute{.key = "main", .input_price = 0, .output_price = 0};
    setup.profile_id = {1, 2};
    auto compiled =
        oo::compile_site_work(services, spec, std::move(setup), collection, std::nullopt, std::nullopt, nullptr);
    if (!compiled) state.SkipWithError("the compile refused");
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_SiteWorkCompile)->Unit(benchmark::kMicrosecond);

}  // namespace site_compile_bench
