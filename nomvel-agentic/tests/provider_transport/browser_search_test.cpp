/*
 * Exercises a browser search backend: how it writes an engine's results address, turns page
 * results into a search record, and hands a request to a fallback. engine() makes the backend,
 * engine_request() the request, and run_search runs one search on an io_context to its
 * SearchOutcome. Fallback tests keep a shared pointer to the attached ScriptedSearch, so they can
 * change its answer and read what it was asked. Fallback uses are counted across calls on one
 * backend, so call order matters there.
 */
#include "nomvel/agentic/provider_transport/browser_search.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "nomvel/core/work/search.hpp"
#include "nomvel/url/url.hpp"
#include "provider_transport/search_fakes.hpp"

namespace browser_search_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::core::search::SearchEngine;
using search_fakes::kRoomyLimits;
using search_fakes::run_search;
using search_fakes::ScriptedSearch;
using Accounting = nomvel::core::work::runtime::WorkUsageAccounting;

// value() throws if the backend is refused, so cases that expect a refusal call
// browser_search_backend directly and look at its result.
BrowserSearchBackend engine(SearchEngine kind, std::string search_template = "") {
  return browser_search_backend(kind, std::move(search_template)).value();
}

WorkPublicSearchScope engine_request(std::string query, std::string engine_id = "bing") {
  return {WorkSearchProvider::Browser, std::move(engine_id), std::move(query)};
}

// What the query of an address holds, as the form decoder reads it.
std::vector<nomvel::url::FormPair> query_pairs(const nomvel::url::Url& url) {
  return nomvel::url::parse_form_urlencoded(url.query().value_or(""));
}

TEST(BrowserSearchAddress, FreshnessSuffixesTable) {
  struct Case {
    SearchEngine engine;
    const char* query;
    std::vector<nomvel::url::FormPair> extra;  // after the engine's own query pair
    const char* raw_extra;                     // the pair as written, or "" when none
  };
  // A freshness suffix is taken off the query and, where the engine has a filter for it, written
  // as one more pair. "rust (past week)" on Bing gives the address of "rust" plus the filters
  // pair. "rust (past year)" has no pair there, yet the suffix still goes.
  const std::vector<Case> cases = {
      {SearchEngine::Bing, "rust (past week)", {{"filters", "ex1:\"ez2\""}}, "&filters=ex1%3A%22ez2%22"},
      {SearchEngine::Bing, "rust (past year)", {}, ""},
      {SearchEngine::Google, "rust (past day)", {{"tbs", "qdr:d"}}, "&tbs=qdr%3Ad"},
      {SearchEngine::DuckDuckGo, "rust (past month)", {{"df", "m"}}, "&df=m"},
      {SearchEngine::Brave, "rust (past year)", {{"tf", "py"}}, "&tf=py"},
  };
  for (const Case& c : cases) {
    const auto backend = engine(c.engine);
    const auto url = browser_search_url(backend, c.query);
    ASSERT_TRUE(url) << c.query;
    const auto plain = nomvel::core::search::search_url_for_engine(c.engine, "rust", "").value();
    // Comparing the text fixes the percent-encoding, such as %3A for the colon in qdr:d, which the
    // decoded comparison below can't see.
    EXPECT_EQ(url->href(), std::string(plain.href()) + c.raw_extra) << c.query;
    auto pairs = query_pairs(*url);
    // The engine's own pairs come first, so dropping as many as the plain address holds leaves
    // those that the suffix added.
    pairs.erase(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(query_pairs(plain).size()));
    EXPECT_EQ(pairs, c.extra) << c.query;
  }
}

TEST(BrowserSearchAddress, ASuffixInTheMiddleAndTheCustomEngine) {
  const auto bing = engine(SearchEngine::Bing);
  // A suffix counts only at the end of the query. Here text follows it, so the whole query is
  // searched as written.
  const std::string middle = "rust (past week) news";
  EXPECT_EQ(browser_search_url(bing, middle)->href(),
            nomvel::core::search::search_url_for_engine(SearchEngine::Bing, middle, "")->href());

  // A custom template needs the {searchTerms} placeholder; %s is refused when the backend is made.
  // With a valid template the suffix is dropped and no filter pair takes its place.
  EXPECT_FALSE(browser_search_backend(SearchEngine::Custom, "https://search.example/?q=%s"));
  const auto custom = engine(SearchEngine::Custom, "https://search.example/?q={searchTerms}");
  EXPECT_EQ(browser_search_url(custom, "rust (past week)")->href(), "https://search.example/?q=rust");
  // Another engine keeps a template it never reads.
  EXPECT_EQ(engine(SearchEngine::Bing, "not a template").search_template(), "not a template");
}

TEST(BrowserSearchAddress, AFallbackChoiceFailingItsKindsCheckGivesNothing) {
  const auto handle = std::make_shared<ScriptedSearch>(SearchRefused{});
  // An identifier with a space is refused for a Native choice, and a missing choice is refused
  // even though a handle is given.
  EXPECT_FALSE(attach_search_fallback(engine(SearchEngine::Bing), handle,
                                      WorkSearchFallbackV1{WorkSearchProvider::Native, "has space"}));
  EXPECT_FALSE(attach_search_fallback(engine(SearchEngine::Bing), handle, std::nullopt));
  const auto attached = attach_search_fallback(engine(SearchEngine::Bing), handle,
                                               WorkSearchFallbackV1{WorkSearchProvider::Native, "m-1"});
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->fallback(), (WorkSearchFallbackV1{WorkSearchProvider::Native, "m-1"}));
}

TEST(BrowserSearchText, TruncateAndCollapse) {
  // The limit is in bytes, and the cut moves back to a character's start. The euro sign takes 3
  // bytes, so a limit of 4 falls inside the second one and leaves 3 bytes, while a limit of 2
  // leaves nothing.
  EXPECT_EQ(truncate_to_boundary("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
  EXPECT_EQ(truncate_to_boundary("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(truncate_to_boundary("abc", 3), "abc");
  EXPECT_EQ(push_collapsed_whitespace(" \t  \t"), "");
  // The no-break space (C2 A0) collapses too. The literal is split after it because c is a hex
  // digit and would be read as part of the escape.
  EXPECT_EQ(push_collapsed_whitespace("  a \t\n b\xC2\xA0" "c  "), "a b c");
}

TEST(BrowserSearchChoice, OnlyAValidRequestForThisEngine) {
  const auto bing = engine(SearchEngine::Bing);
  // Each refusal below changes one part of this accepted request: the engine id, the query, which
  // may not be blank, or the provider.
  EXPECT_TRUE(is_engine_search_choice(bing, engine_request("rust")));
  EXPECT_FALSE(is_engine_search_choice(bing, engine_request("rust", "google")));
  EXPECT_FALSE(is_engine_search_choice(bing, engine_request("   ")));
  EXPECT_FALSE(is_engine_search_choice(bing, {WorkSearchProvider::Native, "bing", "rust"}));
  ASSERT_TRUE(bing.results_page_url(engine_request("rust")));
  EXPECT_EQ(bing.results_page_url(engine_request("rust"))->engine, SearchEngine::Bing);
  EXPECT_FALSE(bing.results_page_url(engine_request("rust", "google")));
}

std::vector<BrowserSearchResult> numbered_results(int count) {
  std::vector<BrowserSearchResult> results;
  for (int i = 0; i < count; ++i) {
    results.push_back({"https://example.org/" + std::to_string(i), "Result " + std::to_string(i), std::nullopt});
  }
  return results;
}

TEST(BrowserSearchResults, WhatTheRecordKeeps) {
  asio::io_context io;
  auto bing = engine(SearchEngine::Bing);
  // Of these 20 results, number 1 is dropped as a repeat and number 2 for its blank title, leaving
  // 18. The record stops at 16 citations: result 0, then results 3 to 17. So citation 1 is result
  // 3 and citation 15 is result 17.
  auto results = numbered_results(20);
  results[1].url = results[0].url;         // a repeat
  results[2].title = " \t ";               // nothing left of the title
  // The title keeps its 511 single bytes and loses the two-byte character whole, rather than
  // ending in half of it. The snippet of result 4 does the same after 1,023 bytes.
  results[3].title = "  " + std::string(511, 'x') + "\xC3\xA9";
  results[3].snippet = "  one \n two  ";
  results[4].snippet = std::string(1'023, 's') + "\xC3\xA9";
  // A blank snippet is recorded as missing but its result stays, unlike a blank title.
  results[5].snippet = "   ";
  const auto outcome = run_search(io, bing.search_with_results(engine_request("rust"), results, kRoomyLimits));
  const auto* performed = std::get_if<SearchPerformed>(&outcome);
  ASSERT_TRUE(performed);
  EXPECT_EQ(performed->usage, (WorkUsage{0, 0, 1, Accounting::Exact}));
  ASSERT_TRUE(performed->record);
  const auto& record = *performed->record;
  EXPECT_EQ(record.model, "bing");
  EXPECT_TRUE(record.response_id.starts_with("zb_"));
  EXPECT_EQ(record.response_id.size(), 29u);
  EXPECT_TRUE(record.search_call_id.starts_with("zq_"));
  EXPECT_EQ(record.search_call_id.size(), 29u);
  ASSERT_EQ(record.citations.size(), 16u);
  EXPECT_EQ(record.citations[0].url, "https://example.org/0");
  EXPECT_EQ(record.citations[1].url, "https://example.org/3");
  EXPECT_EQ(record.citations[1].title, std::string(511, 'x'));
  EXPECT_EQ(record.citations[1].snippet, "one two");
  EXPECT_EQ(record.citations[2].snippet, std::string(1'023, 's'));
  EXPECT_EQ(record.citations[3].snippet, std::nullopt);
  EXPECT_EQ(record.citations[15].url, "https://example.org/17");
  EXPECT_TRUE(nomvel::core::work::search::work_provider_search_record_is_valid(record));
}

TEST(BrowserSearchResults, RefusedWhenNotTheEngineOrTheLimitsFail) {
  asio::io_context io;
  auto bing = engine(SearchEngine::Bing);
  // The results are usable in both calls, so a refusal can come only from the engine id or from
  // the limits, where 0 workers is not accepted.
  WorkExecutionLimits unlimited = kRoomyLimits;
  unlimited.max_workers = 0;
  EXPECT_EQ(run_search(io, bing.search_with_results(engine_request("rust", "google"), numbered_results(2),
                                                    kRoomyLimits)),
            SearchOutcome(SearchRefused{WorkRefusal::Invalid}));
  EXPECT_EQ(run_search(io, bing.search_with_results(engine_request("rust"), numbered_results(2), unlimited)),
            SearchOutcome(SearchRefused{WorkRefusal::Invalid}));
}

TEST(BrowserSearchFallback, NoUsableResultFallsBackWithAnEmptyContext) {
  asio::io_context io;
  const SearchOutcome answer = SearchPerformed{{10, 20, 1, Accounting::Exact}, std::nullopt};
  auto handle = std::make_shared<ScriptedSearch>(answer);
  auto bing = attach_search_fallback(engine(SearchEngine::Bing), handle,
                                     WorkSearchFallbackV1{WorkSearchProvider::Native, "m-1"})
                  .value();
  std::vector<BrowserSearchResult> unusable = {{"ftp://example.org/", "A title", std::nullopt}};
  EXPECT_EQ(run_search(io, bing.search_with_results(engine_request("rust (past week)"), unusable, kRoomyLimits)),
            answer);
  ASSERT_EQ(handle->requests.size(), 1u);
  // The fallback gets its own provider and identifier, but the query as it was asked, suffix
  // included.
  EXPECT_EQ(handle->requests[0], (WorkPublicSearchScope{WorkSearchProvider::Native, "m-1", "rust (past week)"}));
  EXPECT_EQ(handle->contexts[0], 0u);
  EXPECT_EQ(handle->seen_limits[0], kRoomyLimits);

  // Without a fallback the same page is refused as a call that could not start.
  auto alone = engine(SearchEngine::Bing);
  EXPECT_EQ(run_search(io, alone.search_with_results(engine_request("rust"), unusable, kRoomyLimits)),
            SearchOutcome(SearchRefused{WorkRefusal::Unavailable}));
  EXPECT_EQ(run_search(io, alone.search_with_context(engine_request("rust"), {}, kRoomyLimits)),
            SearchOutcome(SearchRefused{WorkRefusal::Unavailable}));
}

TEST(BrowserSearchFallback, AtMostThreeAndARefusedOneGivesItsUseBack) {
  asio::io_context io;
  auto handle = std::make_shared<ScriptedSearch>(SearchRefused{WorkRefusal::Capacity});
  auto bing = attach_search_fallback(engine(SearchEngine::Bing), handle,
                                     WorkSearchFallbackV1{WorkSearchProvider::Native, "m-1"})
                  .value();
  // Five calls exceed the limit of three, so the later ones would not reach the handle if a
  // refusal kept its use.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run_search(io, bing.search_with_context(engine_request("rust"), {}, kRoomyLimits)),
              SearchOutcome(SearchRefused{WorkRefusal::Capacity}));
  }
  EXPECT_EQ(handle->searches(), 5u) << "refused fallbacks took no use";
  // The backend is the same, so its count carries on. A cancelled search keeps its use: three
  // exhaust the fallback, and the next call is refused without reaching the handle, which leaves 5
  // + 3 = 8 searches.
  handle->outcome = SearchCancelled{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_search(io, bing.search_with_context(engine_request("rust"), {}, kRoomyLimits)),
              SearchOutcome(SearchCancelled{}));
  }
  EXPECT_EQ(run_search(io, bing.search_with_context(engine_request("rust"), {}, kRoomyLimits)),
            SearchOutcome(SearchRefused{WorkRefusal::Unavailable}));
  EXPECT_EQ(handle->searches(), 8u);
}

TEST(BrowserSearchFallback, EightThreadsNeverTakeMoreThanThree) {
  // The answer has to be one that keeps its use; refusals would give uses back and let more than
  // three searches through.
  auto handle = std::make_shared<ScriptedSearch>(SearchCancelled{});
  auto bing = attach_search_fallback(engine(SearchEngine::Bing), handle,
                                     WorkSearchFallbackV1{WorkSearchProvider::Native, "m-1"})
                  .value();
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < 4; ++i) {
        const auto outcome = run_search(io, bing.search_with_context(engine_request("rust"), {}, kRoomyLimits));
        if (std::holds_alternative<SearchRefused>(outcome)) ++refusals;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 4 calls each make 32 calls: 3 reach the handle and 29 are refused.
  EXPECT_EQ(handle->searches(), 3u);
  EXPECT_EQ(refusals.load(), 29);
}

}  // namespace browser_search_test
