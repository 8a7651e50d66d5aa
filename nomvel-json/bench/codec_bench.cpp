// Reading and writing one large record: thousands of list elements, half of them tagged records whose tag stands
// last (the buffered path). Reading must stay linear in the text's length.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/json/declare.hpp"

namespace bench {

struct Visit {
  std::string url;
  std::string title;
  std::uint64_t at_ms = 0;
  double zoom = 1.0;
  std::optional<std::string> note;
};
struct Search {
  std::string query;
  std::uint32_t results = 0;
};
struct Idle {};
using Event = std::variant<Visit, Search, Idle>;

struct Journal {
  std::string owner;
  std::vector<Event> events;
  std::vector<std::uint32_t> counts;
};

NOMVEL_JSON_TYPE(Event) {
  using namespace nomvel::json;
  static const auto& d =
      tagged_union<Event>("bench", "Event", {}, Tagging::internal("kind"))
          .rename_all(Rename::SnakeCase)
          .variant<Visit>("Visit", {},
                          fields<Visit>()
                              .field("url", &Visit::url, required)
                              .field("title", &Visit::title, required)
                              .field("at_ms", &Visit::at_ms, required)
                              .field("zoom", &Visit::zoom, required)
                              .field("note", &Visit::note, omit_when_none))
          .variant<Search>("Search", {},
                           fields<Search>()
                               .field("query", &Search::query, required)
                               .field("results", &Search::results, required))
          .unit<Idle>("Idle")
          .build();
  return d;
}

NOMVEL_JSON_TYPE(Journal) {
  using namespace nomvel::json;
  static const auto& d = record<Journal>("bench", "Journal")
                             .field("owner", &Journal::owner, required)
                             .field("events", &Journal::events, required)
                             .field("counts", &Journal::counts, required)
                             .build();
  return d;
}

Journal make_journal(std::size_t n) {
  Journal j{"owner \"quoted\"", {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0:
        j.events.push_back(Visit{"https://example.com/page/" + std::to_string(i), "Title\t" + std::to_string(i),
                                 1712345678901 + i, 1.25, i % 2 ? std::optional<std::string>("n") : std::nullopt});
        break;
      case 1: j.events.push_back(Search{"query " + std::to_string(i), static_cast<std::uint32_t>(i)}); break;
      default: j.events.push_back(Idle{});
    }
    j.counts.push_back(static_cast<std::uint32_t>(i * 7));
  }
  return j;
}

// Moves the tag of every other event to the end of its object, as a foreign writer might.
std::string with_late_tags(std::string text) {
  std::string out;
  std::size_t pos = 0;
  bool flip = false;
  for (;;) {
    const auto at = text.find("{\"kind\":\"", pos);
    if (at == std::string::npos) break;
    const auto name_end = text.find('"', at + 9);
    const auto close = text.find('}', name_end);
    out.append(text, pos, at - pos);
    const std::string tag = text.substr(at + 1, name_end + 1 - (at + 1));
    std::string rest = text.substr(name_end + 1, close - (name_end + 1));
    if ((flip = !flip) && !rest.empty()) {
      out += '{';
      out.append(rest, 1);
      out += ',';
      out += tag;
      out += '}';
    } else {
      out += text.substr(at, close + 1 - at);
    }
    pos = close + 1;
  }
  out.append(text, pos);
  return out;
}

void BM_Write(benchmark::State& state) {
  const auto journal = make_journal(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = nomvel::json::write(journal);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.SetComplexityN(state.range(0));
}

void BM_Read(benchmark::State& state) {
  const auto text = with_late_tags(nomvel::json::write(make_journal(static_cast<std::size_t>(state.range(0)))));
  if (!nomvel::json::read<Journal>(text, nomvel::json::persisted)) state.SkipWithError("the text does not read back");
  for (auto _ : state) {
    auto j = nomvel::json::read<Journal>(text, nomvel::json::persisted);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Write)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_Read)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

}  // namespace bench
