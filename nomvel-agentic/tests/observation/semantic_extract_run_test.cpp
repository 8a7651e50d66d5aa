/*
 * Feeds raw field values through run_extraction against small hand-built page reads and checks the
 * typed values, citations and budget that come out. ReadBuilder gives fragments their refs in the
 * order they are added, so the first is cited as @r1 and the tests depend on that order. The small
 * helpers build schema fields and raw values; Mapped makes the run and keeps its result or refusal
 * beside the citation list and budget the run wrote to. Table-driven tests share one read, give
 * each case its own Mapped and check for a refusal before touching a value.
 */
#include "nomvel/agentic/observation/semantic_extract_run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "extraction_read.hpp"

namespace semantic_extract_run_test {

using namespace nomvel::agentic::observation;
namespace wires = nomvel::agentic::wires;
using extraction_read::ReadBuilder;
using Refs = std::vector<std::string>;
using Fields = std::vector<wires::RawField>;

// Both special flags start off; a test that needs verbatim or page_address sets it on the returned
// copy.
SchemaField field(std::string name, FieldKind kind, bool required) {
  return SchemaField{
      .name = std::move(name), .kind = std::move(kind), .required = required, .verbatim = false, .page_address = false};
}
// The default of 256 bytes is longer than any text used with it here, so a value is cut only where
// a test passes a smaller bound.
SchemaField text(std::string name, bool required = false, std::uint32_t max_bytes = 256) {
  return field(std::move(name), TextKind{max_bytes}, required);
}
// The field comes back optional; a test that wants the failure itself to surface sets required
// afterwards.
SchemaField link(std::string name, bool page_address = false) {
  SchemaField url = field(std::move(name), UrlKind{2048}, false);
  url.page_address = page_address;
  return url;
}

wires::RawField raw_text(std::string name, std::optional<std::string> value, Refs sources) {
  return {std::move(name), wires::RawText{std::move(value), std::move(sources)}};
}
wires::RawField raw_unsigned(std::string name, std::uint64_t value, Refs sources) {
  return {std::move(name), wires::RawUnsigned{value, std::move(sources)}};
}
wires::RawField raw_money(std::string name, std::string amount, std::string currency, Refs sources) {
  return {std::move(name), wires::RawMoney{std::move(amount), std::move(currency), std::move(sources)}};
}
// rows is taken by value, so moving each row out empties only this copy and a const case table
// keeps its own rows.
wires::RawField raw_rows(std::string name, std::vector<Fields> rows) {
  wires::RawRows raw;
  for (Fields& row : rows) raw.items.push_back(wires::RawRow{std::move(row)});
  return {std::move(name), std::move(raw)};
}

// One run over a fresh citation list and budget, kept for the checks.
struct Mapped {
  // citations and budget must stay declared above values. Members are initialised in declaration
  // order, and the initialiser of values passes both to run_extraction by reference, so they have
  // to exist by then.
  std::vector<ReadFragment> citations;
  ExtractionBudget budget{};
  std::expected<std::vector<ExtractedValue>, ExtractionRefusal> values;

  // start lets a case begin with a partly used budget. It is copied into the member, so what one
  // run spends does not reach the next.
  Mapped(std::span<const SchemaField> schema, Fields raw, const BoundedRead& read, ExtractionBudget start = {})
      : budget(start), values(run_extraction(schema, std::move(raw), read, false, citations, budget, false)) {}

  // Dereferences values unchecked, so call it only after asserting that the run succeeded.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ExtractedValue& value : *values) out.push_back(value.name);
    return out;
  }
  // Keeps the order of citation and any repeats, so a ref used by both a list item and its list
  // appears twice.
  std::vector<std::uint16_t> cited() const {
    std::vector<std::uint16_t> out;
    for (const ReadFragment& fragment : citations) out.push_back(fragment.ref);
    return out;
  }
};

// Checks how raw field names are matched to the schema: gaps are allowed for optional fields,
// while order, repeats, unknown names and missing required fields each have their own refusal.
TEST(ExtractionRun, FieldNamesAndOrder) {
  ReadBuilder b;
  b.text("alpha", 10);
  const std::vector<SchemaField> ab = {text("a"), text("b")};
  const std::vector<SchemaField> abc = {text("a"), text("b"), text("c")};
  const std::vector<SchemaField> needs_b = {text("a"), text("b", true)};
  Fields many;
  // None of these 65 names is in the two-field schema, so getting FieldLimit rather than
  // UnexpectedField shows that the count is judged before the names.
  for (int i = 0; i < 65; ++i) many.push_back(raw_text("f" + std::to_string(i), "x", {"@r1"}));
  struct Case {
    const char* name;
    // Held by reference, so the schemas above must outlive the case table.
    const std::vector<SchemaField>& schema;
    Fields raw;
    // An empty refusal means the run must succeed, and then names lists the fields expected in the
    // result.
    std::optional<ExtractionRefusal> refusal;
    std::vector<std::string> names;
  };
  // The values here are valid for @r1 wherever the name is what is being tested, so the refusal
  // can come only from the name or its place. In "skipped", a then c passes because b is optional
  // and the order still holds; in "required unseen" the same kind of gap is refused because b is
  // required.
  const std::vector<Case> cases = {
      {"reordered",
       ab,
       {raw_text("b", "alpha", {"@r1"}), raw_text("a", "alpha", {"@r1"})},
       ExtractionRefusal::FieldOrder,
       {}},
      {"skipped", abc, {raw_text("a", "alpha", {"@r1"}), raw_text("c", "alpha", {"@r1"})}, std::nullopt, {"a", "c"}},
      {"unknown", ab, {raw_text("z", "alpha", {"@r1"})}, ExtractionRefusal::UnexpectedField, {}},
      {"repeated",
       ab,
       {raw_text("a", "alpha", {"@r1"}), raw_text("a", "alpha", {"@r1"})},
       ExtractionRefusal::DuplicateField,
       {}},
      {"bad name", ab, {raw_text("1a", "alpha", {"@r1"})}, ExtractionRefusal::FieldName, {}},
      {"too many", ab, many, ExtractionRefusal::FieldLimit, {}},
      {"required unseen", needs_b, {raw_text("a", "alpha", {"@r1"})}, ExtractionRefusal::MissingRequiredField, {}},
      {"kind mismatch", needs_b, {raw_unsigned("b", 1, {"@r1"})}, ExtractionRefusal::TypeMismatch, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mapped run(c.schema, c.raw, b.read);
    if (c.refusal) {
      // The assertion has to come before error(), which must not be called on a result that holds
      // values. A failed ASSERT also leaves the whole test, so later cases are not run.
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), *c.refusal);
    } else {
      ASSERT_TRUE(run.values);
      EXPECT_EQ(run.names(), c.names);
    }
  }
}

// The same bad field is tried as required and as optional. Only @r1 exists, so "beta" citing @r9
// fails with SourceMissing; when required it refuses the run, when optional it is dropped and
// counted.
TEST(ExtractionRun, AFailedOptionalFieldLeavesOnlyTheCount) {
  ReadBuilder b;
  b.text("alpha", 10);
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required);
    const std::vector<SchemaField> schema = {text("a"), text("b", required)};
    const Mapped run(schema, {raw_text("a", "alpha", {"@r1"}), raw_text("b", "beta", {"@r9"})}, b.read);
    if (required) {
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), ExtractionRefusal::SourceMissing);
      continue;
    }
    ASSERT_TRUE(run.values);
    EXPECT_EQ(run.names(), std::vector<std::string>{"a"});
    EXPECT_EQ(run.budget.omitted, 1u);
    // The dropped field costs nothing beyond the count: one value, the 5 bytes of "alpha", and no
    // citation other than @r1.
    EXPECT_EQ(run.budget.value_count, 1u);
    EXPECT_EQ(run.budget.value_bytes, 5u);
    EXPECT_EQ(run.cited(), std::vector<std::uint16_t>{1});
  }
}

// Covers how a text value is compared with its sources, read from them when the mapping gives
// none, and cited when it names no source.
TEST(ExtractionRun, TextValues) {
  ReadBuilder b;
  b.text("Navy Blue Shirt", 10);                                             // @r1
  b.text("Total: $12.50 incl. tax", 11);                                     // @r2
  b.text("Blue   Shirt", 12);                                                // @r3
  b.add(FragmentKind::Screenshot, std::string(kScreenshotFragmentText), 1);  // @r4
  SchemaField title = text("title", true);
  title.verbatim = true;
  // Apart from its name this field is set up just like title, yet the outcomes differ: title
  // accepts "Blue Shirt" as whole words inside @r1, while total_price refuses "incl. tax" although
  // @r2 contains it, and takes only the amount. Renaming it would change what these cases test.
  SchemaField total = text("total_price", true);
  total.verbatim = true;
  // Same name as title but not verbatim, and bounded to 8 bytes so that the cut can be seen.
  const SchemaField plain = text("title", true, 8);
  struct Case {
    const char* name;
    const SchemaField& field;
    wires::RawText raw;
    std::optional<ExtractionRefusal> refusal;
    std::string value;
    // Refs start at 1, so 0 with no refusal marks the case whose text appears in no fragment.
    std::uint16_t cited;
  };
  // "Blue Shir" is refused because it stops inside the word "Shirt". "Seen only" passes even for a
  // verbatim field because it cites the screenshot, whose text cannot show it. In the cut case the
  // zero-width space and spare blanks go first, giving "Blue Shirt Co", and 8 bytes of that are
  // "Blue Shi"; @r3 with 12 bytes is then cited in preference to @r1 with 15.
  const std::vector<Case> cases = {
      {"verbatim equal", title, {"Navy Blue Shirt", {"@r1"}}, std::nullopt, "Navy Blue Shirt", 1},
      {"verbatim at word boundaries", title, {"Blue Shirt", {"@r1"}}, std::nullopt, "Blue Shirt", 1},
      {"verbatim inside a word", title, {"Blue Shir", {"@r1"}}, ExtractionRefusal::VerbatimMismatch, "", 0},
      {"verbatim from the source", title, {std::nullopt, {"@r1"}}, std::nullopt, "Navy Blue Shirt", 1},
      {"verbatim joined", title, {std::nullopt, {"@r3", "@r1"}}, std::nullopt, "Navy Blue Shirt", 1},
      {"price mention", total, {"$12.50", {"@r2"}}, std::nullopt, "$12.50", 2},
      {"price portion of the source", total, {std::nullopt, {"@r2"}}, std::nullopt, "$12.50", 2},
      {"price words never contained", total, {"incl. tax", {"@r2"}}, ExtractionRefusal::VerbatimMismatch, "", 0},
      {"price of another amount", total, {"$12.51", {"@r2"}}, ExtractionRefusal::VerbatimMismatch, "", 0},
      {"from the pixels", title, {"Seen only", {"@r4"}}, std::nullopt, "Seen only", 4},
      // The shortest fragment holding the text is cited for it.
      {"normalised and cut", plain, {" Blue \xE2\x80\x8B Shirt Co", {}}, std::nullopt, "Blue Shi", 3},
      {"shown nowhere", plain, {"Plaid", {}}, std::nullopt, "", 0},
      {"nothing to read", plain, {std::nullopt, {"@r9"}}, ExtractionRefusal::Malformed, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SchemaField> schema = {c.field};
    // The raw field takes its name from the schema field, so a refusal here comes from the value
    // or its sources, not from name matching.
    const Mapped run(schema, {{c.field.name, c.raw}}, b.read);
    if (c.refusal) {
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), *c.refusal);
      continue;
    }
    if (c.cited == 0) {
      // A text no fragment shows cites nothing, and a value must cite something.
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), ExtractionRefusal::SourceLimit);
      continue;
    }
    ASSERT_TRUE(run.values);
    ASSERT_EQ(run.values->size(), 1u);
    EXPECT_EQ(std::get<std::string>(run.values->front().payload), c.value);
    // Only the first citation is compared; a value may have others after it.
    EXPECT_EQ(run.cited().front(), c.cited);
  }
}

// Covers money against the text that shows it, the maximum of an unsigned field, and the limit on
// the number of values in a run.
TEST(ExtractionRun, MoneyNumbersAndLimits) {
  ReadBuilder b;
  b.text("$12", 10);          // @r1
  b.text("Only 12 EUR", 11);  // @r2
  // This is @r3 and shares 11 with @r2, which is what lets "4 EUR" pass while citing @r2.
  b.text("Shipping 4 EUR", 11);
  const SchemaField price = field("price", MoneyKind{{"USD", "EUR"}}, true);
  const SchemaField count = field("count", UnsignedKind{10}, true);
  const SchemaField optional_count = field("count", UnsignedKind{10}, false);
  struct Case {
    const char* name;
    const SchemaField& field;
    wires::RawField raw;
    ExtractionBudget start;
    std::optional<ExtractionRefusal> refusal;
    std::uint64_t omitted;
  };
  ExtractionBudget full{};
  // The budget already holds 256 values, so the single value of a run becomes the 257th.
  full.value_count = 256;
  // "12 EUR" needs no source because just one fragment shows it. A currency outside the field's
  // list gets the same refusal as an amount that is not on the page. The count of 10 passes
  // although @r1 reads "$12": an unsigned value is held to its maximum but need not appear in the
  // cited text.
  const std::vector<Case> cases = {
      {"cited money", price, raw_money("price", "12", "USD", {"@r1"}), {}, std::nullopt, 0},
      {"money shown once uncited", price, raw_money("price", "12", "EUR", {}), {}, std::nullopt, 0},
      {"money on the cited node", price, raw_money("price", "4", "EUR", {"@r2"}), {}, std::nullopt, 0},
      {"money nowhere", price, raw_money("price", "13", "USD", {"@r1"}), {}, ExtractionRefusal::SourceInvalid, 0},
      {"currency not permitted",
       price,
       raw_money("price", "12", "GBP", {"@r1"}),
       {},
       ExtractionRefusal::SourceInvalid,
       0},
      {"at the maximum", count, raw_unsigned("count", 10, {"@r1"}), {}, std::nullopt, 0},
      {"above the maximum", count, raw_unsigned("count", 11, {"@r1"}), {}, ExtractionRefusal::UnsignedLimit, 0},
      {"the 257th value", count, raw_unsigned("count", 1, {"@r1"}), full, ExtractionRefusal::ValueLimit, 0},
      {"the 257th value, optional", optional_count, raw_unsigned("count", 1, {"@r1"}), full, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SchemaField> schema = {c.field};
    const Mapped run(schema, {c.raw}, b.read, c.start);
    if (c.refusal) {
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(run.values);
    EXPECT_EQ(run.budget.omitted, c.omitted);
    // An omitted optional value still leaves a successful run, with an empty list of values.
    EXPECT_EQ(run.values->size(), c.omitted == 0 ? 1u : 0u);
  }
  // The amount's and the currency's bytes both count.
  const std::vector<SchemaField> schema = {price};
  const Mapped run(schema, {raw_money("price", "12", "USD", {"@r1"})}, b.read);
  // "12" gives 2 bytes and "USD" gives 3.
  EXPECT_EQ(run.budget.value_bytes, 5u);
  EXPECT_EQ(std::get<ExtractedMoney>(run.values->front().payload), (ExtractedMoney{"12", "USD"}));
}

// The raw url has no value and cites @r2, a plain text with no link in it. With page_address set,
// the address is taken from @r1 and @r1 is cited instead of @r2; without it the run is refused.
TEST(ExtractionRun, AUrlMayFallBackToThePageAddress) {
  ReadBuilder b;
  b.add(FragmentKind::PageAddress, "https://shop.test/list", 1);  // @r1
  b.text("Our shop", 2);
  for (const bool page_address : {true, false}) {
    SCOPED_TRACE(page_address);
    SchemaField url = link("url", page_address);
    // Required, so that the failure without a fallback refuses the run instead of being counted as
    // an omission.
    url.required = true;
    const std::vector<SchemaField> schema = {url};
    const Mapped run(schema, {{"url", wires::RawUrl{std::nullopt, {"@r2"}}}}, b.read);
    if (!page_address) {
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), ExtractionRefusal::SourceInvalid);
      continue;
    }
    ASSERT_TRUE(run.values);
    EXPECT_EQ(std::get<std::string>(run.values->front().payload), "https://shop.test/list");
    EXPECT_EQ(run.cited(), std::vector<std::uint16_t>{1});
  }
}

// A list longer than max_items is shortened, not refused, and what it loses is counted in the
// budget.
TEST(ExtractionRun, TextListsKeepTheirFirstItems) {
  ReadBuilder b;
  wires::RawTextList list;
  for (int i = 1; i <= 5; ++i) {
    b.text("tag" + std::to_string(i), static_cast<std::uint16_t>(10 + i));
    // The read starts empty, so tagN is also @rN and each item cites the fragment that shows it.
    list.items.push_back({"tag" + std::to_string(i), {"@r" + std::to_string(i)}});
  }
  const std::vector<SchemaField> schema = {field("tags", TextListKind{.max_items = 3, .max_item_bytes = 16}, true)};
  const Mapped run(schema, {{"tags", list}}, b.read);
  ASSERT_TRUE(run.values);
  const auto& kept = std::get<ExtractedList>(run.values->front().payload).items;
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].text, "tag3");
  // Five items with a limit of three leave out tag4 and tag5.
  EXPECT_EQ(run.budget.omitted, 2u);
  // Three items cited once each, then the list on the items' refs.
  EXPECT_EQ(run.cited(), (std::vector<std::uint16_t>{1, 2, 3, 1, 2, 3}));

  // An item that fails is left out and counted; the list's refs are the kept items'.
  list.items[1] = {"nothing like it", {"@r40"}};
  const Mapped partly(schema, {{"tags", list}}, b.read);
  ASSERT_TRUE(partly.values);
  EXPECT_EQ(std::get<ExtractedList>(partly.values->front().payload).items.size(), 2u);
  // The failed second item plus the two past the limit. tag4 does not move up into the free place,
  // so two items remain.
  EXPECT_EQ(partly.budget.omitted, 3u);
}

// Two product cards, each a record: a named link and a price.
ReadBuilder cards() {
  // Refs 1 to 3 belong to record 1 and refs 4 to 6 to record 2. The tests cite by these positions,
  // so a fragment added anywhere but at the end would shift them.
  ReadBuilder b;
  b.add(FragmentKind::Name, "Blue Shirt", 10, 1);                        // @r1
  b.add(FragmentKind::LinkDestination, "https://shop.test/p/1", 10, 1);  // @r2
  b.text("$12", 11, 1);                                                  // @r3
  b.add(FragmentKind::Name, "Red Hat", 20, 2);                           // @r4
  b.add(FragmentKind::LinkDestination, "https://shop.test/p/2", 20, 2);  // @r5
  b.text("$15", 21, 2);                                                  // @r6
  return b;
}

// Checks that rows fail one by one: a bad row is dropped while another survives, and the field is
// refused when none does.
TEST(ExtractionRun, Rows) {
  const ReadBuilder b = cards();
  // name is required, so a row whose name has a bad source fails as a whole.
  const std::vector<SchemaField> nested = {text("name", true), field("price", MoneyKind{{"USD"}}, false), link("url")};
  const std::vector<SchemaField> products = {field("products", RowsKind{.fields = nested, .max_items = 10}, true)};
  const auto row = [](std::string name, std::string ref) { return Fields{raw_text("name", name, {ref})}; };
  struct Case {
    const char* name;
    std::vector<Fields> rows;
    std::optional<ExtractionRefusal> refusal;
    std::vector<std::string> kept;
    std::uint64_t omitted;
  };
  // Three failing rows refuse the field instead of giving an empty list, whereas a mapping with no
  // rows is accepted as empty. Identical rows are both kept. The last case takes its name from
  // record 1 and its price from record 2; price is optional, yet the mix still fails the row.
  const std::vector<Case> cases = {
      {"a failing row left out",
       {row("Blue Shirt", "@r1"), row("Gone", "@r99"), row("Red Hat", "@r4")},
       std::nullopt,
       {"Blue Shirt", "Red Hat"},
       1},
      {"every row failing",
       {row("Gone", "@r99"), row("Gone", "@r1x"), row("Gone", "@r98")},
       ExtractionRefusal::SourceMissing,
       {},
       0},
      {"no rows", {}, std::nullopt, {}, 0},
      {"identical rows",
       {row("Blue Shirt", "@r1"), row("Blue Shirt", "@r1")},
       std::nullopt,
       {"Blue Shirt", "Blue Shirt"},
       0},
      {"a row across two cards",
       {{raw_text("name", "Blue Shirt", {"@r1"}), raw_money("price", "15", "USD", {"@r6"})}},
       ExtractionRefusal::RecordBoundary,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mapped run(products, {raw_rows("products", c.rows)}, b.read);
    if (c.refusal) {
      ASSERT_FALSE(run.values);
      EXPECT_EQ(run.values.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(run.values);
    std::vector<std::string> kept;
    // name comes first in the nested schema and is required, so front() is the name. Values after
    // it are ignored, since a row can also gain a url it did not supply.
    for (const auto& values : std::get<ExtractedRows>(run.values->front().payload).rows) {
      kept.push_back(std::get<std::string>(values.front().payload));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(run.budget.omitted, c.omitted);
  }
}

// The raw row has a name from @r4 and no url. A plain link is then filled from the same record,
// while one marked page_address stays absent.
TEST(ExtractionRun, ARowsMissingLinkComesFromItsRecord) {
  const ReadBuilder b = cards();
  for (const bool page_address : {false, true}) {
    SCOPED_TRACE(page_address);
    const std::vector<SchemaField> nested = {text("name", true), link("url", page_address)};
    const std::vector<SchemaField> products = {field("products", RowsKind{.fields = nested, .max_items = 10}, false)};
    const Mapped run(products, {raw_rows("products", {{raw_text("name", "Red Hat", {"@r4"})}})}, b.read);
    ASSERT_TRUE(run.values);
    const auto& values = std::get<ExtractedRows>(run.values->front().payload).rows.at(0);
    if (page_address) {
      EXPECT_EQ(values.size(), 1u);
      continue;
    }
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].name, "url");
    EXPECT_EQ(std::get<std::string>(values[1].payload), "https://shop.test/p/2");
    // @r4 is cited for the name and @r5 for the link found in record 2; the first card's link is
    // not considered a match.
    EXPECT_EQ(run.cited(), (std::vector<std::uint16_t>{4, 5}));
    EXPECT_EQ(run.budget.omitted, 0u);
  }
}

}  // namespace semantic_extract_run_test
