// The environment snapshot, its view and cards, and the context records (disclosure, intervention, screenshot site)
// read back as the store reads them: what reads, what it reads as, and the exact refusal of what does not.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/json/declare.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace context_readers_test {

using namespace test_ids;
using namespace environment;
using context::WorkContextDisclosureV1;
using context::WorkContextItemV1;
using context::WorkContextTabV1;
using runtime::WorkInterventionV1;

// The first seven values of a snapshot in array form: version, id, profile, space, title,
// lifecycle and revision. It has no brackets, because the texts that use it open the array
// themselves and go on with the lists and the view.
constexpr const char* kHead = R"(1,"$ENV","$PROFILE","$SPACE","Trip","active","3")";
// Five of the view's six values: revision, x, y, zoom and an empty placement list. The sixth,
// `areas`, may be left off, and the expected text then has no `areas` key either. Dropping the
// placements as well is refused with length 4, because they have no default.
constexpr const char* kView5 = R"(["1",0,0,1000,[]])";
// Serves as both input and expected output, so it has to be in written form already: keys in order
// and no `implicit`, which is false. The digest is deliberately not hexadecimal, as reading does
// not check its form, and `bytes` is the largest u32; one more is refused below.
constexpr const char* kItem = R"({"element":"$ELEMENT","kind":"note","title":"t","revision":"r","digest":"not hex",)"
                              R"("bytes":4294967295,"truncated":false,"visibility":"private"})";
// Six of the disclosure's eight values, the fewest that read. Tabs and blocks may be absent, but
// without `total_bytes` the array is refused with length 5.
constexpr const char* kDisclosure6 = R"([1,"$ENV","2","agent",[],0])";
// The tail of the message for an unknown reference kind, put in wherever a refusal row says
// @KINDS. The order of the names counts, since messages are compared whole.
constexpr const char* kNineKinds = "one of `browser`, `resource`, `objective`, `artifact`, `subject`, `finding`, "
                                   "`source`, `folder`, `link`";

// Each row holds a type's rewrite function, a text to read and the text expected back. Where the
// two differ, the second shows the written form: an object with keys in fixed order and defaulted
// values left out. A placement array ending in 255 comes back with `revision`, one without a
// revision comes back without the key, and a folder given with `name` first comes back with `kind`
// first. An element's `area` differs: having none is written as null. Contents are not judged, so
// an origin of `not an origin` reads.
const ReadRow kReads[] = {
    // Snapshot: relations and decisions default to empty; the array form needs all twelve values.
    {&stored_rewrite<WorkEnvironmentSnapshot>, "@SNAPSHOT", "@SNAPSHOT"},
    {&stored_rewrite<WorkEnvironmentSnapshot>, R"([1,"$ENV","$PROFILE","$SPACE","Trip","active","3",[],[],[],[],@VIEW])",
     "@SNAPSHOT"},
    // Elements: a missing or null area is no area.
    {&stored_rewrite<WorkEnvironmentElement>, R"({"id":"$ELEMENT","reference":@LINK})",
     R"({"id":"$ELEMENT","reference":@LINK,"area":null})"},
    {&stored_rewrite<WorkEnvironmentElement>, R"(["$ELEMENT",@LINK,null])",
     R"({"id":"$ELEMENT","reference":@LINK,"area":null})"},
    // Placements: a missing revision is 0; any 0..255 reads; negative coordinates read.
    {&stored_rewrite<WorkElementPlacement>, R"({"element":"$ELEMENT","x":-5,"y":-2147483648,"width":0,"height":65535})",
     R"({"element":"$ELEMENT","x":-5,"y":-2147483648,"width":0,"height":65535})"},
    {&stored_rewrite<WorkElementPlacement>, R"(["$ELEMENT",2147483647,0,1,1,255])",
     R"({"element":"$ELEMENT","x":2147483647,"y":0,"width":1,"height":1,"revision":255})"},
    {&stored_rewrite<WorkEnvironmentView>, kView5, R"({"revision":"1","x":0,"y":0,"zoom_milli":1000,"placements":[]})"},
    {&stored_rewrite<WorkEnvironmentView>,
     R"(["1",0,0,1000,[],[["$AREA",-1,-1,10,10]]])",
     R"({"revision":"1","x":0,"y":0,"zoom_milli":1000,"placements":[],)"
     R"("areas":[{"area":"$AREA","x":-1,"y":-1,"width":10,"height":10}]})"},
    // References: the browser item's identifier is read in either case; the Work identifiers only canonical.
    {&stored_rewrite<WorkEnvironmentReference>, R"({"kind":"browser","tab":"01j9zq0000000000000000tab1"})",
     R"({"kind":"browser","tab":"$TAB"})"},
    {&stored_rewrite<WorkEnvironmentReference>, R"({"name":"Docs","kind":"folder","path":""})",
     R"({"kind":"folder","path":"","name":"Docs"})"},
    {&stored_rewrite<WorkEnvironmentReference>, R"(["source","$WORK","$EXEC","$ARTIFACT",65535])",
     R"({"kind":"source","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":65535})"},
    // Origins.
    {&stored_rewrite<WorkRelationOrigin>, R"({"kind":"user"})", R"({"kind":"user"})"},
    {&stored_rewrite<WorkRelationOrigin>, R"(["agent","$EXEC"])", R"({"kind":"agent","execution":"$EXEC"})"},
    {&stored_rewrite<WorkRelation>, R"(["$RELATION","$ELEMENT","$ELEMENT2",{"depends_on":null},{"kind":"user"}])",
     R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"depends_on","origin":{"kind":"user"}})"},
    // Disclosure: tabs and blocks default to [] and false.
    {&stored_rewrite<WorkContextDisclosureV1>, kDisclosure6,
     R"({"version":1,"environment":"$ENV","environment_revision":"2","purpose":"agent","items":[],"total_bytes":0})"},
    {&stored_rewrite<WorkContextDisclosureV1>, R"([65535,"$ENV","2","planning",[],4294967295,[["t","h","/p"]]])",
     R"({"version":65535,"environment":"$ENV","environment_revision":"2","purpose":"planning","items":[],)"
     R"("total_bytes":4294967295,"tabs":[{"title":"t","host":"h","path":"/p"}]})"},
    {&stored_rewrite<WorkContextItemV1>, kItem, kItem},
    {&stored_rewrite<WorkContextItemV1>, R"(["$ELEMENT","decision","","","",0,true,"public",true])",
     R"({"element":"$ELEMENT","kind":"decision","title":"","revision":"","digest":"","bytes":0,"truncated":true,)"
     R"("visibility":"public","implicit":true})"},
    {&stored_rewrite<WorkContextTabV1>, R"(["t","h","/p"])", R"({"title":"t","host":"h","path":"/p"})"},
    // Interventions: three spellings of one value.
    {&stored_rewrite<WorkInterventionV1>, R"({"kind":"review"})", R"({"kind":"review"})"},
    {&stored_rewrite<WorkInterventionV1>, R"({"kind":"review","origin":null})", R"({"kind":"review"})"},
    {&stored_rewrite<WorkInterventionV1>, R"(["review"])", R"({"kind":"review"})"},
    {&stored_rewrite<WorkInterventionV1>, R"(["sign_in",""])", R"({"kind":"sign_in","origin":""})"},
    {&stored_rewrite<WorkScreenshotSiteV1>, R"(["not an origin"])", R"({"origin":"not an origin"})"},
};

TEST(ContextReaders, StoredTextsRead) {
  // The table can be passed whole because this file's own fragments, such as kView5 and kItem, are
  // placed in the rows as constants. The refusal rows use @HEAD and @KINDS instead and need the
  // replacement step in their test.
  expect_rows(kReads);
}

// In array form, the length in a message is the position of the first absent value that has no
// default, not the number of values given. After the seven head values a snapshot has elements,
// areas, two lists that default to empty, and the view. `[@HEAD,[],[]]` gives nine values; the two
// lists default, the view at position 11, counting from 0, is absent, so the message says 11, as
// it does for ten and eleven values. `[@HEAD,[]]` lacks the areas and says 8. A surplus value is
// refused as trailing characters instead.
const RefusalRow kRefusals[] = {
    // Snapshot.
    {&stored_refusal<WorkEnvironmentSnapshot>, R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE",)"
                                               R"("title":"T","lifecycle":"active","revision":"3","elements":[],)"
                                               R"("areas":[],"relations":null,"view":@VIEW})",
     "invalid type: null, expected a sequence"},
    {&stored_refusal<WorkEnvironmentSnapshot>, R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE",)"
                                               R"("title":"T","lifecycle":"active","revision":"3","elements":[],)"
                                               R"("areas":[],"view":{"revision":"1","x":0,"y":0,"zoom_milli":1000}})",
     "missing field `placements`"},
    {&stored_refusal<WorkEnvironmentSnapshot>, "[@HEAD,[],[]]",
     "invalid length 11, expected struct WorkEnvironmentSnapshot with 12 elements"},
    {&stored_refusal<WorkEnvironmentSnapshot>, "[@HEAD,[],[],[]]",
     "invalid length 11, expected struct WorkEnvironmentSnapshot with 12 elements"},
    {&stored_refusal<WorkEnvironmentSnapshot>, "[@HEAD,[],[],[],[]]",
     "invalid length 11, expected struct WorkEnvironmentSnapshot with 12 elements"},
    {&stored_refusal<WorkEnvironmentSnapshot>, "[@HEAD,[]]",
     "invalid length 8, expected struct WorkEnvironmentSnapshot with 12 elements"},
    {&stored_refusal<WorkEnvironmentSnapshot>, R"([1,"01j9zq0000000000000000env1","$PROFILE","$SPACE","T","active",)"
                                               R"("3",[],[],[],[],@VIEW])",
     "invalid WorkEnvironmentId"},
    {&stored_refusal<WorkEnvironmentSnapshot>, R"([1,"$ENV","$PROFILE","SPACE","T","active","3",[],[],[],[],@VIEW])",
     "invalid SpaceId"},
    {&stored_refusal<WorkEnvironmentSnapshot>, R"([1,"$ENV","x","$SPACE","T","active","3",[],[],[],[],@VIEW])",
     "invalid ProfileId"},
    {&stored_refusal<WorkEnvironmentSnapshot>, R"([1,"$ENV","$PROFILE","$SPACE","T","Active","3",[],[],[],[],@VIEW])",
     "unknown variant `Active`, expected `active` or `archived`"},
    {&stored_refusal<WorkEnvironmentSnapshot>, R"([65536,"$ENV","$PROFILE","$SPACE","T","active","3",[],[],[],[],)"
                                               R"(@VIEW])",
     "invalid value: integer `65536`, expected u16"},
    // Elements, areas, placements, views.
    {&stored_refusal<WorkEnvironmentElement>, R"(["$ELEMENT",@LINK])",
     "invalid length 2, expected struct WorkEnvironmentElement with 3 elements"},
    {&stored_refusal<WorkEnvironmentElement>, R"({"id":"$ELEMENT","reference":@LINK,"area":"area"})",
     "invalid WorkAreaId"},
    {&stored_refusal<WorkEnvironmentElement>, R"({"id":"01j9zq0000000000000000e1em","reference":@LINK})",
     "invalid WorkElementId"},
    {&stored_refusal<WorkArea>, R"(["$AREA"])", "invalid length 1, expected struct WorkArea with 2 elements"},
    {&stored_refusal<WorkElementPlacement>, R"({"element":"$ELEMENT","x":0,"y":0,"width":1,"height":1,"revision":256})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<WorkElementPlacement>, R"({"element":"$ELEMENT","x":1.5,"y":0,"width":1,"height":1})",
     "invalid type: floating point `1.5`, expected i32"},
    {&stored_refusal<WorkElementPlacement>, R"({"element":"$ELEMENT","x":2147483648,"y":0,"width":1,"height":1})",
     "invalid value: integer `2147483648`, expected i32"},
    {&stored_refusal<WorkElementPlacement>, R"({"element":"$ELEMENT","x":0,"y":0,"width":-1,"height":1})",
     "invalid value: integer `-1`, expected u16"},
    {&stored_refusal<WorkElementPlacement>, R"(["$ELEMENT",0,0,1])",
     "invalid length 4, expected struct WorkElementPlacement with 6 elements"},
    {&stored_refusal<WorkAreaPlacement>, R"(["$AREA",0,0,1])",
     "invalid length 4, expected struct WorkAreaPlacement with 5 elements"},
    {&stored_refusal<WorkEnvironmentView>, R"(["1",0,0,1000])",
     "invalid length 4, expected struct WorkEnvironmentView with 6 elements"},
    {&stored_refusal<WorkEnvironmentView>, R"({"revision":"1","x":0,"y":0,"zoom_milli":1000})",
     "missing field `placements`"},
    // References.
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"folder","path":"/home/p"})",
     "missing field `name`"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"tab","tab":"$TAB"})",
     "unknown variant `tab`, expected @KINDS"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"tab":"$TAB"})", "missing field `kind`"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"objective","objective":"01j9zq0000000000000000w0rk"})",
     "invalid WorkId"},
    {&stored_refusal<WorkEnvironmentReference>,
     R"({"kind":"artifact","objective":"$WORK","execution":"exec","artifact":"$ARTIFACT"})", "invalid WorkExecutionId"},
    {&stored_refusal<WorkEnvironmentReference>,
     R"({"kind":"artifact","objective":"$WORK","execution":"$EXEC","artifact":"01j9zq0000000000000000art0"})",
     "invalid WorkArtifactId"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"resource","resource":"RES"})", "invalid ResourceId"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"browser","tab":"TAB"})", "invalid ItemId"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"link","url":"u","title":"t","name":"n"})",
     "unknown field `name`, expected `url` or `title`"},
    {&stored_refusal<WorkEnvironmentReference>, "null",
     "invalid type: null, expected internally tagged enum WorkEnvironmentReference"},
    // Origins, relations, revisions.
    {&stored_refusal<WorkRelationOrigin>, R"({"kind":"agent"})", "missing field `execution`"},
    {&stored_refusal<WorkRelationOrigin>, R"(["agent"])",
     "invalid length 0, expected struct variant WorkRelationOrigin::Agent with 1 element"},
    {&stored_refusal<WorkRelationOrigin>, R"({"kind":"agent","execution":"$EXEC","at":1})",
     "unknown field `at`, expected `execution`"},
    {&stored_refusal<WorkRelation>, R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"Supports",)"
                                    R"("origin":{"kind":"user"}})",
     "unknown variant `Supports`, expected one of `supports`, `uses`, `depends_on`, `same_as`, `contradicts`"},
    {&stored_refusal<WorkRelation>, R"(["relation","$ELEMENT","$ELEMENT2","uses",{"kind":"user"}])",
     "invalid WorkRelationId"},
    {&stored_refusal<WorkEnvironmentView>, R"(["0",0,0,1000,[]])", "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>, R"(["01",0,0,1000,[]])", "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>, R"(["+1",0,0,1000,[]])", "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>, R"([1,0,0,1000,[]])", "invalid type: integer `1`, expected a string"},
    // A body whose own view is malformed fails whole, though the loader would put the stored view in its place.
    {&stored_refusal<WorkEnvironmentSnapshot>, R"([@HEAD,[],[],[],[],["1",0,0,1000,[],[],1]])", "trailing characters"},
    // Disclosure and items.
    {&stored_refusal<WorkContextDisclosureV1>, R"([1,"$ENV","2","agent",[]])",
     "invalid length 5, expected struct WorkContextDisclosureV1 with 8 elements"},
    {&stored_refusal<WorkContextDisclosureV1>, R"({"version":1,"environment":"$ENV","environment_revision":"2",)"
                                               R"("purpose":"agent","items":[],"total_bytes":0,"tabs":null})",
     "invalid type: null, expected a sequence"},
    {&stored_refusal<WorkContextDisclosureV1>, R"([1,"$ENV","2","reading",[],0])",
     "unknown variant `reading`, expected one of `planning`, `public_read`, `agent`"},
    {&stored_refusal<WorkContextDisclosureV1>, R"([1,"$ENV","2","agent",[],0,[],1])",
     "invalid type: integer `1`, expected a boolean"},
    {&stored_refusal<WorkContextItemV1>, R"({"element":"$ELEMENT","kind":"note","title":"t","revision":"r",)"
                                         R"("digest":"d","bytes":4294967296,"truncated":false,"visibility":"private"})",
     "invalid value: integer `4294967296`, expected u32"},
    {&stored_refusal<WorkContextItemV1>, R"({"element":"$ELEMENT","kind":"note","title":"t","revision":"r",)"
                                         R"("digest":"d","bytes":-1,"truncated":false,"visibility":"private"})",
     "invalid value: integer `-1`, expected u32"},
    {&stored_refusal<WorkContextItemV1>, R"({"element":"$ELEMENT","kind":"note","title":"t","revision":"r",)"
                                         R"("digest":"d","bytes":1,"truncated":false})",
     "missing field `visibility`"},
    {&stored_refusal<WorkContextItemV1>, R"(["$ELEMENT","Note","","","",0,true,"public"])",
     "unknown variant `Note`, expected one of `note`, `task`, `object`, `tab`, `objective`, `artifact`, `subject`, "
     "`finding`, `source`, `decision`"},
    {&stored_refusal<WorkContextItemV1>, R"(["$ELEMENT","note","","","",0,true,"Private"])",
     "unknown variant `Private`, expected `public` or `private`"},
    {&stored_refusal<WorkContextTabV1>, R"(["t","h"])", "invalid length 2, expected struct WorkContextTabV1 with 4 elements"},
    // Interventions and screenshot sites.
    {&stored_refusal<WorkInterventionV1>, R"({"kind":"Review"})",
     "unknown variant `Review`, expected one of `sign_in`, `challenge`, `permission`, `unsupported_interaction`, "
     "`review`, `human_takeover`"},
    {&stored_refusal<WorkInterventionV1>, "[]", "invalid length 0, expected struct WorkInterventionV1 with 2 elements"},
    {&stored_refusal<WorkScreenshotSiteV1>, "{}", "missing field `origin`"},
    {&stored_refusal<WorkScreenshotSiteV1>, R"({"origin":"https://a.example","allowed":true})",
     "unknown field `allowed`, expected `origin`"},
    {&stored_refusal<WorkScreenshotSiteV1>, "[]", "invalid length 0, expected struct WorkScreenshotSiteV1 with 1 element"},
};

// Compares the whole message, so the table also fixes which error is reported, the wording for
// each kind of error, and the order in which allowed names are listed. Changing a field's width,
// renaming a variant or adding a key to one of these types will show up here.
TEST(ContextReaders, RefusalsNameWhatFailed) {
  // The rows also keep missing and null apart. A snapshot's `relations` and a disclosure's `tabs`
  // may be left out, but null in their place is refused as not being a sequence. An element's
  // `area` and an intervention's `origin` do accept null, as the reading rows show.
  for (const auto& row : kRefusals) {
    // The table is const, so the replacements work on a copy, and row.in stays as written for the
    // failure output.
    std::string in = row.in;
    // Must come before the text is read: kHead itself contains $ENV, $PROFILE and $SPACE, which
    // can only be filled in once it is in place.
    replace_all(in, "@HEAD", kHead);
    std::string message = row.message;
    // Used by the row for the unknown kind `tab`; it too has to happen before expand sees the
    // message.
    replace_all(message, "@KINDS", kNineKinds);
    // The input goes to row.refusal with its $ names still in it, whereas the message is expanded
    // here. The failure output prints the short form from the table, which is easier to find there
    // than the filled-in text.
    EXPECT_EQ(row.refusal(in), expand(message)) << row.in;
  }
}

// The readers set no count limit: the validation after reading does.
TEST(ContextReaders, ListsReadWhole) {
  std::string elements;
  // Puts a comma before each entry except the first, since a trailing one would not be valid JSON.
  // The null is required: an element array must have all three values, and two are refused. All
  // thousand entries carry the same identifier, so this also shows that reading does not reject
  // duplicates.
  for (int i = 0; i < 1000; ++i) elements += (i ? "," : "") + std::string(R"(["$ELEMENT",@LINK,null])");
  // Adds up to the twelve values the array form needs: seven from kHead, the elements, three empty
  // lists and the view. expand runs over the finished text, so the names inside every repeated
  // element are filled in together with those in the head.
  auto snapshot = json::read<WorkEnvironmentSnapshot>(
      expand("[" + std::string(kHead) + ",[" + elements + "],[],[],[],@VIEW]"), json::persisted);
  // Has to be an ASSERT, because the lines after it dereference the snapshot, and a failed read
  // has none to look at.
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  // The count proves that nothing was cut off or merged, which a successful read alone would not
  // show.
  EXPECT_EQ(snapshot->elements.size(), 1000u);
  EXPECT_TRUE(snapshot->relations.empty());

  // This text contains no $ or @ names, so it goes to the reader without expand.
  std::string sites = "[";
  for (int i = 0; i < 600; ++i) sites += (i ? "," : "") + std::string(R"({"origin":"https://a.example"})");
  sites += "]";
  // Filled through the reference passed to read_record_list, which is why it is declared apart
  // from the read, unlike the snapshot above, which json::read returns.
  std::vector<WorkScreenshotSiteV1> list;
  // Uses the same json::persisted setting as the snapshot read, so both halves of the test speak
  // for the same reading rules.
  json::Reader reader(sites, json::persisted);
  // The order matters: finish() is only called once the list has been read, so a failed list is
  // reported with its own error. The error is taken from the reader, as there is no result object
  // here that could carry it.
  ASSERT_TRUE(json::read_record_list(reader, list) && reader.finish()) << reader.error().to_string();
  // The 600 sites are identical, so the full count again shows that a list is kept as it stands,
  // duplicates included.
  EXPECT_EQ(list.size(), 600u);
}

}  // namespace context_readers_test
}  // namespace nomvel::core::work
