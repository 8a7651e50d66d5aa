// The reading rules of the records that canvas objects are built from: what each reads, what it writes back, and
// what it refuses, with the refusals that name a key checked word for word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/json/registry.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace work_canvas_records_json_test {

using namespace test_ids;

TEST(ListAndPlanJson, ItemsAndSteps) {
  // Nulls and false flags are dropped when written back, while a zero is kept: record_source 0 is
  // a real index, not an absent one. 65535 is the largest source that fits in 16 bits.
  expect_rows<WorkListItemV1>({
      {R"({"title":"Call Ann"})", nullptr},
      {R"({"title":"a","done":false,"media_attempted":false,"from":null,"source":null})", R"({"title":"a"})"},
      {R"({"title":"a","source":65535,"record_source":0})", nullptr},
  });
  // Reading is strict about keys, repeats and spelling. High is the one priority there is, so an
  // item without it leaves the key out, and "normal" is refused like an unknown word. Numbers fail
  // in two ways: 65536 and -1 are integers out of range, reported as an invalid value, while 1.5
  // is the wrong type altogether.
  expect_refused<WorkListItemV1>({
      {R"({"title":"a","note":"b"})",
       "unknown field `note`, expected one of `title`, `detail`, `due`, `priority`, `done`, `from`, `source`, "
       "`record_source`, `record_media`, `media_attempted`"},
      {R"({"title":"a","title":"b"})", "duplicate field `title`"},
      {R"({"detail":"b"})", "missing field `title`"},
      {R"({"title":"a","priority":"low"})", "unknown variant `low`, expected `high`"},
      {R"({"title":"a","priority":"normal"})", "unknown variant `normal`, expected `high`"},
      {R"({"title":"a","priority":"High"})", "unknown variant `High`, expected `high`"},
      {R"({"title":"a","source":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"title":"a","source":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"title":"a","record_source":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"title":"a","from":{"site":"x"}})",
       "unknown field `site`, expected one of `host`, `app`, `who`, `when`, `quote`, `url`"},
  });
  // An empty object is a readable origin, so none of its six keys is required.
  expect_rows<WorkListFromV1>({{"{}", nullptr}, {R"({"who":"Ann","url":"https://m.example/1"})", nullptr}});

  // The first step has no date and the second has no pick, so both are optional, and their absence
  // is not filled in when written.
  expect_rows<WorkPlanStepV1>({
      {R"({"title":"Fly","kind":"travel","pick":{"artifact":"$ARTIFACT","index":2}})", nullptr},
      {R"({"when":"Day 2","date":"2026-05-13","title":"Walk","kind":"note"})", nullptr},
  });
  // A pick may be left out, but once given it needs its index. The refusal names the inner key
  // alone, without saying that it sits inside pick.
  expect_refused<WorkPlanStepV1>({
      {R"({"title":"Fly"})", "missing field `kind`"},
      {R"({"kind":"travel"})", "missing field `title`"},
      {R"({"title":"Fly","kind":"Travel"})",
       "unknown variant `Travel`, expected one of `travel`, `stay`, `event`, `task`, `milestone`, `note`"},
      {R"({"title":"Fly","kind":"travel","pick":{"artifact":"$ARTIFACT"}})", "missing field `index`"},
      {R"({"title":"Fly","kind":"travel","pick":{"artifact":"$ARTIFACT","index":65536}})",
       "invalid value: integer `65536`, expected u16"},
  });
  // An enumeration is read from a bare JSON string, so the quotes are part of the text passed in.
  EXPECT_EQ(refusal<WorkListStyleV1>(R"("Todo")"),
            "unknown variant `Todo`, expected one of `todo`, `messages`, `reading`, `requirements`, `questions`");
}

// The labelled pairs of plans, plots and subjects, and the facts of picks.
TEST(PickAndFactJson, PairsAndFacts) {
  // Empty strings are accepted and written back. Reading asks that both keys are present, not that
  // they say something.
  expect_rows<WorkLabelledV1>({{R"({"label":"","value":""})", nullptr}});
  expect_refused<WorkLabelledV1>({
      {R"({"label":"a","value":"b","kind":"text"})", "unknown field `kind`, expected `label` or `value`"},
      {R"({"label":"a"})", "missing field `value`"},
  });
  // The value is the text "yes" and the kind is the variant `yes`; the two are separate, and a
  // matching value does not stand in for a missing kind.
  expect_rows<WorkPickFactV1>({{R"({"label":"Wifi","value":"yes","kind":"yes"})", nullptr}});
  // The kind of a fact is its own list. "yes_no" and "unknown" are refused instead of being folded
  // into `text` or `partial`.
  expect_refused<WorkPickFactV1>({
      {R"({"label":"Wifi","value":"yes"})", "missing field `kind`"},
      {R"({"label":"Wifi","value":"yes","kind":"Yes"})",
       "unknown variant `Yes`, expected one of `text`, `yes`, `no`, `partial`, `rating`"},
      {R"({"label":"Wifi","value":"yes","kind":"yes_no"})",
       "unknown variant `yes_no`, expected one of `text`, `yes`, `no`, `partial`, `rating`"},
      {R"({"label":"Wifi","value":"yes","kind":"unknown"})",
       "unknown variant `unknown`, expected one of `text`, `yes`, `no`, `partial`, `rating`"},
  });
  // The message lists the facets in declared order, so adding, renaming or moving one changes this
  // text. The registry table further down counts the same fifteen.
  EXPECT_EQ(refusal<WorkPickFacetV1>(R"("Flight")"),
            "unknown variant `Flight`, expected one of `stay`, `flight`, `product`, `place`, `restaurant`, `job`, "
            "`course`, `video`, `repo`, `service`, `company`, `person`, `event`, `article`, `other`");
}

TEST(SheetAndPlotJson, ColumnsRowsAndPoints) {
  // Empty cells are kept in place, so the two cells still line up with two columns. A row read by
  // itself knows nothing of its sheet, and so cannot compare its cells with the number of columns.
  expect_rows<WorkSheetRowV1>({{R"({"cells":["",""],"source":3})", nullptr}});
  expect_refused<WorkSheetRowV1>({
      {R"({"cells":[],"label":"x"})", "unknown field `label`, expected one of `cells`, `entity`, `source`"},
      {R"({"source":1})", "missing field `cells`"},
      {R"({"cells":[],"source":65536})", "invalid value: integer `65536`, expected u16"},
  });
  // Cells belong to rows, so a column that carries them is refused. The choice for best is spelled
  // `max` or `min`, and a synonym such as "highest" is not understood.
  expect_refused<WorkSheetColumnV1>({
      {R"({"label":"A","kind":"text","cells":[]})",
       "unknown field `cells`, expected one of `label`, `kind`, `unit`, `currency`, `best`"},
      {R"({"kind":"text"})", "missing field `label`"},
      {R"({"label":"A"})", "missing field `kind`"},
      {R"({"label":"A","kind":"text","best":"highest"})", "unknown variant `highest`, expected `max` or `min`"},
  });
  // With its one flag false the entity has nothing left to write, and becomes an empty object.
  expect_rows<WorkSheetEntityV1>({{R"({"media_attempted":false})", "{}"}});

  // The point "a" has no y and is written back without one, not as null or zero, which keeps a gap
  // apart from a measured 0. An empty list of points is written out, since the key is required on
  // reading.
  expect_rows<WorkPlotSeriesV1>({{R"({"name":"S","points":[{"x":"a"},{"x":"b","y":"250"}]})", nullptr},
                                 {R"({"name":"S","points":[]})", nullptr}});
  // Plotted values are strings, so the bare number 2 is refused even though "2" would be a string
  // and read. The missing x is found inside a point and reported by the key alone.
  expect_refused<WorkPlotSeriesV1>({
      {R"({"name":"S","points":[],"style":"bar"})", "unknown field `style`, expected `name` or `points`"},
      {R"({"points":[]})", "missing field `name`"},
      {R"({"name":"S"})", "missing field `points`"},
      {R"({"name":"S","points":[{"y":"1"}]})", "missing field `x`"},
      {R"({"name":"S","points":[{"x":"a","y2":2}]})", "invalid type: integer `2`, expected a string"},
  });
  // The axis is an object with its kind inside, unlike the bare enumerations above, so the unknown
  // word is met one level down.
  EXPECT_EQ(refusal<WorkPlotXV1>(R"({"kind":"log"})"),
            "unknown variant `log`, expected one of `category`, `time`, `linear`");
  EXPECT_EQ(refusal<WorkPlotYV1>(R"({"format":"currency"})"),
            "unknown variant `currency`, expected one of `number`, `money`, `duration`, `percent`, `bytes`");
}

TEST(ProjectJson, CountsAndRefusals) {
  // A count of zero is written, because changed is required and leaving it out would make the text
  // unreadable. 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit count.
  expect_rows<WorkProjectGitV1>({
      {R"({"changed":0})", nullptr},
      {R"({"changed":4294967295,"ahead":4294967295})", nullptr},
  });
  // A branch without changed is refused, though changed without a branch reads. For behind,
  // 4294967296 is one past the range and must not wrap round to 0.
  expect_refused<WorkProjectGitV1>({
      {R"({"branch":"main"})", "missing field `changed`"},
      {R"({"changed":0,"dirty":true})",
       "unknown field `dirty`, expected one of `branch`, `changed`, `ahead`, `behind`"},
      {R"({"changed":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"changed":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"changed":0,"behind":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  });
  // Folder and file are matched exactly, in lower case. The negative count shows that more is
  // unsigned, as the counts of the git record are.
  expect_refused<WorkProjectEntryV1>({
      {R"({"path":"src"})", "missing field `kind`"},
      {R"({"path":"src","kind":"dir"})", "unknown variant `dir`, expected `folder` or `file`"},
      {R"({"path":"src","kind":"Folder"})", "unknown variant `Folder`, expected `folder` or `file`"},
      {R"({"path":"src","kind":"folder","more":-1})", "invalid value: integer `-1`, expected u32"},
  });
  // The name is enough for a stack entry; version, role, host and manifest may be missing.
  expect_rows<WorkProjectStackV1>({{R"({"name":"Rust"})", nullptr}});
  expect_refused<WorkProjectStackV1>({
      {R"({"name":"Rust","url":"https://rust.example"})",
       "unknown field `url`, expected one of `name`, `version`, `role`, `host`, `manifest`"},
  });
  // A script with a name and no command is refused.
  expect_refused<WorkProjectScriptV1>({{R"({"name":"test"})", "missing field `command`"}});
}

TEST(SubjectAndDiffJson, StatesHunksAndLines) {
  // The label is free text while the tone comes from a fixed list. "Open" is fine as a label, but
  // `open` is no tone: a subject in that state would carry `active`.
  expect_refused<WorkSubjectStateV1>({
      {R"({"label":"Open"})", "missing field `tone`"},
      {R"({"label":"Open","tone":"open"})",
       "unknown variant `open`, expected one of `active`, `done`, `waiting`, `blocked`, `closed`"},
      {R"({"label":"Open","tone":"Active"})",
       "unknown variant `Active`, expected one of `active`, `done`, `waiting`, `blocked`, `closed`"},
  });
  // Both ends of the 32-bit range are read, 0 included, and a hunk without lines keeps its empty
  // list when written. Nothing here relates the start numbers to the lines.
  expect_rows<WorkDiffHunkV1>({
      {R"({"old_start":0,"new_start":4294967295,"lines":[]})", nullptr},
  });
  // The last row is well formed as a hunk and fails inside its first line, so strictness about
  // unknown keys reaches nested records. The choices named there are those of the line, not of the
  // hunk.
  expect_refused<WorkDiffHunkV1>({
      {R"({"old_start":1,"new_start":1})", "missing field `lines`"},
      {R"({"old_start":1,"new_start":1,"lines":[],"count":0})",
       "unknown field `count`, expected one of `old_start`, `new_start`, `lines`"},
      {R"({"old_start":-1,"new_start":1,"lines":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"old_start":1.5,"new_start":1,"lines":[]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"old_start":1,"new_start":1,"lines":[{"op":"add","text":"x","number":3}]})",
       "unknown field `number`, expected `op` or `text`"},
  });
}

TEST(DiagramAndCriteriaJson, NodesEdgesAndKinds) {
  // The three optional keys may arrive as null, and are then left out on writing, so null and
  // absent come to the same thing.
  expect_rows<WorkDiagramNode>({
      {R"({"id":"db","name":"DB","kind":"store","vendor":null,"note":null,"layer":null})",
       R"({"id":"db","name":"DB","kind":"store"})"},
  });
  // A node has no url key. The first row fails on the capital letter alone, as `client` is in the
  // list it prints.
  expect_refused<WorkDiagramNode>({
      {R"({"id":"db","name":"DB","kind":"Client"})",
       "unknown variant `Client`, expected one of `client`, `edge`, `gateway`, `service`, `worker`, `model`, `store`, "
       "`queue`, `cache`, `storage`, `external`, `other`"},
      {R"({"id":"db","name":"DB","kind":"store","url":"https://x.example"})",
       "unknown field `url`, expected one of `id`, `name`, `kind`, `vendor`, `note`, `layer`"},
  });
  // An edge treats its label the same way as a node treats its optional keys.
  expect_rows<WorkDiagramEdge>({{R"({"from":"a","to":"b","label":null})", R"({"from":"a","to":"b"})"}});
  expect_refused<WorkDiagramLayer>(
      {{R"({"id":"l","name":"L","color":"red"})", "unknown field `color`, expected `id` or `name`"}});
  // completed has no default: an item that leaves it out is refused, not taken as unfinished. A
  // list item's done flag differs, since it may be omitted.
  expect_refused<WorkChecklistItem>({{R"({"text":"Pack"})", "missing field `completed`"}});
  expect_refused<WorkComparisonAlternative>(
      {{R"({"name":"A","values":[],"score":1})", "unknown field `score`, expected `name` or `values`"}});

  // The key `kind` appears at two levels. The outer one holds an object, and the inner one names
  // the variant and sits beside that variant's own keys. 255 is the largest scale an eight-bit
  // number holds, and presence needs no further keys.
  expect_rows<WorkCriterion>({
      {R"({"name":"Score","kind":{"kind":"rating","rubric":"r","scale_max":255}})", nullptr},
      {R"({"name":"Free","kind":{"kind":"presence"}})", nullptr},
  });
  // Where a key sits decides which record refuses it: unit beside the outer kind is unknown to the
  // criterion, while scale within a measurement is unknown to that variant. A bare "text" is
  // refused even though that variant is also reached by its name, because the tag must be inside
  // an object. A quoted "5" is not converted to a number.
  expect_refused<WorkCriterion>({
      {R"({"name":"Speed","unit":"ms","kind":{"kind":"text"}})", "unknown field `unit`, expected `name` or `kind`"},
      {R"({"name":"Speed","kind":{"kind":"measurement","unit":"ms"}})", "missing field `basis`"},
      {R"({"name":"Speed","kind":{"kind":"measurement","unit":"ms","basis":"b","scale":1}})",
       "unknown field `scale`, expected `unit` or `basis`"},
      {R"({"name":"Score","kind":{"kind":"rating","rubric":"r","scale_max":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"name":"Score","kind":{"kind":"rating","rubric":"r","scale_max":-1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"name":"Score","kind":{"kind":"rating","rubric":"r","scale_max":"5"}})",
       R"(invalid type: string "5", expected u8)"},
      {R"({"name":"Note","kind":{"kind":"Text"}})",
       "unknown variant `Text`, expected one of `text`, `measurement`, `rating`, `presence`"},
      {R"({"name":"Note","kind":"text"})",
       R"(invalid type: string "text", expected internally tagged enum WorkCriterionKind)"},
  });
}

TEST(RecordMediaJson, TwelveKeysRequiredAndLaterKeysIgnored) {
  // One complete reference, from which the other texts in this test are derived. origin comes
  // last, with no comma after it, and no value contains a comma; the cuts below rely on both.
  const std::string full =
      R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
      R"("extraction":"$EXTRACTION","record":65535,"source":"s","digest":"d","width":65535,"height":1,)"
      R"("origin":"public_fetch"})";
  // Removing the final character takes off the closing brace, so another key can be appended. The
  // unknown scale is skipped on reading and lost on writing, which gives back the original twelve
  // keys.
  expect_rows<WorkRecordMediaRefV1>({
      {full, nullptr},
      {full.substr(0, full.size() - 1) + R"(,"scale":2})", full.c_str()},
  });
  // The same text as above, now read under json::persisted, where an unknown key is refused. How
  // strict this record is therefore depends on the conventions passed in, not on the record alone.
  expect_refused<WorkRecordMediaRefV1>(
      {{full.substr(0, full.size() - 1) + R"(,"scale":2})",
        "unknown field `scale`, expected one of `profile`, `work`, `execution`, `attempt`, `step`, `extraction`, "
        "`record`, `source`, `digest`, `width`, `height`, `origin`"}},
      json::persisted);
  // Edits a copy, leaving full intact for the next row. The patterns carry their key, since record
  // and width hold the same 65535 and a search for the number alone would hit both.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = full;
    replace_all(text, from, to);
    return text;
  };
  expect_refused<WorkRecordMediaRefV1>({
      {with(R"(,"origin":"public_fetch")", ""), "missing field `origin`"},
      {with(R"("record":65535)", R"("record":65536)"), "invalid value: integer `65536`, expected u16"},
      {with(R"("width":65535)", R"("width":65536)"), "invalid value: integer `65536`, expected u16"},
      {with(R"("height":1)", R"("height":65536)"), "invalid value: integer `65536`, expected u16"},
      {with(R"("origin":"public_fetch")", R"("origin":"PublicFetch")"),
       "unknown variant `PublicFetch`, expected one of `public_fetch`, `native_fetch`, `native_crop`"},
  });
  // Every key is required: each one left out makes the reference unreadable.
  for (const char* key : {"profile", "work", "execution", "attempt", "step", "extraction", "record", "source",
                          "digest", "width", "height"}) {
    // The cut is made in the expanded text, so positions found in it are valid for it. origin is
    // missing from the keys above because this cut needs a comma after the value; a row of the
    // previous table leaves it out instead.
    const std::string text = expand(full);
    // Searching for the quoted key with its colon keeps a value from being mistaken for a key.
    const auto at = text.find(std::string("\"") + key + "\":");
    // The first comma after the key ends its pair. For height the piece removed is "height":1,
    // with its comma, which leaves width directly before origin and the object still well formed.
    const auto end = text.find(',', at);
    EXPECT_EQ(refusal<WorkRecordMediaRefV1>(text.substr(0, at) + text.substr(end + 1)),
              std::string("missing field `") + key + "`");
  }
}

TEST(ObjectBasisJson, RevisionAlwaysCarried) {
  // The revision is carried as a string, not a number. An extra key beside it is ignored and does
  // not come back on writing.
  expect_rows<resources::WorkObjectBasis>({
      {R"({"kind":"user_revision","revision":"7"})", nullptr},
      {R"({"kind":"user_revision","revision":"7","by":"x"})", R"({"kind":"user_revision","revision":"7"})"},
  });
}

TEST(SiteAccessJson, ThreeLowerCaseAnswers) {
  const std::pair<WorkSiteAccessV1, const char*> rows[] = {
      {WorkSiteAccessV1::Always, R"("always")"},
      {WorkSiteAccessV1::Ask, R"("ask")"},
      {WorkSiteAccessV1::Never, R"("never")"},
  };
  // Checked in both directions, so a spelling changed in the writer alone or in the reader alone
  // is caught.
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(json::write(value), text);
    EXPECT_EQ(json::read<WorkSiteAccessV1>(text, json::work_conventions), value) << text;
  }
  // Case matters here too: "Always" and "ASK" are refused with the same message as a word that
  // means nothing.
  for (const char* text : {"Always", "ASK", "sometimes"})
    EXPECT_EQ(refusal<WorkSiteAccessV1>("\"" + std::string(text) + "\""),
              "unknown variant `" + std::string(text) + "`, expected one of `always`, `ask`, `never`");
  // An answer cannot be given by its number, so stored text does not depend on the order of the
  // enumerators.
  EXPECT_EQ(refusal<WorkSiteAccessV1>("0"), "invalid type: integer `0`, expected a string");
}

// Enumerations that no other table walks value by value.
TEST(ReportEnumerationsJson, ValuesInOrder) {
  // The first argument serves for its type alone. The names are matched with the values 0, 1, 2
  // and so on, so they must be listed in the order of the enumerators, and those must be numbered
  // from zero without gaps. For diagram nodes `client` is 0 and `other` is 11; swapping two
  // enumerators fails both the write and the read.
  const auto texts = [](auto first, std::initializer_list<const char*> names) {
    using E = decltype(first);
    int i = 0;
    for (const char* name : names) {
      // A JSON string includes its quotes, for writing as well as for reading.
      const std::string quoted = std::string("\"") + name + "\"";
      EXPECT_EQ(json::write(static_cast<E>(i)), quoted);
      EXPECT_EQ(json::read<E>(quoted, json::work_conventions), static_cast<E>(i)) << name;
      ++i;
    }
  };
  texts(WorkDiagramNodeKind{}, {"client", "edge", "gateway", "service", "worker", "model", "store", "queue", "cache",
                                "storage", "external", "other"});
  texts(WorkConfidence{}, {"supported", "inferred", "unverified", "contradicted"});
  texts(artifact::WorkArtifactPresentationV1{}, {"automatic", "compact", "expanded"});
  texts(WorkOutputReview{}, {"mechanical", "source_mapped_needs_review", "user_acceptance"});
}

// Each record of the canvas objects under its path, with the doc texts it is registered with.
TEST(CanvasRecordsRegistry, PathsAndDocTexts) {
  json::Registry r;
  // The artifact is the root: registering it has to bring in the records and enumerations it is
  // built from, since the table below looks them up without adding them one by one. The site
  // answer is registered separately.
  r.add<artifact::WorkArtifactV1>();
  r.add<WorkSiteAccessV1>();
  // Both lists must be empty before the entries mean much: a reference without an entry, or a
  // conflict between registrations, would leave the registry incomplete or ambiguous.
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());

  struct Expect {
    const char* path;
    std::size_t members;  // fields of a record, values or variants of an enumeration
    const char* doc;
  };
  // Paths are grouped by module, such as objects, media, sites and artifact, which need not match
  // the C++ namespace of a type. Doc texts keep the space they start with, and an empty text means
  // the type is registered without one. A new field or variant has to be counted here.
  const Expect rows[] = {
      {"nomvel_core::work::objects::WorkListItemV1", 10, ""},
      {"nomvel_core::work::objects::WorkListFromV1", 6,
       " Where an item came from: the app or site, who, when, their words."},
      {"nomvel_core::work::objects::WorkListStyleV1", 5, ""},
      {"nomvel_core::work::objects::WorkListPriorityV1", 1, ""},
      {"nomvel_core::work::objects::WorkPlanStepV1", 9, ""},
      {"nomvel_core::work::objects::WorkPlanStepKindV1", 6, ""},
      {"nomvel_core::work::objects::WorkPickFacetV1", 15, ""},
      {"nomvel_core::work::objects::WorkPickFactV1", 3, ""},
      {"nomvel_core::work::objects::WorkFactKindV1", 5, ""},
      {"nomvel_core::work::objects::WorkLabelledV1", 2, ""},
      {"nomvel_core::work::objects::WorkSheetColumnV1", 5, ""},
      {"nomvel_core::work::objects::WorkSheetColumnKindV1", 11, ""},
      {"nomvel_core::work::objects::WorkSheetBestV1", 2, ""},
      {"nomvel_core::work::objects::WorkSheetRowV1", 3, ""},
      {"nomvel_core::work::objects::WorkSheetEntityV1", 4, ""},
      {"nomvel_core::work::objects::WorkPlotSeriesV1", 2, ""},
      {"nomvel_core::work::objects::WorkPlotPointV1", 3, " Decimal strings keep values exact; a missing `y` is a gap."},
      {"nomvel_core::work::objects::WorkPlotStyleV1", 11, ""},
      {"nomvel_core::work::objects::WorkPlotAxisKindV1", 3, ""},
      {"nomvel_core::work::objects::WorkPlotFormatV1", 5, ""},
      {"nomvel_core::work::objects::WorkProjectStackV1", 5, " One technology the project uses, read from a manifest."},
      {"nomvel_core::work::objects::WorkProjectEntryV1", 3,
       " One folder or file of the project's structure, parents before children."},
      {"nomvel_core::work::objects::WorkProjectEntryKindV1", 2, ""},
      {"nomvel_core::work::objects::WorkProjectScriptV1", 3, ""},
      {"nomvel_core::work::objects::WorkProjectGitV1", 4, ""},
      {"nomvel_core::work::objects::WorkSubjectStateV1", 2,
       " Where a subject stands, in its service's word, and the tone it reads in."},
      {"nomvel_core::work::objects::WorkSubjectToneV1", 5, ""},
      {"nomvel_core::work::objects::WorkMediaKindV1", 3, ""},
      {"nomvel_core::work::objects::WorkMediaProviderV1", 3, ""},
      {"nomvel_core::work::objects::WorkDiffHunkV1", 3, ""},
      {"nomvel_core::work::objects::WorkDiffLineV1", 2, ""},
      {"nomvel_core::work::objects::WorkDraftDestinationV1", 6, ""},
      {"nomvel_core::work::media::WorkRecordMediaRefV1", 12, ""},
      {"nomvel_core::work::media::WorkRecordMediaOriginV1", 3, ""},
      {"nomvel_core::work::sites::WorkSiteAccessV1", 3,
       " A standing answer for one site. Absent means the agent asks once per run."},
      {"nomvel_core::work::artifact::WorkDiagramNode", 6, ""},
      {"nomvel_core::work::artifact::WorkDiagramNodeKind", 12, ""},
      {"nomvel_core::work::artifact::WorkDiagramEdge", 3, ""},
      {"nomvel_core::work::artifact::WorkDiagramLayer", 2, ""},
      {"nomvel_core::work::artifact::WorkCriterion", 2, ""},
      {"nomvel_core::work::artifact::WorkCriterionKind", 4, ""},
      {"nomvel_core::work::artifact::WorkChecklistItem", 2, ""},
      {"nomvel_core::work::artifact::WorkComparisonAlternative", 2, ""},
      {"nomvel_core::work::artifact::WorkChartSeries", 2, ""},
      {"nomvel_core::work::artifact::WorkChartPoint", 3, ""},
      {"nomvel_core::work::artifact::WorkCellValue", 6, ""},
  };
  for (const auto& row : rows) {
    const auto* e = r.find(row.path);
    // Ends the test at the first unknown path, since the lines after it dereference the entry. The
    // lookups further down do not test for null, and depend on this loop having found their paths
    // first.
    ASSERT_TRUE(e) << row.path;
    // Adding the two sizes lets one column serve both sorts of type. WorkListItemV1 counts its ten
    // fields, and WorkCriterionKind counts its four variants, not the keys inside them.
    EXPECT_EQ(e->fields.size() + e->variants.size(), row.members) << row.path;
    EXPECT_EQ(e->doc, row.doc) << row.path;
  }

  // Field and value doc texts, looked up by key.
  const auto field_doc = [&](const char* path, std::string_view key) -> std::string {
    // A linear search by key, so these checks do not depend on the order of the fields, in
    // contrast to the values below, which are found by position.
    for (const auto& f : r.find(path)->fields)
      if (f.name == key) return f.doc;
    // Tells a key that does not exist from one that has no doc text, which would give an empty
    // string. In a failed comparison this text shows that the key was renamed or removed.
    return "(no such key)";
  };
  // at() throws when the position is past the end, so a shortened enumeration fails the test
  // instead of reading beyond the list.
  const auto value_doc = [&](const char* path, std::size_t i) { return r.find(path)->variants.at(i).doc; };
  constexpr const char* kItem = "nomvel_core::work::objects::WorkListItemV1";
  EXPECT_EQ(field_doc(kItem, "record_source"),
            " Exact native collection-row evidence, independent of the prose citation.");
  EXPECT_EQ(field_doc(kItem, "record_media"), " Host-only immutable native image; never accepted from model tools.");
  EXPECT_EQ(field_doc(kItem, "media_attempted"),
            " The selected native row attempted media; no URL fallback is implied.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkPlanStepV1", "date"),
            " The day it falls on, `YYYY-MM-DD`, when it has one.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkPlanStepV1", "pick"),
            " A pick this step stands for, in a picks object of the same work.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkSheetRowV1", "cells"),
            " One per column, typed by it; empty reads as unknown.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkSheetEntityV1", "record_media"),
            " Exact native row image, copied only by the host from admitted records.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkProjectStackV1", "manifest"),
            " The manifest it was read from, relative to the project root.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkProjectEntryV1", "path"),
            " Relative to the root, `/`-separated, at most three names deep.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkProjectEntryV1", "more"),
            " Entries the folder holds beyond those listed under it.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkProjectScriptV1", "command"),
            " What it runs, exactly as the project defines it.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkProjectGitV1", "branch"), " Absent on a detached head.");
  EXPECT_EQ(field_doc("nomvel_core::work::objects::WorkProjectGitV1", "changed"), " Files changed, staged or untracked.");
  EXPECT_EQ(field_doc("nomvel_core::work::artifact::WorkDiagramNode", "id"),
            " ASCII identifier edges refer to; never shown.");
  EXPECT_EQ(field_doc("nomvel_core::work::artifact::WorkDiagramNode", "layer"), " A layer id of this diagram.");
  EXPECT_FALSE(field_doc("nomvel_core::work::artifact::WorkDiagramNode", "vendor").empty());

  constexpr const char* kTone = "nomvel_core::work::objects::WorkSubjectToneV1";
  // Positions follow the order in the refusal for tones above: active, done, waiting, blocked,
  // closed. Moving a tone puts its doc text at another position and fails here.
  EXPECT_EQ(value_doc(kTone, 0), " Open, in progress, unread.");
  EXPECT_EQ(value_doc(kTone, 1), " Merged, resolved, done.");
  EXPECT_EQ(value_doc(kTone, 2), " Waiting on review, on hold, draft.");
  EXPECT_EQ(value_doc(kTone, 3), " Failing, blocked, changes requested.");
  EXPECT_EQ(value_doc(kTone, 4), " Closed without being done, archived.");
  constexpr const char* kOrigin = "nomvel_core::work::media::WorkRecordMediaOriginV1";
  // Position 0 is `public_fetch`, going by the order in the refusal for origins.
  EXPECT_EQ(value_doc(kOrigin, 0), " Exact anonymous HTTPS source, retrieved under the original public-read grant.");
  // `native_fetch` is registered without a doc text, and the empty string records that.
  EXPECT_EQ(value_doc(kOrigin, 1), "");
  constexpr const char* kAccess = "nomvel_core::work::sites::WorkSiteAccessV1";
  // The three texts go with always, ask and never, in that order.
  EXPECT_EQ(value_doc(kAccess, 0), " Work in the person's session without asking.");
  EXPECT_EQ(value_doc(kAccess, 1), " Ask once per run, including on a site Nomvel treats as sensitive.");
  EXPECT_EQ(value_doc(kAccess, 2), " Never use the person's session here; pages open privately.");
}

}  // namespace
}  // namespace nomvel::core::work
