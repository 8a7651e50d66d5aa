/*
 * Tests how hide rules become what a page receives, and which blocker limits and artifacts may
 * exist at all. A table-driven engine stands in for the real one, so each test sets the engine's
 * answer for a host and sees what the payload functions add, filter, sort or refuse. Selectors go
 * through one check before they enter a style sheet or an answer. Refusals come back as a reason,
 * and several cases fail in two ways at once to fix which reason wins. The last part covers the
 * arithmetic between limits and the artifact constructors that depend on it.
 */
#include "nomvel/core/blocker/cosmetic.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

namespace blocker_cosmetic_test {

using namespace nomvel::core::blocker;

// The digest that goes with generic data of "[]", expected both from the empty payload and when
// generic hiding is off.
constexpr std::string_view kEmptyArrayDigest = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// An engine that answers from tables keyed by host.
class TableEngine final : public FilterEngine {
 public:
  std::map<std::string, UrlCosmeticResources> by_host;
  std::vector<std::string> class_id_answer;
  mutable std::vector<std::string> names_asked;

  // Trailing dots are dropped before the lookup because the map matches exactly:
  // "news.example.com." has to find the entry "news.example.com". A host without an entry gets
  // default resources, which hide nothing.
  UrlCosmeticResources url_cosmetic_resources(const nomvel::url::Url& document) const override {
    std::string_view host = document.host();
    while (host.ends_with('.')) host.remove_suffix(1);
    const auto it = by_host.find(std::string(host));
    return it == by_host.end() ? UrlCosmeticResources{} : it->second;
  }
  // Ignores the document and returns the prepared answer, so filtering, sorting and capping seen
  // in a result are the caller's work. The names are recorded, through a mutable member as the
  // method is const, to show what was passed on.
  std::vector<std::string> hidden_class_id_selectors(const nomvel::url::Url&,
                                                     std::span<const std::string> names) const override {
    names_asked.assign(names.begin(), names.end());
    return class_id_answer;
  }
};

Digest digest_of_byte(std::uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

// Takes the policy by value and moves it into a shared const object, so a test can pass the same
// policy again after this call. The engine stays shared, which lets a test change its tables
// between calls.
CompiledCosmetics compiled(std::shared_ptr<const FilterEngine> engine, CosmeticPolicy policy = {}) {
  return CompiledCosmetics{std::move(engine), std::make_shared<const CosmeticPolicy>(std::move(policy)), false};
}

TEST(HideSelectors, OnlySelectorsThatStayInsideTheirRuleAreSafe) {
  for (const char* s : {".ad", "#top > div:nth-child(2)", "a[href^=\"https://x\"]", "a[title='x)']",
                        "div:not(.a, [b=\"c)\"])", ".a\\:b", "p::after", "ul > li + li ~ li",
                        // URL functions only where CSS reads one: a quoted "url(" is text, a name ending in "url" is
                        // a name, and an escaped parenthesis belongs to the name.
                        "a[style*='url(x']", ".curl", ".a:not(.url)", "img[data-src]", ".url\\(x", ".a\\72 b"}) {
    EXPECT_TRUE(is_safe_hide_selector(s)) << s;
  }
  // A selector is pasted before "{display:none!important}", so anything that could close, open or
  // comment out part of the sheet is refused, even a "}" inside quotes. A trailing backslash would
  // escape the rule's own "{". CSS escapes are resolved before the function name is compared: in
  // "u\72l(" the code 72 is "r", which gives "url(". "myurl(" is refused as well, though CSS knows
  // no such function.
  for (const char* s : {"", "a{color:red}", "a}b", "a;b", "@import url(x)", "a /* x", "a</style><script>",
                        "a[title='}']", "a[b", "a(b", "a)b", "a[b)", "a(b]", "\"open", "a[title='x]", "a\\", "a\nb", "a\x7F",
                        // An unquoted URL with a quote inside is a bad URL, and the next quote opens a string that
                        // swallows the rule's "{", cancelling the hides after it.
                        "#q:is(url(x')'))", "#q:is(url(x))", "#q:is(URL(x))", "#q:is(Src(x))", "#q:is(u\\72l(x))",
                        "#q:is(\\75 rl(x))", "#q:is(\\000055RL(x))", "#q:is(\\s\\rc(x))", ".a:is(myurl(x))",
                        // Quotes outside an attribute's brackets.
                        "a'b'", "#q:is('x')", "a:not(\"x\")", "'a'"}) {
    EXPECT_FALSE(is_safe_hide_selector(s)) << s;
  }
  // The unsuitable "x{" is left out, the repeated ".b" appears once, and the rest is in byte
  // order, where "#" comes before ".".
  EXPECT_EQ(hide_style_sheet({".b", ".a", ".b", "x{", "#c"}),
            "#c{display:none!important}\n.a{display:none!important}\n.b{display:none!important}\n");
}

TEST(CosmeticPayload, EmptyPayloadAndDocumentIdentity) {
  const auto empty = empty_cosmetic_payload();
  EXPECT_EQ(empty.style_sheet, "");
  EXPECT_EQ(empty.generic_data, "[]");
  EXPECT_EQ(digest_hex(empty.generic_data_digest), kEmptyArrayDigest);
  EXPECT_EQ(empty.exceptions_json, "[]");
  // Golden digests, worked out separately over the tag, a zero byte and the framed parts.
  EXPECT_EQ(digest_hex(hash_document_identity(empty)),
            "5765a51b31d168e54ca474aa1e41d51cc19bff95070351eef1e003ac91ef037f");
  // The generic data and its digest disagree on purpose: hashing the text in place of the digest
  // would give another identity.
  const CosmeticPayload some{".ad{display:none!important}\n", "ignored: only its digest counts",
                             // SHA-256 of ["x"]
                             Digest{0xcd, 0x65, 0xea, 0x2c, 0x2a, 0xd9, 0x9e, 0x94, 0xa8, 0x5b, 0x1b,
                                    0x6d, 0xf7, 0x2e, 0xfe, 0xf9, 0xcb, 0x2e, 0xd0, 0xae, 0x93, 0x3a,
                                    0x60, 0xc3, 0x2c, 0xe1, 0x63, 0x17, 0xf7, 0xd7, 0xd6, 0xaa},
                             "[\".keep\"]"};
  EXPECT_EQ(digest_hex(hash_document_identity(some)),
            "164c33152d6fdb4c93f0225a7c9c93608c3538d862fc39174803f3286ff4efa1");
}

TEST(CosmeticPayload, CombinesEngineAndGenericRulesForTheDocumentHost) {
  auto engine = std::make_shared<TableEngine>();
  // The third hide would break out of its rule and has to vanish from the sheet. The exception
  // with a quote in it tests the JSON escaping further down.
  engine->by_host["news.example.com"] = {{".banner", ".ad", "x{display:block}y"}, {".keep", ".a\"b"}, false};
  CosmeticPolicy policy;
  policy.generic_data = R"(["generic"])";
  policy.generic_data_digest = digest_of_byte(7);
  // Each rule holds a selector, whether it is an exception, the hosts it is for and the hosts it
  // is not for. A listed host covers its subdomains, so "example.com" applies to news.example.com.
  // The ".excepted" hide comes before its exception, so exceptions must be gathered before hides
  // are settled; the exception for other.com has no effect here and its selector stays hidden.
  policy.generic_rules = {
      {".ad", false, {}, {}},
      {".everywhere", false, {}, {}},
      {".only-news", false, {"example.com"}, {}},
      {".only-other", false, {"other.com"}, {}},
      {".not-news", false, {}, {"news.example.com"}},
      {".excepted", false, {}, {}},
      {".excepted", true, {"example.com"}, {}},
      {".not-here-exception", true, {"other.com"}, {}},
      {".not-here-exception", false, {}, {}},
  };
  // Capitals and the dot after the host must make no difference to the result.
  const auto payload = cosmetic_payload_for_document(compiled(engine, policy), "https://News.Example.com./page");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->style_sheet,
            ".ad{display:none!important}\n.banner{display:none!important}\n"
            ".everywhere{display:none!important}\n.not-here-exception{display:none!important}\n"
            ".only-news{display:none!important}\n");
  EXPECT_EQ(payload->generic_data, R"(["generic"])");
  EXPECT_EQ(payload->generic_data_digest, digest_of_byte(7));
  // Sorted and escaped, and holding the engine's exceptions only: ".excepted" cancelled a generic
  // hide but is not listed.
  EXPECT_EQ(payload->exceptions_json, R"([".a\"b",".keep"])");

  // With generic hiding off the generic rules and data stay out.
  engine->by_host["news.example.com"].generic_hiding_off = true;
  const auto off = cosmetic_payload_for_document(compiled(engine, policy), "https://news.example.com/");
  ASSERT_TRUE(off);
  // ".ad" stays although it is also a generic rule, because the engine named it for this host
  // itself.
  EXPECT_EQ(off->style_sheet, ".ad{display:none!important}\n.banner{display:none!important}\n");
  EXPECT_EQ(off->generic_data, "[]");
  EXPECT_EQ(digest_hex(off->generic_data_digest), kEmptyArrayDigest);
}

TEST(CosmeticPayload, AnEmptyEngineGivesTheEmptyPayload) {
  // With no rules and "[]" as its data, the policy contributes nothing, so the result must equal
  // the empty payload in every field, digest included.
  CosmeticPolicy policy{{}, "[]", empty_cosmetic_payload().generic_data_digest};
  EXPECT_EQ(cosmetic_payload_for_document(compiled(std::make_shared<EmptyFilterEngine>(), policy),
                                          "http://example.com/"),
            empty_cosmetic_payload());
}

TEST(CosmeticPayload, Refusals) {
  const auto engine = std::make_shared<TableEngine>();
  auto huge = std::make_shared<TableEngine>();
  // The text added to a selector, "{display:none!important}" and a newline, is 25 bytes. A name of
  // 1,048,576 - 25 bytes therefore makes a sheet of exactly 1 MiB, and the next engine's name, one
  // byte longer, goes one over.
  huge->by_host["a.com"].hide_selectors = {std::string(1'048'576 - 25, 'a')};
  auto huge_plus = std::make_shared<TableEngine>();
  huge_plus->by_host["a.com"].hide_selectors = {std::string(1'048'576 - 24, 'a')};
  auto unencodable = std::make_shared<TableEngine>();
  unencodable->by_host["a.com"].exception_selectors = {"\xFF"};
  struct Case {
    const char* what;
    CompiledCosmetics cosmetics;
    std::string url;
    std::optional<CosmeticRefusal> refusal;
  };
  const Case cases[] = {
      {"ftp document", compiled(engine), "ftp://a.com/", CosmeticRefusal::DocumentUrl},
      {"no URL", compiled(engine), "not a url", CosmeticRefusal::DocumentUrl},
      {"file document", compiled(engine), "file:///tmp/a.html", CosmeticRefusal::DocumentUrl},
      {"URL over 32,768 bytes", compiled(engine), "https://a.com/" + std::string(32'768 - 13, 'p'),
       CosmeticRefusal::DocumentUrl},
      {"URL of 32,768 bytes", compiled(engine), "https://a.com/" + std::string(32'768 - 14, 'p'), std::nullopt},
      {"no policy", CompiledCosmetics{engine, nullptr, false}, "https://a.com/", CosmeticRefusal::Budget},
      {"no engine", CompiledCosmetics{nullptr, std::make_shared<CosmeticPolicy>(), false}, "https://a.com/",
       CosmeticRefusal::Budget},
      {"released", CompiledCosmetics{engine, nullptr, true}, "https://a.com/", CosmeticRefusal::Released},
      {"bad URL before release", CompiledCosmetics{engine, nullptr, true}, "x", CosmeticRefusal::DocumentUrl},
      {"sheet of 1 MiB", compiled(huge), "https://a.com/", std::nullopt},
      {"sheet over 1 MiB", compiled(huge_plus), "https://a.com/", CosmeticRefusal::Budget},
      {"exception not UTF-8", compiled(unencodable), "https://a.com/", CosmeticRefusal::Released},
  };
  for (const auto& c : cases) {
    const auto r = cosmetic_payload_for_document(c.cosmetics, c.url);
    if (c.refusal) {
      EXPECT_EQ(r, std::unexpected(*c.refusal)) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(CosmeticPayload, FailureTexts) {
  EXPECT_EQ(cosmetic_failure_text(CosmeticRefusal::DocumentUrl), "cosmetic document URL is invalid");
  EXPECT_EQ(cosmetic_failure_text(CosmeticRefusal::Budget), "cosmetic policy exceeds its resource budget");
  EXPECT_EQ(cosmetic_failure_text(CosmeticRefusal::Released), "cosmetic policy encoding was released");
}

TEST(HiddenSelectors, NamesAreBoundedAndAnswersSortedAndCapped) {
  auto engine = std::make_shared<TableEngine>();
  engine->class_id_answer = {".b", ".a", ".b", "#x", ".bad{"};
  const std::vector<std::string> names = {".a", ".b", "#x"};
  EXPECT_EQ(hidden_selectors_for_names(compiled(engine), "https://a.com/", names),
            (std::vector<std::string>{"#x", ".a", ".b"}));
  EXPECT_EQ(engine->names_asked, names);

  engine->class_id_answer.clear();
  // The numbers all have five digits, so text order equals number order and the cut is
  // predictable: 2,048 kept from .c10000 end at .c12047.
  for (int i = 0; i < 2100; ++i) engine->class_id_answer.push_back(".c" + std::to_string(10'000 + i));
  const auto capped = hidden_selectors_for_names(compiled(engine), "https://a.com/", names);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 2048u);
  EXPECT_EQ(capped->front(), ".c10000");
  EXPECT_EQ(capped->back(), ".c12047");

  // Two selectors of 600,001 bytes make 1,200,002 together. Too many selectors are trimmed, but
  // too many bytes refuse the whole answer.
  engine->class_id_answer = {"." + std::string(600'000, 'a'), "." + std::string(600'000, 'b')};
  EXPECT_EQ(hidden_selectors_for_names(compiled(engine), "https://a.com/", names),
            std::unexpected(CosmeticRefusal::Budget));

  // The oversized answer is still in place, so an empty success shows that switched-off generic
  // hiding settles the matter before that size counts.
  engine->by_host["a.com"].generic_hiding_off = true;
  EXPECT_EQ(hidden_selectors_for_names(compiled(engine), "https://a.com/", names), std::vector<std::string>{});

  engine->class_id_answer = {".a"};
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool ok;
  };
  // Repeated names count each time, as 257 copies of ".a" are refused. The byte limits include the
  // leading "." or "#": one "#" and 4,096 letters make the 4,097 allowed for a name, and 16 names
  // of 4,096 bytes make the 65,536 allowed together.
  const Case cases[] = {
      {"256 names", std::vector<std::string>(256, ".a"), true},
      {"257 names", std::vector<std::string>(257, ".a"), false},
      {"one character", {"."}, false},
      {"no class or id", {"ab"}, false},
      {"4,097 bytes", {"#" + std::string(4096, 'a')}, true},
      {"4,098 bytes", {"#" + std::string(4097, 'a')}, false},
      {"65,536 bytes together", std::vector<std::string>(16, "." + std::string(4095, 'a')), true},
      {"65,537 bytes together",
       [] {
         // Seventeen names: 4,095 + 15 × 4,096 + 2 = 65,537 bytes. No single name is too long and
         // the count is low, so only the sum can cause the refusal.
         std::vector<std::string> v(16, "." + std::string(4095, 'a'));
         v[0].pop_back();
         v.push_back(".b");
         return v;
       }(),
       false},
  };
  for (const auto& c : cases) {
    // Asks for b.com because the entry for a.com still has generic hiding off from the step above.
    const auto r = hidden_selectors_for_names(compiled(engine), "https://b.com/", c.names);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r, std::unexpected(CosmeticRefusal::Budget)) << c.what;
    }
  }
  // Names are checked before the document URL.
  EXPECT_EQ(hidden_selectors_for_names(compiled(engine), "x", std::vector<std::string>{"a"}),
            std::unexpected(CosmeticRefusal::Budget));
  EXPECT_EQ(hidden_selectors_for_names(compiled(engine), "x", names), std::unexpected(CosmeticRefusal::DocumentUrl));
}

// ---------------------------------------------------------------------------------------------------------------
// Limits and artifacts.

TEST(BlockerLimits, TheNineWordsHoldTogether) {
  const BlockerLimits defaults;
  EXPECT_EQ(compile_limit_words(defaults),
            (CompileLimitWords{33'554'432, 16'777'216, 16'777'216, 65'536, 500'000, 250'000, 140'000, 32, 32'768}));
  EXPECT_TRUE(blocker_limits_consistent(defaults));

  // Here L1 - L3 is 60 - 10 = 50, so every word from L4 on sits at its upper bound and raising one
  // by a single unit breaks one rule.
  const CompileLimitWords ok = {100, 60, 40, 10, 50, 50, 50, 50, 50};  // L4 and L8 exactly at L1 − L3
  EXPECT_TRUE(compile_limit_words_consistent(ok));
  const std::uint64_t half = std::uint64_t{1} << 63;
  struct Case {
    const char* what;
    std::size_t word;
    std::uint64_t value;
  };
  // With L3 at 61 and L1 at 60 the unsigned difference L1 - L3 would wrap to a huge number and let
  // L4 and L8 pass, so L3 has to be compared with L1 itself.
  const Case cases[] = {
      {"L1 + L2 is not L0", 0, 101},      {"L1 + L2 overflows", 1, half}, {"L3 above L1", 3, 61},
      {"L4 above L1 - L3", 4, 51},        {"L5 above L4", 5, 51},         {"L6 above L4", 6, 51},
      {"L7 above L4", 7, 51},             {"L8 above L1 - L3", 8, 51},
  };
  for (const auto& c : cases) {
    auto w = ok;
    w[c.word] = c.value;
    // Two halves of 2^63 add up to 2^64, which wraps to 0 and equals the L0 set below. A plain
    // comparison of the sum would accept these words; only an overflow check refuses them.
    if (c.word == 1) w[2] = half;  // both halves: the sum wraps to 0
    if (c.word == 1) w[0] = 0;
    EXPECT_FALSE(compile_limit_words_consistent(w)) << c.what;
  }

  // Each of the three copies breaks one relation by a single unit: source against total, lines
  // against rules, line against source.
  auto one_source_too_big = defaults;
  one_source_too_big.max_source_bytes = defaults.max_total_source_bytes + 1;
  auto lines_below_rules = defaults;
  lines_below_rules.max_physical_lines = defaults.max_rules - 1;
  auto line_over_source = defaults;
  line_over_source.max_line_bytes = defaults.max_source_bytes + 1;
  for (const auto& l : {one_source_too_big, lines_below_rules, line_over_source}) {
    EXPECT_FALSE(blocker_limits_consistent(l));
  }
}

TEST(BlockerArtifacts, ConstructorsGuardTheirLimits) {
  BlockerLimits no_urls;
  no_urls.max_request_url_bytes = 0;
  BlockerLimits broken;
  broken.max_rules = broken.max_physical_lines + 1;
  const auto cosmetics = compiled(std::make_shared<EmptyFilterEngine>());

  // A request URL limit of zero is allowed for an artifact that blocks nothing but not for the two
  // kinds that hold rules. Inconsistent limits are refused even for the empty kind.
  EXPECT_TRUE(BlockerArtifact::none(no_urls));
  EXPECT_FALSE(BlockerArtifact::none(broken));
  EXPECT_FALSE(BlockerArtifact::compiled_engine(no_urls, digest_of_byte(1), cosmetics, nullptr));
  EXPECT_FALSE(BlockerArtifact::webkit_rule_list(no_urls, "[]"));
  EXPECT_FALSE(BlockerArtifact::webkit_rule_list({}, ""));
  // One byte more than 32 MiB, which is 33,554,432.
  EXPECT_FALSE(BlockerArtifact::webkit_rule_list({}, std::string(33'554'433, ' ')));

  const auto list =
      BlockerArtifact::webkit_rule_list({}, R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}}])");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->kind(), BlockerArtifactKind::WebKitRuleList);
  // Worked out separately: SHA-256 over the tag, the bytes 0 0 0 4 and the JSON.
  EXPECT_EQ(digest_hex((*list)->digest()), "b27f74f0d6130d56cc7d7f670816c0aa813735b2d44f099f99d4a6328dc73732");

  const auto data = std::make_shared<const std::string>("block");
  // The digest of a compiled engine is handed in and kept as given, whereas the rule list above
  // derives its own from the JSON.
  const auto engine = BlockerArtifact::compiled_engine({}, digest_of_byte(9), cosmetics, data);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->kind(), BlockerArtifactKind::CompiledEngine);
  EXPECT_EQ((*engine)->digest(), digest_of_byte(9));
  EXPECT_EQ((*engine)->shared_data(), data);

  // Replacing a shared part leaves the artifact others hold as it was.
  const auto released = BlockerArtifact::with_cosmetics(**engine, CompiledCosmetics{nullptr, nullptr, true});
  EXPECT_TRUE(released->cosmetics().released);
  EXPECT_EQ(released->shared_data(), data);
  EXPECT_FALSE((*engine)->cosmetics().released);
  EXPECT_EQ(BlockerArtifact::with_shared_data(**engine, nullptr)->shared_data(), nullptr);
  EXPECT_EQ((*engine)->shared_data(), data);
}

}  // namespace
