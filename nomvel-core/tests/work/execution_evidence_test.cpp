#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace work_execution_evidence_test {

using namespace test_ids;
using runtime::WorkCommandRecordV1;
using runtime::WorkFolderApprovalV1;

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
  expect_refused<WorkCommandRecordV1>({
      {R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/p","command":"ls",)"
       R"("elapsed_ms":0,"bytes":0,"digest":"","text":""}})",
       "missing field `truncated`"},
  });
}

TEST(WorkFolderApproval, AtIsText) {
  expect_rows<WorkFolderApprovalV1>({{R"({"root":"/home/p","at":"1712345678"})", nullptr}});
  expect_refused<WorkFolderApprovalV1>({
      {R"({"root":"/home/p","at":1712345678})", "invalid type: integer `1712345678`, expected a string"},
      {R"({"at":"1"})", "missing field `root`"},
  });
}

}  // namespace
}  // namespace nomvel::core::work
