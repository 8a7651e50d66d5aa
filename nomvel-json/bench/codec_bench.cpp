// Reading and writing one large record: thousands of list elements, half of them tagged records whose tag stands
// last (the buffered path). Reading must stay linear in the text's length, and in the nesting of tagged records.
// The typed read is timed beside simdjson's On-Demand API reading the same text into the same structs.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The same journal read with simdjson's On-Demand API into the same structs, by the same rules where they cost
// something: the tag found wherever it stands, every key matched, a missing required key refused.
namespace od = simdjson::ondemand;

bool od_string(od::value v, std::string& out) {
  std::string_view text;
  if (v.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

bool od_event(od::object object, Event& out) {
  std::string_view kind;
  if (object.find_field_unordered("kind").get_string().get(kind)) return false;
  if (object.reset().error()) return false;
  if (kind == "visit") {
    Visit& v = out.emplace<Visit>();
    unsigned seen = 0;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      od::value value = field.value();
      if (key == "kind") continue;
      if (key == "url") {
        if (!od_string(value, v.url)) return false;
        seen |= 1;
      } else if (key == "title") {
        if (!od_string(value, v.title)) return false;
        seen |= 2;
      } else if (key == "at_ms") {
        if (value.get_uint64().get(v.at_ms)) return false;
        seen |= 4;
      } else if (key == "zoom") {
        if (value.get_double().get(v.zoom)) return false;
        seen |= 8;
      } else if (key == "note") {
        if (value.is_null()) {
          v.note.reset();
        } else if (!od_string(value, v.note.emplace())) {
          return false;
        }
      } else {
        return false;
      }
    }
    return seen == 15;
  }
  if (kind == "search") {
    Search& q = out.emplace<Search>();
    unsigned seen = 0;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      od::value value = field.value();
      if (key == "kind") continue;
      if (key == "query") {
        if (!od_string(value, q.query)) return false;
        seen |= 1;
      } else if (key == "results") {
        std::uint64_t n = 0;
        if (value.get_uint64().get(n) || n > UINT32_MAX) return false;
        q.results = static_cast<std::uint32_t>(n);
        seen |= 2;
      } else {
        return false;
      }
    }
    return seen == 3;
  }
  if (kind == "idle") {
    out.emplace<Idle>();
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key) || key != "kind") return false;
    }
    return true;
  }
  return false;
}

bool od_journal(od::parser& parser, const simdjson::padded_string& text, Journal& out) {
  od::document doc;
  if (parser.iterate(text).get(doc)) return false;
  od::object root;
  if (doc.get_object().get(root)) return false;
  unsigned seen = 0;
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value value = field.value();
    if (key == "owner") {
      if (!od_string(value, out.owner)) return false;
      seen |= 1;
    } else if (key == "events") {
      od::array events;
      if (value.get_array().get(events)) return false;
      out.events.clear();
      for (auto element : events) {
        od::object object;
        if (element.get_object().get(object) || !od_event(object, out.events.emplace_back())) return false;
      }
      seen |= 2;
    } else if (key == "counts") {
      od::array counts;
      if (value.get_array().get(counts)) return false;
      out.counts.clear();
      for (auto element : counts) {
        std::uint64_t n = 0;
        if (element.get_uint64().get(n) || n > UINT32_MAX) return false;
        out.counts.push_back(static_cast<std::uint32_t>(n));
      }
      seen |= 4;
    } else {
      return false;
    }
  }
  return seen == 7;
}

void BM_ReadSimdjsonOnDemand(benchmark::State& state) {
  const auto written = make_journal(static_cast<std::size_t>(state.range(0)));
  const simdjson::padded_string text(with_late_tags(nomvel::json::write(written)));
  od::parser parser;
  Journal check;
  if (!od_journal(parser, text, check) || nomvel::json::write(check) != nomvel::json::write(written)) {
    state.SkipWithError("simdjson did not read the journal back");
  }
  // The On-Demand kernel is chosen when this file is compiled, by the target's instruction set (the project's own
  // flags, as for the codec): the label names it.
  state.SetLabel(SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
  for (auto _ : state) {
    Journal j;
    if (!od_journal(parser, text, j)) state.SkipWithError("simdjson refused the journal");
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.SetComplexityN(state.range(0));
}

// Tagged records nested in tagged records: a list of chains, each `depth` records deep, every level with a label
// and the deepest with a longer text. Reading must not scan an object again for each record it lies inside.
struct Leaf {
  std::string text;
};
struct Wrap;
using Nested = std::variant<Leaf, Wrap>;
struct Wrap {
  std::string label;
  std::vector<Nested> inner;
};
struct Forest {
  std::vector<Nested> chains;
};

NOMVEL_JSON_TYPE(Nested) {
  using namespace nomvel::json;
  static const auto& d = tagged_union<Nested>("bench", "Nested", {}, Tagging::internal("kind"))
                             .rename_all(Rename::SnakeCase)
                             .variant<Leaf>("Leaf", {}, fields<Leaf>().field("text", &Leaf::text, required))
                             .variant<Wrap>("Wrap", {},
                                            fields<Wrap>()
                                                .field("label", &Wrap::label, required)
                                                .field("inner", &Wrap::inner, required))
                             .build();
  return d;
}

NOMVEL_JSON_TYPE(Forest) {
  using namespace nomvel::json;
  static const auto& d = record<Forest>("bench", "Forest").field("chains", &Forest::chains, required).build();
  return d;
}

// About 1 MB of chains, `depth` tagged records deep (the outer record and the list take two of the 127 levels the
// reader allows; each level takes two more).
std::string forest_text(std::size_t depth) {
  constexpr std::size_t kTarget = 1 << 20;
  const std::size_t chain_bytes = depth * 64 + 256;
  Forest forest;
  for (std::size_t c = 0; c < kTarget / chain_bytes + 1; ++c) {
    Nested node = Leaf{std::string(200, 'x') + std::to_string(c)};
    for (std::size_t level = 1; level < depth; ++level) {
      Wrap wrap{"level " + std::to_string(level) + " of chain " + std::to_string(c), {}};
      wrap.inner.push_back(std::move(node));
      node = std::move(wrap);
    }
    forest.chains.push_back(std::move(node));
  }
  return nomvel::json::write(forest);
}

// Moves the tag of every object to the end of it (the text holds no escaped quotes).
std::string with_every_tag_last(const std::string& text) {
  constexpr std::string_view kTag = "{\"kind\":\"";
  std::string out;
  std::vector<std::string> tags;  // of the objects open, innermost last
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      in_string = c != '"';
      continue;
    }
    if (c == '{' && text.compare(i, kTag.size(), kTag) == 0) {
      const std::size_t end = text.find('"', i + kTag.size()) + 1;
      tags.push_back(text.substr(i + 1, end - (i + 1)));
      out += '{';
      i = end;  // at the comma after the tag (every object here has more members)
      continue;
    }
    if (c == '{') tags.emplace_back();  // an object without a tag
    if (c == '}') {
      if (!tags.back().empty()) out += ',' + tags.back();
      tags.pop_back();
    }
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// Depth, then 1 for every tag written last.
void BM_ReadNestedTagged(benchmark::State& state) {
  auto text = forest_text(static_cast<std::size_t>(state.range(0)));
  if (state.range(1) != 0) text = with_every_tag_last(text);
  if (!nomvel::json::read<Forest>(text, nomvel::json::persisted)) state.SkipWithError("the text does not read back");
  for (auto _ : state) {
    auto f = nomvel::json::read<Forest>(text, nomvel::json::persisted);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

BENCHMARK(BM_Write)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_Read)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_ReadSimdjsonOnDemand)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_ReadNestedTagged)->ArgsProduct({{1, 8, 62}, {0, 1}});

}  // namespace bench
