// The instructions of a site task that fills a 17-field collection: the step prompt grown from the preamble, then
// the envelope that cuts a 20,000-byte objective to fit 8,192 bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "allocations.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_prompt.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;
using work_composition_bench::allocations_so_far;
using work_composition_bench::count_allocations;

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

void BM_SiteStepPromptAndEnvelope(benchmark::State& state) {
  const oo::SiteCollectionSpec collection = seventeen_fields();
  const std::string objective(20'000, 'o');
  oo::SitePromptTask task;
  task.address_or_query = "https://www.example.com/stays";
  task.goal = "Find three stays in Rome for two adults from 2027-05-01 to 2027-05-04 under 150 EUR a night";
  task.objective = objective;
  task.collection = &collection;
  const std::size_t before = allocations_so_far();
  for (auto _ : state) {
    auto step = oo::site_step_prompt(task);
    benchmark::DoNotOptimize(oo::wrap_with_objective(objective, *step, std::nullopt));
  }
  count_allocations(state, before);
}
BENCHMARK(BM_SiteStepPromptAndEnvelope)->Unit(benchmark::kMicrosecond);

void BM_Envelope(benchmark::State& state) {
  const oo::SiteCollectionSpec collection = seventeen_fields();
  const std::string objective(20'000, 'o');
  oo::SitePromptTask task;
  task.address_or_query = "https://www.example.com/stays";
  task.goal = "Find three stays";
  task.objective = objective;
  task.collection = &collection;
  const std::string step = oo::site_step_prompt(task).value();
  const std::size_t before = allocations_so_far();
  for (auto _ : state) benchmark::DoNotOptimize(oo::wrap_with_objective(objective, step, std::nullopt));
  count_allocations(state, before);
}
BENCHMARK(BM_Envelope)->Unit(benchmark::kMicrosecond);

}  // namespace
