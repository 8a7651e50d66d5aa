/*
 * Pins the JSON text of evidence previews, evidence links, source entries and measurement bases,
 * and what the type registry records about them. Accepted texts go through expect_rows, which
 * pairs an input with the text written back, and refused ones through expect_refused, which pairs
 * an input with its error message. A helper builds most preview texts from a fixed head and a
 * varying tail. The last test adds three types to a registry and looks up those types and others
 * they refer to.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
#include "nomvel/json/registry.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace work_evidence_json_test {

using namespace test_ids;

// A preview with every required key; "@TAIL" stands where the optional keys go.
std::string preview(std::string_view tail, std::string_view bytes = R"("12345")") {
  // The `$EXTRACTION` mark is no literal id: expand() puts the id in its place, and the read into
  // a struct below finds kExtraction there. The text stops right after the `source_bytes` colon so
  // that its value can vary.
  std::string out = R"({"version":1,"link":{"extraction_id":"$EXTRACTION","source_id":3},"origin":"https://a.example",)"
                    R"("role":"page","text":"Seen","truncated":false,"source_bytes":)";
  // Goes in as raw JSON, quotes included: the default gives "source_bytes":"12345", while passing
  // 12345 without quotes gives a number, which the reader refuses.
  out += bytes;
  // A tail that isn't empty must bring its own leading comma; with an empty one the object closes
  // straight after the byte count.
  out += tail;
  out += '}';
  return out;
}

TEST(EvidencePreviewJson, RowsWrittenBack) {
  const std::string file = R"(,"source":{"kind":"file","path":"/p/a.txt","name":"a.txt","file_kind":"text"})";
  const std::string search = R"(,"source":{"kind":"provider_search","provider":"native","model":"m","url":)"
                             R"("https://r.example/1","title":"R","response_id":"resp","search_call_id":"call"})";
  // Ended by a signal, with no exit code: the null `exit` stays in the written text, unlike a null
  // `link_destination`, which is dropped.
  const std::string command = R"(,"source":{"kind":"command","cwd":"/p","command":"make test","outcome":)"
                              R"({"exit":null,"signal":9,"elapsed_ms":1200,"bytes":4096,"digest":"ab"}})";
  const std::string native = R"(,"source":{"kind":"native_extraction"})";
  // A nullptr means the text must come back as it went in. The rows that expect another text take
  // c_str() of a temporary string, which lives until the end of this whole call statement, so the
  // pointers may be used during the call and not kept after it.
  expect_rows<WorkEvidencePreviewV1>({
      {preview(native), nullptr},
      {preview(file), nullptr},
      {preview(command), nullptr},
      {preview(search), nullptr},
      {preview(R"(,"link_destination":"https://b.example/x?y=1")" + native), nullptr},
      // Read without a source, written with the one it took; null destination reads as none.
      {preview(""), preview(native).c_str()},
      {preview(R"(,"link_destination":null)"), preview(native).c_str()},
      // The largest byte count survives as text.
      {preview(native, R"("18446744073709551615")"), nullptr},
  });

  auto read = json::read<WorkEvidencePreviewV1>(expand(preview(file)), json::work_conventions);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->source_bytes, 12345u);
  EXPECT_EQ(read->link.source_id, 3u);
  EXPECT_EQ(read->link.extraction_id.to_string(), kExtraction);
  EXPECT_EQ(read->source, WorkEvidenceSourceV1(WorkFileSource{"/p/a.txt", "a.txt", WorkFileKindV1::Text}));
}

TEST(EvidencePreviewJson, Refusals) {
  const std::string native = R"(,"source":{"kind":"native_extraction"})";
  // The byte count must be decimal text within 64 bits: 18446744073709551615 is read in the test
  // above, and one more is refused with the same message as -1 and 1.5. The tags are matched by
  // exact spelling, so `NativeExtraction` and `Text` fail where `native_extraction` and `text`
  // pass. In the duplicate row the helper has already written `source_bytes` and the tail repeats
  // it.
  expect_refused<WorkEvidencePreviewV1>({
      {preview(native, "12345"), "invalid type: integer `12345`, expected a string"},
      {preview(native, R"("-1")"), R"(invalid value: string "-1", expected a decimal integer text)"},
      {preview(native, R"("1.5")"), R"(invalid value: string "1.5", expected a decimal integer text)"},
      {preview(native, R"("18446744073709551616")"),
       R"(invalid value: string "18446744073709551616", expected a decimal integer text)"},
      {preview(R"(,"source":{"kind":"NativeExtraction"})"),
       "unknown variant `NativeExtraction`, expected one of `native_extraction`, `file`, `command`, `provider_search`"},
      {preview(R"(,"source":{"kind":"page"})"),
       "unknown variant `page`, expected one of `native_extraction`, `file`, `command`, `provider_search`"},
      {preview(R"(,"source":{"path":"/p"})"), "missing field `kind`"},
      {preview(R"(,"source":{"kind":"file","path":"/p/a","name":"a"})"), "missing field `file_kind`"},
      {preview(R"(,"source":{"kind":"file","path":"/p/a","name":"a","file_kind":"Text"})"),
       "unknown variant `Text`, expected one of `directory`, `text`, `binary`, `search`, `written`, `moved`, "
       "`deleted`"},
      {preview(R"(,"source":{"kind":"file","path":"/p/a","name":"a","file_kind":"text","bytes":1})"),
       "unknown field `bytes`, expected one of `path`, `name`, `file_kind`"},
      {preview(R"(,"source":{"kind":"command","cwd":"/p","command":"ls"})"), "missing field `outcome`"},
      // The outcome is nested under its key, never flattened beside the command line.
      {preview(R"(,"source":{"kind":"command","cwd":"/p","command":"ls","exit":0,"signal":null,"elapsed_ms":1,)"
               R"("bytes":0,"digest":""})"),
       "unknown field `exit`, expected one of `cwd`, `command`, `outcome`"},
      {preview(R"(,"source":{"kind":"provider_search","provider":"OpenAi","model":"m","url":"u","title":"t",)"
               R"("response_id":"r","search_call_id":"s"})"),
       "unknown variant `OpenAi`, expected one of `open_ai`, `native`, `browser`"},
      {preview(R"(,"note":"x")"),
       "unknown field `note`, expected one of `version`, `link`, `origin`, `role`, `text`, `truncated`, "
       "`source_bytes`, `link_destination`, `source`"},
      {preview(R"(,"source_bytes":"1")"), "duplicate field `source_bytes`"},
      {R"({"version":1,"link":{"extraction_id":"$EXTRACTION","source_id":3},"role":"page","text":"",)"
       R"("truncated":false,"source_bytes":"0"})",
       "missing field `origin`"},
  });
}

// The link a preview and an artifact's evidence list hold: two keys, a 16-bit source number.
TEST(EvidenceLinkJson, TwoKeysAndASixteenBitNumber) {
  // 0 and 65535 are the two ends of an unsigned 16-bit number; the refusals below step one past
  // each, to -1 and 65536.
  expect_rows<WorkEvidenceLink>({
      {R"({"extraction_id":"$EXTRACTION","source_id":0})", nullptr},
      {R"({"extraction_id":"$EXTRACTION","source_id":65535})", nullptr},
  });
  expect_refused<WorkEvidenceLink>({
      {R"({"extraction_id":"$EXTRACTION","source_id":1,"url":"https://a.example/"})",
       "unknown field `url`, expected `extraction_id` or `source_id`"},
      {R"({"extraction_id":"$EXTRACTION","source_id":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"extraction_id":"$EXTRACTION","source_id":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"extraction_id":"$EXTRACTION","source_id":"1"})", R"(invalid type: string "1", expected u16)"},
      {R"({"extraction_id":"$EXTRACTION"})", "missing field `source_id`"},
  });
}

TEST(EvidenceRecordsJson, SourceEntriesAndMeasurementBases) {
  // `subject` is optional, and null counts as left out: the third row loses the key when written.
  expect_rows<WorkSourceEntry>({
      {R"({"evidence":0,"title":"Docs","role":"reference"})", nullptr},
      {R"({"evidence":65535,"title":"Docs","role":"reference","subject":2})", nullptr},
      {R"({"evidence":1,"title":"Docs","role":"reference","subject":null})",
       R"({"evidence":1,"title":"Docs","role":"reference"})"},
  });
  expect_refused<WorkSourceEntry>({
      {R"({"evidence":65536,"title":"t","role":"r"})", "invalid value: integer `65536`, expected u16"},
      {R"({"evidence":-1,"title":"t","role":"r"})", "invalid value: integer `-1`, expected u16"},
      {R"({"evidence":"0","title":"t","role":"r"})", R"(invalid type: string "0", expected u16)"},
      {R"({"evidence":0,"title":"t","role":"r","url":"https://a.example/"})",
       "unknown field `url`, expected one of `evidence`, `title`, `role`, `subject`"},
  });
  expect_rows<WorkMeasurementBasis>({
      {R"({"method":"Timed"})", nullptr},
      {R"({"method":"Timed","conditions":"cold","versions":"v2","observed_at":"May 2026"})", nullptr},
  });
  expect_refused<WorkMeasurementBasis>({
      {R"({"method":"Timed","unit":"ms"})",
       "unknown field `unit`, expected one of `method`, `conditions`, `versions`, `observed_at`"},
      {R"({"conditions":"cold"})", "missing field `method`"},
  });
}

TEST(EvidenceRegistry, EntriesUnderTheArtifactModule) {
  // Three types are added by hand. The others looked up below, such as WorkEvidenceSourceV1 and
  // WorkSearchProvider, must come in through the fields that refer to them.
  json::Registry r;
  r.add<WorkEvidencePreviewV1>();
  r.add<WorkSourceEntry>();
  r.add<WorkMeasurementBasis>();
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());

  const auto* p = r.find("nomvel_core::work::artifact::WorkEvidencePreviewV1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->doc,
            " Selected historical source content. This cannot restore a browser context,\n action reference, or "
            "execution authority. It remains untrusted source data.");
  // The size check comes first because the next line indexes the list. Fields count from 0 in the
  // order `version`, `link`, `origin`, `role`, `text`, `truncated`, `source_bytes`,
  // `link_destination`, `source`, so index 7 is `link_destination`.
  ASSERT_EQ(p->fields.size(), 9u);
  EXPECT_EQ(p->fields[7].doc, " Exact archived link destination, distinct from the source page origin.");

  const auto* s = r.find("nomvel_core::work::artifact::WorkEvidenceSourceV1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->doc, "");
  ASSERT_EQ(s->variants.size(), 4u);
  // The registry keeps the type's own variant name, while the JSON tag for the same variant is
  // `native_extraction`.
  EXPECT_EQ(s->variants[0].name, "NativeExtraction");
  EXPECT_EQ(s->variants[1].doc, " A file step inside a granted folder.");
  EXPECT_EQ(s->variants[2].name, "Command");
  EXPECT_EQ(s->variants[3].name, "ProviderSearch");
  // Paths differ by module: the file kind is under runtime, the command outcome under
  // runtime::local and the provider under search, so a type registered under another module path
  // fails here.
  for (const char* path : {"nomvel_core::work::artifact::WorkEvidenceLink",
                           "nomvel_core::work::artifact::WorkSourceEntry",
                           "nomvel_core::work::artifact::WorkMeasurementBasis",
                           "nomvel_core::work::runtime::WorkFileKindV1",
                           "nomvel_core::work::runtime::local::WorkCommandOutcomeV1",
                           "nomvel_core::work::search::WorkSearchProvider"})
    EXPECT_TRUE(r.find(path)) << path;
}

}  // namespace
}  // namespace nomvel::core::work
