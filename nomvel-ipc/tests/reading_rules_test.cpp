// The front-end's reading rules over the call records and their name tables: each row reads one front-end text as
// one record and states the record written back, or the refusal.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/ipc/arguments.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/time.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::reading_rules_test {

using core::downloads::DownloadCall;
using core::notes::NoteCall;
using core::notes::NoteQuery;
using core::resources::ResourceCall;
using core::resources::TaskView;
using refusal_text::read_argument_back;
using time::FocusControl;

using refusal_text::expect_rows;
using refusal_text::Row;

// Which refusal the front-end sees depends on the order in which the reader meets problems, and
// that is not the order of the text. The tag is found wherever it stands, the other members are
// then taken sorted by key, and missing fields are looked for last, in the order of the record's
// declaration.
TEST(ReadingRules, MembersAreTakenInKeyOrderAndMissingFieldsInDeclarationOrder) {
  // In the first row `a` is refused although `title` holds a number, because `a` sorts first.
  // Duplicate keys are settled before reading: with `search` given as 1 and then as "s", the
  // number is not even checked for its type, and a `kind` given as forget and then clear reads as
  // clear, with `range` belonging to it. Records are written back in declaration order, whatever
  // order they came in.
  static constexpr Row rows[] = {
      // "a" sorts before the badly typed "title" and before "kind": the unknown key is met first.
      {&read_argument_back<BookmarkCall>, R"({"title":5,"kind":"add_folder","a":1})",
       "refused: unknown field `a`, expected `parent` or `title`"},
      {&read_argument_back<NoteQuery>, R"({"trashed":"no","a":1})",
       "refused: unknown field `a`, expected one of `search`, `trashed`, `after`, `limit`"},
      // Key order would name "limit" first; the declaration names "search" first.
      {&read_argument_back<NoteQuery>, "{}", "refused: missing field `search`"},
      {&read_argument_back<NoteQuery>, R"({"limit":2,"search":"s","trashed":false})",
       R"({"search":"s","trashed":false,"after":null,"limit":2})"},
      // A call's object holds each key once, with the value given last.
      {&read_argument_back<HistoryCall>, R"({"kind":"clear","range":"day","range":"week"})",
       R"({"kind":"clear","range":"week"})"},
      {&read_argument_back<HistoryCall>, R"({"kind":"clear","range":"day","kind":"clear"})",
       R"({"kind":"clear","range":"day"})"},
      {&read_argument_back<HistoryCall>, R"({"kind":"forget","range":"day","kind":"clear"})",
       R"({"kind":"clear","range":"day"})"},
      {&read_argument_back<NoteQuery>, R"({"search":1,"trashed":false,"limit":3,"search":"s"})",
       R"({"search":"s","trashed":false,"after":null,"limit":3})"},
  };
  expect_rows(rows);
}

// The wording of a refusal tells two mistakes apart. An integer outside the field's range is an
// invalid value, while a number with a fraction part is an invalid type for an integer field, even
// when it is whole like 1.0.
TEST(ReadingRules, ValuesAndTheirRefusals) {
  // An index of 255 fits u8 and 256 does not. The other direction is allowed: an integer 3 is
  // accepted for the seconds and written back as 3.0. An array is read by position in declaration
  // order, so ["s",true,null,9] fills search, trashed, after and limit. Too few elements and too
  // many have different refusals. The default of `settle` covers a missing key but not null,
  // whereas an optional takes both.
  static constexpr Row rows[] = {
      {&read_argument_back<SpaceIconView>, R"({"kind":"symbol","index":255})", R"({"kind":"symbol","index":255})"},
      {&read_argument_back<SpaceIconView>, R"({"kind":"symbol","index":256})",
       "refused: invalid value: integer `256`, expected u8"},
      {&read_argument_back<SpaceIconView>, R"({"kind":"symbol","index":1.0})",
       "refused: invalid type: floating point `1.0`, expected u8"},
      {&read_argument_back<TabSwitcherAction>, R"({"type":"select","index":-1})",
       "refused: invalid value: integer `-1`, expected u32"},
      {&read_argument_back<MediaPlayerAction>, R"({"kind":"seek","seconds":3})", R"({"kind":"seek","seconds":3.0})"},
      {&read_argument_back<MediaPlayerAction>, R"({"kind":"seek","seconds":3.5})", R"({"kind":"seek","seconds":3.5})"},
      {&read_argument_back<NoteQuery>, R"("x")", R"(refused: invalid type: string "x", expected struct NoteQuery)"},
      {&read_argument_back<NoteQuery>, "null", "refused: invalid type: null, expected struct NoteQuery"},
      {&read_argument_back<NoteQuery>, "true", "refused: invalid type: boolean `true`, expected struct NoteQuery"},
      // The positional form, null standing for an empty optional.
      {&read_argument_back<NoteQuery>, R"(["s",true,null,9])",
       R"({"search":"s","trashed":true,"after":null,"limit":9})"},
      {&read_argument_back<NoteQuery>, R"(["s",true])",
       "refused: invalid length 2, expected struct NoteQuery with 4 elements"},
      {&read_argument_back<NoteQuery>, R"(["s",true,null,9,0,0])",
       "refused: invalid length 6, expected fewer elements in array"},
      // A defaulted flag.
      {&read_argument_back<NoteCall>,
       R"({"kind":"write","request_id":"r","id":"i","base_revision":"b","markdown":"m"})",
       R"({"kind":"write","request_id":"r","id":"i","base_revision":"b","markdown":"m","settle":false})"},
      {&read_argument_back<NoteCall>,
       R"({"kind":"write","request_id":"r","id":"i","base_revision":"b","markdown":"m","settle":null})",
       "refused: invalid type: null, expected a boolean"},
      // An optional text: absent and null alike.
      {&read_argument_back<BookmarkCall>, R"({"kind":"add_link","parent":null,"title":"","url":"u"})",
       R"({"kind":"add_link","parent":null,"title":"","url":"u"})"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"day","limit":50})",
       R"({"kind":"page","query":"","range":"day","before":null,"limit":50})"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"day"})",
       "refused: missing field `limit`"},
      {&read_argument_back<BrowsingDataCall>,
       R"({"kind":"clear","range":"four_weeks","history":true,"cookies":true,"cache":true})",
       "refused: missing field `downloads`"},
  };
  expect_rows(rows);
}

// A name without data can be given as a string or as an object whose single key is the name and
// whose value is null. No key and two keys get the same refusal.
TEST(ReadingRules, TextVariants) {
  // The same object is judged differently by where it stands: {"day":{}} is refused when read on
  // its own but accepted as the range inside a call. A value of true is refused in both places.
  // Names belong to their type and are matched by exact case, so `four_weeks` is good for browsing
  // data and unknown to history, and `Today` is not `today`. In the task query, `view` holds such
  // a name while `today` beside it is a date text.
  static constexpr Row rows[] = {
      {&read_argument_back<HistoryRange>, R"("day")", R"("day")"},
      {&read_argument_back<HistoryRange>, R"({"day":null})", R"("day")"},
      {&read_argument_back<HistoryRange>, R"({"day":true})", "refused: invalid type: boolean `true`, expected unit"},
      {&read_argument_back<HistoryRange>, R"({"day":{}})", "refused: invalid type: map, expected unit"},
      {&read_argument_back<HistoryRange>, "{}", "refused: invalid value: map, expected map with a single key"},
      {&read_argument_back<HistoryRange>, R"({"day":null,"week":null})",
       "refused: invalid value: map, expected map with a single key"},
      {&read_argument_back<HistoryRange>, "5", "refused: invalid type: integer `5`, expected string or map"},
      {&read_argument_back<HistoryRange>, "[]", "refused: invalid type: sequence, expected string or map"},
      {&read_argument_back<HistoryRange>, R"("four_weeks")",
       "refused: unknown variant `four_weeks`, expected one of `hour`, `day`, `week`, `everything`"},
      {&read_argument_back<BrowsingDataRange>, R"("four_weeks")", R"("four_weeks")"},
      {&read_argument_back<TaskView>, R"("Today")",
       "refused: unknown variant `Today`, expected one of `inbox`, `today`, `upcoming`, `all`, `completed`, `trash`"},
      // Inside a call's body an empty object also stands for no value.
      {&read_argument_back<HistoryCall>, R"({"kind":"clear","range":{"day":{}}})", R"({"kind":"clear","range":"day"})"},
      {&read_argument_back<HistoryCall>, R"({"kind":"clear","range":{"day":true}})",
       "refused: invalid type: boolean `true`, expected unit"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"list_tasks","query":{"view":{"today":{}},"today":"2026-01-02","search":"","limit":5}})",
       R"({"kind":"list_tasks","query":{"list":null,"view":"today","today":"2026-01-02","search":"","after":null,)"
       R"("limit":5}})"},
      {&read_argument_back<PanelIntent>, R"({"type":"open","tool":"Notes"})",
       "refused: unknown variant `Notes`, expected one of `notes`, `tasks`, `ai`, `history`, `downloads`, "
       "`bookmarks`, `time`"},
  };
  expect_rows(rows);
}

// A tagged record needs its tag before anything else can be judged, so a missing or unknown tag is
// reported without a look at the other fields. The key is `kind` for history calls and `type` for
// panel intents and search actions.
TEST(ReadingRules, TaggedRecords) {
  // An empty array lacks its first element, which is the tag, so it gives the same refusal as an
  // empty object. The length in a positional refusal leaves the tag out: ["page",""] counts as 1
  // of 4. A variant without fields, such as `closed_tabs`, accepts extra keys and drops them in
  // the text written back. Tag names follow their own type's spelling: `OpenNote` is right for a
  // search action and `openNote` is not.
  static constexpr Row rows[] = {
      {&read_argument_back<HistoryCall>, R"({"kind":3})",
       "refused: invalid type: integer `3`, expected variant identifier"},
      {&read_argument_back<HistoryCall>, "[]", "refused: missing field `kind`"},
      {&read_argument_back<PanelIntent>, "[]", "refused: missing field `type`"},
      {&read_argument_back<HistoryCall>, R"("clear")",
       R"(refused: invalid type: string "clear", expected internally tagged enum HistoryCall)"},
      {&read_argument_back<HistoryCall>, R"({"range":"day"})", "refused: missing field `kind`"},
      {&read_argument_back<PanelIntent>, "{}", "refused: missing field `type`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"Page"})",
       "refused: unknown variant `Page`, expected one of `page`, `forget`, `clear`, `closed_tabs`, `reopen_closed`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"clear_since","since":"1"})",
       "refused: unknown variant `clear_since`, expected one of `page`, `forget`, `clear`, `closed_tabs`, "
       "`reopen_closed`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"closed_tabs","anything":[1,2]})", R"({"kind":"closed_tabs"})"},
      // The positional form: the tag first, then the variant's fields.
      {&read_argument_back<HistoryCall>, R"(["clear","week"])", R"({"kind":"clear","range":"week"})"},
      {&read_argument_back<HistoryCall>, R"(["page",""])",
       "refused: invalid length 1, expected struct variant HistoryCall::Page with 4 elements"},
      {&read_argument_back<SearchAction>, R"({"type":"openNote"})",
       "refused: unknown variant `openNote`, expected one of `OpenNote`, `ActivateTab`, `OpenUrl`, `RunCommand`"},
      {&read_argument_back<SearchAction>, R"({"type":"OpenNote","id":"n"})", R"({"type":"OpenNote","id":"n"})"},
  };
  expect_rows(rows);
}

// Two policies for unknown keys stand side by side. A closed record refuses them and names the
// fields it knows; an open one reads past them, which shows in the written text, where the key is
// gone. Which policy holds depends on the type, and a new field name sent by the front-end breaks
// the closed ones.
TEST(ReadingRules, ClosedAndOpenTables) {
  // The tab switcher's `step` ignores an extra key even when its value is a nested object. Within
  // one call type the outcome can differ by variant: zoom's `forget_all` has no fields and drops
  // `site`, while `forget` refuses `all`. In the `add_folder` row the unknown `icon` is reported
  // although no title was given, since missing fields are looked for afterwards.
  static constexpr Row rows[] = {
      {&read_argument_back<HistoryCall>, R"({"kind":"clear","range":"day","extra":1})",
       "refused: unknown field `extra`, expected `range`"},
      {&read_argument_back<TabSwitcherAction>, R"({"type":"step","reverse":true,"extra":1})",
       R"({"type":"step","reverse":true})"},
      {&read_argument_back<TabSwitcherAction>, R"({"type":"step","reverse":true,"extra":{"a":[null]}})",
       R"({"type":"step","reverse":true})"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"add_folder","icon":"x"})",
       "refused: unknown field `icon`, expected `parent` or `title`"},
      {&read_argument_back<WorkPaneTarget>, R"({"kind":"url","url":"u","tab":1})", R"({"kind":"url","url":"u"})"},
      {&read_argument_back<BlockerSiteAction>, R"({"kind":"remove_hide","id":"h","x":1})",
       "refused: unknown field `x`, expected `id`"},
      {&read_argument_back<time::TimeCall>, R"({"kind":"focus_days","from_day":-3,"days":7})",
       R"({"kind":"focus_days","from_day":-3,"days":7})"},
      {&read_argument_back<zoom::ZoomCall>, R"({"kind":"forget_all","site":"s"})", R"({"kind":"forget_all"})"},
      {&read_argument_back<zoom::ZoomCall>, R"({"kind":"forget","site":"s","all":true})",
       "refused: unknown field `all`, expected `site`"},
  };
  expect_rows(rows);
}

// The lists in these refusals are the exact tables of fields and variants. Adding, renaming or
// reordering an entry in one of the calls changes the text and has to be followed here.
TEST(ReadingRules, NotesResourcesDownloadsTimeAndFocusTables) {
  // The known fields are those of the chosen variant, not of the whole call: `write` lists five,
  // `set_pinned` two and `trash` just `id`. The wording follows the count, with one name alone,
  // two joined by "or" and more as "one of". As with the zoom calls, variants without fields stay
  // open: a download `clear` drops `id` and a focus `skip` drops `minutes`, while `cancel` and
  // `allow` refuse keys they do not know.
  static constexpr Row rows[] = {
      {&read_argument_back<NoteCall>, R"({"kind":"write","author":"t"})",
       "refused: unknown field `author`, expected one of `request_id`, `id`, `base_revision`, `markdown`, `settle`"},
      {&read_argument_back<NoteCall>, R"({"kind":"set_pinned","flag":true})",
       "refused: unknown field `flag`, expected `id` or `pinned`"},
      {&read_argument_back<NoteCall>, R"({"kind":"archive"})",
       "refused: unknown variant `archive`, expected one of `list`, `get`, `create`, `write`, `set_pinned`, `trash`, "
       "`restore`, `delete`, `resolve`, `backlinks`, `reveal`"},
      {&read_argument_back<NoteCall>, R"({"kind":"trash","id":"n","extra":1})",
       "refused: unknown field `extra`, expected `id`"},
      {&read_argument_back<ResourceCall>, R"({"kind":"get","id":"x","extra":[1,{"a":2}]})",
       "refused: unknown field `extra`, expected `id`"},
      {&read_argument_back<DownloadCall>, R"({"kind":"clear","id":"x"})", R"({"kind":"clear"})"},
      {&read_argument_back<DownloadCall>, R"({"kind":"cancel","id":"x","y":1})",
       "refused: unknown field `y`, expected `id`"},
      {&read_argument_back<DownloadCall>, R"({"kind":"clear_since","since":1})",
       "refused: unknown variant `clear_since`, expected one of `updates`, `retry_cleanup`, `list`, `cancel`, "
       "`pause`, `resume`, `keep`, `discard`, `open`, `reveal`, `forget`, `clear`, `preferences`, "
       "`choose_directory`, `set_ask_destination`"},
      {&read_argument_back<FocusControl>, R"({"kind":"skip","minutes":5})", R"({"kind":"skip"})"},
      {&read_argument_back<FocusControl>, R"({"kind":"allow","site":"a","minutes":5})",
       "refused: unknown field `minutes`, expected `site`"},
  };
  expect_rows(rows);
}

// The resource call closes every record it holds: an unknown key is refused, met in byte order with the others.
TEST(ReadingRules, ResourceCallRecords) {
  // Two rows differ in a single key to show the order: with a bad limit of -1, `aaa` sorts before
  // `limit` and is reported, while `zzz` sorts after it and the limit's own refusal comes first.
  // The query has a `kind` of its own, separate from the call's tag. An empty array for the query
  // is reported as length 1 and not 0, where `completed` is the first declared field and `kind`
  // the second. The limit is a u16, so 65536 is one too many.
  static constexpr Row rows[] = {

      {&read_argument_back<ResourceCall>, R"({"kind":"get","id":""})", R"({"kind":"get","id":""})"},
      {&read_argument_back<ResourceCall>, R"({"kind":"get"})", "refused: missing field `id`"},
      {&read_argument_back<ResourceCall>, R"({"kind":4,"id":"x"})",
       "refused: invalid type: integer `4`, expected variant identifier"},
      {&read_argument_back<ResourceCall>, R"({"kind":"Get","id":"x"})",
       "refused: unknown variant `Get`, expected one of `acknowledge`, `list`, `list_tasks`, `task_overview`, "
       "`get`, `mutate`"},
      {&read_argument_back<ResourceCall>, R"({"kind":"list-tasks"})",
       "refused: unknown variant `list-tasks`, expected one of `acknowledge`, `list`, `list_tasks`, "
       "`task_overview`, `get`, `mutate`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"limit":-1,"aaa":1}})",
       "refused: unknown field `aaa`, expected one of `completed`, `kind`, `search`, `trashed`, `after`, `limit`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"limit":-1,"zzz":1}})",
       "refused: invalid value: integer `-1`, expected u16"},
      {&read_argument_back<ResourceCall>, R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"limit":50}})",
       R"({"kind":"list","query":{"completed":null,"kind":"task","search":"","trashed":false,"after":null,"limit":50}})"},
      {&read_argument_back<ResourceCall>, R"({"kind":"list","query":{"kind":"task","search":"","limit":50}})",
       "refused: missing field `trashed`"},
      {&read_argument_back<ResourceCall>, R"({"kind":"list","query":{"search":"","trashed":false}})",
       "refused: missing field `kind`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"limit":65536}})",
       "refused: invalid value: integer `65536`, expected u16"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"list","query":{"kind":"task","search":"","trashed":false,"limit":10.5}})",
       "refused: invalid type: floating point `10.5`, expected u16"},
      {&read_argument_back<ResourceCall>, R"({"kind":"list","query":"tasks"})",
       R"(refused: invalid type: string "tasks", expected struct ResourceQuery)"},
      {&read_argument_back<ResourceCall>, R"({"kind":"list","query":[]})",
       "refused: invalid length 1, expected struct ResourceQuery with 6 elements"},
      {&read_argument_back<ResourceCall>, R"(["list_tasks",[null,"today","2026-01-02","",null,20]])",
       R"({"kind":"list_tasks","query":{"list":null,"view":"today","today":"2026-01-02","search":"","after":null,)"
       R"("limit":20}})"},
      {&read_argument_back<ResourceCall>, R"(["list_tasks",[null,"today","2026-01-02","",null]])",
       "refused: invalid length 5, expected struct TaskQuery with 6 elements"},
      {&read_argument_back<ResourceCall>, R"(["get"])",
       "refused: invalid length 0, expected struct variant ResourceCall::Get with 1 element"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":256,"request_id":"r","intent":{"kind":"trash","id":"i",)"
       R"("expected_revision":"1"}}})",
       "refused: invalid value: integer `256`, expected u8"},
      {&read_argument_back<ResourceCall>, R"({"kind":"mutate","command":7})",
       "refused: invalid type: integer `7`, expected struct ResourceCommand"},
  };
  expect_rows(rows);
}

// Inside the write envelope the intent and its draft close their tables too; the intent's tag may also be its
// position.
TEST(ReadingRules, ResourceIntentRecords) {
  // The nine intent names count from 0, so position 6 is `trash` and 9 is past the end, the last
  // being 8. The record is written back with the name, whichever way it was given. The string "6"
  // is looked up as a name and is unknown. The call's own tag does not accept a position. A
  // revision is text, so the number 7 is refused. With both fields of `trash` missing, `id` is
  // named because it is declared first. In the last row the intent has its tag, and the missing
  // `kind` is that of the draft's content.
  static constexpr Row rows[] = {
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash","id":"i","expected_revision":"3"}}})",
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash","id":"i","expected_revision":"3"}}})"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash","id":"i"}}})",
       "refused: missing field `expected_revision`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash"}}})",
       "refused: missing field `id`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"delete_task_list","id":"i","expected_revision":"3","title":"t"}}})",
       "refused: unknown field `title`, expected `id` or `expected_revision`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash","id":"i","expected_revision":7}}})",
       "refused: invalid type: integer `7`, expected a string"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"update_task","id":"i","set":[],"expect":null}}})",
       "refused: invalid type: null, expected a sequence"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"Create","draft":{}}}})",
       "refused: unknown variant `Create`, expected one of `create_task_list`, `rename_task_list`, `delete_task_list`, `create`, `preserve_artifact`, `replace`, `trash`, `restore`, `update_task`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":6,"id":"i","expected_revision":"3"}}})",
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash","id":"i","expected_revision":"3"}}})"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":9,"id":"i","expected_revision":"3"}}})",
       "refused: invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"6","id":"i","expected_revision":"3"}}})",
       "refused: unknown variant `6`, expected one of `create_task_list`, `rename_task_list`, `delete_task_list`, `create`, `preserve_artifact`, `replace`, `trash`, `restore`, `update_task`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"create","draft":{"title":"t","pinned":false,"content":{"kind":"note","document":{"version":1,"document":{"type":"doc"}}}}}}})",
       "refused: missing field `related`"},
      {&read_argument_back<ResourceCall>,
       R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"create","draft":{"title":"t","pinned":false,"content":{"document":{}},"related":[]}}}})",
       "refused: missing field `kind`"},
  };
  expect_rows(rows);
}

// The refusal reaches the front-end as the command's error reply, with no position in it.
TEST(ReadingRules, ARefusalIsTheCommandsErrorReply) {
  using platform::host::InvokeBody;
  // Reads a body in the way a command does and gives one string for either outcome: the record
  // written back, or the error reply. The argument is looked up under its name `call`, so the
  // texts below wrap the record in an object with that key.
  const auto reply = [](std::string text) {
    const auto read = read_command_argument<HistoryCall>("history_call", "call", InvokeBody{std::move(text)});
    return read ? json::write(*read) : read.error();
  };
  // Both `query` and `limit` are missing, and the one declared first is named. The prefix gives
  // the argument and the command.
  EXPECT_EQ(reply(R"({"call":{"kind":"page","range":"day"}})"),
            "invalid args `call` for command `history_call`: missing field `query`");
  // The wrong value stands on the third line of this text, and still the reply holds neither line
  // nor column.
  EXPECT_EQ(reply("{\"call\":\n  {\"kind\":\n 7}}"),
            "invalid args `call` for command `history_call`: invalid type: integer `7`, expected variant identifier");
  // The tag may come after the other members; writing puts it first.
  EXPECT_EQ(reply(R"({"call":{"range":"day","kind":"clear"}})"), R"({"kind":"clear","range":"day"})");
}

// Task fields inside an `update_task` intent, the positional form of an artifact's preservation, note calls and the
// page assistant's attachments, as the front-end's call road reads them. `$SET` stands for the intent's field list,
// `$INTENT` for the intent; a row passes when what is read back contains its expected part.
TEST(ReadingRules, TaskFieldsPositionalIntentsNotesAndAttachments) {
  // Takes the place of `$ID` in the rows. It has to be a well-formed id, because the work ids in
  // `preserve_artifact` are checked while reading.
  constexpr std::string_view kId = "01HZX3K7M8N9P0Q1R2S3T4V5W6";
  // Puts an intent into a complete write call. The two closing braces end the command and the
  // call; the intent brings its own.
  const auto mutate = [](std::string_view intent) {
    return R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":)" + std::string(intent) + "}}";
  };
  // Wraps task fields in an `update_task` intent with an empty `expect` list. The argument is the
  // inside of the `set` array, so it may hold several fields separated by commas.
  const auto task = [&](std::string_view set) {
    return mutate(R"({"kind":"update_task","id":"i","set":[)" + std::string(set) + R"(],"expect":[]})");
  };
  // Builds an ask that is valid apart from the one attachment under test, so a refusal can come
  // from nothing else.
  const auto ask = [](std::string_view attachment) {
    return R"({"space":"s","conversation":"c","text":"Hi","attachments":[)" + std::string(attachment) + "]}";
  };
  // Three quoted ids for the positional rows, filled in already. The loop's replacement finds no
  // placeholder left in them and changes nothing there.
  const std::string ids = refusal_text::replaced(R"("$ID","$ID","$ID")", "$ID", kId);
  // Minutes run from 0 to 4294967295 or are null; one more, or -5, is an invalid value, and 1.5 an
  // invalid type. A task field's tag is `field`, which makes `kind` an unknown key there. The tag
  // may be a position: 9 is `pinned`, and 11 is past the eleven names. The first
  // `preserve_artifact` row fails on its objective, given in small letters where the accepted rows
  // have capitals.
  const struct {
    // A plain function pointer, so one table can mix readers for different record types.
    std::string (*read)(std::string_view);
    // May hold `$ID`, which is replaced before reading. Some texts are joined at run time by the
    // helpers above, so these are strings and not views as in the tables of the other tests.
    std::string text;
    // A part of the result is enough, so "refused: invalid value" leaves the details after it
    // open. In the positional `preserve_artifact` rows, four elements after the tag are accepted
    // and written without a fifth key, while three are refused with a text that speaks of five. A
    // positional note `write` likewise may stop before `settle`, which then is false. Attachments
    // drop an unknown key, accept an empty tab, and refuse a position as their tag, unlike the
    // intent and its fields.
    std::string contains;
  } rows[] = {
      {&read_argument_back<ResourceCall>, task(R"({"field":"title","value":"t","kind":"x"})"),
       "refused: unknown field `kind`, expected `value`"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"title","value":null})"), "refused: invalid type: null"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"duration","minutes":0})"), R"("minutes":0)"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"duration","minutes":4294967295})"),
       R"("minutes":4294967295)"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"duration","minutes":null})"),
       R"({"field":"duration","minutes":null})"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"duration","minutes":-5})"), "refused: invalid value"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"duration","minutes":4294967296})"),
       "refused: invalid value"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"duration","minutes":1.5})"), "refused: invalid type"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"organization","list":"l"})"),
       "refused: missing field `inbox`"},
      {&read_argument_back<ResourceCall>, task(R"({"field":9,"value":true})"), R"({"field":"pinned","value":true})"},
      {&read_argument_back<ResourceCall>, task(R"({"field":11,"value":true})"),
       "refused: invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {&read_argument_back<ResourceCall>, task(R"(["schedule","2027-01-02"])"),
       "refused: invalid length 1, expected struct variant TaskField::Schedule with 2 elements"},
      {&read_argument_back<ResourceCall>, task(R"({"field":"pinned","value":true},{"field":"colour","value":1})"),
       "refused: unknown variant `colour`"},
      {&read_argument_back<ResourceCall>,
       mutate(R"({"kind":"preserve_artifact","objective":"01hzx3k7m8n9p0q1r2s3t4v5w6","execution":"$ID",)"
              R"("artifact":"$ID","basis":{"kind":"original"}})"),
       "refused: invalid WorkId"},
      {&read_argument_back<ResourceCall>, mutate(R"(["preserve_artifact",)" + ids + R"(,{"kind":"original"}])"),
       R"({"kind":"preserve_artifact","objective":"$ID","execution":"$ID","artifact":"$ID","basis":{"kind":"original"}})"},
      {&read_argument_back<ResourceCall>, mutate(R"(["preserve_artifact",)" + ids + "]"),
       "refused: invalid length 3, expected struct variant ResourceIntent::PreserveArtifact with 5 elements"},
      {&read_argument_back<NoteCall>, R"(["reveal"])",
       "refused: invalid length 0, expected struct variant NoteCall::Reveal with 1 element"},
      {&read_argument_back<NoteCall>, R"(["write","r","i","b","m"])", R"("settle":false)"},
      {&read_argument_back<NoteCall>, R"({"kind":"list","query":{"search":"","trashed":false,"limit":70000}})",
       "refused: invalid value: integer `70000`, expected u16"},
      {&read_argument_back<NoteCall>, R"({"kind":"get","id":"a","id":"b"})", R"({"kind":"get","id":"b"})"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"({"kind":"page","tab":"t1","x":1})"),
       R"([{"kind":"page","tab":"t1"}])"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"({"kind":"element","tab":"t1"})"),
       "refused: missing field `pick`"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"(["element","t1"])"),
       "refused: invalid length 1, expected struct variant PageAssistAttachV1::Element with 2 elements"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"({"kind":"page","tab":7})"),
       "refused: invalid type: integer `7`"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"({"kind":"page","tab":""})"),
       R"([{"kind":"page","tab":""}])"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"({"kind":"Page","tab":"t1"})"),
       "refused: unknown variant `Page`"},
      {&read_argument_back<page_assist::PageAssistAskV1>, ask(R"({"kind":0,"tab":"t1"})"),
       "refused: invalid type: integer `0`"},
  };
  for (const auto& row : rows) {
    // Fills the ids into the input first. The expected part gets the same replacement below, so
    // both sides speak of the same id.
    const std::string text = refusal_text::replaced(row.text, "$ID", kId);
    const std::string got = row.read(text);
    // npos means the expected part does not occur. The message then shows the text read and what
    // came back, since the rows have no names.
    EXPECT_NE(got.find(refusal_text::replaced(row.contains, "$ID", kId)), std::string::npos)
        << text << "\n  gives " << got;
  }
}

}  // namespace nomvel::ipc::reading_rules_test
