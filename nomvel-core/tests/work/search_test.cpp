/*
 * Checks the rules for public searches: which models a provider may name, how large a read may be,
 * when returned evidence is acceptable, and which text stands for one citation. The evidence tests
 * start from a valid record built by model_evidence() or browser_evidence(), and run_cases applies
 * one edit to a fresh copy before asking for the verdict. The base record must therefore stay
 * valid, or refused cases would pass for the wrong reason. Spans and windows are counted in
 * characters, not bytes, which is why the answers mix one-byte and two-byte characters.
 */
#include "nomvel/core/work/search.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "work/repeat.hpp"

namespace nomvel::core::work::search {
namespace work_search_test {

using testing_util::repeat;
using P = WorkSearchProvider;
using Evidence = WorkProviderSearchEvidenceV1;
using Edit = std::function<void(Evidence&)>;

TEST(SearchProviderId, ByProvider) {
  // OpenAI and browser names come from fixed lists and are compared with case, while a native name
  // is free within 160 characters as long as it has no space, quote, backslash or non-ASCII byte.
  const struct {
    P provider;
    std::string model;
    bool expected;
  } cases[] = {
      {P::OpenAi, "gpt-4.1-mini", true},
      {P::OpenAi, "gpt-6-luna", true},
      {P::OpenAi, "gpt-4.1-mini-2025-04-14", false},  // only as an answering model
      {P::OpenAi, "GPT-6-luna", false},
      {P::Native, repeat("m", 160), true},
      {P::Native, repeat("m", 161), false},
      {P::Native, "model/v1:latest~!", true},
      {P::Native, "", false},
      {P::Native, "two words", false},
      {P::Native, "say\"x", false},
      {P::Native, "back\\slash", false},
      {P::Native, "caf\xC3\xA9", false},
      {P::Browser, "duckduckgo", true},
      {P::Browser, "custom", true},
      {P::Browser, "Google", false},
      {P::Browser, "gpt-6-luna", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_search_provider_id(c.provider, c.model), c.expected) << c.model;
  }
  EXPECT_EQ(check_search_request_text({P::Browser, "bing", "best espresso grinder"}), kAccepted);
  EXPECT_EQ(check_search_request_text({P::Browser, "bing", "  "}), kInvalid);
  EXPECT_EQ(check_search_request_text({P::Browser, "bing", "line\nbreak"}), kInvalid);
  EXPECT_EQ(check_search_request_text({P::Native, "", "query"}), kInvalid);
}

TEST(PublicRead, SingleBoundedRead) {
  const WorkPublicSearchScope scope{P::OpenAi, "gpt-5.6-luna", "train times to Lyon"};
  // Each field sits exactly at its upper bound, so a case that raises one of them by 1 tests that
  // bound alone.
  const runtime::WorkExecutionLimits full{147'456, 100'000, 1, 180, 1};
  // Two refusals are kept apart: limits too large for a single read give kCapacity, and limits
  // that are not valid at all give kInvalid. 3,601 seconds is also past 180, yet the result is
  // kInvalid, so the general check takes precedence.
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer, with auto&
    // resolved to WorkExecutionLimits&.
    void (*edit)(runtime::WorkExecutionLimits&) = nullptr;
    WorkCheck expected;
  } cases[] = {
      {"at every bound", [](auto&) {}, kAccepted},
      {"timeout 181", [](auto& l) { l.timeout_seconds = 181; }, kCapacity},
      {"two operations", [](auto& l) { l.operations = 2; }, kCapacity},
      {"two workers", [](auto& l) { l.max_workers = 2; }, kCapacity},
      {"one token more", [](auto& l) { l.model_tokens = 147'457; }, kCapacity},
      {"one micro-dollar more", [](auto& l) { l.cost_micro_usd = 100'001; }, kCapacity},
      {"zero operations", [](auto& l) { l.operations = 0; }, kInvalid},
      {"past the general timeout", [](auto& l) { l.timeout_seconds = 3'601; }, kInvalid},
  };
  for (const auto& c : cases) {
    auto limits = full;
    c.edit(limits);
    EXPECT_EQ(public_read_is_valid(scope, limits), c.expected) << c.name;
  }
  EXPECT_EQ(public_read_is_valid({P::OpenAi, "gpt-7", "q"}, full), kInvalid);
}

// An answer of 40 characters and 60 bytes: 20 two-byte characters, then 20 ASCII ones.
const std::string kAnswer = repeat("\xC3\xA9", 20) + repeat("x", 20);

Evidence model_evidence() {
  Evidence e;
  e.provider = P::OpenAi;
  e.model = "gpt-6-luna";
  e.response_model = "gpt-6-luna";
  e.response_id = "resp_0aB9";
  e.search_call_id = "ws_1";
  e.answer = kAnswer;
  // Start is inclusive and end exclusive: the two spans meet at 10, and the second ends at 40, the
  // length of the answer in characters.
  e.citations = {{"https://a.example/x", "A", 0, 10, std::nullopt}, {"http://b.example/", "B", 10, 40, std::nullopt}};
  e.actual_input_tokens = 500;
  e.actual_output_tokens = 120;
  return e;
}

// The answer, the spans and both token counts stay empty or 0; for a browser search anything else
// is refused.
Evidence browser_evidence() {
  Evidence e;
  e.provider = P::Browser;
  e.model = "brave";
  e.response_model = "brave";
  e.response_id = "zb_1";
  e.search_call_id = "zq_1";
  e.citations = {{"https://a.example/", "A", 0, 0, "first"}, {"https://b.example/", "B", 0, 0, std::nullopt}};
  return e;
}

// The index makes each url different, because a browser search may not repeat one.
std::vector<WorkProviderSearchCitation> browser_citations(std::size_t n) {
  std::vector<WorkProviderSearchCitation> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"https://e.example/" + std::to_string(i), "T", 0, 0, {}});
  return out;
}

// The span runs from 0 to 1 here, since a model citation must cover at least one character.
std::vector<WorkProviderSearchCitation> model_citations(std::size_t n) {
  std::vector<WorkProviderSearchCitation> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"https://e.example/" + std::to_string(i), "T", 0, 1, {}});
  return out;
}

// Makes the evidence a native search of `model`, answered by `answered_by`.
Edit native(std::string model, std::string answered_by) {
  // Captures by value: the returned edit outlives the two parameters.
  return [=](Evidence& e) {
    e.provider = P::Native;
    e.model = model;
    e.response_model = answered_by;
    // The prefixes differ by provider, so leaving the base identifiers in place would spoil the
    // record.
    e.response_id = "zr_9";
    e.search_call_id = "zs_9";
  };
}

struct EvidenceCase {
  const char* name;
  Edit edit;
  bool accepted;
};

void run_cases(const Evidence& base, std::initializer_list<EvidenceCase> cases) {
  for (const auto& c : cases) {
    Evidence e = base;
    c.edit(e);
    EXPECT_EQ(work_provider_search_record_is_valid(e), c.accepted ? kAccepted : kInvalid) << c.name;
  }
}

TEST(SearchEvidenceCheck, ModelsAndIds) {
  // The dated answer is accepted for the mini model and refused for luna, so a date suffix is no
  // general rule. The identifier limit includes the prefix: resp_ has 5 bytes, and 5 + 123 = 128
  // passes while 5 + 124 = 129 does not.
  run_cases(model_evidence(), {
      {"as built", [](Evidence&) {}, true},
      {"mini answered by its dated snapshot",
       [](Evidence& e) {
         e.model = "gpt-4.1-mini";
         e.response_model = "gpt-4.1-mini-2025-04-14";
       },
       true},
      {"luna answered by a dated form",
       [](Evidence& e) {
         e.model = "gpt-5.6-luna";
         e.response_model = "gpt-5.6-luna-2025-04-14";
       },
       false},
      {"another fixed model answers", [](Evidence& e) { e.response_model = "gpt-5.6-luna"; }, false},
      {"model outside the list",
       [](Evidence& e) {
         // Both names change together, so the refusal comes from the unlisted model and not from a
         // mismatch.
         e.model = "gpt-7";
         e.response_model = "gpt-7";
       },
       false},
      {"native of 160 bytes", native(repeat("n", 160), repeat("n", 160)), true},
      {"native of 161 bytes", native(repeat("n", 161), repeat("n", 161)), false},
      {"native with a quote", native("a\"b", "a\"b"), false},
      {"native answered by another model", native("m1", "m2"), false},
      {"version 2", [](Evidence& e) { e.version = 2; }, false},
      {"response id of the prefix alone", [](Evidence& e) { e.response_id = "resp_"; }, false},
      {"response id with a hyphen", [](Evidence& e) { e.response_id = "resp_a-b"; }, false},
      {"response id of 128 bytes", [](Evidence& e) { e.response_id = "resp_" + repeat("z", 123); }, true},
      {"response id of 129 bytes", [](Evidence& e) { e.response_id = "resp_" + repeat("z", 124); }, false},
      {"another provider's prefix", [](Evidence& e) { e.response_id = "zr_1"; }, false},
      {"call id of the prefix alone", [](Evidence& e) { e.search_call_id = "ws_"; }, false},
      {"call id with a response prefix", [](Evidence& e) { e.search_call_id = "resp_1"; }, false},
  });
}

TEST(SearchEvidenceCheck, ModelSearch) {
  // The base answer has 40 characters in 60 bytes, so an end index of 60 catches a check that
  // counts bytes. The same url with another span passes, while an identical citation does not. The
  // fixed start of the long urls is 18 bytes, hence the subtraction of 18 in those cases.
  run_cases(model_evidence(), {
      {"span ends at the last character", [](Evidence& e) { e.citations[1].end_index = 40; }, true},
      {"span ends one past it", [](Evidence& e) { e.citations[1].end_index = 41; }, false},
      {"span ending at the byte count", [](Evidence& e) { e.citations[1].end_index = 60; }, false},
      {"empty span", [](Evidence& e) { e.citations[0].start_index = e.citations[0].end_index = 5; }, false},
      {"answer with tab and line feed", [](Evidence& e) { e.answer = kAnswer + "\n\ta"; }, true},
      {"answer with a carriage return", [](Evidence& e) { e.answer = kAnswer + "\r"; }, false},
      {"blank answer", [](Evidence& e) { e.answer = " \n "; }, false},
      {"answer of 32,769 bytes", [](Evidence& e) { e.answer = repeat("a", 32'769); }, false},
      {"title with a tab", [](Evidence& e) { e.citations[0].title = "A\tB"; }, false},
      {"blank title", [](Evidence& e) { e.citations[0].title = "  "; }, false},
      {"title of 513 bytes", [](Evidence& e) { e.citations[0].title = repeat("t", 513); }, false},
      {"a snippet", [](Evidence& e) { e.citations[0].snippet = "text"; }, false},
      {"same url, another span", [](Evidence& e) { e.citations[1].url = e.citations[0].url; }, true},
      {"the same citation twice", [](Evidence& e) { e.citations[1] = e.citations[0]; }, false},
      {"no citations", [](Evidence& e) { e.citations.clear(); }, false},
      {"64 citations", [](Evidence& e) { e.citations = model_citations(64); }, true},
      {"65 citations", [](Evidence& e) { e.citations = model_citations(65); }, false},
      {"no input tokens", [](Evidence& e) { e.actual_input_tokens = 0; }, false},
      {"8,192 output tokens", [](Evidence& e) { e.actual_output_tokens = 8'192; }, true},
      {"8,193 output tokens", [](Evidence& e) { e.actual_output_tokens = 8'193; }, false},
      {"token sum past 32 bits",
       [](Evidence& e) {
         // Input 4,294,967,195 plus output 101 is 4,294,967,296, which a 32-bit sum would wrap to
         // 0, so the refusal shows that the total is checked without wrapping.
         e.actual_input_tokens = 4'294'967'295u - 100;
         e.actual_output_tokens = 101;
       },
       false},
      {"token sum at 32 bits",
       [](Evidence& e) {
         // One token less: the sum is exactly 4,294,967,295, which still fits.
         e.actual_input_tokens = 4'294'967'295u - 100;
         e.actual_output_tokens = 100;
       },
       true},
      {"ftp url", [](Evidence& e) { e.citations[0].url = "ftp://a.example/"; }, false},
      {"url with a user name", [](Evidence& e) { e.citations[0].url = "https://me@a.example/"; }, false},
      {"url with a password", [](Evidence& e) { e.citations[0].url = "https://:pw@a.example/"; }, false},
      {"relative url", [](Evidence& e) { e.citations[0].url = "/path"; }, false},
      {"url of 2,048 bytes",
       [](Evidence& e) { e.citations[0].url = "https://a.example/" + repeat("p", 2'048 - 18); },
       true},
      {"url of 2,049 bytes",
       [](Evidence& e) { e.citations[0].url = "https://a.example/" + repeat("p", 2'049 - 18); },
       false},
  });
}

TEST(SearchEvidenceCheck, BrowserSearch) {
  // Much of this reverses the model rules: the answer must be empty, spans and tokens 0, and a
  // snippet is allowed. 16 results pass and 17 do not, and a repeated url is refused even though
  // the titles differ.
  run_cases(browser_evidence(), {
      {"as built", [](Evidence&) {}, true},
      {"an answer", [](Evidence& e) { e.answer = "summary"; }, false},
      {"16 results", [](Evidence& e) { e.citations = browser_citations(16); }, true},
      {"17 results", [](Evidence& e) { e.citations = browser_citations(17); }, false},
      {"no results", [](Evidence& e) { e.citations.clear(); }, false},
      {"a span start", [](Evidence& e) { e.citations[0].start_index = 1; }, false},
      {"a span end", [](Evidence& e) { e.citations[0].end_index = 1; }, false},
      {"the same url twice", [](Evidence& e) { e.citations[1].url = e.citations[0].url; }, false},
      {"input tokens", [](Evidence& e) { e.actual_input_tokens = 1; }, false},
      {"output tokens", [](Evidence& e) { e.actual_output_tokens = 1; }, false},
      {"blank snippet", [](Evidence& e) { e.citations[0].snippet = " "; }, false},
      {"snippet of 1,024 bytes", [](Evidence& e) { e.citations[0].snippet = repeat("s", 1'024); }, true},
      {"snippet of 1,025 bytes", [](Evidence& e) { e.citations[0].snippet = repeat("s", 1'025); }, false},
      {"snippet with a line feed", [](Evidence& e) { e.citations[0].snippet = "a\nb"; }, false},
      {"an unknown engine",
       [](Evidence& e) {
         e.model = "yahoo";
         e.response_model = "yahoo";
       },
       false},
      {"a model's ids", [](Evidence& e) { e.response_id = "resp_1"; }, false},
  });
}

TEST(SearchRanking, AgainstItsEvidence) {
  Evidence e = model_evidence();
  e.citations.push_back({"https://c.example/", "C", 1, 2, std::nullopt});
  const runtime::WorkUsage spent{10, 5, 1, runtime::WorkUsageAccounting::Exact};
  const runtime::WorkUsage unspent{};
  // Preferred entries are citation numbers counted from 1, so with three citations 0 and 4 fall
  // outside. A repeated number is refused, and a non-empty choice needs recorded usage; an empty
  // one is accepted with or without it.
  const struct {
    std::vector<std::uint16_t> preferred;
    runtime::WorkUsage usage;
    WorkCheck expected;
  } cases[] = {
      {{1, 3}, spent, kAccepted},
      {{3, 2, 1}, spent, kAccepted},
      {{1, 3}, unspent, kInvalid},
      {{0}, spent, kInvalid},
      {{4}, spent, kInvalid},
      {{1, 1}, spent, kInvalid},
      {{1, 2, 3, 1}, spent, kInvalid},
      {{}, unspent, kAccepted},
      {{}, spent, kAccepted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_ranking_is_valid({c.preferred, c.usage}, e), c.expected)
        << testing::PrintToString(c.preferred) << " operations " << c.usage.operations;
  }
}

TEST(SearchSource, TextOfOneCitation) {
  // 1,000 two-byte characters, then 1,000 ASCII ones: a window counted in bytes lands elsewhere.
  Evidence e = model_evidence();
  e.answer = repeat("\xC3\xA9", 1'000) + repeat("x", 1'000);
  // The window begins 256 characters before the citation's start and is up to 768 long, cut at
  // both ends of the answer. Start 100 is pulled up to 0 and gives 768 two-byte characters; start
  // 1,000 gives 744 to 1,512, which is 256 two-byte and 512 ASCII characters.
  e.citations = {{"https://a.example/", "A", 100, 200, {}},
                 {"https://b.example/", "B", 1'000, 1'010, {}},
                 {"https://c.example/", "C", 2'000, 2'001, {}}};
  EXPECT_EQ(provider_search_source_at(e, 0), repeat("\xC3\xA9", 768));
  EXPECT_EQ(provider_search_source_at(e, 1), repeat("\xC3\xA9", 256) + repeat("x", 512));
  // From character 1,744 only 256 characters remain.
  EXPECT_EQ(provider_search_source_at(e, 2), repeat("x", 256));
  EXPECT_EQ(provider_search_source_at(e, 3).error(), WorkRefusal::NotFound);
  // 2,300 - 256 = 2,044 lies past the 2,000 characters, so there is no text to return. The
  // citation exists, hence Invalid and not NotFound.
  e.citations[2].start_index = 2'300;
  EXPECT_EQ(provider_search_source_at(e, 2).error(), WorkRefusal::Invalid);

  const Evidence b = browser_evidence();
  // Browser evidence has no answer to cut from: the snippet serves as the text, and the title
  // steps in when there is none.
  EXPECT_EQ(provider_search_source_at(b, 0), "first");
  EXPECT_EQ(provider_search_source_at(b, 1), "B");
  EXPECT_EQ(provider_search_source_at(b, 2).error(), WorkRefusal::NotFound);
}

}  // namespace
}  // namespace nomvel::core::work::search
