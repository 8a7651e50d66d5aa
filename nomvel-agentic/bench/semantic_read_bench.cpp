// A bounded read of a full page trimmed hard (512 nodes offering 2,560 fields, kept to 256 fragments), the read
// guard digest of a read at the recorder's ceiling of 3,072 fragments, and eight retained reads of earlier looks
// merged into a fresh 256-fragment read.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/observation/semantic_read/retained.hpp"

namespace semantic_read_bench {

using namespace nomvel::agentic::observation;

PageContextIdentity shop_identity() {
  PageContextIdentity identity{.key = {},
                               .frame_number = 1,
                               .second_frame_number = 1,
                               .origin = *nomvel::url::parse("https://shop.example/"),
                               .trust = PageTrust::Same};
  identity.key.kind = 1;
  return identity;
}

// Node 0 the document; every other node a card link with a name, a text, an address, a picture and a value. The
// look of command `invocation`.
SemanticObservation full_page(std::uint64_t invocation = 7, std::uint64_t generation = 8) {
  std::vector<SemanticNode> nodes(512);
  const auto destination = nomvel::url::parse("https://shop.example/item");
  const auto picture = nomvel::url::parse("https://shop.example/item.png");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].role = i == 0 ? SemanticRole::Document : SemanticRole::Link;
    nodes[i].runtime_key = 10 + i;
    nodes[i].name = "item " + std::to_string(i);
    if (i == 0) continue;
    nodes[i].parent = static_cast<std::uint16_t>(i < 8 ? 0 : i % 8);
    nodes[i].depth = i < 8 ? 1 : 2;
    nodes[i].text = "A pair of shoes in size " + std::to_string(36 + i % 10);
    nodes[i].destination = destination;
    nodes[i].image_source = picture;
    nodes[i].value = std::string("EUR ") + std::to_string(i) + ".99";
  }
  auto frame =
      assemble_semantic_frame(invocation, shop_identity(), generation, Completeness::Complete, std::move(nodes), 0);
  SemanticObservation observation;
  observation.header.context = shop_identity().key;
  observation.header.invocation = invocation;
  observation.header.generation = generation;
  for (std::size_t n = 0; n < frame->nodes.size(); ++n) {
    observation.snapshot.ref_table.push_back({.frame_position = 0, .node_position = static_cast<std::uint16_t>(n)});
  }
  observation.snapshot.frames.push_back(std::move(*frame));
  return observation;
}

void BM_ReadFullPageTrimmedTo256(benchmark::State& state) {
  const SemanticObservation observation = full_page();
  const auto tag = std::make_shared<const ReadSource>(ReadSource{1, 0});
  for (auto _ : state) {
    auto read = read_observation_fragment(observation, NoReadBasis{},
                                          ReadSettings{.byte_budget = 49'152,
                                                       .fragment_budget = 256,
                                                       .fragment_flags = kReadLinkDestinations | kReadImageSources,
                                                       .source_tag = tag});
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadFullPageTrimmedTo256);

void BM_ReadGuardDigest3072(benchmark::State& state) {
  const auto tag = std::make_shared<const ReadSource>(ReadSource{1, 0});
  const auto frame = std::make_shared<const PageContextIdentity>(shop_identity());
  std::vector<ReadFragment> fragments(kMaxReadFragments);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    fragments[i].content = WholeText{"item " + std::to_string(i)};
    fragments[i].source_tag = tag;
    fragments[i].source_frame.frame = frame;
    fragments[i].ref = static_cast<std::uint16_t>(i + 1);
  }
  const ObservationAck ack{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_guard_digest(ack, tag, fragments, 0, ReadCounters{}, kAllRolesMask, 3));
  }
}
BENCHMARK(BM_ReadGuardDigest3072);

// Eight earlier looks each retained a scoped read of six cards (30 fragments, 240 in all); the fresh look's read of
// the whole page keeps 256 fragments, of which the history leaves it 128. The fresh read is copied into each merge.
void BM_MergeRetainedReads8Entries(benchmark::State& state) {
  const auto tag = std::make_shared<const ReadSource>(ReadSource{1, 0});
  const auto settings = [&](std::optional<std::vector<std::uint16_t>> refs) {
    return ReadSettings{.byte_budget = 49'152,
                        .fragment_budget = 256,
                        .fragment_flags = kReadLinkDestinations | kReadImageSources,
                        .ref_filter = std::move(refs),
                        .source_tag = tag};
  };
  RetainedReadStore store;
  for (std::uint16_t step = 0; step < 8; ++step) {
    const SemanticObservation look = full_page(7 + 2 * step, 8 + step);
    std::vector<std::uint16_t> refs;
    for (std::uint16_t card = 0; card < 6; ++card) refs.push_back(static_cast<std::uint16_t>(2 + step * 60 + card));
    const auto read = read_observation_fragment(look, NoReadBasis{}, settings(std::move(refs)));
    if (!read || retain_read(store, *read, read->ack) != kRetainedDone) {
      state.SkipWithError("the history was not filed");
      return;
    }
  }
  const auto fresh = read_observation_fragment(full_page(23, 16), NoReadBasis{}, settings(std::nullopt));
  if (store.entries.size() != 8 || !fresh || fresh->fragments.size() != 256) {
    state.SkipWithError("the fixture is not eight entries and a 256-fragment read");
    return;
  }
  for (auto _ : state) {
    auto merged = merge_retained_reads(store, *fresh);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeRetainedReads8Entries);

}  // namespace semantic_read_bench
