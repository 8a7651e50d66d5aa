/*
 * Checks the JSON form of the records kept for files, searches, commands, folder approvals and
 * pages, then the bounds on a page's evidence. The JSON tests share one shape: expect_rows pairs
 * an input with the text it must be written back as, nullptr standing for the input itself, and
 * expect_refused pairs a bad input with its error message. Names such as `$NODE` and `@SEARCH` are
 * placeholders in the row text; `@SEARCH` is no JSON until it is replaced. The last test leaves
 * JSON aside and passes structs straight to check_page_evidence.
 */
#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace work_execution_evidence_test {

using namespace test_ids;
using runtime::WorkCommandRecordV1;
using runtime::WorkFolderApprovalV1;

// The digests before and after a change, and `lines`, are left out when they have no value. A null
// for them reads as absent, so the last row comes in with two nulls and goes out with neither
// member.
TEST(WorkFileRecord, RowsAndRefusals) {
  expect_rows<runtime::WorkFileRecordV1>({
      // A listing has no file bytes of its own: its digest, size and cut flag are still written.
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p","name":"p","kind":"directory",)"
       R"("bytes":0,"digest":"","text":"a/\nb","truncated":false}})",
       nullptr},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p/q","name":"q","kind":"search",)"
       R"("bytes":0,"digest":"","text":"","truncated":false}})",
       nullptr},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p/a.rs","name":"a.rs","kind":"written",)"
       R"("bytes":12,"digest":"ab","text":"+x","truncated":true,"before_digest":"b0","after_digest":"a1",)"
       R"("lines":{"first":1,"last":2,"total":40}}})",
       nullptr},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p","name":"p","kind":"text",)"
       R"("bytes":3,"digest":"d","text":"abc","truncated":false,"before_digest":null,"lines":null}})",
       R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p","name":"p","kind":"text",)"
       R"("bytes":3,"digest":"d","text":"abc","truncated":false}})"},
  });
  // Variant names match by case, an empty digest must still be present, and `lines` is whole or
  // absent: once the object is there, all three of its numbers are required.
  expect_refused<runtime::WorkFileRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p","name":"p","kind":"Directory",)"
       R"("bytes":0,"digest":"","text":"","truncated":false}})",
       "unknown variant `Directory`, expected one of `directory`, `text`, `binary`, `search`, `written`, `moved`, "
       "`deleted`"},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p","name":"p","kind":"text",)"
       R"("bytes":0,"text":"","truncated":false}})",
       "missing field `digest`"},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p","name":"p","kind":"text",)"
       R"("bytes":0,"digest":"","text":"","truncated":false,"lines":{"first":1,"last":2}}})",
       "missing field `total`"},
  });
}

TEST(WorkProviderSearchRecord, RankingIsLeftOutWhenNone) {
  // `preferred` is given as [2,1] and must come back in that order, since it is a ranking and not
  // a set.
  expect_rows<runtime::WorkProviderSearchRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":@SEARCH})", nullptr},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":@SEARCH,"ranking":{"preferred":[2,1],)"
       R"("usage":{"model_tokens":5,"cost_micro_usd":1,"operations":1,"accounting":"exact"}}})",
       nullptr},
  });
  expect_refused<runtime::WorkProviderSearchRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT"})", "missing field `evidence`"},
  });
}

// Unlike the optional members of a file record, `exit` and `signal` are written as null when
// empty. The second row omits `signal` and gets it back as null between `exit` and `elapsed_ms`;
// its exit of -1 needs a signed number.
TEST(WorkCommandRecord, ExitAndSignalAreNullWhenNone) {
  expect_rows<WorkCommandRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/p","command":"ls",)"
       R"("exit":null,"signal":null,"elapsed_ms":0,"bytes":0,"digest":"","text":"","truncated":false}})",
       nullptr},
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/p","command":"false",)"
       R"("exit":-1,"elapsed_ms":5,"bytes":1,"digest":"d","text":"x","truncated":false}})",
       R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/p","command":"false",)"
       R"("exit":-1,"signal":null,"elapsed_ms":5,"bytes":1,"digest":"d","text":"x","truncated":false}})"},
  });
  // `truncated` has no default here, while a page record that lacks it reads as false.
  expect_refused<WorkCommandRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/p","command":"ls",)"
       R"("elapsed_ms":0,"bytes":0,"digest":"","text":""}})",
       "missing field `truncated`"},
  });
}

TEST(WorkFolderApproval, AtIsText) {
  expect_rows<WorkFolderApprovalV1>({{R"({"root":"/home/p","at":"1712345678"})", nullptr}});
  // A bare number is refused and not turned into text, even when its digits are the ones accepted
  // above as a string.
  expect_refused<WorkFolderApprovalV1>({
      {R"({"root":"/home/p","at":1712345678})", "invalid type: integer `1712345678`, expected a string"},
      {R"({"at":"1"})", "missing field `root`"},
  });
}

TEST(WorkPageRecord, RowsAndRefusals) {
  expect_rows<runtime::WorkPageRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","page":{"url":"https://docs.example/pricing",)"
       R"("title":"Plans","text":"Pricing","truncated":false,"bytes":7}})",
       nullptr},
      // A record written before its optional members were known reads as a page with no title and no text.
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","page":{"url":"https://docs.example/"}})",
       R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","page":{"url":"https://docs.example/",)"
       R"("title":"","text":"","truncated":false,"bytes":0}})"},
  });
  // `url` is the one member of `page` without a default.
  expect_refused<runtime::WorkPageRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","page":{"title":"Plans"}})", "missing field `url`"},
  });
}

TEST(WorkPageRecord, OnlyAPublicPageWithinItsBoundsPasses) {
  // The text is 21 bytes long (7, a newline, 13), equal to `bytes`, so the page counts as whole.
  // It also shows that a line break is fine in the text, though the title may not hold one.
  const runtime::WorkPageEvidenceV1 base{"https://docs.example/pricing", "Plans", "Pricing\nThe team plan", false, 21};
  struct Case {
    const char* name;
    // A plain function pointer, so the changes in the table must be lambdas that capture nothing.
    void (*change)(runtime::WorkPageEvidenceV1&);
    bool ok;
  };
  // The last three cases tie `bytes` to the 21 bytes of text: 3 is less than what is kept, 21 with
  // the cut flag set claims a cut that did not happen, and 40 without the flag hides one.
  const Case cases[] = {
      {"as read", [](runtime::WorkPageEvidenceV1&) {}, true},
      {"no title and no text",
       [](runtime::WorkPageEvidenceV1& p) {
         // `bytes` has to drop to 0 along with the text; left at 21, the page would look cut
         // without saying so.
         p = {p.url, "", "", false, 0};
       },
       true},
      {"cut at its bound",
       [](runtime::WorkPageEvidenceV1& p) {
         // The bound is inclusive: a text of exactly this many bytes passes.
         p.text = std::string(runtime::kPageEvidenceTextBytes, 'a');
         // The size before the cut, hence larger than the text that was kept.
         p.bytes = 9'000;
         p.truncated = true;
       },
       true},
      {"past its bound",
       [](runtime::WorkPageEvidenceV1& p) {
         p.text = std::string(runtime::kPageEvidenceTextBytes + 1, 'a');
         p.bytes = 9'000;
         p.truncated = true;
       },
       false},
      {"plain http", [](runtime::WorkPageEvidenceV1& p) { p.url = "http://docs.example/"; }, false},
      {"plain http on this computer", [](runtime::WorkPageEvidenceV1& p) { p.url = "http://127.0.0.1:4000/"; }, true},
      {"plain http on the person's network", [](runtime::WorkPageEvidenceV1& p) { p.url = "http://192.168.1.20/"; },
       false},
      {"another scheme", [](runtime::WorkPageEvidenceV1& p) { p.url = "javascript:alert(1)"; }, false},
      {"no address", [](runtime::WorkPageEvidenceV1& p) { p.url = ""; }, false},
      {"an address past its bound",
       [](runtime::WorkPageEvidenceV1& p) {
         // The prefix is 21 bytes, so the address ends up 21 over the bound.
         p.url = "https://docs.example/" + std::string(runtime::kPageEvidenceUrlBytes, 'a');
       },
       false},
      {"a title of two lines", [](runtime::WorkPageEvidenceV1& p) { p.title = "Plans\nand prices"; }, false},
      {"a title past its bound",
       [](runtime::WorkPageEvidenceV1& p) { p.title = std::string(runtime::kPageEvidenceTitleBytes + 1, 't'); }, false},
      {"a control character", [](runtime::WorkPageEvidenceV1& p) { p.text = "Pricing\x1b[31m"; }, false},
      {"bytes short of the text", [](runtime::WorkPageEvidenceV1& p) { p.bytes = 3; }, false},
      {"cut but whole", [](runtime::WorkPageEvidenceV1& p) { p.truncated = true; }, false},
      {"whole but cut", [](runtime::WorkPageEvidenceV1& p) { p.bytes = 40; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    runtime::WorkPageEvidenceV1 page = base;
    c.change(page);
    // Compares acceptance only; the reason for a refusal is not looked at.
    EXPECT_EQ(static_cast<bool>(runtime::check_page_evidence(page)), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace nomvel::core::work
