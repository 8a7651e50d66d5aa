/*
 * Pins down which field values the work object validator accepts for a diff, a draft and a
 * project, and which rule number, field path and measurements it reports otherwise. A base builder
 * supplies a valid object, and a table of named mutators changes it, pairing the change with the
 * expected fault, or std::nullopt where the result must still be valid. Limits are mostly tested
 * in pairs, the last accepted size and the first rejected one. Two tests stand apart from the
 * tables: one calls the validator directly for a text budget that spans several fields, the other
 * calls the relative path check on plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/object_cases.hpp"
#include "work/repeat.hpp"

namespace work_change_objects_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::testing_util;
using K = WorkFieldFaultKind;
using Op = WorkDiffOpV1;

// "é" is two bytes, one character.
const std::string kE = "\xC3\xA9";

// Must pass validation itself, which the "base" case confirms; a base with a fault of its own
// could hide the one a case expects.
WorkDiffData base_diff() {
  WorkDiffHunkV1 hunk{10, 10, {{Op::Ctx, "fn main() {"}, {Op::Del, "\tfetch();"}, {Op::Add, "\tretry(fetch);"}}};
  // The summary's 20 bytes enter the arithmetic of the text budget test, so a change in its length
  // shifts that test's boundary.
  return {"src/main.rs", "rust", "Retry the fetch once", {hunk}};
}

TEST(DiffObject, Faults) {
  const auto at0 = FieldIndexes::of(0);
  // The expectations hold only if a mutator starts from an unchanged base: the language case
  // expects rule 102 although the case before it sets a path that breaks rule 101. A measured
  // fault gives the limit and then the count found, so no hunks reads 40 and 0. A start of 0 is
  // accepted on one side, for a new or deleted file, but not on both. Line text is counted in
  // characters, as 500 two-byte ones pass.
  run_fault_cases<WorkDiffData>(base_diff(), {
      {"base", [](auto&) {}, std::nullopt},
      {"a path with a tab", [](auto& d) { d.path = "src/a\tb.rs"; }, rule_fault(101, "path")},
      {"a path of 512 bytes", [](auto& d) { d.path = repeat("p", 512); }, std::nullopt},
      {"a path of 513 bytes", [](auto& d) { d.path = repeat("p", 513); }, rule_fault(101, "path")},
      {"a blank path", [](auto& d) { d.path = "   "; }, rule_fault(101, "path")},
      {"a path that is not UTF-8", [](auto& d) { d.path = "src/\xFF.rs"; }, rule_fault(101, "path")},
      {"a language in another case", [](auto& d) { d.language = "Rust"; }, rule_fault(102, "language")},
      {"a summary of 121 characters", [](auto& d) { d.summary = repeat("s", 121); },
       measured_fault(K::Length, 103, "summary", 120, 121)},
      {"a summary on two lines", [](auto& d) { d.summary = "a\nb"; },
       measured_fault(K::LineBreak, 103, "summary", 120, 0)},
      {"no hunks", [](auto& d) { d.hunks.clear(); }, measured_fault(K::Items, 104, "hunks", 40, 0)},
      {"40 hunks", [](auto& d) { d.hunks.resize(40, d.hunks[0]); }, std::nullopt},
      {"41 hunks", [](auto& d) { d.hunks.resize(41, d.hunks[0]); }, measured_fault(K::Items, 104, "hunks", 40, 41)},
      {"a hunk without lines", [](auto& d) { d.hunks.push_back({1, 1, {}}); },
       rule_fault(104, "hunks[]", FieldIndexes::of(1))},
      {"a hunk of 400 lines", [](auto& d) { d.hunks[0].lines.resize(400, d.hunks[0].lines[0]); }, std::nullopt},
      {"a hunk of 401 lines", [](auto& d) { d.hunks[0].lines.resize(401, d.hunks[0].lines[0]); },
       rule_fault(104, "hunks[]", at0)},
      {"a new file", [](auto& d) { d.hunks[0].old_start = 0; d.hunks[0].new_start = 1; }, std::nullopt},
      {"a deleted file", [](auto& d) { d.hunks[0].old_start = 1; d.hunks[0].new_start = 0; }, std::nullopt},
      {"both starts 0", [](auto& d) { d.hunks[0].old_start = 0; d.hunks[0].new_start = 0; },
       rule_fault(104, "hunks[]", at0)},
      {"an empty line", [](auto& d) { d.hunks[0].lines[0].text = ""; }, std::nullopt},
      {"a line of 500 two-byte characters", [](auto& d) { d.hunks[0].lines[2].text = repeat(kE, 500); }, std::nullopt},
      {"a line with a line feed", [](auto& d) { d.hunks[0].lines[1].text = "a\nb"; },
       measured_fault(K::LineBreak, 105, "hunks[].lines[].text", 500, 0, FieldIndexes::of(0, 1))},
      {"a line of 501 characters in the second hunk", [](auto& d) { d.hunks.push_back({20, 21, {{Op::Add, repeat("x", 501)}}}); },
       measured_fault(K::Length, 105, "hunks[].lines[].text", 500, 501, FieldIndexes::of(1, 0))},
      {"a line with a carriage return", [](auto& d) { d.hunks[0].lines[0].text = "abc\r"; },
       measured_fault(K::Length, 105, "hunks[].lines[].text", 500, 4, FieldIndexes::of(0, 0))},
  });
}

// Here no field breaks its own limit, so a failure can come only from the sum. The four bytes of
// the language are not part of that sum, or 248 would not be the exact fit.
TEST(DiffObject, PathAndLinesShareTheTextBudget) {
  // 65 lines of 500 bytes and the 20-byte summary hold 32,520 bytes: a path of 248 bytes fills the 32,768 exactly.
  auto diff = base_diff();
  // Replaces the three base lines, so their text doesn't count. 500 characters is the longest line
  // allowed, and 65 lines stay well below the 400 a hunk may have.
  diff.hunks[0].lines.assign(65, {Op::Add, repeat("x", 500)});
  diff.path = repeat("p", 248);
  EXPECT_TRUE(validate_work_object_fields(diff, 0, false).check);

  // One byte more makes 32,769. A path of 249 bytes is still far from its own limit of 512, so
  // rule 101 can't be the cause.
  diff.path = repeat("p", 249);
  const auto verdict = validate_work_object_fields(diff, 0, false);
  EXPECT_EQ(verdict.check, kCapacity);
  EXPECT_EQ(verdict.rule, 1);
  // ASSERT rather than EXPECT, because the next line dereferences the fault.
  ASSERT_TRUE(verdict.fault);
  // The budget belongs to the object as a whole, so the fault names no field.
  EXPECT_FALSE(verdict.fault->path);
}

WorkDraftData base_draft() {
  WorkDraftData d;
  // The base carries a subject, which the cases reject for Slack and Message, so another
  // destination here would make the base invalid.
  d.destination = WorkDraftDestinationV1::Email;
  d.to = "Ana Silva";
  d.subject = "Q3 numbers";
  // Covers body text that must pass: blank lines, a bare link, a two-hash heading and a flat list.
  // The cases reject a one-hash heading and a list nested three deep.
  d.body = "Hi Ana,\n\nThe numbers are in: https://example.com/q3\n\n## Next\n- send the deck\n- book the room";
  d.target_url = "https://mail.example.com/compose";
  return d;
}

TEST(DraftObject, Faults) {
  // A blank body counts as empty and reports 0, although " \n\t" has three characters. A carriage
  // return is reported as a Length fault with the real count, 7 for "Hi\r\nAna", even though that
  // is far below 4000; a line feed is fine in a body. The 4000 limit counts characters, since 4000
  // two-byte ones pass. Rule 110 rejects a plain http target, and also an https one with a user
  // and password in it.
  run_fault_cases<WorkDraftData>(base_draft(), {
      {"base", [](auto&) {}, std::nullopt},
      {"only a body", [](auto& d) { d = {WorkDraftDestinationV1::Slack, {}, {}, "Shipped.", {}}; }, std::nullopt},
      {"a to of 81 characters", [](auto& d) { d.to = repeat("t", 81); }, measured_fault(K::Length, 106, "to", 80, 81)},
      {"a subject for slack", [](auto& d) { d.destination = WorkDraftDestinationV1::Slack; }, rule_fault(107, "subject")},
      {"a subject for a message", [](auto& d) { d.destination = WorkDraftDestinationV1::Message; },
       rule_fault(107, "subject")},
      {"no subject for slack", [](auto& d) { d.destination = WorkDraftDestinationV1::Slack; d.subject.reset(); },
       std::nullopt},
      {"a subject of 121 characters", [](auto& d) { d.subject = repeat("s", 121); },
       measured_fault(K::Length, 107, "subject", 120, 121)},
      {"an empty body", [](auto& d) { d.body = ""; }, measured_fault(K::Empty, 108, "body", 4000, 0)},
      {"a blank body", [](auto& d) { d.body = " \n\t"; }, measured_fault(K::Empty, 108, "body", 4000, 0)},
      {"a body of 4000 characters", [](auto& d) { d.body = repeat(kE, 4000); }, std::nullopt},
      {"a body of 4001 characters", [](auto& d) { d.body = repeat(kE, 4001); },
       measured_fault(K::Length, 108, "body", 4000, 4001)},
      {"a body with a carriage return", [](auto& d) { d.body = "Hi\r\nAna"; },
       measured_fault(K::Length, 108, "body", 4000, 7)},
      {"a body with a link", [](auto& d) { d.body = "See [the deck](https://example.com/deck)."; }, std::nullopt},
      {"a body with a one-hash heading", [](auto& d) { d.body = "# x"; }, rule_fault(109, "body")},
      {"a body with an image", [](auto& d) { d.body = "![chart](https://example.com/c.png)"; },
       rule_fault(109, "body")},
      {"a body with a table", [](auto& d) { d.body = "| a | b |\n|---|---|"; }, rule_fault(109, "body")},
      {"a body with a nested list", [](auto& d) { d.body = "- a\n  - b\n    - c"; }, rule_fault(109, "body")},
      {"a plain http target", [](auto& d) { d.target_url = "http://mail.example.com/"; }, rule_fault(110, "target_url")},
      {"a target with a password", [](auto& d) { d.target_url = "https://a:b@mail.example.com/"; },
       rule_fault(110, "target_url")},
  });
}

WorkProjectData base_project() {
  using E = WorkProjectEntryKindV1;
  WorkProjectData p;
  p.name = "Ledger API";
  p.summary = "Bookkeeping service with a REST front";
  p.root = "/home/ana/ledger";
  // One item has all its fields and the other just a name and a role, so the base also proves that
  // version, host and manifest may be left out.
  p.stack = {{"Rust", "1.78", "language", "rust-lang.org", "Cargo.toml"}, {"Postgres", {}, "database", {}, {}}};
  // A folder has to come before its contents, so src precedes src/main.rs. The number is allowed
  // on a folder; the cases reject it on a file.
  p.tree = {{"src", E::Folder, 4}, {"src/main.rs", E::File, 0}, {"Cargo.toml", E::File, 0}};
  p.more = 2;
  p.scripts = {{"test", "cargo test", "Cargo.toml"}};
  p.git = WorkProjectGitV1{"main", 3, 1, 0};
  return p;
}

TEST(ProjectObject, Faults) {
  using E = WorkProjectEntryKindV1;
  const auto at0 = FieldIndexes::of(0);
  const auto at1 = FieldIndexes::of(1);
  // Used to fill the tree up to 81 entries. The copies repeat one path, which is a fault by
  // itself, so the expected Items fault shows that the count is checked before the entries.
  const WorkProjectEntryV1 file{"Cargo.lock", E::File, 0};
  // Stack names are compared without regard to case or surrounding space, so "RUST" and " rust "
  // both clash with "Rust", and the fault points at the later item, index 1. A root may start with
  // a slash or a drive but not pass through "..". A parent in the tree must be listed as a folder,
  // so Cargo.toml/x under the file Cargo.toml fails at index 1.
  run_fault_cases<WorkProjectData>(base_project(), {
      {"base", [](auto&) {}, std::nullopt},
      {"a name of 61 characters", [](auto& p) { p.name = repeat("n", 61); },
       measured_fault(K::Length, 116, "name", 60, 61)},
      {"a summary on two lines", [](auto& p) { p.summary = "a\nb"; },
       measured_fault(K::LineBreak, 117, "summary", 160, 0)},
      {"a relative root", [](auto& p) { p.root = "ledger"; }, rule_fault(118, "root")},
      {"a drive root", [](auto& p) { p.root = "C:\\Users\\ana\\ledger"; }, std::nullopt},
      {"a root through ..", [](auto& p) { p.root = "/home/ana/../bob"; }, rule_fault(118, "root")},
      {"16 stack items", [](auto& p) {
         // The names must differ, or the duplicate rule would fail the case before the limit of 16
         // is tested; s0 to s15 do.
         p.stack.clear();
         for (int i = 0; i < 16; ++i) p.stack.push_back({"s" + std::to_string(i), {}, {}, {}, {}});
       }, std::nullopt},
      {"17 stack items", [](auto& p) { p.stack.resize(17); }, rule_fault(119, "stack")},
      {"a stack name of 33 characters", [](auto& p) { p.stack[1].name = repeat("n", 33); },
       measured_fault(K::Length, 119, "stack[].name", 32, 33, at1)},
      {"a version of 25 characters", [](auto& p) { p.stack[0].version = repeat("v", 25); },
       measured_fault(K::Length, 119, "stack[].version", 24, 25, at0)},
      {"a role of 25 characters", [](auto& p) { p.stack[1].role = repeat("r", 25); },
       measured_fault(K::Length, 119, "stack[].role", 24, 25, at1)},
      {"names differing in case", [](auto& p) { p.stack[1].name = "RUST"; }, rule_fault(119, "stack[]", at1)},
      {"names differing in surrounding space", [](auto& p) { p.stack[1].name = " rust "; },
       rule_fault(119, "stack[]", at1)},
      {"a host in upper case", [](auto& p) { p.stack[0].host = "Rust-lang.org"; }, rule_fault(119, "stack[]", at0)},
      {"a manifest leaving the folder", [](auto& p) { p.stack[0].manifest = "../Cargo.toml"; },
       rule_fault(119, "stack[]", at0)},
      {"a manifest of 8 names", [](auto& p) { p.stack[0].manifest = "a/b/c/d/e/f/g/Cargo.toml"; }, std::nullopt},
      {"a manifest of 9 names", [](auto& p) { p.stack[0].manifest = "a/b/c/d/e/f/g/h/Cargo.toml"; },
       rule_fault(119, "stack[]", at0)},
      {"no tree", [](auto& p) { p.tree.clear(); }, measured_fault(K::Items, 120, "tree", 80, 0)},
      {"81 entries", [file](auto& p) { p.tree.resize(81, file); }, measured_fault(K::Items, 120, "tree", 80, 81)},
      {"a file before its folder", [](auto& p) { std::swap(p.tree[0], p.tree[1]); }, rule_fault(120, "tree[]", at0)},
      {"a file inside a file", [](auto& p) { p.tree = {{"Cargo.toml", E::File, 0}, {"Cargo.toml/x", E::File, 0}}; },
       rule_fault(120, "tree[]", at1)},
      {"three names under their folders", [](auto& p) {
         // Lands at index 3, after Cargo.toml, so a folder's contents need not follow it directly;
         // it is enough that the parent appears earlier.
         p.tree.push_back({"src/bin", E::Folder, 0});
         p.tree.push_back({"src/bin/cli.rs", E::File, 0});
       }, std::nullopt},
      {"four names", [](auto& p) {
         // The base fills indexes 0 to 2, so these take 3, 4 and 5. src/bin/cli has three names
         // and passes at 4; src/bin/cli/main.rs has four and fails at 5. Both parents are listed,
         // which leaves depth as the sole cause.
         p.tree.push_back({"src/bin", E::Folder, 0});
         p.tree.push_back({"src/bin/cli", E::Folder, 0});
         p.tree.push_back({"src/bin/cli/main.rs", E::File, 0});
       }, rule_fault(120, "tree[]", FieldIndexes::of(5))},
      {"a file with more", [](auto& p) { p.tree[2].more = 3; }, rule_fault(120, "tree[]", FieldIndexes::of(2))},
      {"a path listed twice", [](auto& p) { p.tree.push_back(p.tree[2]); }, rule_fault(120, "tree[]", FieldIndexes::of(3))},
      {"a path with a leading slash", [](auto& p) { p.tree[2].path = "/Cargo.toml"; },
       rule_fault(120, "tree[]", FieldIndexes::of(2))},
      {"any count at the root", [](auto& p) { p.more = 4'000'000'000u; }, std::nullopt},
      {"17 scripts", [](auto& p) { p.scripts.resize(17, p.scripts[0]); }, rule_fault(121, "scripts")},
      {"a script name of 33 characters", [](auto& p) { p.scripts[0].name = repeat("n", 33); },
       measured_fault(K::Length, 121, "scripts[].name", 32, 33, at0)},
      {"a command of 161 characters", [](auto& p) { p.scripts[0].command = repeat("c", 161); },
       measured_fault(K::Length, 121, "scripts[].command", 160, 161, at0)},
      {"a source of 25 characters", [](auto& p) { p.scripts[0].source = repeat("s", 25); },
       measured_fault(K::Length, 121, "scripts[].source", 24, 25, at0)},
      {"a branch on two lines", [](auto& p) { p.git->branch = "main\nx"; },
       measured_fault(K::LineBreak, 122, "git.branch", 80, 0)},
      {"a branch of 81 characters", [](auto& p) { p.git->branch = repeat("b", 81); },
       measured_fault(K::Length, 122, "git.branch", 80, 81)},
      {"git without a branch", [](auto& p) { p.git->branch.reset(); }, std::nullopt},
  });
}

TEST(RelativeWorkPath, Names) {
  struct Case {
    std::string text;
    // The highest number of names the path may have, the last one included: src/main.rs needs 2.
    std::size_t most;
    bool ok;
  };
  // "." and ".." are rejected as names wherever they stand, even in a/../b, which would resolve
  // inside the folder, while "..." and .github are ordinary names. Two literals are split before
  // "b" because a hex escape takes in every hex digit that follows, b among them. A name may have
  // 120 characters, whatever their bytes. The five-name paths stay below both that and the limit
  // of 8 names, so their result depends on total length alone.
  const Case cases[] = {
      {"Cargo.toml", 1, true},
      {"src/main.rs", 2, true},
      {"src/main.rs", 1, false},
      {"a/b/c", 3, true},
      {"a/b/c/d", 3, false},
      {".github", 1, true},
      {"...", 1, true},
      {"..", 3, false},
      {"../x", 3, false},
      {"a/../b", 3, false},
      {"./a", 3, false},
      {"a/.", 3, false},
      {"/a", 3, false},
      {"a/", 3, false},
      {"a//b", 3, false},
      {"", 3, false},
      {"a\tb", 3, false},
      {"a\x7F" "b", 3, false},
      {"a\xC2\x85" "b", 3, false},
      {"a\xFF", 3, false},
      {repeat("n", 120), 1, true},
      {repeat("n", 121), 1, false},
      {repeat(kE, 120), 1, true},
      // 5 names of 101 characters with 4 slashes are 509 bytes; of 102, 514.
      {repeat("n", 101) + "/" + repeat("n", 101) + "/" + repeat("n", 101) + "/" + repeat("n", 101) + "/" +
           repeat("n", 101),
       8, true},
      {repeat("n", 102) + "/" + repeat("n", 102) + "/" + repeat("n", 102) + "/" + repeat("n", 102) + "/" +
           repeat("n", 102),
       8, false},
  };
  // The text and limit are printed because all rows share this one assertion; EXPECT lets the
  // remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(is_relative_work_path(c.text, c.most), c.ok) << c.text << " / " << c.most;
}

}  // namespace
