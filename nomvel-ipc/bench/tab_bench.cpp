// Writing one tab projection as the shell sends it on every change of a tab: with its icon key and a waiting page
// request, so every nested record and tagged form is on the path.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/ipc/tab.hpp"

namespace tab_bench {

nomvel::ipc::TabView busy_tab() {
  nomvel::ipc::TabView tab;
  tab.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  tab.projection_revision = "0000000000000000000000000000beef";
  tab.title = "Sign in \xE2\x80\x94 Example Accounts";
  tab.url = "https://accounts.example.com/signin?continue=%2Fhome";
  tab.loading = true;
  tab.page_request = nomvel::ipc::page_request_view::HttpAuth{12, "accounts.example.com", false, false, true};
  tab.page_request_serial = 12;
  tab.icon = nomvel::ipc::IconRef{"https://accounts.example.com", "00000000000000a1"};
  tab.zoom = 125;
  return tab;
}

void BM_WriteTabView(benchmark::State& state) {
  const auto tab = busy_tab();
  std::string out;
  for (auto _ : state) {
    out.clear();
    nomvel::json::append(out, tab);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteTabView);

}  // namespace tab_bench
