/*
 * Pins the JSON form of the records about local commands, files and folders, and the registry
 * entries that describe them. Most cases go through expect_round_trip, which reads the text,
 * compares the value and then requires the writer to give back the same bytes, so key order and
 * spelling are part of what is tested. Refused texts go through refusal, which returns the
 * reader's message or kRead when the text was accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::work {
namespace work_local_json_test {

using test_support::expect_round_trip;
using test_support::kRead;
using test_support::refusal;

// Here an absent exit or signal is written as null, in contrast to the local step below, which
// leaves absent members out.
TEST(WorkCommandJson, ExitAndSignalAreWrittenAsNullWhenAbsent) {
  WorkCommandEvidenceV1 evidence{"/w", "ls -l", std::nullopt, std::nullopt, 12, 3, "ab", "a\n", false};
  expect_round_trip(std::string(R"({"cwd":"/w","command":"ls -l","exit":null,"signal":null,"elapsed_ms":12,)") +
                        R"("bytes":3,"digest":"ab","text":"a\n","truncated":false})",
                    evidence);
  // A negative exit must survive, so the member is signed.
  evidence.exit = -1;
  evidence.truncated = true;
  expect_round_trip(std::string(R"({"cwd":"/w","command":"ls -l","exit":-1,"signal":null,"elapsed_ms":12,)") +
                        R"("bytes":3,"digest":"ab","text":"a\n","truncated":true})",
                    evidence);

  // A default outcome has no exit and no signal, and zero or empty for the rest.
  expect_round_trip(R"({"exit":null,"signal":null,"elapsed_ms":0,"bytes":0,"digest":""})", WorkCommandOutcomeV1{});
  // 4294967295 is 2^32 - 1, the largest value that 32 unsigned bits hold, so the elapsed time is
  // tested at its upper end.
  expect_round_trip(R"({"exit":null,"signal":9,"elapsed_ms":4294967295,"bytes":7,"digest":"d"})",
                    WorkCommandOutcomeV1{std::nullopt, 9, 4294967295u, 7, "d"});
  // Missing optional integers read as none; every other key is required.
  EXPECT_EQ(json::read<WorkCommandOutcomeV1>(R"({"elapsed_ms":0,"bytes":0,"digest":""})", json::work_conventions),
            WorkCommandOutcomeV1{});
  EXPECT_EQ(refusal<WorkCommandOutcomeV1>(R"({"exit":null,"signal":null,"bytes":0,"digest":""})"),
            "missing field `elapsed_ms`");
  // 2147483648 is one above the largest signed 32-bit value, so it must be refused rather than
  // wrap to a negative exit. The comparison with kRead asks just for a refusal and leaves the
  // wording open.
  EXPECT_NE(refusal<WorkCommandEvidenceV1>(R"({"cwd":"/w","command":"c","exit":2147483648,"signal":null,)"
                                           R"("elapsed_ms":0,"bytes":0,"digest":"","text":"","truncated":false})"),
            kRead);
}

// Reading and writing are not symmetric here: a missing elapsed_ms reads as 0, but the writer puts
// the key in, so the text gains it on the way back. The other three keys are required.
TEST(WorkCommandJson, OutputReadsWithoutElapsedAndWritesAllFourKeys) {
  auto read = json::read<WorkCommandOutputV1>(R"({"text":"ok","bytes":2,"truncated":false})", json::work_conventions);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->elapsed_ms, 0u);
  EXPECT_EQ(json::write(*read), R"({"elapsed_ms":0,"text":"ok","bytes":2,"truncated":false})");
  const char* const messages[] = {
      "missing field `text`",
      "missing field `bytes`",
      "missing field `truncated`",
      "invalid type: integer `0`, expected a boolean",
  };
  // The counter steps once per text and picks the message at the same position, so the two lists
  // must keep the same order and length.
  for (std::size_t at = 0;
       const char* text : {R"({"elapsed_ms":1,"bytes":2,"truncated":false})",
                           R"({"elapsed_ms":1,"text":"",)"
                           R"("truncated":false})",
                           R"({"elapsed_ms":1,"text":"","bytes":2})", R"({"text":"","bytes":2,"truncated":0})"}) {
    EXPECT_EQ(refusal<WorkCommandOutputV1>(text), messages[at++]) << text;
  }
}

// The snake case spelling is the stored form; the names used in the C++ enumeration, such as
// "Network", are refused.
TEST(WorkCommandJson, PolicyEnumerationsReadOnlyTheirSnakeCaseStrings) {
  struct Row {
    std::string reason;
    bool read;
  };
  const Row rows[] = {
      {"inspection", true},     {"project_execution", true}, {"file_change", true},   {"unknown_program", true},
      {"network", true},        {"destructive", true},       {"privilege", true},     {"outside_roots", true},
      {"shell_syntax", true},   {"Network", false},          {"ProjectExecution", false}, {"shell", false},
  };
  // Just the reason varies. The class, scope and root are valid in each row, so a refusal can come
  // from the reason alone.
  for (const auto& row : rows) {
    const std::string text = R"({"class":"ask","reason":")" + row.reason + R"(","scope":"folder","root":"/r"})";
    auto read = json::read<WorkCommandPolicyV1>(text, json::work_conventions);
    EXPECT_EQ(read.has_value(), row.read) << row.reason;
    // The three refused rows have no value to write, and reading through an empty result must be
    // avoided.
    if (read) {
      EXPECT_EQ(json::write(*read), text);
    }
  }
  // In the raw string the two backslashes are the JSON escape for one; in the ordinary literal
  // they are the C++ escape for one. Both sides therefore mean a path with a single backslash.
  expect_round_trip(R"({"class":"write","reason":"file_change","scope":"none","root":"C:\\src"})",
                    WorkCommandPolicyV1{WorkCommandClassV1::Write, WorkCommandReasonV1::FileChange,
                                        WorkCommandApprovalScopeV1::None, "C:\\src"});
  // The first three messages show that class and scope are matched by exact case and against their
  // own lists: "Command" fails although "command" is a known scope.
  const char* const messages[] = {
      "unknown variant `Read`, expected one of `read`, `write`, `ask`",
      "unknown variant `exec`, expected one of `read`, `write`, `ask`",
      "unknown variant `Command`, expected one of `none`, `folder`, `command`",
      "missing field `root`",
  };
  for (std::size_t at = 0; const char* text : {R"({"class":"Read","reason":"network","scope":"none","root":""})",
                                               R"({"class":"exec","reason":"network","scope":"none","root":""})",
                                               R"({"class":"read","reason":"network","scope":"Command","root":""})",
                                               R"({"class":"read","reason":"network","scope":"none"})"}) {
    EXPECT_EQ(refusal<WorkCommandPolicyV1>(text), messages[at++]) << text;
  }
}

// With nothing set the record is written as an empty object, so a reader must take a missing key
// as "not present".
TEST(WorkLocalStepJson, OnlyPresentFieldsAreWritten) {
  expect_round_trip("{}", WorkLocalStepV1{});
  WorkLocalStepV1 titled;
  titled.page_title = "Home";
  expect_round_trip(R"({"page_title":"Home"})", titled);
  // A folder question for any folder carries no "folder".
  WorkLocalStepV1 folder;
  folder.folder = "/home/a";
  expect_round_trip(R"({"folder":"/home/a"})", folder);
  // Filled by position, so the values have to follow the declared order of the members. The short
  // distinct texts make a swap of two members show up in the output.
  WorkLocalStepV1 full{"T",
                       WorkCommandPolicyV1{WorkCommandClassV1::Read, WorkCommandReasonV1::Inspection,
                                           WorkCommandApprovalScopeV1::Command, "/r"},
                       WorkCommandOutputV1{3, "o", 1, true},
                       "p",
                       "d",
                       "/f"};
  expect_round_trip(std::string(R"({"page_title":"T","policy":{"class":"read","reason":"inspection",)") +
                        R"("scope":"command","root":"/r"},"output":{"elapsed_ms":3,"text":"o","bytes":1,)" +
                        R"("truncated":true},"proposal":"p","before_digest":"d","folder":"/f"})",
                    full);
  // Keys are optional here but unknown ones are still refused, so a misspelt key does not pass as
  // an absent one.
  EXPECT_EQ(
      refusal<WorkLocalStepV1>(R"({"title":"x"})"),
      "unknown field `title`, expected one of `page_title`, `policy`, `output`, `proposal`, `before_digest`, `folder`");
}

// Unlike the local step, these small records need each of their keys. The three line numbers
// differ in the first case, so a mix-up of first, last and total would be seen.
TEST(WorkLocalStepJson, LinesReplacementsAndApprovals) {
  expect_round_trip(R"({"first":1,"last":40,"total":120})", WorkFileLinesV1{1, 40, 120});
  expect_round_trip(R"({"old":"a","new":"b"})", WorkFileReplacementV1{"a", "b"});
  // Beyond 2^53 the decimal text keeps every digit.
  expect_round_trip(R"({"root":"/r","at":"9007199254740993"})", runtime::WorkFolderApprovalV1{"/r", "9007199254740993"});
  const char* const messages[] = {
      "missing field `total`",
      "missing field `last`",
      "missing field `first`",
  };
  // Each text leaves out a different key, in the order of the messages above: total, last, then
  // first.
  for (std::size_t at = 0;
       const char* text : {R"({"first":1,"last":2})", R"({"first":1,"total":2})", R"({"last":1,"total":2})"}) {
    EXPECT_EQ(refusal<WorkFileLinesV1>(text), messages[at++]) << text;
  }
  EXPECT_EQ(refusal<WorkFileReplacementV1>(R"({"old":"a"})"), "missing field `new`");
}

// Six types are added by hand, yet twelve names are looked up below. The others, such as the
// policy's enumerations, have to arrive through the members of the added types.
TEST(WorkLocalRegistry, EntriesUnderTheLocalModule) {
  json::Registry r;
  r.add<runtime::WorkCommandRecordV1>();
  r.add<WorkCommandOutcomeV1>();
  r.add<WorkLocalStepV1>();
  r.add<WorkFileLinesV1>();
  r.add<WorkFileReplacementV1>();
  r.add<runtime::WorkFolderApprovalV1>();
  // Holds when the types that entries refer to are registered too. It is checked after the last
  // add, because a reference may be filled by a later one.
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
  for (const char* name : {"WorkCommandRecordV1", "WorkCommandEvidenceV1", "WorkCommandOutcomeV1",
                           "WorkCommandOutputV1", "WorkCommandPolicyV1", "WorkCommandClassV1", "WorkCommandReasonV1",
                           "WorkCommandApprovalScopeV1", "WorkLocalStepV1", "WorkFileLinesV1",
                           "WorkFileReplacementV1", "WorkFolderApprovalV1"}) {
    // Entries are found by their full module path, while the entry's own name is the short one, so
    // both are checked.
    const auto* entry = r.find(std::string("nomvel_core::work::runtime::local::") + name);
    // Stops before the pointer is used, since a failed lookup gives null.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->name, name);
  }
}

}  // namespace
}  // namespace nomvel::core::work
