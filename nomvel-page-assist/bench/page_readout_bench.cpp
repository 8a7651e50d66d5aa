/*
 * Measures how long render_page_readout takes on two synthetic pages, a large mixed listing and a
 * prose article. Each page is built by its own function and handed to a shared loop that renders
 * it once per iteration. Building happens before the loop's timing starts, so the figures cover
 * rendering with the private key check passed to it. Both pages are fixed, so runs can be compared
 * with each other.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "nomvel/core/credential_text.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"

namespace {

using nomvel::page_assist::PageNode;
using nomvel::page_assist::PageNodeKind;

// A large listing page: 6,000 passages of every detail level, links, fields and cells, whose lines pass the
// readout's buffer at every level so that the readout falls back to level 0 and stops at the buffer's end.
nomvel::page_assist::PageNodes listing_page() {
  nomvel::page_assist::PageNodes page;
  page.title = "Results";
  for (std::uint16_t passage = 1; passage <= 6'000; ++passage) {
    PageNode node;
    node.passage = passage;
    // The detail level cycles by 3 and the kind by 5, so over 15 passages each branch of the
    // switch meets levels 0, 1 and 2. Passage 5 is a link at level 2, passage 10 a link at level
    // 1.
    node.detail_level = static_cast<std::uint8_t>(passage % 3);
    node.citable = true;
    switch (passage % 5) {
      case 0:
        node.kind = PageNodeKind::Link;
        node.sub_kind = passage % 2;
        node.text = "Result number " + std::to_string(passage) + " \u2014 a title of some length";
        node.address = "https://www.shop.example/item/" + std::to_string(passage) + "?ref=list";
        break;
      case 1:
        node.kind = PageNodeKind::Field;
        node.sub_kind = 1;
        node.text = "Search";
        node.value = "winter boots size 42";
        break;
      case 2:
        node.kind = PageNodeKind::Cell;
        node.text = "$" + std::to_string(passage) + ".99";
        break;
      // Remainders 3 and 4 both land here, so 2,400 of the 6,000 passages are prose.
      default:
        node.kind = PageNodeKind::Text;
        node.text =
            "A description of the result, with \"quoted\" words and   spaces\nacross lines, caf\u00E9 and more.";
        break;
    }
    page.nodes.push_back(std::move(node));
  }
  return page;
}

// An article: a heading and 400 passages of prose and list items, all at level 2.
nomvel::page_assist::PageNodes article_page() {
  nomvel::page_assist::PageNodes page;
  page.title = "How the winter was";
  for (std::uint16_t passage = 1; passage <= 400; ++passage) {
    PageNode node;
    node.passage = passage;
    node.detail_level = 2;
    node.citable = true;
    // Passage 1 is the heading; passages 10, 20 and so on to 400 give 40 list items, and the other
    // 359 are text.
    node.kind = passage == 1 ? PageNodeKind::Heading : passage % 10 == 0 ? PageNodeKind::ListItem : PageNodeKind::Text;
    node.sub_kind = passage == 1 ? 1 : 0;
    node.text = "The winter came early that year, and the river froze before the first snow; " +
                std::to_string(passage) + " people crossed it on foot.";
    page.nodes.push_back(std::move(node));
  }
  return page;
}

// The page is taken by reference and must outlive the loop; the callers' temporaries do, since
// they last until this call returns.
void run(benchmark::State& state, const nomvel::page_assist::PageNodes& page) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(nomvel::page_assist::render_page_readout("a", "shop.example", "www.shop.example", page,
                                                                      nomvel::core::contains_private_key_block));
  }
}

void BM_RenderPageReadoutLevelZero(benchmark::State& state) { run(state, listing_page()); }
BENCHMARK(BM_RenderPageReadoutLevelZero);

void BM_RenderPageReadoutArticle(benchmark::State& state) { run(state, article_page()); }
BENCHMARK(BM_RenderPageReadoutArticle);

}  // namespace
