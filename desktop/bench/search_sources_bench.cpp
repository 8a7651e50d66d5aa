// The launcher's slow sources: reading an engine's answer of the largest size taken (32,768 bytes, its phrases
// mostly repeats, so that the filter sees every item before it has ten), and a typing burst of 50 requests of one
// session, each aborting the one before, on a fake runtime whose clock the loop moves on until every task ended.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/search/engines.hpp"
#include "nomvel/desktop/search_sources.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace search_sources_bench {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;

std::string largest_answer() {
  std::string body = R"(["foo",[)";
  const std::string repeat = R"("  foo bar  ",)";
  while (body.size() + repeat.size() + 200 < kMaxSuggestionAnswerBytes) body += repeat;
  for (int i = 0; i < 12; ++i) body += "\"foo " + std::to_string(i) + "\",";
  body.back() = ']';
  body += ']';
  return body;
}

void BM_ReadLargestSuggestionAnswer(benchmark::State& state) {
  const std::string body = largest_answer();
  for (auto _ : state) {
    auto results = read_suggestion_answer(body, "foo", core::search::SearchEngine::DuckDuckGo, nullptr);
    if (results.size() != kMaxSuggestionResults) state.SkipWithError("the answer was not read in full");
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadLargestSuggestionAnswer);

// The notes answer at once and the suggestions are not allowed: what is measured is the sources' own work.
class QuietPorts final : public SearchSourcePorts {
 public:
  std::optional<SearchSourceScope> scope() override { return SearchSourceScope{"1", "profile", "space", false}; }
  bool launcher_shows(std::string_view) override { return true; }
  bool notes_enabled() override { return true; }
  std::optional<std::vector<FoundNote>> list_notes(std::string_view, std::string_view, std::size_t) override {
    return std::vector<FoundNote>{{"note", "title", "preview"}};
  }
  std::optional<SuggestionSettings> read_suggestion_settings() override {
    return suggestion_settings_from(std::nullopt, false, std::nullopt);
  }
  std::optional<std::string> fetch_suggestions(const std::string&) override { return std::nullopt; }
  void add_results(std::uint64_t, const ipc::SearchContext&, std::vector<ipc::SearchResult>) override { ++added; }
  void no_sources(std::uint64_t, const ipc::SearchContext&) override { ++ended; }
  std::atomic<int> added{0};
  std::atomic<int> ended{0};
};

void BM_TypingBurstOf50RequestsOfOneSession(benchmark::State& state) {
  platform::ManualClock clock;
  manual_asio_timer::ManualAsioClock::source = &clock;
  asio::io_context io;
  const auto ports = std::make_shared<QuietPorts>();
  const auto sources = std::make_shared<SearchSources>(ports, io.get_executor());
  const std::string typed = "rust ownership and borrowing rules";
  for (auto _ : state) {
    ports->ended = 0;
    for (int i = 0; i < 50; ++i) {
      const ipc::SearchContext context{"1", "4", "r" + std::to_string(i), "profile", "space"};
      sources->start<manual_asio_timer::ManualTimer>(1, context, typed.substr(0, 1 + (i % typed.size())));
      io.poll();
      io.restart();
    }
    // Every task that began ends once; the aborted ones at their first wait, the last after its sources.
    for (int round = 0; round < 100'000 && (sources->running() > 0 || ports->ended.load() < 50); ++round) {
      clock.advance(10ms);
      io.poll();
      io.restart();
    }
    if (sources->running() > 0) state.SkipWithError("the burst did not end");
  }
  manual_asio_timer::ManualAsioClock::source = nullptr;
}
BENCHMARK(BM_TypingBurstOf50RequestsOfOneSession)->Unit(benchmark::kMicrosecond);

}  // namespace search_sources_bench
