// Result links of search engine pages: engine redirects give up their targets, advertisements and unusable addresses
// give nothing, and which hosts count as the engine's depends on the engine.

#include "nomvel/agentic/provider_transport/decision/result_links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace result_links_test {

using namespace nomvel;
using namespace nomvel::agentic::provider_transport;

// A link that does not parse is reported as a failure, yet the call goes on with a null address
// instead of reading an empty optional. The check is an EXPECT because ASSERT macros need a
// function that returns void. The pointer refers to the local optional, which outlives the call.
std::optional<std::string> resolve(const SearchEngineContext& engine, std::string_view link) {
  const auto address = url::parse(link);
  EXPECT_TRUE(address.has_value()) << link;
  return resolve_search_result_link(engine, address ? &*address : nullptr);
}

// `target` behind `depth` redirects of the first engine.
std::string wrapped(std::string target, int depth) {
  // Each pass encodes the whole address built so far, percent signs included, so one decoding
  // uncovers exactly one inner address. The closing &sa=U stays outside the encoded value and
  // belongs to that layer's own query. With depth 0 the target comes back unchanged.
  for (int i = 0; i < depth; ++i) target = "https://www.google.com/url?q=" + url::form_urlencode(target) + "&sa=U";
  return target;
}

TEST(SearchResultLinks, EachLinkResolvesToItsTargetOrToNothing) {
  // The number selects the engine whose hosts and redirect paths apply. The second member is given
  // a host in one context below, for engine 4, which is recognised by that name.
  const SearchEngineContext first{0, std::nullopt};
  const SearchEngineContext duck{1, std::nullopt};
  const SearchEngineContext bing{2, std::nullopt};
  const SearchEngineContext brave{3, std::nullopt};
  // Written with capitals and a closing dot, while the cases link to search.example and
  // m.SEARCH.example., so the host comparison has to ignore both.
  const SearchEngineContext own{4, "Search.Example."};
  const SearchEngineContext own_without_host{4, std::nullopt};
  const std::string path_2048 = "https://a.example/" + std::string(2'048 - 18, 'p');
  struct Case {
    const char* what;
    SearchEngineContext engine;
    std::string link;
    // None means that the link yields no result at all. An ordinary link is different: it comes
    // back as its own address without the fragment.
    std::optional<std::string> target;
  };
  // Two outcomes are easy to confuse. On an engine's own host a link without a usable target gives
  // nothing, as with /url?sa=U; it does not fall back to the redirect's address. On any other host
  // the query is left alone, so google.com/url?q=... under DuckDuckGo is returned whole.
  // Sub-domains differ too: news.google.com is an ordinary result for the first engine, while
  // m.search.example belongs to the named one. Advertising hosts are refused by path under each
  // engine tried, and their other paths act as redirects.
  const Case cases[] = {
      {"an unrelated https link loses only its fragment", first, "https://a.example/x?y=1#part",
       "https://a.example/x?y=1"},
      {"an http link", first, "http://a.example/", "http://a.example/"},
      {"an ftp link", first, "ftp://a.example/file", std::nullopt},
      {"a link with a user name", first, "https://al@a.example/", std::nullopt},
      {"a link with only a password", first, "https://:pw@a.example/", std::nullopt},
      {"2,048 bytes", first, path_2048, path_2048},
      {"2,049 bytes", first, path_2048 + "p", std::nullopt},
      {"a fragment past 2,048 bytes is not counted", first, path_2048 + "#frag", path_2048},
      {"the first engine's redirect", first, "https://www.google.com/url?q=https%3A%2F%2Fa.example%2Fx&sa=U",
       "https://a.example/x"},
      {"its redirect under a country host", first, "https://google.co.uk/url?url=https://a.example/",
       "https://a.example/"},
      {"the first pair in address order", first, "https://google.com/url?url=https://b.example/&q=https://a.example/",
       "https://b.example/"},
      {"a redirect holding another", first, wrapped("https://a.example/deep", 2), "https://a.example/deep"},
      {"eight redirects deep", first, wrapped("https://a.example/deep", 8), "https://a.example/deep"},
      {"nine redirects deep", first, wrapped("https://a.example/deep", 9), std::nullopt},
      {"a redirect without its parameter", first, "https://www.google.com/url?sa=U", std::nullopt},
      {"a redirect to a relative address", first, "https://www.google.com/url?q=/search%3Fq%3Dx", std::nullopt},
      {"a redirect to an ftp address", first, "https://www.google.com/url?q=ftp://a.example/", std::nullopt},
      {"the image host is the first engine's", first, "https://lh3.googleusercontent.com/x?url=https://a.example/",
       "https://a.example/"},
      {"a host with a long label is no engine host", first, "https://google.example/url?q=https://a.example/",
       "https://google.example/url?q=https://a.example/"},
      {"a sub-domain of the first engine is an ordinary result", first, "https://news.google.com/articles/x",
       "https://news.google.com/articles/x"},
      {"an advertising path", first, "https://www.googleadservices.com/pagead/aclk?adurl=https://a.example/",
       std::nullopt},
      {"an advertising host under another engine", duck,
       "https://ad.doubleclick.net/pagead/aclk?url=https://a.example/", std::nullopt},
      {"an advertising host's other path redirects", duck, "https://googleadservices.com/go?dest=https://a.example/",
       "https://a.example/"},
      {"a host ending in an advertising host's letters", duck, "https://notdoubleclick.net/aclk",
       "https://notdoubleclick.net/aclk"},
      {"under DuckDuckGo the first engine's hosts are ordinary", duck,
       "https://www.google.com/url?q=https://a.example/", "https://www.google.com/url?q=https://a.example/"},
      {"DuckDuckGo's link path", duck, "https://duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F&rut=1",
       "https://a.example/"},
      {"DuckDuckGo's advertisement", duck, "https://duckduckgo.com/y.js?ad_provider=x&u=https://a.example/",
       std::nullopt},
      {"a root path carries no target", duck, "https://duck.com/?q=https://a.example/", std::nullopt},
      {"Bing's click with its target in Base64 and padding", bing,
       "https://www.bing.com/ck/a?p=1&u=a1aHR0cHM6Ly9hLmV4YW1wbGUvcGFnZT94PTE=&ntb=1", "https://a.example/page?x=1"},
      {"Bing's click without padding", bing, "https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9iLmV4YW1wbGUvP3E9YSBi",
       "https://b.example/?q=a%20b"},
      {"Bing's click without a1", bing,
       "https://www.bing.com/ck/a?u=aHR0cHM6Ly9hLmV4YW1wbGUvcGFnZT94PTE=", std::nullopt},
      {"Bing's click with no Base64", bing, "https://www.bing.com/ck/a?u=a1!!!", std::nullopt},
      {"Brave's redirect", brave, "https://search.brave.com/a/redirect?url=https://a.example/", "https://a.example/"},
      {"the named engine's host is a redirect", own, "https://search.example/go?target=https://a.example/",
       "https://a.example/"},
      {"and so is its sub-domain", own, "https://m.SEARCH.example./go?u=https://a.example/", "https://a.example/"},
      {"without a named host nothing is the engine's", own_without_host,
       "https://search.example/go?target=https://a.example/", "https://search.example/go?target=https://a.example/"},
      {"the named host is ordinary under the first engine", first,
       "https://search.example/go?target=https://a.example/", "https://search.example/go?target=https://a.example/"},
  };
  for (const Case& c : cases) {
    // The trace also names the case when the failure is the parse check inside resolve().
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve(c.engine, c.link), c.target);
  }
  // This is the null address that resolve() hands over after a failed parse, so the helper depends
  // on it giving nothing.
  EXPECT_EQ(resolve_search_result_link(first, nullptr), std::nullopt);
}

TEST(SearchResultLinks, AdvertisingLabelsAreWholeTextsInAnyCase) {
  struct Case {
    const char* text;
    bool label;
  };
  // Surrounding white space, middle dots and a colon are dropped and inner white space shrinks to
  // one space before the whole text is compared: "Sponsored\t\n results" becomes "sponsored
  // results" and matches. What remains must equal a label, so "ad ad" and "Sponsored by a shop"
  // fail. Case folding has to reach beyond ASCII for the accented capital in the sixth row. A text
  // of dots alone leaves nothing, and an empty text is no label.
  const Case cases[] = {
      {"Ad \u00b7", true},
      {"Advertisement", false},
      {"  SPONSORED  ", true},
      {"Sponsored\t\n results", true},
      {"Publicit\u00e9", true},
      {"PUBLICIT\u00c9", true},
      {"\u00b7Anzeige\u00b7", true},
      {"Ads:", true},
      {"ad ad", false},
      {"", false},
      {"\u00b7 \u00b7", false},
      {"Sponsored by a shop", false},
  };
  // The text is printed with a failure because these rows carry no separate description.
  for (const Case& c : cases) EXPECT_EQ(is_ad_label(c.text), c.label) << c.text;
}

}  // namespace result_links_test
