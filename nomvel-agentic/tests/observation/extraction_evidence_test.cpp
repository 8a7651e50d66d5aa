/*
 * Exercises the step that ties an extracted value back to the page fragments it came from. Each
 * test builds a small read with ReadBuilder, whose refs count from @r1 in the order of the add and
 * text calls, and asks for citations, a better source, an address or an amount. The ref tests
 * cover both the strict path, where resolve_value_sources refuses with a reason, and the lenient
 * one, where normalize_source_refs and choose_text_sources repair what they can and otherwise hand
 * the refs back. The link tests go from cited refs through the value itself to a row anchor. Refs
 * in the expectations depend on the order in which fragments are added, so a fragment inserted in
 * the middle shifts the later ones.
 */
#include "nomvel/agentic/observation/extraction_evidence.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extraction_read.hpp"

namespace extraction_evidence_test {

using namespace nomvel::agentic::observation;
using extraction_read::ReadBuilder;
using Refs = std::vector<std::string>;

TEST(ExtractionEvidence, ResolvingRefsIntoCitations) {
  ReadBuilder b;
  for (int i = 0; i < 4; ++i) b.text("t" + std::to_string(i + 1), 10 + i);
  b.text("secret-ish", 20).sensitivity = 1;  // @r5, private
  struct Case {
    const char* name;
    Refs refs;
    bool private_permitted;
    std::optional<ExtractionRefusal> refusal;
    std::vector<std::uint16_t> cited;
  };
  const std::vector<Case> cases = {
      {"sorted without repeats", {"@r3", "@r1", "@r3"}, false, std::nullopt, {1, 3}},
      {"five refs", {"@r1", "@r2", "@r3", "@r4", "@r5"}, true, ExtractionRefusal::SourceLimit, {}},
      {"no ref", {}, false, ExtractionRefusal::SourceLimit, {}},
      {"leading zero", {"@r03"}, false, ExtractionRefusal::SourceInvalid, {}},
      {"without at", {"r3"}, false, ExtractionRefusal::SourceInvalid, {}},
      {"undelivered", {"@r1", "@r9"}, false, ExtractionRefusal::SourceMissing, {1}},
      {"private refused", {"@r5"}, false, ExtractionRefusal::Sensitivity, {}},
      {"private permitted", {"@r5"}, true, std::nullopt, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReadFragment> citations;
    ExtractionBudget budget{};
    // A digest other than the default makes the later comparison show that the sources carry the
    // budget's digest.
    budget.result_digest = {7};
    const auto sources = resolve_value_sources(c.refs, b.read, c.private_permitted, citations, budget);
    // Each case starts with an empty citation list, so an accepted one begins at 0 and counts its
    // distinct refs: @r3, @r1, @r3 become 1 and 3, a count of 2.
    if (c.refusal) {
      ASSERT_FALSE(sources);
      EXPECT_EQ(sources.error(), *c.refusal);
    } else {
      ASSERT_TRUE(sources);
      EXPECT_EQ(sources->start, 0);
      EXPECT_EQ(sources->count, c.cited.size());
      EXPECT_EQ(sources->result_digest, budget.result_digest);
    }
    // What a refusal appended stays for the caller to cut back.
    std::vector<std::uint16_t> cited;
    for (const ReadFragment& f : citations) cited.push_back(f.ref);
    EXPECT_EQ(cited, c.cited);
    // Two cases permit private text, but the one with five refs is refused for their number and
    // counts nothing. Only the accepted @r5 raises private_sources to 1.
    const bool cited_private = c.private_permitted && !c.refusal && c.cited == std::vector<std::uint16_t>{5};
    EXPECT_EQ(budget.private_sources, cited_private ? 1u : 0u);
  }

  // The whole result holds at most 1,024 citations.
  std::vector<ReadFragment> citations(1023, b.read.fragments[0]);
  ExtractionBudget budget;
  // 1,023 citations plus two would make 1,025, so the pair is refused.
  EXPECT_EQ(resolve_value_sources(Refs{"@r1", "@r2"}, b.read, false, citations, budget).error(),
            ExtractionRefusal::SourceLimit);
  const auto last = resolve_value_sources(Refs{"@r2"}, b.read, false, citations, budget);
  ASSERT_TRUE(last);
  // A start of 1,023 shows two things: the single ref still fits as the 1,024th citation, and the
  // refused pair before it left nothing behind.
  EXPECT_EQ(last->start, 1023);
}

TEST(ExtractionEvidence, NormalizingRefs) {
  ReadBuilder b;
  for (int i = 0; i < 6; ++i) b.text("t" + std::to_string(i + 1), 10 + i);
  b.read.fragments[1].sensitivity = 1;  // @r2
  // @r2 is private and drops out, r1 and @r1 become one ref, and so do the two @r5. That leaves 1,
  // 3, 4, 5 and 6, of which the four lowest stay. Sorting has to come before the cut: the first
  // four in the given order would have kept @r6 and lost @r3.
  EXPECT_EQ(normalize_source_refs(Refs{"@r6", "@r5", "@r2", "r1", "@r4", "@r3", "@r1", "@r5"}, b.read, false),
            (Refs{"@r1", "@r3", "@r4", "@r5"}));
  EXPECT_EQ(normalize_source_refs(Refs{"@r2", "@r1"}, b.read, true), (Refs{"@r1", "@r2"}));
  // Nothing citable: handed back as given, so that resolving says why.
  EXPECT_EQ(normalize_source_refs(Refs{"@r9", "@r2", "x"}, b.read, false), (Refs{"@r9", "@r2", "x"}));
}

TEST(ExtractionEvidence, ChoosingTheFragmentThatShowsAText) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string value;
    Refs refs;
    Refs chosen;
  };
  // With "Red" as the value, the equal text @r2 wins over @r1, which merely contains it. "Red hat"
  // and "Red cap" are equally long, so the lower ref decides. A ref that can already be cited
  // stays even when another fragment equals the value. A one-character value is not searched for,
  // although a fragment equals it, and a value found nowhere also keeps its given ref.
  const std::vector<Case> cases = {
      {"equal before containing", {"Red car", "Red", "Red carpet"}, "Red", {}, {"@r2"}},
      {"shorter containing", {"Red carpet", "Red car"}, "Red car", {"@r9"}, {"@r2"}},
      {"lower ref on a tie", {"Red hat", "Red cap"}, "Red", {}, {"@r1"}},
      {"a citable ref stays", {"Red car", "Red"}, "Red", {"@r1"}, {"@r1"}},
      {"one character", {"R"}, "R", {"@r7"}, {"@r7"}},
      {"nowhere", {"Blue"}, "Red", {"@r7"}, {"@r7"}},
      {"collapsed", {"Red \n  car"}, " Red  car ", {}, {"@r1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBuilder b;
    for (std::size_t i = 0; i < c.texts.size(); ++i) b.text(c.texts[i], static_cast<std::uint16_t>(10 + i));
    EXPECT_EQ(choose_text_sources(c.value, c.refs, b.read, false), c.chosen);
  }
}

TEST(ExtractionEvidence, PriceLikeFields) {
  const SchemaField total = *text_field("Total_Price", false, 64);
  const SchemaField title = *text_field("title", false, 64);
  const SchemaField link = *url_field("price_url", false, 64);
  EXPECT_TRUE(is_price_like(total));
  EXPECT_FALSE(is_price_like(title));
  // The name alone does not decide: price_url has "price" in it, but it is an address field.
  EXPECT_FALSE(is_price_like(link));
  EXPECT_EQ(price_portion(total, "Now only $12.50 today"), "$12.50");
  // Two amounts leave it open which one is meant, so the text comes back whole; a field that is
  // not price-like is not cut either.
  EXPECT_EQ(price_portion(total, "Was $15 now $12"), "Was $15 now $12");
  EXPECT_EQ(price_portion(title, "Now only $12.50"), "Now only $12.50");
}

TEST(ExtractionEvidence, AddressesWrittenInText) {
  const auto base = nomvel::url::parse("https://shop.test/list/page");
  ASSERT_TRUE(base);
  const std::string text = "see https://a.test/x, then /b). or http://c.test/y and //d.test/z 'https://e.test'";
  // Five places look like addresses and three are taken: the plain http one and the one starting
  // with // are passed over. The comma, the bracket with its full stop and the closing quote stay
  // out of the tokens. A token holds the address as written, its byte offset in the text and the
  // address resolved against the base.
  const auto tokens = scan_text_urls(text, *base);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], (UrlToken{"https://a.test/x", 4, "https://a.test/x"}));
  EXPECT_EQ(tokens[1], (UrlToken{"/b", text.find("/b)"), "https://shop.test/b"}));
  EXPECT_EQ(tokens[2], (UrlToken{"https://e.test", text.find("https://e"), "https://e.test/"}));
  // A lone "/" counts; "https://" alone does not.
  EXPECT_EQ(scan_text_urls("/ https://", *base).size(), 1u);
}

TEST(ExtractionEvidence, FindingTheLinkAValueStandsFor) {
  ReadBuilder b;
  b.text("Blue Shirt", 10, 1);                                            // @r1
  b.add(FragmentKind::LinkDestination, "https://shop.test/p/12", 10, 1);  // @r2, on the shirt's node
  b.add(FragmentKind::LinkDestination, "https://shop.test/q/12", 11, 2);  // @r3
  b.text("More at /p/99.", 12);                                           // @r4
  b.add(FragmentKind::PageAddress, "https://shop.test/list", 1);          // @r5

  struct Case {
    const char* name;
    std::optional<std::string> value;
    Refs refs;
    FragmentKind kind;
    std::optional<std::uint16_t> found;
  };
  // "/p/12" finds @r2 because that destination ends in the path, while "/q/12" does not. "/p/99"
  // is in no destination, so the text @r4 that mentions it is cited. Asking for the page address
  // yields @r5 although the cited ref is a link, since the wanted kind decides.
  const std::vector<Case> cases = {
      {"a cited link", std::nullopt, {"r3"}, FragmentKind::LinkDestination, 3},
      {"the cited link equal to the value", "https://shop.test/q/12", {"@r2", "@r3"}, FragmentKind::LinkDestination, 3},
      {"the link on a cited text's node", std::nullopt, {"@r1"}, FragmentKind::LinkDestination, 2},
      {"a path after the host", "/p/12", {}, FragmentKind::LinkDestination, 2},
      {"a path written in a text", "/p/99", {}, FragmentKind::LinkDestination, 4},
      {"page address", std::nullopt, {"@r2"}, FragmentKind::PageAddress, 5},
      {"no media", std::nullopt, {"@r1"}, FragmentKind::MediaSource, std::nullopt},
      {"nothing", "/nowhere", {}, FragmentKind::LinkDestination, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null anchor leaves out the row search, so a link can come only from the refs, the value
    // and the read.
    const auto link = find_value_link(c.value, c.refs, b.read, c.kind, nullptr);
    if (!c.found) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error(), ExtractionRefusal::SourceInvalid);
      continue;
    }
    ASSERT_TRUE(link);
    EXPECT_EQ(link->ref, *c.found);
  }
  // The path written in @r4 comes back as a whole address on the page's host, without the full
  // stop that ends the sentence.
  EXPECT_EQ(find_value_link("/p/99", Refs{}, b.read, FragmentKind::LinkDestination, nullptr)->url,
            "https://shop.test/p/99");

  // Two destinations ending in the path: neither is taken.
  b.add(FragmentKind::LinkDestination, "https://other.test/p/12", 13);
  // @r2 and the new fragment both end in /p/12 on different hosts, and guessing could cite the
  // wrong page, so the search that succeeded above now fails.
  EXPECT_FALSE(find_value_link("/p/12", Refs{}, b.read, FragmentKind::LinkDestination, nullptr));
}

TEST(ExtractionEvidence, LinksFromARowAnchor) {
  ReadBuilder b;
  b.text("Linen Summer Dress", 10, 1);                                       // @r1
  b.text("Linen Summer Dre...", 20, 2);                                      // @r2, a cut card title
  b.add(FragmentKind::LinkDestination, "https://shop.test/p/dress", 20, 2);  // @r3 on the cut title's node
  b.add(FragmentKind::MediaSource, "https://img.test/small.jpg", 30, 3);     // @r4
  b.add(FragmentKind::MediaSource, "https://img.test/large.jpg", 31, 3);     // @r5
  // Both units list node 10, the node of the row's title, among their related refs, so both
  // pictures belong to the row and the anchor area has to decide: 400 against 100.
  b.read.record_units.push_back(b.unit(30, {10, 30}, 100));
  b.read.record_units.push_back(b.unit(31, {10, 31}, 400));
  const RowAnchor anchor{.text = "Linen Summer Dress", .group = {1}};
  // No link sits on the node of @r1. The search gets to @r3 through @r2, whose text is the start
  // of the anchor's text followed by dots.
  const auto link = find_value_link(std::nullopt, Refs{}, b.read, FragmentKind::LinkDestination, &anchor);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ref, 3);
  // The largest loaded unit holding the row gives its picture.
  const auto image = find_value_link(std::nullopt, Refs{}, b.read, FragmentKind::MediaSource, &anchor);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->ref, 5);
  b.read.record_units[1].row.loaded = false;
  // With the larger unit no longer loaded, the choice falls back to the smaller picture, @r4.
  EXPECT_EQ(find_value_link(std::nullopt, Refs{}, b.read, FragmentKind::MediaSource, &anchor)->ref, 4);
  // Too short an anchor finds nothing by its text.
  const RowAnchor short_anchor{.text = "Lin", .group = {}};
  // "Lin" does begin both titles, so it is the length of the anchor, not a missing match, that
  // stops the search.
  EXPECT_FALSE(find_value_link(std::nullopt, Refs{}, b.read, FragmentKind::LinkDestination, &short_anchor));
}

TEST(ExtractionEvidence, MoneyInCandidates) {
  const std::vector<CitedText> candidates = {{2, "Was $15"}, {4, "Now $12 or 11 EUR"}};
  // The amount is cut out of the text around it and returned with the ref of the candidate that
  // holds it, here 4. The "$15" in the first candidate does not match, and a missing value finds
  // nothing.
  const auto found = money_span_in_candidates("$12", candidates);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ref, 4);
  EXPECT_EQ(found->text, "$12");
  EXPECT_FALSE(money_span_in_candidates("$13", candidates));
  EXPECT_FALSE(money_span_in_candidates(std::nullopt, candidates));
}

}  // namespace extraction_evidence_test
