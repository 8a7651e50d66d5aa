/*
 * Checks how collection objects found during a run become numbered records, and how those records
 * are named, digested, selected and matched to pictures. Two builders feed the tests: one makes
 * column shapes, the other a comparison matrix that registration turns into records. Registration
 * appends to a vector the caller owns, and a record's place there gives its r key, so the lookups,
 * the digest and the automatic selection depend on what was registered before and in which order.
 * The text parsers for selections, titles, image candidates and path keys hold no state and are
 * driven by tables of input and expected result.
 */
#include "nomvel/app/work_lead/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace lead_records_test {

using namespace nomvel::app::work_lead;
namespace collection = nomvel::core::work::collection;

// Two shapes built from the same count have equal columns, so a test can vary the host and the
// columns separately.
collection::WorkBrowseCollection shape_of(std::size_t columns) {
  collection::WorkBrowseCollection shape{"Stays", {}, 12};
  for (std::size_t i = 0; i < columns; ++i) {
    // Columns are named by index, c0 onwards, and start as not required, which one test below
    // flips to get a different shape.
    shape.columns.push_back(
        {"c" + std::to_string(i), collection::browse_value::Text{}, false, collection::WorkBrowseExtraction::Generate});
  }
  return shape;
}

// An entry is the pair of host and columns, not the host alone: a.example ends up with more than
// one entry once its columns differ.
TEST(SiteRecordsShapes, OneEntryPerHostAndColumnsUpToThirtyTwo) {
  std::vector<SiteRecordsShape> shapes;
  remember_site_records_shape(shapes, "www.a.example", shape_of(2));
  remember_site_records_shape(shapes, "A.example", shape_of(2));
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].host, "a.example");
  remember_site_records_shape(shapes, "a.example", shape_of(3));
  EXPECT_EQ(shapes.size(), 2u);
  // A column that differs only in being required is another shape.
  collection::WorkBrowseCollection required = shape_of(2);
  required.columns[1].required = true;
  remember_site_records_shape(shapes, "www.www.a.example", required);
  EXPECT_EQ(shapes.size(), 3u);
  // Three entries exist, so i runs from 3 to 31 and adds 29 hosts, s3.example to s31.example,
  // which fills the list to 32.
  for (std::size_t i = shapes.size(); i < kSiteRecordsShapesKept; ++i) {
    remember_site_records_shape(shapes, "s" + std::to_string(i) + ".example", shape_of(1));
  }
  ASSERT_EQ(shapes.size(), 32u);
  // A full list turns the newcomer away: the size stays at 32 and the last entry is still
  // s31.example.
  remember_site_records_shape(shapes, "new.example", shape_of(1));
  EXPECT_EQ(shapes.size(), 32u);
  EXPECT_EQ(shapes.back().host, "s31.example");
}

namespace cw = nomvel::core::work;
namespace ids = cw::ids;

// A returned collection of `names`, with a price and a rating column: the second item's rating is unknown.
cw::artifact::WorkArtifactV1 collection_of(std::vector<std::string> names, std::optional<ids::WorkPartId> owner) {
  cw::artifact::WorkArtifactV1 object;
  // Each call makes a new id, so two collections with equal names are still different objects to
  // the registration.
  object.id = ids::WorkArtifactId::generate();
  object.output = "records";
  object.title = "Stays";
  object.part = owner;
  // The matrix cells cite evidence by index, and {0} points at this one link; it must exist for
  // those citations to resolve.
  object.evidence = {cw::WorkEvidenceLink{ids::WorkArtifactId::generate(), 1}};
  cw::WorkComparisonMatrixData matrix;
  matrix.criteria = {{"Price", cw::WorkTextCriterion{}}, {"Rating", cw::WorkRatingCriterion{"stars", 5}}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    matrix.subjects.push_back(cw::WorkSubject{names[i], std::nullopt, std::nullopt, {}, std::nullopt, false});
    // Prices count up from 10 by position, so item 0 costs 10 EUR and item 1 costs 11 EUR, which
    // lets a test tell rows apart.
    cw::WorkCell price{cw::WorkMoneyValue{std::to_string(10 + i), "EUR", std::nullopt}, {0}, std::nullopt, false};
    cw::WorkCell rating{i == 1 ? cw::WorkCellValue{cw::WorkUnknownValue{}} : cw::WorkCellValue{cw::WorkRatingValue{4}},
                        {0},
                        std::nullopt,
                        false};
    matrix.cells.push_back({price, rating});
  }
  object.data = std::move(matrix);
  return object;
}

using Keys = std::vector<std::string>;

// Registering one object again returns the keys it already has instead of adding records; keys run
// on across objects and stop at the limit.
TEST(NativeRecords, RegistrationKeysItemsOnceUpToTheLimit) {
  const auto part = ids::WorkPartId::generate();
  const auto first = collection_of({"Hotel A", "Hotel B", "Hotel C", "Hotel D", "Hotel E"}, part);
  // Guards the builder itself: if the object were refused by the canvas validation, the key checks
  // below would fail for an unrelated reason.
  ASSERT_TRUE(cw::validate_work_canvas_object(first).is_accepted());
  std::vector<NativeRecord> records;
  EXPECT_EQ(register_native_records(records, first, nullptr), (Keys{"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(register_native_records(records, first, nullptr), (Keys{"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2].name, "Hotel C");
  EXPECT_EQ(records[2].owner, part);
  // The item index counts from 0 while keys count from 1, so index 2 belongs to r3.
  EXPECT_EQ(records[2].item_index, 2);
  EXPECT_EQ(records[0].facts.at(0).value, (NativeFactValue{native_value::Money{"10", "EUR"}}));
  EXPECT_EQ(records[0].citations.size(), 1u);

  // The same names in another collection are other records.
  const auto second = collection_of({"Hotel A", "Hotel B"}, std::nullopt);
  EXPECT_EQ(register_native_records(records, second, nullptr), (Keys{"r6", "r7"}));

  // An object that is no valid collection registers nothing.
  auto empty = collection_of({}, part);
  // A matrix without subjects yields no keys and leaves the seven records as they were.
  EXPECT_TRUE(register_native_records(records, empty, nullptr).empty());
  EXPECT_EQ(records.size(), 7u);

  while (records.size() < 254) register_native_records(records, collection_of({"Filler"}, std::nullopt), nullptr);
  // With 254 records held, five names are offered and two fit. The returned keys cover only the
  // items that were registered, so a caller can't assume one key per item.
  EXPECT_EQ(register_native_records(records, collection_of({"a", "b", "c", "d", "e"}, std::nullopt), nullptr),
            (Keys{"r255", "r256"}));
  EXPECT_EQ(records.size(), kNativeRecordsMax);
}

TEST(NativeRecords, NamesKeysAndThePartDigest) {
  const auto part = ids::WorkPartId::generate();
  std::vector<NativeRecord> records;
  register_native_records(records, collection_of({"Hotel A", "Twin", "Twin", "Stay D", "Stay E"}, part), nullptr);
  // Names are compared without surrounding spaces and without regard to case.
  EXPECT_EQ(native_record_key_for_name(records, " HOTEL a "), "r1");
  // Two records bear this name, so it can't point at one of them; an ambiguous name gives nothing
  // rather than the first match.
  EXPECT_EQ(native_record_key_for_name(records, "Twin"), std::nullopt);
  EXPECT_EQ(native_record_key_for_name(records, "Nobody"), std::nullopt);
  // Key reading trims spaces and takes a plus sign before the number, but needs the letter r,
  // digits to the end and a number from 1 to the count of records. With five records r0 and r9
  // both miss.
  struct Row {
    const char* key;
    std::optional<std::string> name;
  } rows[] = {{"r+3", "Twin"},      {"r3", "Twin"},       {" r5 ", "Stay E"},  {"r0", std::nullopt},
              {"r9", std::nullopt}, {"s3", std::nullopt}, {"r", std::nullopt}, {"r3x", std::nullopt}};
  for (const Row& row : rows) EXPECT_EQ(native_record_name(records, row.key), row.name) << row.key;

  // This record has no part and becomes r6, so the digest must filter by owner and not just list
  // the vector.
  register_native_records(records, collection_of({"Elsewhere"}, std::nullopt), nullptr);
  const std::string digest = part_records_digest(records, part);
  EXPECT_TRUE(
      digest.starts_with("r1: Hotel A \u2014 Price: 10 EUR \u00b7 Rating: 4\n"
                         "r2: Twin \u2014 Price: 11 EUR \u00b7 Rating: unknown\n"))
      << digest;
  EXPECT_EQ(digest.find("Elsewhere"), std::string::npos);

  // The first line that would pass 16,384 bytes ends the digest, though a short one follows it.
  std::vector<NativeRecord> one;
  register_native_records(one, collection_of({"x"}, part), nullptr);
  // Lines are numbered by position: though all entries are copies of one record, index 99 is
  // written as r100.
  std::vector<NativeRecord> digestible(120, one.at(0));
  // The hundred lines before this one take 3,792 bytes: nine of 37, ninety of 38 and one of 39.
  // Adding a 15,000-byte name passes 16,384, so r101 is left out and nothing after it is tried.
  digestible[100].name = std::string(15'000, 'b');
  digestible[101].name = "short";
  const std::string bounded = part_records_digest(digestible, part);
  EXPECT_NE(bounded.find("r100: x "), std::string::npos);
  EXPECT_EQ(bounded.find("bbb"), std::string::npos);
  EXPECT_EQ(bounded.find("short"), std::string::npos);
  EXPECT_EQ(bounded.find("r103"), std::string::npos);
}

// The key may come under key, r, id, source or record, and a blank one is passed over, as " " in
// source gives way to record. A name is not a key, so such an entry is refused whole.
TEST(RecordSelections, EntriesReadAsKeysWithWhatTheLeadAdds) {
  using nlohmann::json;
  using Facts = std::vector<std::pair<std::string, std::string>>;
  // Facts may be "name: value" strings, an object, or a list of name and value pairs. Those
  // lacking a name or a value are dropped singly while the entry stays: of "Size: 15 in", "bad"
  // and ": x" only Size survives. A number becomes text, 16 as "16". For the recommendation, true
  // and the exact word "yes" count, "Yes" does not, and an explicit false in recommended outranks
  // top_pick.
  struct Row {
    json entry;
    std::optional<RecordSelection> selection;
  } rows[] = {
      {" r3 ", RecordSelection{"r3", {}, std::nullopt, std::nullopt, false}},
      {"", std::nullopt},
      {json::parse(R"({"key":"r2","facts":["Size: 15 in","bad",": x"],"why":"fits"})"),
       RecordSelection{"r2", Facts{{"Size", "15 in"}}, "fits", std::nullopt, false}},
      {json::parse(R"({"r":"r4","facts":{"Colour":"red","Note":" "}})"),
       RecordSelection{"r4", Facts{{"Colour", "red"}}, std::nullopt, std::nullopt, false}},
      {json::parse(R"({"id":"r5","facts":[{"name":"RAM","value":16},{"label":"x"}]})"),
       RecordSelection{"r5", Facts{{"RAM", "16"}}, std::nullopt, std::nullopt, false}},
      {json::parse(R"({"source":"r1","recommended":"yes"})"),
       RecordSelection{"r1", {}, std::nullopt, std::nullopt, true}},
      {json::parse(R"({"source":"r1","recommended":true})"),
       RecordSelection{"r1", {}, std::nullopt, std::nullopt, true}},
      {json::parse(R"({"source":"r1","recommended":"Yes"})"),
       RecordSelection{"r1", {}, std::nullopt, std::nullopt, false}},
      {json::parse(R"({"source":"r1","top_pick":true})"), RecordSelection{"r1", {}, std::nullopt, std::nullopt, true}},
      {json::parse(R"({"source":"r1","recommended":false,"top_pick":true})"),
       RecordSelection{"r1", {}, std::nullopt, std::nullopt, false}},
      {json::parse(R"({"source":" ","record":"r6","descriptor":"Blue"})"),
       RecordSelection{"r6", {}, std::nullopt, "Blue", false}},
      {json::parse(R"({"name":"Hotel A"})"), std::nullopt},
      {json(3), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(read_record_selection(row.entry), row.selection) << row.entry.dump();
}

TEST(RecordSelections, TitlesAndTheAutomaticSelection) {
  // Lines that hold nothing but emphasis marks or spaces can't serve as a title, and no title is
  // different from an empty one.
  EXPECT_EQ(records_object_title("**  **\n\n__\n"), std::nullopt);
  EXPECT_EQ(records_object_title("\n  *Quiet* stays\nsecond"), "Quiet stays");
  // The text is 64 characters long and the sixtieth is the space, so the cut title ends at the
  // last a without a trailing blank.
  EXPECT_EQ(records_object_title(std::string(59, 'a') + " bbbb"), std::string(59, 'a'));
  // Without any space to end on, the title is cut at 60 characters, inside the word.
  EXPECT_EQ(records_object_title(std::string(100, 'c')), std::string(60, 'c'));

  const auto part = ids::WorkPartId::generate();
  std::vector<NativeRecord> records;
  EXPECT_EQ(automatic_records_selection(records), std::nullopt);
  // Three objects of ten items give thirty records, all registered without a shape, and that is
  // not enough for an automatic selection.
  for (int i = 0; i < 3; ++i) {
    register_native_records(records, collection_of({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, part), nullptr);
  }
  EXPECT_EQ(automatic_records_selection(records), std::nullopt);
  collection::WorkBrowseCollection stays = shape_of(1);
  // One record registered with a shape is enough to make the selection possible, even though r1 to
  // r30 came without one.
  register_native_records(records, collection_of({"k"}, part), &stays);
  ASSERT_EQ(records.size(), 31u);
  const auto automatic = automatic_records_selection(records);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->title, "Stays");
  EXPECT_FALSE(automatic->sheet);
  // The selection takes records from the front in key order and stops at 12, the number the shape
  // carries, out of 31 held.
  ASSERT_EQ(automatic->selections.size(), 12u);
  EXPECT_EQ(automatic->selections.front().key, "r1");
  EXPECT_EQ(automatic->selections.back().key, "r12");
}

// The text is a row of fields parted by bars. The first url field and the first image field
// decide: an http url in front isn't replaced by an https one behind it.
TEST(RecordImageCandidates, OnlyAnHttpsUrlWithAPathAndAnHttpsImageGiveOne) {
  struct Row {
    std::string_view text;
    std::optional<ImageCandidate> expected;
  };
  const std::string_view image = "https://img.example/a.jpg";
  // Field names are trimmed but case-sensitive, and a colon with a space must end them, so
  // "url:https" is no field. The value runs on past a later ": ", which keeps "x: y.jpg" whole.
  // The image is compared as text, so HTTPS in capitals is refused.
  const Row rows[] = {
      {"name: Lamp | url: https://shop.example/item/Lamp-1/ | image: https://img.example/a.jpg",
       ImageCandidate{"/item/lamp-1", std::string(image)}},
      {"url: https://shop.example/ | image: https://img.example/a.jpg", std::nullopt},
      {"url: https://shop.example | image: https://img.example/a.jpg", std::nullopt},
      {"url: http://shop.example/a | url: https://shop.example/b | image: https://img.example/a.jpg", std::nullopt},
      {"url: https://shop.example/a", std::nullopt},
      {"url: https://shop.example/a | image: http://img.example/a.jpg", std::nullopt},
      {"url: https://shop.example/a | image: HTTPS://img.example/a.jpg", std::nullopt},
      {" url :  https://shop.example/a  | image: https://img.example/a.jpg ", ImageCandidate{"/a", std::string(image)}},
      {"url:https://shop.example/a | image: https://img.example/a.jpg", std::nullopt},
      {"URL: https://shop.example/a | image: https://img.example/a.jpg", std::nullopt},
      {"url: https://shop.example/a | Image: https://img.example/a.jpg", std::nullopt},
      {"url: https://shop.example/a | image: https://img.example/x: y.jpg",
       ImageCandidate{"/a", "https://img.example/x: y.jpg"}},
      {"url: https://shop.example/a | image:  https://img.example/a.jpg | image: https://other.example/b.jpg",
       ImageCandidate{"/a", std::string(image)}},
      {"url: https://[bad/a | image: https://img.example/a.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_image_candidate(row.text), row.expected) << row.text;
  }
}

TEST(RecordImageCandidates, PathKeysDropTrailingSlashesAndLowerOnlyAsciiLetters) {
  EXPECT_EQ(url_path_key("not an address"), std::nullopt);
  EXPECT_EQ(url_path_key("https://a.example/A/B//"), "/a/b");
  // Once the trailing slashes are gone nothing remains, and a bare host can't identify an item, so
  // there is no key.
  EXPECT_EQ(url_path_key("https://a.example///"), std::nullopt);
  // The path is kept as the address parser serialises it: percent-escapes stay as they are, only A to Z fold.
  EXPECT_EQ(url_path_key("https://a.example/%C3%84B?q=1#x"), "/%c3%84b");
  // Raw bytes are percent-escaped by the address parser before the letters fold, so %C3%84 becomes
  // %c3%84, the same text as for the escaped spelling above.
  EXPECT_EQ(url_path_key("https://a.example/\xC3\x84/"), "/%c3%84");
}

}  // namespace lead_records_test
