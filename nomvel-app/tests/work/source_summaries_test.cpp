/*
 * Checks how found web sources become a short summary and when two addresses count as one page.
 * Addresses are reduced to a key, and the summary shows a single item for two spellings of the
 * same page. Each test calls free functions on values it builds itself, so no state is shared and
 * the tests can run in any order.
 */
#include "nomvel/app/work/source_summaries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_summaries_test {

using namespace nomvel::app::work;

TEST(SourceSummaries, AddressKeysJoinSpellingsOfOnePage) {
  const std::string key = address_key("https://example.com/a");
  for (const char* same : {"https://example.com/a/", "HTTPS://Example.com/A", "https://example.com/a#part",
                           "https://example.com/a?utm_source=news", "https://example.com/a//"}) {
    EXPECT_EQ(address_key(same), key) << same;
  }
  // The tracking parameter is dropped from the middle, while b and a keep the order they came in.
  // That order is part of the key, as the next check shows.
  EXPECT_EQ(address_key("https://example.com/a?b=2&utm_source=x&a=1"), "https://example.com/a?b=2&a=1");
  EXPECT_NE(address_key("https://example.com/a?b=2&a=1"), address_key("https://example.com/a?a=1&b=2"));
  // Text that is not an address is still lowercased, but its trailing slashes stay.
  EXPECT_EQ(address_key("Not An Address//"), "not an address//");
}

TEST(SourceSummaries, CountPhrase) {
  EXPECT_EQ(source_count_phrase(0), "No sources found");
  EXPECT_EQ(source_count_phrase(1), "Found 1 source");
  EXPECT_EQ(source_count_phrase(2), "Found 2 sources");
}

TEST(SourceSummaries, SummaryItemsReferencesAndBody) {
  const nomvel::core::Ulid id{7, 9};
  std::vector<SummarySource> sources;
  sources.push_back({"https://a.test/x", "  Title one  "});
  sources.push_back({"https://a.test/x/", "Same page"});
  sources.push_back({"https://b.test/y", " "});
  sources.push_back({"not an address", ""});
  sources.push_back({"https://c.test/", std::string(300, 'w')});
  for (int i = 0; i < 65; ++i) sources.push_back({"https://d.test/" + std::to_string(i), "T"});
  ASSERT_EQ(sources.size(), 70u);

  // The 70 sources are cut to 64 before repeats are dropped. Source 1 repeats source 0, so no item
  // has position 1, and the last item, d.test/58, keeps position 63. References count from 1,
  // positions from 0.
  const SourcesSummary summary = build_sources_summary("Search", std::string(5000, 'r'), id, sources);
  EXPECT_EQ(summary.title, "Search");
  EXPECT_EQ(summary.heading, "Sources");
  EXPECT_EQ(summary.kind, 5);
  EXPECT_TRUE(summary.extra.empty());
  EXPECT_EQ(summary.body, std::string(4000, 'r'));
  ASSERT_EQ(summary.references.size(), 64u);
  EXPECT_EQ(summary.references.front(), (SourcesSummaryReference{id, 1}));
  EXPECT_EQ(summary.references.back(), (SourcesSummaryReference{id, 64}));
  ASSERT_EQ(summary.items.size(), 63u);  // 64 counted, two of one page
  EXPECT_EQ(summary.items[0], (SourcesSummaryItem{"Title one", "source", 0, 0}));
  // A blank title falls back to the host, and to "Source" when the address has none.
  EXPECT_EQ(summary.items[1], (SourcesSummaryItem{"b.test", "source", 0, 2}));
  EXPECT_EQ(summary.items[2], (SourcesSummaryItem{"Source", "source", 0, 3}));
  EXPECT_EQ(summary.items[3].label, std::string(200, 'w'));
  EXPECT_EQ(summary.items.back().position, 63u);

  EXPECT_EQ(build_sources_summary("", "   ", id, {}).body, "Sources found");
  // Characters, not bytes: a text of two-byte letters keeps 4,000 of them.
  std::string letters;
  for (int i = 0; i < 4001; ++i) letters += "\xC3\xA9";
  // The input is 8,002 bytes; losing one whole letter leaves 8,000.
  EXPECT_EQ(build_sources_summary("", letters, id, {}).body.size(), 8000u);
}

TEST(SourceSummaries, NewAddressesAreAddedOnce) {
  RunAddressLists lists{{"https://a.test/"}, {{"A", "https://a.test/"}}};
  const std::vector<std::string> more = {"https://b.test/", "https://a.test/", "https://b.test/"};
  add_new_addresses(lists, more);
  EXPECT_EQ(lists.addresses, (std::vector<std::string>{"https://a.test/", "https://b.test/"}));
  // A page added without a known title gets an empty one.
  EXPECT_EQ(lists.pages, (std::vector<RunPageEntry>{{"A", "https://a.test/"}, {"", "https://b.test/"}}));
}

}  // namespace source_summaries_test
