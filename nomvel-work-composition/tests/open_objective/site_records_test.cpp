/*
 * Checks how an extraction result becomes stored work: collect_site_records turns record outputs
 * into a sheet of subjects, columns and cells, and collect_site_findings turns text and list
 * outputs into findings. The helpers build a collection spec and a matching result that are
 * accepted as they stand, and the tests then spoil or extend one part at a time. Values cite
 * sources by their index in the result, so the helpers' default citations and the two sources in
 * records_of have to agree. The tests share no mutable state and can run in any order.
 */
#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/collection_fields.hpp"

namespace site_records_test {

using namespace nomvel::work_composition::open_objective;
using namespace work_composition_support;
using nomvel::core::work::WorkRefusal;
using nomvel::work_composition::seams::CitedSource;
using nomvel::work_composition::seams::ExtractedOutput;
using nomvel::work_composition::seams::ExtractedOutputKind;
using nomvel::work_composition::seams::ExtractedRecord;
using nomvel::work_composition::seams::ExtractedValue;
using nomvel::work_composition::seams::ExtractionResult;
using Kind = nomvel::work_composition::seams::ExtractedValueKind;
namespace work = nomvel::core::work;

// The two profiles differ in one half of the id only, so a comparison that looked at the first
// half alone would take them for the same profile.
const nomvel::core::ids::ProfileId kProfile(nomvel::core::Ulid{1, 2});
const nomvel::core::ids::ProfileId kOtherProfile(nomvel::core::Ulid{1, 3});

// Cites source 0 unless told otherwise, which is the "Runner" fragment in records_of.
ExtractedValue text(std::string field, std::string value, std::vector<std::uint16_t> cites = {0}) {
  return nomvel::work_composition::seams::extracted_value(std::move(field), Kind::Text, std::move(value),
                                                          std::move(cites));
}
// Cites source 1 unless told otherwise, the "49.00" fragment. Having another default than text()
// lets a cell's evidence show which value it came from.
ExtractedValue valued(std::string field, Kind kind, std::string value, std::vector<std::uint16_t> cites = {1}) {
  return nomvel::work_composition::seams::extracted_value(std::move(field), kind, std::move(value), std::move(cites));
}
// The builder call takes no currency, so it is set on the finished value. The amount stays text,
// "49.00", and is expected back in that form.
ExtractedValue money(std::string amount, std::string currency) {
  ExtractedValue v = valued("price", Kind::Money, std::move(amount));
  v.currency = std::move(currency);
  return v;
}
// The answer travels in `yes` and the text is left empty, so a false here is still a value that
// was given, not a missing one.
ExtractedValue in_stock(bool yes) {
  ExtractedValue v = valued("in_stock", Kind::Boolean, "");
  v.yes = yes;
  return v;
}

// Title, an optional brand, a price in euros or dollars, a yes/no, the record's page, a photo, and the added image.
SiteCollectionSpec shoes(std::uint32_t limit = 5, bool brand_required = false) {
  auto spec = new_site_collection("Shoes",
                                  {text_of("title", true), text_of("brand", brand_required),
                                   obs::money_field("price", false, {"EUR", "USD"}).value(),
                                   obs::boolean_field("in_stock", false).value(), url_of("page"), image_of("photo")},
                                  limit)
                  .value();
  // The value of "page" becomes the subject's homepage. The values of "photo" and of the added
  // field, which goes by the name "image", become its image candidates, in that order.
  spec = set_url_field(std::move(spec), "page").value();
  spec = add_image_field_name(std::move(spec), "photo").value();
  return add_image_field(std::move(spec)).value();
}

ExtractionResult records_of(std::vector<ExtractedRecord> records) {
  ExtractionResult result;
  result.profile = kProfile;
  // Both sources have the same address and differ in their fragment, so a source is told apart by
  // the pair and not by the page alone. A citation of index 2 or above points at nothing here.
  result.sources = {{"https://shop.example/list", "Runner"}, {"https://shop.example/list", "49.00"}};
  // No output name is given, so this relies on the builder's default being the "output_0" that the
  // collector demands.
  result.outputs.push_back(
      nomvel::work_composition::seams::extracted_output(ExtractedOutputKind::Records, std::move(records)));
  return result;
}

// The title goes in first because a record whose first value is another field is rejected. Further
// values keep the order given, which matters when a placeholder title is replaced by a later
// value.
ExtractedRecord shoe(std::string title, std::vector<ExtractedValue> more = {}) {
  ExtractedRecord record{{text("title", std::move(title))}};
  for (auto& v : more) record.values.push_back(std::move(v));
  return record;
}

// The media and excluded spans own nothing, so the arrays behind them must outlive the call.
// "step-source-1" should come back unchanged as the collected source.
auto collect(const SiteCollectionSpec& spec, const ExtractionResult& result,
             std::span<const RecordMediaItem> media = {}, std::span<const std::uint16_t> excluded = {}) {
  return collect_site_records(spec, kProfile, "step-source-1", result, media, excluded);
}

// Names come out in row order, so one comparison shows which records were kept and how they were
// ordered.
std::vector<std::string> titles(const CollectedSiteRecords& collected) {
  std::vector<std::string> names;
  for (const auto& subject : collected.sheet.subjects) names.push_back(subject.name);
  return names;
}

// A fault in the result as a whole refuses all of it as Invalid, while a well-formed result with
// no records is Unavailable. Reaching the limit is no refusal: the reading stops and the rows so
// far stand.
TEST(CollectSiteRecords, AForeignOrMalformedExtractionIsRefusedAndTheLimitBoundsTheReading) {
  const auto spec = shoes();
  auto foreign = records_of({shoe("Runner")});
  foreign.profile = kOtherProfile;
  auto two = records_of({shoe("Runner")});
  // Copies the vector's own first element into it, which push_back must support even when it
  // reallocates.
  two.outputs.push_back(two.outputs.front());
  auto misnamed = records_of({shoe("Runner")});
  misnamed.outputs.front().name = "output_1";
  auto not_records = records_of({shoe("Runner")});
  not_records.outputs.front().kind = ExtractedOutputKind::List;
  struct Case {
    const char* what;
    ExtractionResult result;
    WorkRefusal refusal;
  };
  for (const Case& c :
       {Case{"another profile", foreign, WorkRefusal::Invalid}, Case{"two outputs", two, WorkRefusal::Invalid},
        Case{"not output_0", misnamed, WorkRefusal::Invalid}, Case{"not records", not_records, WorkRefusal::Invalid},
        Case{"no records", records_of({}), WorkRefusal::Unavailable}}) {
    EXPECT_EQ(collect(spec, c.result).error(), c.refusal) << c.what;
  }

  std::vector<ExtractedRecord> nine;
  // The numbered titles keep the nine records distinct, since a repeated record would fold into
  // one row. With a limit of 5, numbers 0 to 4 are kept, hence "Runner 4" as the last title.
  for (int i = 0; i < 9; ++i) nine.push_back(shoe("Runner " + std::to_string(i), {text("brand", "Acme")}));
  const auto five = collect(spec, records_of(nine));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(titles(*five).size(), 5u);
  EXPECT_EQ(titles(*five).back(), "Runner 4");
  EXPECT_EQ(five->sheet.notes.front(), kCompleteCoverageNote);
  EXPECT_EQ(five->source, "step-source-1");
  EXPECT_EQ(five->name, "Shoes");

  // Three records under a limit of 5 take the other branch of the first note, which states both
  // numbers instead of the fixed text used when the limit is filled.
  const auto three = collect(spec, records_of({shoe("A", {text("brand", "x")}), shoe("B", {text("brand", "x")}),
                                               shoe("C", {text("brand", "x")})}));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->sheet.notes.front(),
            "Work validated 3 records against a limit of 5; additional matches may exist or remain unread.");
}

TEST(CollectSiteRecords, EachBrokenRecordIsDroppedAloneAndTheTitleIsARealName) {
  // Brand is required here, so a record has to carry one to be accepted. That is what makes the
  // bare "Runner" a rejection in the table.
  const auto spec = shoes(5, true);
  const auto brand = text("brand", "Acme");
  struct Case {
    const char* what;
    ExtractedRecord record;
    std::optional<std::string> title;  // none: rejected
  };
  // A placeholder title such as "item" is replaced by the first later value that can serve as a
  // name: "Cloud 5" qualifies because it has a real word beside its number, while "Best" is only a
  // ranking word and "42" only a number. A ranking phrase used as the title itself is rejected,
  // even with a usable brand next to it. The field cases break one rule each: unknown name, wrong
  // kind, currency outside EUR and USD, or citation 7 where only 0 and 1 exist.
  const Case cases[] = {
      {"a plain name", shoe("Trail Runner", {brand}), "Trail Runner"},
      {"a ranking phrase as title", shoe("Top picks!", {brand}), std::nullopt},
      {"a placeholder gives way to the next name", shoe("item", {text("brand", "Cloud 5"), in_stock(true)}), "Cloud 5"},
      {"a placeholder with only ranking words and numbers",
       shoe("Listing", {text("brand", "Best"), text("brand", "42")}), std::nullopt},
      {"a placeholder alone", shoe("product"), std::nullopt},
      {"a value named outside the collection", shoe("Runner", {brand, text("colour", "red")}), std::nullopt},
      {"a value of another kind than its field", shoe("Runner", {brand, valued("page", Kind::Text, "x")}),
       std::nullopt},
      {"a currency the field does not permit", shoe("Runner", {brand, money("49.00", "GBP")}), std::nullopt},
      {"a required field missing", shoe("Runner"), std::nullopt},
      {"a citation the result does not hold", shoe("Runner", {text("brand", "Acme", {7})}), std::nullopt},
      {"a first value that is not the title field", ExtractedRecord{{brand}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good record follows the one under test, so the call succeeds even when the first is
    // dropped, and it also proves that the reading goes on after a rejection.
    const auto got = collect(spec, records_of({c.record, shoe("Keeper", {brand})}));
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> want;
    if (c.title) want.push_back(*c.title);
    want.push_back("Keeper");
    EXPECT_EQ(titles(*got), want);
  }
  // Nothing left: the first rejection's kind.
  EXPECT_EQ(collect(spec, records_of({shoe("Top picks"), shoe("Runner")})).error(), WorkRefusal::Invalid);
}

TEST(CollectSiteRecords, CellsLinksPicturesAndTheirNotes) {
  // Brand is optional in this spec, so the sparse record below is accepted and gets unknown cells
  // instead of being dropped.
  const auto spec = shoes();
  const ExtractedRecord full = shoe("Runner", {text("brand", "Acme"), money("49.00", "EUR"), in_stock(false),
                                               valued("page", Kind::Url, "https://shop.example/runner"),
                                               valued("photo", Kind::ImageUrl, "https://img.example.net/r.jpg"),
                                               valued("image", Kind::ImageUrl, "https://img.example.net/r2.jpg")});
  const ExtractedRecord sparse = shoe("Walker", {valued("photo", Kind::ImageUrl, "https://img.example.net/w.jpg")});
  work::WorkRecordMediaRefV1 media;
  media.profile = kProfile;
  media.source = std::string(64, 'a');
  media.digest = std::string(64, 'b');
  media.width = 32;
  media.height = 24;
  // Differs from `media` in width alone, so an equality check tells which of the two was attached.
  work::WorkRecordMediaRefV1 other = media;
  other.width = 64;
  // Index 1 is the repeat, dropped; index 2 is the sparse record, whose pictures the run excluded.
  const RecordMediaItem items[] = {{2, other}, {0, media}, {0, other}};
  // Uses the same record positions as the media items.
  const std::uint16_t excluded[] = {2};
  const auto got = collect(spec, records_of({full, full, sparse}), items, excluded);
  ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
  ASSERT_EQ(titles(*got), (std::vector<std::string>{"Runner", "Walker"})) << "a repeated record gives one row";

  // The columns: every field after the title but the added image.
  std::vector<std::string> columns;
  for (const auto& c : got->sheet.criteria) columns.push_back(c.name);
  EXPECT_EQ(columns, (std::vector<std::string>{"brand", "price", "in stock", "page", "photo"}));
  // A yes/no field becomes a presence column, and the underscore in its name turns into a space.
  EXPECT_TRUE(std::holds_alternative<work::WorkPresenceCriterion>(got->sheet.criteria[2].kind));

  const auto& runner = got->sheet.subjects[0];
  EXPECT_EQ(runner.homepage, "https://shop.example/runner");
  EXPECT_EQ(runner.image_candidates,
            (std::vector<std::string>{"https://img.example.net/r.jpg", "https://img.example.net/r2.jpg"}));
  EXPECT_EQ(runner.record_media, media) << "the first item of its index";
  const auto& cells = got->sheet.cells[0];
  // A row has one cell for each column, in column order: 0 brand, 1 price, 2 in stock, 3 page, 4
  // photo.
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(
      cells[1].value,
      (work::WorkCellValue{work::WorkMoneyValue{.amount = "49.00", .currency = "EUR", .observed_at = std::nullopt}}));
  // A stated "no" is a presence value of false and must not collapse into unknown.
  EXPECT_EQ(cells[2].value, (work::WorkCellValue{work::WorkPresenceValue{false}}));
  // The page is the homepage and a text cell as well.
  EXPECT_EQ(cells[3].value, (work::WorkCellValue{work::WorkTextValue{"https://shop.example/runner"}}));
  // Evidence indexes the collected sources, so 1 is the "49.00" fragment.
  EXPECT_EQ(cells[1].evidence, std::vector<std::uint16_t>{1});

  // The excluded record keeps its photo's cell but shows no picture; its missing values are unknown.
  const auto& walker = got->sheet.subjects[1];
  EXPECT_TRUE(walker.image_candidates.empty());
  EXPECT_EQ(got->sheet.cells[1][4].value, (work::WorkCellValue{work::WorkTextValue{"https://img.example.net/w.jpg"}}));
  EXPECT_EQ(got->sheet.cells[1][0].value, (work::WorkCellValue{work::WorkUnknownValue{}}));
  // Exclusion empties the image candidates only; the media item given for this record stays
  // attached.
  EXPECT_EQ(walker.record_media, other);
  // The walker has no brand, price, stock answer or page, so the sheet closes with the note on
  // unknown cells.
  EXPECT_EQ(got->sheet.notes.back(), kUnknownCellsNote);

  // Each cited fragment is listed once, in the order first cited.
  EXPECT_EQ(got->sources, (std::vector<CitedSource>{{"https://shop.example/list", "Runner"},
                                                    {"https://shop.example/list", "49.00"}}));
}

TEST(CollectSiteRecords, MoreThanSixtyFourSourcesEndTheReadingWithTheRowsSoFar) {
  // A limit of 32 is above the 30 records offered, so only the cap on sources can end the reading.
  const auto spec = shoes(32);
  auto result = records_of({});
  result.sources.clear();
  std::vector<ExtractedRecord> records;
  for (std::uint16_t i = 0; i < 30; ++i) {
    result.sources.push_back({"https://shop.example/" + std::to_string(i), "t"});
    result.sources.push_back({"https://shop.example/" + std::to_string(i), "b"});
    result.sources.push_back({"https://shop.example/" + std::to_string(i), "c"});
    // Record i cites sources 3i, 3i+1 and 3i+2, and none are shared. The 21st record (i = 20)
    // cites 60 to 62, which makes 63 sources; the next would bring the total to 66.
    const auto at = static_cast<std::uint16_t>(3 * i);
    records.push_back(ExtractedRecord{
        {text("title", "Shoe " + std::to_string(i), {at}),
         text("brand", "Acme", {static_cast<std::uint16_t>(at + 1), static_cast<std::uint16_t>(at + 2)})}});
  }
  result.outputs.front().records = records;
  const auto got = collect(spec, result);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(titles(*got).size(), 21u) << "21 records cite 63 sources; the 22nd would pass 64";
  // One more source would still fit under 64, so a count of 63 shows that a record's sources are
  // added together or not at all.
  EXPECT_EQ(got->sources.size(), 63u) << "the refused record added nothing";
}

TEST(CollectSiteFindings, OutputsBecomeFindingsOfTheirStepSourceEntries) {
  ExtractionResult result;
  result.profile = kProfile;
  result.sources = {{"https://news.example/a", "Rates rose."}};
  const std::vector<std::string> one_entry{"entry-0"};
  const auto output = [](std::string name, ExtractedOutputKind kind, std::vector<ExtractedValue> items) {
    return nomvel::work_composition::seams::extracted_output(kind, {}, std::move(name), std::move(items));
  };

  // A foreign profile is ProfileUnavailable here, whereas collect_site_records answers the same
  // mismatch with Invalid.
  auto foreign = result;
  foreign.profile = kOtherProfile;
  EXPECT_EQ(collect_site_findings(kProfile, one_entry, foreign).error(), WorkRefusal::ProfileUnavailable);
  // A result with no outputs succeeds with no records. That differs from a list output with no
  // items, which is Unavailable in the table below.
  EXPECT_TRUE(collect_site_findings(kProfile, one_entry, result)->records.empty());

  struct Case {
    const char* what;
    std::vector<ExtractedOutput> outputs;
    std::optional<WorkRefusal> refusal;
    std::size_t findings = 0;
  };
  // An output becomes one record however many items it has, so the two-item list gives one record
  // with two findings. Outputs are matched to step source entries, and a second output with only
  // one entry to go to refuses the whole result.
  const Case cases[] = {
      {"a text", {output("output_0", ExtractedOutputKind::Text, {text("output_0", "Rates rose.")})}, {}, 1},
      {"a list",
       {output("output_0", ExtractedOutputKind::List, {text("output_0", "One."), text("output_0", "Two.")})},
       {},
       2},
      {"an empty list", {output("output_0", ExtractedOutputKind::List, {})}, WorkRefusal::Unavailable},
      {"records", {output("output_0", ExtractedOutputKind::Records, {})}, WorkRefusal::Invalid},
      {"a second output with one entry",
       {output("output_0", ExtractedOutputKind::Text, {text("output_0", "A.")}),
        output("output_1", ExtractedOutputKind::Text, {text("output_1", "B.")})},
       WorkRefusal::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto extraction = result;
    extraction.outputs = c.outputs;
    const auto got = collect_site_findings(kProfile, one_entry, extraction);
    // A refused result holds no value, so the checks below must be skipped.
    if (c.refusal) {
      EXPECT_EQ(got.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->records.size(), 1u);
    EXPECT_EQ(got->records[0].source, "entry-0");
    // std::get throws if the record holds another kind of data, which fails the test.
    const auto& findings = std::get<work::WorkFindingsData>(got->records[0].data);
    EXPECT_EQ(findings.items.size(), c.findings);
    EXPECT_EQ(findings.items[0].evidence, std::vector<std::uint16_t>{0});
  }
}

}  // namespace site_records_test
