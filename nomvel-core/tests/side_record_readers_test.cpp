// The store's side records read back as the store reads them: download records and preferences, resource bodies
// and task cursors, blocker statistics, Work site entries, frame sidecars and media references. What reads, what it
// reads as, and the exact refusal of what does not.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/core/work_frames.hpp"
#include "nomvel/json/json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core {
namespace side_record_readers_test {

using blocker::BlockerStatistics;
using resources::Cursor;
using resources::ResourceDraft;
using work::WorkFrameRecord;
using work::WorkRecordMediaRefV1;
using work::WorkSiteEntryV1;

// "@HEAD" (the nine leading values of a download record's array form) and "$ID" (a download's identifier) filled in,
// then the shared identifiers ("$WORK", "$SESSION", ...).
std::string fill(std::string_view row) {
  // The row arrives as a view of a string literal, so the replacements work on a copy of their
  // own.
  std::string text(row);
  // @HEAD has to go first because its replacement brings in $ID and $SESSION. With the $ID line
  // run earlier, the $ID that @HEAD adds would miss its replacement. "[@HEAD]" thus becomes an
  // array of nine values, which is the length that its refusal in the table reports.
  work::test_ids::replace_all(text, "@HEAD", R"("$ID","$SESSION",1,-5,"a.txt","https://a.example",false,"pending",0)");
  // This is a well-formed 26-character identifier, so a row that uses $ID can fail only over
  // something else in it.
  work::test_ids::replace_all(text, "$ID", "01J9ZQ0000000000000000D0WN");
  return work::test_ids::expand(std::move(text));
}

// The row read from text as the store reads it, and written again; or "refused: " and the message.
template <class T>
std::string from_text(std::string_view row) {
  // The placeholders are filled in before parsing, so the reader sees complete identifiers.
  // json::persisted is passed here and in from_bytes alike, which keeps the two paths comparable.
  const auto value = json::read<T>(fill(row), json::persisted);
  // Success and refusal both come back as one string, so a single comparison covers either.
  // Writing the value again also shows what the reader made of it: which defaults it filled in,
  // and in what order the keys are written. A text that merely parsed would not prove that.
  return value ? json::write(*value) : "refused: " + value.error().message;
}
// The same from bytes (the frame and media sidecars).
template <class T>
std::string from_bytes(std::string_view row) {
  // The byte view below borrows this string's storage, so the string needs a name and has to live
  // until the read is over.
  const std::string text = fill(row);
  // The span is built from data() and size(), so the terminating zero is not part of what is read.
  // A span over a char array literal would include it, and the reader would meet one byte more
  // than the JSON.
  const auto value = json::read_bytes<T>(std::as_bytes(std::span(text.data(), text.size())), json::persisted);
  return value ? json::write(*value) : "refused: " + value.error().message;
}

// One row of the table. The record type is hidden behind the function pointer, so rows for
// different types can share one array and one loop.
struct Case {
  // An instance of from_text or from_bytes. It fills in the placeholders itself, so callers pass
  // the row as it is written in the table.
  std::string (*read)(std::string_view);
  // The text before its placeholders are filled in, which is also how a failing row is printed.
  const char* in;
  const char* out;  // the text written back, or "refused: " and the message
};

// The one result shared by the first three rows: an object without its defaulted keys, an array of
// 15 values and an array of 18. Nine values from @HEAD and six nulls are enough, while nine and
// five make 14 and are refused, so an array may leave off only its last three values. `insecure`
// does not appear here although the third row gives it as false. The later row that gives it as
// true does write it.
constexpr const char* kRecordOut =
    R"({"id":"$ID","session":"$SESSION","revision":1,"created_at":-5,"filename":"a.txt","source":"https://a.example",)"
    R"("source_is_context":false,"state":"pending","received":0,"total":null,"error":null,"destination":null,)"
    R"("staging":null,"staging_identity":null,"identity":null,"writer":null,"writer_released":false})";
// Stands in for @STATES in expected refusals. The message quotes the states in this order, so
// adding, renaming or moving a state in the reader changes the message and this text with it.
constexpr const char* kTenStates = "one of `pending`, `receiving`, `paused`, `held`, `cancelling`, `finalizing`, "
                                   "`completed`, `cancelled`, `interrupted`, `failed`";
// Stands in for @MEDIAKEYS. The twelve keys are in the order that the array rows for media
// references use for their values, so this also serves to find a value by position: the seventh is
// `record`, the tenth `width`.
constexpr const char* kMediaKeys = "one of `profile`, `work`, `execution`, `attempt`, `step`, `extraction`, `record`, "
                                   "`source`, `digest`, `width`, `height`, `origin`";
// Used both as input and as expected output, so it has to be spelled exactly as the writer spells
// it: the same key order and no spaces. 65535 is the largest u16, and a later row refuses 65536 in
// the same place. The width of 321 and height of 0 read without complaint, and the test of the
// media size relies on that.
constexpr const char* kMediaRef = R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT",)"
                                  R"("step":"$STEP","extraction":"$ARTIFACT","record":65535,"source":"s","digest":"d",)"
                                  R"("width":321,"height":0,"origin":"native_crop"})";
// Also input and output at once. 4294967295 is the largest u32 and has to survive the round trip
// unchanged. The row with an unknown `note` expects this same text, which shows that the extra
// member is dropped and not carried along.
constexpr const char* kFrame = R"({"work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
                               R"("url":"https://a.example/","generation":4294967295,"width":0,"height":1})";

// A refusal names the first problem met while reading from left to right, so many rows are broken
// in more than one way on purpose. The download row with revision 4294967296 has only 11 values,
// too few for a record, yet the revision is what gets reported. Likewise the frame with `url`
// twice also lacks other fields, but the duplicate comes first. Too few elements are reported with
// their count, while one too many in a fixed-size array gives "trailing characters". An enum value
// may also be written as an object with null, as in {"held":null}, and is written back as the
// plain string.
const Case kCases[] = {
    // Download records: the defaulted keys may be missing, and left off the end of the array form.
    {&from_text<DownloadRecord>, R"({"id":"$ID","session":"$SESSION","revision":1,"created_at":-5,"filename":"a.txt",)"
                                 R"("source":"https://a.example","state":"pending","received":0})",
     kRecordOut},
    {&from_text<DownloadRecord>, "[@HEAD,null,null,null,null,null,null]", kRecordOut},
    {&from_text<DownloadRecord>, "[@HEAD,null,null,null,null,null,null,null,false,false]", kRecordOut},
    {&from_text<DownloadRecord>, "[@HEAD,null,null,null,null,null]",
     "refused: invalid length 14, expected struct DownloadRecord with 18 elements"},
    {&from_text<DownloadRecord>, "[@HEAD]", "refused: invalid length 9, expected struct DownloadRecord with 18 elements"},
    {&from_text<DownloadRecord>, R"({"id":"$ID","session":"$SESSION","revision":1,"created_at":-5,"filename":"a.txt",)"
                                 R"("source":"https://a.example","source_is_context":null,"state":"pending",)"
                                 R"("received":0})",
     "refused: invalid type: null, expected a boolean"},
    {&from_text<DownloadRecord>, R"(["$ID","$SESSION",4294967296,0,"a","s",false,"pending",0,null,null])",
     "refused: invalid value: integer `4294967296`, expected u32"},
    {&from_text<DownloadRecord>, R"(["$ID","$SESSION",-1,0,"a","s",false,"pending",0,null,null])",
     "refused: invalid value: integer `-1`, expected u32"},
    {&from_text<DownloadRecord>, R"(["$ID","$SESSION",1,0,"a","s",false,"pending",1.5,null,null])",
     "refused: invalid type: floating point `1.5`, expected u64"},
    {&from_text<DownloadRecord>, R"(["$ID","$SESSION",1,0,"a","s",false,"Completed",0,null,null])",
     "refused: unknown variant `Completed`, expected @STATES"},
    {&from_text<DownloadRecord>, R"(["$ID","sess",1,0,"a","s",false,"pending",0,null,null])", "refused: invalid DownloadId"},
    {&from_text<DownloadRecord>, R"(["$ID","$SESSION",1,0,"a","s",false,"pending",0,null,null,7])",
     "refused: invalid type: integer `7`, expected path string"},
    {&from_text<DownloadRecord>, R"(["$ID","$SESSION",1,0,"a","s",false,"pending",0,null,null,null,[]])",
     "refused: invalid type: sequence, expected path string"},
    {&from_text<DownloadRecord>,
     R"(["$ID","$SESSION",1,0,"a","s",true,{"held":null},9,10,"disk_full","/d","/s",[1,2,3,4,[5,0]],[1,2,0,4],)"
     R"([7,8],true,true])",
     R"({"id":"$ID","session":"$SESSION","revision":1,"created_at":0,"filename":"a","source":"s",)"
     R"("source_is_context":true,"state":"held","received":9,"total":10,"error":"disk_full","destination":"/d",)"
     R"("staging":"/s","staging_identity":{"volume":1,"file":2,"file_high":3,"bytes":4,"modified":[5,0]},)"
     R"("identity":{"volume":1,"file":2,"file_high":0,"bytes":4,"modified":null},"writer":{"process":7,"created":8},)"
     R"("writer_released":true,"insecure":true})"},
    {&from_text<DownloadRecord>, R"({"id":"$ID","session":"$SESSION","revision":1,"created_at":0,"filename":"a",)"
                                 R"("source":"s","state":"pending","received":0,"handle":1})",
     "refused: unknown field `handle`, expected one of `id`, `session`, `revision`, `created_at`, `filename`, "
     "`source`, `source_is_context`, `state`, `received`, `total`, `error`, `destination`, `staging`, "
     "`staging_identity`, `identity`, `writer`, `writer_released`, `insecure`"},
    // File identities and writers.
    {&from_text<FileIdentity>, R"({"volume":1,"file":2,"bytes":3})",
     R"({"volume":1,"file":2,"file_high":0,"bytes":3,"modified":null})"},
    {&from_text<FileIdentity>, R"({"volume":1,"file":2,"bytes":3,"modified":[1]})",
     "refused: invalid length 1, expected a tuple of size 2"},
    {&from_text<FileIdentity>, R"({"volume":1,"file":2,"bytes":3,"modified":[1,2,3]})", "refused: trailing characters"},
    {&from_text<FileIdentity>, R"({"volume":1,"file":2,"bytes":3,"modified":{}})",
     "refused: invalid type: map, expected a tuple of size 2"},
    {&from_text<FileIdentity>, "[1,2,0]", "refused: invalid length 3, expected struct FileIdentity with 5 elements"},
    {&from_text<DownloadWriter>, "[4294967296,1]", "refused: invalid value: integer `4294967296`, expected u32"},
    {&from_text<DownloadWriter>, "[1]", "refused: invalid length 1, expected struct DownloadWriter with 2 elements"},
    // Download preferences.
    {&from_text<DownloadPreferences>, "[false,null]",
     R"({"ask_destination":false,"directory":null,"directory_identity":null})"},
    {&from_text<DownloadPreferences>, "[false]",
     "refused: invalid length 1, expected struct DownloadPreferences with 3 elements"},
    {&from_text<DownloadPreferences>, R"({"ask_destination":true,"theme":"dark"})",
     "refused: unknown field `theme`, expected one of `ask_destination`, `directory`, `directory_identity`"},
    // Resource bodies and task cursors.
    {&from_text<ResourceDraft>, R"({"title":"t","pinned":false,"content":{"kind":"task","description":"",)"
                                R"("completed":false}})",
     "refused: missing field `related`"},
    {&from_text<ResourceDraft>, R"({"title":"t","pinned":false,"content":{"kind":"Task"},"related":[]})",
     "refused: unknown variant `Task`, expected one of `note`, `task`, `object`, `media`"},
    {&from_text<ResourceDraft>, R"(["t",false,{"kind":"task","description":"","completed":false}])",
     "refused: invalid length 3, expected struct ResourceDraft with 4 elements"},
    {&from_text<Cursor>, R"(["all",null,"2024-05-02","",[0,1,0,0,"m","d","c","i"]])",
     R"({"view":"all","list":null,"today":"2024-05-02","search":"","position":[0,1,0,0,"m","d","c","i"]})"},
    {&from_text<Cursor>, R"(["all",null,"2024-05-02",""])",
     "refused: invalid length 4, expected struct Cursor with 5 elements"},
    {&from_text<Cursor>, R"(["all",null,"2024-05-02","",["0",1,0,0,"m","d","c","i"]])",
     R"(refused: invalid type: string "0", expected i64)"},
    {&from_text<Cursor>, R"(["week",null,"2024-05-02","",[0,1,0,0,"m","d","c","i"]])",
     "refused: unknown variant `week`, expected one of `inbox`, `today`, `upcoming`, `all`, `completed`, `trash`"},
    // Blocker statistics: seven counters exactly.
    {&from_text<BlockerStatistics>, R"({"day":-1,"days":[0,0,0,0,0,0,18446744073709551615]})",
     R"({"day":-1,"days":[0,0,0,0,0,0,18446744073709551615]})"},
    {&from_text<BlockerStatistics>, R"({"day":1,"days":[0,0,0,0,0,0,0,0]})", "refused: trailing characters"},
    {&from_text<BlockerStatistics>, R"({"day":1,"days":[0,0,0,0,0,0]})",
     "refused: invalid length 6, expected an array of length 7"},
    {&from_text<BlockerStatistics>, R"([2147483648,[0,0,0,0,0,0,0]])",
     "refused: invalid value: integer `2147483648`, expected i32"},
    {&from_text<BlockerStatistics>, R"([0,[0,0,0,0,0,0,-1]])", "refused: invalid value: integer `-1`, expected u64"},
    // Work site entries: the reader takes any site text; the setting judges it.
    {&from_text<WorkSiteEntryV1>, R"(["Mail.Example.com",{"never":null}])", R"({"site":"Mail.Example.com","access":"never"})"},
    {&from_text<WorkSiteEntryV1>, R"({"site":"a.example","access":"Always"})",
     "refused: unknown variant `Always`, expected one of `always`, `ask`, `never`"},
    {&from_text<WorkSiteEntryV1>, R"(["a.example"])", "refused: invalid length 1, expected struct WorkSiteEntryV1 with 2 elements"},
    // Frame sidecars pass over members they do not know, once those are well-formed JSON.
    {&from_bytes<WorkFrameRecord>, kFrame, kFrame},
    {&from_bytes<WorkFrameRecord>, R"({"note":{"a":[1,null]},"work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT",)"
                                   R"("step":"$STEP","url":"https://a.example/","generation":4294967295,"width":0,)"
                                   R"("height":1})",
     kFrame},
    {&from_bytes<WorkFrameRecord>, R"({"note":[1,],"work":"$WORK"})", "refused: trailing comma"},
    {&from_bytes<WorkFrameRecord>, R"({"url":"a","url":"b"})", "refused: duplicate field `url`"},
    {&from_bytes<WorkFrameRecord>, R"({"work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
                                   R"("url":"u","width":0,"height":1})",
     "refused: missing field `generation`"},
    {&from_bytes<WorkFrameRecord>, R"(["$WORK","$EXEC","$ATTEMPT","$STEP","u",1,1])",
     "refused: invalid length 7, expected struct WorkFrameRecord with 8 elements"},
    {&from_bytes<WorkFrameRecord>, R"(["$WORK","$EXEC","$ATTEMPT","$STEP","u",1,4294967296,1])",
     "refused: invalid value: integer `4294967296`, expected u32"},
    // Media references refuse what they do not know; the size and digests are judged after reading.
    {&from_bytes<WorkRecordMediaRefV1>, kMediaRef, kMediaRef},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"({"profile":"01j9zq0000000000000000prf1","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT",)"
     R"("step":"$STEP","extraction":"$ARTIFACT","record":65535,"source":"s","digest":"d","width":321,"height":0,)"
     R"("origin":"native_crop"})",
     kMediaRef},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"(["$PROFILE","$WORK","$EXEC","$ATTEMPT","$STEP","$ARTIFACT",1,"s","d",1,1,"native_crop","x"])",
     "refused: trailing characters"},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
     R"("extraction":"$ARTIFACT","record":1,"source":"s","digest":"d","width":1,"height":1,"origin":"native_crop",)"
     R"("scale":2})",
     "refused: unknown field `scale`, expected @MEDIAKEYS"},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"(["$PROFILE","$WORK","$EXEC","$ATTEMPT","$STEP","$ARTIFACT",1,"s","d",1,1,"public-fetch"])",
     "refused: unknown variant `public-fetch`, expected one of `public_fetch`, `native_fetch`, `native_crop`"},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"(["$PROFILE","01j9zq0000000000000000w0rk","$EXEC","$ATTEMPT","$STEP","$ARTIFACT",1,"s","d",1,1,"native_crop"])",
     "refused: invalid WorkId"},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"(["$PROFILE","$WORK","$EXEC","$ATTEMPT","$STEP","$ARTIFACT",65536,"s","d",1,1,"native_crop"])",
     "refused: invalid value: integer `65536`, expected u16"},
    {&from_bytes<WorkRecordMediaRefV1>,
     R"(["$PROFILE","$WORK","$EXEC","$ATTEMPT","$STEP","$ARTIFACT",1,"s","d",-1,1,"native_crop"])",
     "refused: invalid value: integer `-1`, expected u16"},
};

// Runs the whole table in one test. The check inside is an EXPECT, so a failing row does not keep
// the later ones from running, and the raw input printed with it tells which row it was.
TEST(SideRecordReaders, StoredTextsReadOrNameWhatFailed) {
  for (const auto& c : kCases) {
    // A copy, because the long lists are put into it and the table's own texts are constant.
    std::string out = c.out;
    // These two markers are replaced here and not in fill because only expected refusals use them.
    work::test_ids::replace_all(out, "@STATES", kTenStates);
    work::test_ids::replace_all(out, "@MEDIAKEYS", kMediaKeys);
    // The expected text goes through fill as well. Otherwise a written record with its full
    // identifiers would be compared with a text that still says $ID or $WORK.
    EXPECT_EQ(c.read(c.in), fill(out)) << c.in;
  }
}

// A media reference outside its size reads, and the check after reading refuses it.
TEST(SideRecordReaders, MediaSizeIsJudgedAfterReading) {
  // The same text that passes the round trip in the table, here kept as a value so that the later
  // check can be run on it.
  const auto ref = json::read<WorkRecordMediaRefV1>(fill(kMediaRef), json::persisted);
  // An ASSERT, because the lines below dereference ref. The message is built only on failure,
  // which is when there is an error to ask for.
  ASSERT_TRUE(ref) << ref.error().to_string();
  // The width arrives as written, neither clamped nor zeroed, so the refusal below comes from the
  // check and not from the reader.
  EXPECT_EQ(ref->width, 321);
  EXPECT_EQ(work::record_media_ref_is_valid(*ref), work::kInvalid);
}

// The Work site list reads whole; the setting refuses a 513th entry and a site that is not a plain lower-case host.
TEST(SideRecordReaders, TheSiteSettingJudgesWhatTheReaderTook) {
  // Builds a list of count entries with different sites. list_of(2) gives
  // [{"site":"s0.example","access":"ask"},{"site":"s1.example","access":"ask"}]. Since no site
  // repeats and each is lower-case, the number of entries is the only thing that differs between
  // the two calls below.
  const auto list_of = [](int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
      // The comma goes before each entry but the first, so no trailing comma is left for the
      // parser to refuse. The std::string around the literal is needed because two character
      // pointers cannot be added.
      text += (i ? "," : "") + std::string(R"({"site":"s)") + std::to_string(i) + R"(.example","access":"ask"})";
    }
    return text + "]";
  };
  // 512 entries are the most that pass. Together with the next line this pins the limit from both
  // sides.
  EXPECT_TRUE(work::read_work_site_access(list_of(512)));
  // Comparing with std::unexpected requires an error and this very one. A list that was read, or
  // one refused for another reason, fails the test.
  EXPECT_EQ(work::read_work_site_access(list_of(513)), std::unexpected(work::WorkRefusal::Invalid));
  // One capital letter is enough to refuse the list. The table above shows the entry reader taking
  // "Mail.Example.com" as it stands, so the rule about the host belongs to the setting.
  EXPECT_EQ(work::read_work_site_access(R"([{"site":"Mail.example.com","access":"ask"}])"),
            std::unexpected(work::WorkRefusal::Invalid));
}

}  // namespace side_record_readers_test
}  // namespace nomvel::core
