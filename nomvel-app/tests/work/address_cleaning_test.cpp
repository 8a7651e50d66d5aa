/*
 * Checks the removal of the utm_source parameter, first on decoded query pairs and then on whole
 * addresses, with tables of input and expected output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/app/work/address_cleaning.hpp"

namespace address_cleaning_test {

using namespace nomvel::app;
using nomvel::url::FormPair;

// Keys are compared after decoding and with case: utm%5Fsource is dropped, UTM_SOURCE stays. A key
// without an equals sign is dropped too, and so is every repeat.
TEST(QueryFilter, DropsOnlyTheExactDecodedUtmSourceKey) {
  using Pairs = std::vector<FormPair>;
  const struct {
    const char* query;
    Pairs kept;
  } cases[] = {
      {"utm_source=x&a=1&utm_medium=y", {{"a", "1"}, {"utm_medium", "y"}}},
      {"utm%5Fsource=x&b=2", {{"b", "2"}}},
      {"UTM_SOURCE=x", {{"UTM_SOURCE", "x"}}},
      {"q=a+b%21&utm_source", {{"q", "a b!"}}},
      {"utm_source=1&utm_source=2", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_pairs_without_utm_source(c.query), c.kept) << c.query;
}

// The query is decoded and written again, so %7E and + must survive the round trip. An empty query
// loses its question mark, a fragment stays, and text that is not an address comes back unchanged.
TEST(QueryFilter, CleanAddressRewritesTheQueryFromTheKeptPairs) {
  const struct {
    const char* address;
    const char* cleaned;
  } cases[] = {
      {"https://a.example/p?utm_source=news", "https://a.example/p"},
      {"https://a.example/p?utm_source=news#top", "https://a.example/p#top"},
      {"https://a.example/p?a=1&utm_source=x&q=a+b", "https://a.example/p?a=1&q=a+b"},
      {"https://a.example/p?q=%7E", "https://a.example/p?q=%7E"},
      {"https://a.example/p?", "https://a.example/p"},
      {"https://a.example/p", "https://a.example/p"},
      {"not an address ?utm_source=x", "not an address ?utm_source=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_address(c.address), c.cleaned) << c.address;
}

}  // namespace address_cleaning_test
