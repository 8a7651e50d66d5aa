/*
 * Drives the checks on paths, commands, outputs, labels and local-step records through case tables
 * and edited copies of valid records. The path and step tables compare only accepted against
 * refused, while the direct assertions also pin a refusal to kInvalid. Each evidence test first
 * shows that its base record passes and then edits copies of it, so a refusal points to the edit.
 * Where a length limit is tried from both sides, the longest accepted text stands beside one that
 * is a single byte longer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/local.hpp"
#include "work/repeat.hpp"

namespace work_local_test {

using namespace nomvel::core::work;
using testing_util::repeat;


// Thirty-two copies of two characters give 64 hex digits. Upper and lower case are mixed, so
// wherever this digest is accepted, mixed case is shown to be accepted too.
const std::string kDigest = repeat("aB", 32);

TEST(WorkPathText, Shapes) {
  struct Case {
    std::string path;
    bool ok;
  };
  // A reserved device name is refused in either case, also before an extension or a space ("con
  // .txt"), but longer words such as CONSOLE pass. The length rows count the prefix: 3 + 1021 =
  // 1024 bytes pass, while 3 + 1022 and 1 + 1024 both make 1025 and fail. The literal ending in
  // \x85 is split before "b" because b is a hex digit and would otherwise be read as part of the
  // escape.
  const Case cases[] = {
      // Drive form
      {"C:\\Users\\me\\project", true},
      {"c:/Users/me/file.txt", true},
      {"C:\\", true},
      {"C:\\a\\\\b\\", true},  // empty components pass
      {"C:", false},
      {"C:a", false},
      {"1:\\a", false},
      {"a\\b", false},
      {"C:\\a\\CON.txt", false},
      {"C:\\a\\con .txt", false},
      {"C:\\a\\Lpt9", false},
      {"C:\\a\\com\xC2\xB2.log", false},
      {"C:\\a\\CONOUT$", false},
      {"C:\\COM0", true},
      {"C:\\a\\CONSOLE.txt", true},
      {"C:\\a\\AUXILIARY", true},
      {"C:\\a.", false},
      {"C:\\a\\b ", false},
      {"C:\\a\\..\\b", false},
      {"C:\\a\\.\\b", false},
      {"C:\\a\\b..c.txt", true},
      {"C:\\a\\b:c", false},
      {"C:\\a\\b?c", false},
      {"C:\\a\\\"b\"", false},
      // Verbatim and UNC forms
      {"\\\\?\\C:\\a", true},
      {"\\\\?\\C", false},
      {"\\\\?\\UNC\\server\\share\\a", true},
      {"\\\\server\\share", true},
      {"//server/share/dir", true},
      {"\\\\server", false},
      {"\\\\server\\", false},
      {"\\\\\\share", false},
      {"\\\\server\\\\x", false},
      {"\\\\.\\pipe\\x", false},
      // "/"-rooted form
      {"/", true},
      {"/home/u/proj", true},
      {"/home/u/proj/", true},
      {"/home/u/My Files/notes.", true},  // Windows-only component rules do not apply
      {"/home/u/proj/../../.ssh/x", false},
      {"/home/u/./proj", false},
      {"/..", false},
      {"/home//u", false},
      {"/home/u\n", false},
      // Length and control characters
      {"", false},
      {"C:\\" + repeat("a", 1021), true},
      {"C:\\" + repeat("a", 1022), false},
      {"/" + repeat("a", 1024), false},
      {"C:\\a\tb", false},
      {"C:\\a\xC2\x85" "b", false},
      {"C:\\a\xFF", false},
  };
  for (const auto& c : cases) {
    // Some rows hold line feeds, control characters or bytes that are not UTF-8. PrintToString
    // escapes them, so the failure message stays readable.
    EXPECT_EQ(is_valid_work_path_text(c.path).is_accepted(), c.ok) << testing::PrintToString(c.path);
  }
}

// The three kinds of text differ in what they allow: a command may hold a tab but no line break
// and may not be blank, an output may be empty and may hold tabs and line feeds, and a label may
// hold neither a tab nor nothing at all. A carriage return is refused in both commands and
// outputs.
TEST(WorkLocalTexts, CommandOutputLabel) {
  EXPECT_TRUE(check_command_text("git status\t--short"));
  EXPECT_EQ(check_command_text("git status\nrm -rf x"), kInvalid);
  EXPECT_EQ(check_command_text("   "), kInvalid);
  EXPECT_TRUE(check_command_text(repeat("a", 4096)));
  EXPECT_EQ(check_command_text(repeat("a", 4097)), kInvalid);
  EXPECT_EQ(check_command_text("a\rb"), kInvalid);

  EXPECT_TRUE(check_output_text(""));
  EXPECT_TRUE(check_output_text("line 1\n\tline 2\n"));
  EXPECT_EQ(check_output_text("progress\r100%"), kInvalid);
  EXPECT_TRUE(check_output_text(repeat("a", 16384)));
  EXPECT_EQ(check_output_text(repeat("a", 16385)), kInvalid);

  EXPECT_TRUE(check_label_text("Project README"));
  EXPECT_EQ(check_label_text(""), kInvalid);
  EXPECT_EQ(check_label_text("a\tb"), kInvalid);
  EXPECT_TRUE(check_label_text(repeat("a", 512)));
  EXPECT_EQ(check_label_text(repeat("a", 513)), kInvalid);

  EXPECT_TRUE(nomvel::core::is_hex_digest(kDigest));
  // Dropping one character leaves 63 valid hex digits, so only the length can refuse it. The next
  // row has the right length, so only the alphabet can.
  EXPECT_FALSE(nomvel::core::is_hex_digest(kDigest.substr(1)));
  EXPECT_FALSE(nomvel::core::is_hex_digest(repeat("g", 64)));
}

TEST(WorkLocalRecords, CommandEvidence) {
  const WorkCommandEvidenceV1 base{.cwd = "C:\\proj", .command = "cargo test", .exit = 0, .signal = std::nullopt,
                                   .elapsed_ms = 120, .bytes = 5, .digest = kDigest, .text = "ok\n", .truncated = false};
  EXPECT_TRUE(check_command_evidence(base));
  auto e = base;
  e.signal = 9;
  EXPECT_EQ(check_command_evidence(e), kInvalid);  // an exit code and a signal
  // The signal set above is still in this copy. Clearing the exit code leaves the signal alone,
  // which passes, so the refusal before came from having both.
  e.exit.reset();
  EXPECT_TRUE(check_command_evidence(e));
  e = base;
  e.cwd = "proj";
  EXPECT_EQ(check_command_evidence(e), kInvalid);
  e = base;
  // A command record must carry a digest, unlike the file record in the next test, whose base
  // passes with an empty one.
  e.digest = "";
  EXPECT_EQ(check_command_evidence(e), kInvalid);
  e = base;
  // The escape character is refused even though output may hold line feeds and tabs, so coloured
  // terminal output has to be stripped before it is stored in a record.
  e.text = "\x1b[31mred";
  EXPECT_EQ(check_command_evidence(e), kInvalid);
}

TEST(WorkLocalRecords, FileEvidence) {
  // A directory with zero bytes, no digest and a listing as its text is the plainest record that
  // passes. The optional digests start unset, so each edit below adds just what it tests.
  const WorkFileEvidenceV1 base{.path = "C:\\proj\\src", .name = "src", .kind = WorkFileKindV1::Directory,
                                .bytes = 0, .digest = "", .text = "main.rs\nlib.rs", .truncated = false,
                                .before_digest = std::nullopt, .after_digest = std::nullopt, .lines = std::nullopt};
  EXPECT_TRUE(check_file_evidence(base));
  auto e = base;
  e.digest = kDigest;
  e.before_digest = kDigest;
  e.after_digest = kDigest;
  EXPECT_TRUE(check_file_evidence(e));
  // The other two digests are still well formed here, so one malformed digest is enough to refuse
  // the record.
  e.after_digest = "abc";
  EXPECT_EQ(check_file_evidence(e), kInvalid);
  e = base;
  e.name = "";
  EXPECT_EQ(check_file_evidence(e), kInvalid);
  // This overwrites the empty name from the step above, so the copy again has a single fault, now
  // the length.
  e.name = repeat("n", 256);
  EXPECT_EQ(check_file_evidence(e), kInvalid);
  e = base;
  e.digest = "abc";
  EXPECT_EQ(check_file_evidence(e), kInvalid);
}

// An edit comes in one of two forms: a single old and new passage with an empty list, or a list of
// replacements with both passages empty. An empty new text is a deletion and passes, but an old
// text may not be empty in either form.
TEST(WorkLocalRecords, FileEdit) {
  using R = WorkFileReplacementV1;
  const std::vector<R> none;
  EXPECT_TRUE(check_file_edit("old", "", none));
  EXPECT_EQ(check_file_edit("", "new", none), kInvalid);
  // The explicit length of 3 keeps the NUL and the b after it. Built from the pointer alone, the
  // string would stop at "a" and the NUL would go untested.
  EXPECT_EQ(check_file_edit(std::string("a\0b", 3), "x", none), kInvalid);
  // Old and new have separate limits: 65536 bytes on each side pass, although together they make
  // 131072.
  EXPECT_TRUE(check_file_edit(repeat("o", 65536), repeat("n", 65536), none));
  EXPECT_EQ(check_file_edit(repeat("o", 65537), "", none), kInvalid);

  const std::vector<R> two = {{"a", "b"}, {"c", "d"}};
  EXPECT_TRUE(check_file_edit("", "", two));
  EXPECT_EQ(check_file_edit("a", "", two), kInvalid);  // a passage beside replacements
  // Two replacements may not share the same old text, even when their new texts differ.
  EXPECT_EQ(check_file_edit("", "", std::vector<R>{{"a", "b"}, {"a", "c"}}), kInvalid);
  EXPECT_EQ(check_file_edit("", "", std::vector<R>{{"a", "b"}, {"", "c"}}), kInvalid);

  std::vector<R> many;
  // The number makes each old text distinct, so the nine entries can't be refused as duplicates,
  // only for their count. Removing one leaves eight, which pass.
  for (int i = 0; i < 9; ++i) many.push_back({"old" + std::to_string(i), "new"});
  EXPECT_EQ(check_file_edit("", "", many), kInvalid);
  many.pop_back();
  EXPECT_TRUE(check_file_edit("", "", many));

  // Each passage fits alone; together the old texts are one byte over.
  EXPECT_EQ(check_file_edit("", "", std::vector<R>{{repeat("a", 32768), ""}, {repeat("b", 32769), ""}}), kInvalid);
  // The new texts are summed in the same way: 32768 + 32769 = 65537. The old texts are one byte
  // each here, so only the new side is over.
  EXPECT_EQ(check_file_edit("", "", std::vector<R>{{"a", repeat("a", 32768)}, {"b", repeat("b", 32769)}}), kInvalid);
}

TEST(WorkLocalRecords, LocalStepFieldsBelongToTheirKinds) {
  const WorkCommandPolicyV1 read_policy{.class_ = WorkCommandClassV1::Read, .reason = WorkCommandReasonV1::Inspection,
                                        .scope = WorkCommandApprovalScopeV1::None, .root = "C:\\proj"};
  struct Case {
    const char* name;
    WorkLocalStepV1 local;
    std::string kind;
    std::string purpose;
    bool ok;
  };
  // Copies the shared policy and replaces only its class and scope. Reason and root stay as they
  // were, so the verdicts in these rows turn on the pairing of class and scope.
  const auto with_policy = [&](WorkCommandClassV1 c, WorkCommandApprovalScopeV1 s) {
    WorkLocalStepV1 l;
    l.policy = read_policy;
    l.policy->class_ = c;
    l.policy->scope = s;
    return l;
  };
  using C = WorkCommandClassV1;
  using S = WorkCommandApprovalScopeV1;
  // A local record with one field set.
  const auto with = [](auto member, auto value) {
    // Takes a pointer to a member, so one helper can set fields of different types. The rest of
    // the record keeps its defaults, which the "empty" row shows to be valid.
    WorkLocalStepV1 l;
    l.*member = value;
    return l;
  };
  using L = WorkLocalStepV1;
  // A field passes only on a step it belongs to: a title on read, a policy on run_command, a
  // folder on an ask whose purpose is "folder". Absence is allowed, as the folder question without
  // a folder shows. By class, read takes scope None, write takes None or Folder, and ask takes
  // Command but not None.
  const Case cases[] = {
      {"empty", {}, "navigate", "", true},
      {"title on read", with(&L::page_title, "Docs"), "read", "", true},
      {"title on navigate", with(&L::page_title, "Docs"), "navigate", "", false},
      {"title with a line feed", with(&L::page_title, "a\nb"), "read", "", false},
      {"read policy", with_policy(C::Read, S::None), "run_command", "", true},
      {"policy on a file step", with_policy(C::Read, S::None), "read_file", "", false},
      {"read with folder scope", with_policy(C::Read, S::Folder), "run_command", "", false},
      {"write with folder scope", with_policy(C::Write, S::Folder), "run_command", "", true},
      {"write with none", with_policy(C::Write, S::None), "run_command", "", true},
      {"write with command scope", with_policy(C::Write, S::Command), "run_command", "", false},
      {"ask with command scope", with_policy(C::Ask, S::Command), "run_command", "", true},
      {"ask with none", with_policy(C::Ask, S::None), "run_command", "", false},
      {"output without policy", with(&L::output, WorkCommandOutputV1{}), "run_command", "", false},
      {"proposal on edit_file", with(&L::proposal, "- a\n+ b"), "edit_file", "", true},
      {"proposal on run_command", with(&L::proposal, "x"), "run_command", "", false},
      {"before digest", with(&L::before_digest, kDigest), "write_file", "", true},
      {"short before digest", with(&L::before_digest, "abc"), "write_file", "", false},
      {"folder on a folder question", with(&L::folder, "C:\\Users\\me\\Documents"), "ask", "folder", true},
      {"folder question without folder", {}, "ask", "folder", true},
      {"folder on another question", with(&L::folder, "C:\\Users"), "ask", "question", false},
      {"folder climbing out", with(&L::folder, "/home/u/../../etc"), "ask", "folder", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_local_step_record(c.local, c.kind, c.purpose).is_accepted(), c.ok) << c.name;
  }
  auto l = with_policy(C::Read, S::None);
  // The table refuses output without a policy; here the policy is already set, so the same field
  // passes.
  l.output = WorkCommandOutputV1{.elapsed_ms = 3, .text = "ok\n", .bytes = 3, .truncated = false};
  EXPECT_TRUE(check_local_step_record(l, "run_command"));
  // The root has to be a valid path as well. Nothing else changed since the accepted call, so the
  // relative root alone causes the refusal.
  l.policy->root = "relative";
  EXPECT_EQ(check_local_step_record(l, "run_command"), kInvalid);
}

}  // namespace
