/*
 * Pins how provider error codes become failure kinds, how the search ledger bounds and attributes
 * what it is told, how wrapped provider items are given back, and how stream JSON is parsed and
 * read. Each test builds its own ledger or value, so the tests share no state and can run in any
 * order. In the ledger tests record_search comes before the sources, because a source or citation
 * has to land in a record that exists. Most inputs sit exactly on a limit or one past it, so a
 * limit that is changed needs its figures changed here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "nomvel/agentic/provider_transport/search_ledger.hpp"

namespace failures_and_ledger_test {

using namespace nomvel::agentic::provider_transport;
using K = LeadModelFailureKind;

// Codes are matched as whole strings, with no trimming and no case folding. "429" is RateLimited
// while " 429" is Protocol, and "RATE_LIMIT_ERROR" is Protocol too. Protocol is also the result
// for an empty code and for one not known, such as "404".
TEST(ProviderErrorKind, CodesCompareExactly) {
  const std::pair<std::string_view, K> cases[] = {
      {"RESOURCE_EXHAUSTED", K::RateLimited}, {"429", K::RateLimited},        {"rate_limit_exceeded", K::RateLimited},
      {"529", K::Overloaded},                 {"overloaded_error", K::Overloaded}, {"UNAVAILABLE", K::Overloaded},
      {"slow_down", K::Overloaded},           {"403", K::Unauthorized},       {"PERMISSION_DENIED", K::Unauthorized},
      {"402", K::OverBudget},                 {"credit_balance_exhausted", K::OverBudget},
      {"INVALID_ARGUMENT", K::BadRequest},    {"context_length_exceeded", K::ContextTooLong},
      {"RATE_LIMIT_ERROR", K::Protocol},      {"", K::Protocol},              {" 429", K::Protocol},
      {"404", K::Protocol},
  };
  for (const auto& [code, kind] : cases) {
    const LeadModelFailure failure = provider_error_kind(code);
    EXPECT_EQ(failure.kind, kind) << code;
    // A code by itself says nothing about a delay, so the field has to stay empty even for the
    // rate limit kinds.
    EXPECT_FALSE(failure.retry_after_ms) << code;
  }
}

// Tags are compared as plain numbers, so reordering the kinds shows up here. RateLimited takes two
// tags: 0 without a retry delay and 1 with one. Success is 13, just after PlanLimit at 12, so it
// cannot be confused with the failures listed here.
TEST(ProviderErrorKind, TagsOfTheFailures) {
  EXPECT_EQ(lead_failure_tag(lead_failure(K::RateLimited)), 0);
  EXPECT_EQ(lead_failure_tag(LeadModelFailure{K::RateLimited, 2'000}), 1);
  EXPECT_EQ(lead_failure_tag(lead_failure(K::Protocol)), 9);
  EXPECT_EQ(lead_failure_tag(lead_failure(K::PlanLimit)), 12);
  EXPECT_EQ(kLeadTurnSucceeded, 13);
}

TEST(SearchLedger, SearchesBeyondThirtyTwoAreCountedNotRecorded) {
  LeadSearchLedger ledger;
  // Searches ws_0 to ws_32 make 33. The last one only raises the count, so the newest record stays
  // ws_31.
  for (int i = 0; i < 33; ++i) record_search(ledger, "ws_" + std::to_string(i), "query " + std::to_string(i));
  EXPECT_EQ(ledger.searches, 33u);
  ASSERT_EQ(ledger.records.size(), 32u);
  EXPECT_EQ(ledger.records.back().provider_id, "ws_31");
}

TEST(SearchLedger, QueriesTitlesAndCitedTextsAreTrimmedAndCut) {
  LeadSearchLedger ledger;
  // Trimming comes before the cut. Cutting first would spend two of the 400 characters on the
  // leading spaces and leave only 398 of the q's.
  record_search(ledger, std::nullopt, "  " + std::string(401, 'q') + "\n");
  EXPECT_EQ(ledger.records[0].query, std::string(400, 'q'));
  // Characters, not bytes: 301 two-byte characters keep 300.
  std::string title;
  for (int i = 0; i < 301; ++i) title += "\u00E9";
  add_search_source(ledger, std::nullopt, "https://a.example/", title, std::string(401, 'c'));
  ASSERT_EQ(ledger.records[0].sources.size(), 1u);
  // 300 characters of two UTF-8 bytes each are 600 bytes. A cut made by bytes would have left 300.
  EXPECT_EQ(ledger.records[0].sources[0].title.size(), 600u);
  EXPECT_EQ(ledger.records[0].sources[0].cited_text, std::string(400, 'c'));
}

TEST(SearchLedger, SourcesAreBoundedAndRefusedUrlsDropped) {
  LeadSearchLedger ledger;
  add_search_source(ledger, std::nullopt, "https://a.example/", "t", "c");
  EXPECT_TRUE(ledger.records.empty()) << "no record to take a source";
  record_search(ledger, "ws_1", "q");
  // The URLs must differ, because a repeated one is merged into its source and does not count
  // towards the 20. Numbers 0 to 19 are kept and 20 is dropped.
  for (int i = 0; i < 21; ++i) add_search_source(ledger, "ws_1", "https://a.example/" + std::to_string(i), "t", "");
  EXPECT_EQ(ledger.records[0].sources.size(), 20u);
  EXPECT_EQ(ledger.records[0].sources.back().url, "https://a.example/19");

  record_search(ledger, "ws_2", "q");
  // The prefix is 18 bytes long, so this URL has exactly 2,048 and is still accepted. One more x
  // makes it 2,049, which is refused.
  const std::string at_bound = "https://a.example/" + std::string(2048 - 18, 'x');
  const std::pair<std::string, bool> urls[] = {
      {"ftp://a.example/f", false}, {at_bound + "x", false}, {"not a url", false},
      {at_bound, true},            {"http://b.example/", true},
  };
  for (const auto& [url, kept] : urls) {
    // The size is printed in place of the URL, which can be over two thousand bytes long.
    EXPECT_EQ(accept_source_url(url), kept) << url.size();
    add_search_source(ledger, "ws_2", url, "", "");
  }
  // Of the five URLs only the one at the bound and the plain http one are kept.
  ASSERT_EQ(ledger.records[1].sources.size(), 2u);
  add_search_source(ledger, "ws_9", "https://c.example/", "", "");
  EXPECT_EQ(ledger.records[1].sources.size(), 2u) << "an unknown provider id is dropped";
}

TEST(SearchLedger, ARepeatedUrlOnlyFillsEmptyFields) {
  LeadSearchLedger ledger;
  record_search(ledger, "ws_1", "q");
  add_search_source(ledger, "ws_1", "https://a.example/", "", "first cited");
  // The title was empty and is filled, while the cited text already there wins over "second
  // cited". The third call changes nothing: the title is now set, and it brings no text.
  add_search_source(ledger, "ws_1", "https://a.example/", "Title", "second cited");
  add_search_source(ledger, "ws_1", "https://a.example/", "Other", "");
  ASSERT_EQ(ledger.records[0].sources.size(), 1u);
  EXPECT_EQ(ledger.records[0].sources[0], (LeadSearchSource{"https://a.example/", "Title", "first cited"}));
}

TEST(SearchLedger, CitationsGoToTheRecordListingTheUrl) {
  LeadSearchLedger ledger;
  record_search(ledger, "ws_1", "first");
  add_search_source(ledger, "ws_1", "https://a.example/", "A", "");
  record_search(ledger, "ws_2", "second");
  // The URL is looked up in all records, so the text goes to ws_1 although ws_2 is the newer
  // search. The next URL is listed nowhere and becomes a new source of the last record.
  add_search_citation(ledger, "https://a.example/", "", "cited in the answer");
  add_search_citation(ledger, "https://new.example/", "New", "");
  EXPECT_EQ(ledger.records[0].sources[0].cited_text, "cited in the answer");
  ASSERT_EQ(ledger.records[1].sources.size(), 1u);
  EXPECT_EQ(ledger.records[1].sources[0].url, "https://new.example/");
}

TEST(ProviderItems, AValueIsGivenBackOnlyToItsOwnFamily) {
  const nlohmann::json item = wrap_provider_item(WireFamily::AnthropicMessages, {{"type", "thinking"}});
  // nlohmann's default object keeps its keys sorted, so "value" is written before "wire" whatever
  // order they were set in.
  EXPECT_EQ(item.dump(), R"({"value":{"type":"thinking"},"wire":"anthropic"})");
  ASSERT_NE(provider_item_value(item, WireFamily::AnthropicMessages), nullptr);
  EXPECT_EQ(*provider_item_value(item, WireFamily::AnthropicMessages), (nlohmann::json{{"type", "thinking"}}));
  EXPECT_EQ(provider_item_value(item, WireFamily::OpenAiResponses), nullptr);
  // Malformed items give null as well: first one that is not an object, then one whose wire
  // matches but which has no value.
  EXPECT_EQ(provider_item_value(nlohmann::json::array(), WireFamily::OpenAiResponses), nullptr);
  EXPECT_EQ(provider_item_value(nlohmann::json{{"wire", "chat"}}, WireFamily::ChatCompletions), nullptr);
  const std::pair<WireFamily, std::string_view> names[] = {{WireFamily::OpenAiResponses, "openai"},
                                                           {WireFamily::AnthropicMessages, "anthropic"},
                                                           {WireFamily::Gemini, "gemini"},
                                                           {WireFamily::ChatCompletions, "chat"}};
  for (const auto& [family, name] : names) EXPECT_EQ(provider_item_family(family), name);
}

TEST(LenientJson, MissingOrOtherTypesReadAsEmpty) {
  // Only a whole, non-negative number reads as a count. A negative number, a fraction, a numeric
  // string and an absent member all read as 0.
  const auto value = parse_stream_json(R"({"usage":{"input_tokens":12,"neg":-3,"frac":1.5,"text":"7"},"id":"x","n":1})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_count_at(*value, {"usage", "input_tokens"}), 12u);
  EXPECT_EQ(json_count_at(*value, {"usage", "neg"}), 0u);
  EXPECT_EQ(json_count_at(*value, {"usage", "frac"}), 0u);
  EXPECT_EQ(json_count_at(*value, {"usage", "text"}), 0u);
  EXPECT_EQ(json_count_at(*value, {"usage", "missing"}), 0u);
  // The path goes on past "id", which is a string and has no members, and still ends in 0.
  EXPECT_EQ(json_count_at(*value, {"id", "deeper"}), 0u);
  EXPECT_EQ(json_text_member(*value, "id"), "x");
  EXPECT_EQ(json_text_member(*value, "n"), std::nullopt);
  EXPECT_EQ(json_text_member(nlohmann::json::array(), "id"), std::nullopt);
  // A provider item nested past the bound would end the process where it is copied or sent back.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest = nested(kMaxStreamJsonDepth);
  const std::string too_deep = nested(kMaxStreamJsonDepth + 1);
  // A million levels could use up the stack of code that recurses once per level, so the bound has
  // to stop the parse early.
  const std::string far_too_deep = "{\"item\":" + nested(1'000'000) + "}";
  EXPECT_TRUE(parse_stream_json(deepest));
  EXPECT_TRUE(parse_stream_json("{\"text\":\"" + std::string(1000, '[') + "\"}")) << "brackets in a string nest nothing";
  // The loop holds views only, so the long inputs are named variables that outlive it. The short
  // ones are empty, cut off, not JSON, followed by extra text, or not UTF-8.
  for (const std::string_view bad : {std::string_view(""), std::string_view("{"), std::string_view("[DONE]"),
                                     std::string_view("{\"a\":1}x"), std::string_view("\xff"),
                                     std::string_view(too_deep), std::string_view(far_too_deep)}) {
    const auto parsed = parse_stream_json(bad);
    // The message is cut to 40 bytes because the longest input is about two million.
    ASSERT_FALSE(parsed) << bad.substr(0, 40);
    EXPECT_EQ(parsed.error().kind, K::Protocol);
  }
}

}  // namespace failures_and_ledger_test
