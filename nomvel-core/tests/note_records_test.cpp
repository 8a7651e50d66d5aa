/*
 * Checks the JSON form of note replies, change records and note errors, and what the type registry
 * holds about them. One fixed summary value and its hand-written JSON text serve both directions:
 * the write test embeds the text in larger expected strings, and the read test parses it back to
 * the same value. Reading here uses the persisted option throughout, under which these records
 * skip keys they do not know. Each registry test fills a registry of its own from one or two root
 * types, then looks at the entries, names and doc texts that this brings in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_of.hpp"

namespace nomvel::core::notes {
namespace note_records_test {

using json::read;
using json::write;

// Must stay in step with kSummaryJson, member by member. The values are positional, so reordering
// the members of NoteSummary would shift them. The three flags are true, false, true, and the two
// times differ, so a mix-up of neighbouring flags or of the times shows in the text.
NoteSummary summary() {
  return {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "0123456789abcdef0123456789abcdef", "Plans", "first line", true, false, true,
          1712345678901, 1712345679000, "work/plans.md"};
}

// Holds the keys in the order in which they must be written, because the tests compare whole
// strings. Both times are integers in summary() but quoted here: 1712345678901 becomes
// "1712345678901".
constexpr std::string_view kSummaryJson =
    R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","revision":"0123456789abcdef0123456789abcdef","title":"Plans",)"
    R"("preview":"first line","pinned":true,"trashed":false,"editable":true,"created_at":"1712345678901",)"
    R"("modified_at":"1712345679000","path":"work/plans.md"})";

TEST(NoteRecords, WrittenWithEveryKeyInOrder) {
  const std::string s(kSummaryJson);
  // Each pair is the text actually written and the text expected. An absent optional is written as
  // null and its key stays, as with "profile", "next", "note" and "revision" below. An empty list
  // stays as [] and empty Markdown as "". The variant's own keys follow "kind" in the same object
  // and are not nested below it.
  const std::pair<std::string, std::string> cases[] = {
      {write(NoteReply{std::nullopt, response::Done{}}), R"({"profile":null,"response":{"kind":"done"}})"},
      {write(NoteReply{"p", response::Page{{summary()}, std::nullopt}}),
       R"({"profile":"p","response":{"kind":"page","items":[)" + s + R"(],"next":null}})"},
      {write(NoteResponse{response::Page{{}, "c2"}}), R"({"kind":"page","items":[],"next":"c2"})"},
      {write(NoteResponse{response::Record{{summary(), "# Plans"}}}),
       R"({"kind":"record","record":{"summary":)" + s + R"(,"markdown":"# Plans"}})"},
      {write(NoteResponse{response::Applied{"req-1", summary()}}),
       R"({"kind":"applied","request_id":"req-1","summary":)" + s + "}"},
      {write(NoteResponse{response::Conflict{{summary(), ""}}}),
       R"({"kind":"conflict","current":{"summary":)" + s + R"(,"markdown":""}})"},
      {write(NoteResponse{response::Targets{{{"plans", summary()}, {"nowhere", std::nullopt}}}}),
       R"({"kind":"targets","items":[{"target":"plans","note":)" + s + R"(},{"target":"nowhere","note":null}]})"},
      {write(NoteResponse{response::Error{NoteError::OutcomeUnknown}}), R"({"kind":"error","error":"outcome_unknown"})"},
      {write(NoteTarget{"x", std::nullopt}), R"({"target":"x","note":null})"},
      {write(NoteChanges{"p", {{"a", "r1"}, {"b", std::nullopt}}, true, {"plans"}}),
       R"({"profile":"p","notes":[{"id":"a","revision":"r1"},{"id":"b","revision":null}],"reset":true,)"
       R"("links":["plans"]})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(NoteRecords, ReadingSkipsUnknownKeysAndTakesMissingOptionalsAsNone) {
  // The unknown keys sit at two levels, "x" beside the tag and "y" beside the response, so
  // skipping has to work inside the variant as well as around it. The missing "profile" reads as
  // none, although the writer would put null there.
  EXPECT_EQ(read<NoteReply>(R"({"response":{"kind":"done","x":1},"y":[]})", nomvel::json::persisted),
            (NoteReply{std::nullopt, response::Done{}}));
  // The tag comes after "items" here, so the reader may not depend on "kind" being the first key.
  EXPECT_EQ(read<NoteResponse>(R"({"items":[],"kind":"page"})", nomvel::json::persisted),
            (NoteResponse{response::Page{}}));
  EXPECT_EQ(read<NoteTarget>(R"({"target":"x"})", nomvel::json::persisted), (NoteTarget{"x", std::nullopt}));
  // An explicit null gives the same result as a missing key: no revision.
  EXPECT_EQ(read<ChangedNote>(R"({"id":"a","revision":null,"old":"r0"})", nomvel::json::persisted),
            (ChangedNote{"a", std::nullopt}));
  EXPECT_EQ(read<NoteSummary>(std::string(kSummaryJson), nomvel::json::persisted), summary());
  // Leniency ends at unknown keys and missing optionals. A tag in the wrong case, a bare string in
  // place of the tagged object, and a missing required key are all refused, also when the fault
  // lies inside the nested response.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"response":{"kind":"Done"}})",
       "unknown variant `Done`, expected one of `done`, `page`, `record`, `applied`, `conflict`, `targets`, `error`"},
      {R"({"response":"done"})", R"(invalid type: string "done", expected internally tagged enum NoteResponse)"},
      {R"({"profile":"p"})", "missing field `response`"},
      {R"({"response":{"kind":"record"}})", "missing field `record`"},
      {R"({"response":{"kind":"error","error":"NotFound"}})",
       "unknown variant `NotFound`, expected one of `invalid`, `not_found`, `capacity`, `too_large`, `read_only`, "
       "`unavailable`, `outcome_unknown`"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<NoteReply>(text, nomvel::json::persisted)), message) << text;
  }
  // Times are decimal texts, never numbers.
  std::string numeric(kSummaryJson);
  // Strips the quotes from created_at only: 13 digits and two quotes make the 15 characters
  // replaced. The search text includes its quotes and matches no other value, since modified_at
  // holds a different number.
  numeric.replace(numeric.find(R"("1712345678901")"), 15, "1712345678901");
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<NoteSummary>(numeric, nomvel::json::persisted)),
            "invalid type: integer `1712345678901`, expected a string");
}

TEST(NoteRecords, NoteErrorIsOneOfSevenStrings) {
  const std::pair<NoteError, std::string_view> values[] = {
      {NoteError::Invalid, "invalid"},         {NoteError::NotFound, "not_found"},
      {NoteError::Capacity, "capacity"},       {NoteError::TooLarge, "too_large"},
      {NoteError::ReadOnly, "read_only"},      {NoteError::Unavailable, "unavailable"},
      {NoteError::OutcomeUnknown, "outcome_unknown"},
  };
  // Goes both ways for each value, so a name that is written but not accepted on reading, or the
  // reverse, fails here.
  for (const auto& [value, name] : values) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    EXPECT_EQ(write(value), quoted);
    EXPECT_EQ(read<NoteError>(quoted, nomvel::json::persisted), value);
  }
  // Names must match exactly: capitals, camel case, a hyphen for the underscore and an empty
  // string are each refused with the list of accepted names. A bare number fails with a different,
  // shorter message, because it is not a string at all.
  const std::pair<const char*, const char*> refused[] = {
      {R"("Invalid")",
       "unknown variant `Invalid`, expected one of `invalid`, `not_found`, `capacity`, `too_large`, `read_only`, "
       "`unavailable`, `outcome_unknown`"},
      {R"("notFound")",
       "unknown variant `notFound`, expected one of `invalid`, `not_found`, `capacity`, `too_large`, `read_only`, "
       "`unavailable`, `outcome_unknown`"},
      {R"("outcome-unknown")",
       "unknown variant `outcome-unknown`, expected one of `invalid`, `not_found`, `capacity`, `too_large`, "
       "`read_only`, `unavailable`, `outcome_unknown`"},
      {R"("")",
       "unknown variant ``, expected one of `invalid`, `not_found`, `capacity`, `too_large`, `read_only`, "
       "`unavailable`, `outcome_unknown`"},
      {"0", "expected value"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<NoteError>(text, nomvel::json::persisted)), message) << text;
  }
}

// Adding two root types is enough to register the types they refer to. NoteError, for example, is
// never added here and arrives through the error variant of NoteResponse, which NoteReply holds.
// The expected paths are in sorted order, not in the order of adding, and no reference may be left
// without an entry.
TEST(NoteRecords, RegistryEntries) {
  json::Registry r;
  r.add<NoteReply>();
  r.add<NoteChanges>();
  const std::vector<std::string> paths = [&] {
    std::vector<std::string> out;
    for (const auto* e : r.entries()) out.push_back(e->path());
    return out;
  }();
  EXPECT_EQ(paths, (std::vector<std::string>{"generic::List", "nomvel_core::notes::ChangedNote",
                                             "nomvel_core::notes::NoteChanges", "nomvel_core::notes::NoteError",
                                             "nomvel_core::notes::NoteRecord", "nomvel_core::notes::NoteReply",
                                             "nomvel_core::notes::NoteResponse", "nomvel_core::notes::NoteSummary",
                                             "nomvel_core::notes::NoteTarget"}));
  EXPECT_TRUE(r.dangling_references().empty());

  const auto* summary_entry = r.find("nomvel_core::notes::NoteSummary");
  // Stops the test on a null result, since the lines below dereference the pointer.
  ASSERT_TRUE(summary_entry);
  std::vector<std::string> fields;
  for (const auto& f : summary_entry->fields) fields.push_back(f.name + ": " + f.type.to_string());
  EXPECT_EQ(fields, (std::vector<std::string>{"id: string", "revision: string", "title: string", "preview: string",
                                              "pinned: bool", "trashed: bool", "editable: bool", "created_at: string",
                                              "modified_at: string", "path: string"}));
  // The indexes follow the field list above: 7 is created_at and 8 is modified_at. The doc text
  // belongs to the first of the two times only, so the second stays empty. Doc texts keep their
  // leading space.
  EXPECT_EQ(summary_entry->fields[7].doc, " Milliseconds since the Unix epoch, as decimal strings.");
  EXPECT_EQ(summary_entry->fields[8].doc, "");

  const auto* response_entry = r.find("nomvel_core::notes::NoteResponse");
  ASSERT_TRUE(response_entry);
  std::vector<std::string> variants;
  for (const auto& v : response_entry->variants) variants.push_back(v.name);
  EXPECT_EQ(variants, (std::vector<std::string>{"Done", "Page", "Record", "Applied", "Conflict", "Targets", "Error"}));
  // Index 4 is Conflict in the list above; a variant inserted before it would move this check to
  // another one. The registry names variants in capitals, while the JSON tag is lower case.
  EXPECT_EQ(response_entry->variants[4].doc, " The file changed since `base_revision`; nothing was written.");
  EXPECT_EQ(r.find("nomvel_core::notes::NoteTarget")->doc, " What a `[[target]]` in a note currently points at.");
  EXPECT_EQ(r.find("nomvel_core::notes::ChangedNote")->doc,
            " A note that changed, and the revision it now has on disk, or `None` when\n it no longer exists.");
}

TEST(NoteCallJson, RegistryEntryCarriesTheDocTexts) {
  json::Registry r;
  r.add<NoteCall>();
  const auto* entry = r.find("nomvel_core::notes::NoteCall");
  ASSERT_TRUE(entry);
  std::vector<std::string> variants;
  for (const auto& v : entry->variants) variants.push_back(v.name);
  EXPECT_EQ(variants, (std::vector<std::string>{"List", "Get", "Create", "Write", "SetPinned", "Trash", "Restore",
                                                "Delete", "Resolve", "Backlinks", "Reveal"}));
  // Index 3 is Write. Further down, 7 is Delete and 10 is Reveal, so these numbers must move with
  // the order of the list above.
  const auto& write_variant = entry->variants[3];
  EXPECT_EQ(write_variant.doc,
            " Replaces the file only if it still holds `base_revision`. Replaying the\n same write after an unknown "
            "outcome succeeds without a second change.");
  // Calling back() on an empty vector is undefined, so the test has to stop here if there are no
  // fields.
  ASSERT_FALSE(write_variant.fields.empty());
  EXPECT_EQ(write_variant.fields.back().name, "settle");
  EXPECT_EQ(write_variant.fields.back().doc,
            " The person has stopped retitling the note, or left it. Only then\n does a file named after its title "
            "take the new one, so typing a\n heading does not rename the file on every pause.");
  EXPECT_EQ(entry->variants[7].doc, " Permanent. Only a note already in the trash can be deleted.");
  EXPECT_EQ(entry->variants[10].doc,
            " Shows the note, or the folder when `id` is absent, in the system file manager.");
  // NoteQuery was not added directly; it comes in with NoteCall, whose list variant carries a
  // query.
  EXPECT_NE(r.find("nomvel_core::notes::NoteQuery"), nullptr);
}

}  // namespace
}  // namespace nomvel::core::notes
