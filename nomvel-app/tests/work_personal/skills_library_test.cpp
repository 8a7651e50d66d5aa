/*
 * Runs the skill operations (list, read, save, rename, delete, switch on or off) against real
 * files in a scratch directory, then checks the text forms they store. The fixture points the
 * process-wide skills root at the scratch directory, and each test uses a newly generated profile
 * whose own skills lie in skills/<profile>/<name>/SKILL.md, beside a .disabled file naming the
 * skills that are off. Tests set up state either through the library or by writing files directly,
 * which allows states a save would refuse. They then compare both the returned rows or refusals
 * and the bytes left on disk, because a refused call must also leave the folder as it was.
 */
#include "nomvel/app/work_personal/skills_library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace skills_library_test {

using namespace nomvel::app::work_personal;
using nomvel::app::work_lead::builtin_skill_documents;
using nomvel::app::work_lead::parse_skill_document;
using nomvel::app::work_lead::set_skills_root;
using nomvel::app::work_lead::Skill;
using nomvel::app::work_lead::SkillRole;
using nomvel::core::ids::ProfileId;
using nomvel::ipc::work::WorkFailureV1;
using nomvel::ipc::work::personal::WorkSkillFaultV1;
using nomvel::ipc::work::personal::WorkSkillRowV1;
using nomvel::platform::ScratchDirectory;
namespace fs = std::filesystem;

// The UTF-8 byte order mark, three bytes. Saving drops leading marks, while reading hands back a
// file that has one unchanged.
constexpr std::string_view kMark = "\xEF\xBB\xBF";
// A refusal holds either a skill fault, such as NotFound, or a general failure like this one,
// which the tests expect when the file system gets in the way.
const SkillRefusal kUnavailable = WorkFailureV1::Unavailable;

std::string document(std::string_view name, std::string_view description = "Does a thing.",
                     std::string_view body = "# Body\n\nText.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body) + "\n";
}

// Creates missing parent folders, so a test can lay out a skill without going through save_skill.
// Binary mode keeps marks and line ends as given.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as empty text, so an absent .disabled gives "" while an
// emptied one gives "\n".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A profile's skills folder under a scratch data root, the process-wide root pointed at it for the test.
class SkillsLibraryTest : public ::testing::Test {
 protected:
  SkillsLibraryTest() { set_skills_root(scratch_.path()); }
  // Runs before scratch_ is destroyed. The root is shared by the whole process, so it is moved to
  // a path the tests never create instead of staying on this test's data.
  ~SkillsLibraryTest() override { set_skills_root(scratch_ / "no-root-here"); }

  fs::path folder() const { return fs::path(scratch_.path()) / "skills" / profile_.to_string(); }
  // Lists afresh on each call, so it sees the disk as it is now. The pointer leads into rows_ and
  // is dead after the next call of row or rows_named.
  const WorkSkillRowV1* row(std::string_view name) {
    rows_ = list_skills(profile_);
    const auto found = std::ranges::find(rows_, name, &WorkSkillRowV1::name);
    return found == rows_.end() ? nullptr : &*found;
  }
  // Shows that a built-in and the person's version of it share one row, which a plain lookup by
  // name would not reveal.
  std::size_t rows_named(std::string_view name) {
    rows_ = list_skills(profile_);
    return static_cast<std::size_t>(std::ranges::count(rows_, name, &WorkSkillRowV1::name));
  }
  std::string disabled() const { return read_file(folder() / ".disabled"); }

  ScratchDirectory scratch_;
  ProfileId profile_ = ProfileId::generate();
  std::vector<WorkSkillRowV1> rows_;
};

TEST_F(SkillsLibraryTest, RowsJoinBuiltInsAndOwnSkillsSortedByName) {
  write_file(folder() / "trip-planning" / "SKILL.md", document("trip-planning", "Mine."));
  // Folder and front matter disagree on purpose: the row takes its name from the front matter,
  // aa-own.
  write_file(folder() / "zz-own" / "SKILL.md", document("aa-own", "Named by its front matter."));
  write_file(folder() / ".disabled", "research\n");
  const std::vector<WorkSkillRowV1> rows = list_skills(profile_);
  // Two own skills add only one row: aa-own is new, while trip-planning takes the place of the
  // built-in of that name. With 25 built-ins that makes 26.
  ASSERT_EQ(rows.size(), builtin_skill_documents().size() + 1);
  // The strict comparison proves the order and also that no name occurs twice.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name);
  EXPECT_EQ(rows_named("trip-planning"), 1u);

  struct Case {
    std::string name;
    bool builtin, customized, enabled;
  };
  // An overridden built-in counts as customized and no longer as builtin; a skill with no built-in
  // behind it is neither.
  const Case cases[] = {{"aa-own", false, false, true},
                        {"trip-planning", false, true, true},
                        {"research", true, false, false},
                        {"system-design", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkSkillRowV1* found = row(c.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->builtin, c.builtin);
    EXPECT_EQ(found->customized, c.customized);
    EXPECT_EQ(found->enabled, c.enabled);
  }
  EXPECT_EQ(row("trip-planning")->description, "Mine.");
  EXPECT_EQ(row("research")->tools,
            (std::vector<std::string>{"web_search", "web_fetch", "start_part", "create", "finish"}));
}

TEST_F(SkillsLibraryTest, ReadingGivesTheOwnTextTheBuiltInOrAFault) {
  // The leading mark and the extra line end are there to show that the text comes back byte for
  // byte, not parsed and rendered again.
  const std::string own = std::string(kMark) + document("mine", "Own.") + "\r\n";
  write_file(folder() / "mine" / "SKILL.md", own);
  // A file too long for a skill is not the person's version: the built-in is rendered.
  write_file(folder() / "research" / "SKILL.md", document("research") + std::string(16'384, 'x'));
  write_file(folder() / "unreadable" / "SKILL.md", document("unreadable"));
  ASSERT_EQ(::chmod((folder() / "unreadable" / "SKILL.md").c_str(), 0), 0);
  // Root ignores the permission bits, so mode 0 would not make the file unreadable and the last
  // check has to be left out.
  const bool root_reads_anything = ::geteuid() == 0;

  EXPECT_EQ(read_skill_text(profile_, "mine"), own);
  const auto research = read_skill_text(profile_, "research");
  ASSERT_TRUE(research.has_value());
  // The oversized file says "Does a thing.", so this description can only come from the built-in.
  EXPECT_TRUE(research->starts_with("---\nname: research\ndescription: Find out what is true now"));
  // A name in the wrong case or with path parts gets the same answer as an unknown one; reading
  // has no separate fault for it.
  EXPECT_EQ(read_skill_text(profile_, "Mine").error(), SkillRefusal(WorkSkillFaultV1::NotFound));
  EXPECT_EQ(read_skill_text(profile_, "../mine").error(), SkillRefusal(WorkSkillFaultV1::NotFound));
  EXPECT_EQ(read_skill_text(profile_, "nobody").error(), SkillRefusal(WorkSkillFaultV1::NotFound));
  if (!root_reads_anything) {
    // The file is there but cannot be opened: a read error, not an absent file.
    EXPECT_EQ(read_skill_text(profile_, "unreadable").error(), kUnavailable);
  }
}

TEST_F(SkillsLibraryTest, SavingWritesTheOwnVersionOrRefuses) {
  // The padding makes the whole text 16,385 bytes with its two marks. Without those six bytes it
  // would be 16,379, so the size has to be taken before the marks are dropped.
  const std::string big_with_marks = std::string(kMark) + std::string(kMark) + document("big") +
                                     std::string(16'385 - 2 * kMark.size() - document("big").size(), 'b');
  ASSERT_EQ(big_with_marks.size(), 16'385u);
  struct Case {
    std::string label;
    std::string text;
    SkillRefusal fault;
  };
  const Case refused[] = {
      {"too large with marks", big_with_marks, WorkSkillFaultV1::TooLarge},
      {"no front matter", "name: x\n", WorkSkillFaultV1::NoFrontmatter},
      {"bad name", document("Bad"), WorkSkillFaultV1::Name},
      {"empty body", document("empty-body", "D.", ""), WorkSkillFaultV1::Empty},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(save_skill(profile_, std::nullopt, c.text).error(), c.fault);
  }
  // The checks come before any folder is made: after four refusals not even the profile's folder
  // exists.
  EXPECT_FALSE(fs::exists(folder()));

  // No earlier name means a new skill. The name of a built-in is free to use here and gives a
  // customized row, whereas another own skill's name is Taken.
  const auto saved =
      save_skill(profile_, std::nullopt, std::string(kMark) + std::string(kMark) + document("trip-planning", "Mine."));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (WorkSkillRowV1{"trip-planning", "Mine.", false, true, true, {}, std::nullopt}));
  EXPECT_EQ(rows_named("trip-planning"), 1u);
  // Both leading marks are gone from the stored file, and the rest is unchanged.
  EXPECT_EQ(read_file(folder() / "trip-planning" / "SKILL.md"), document("trip-planning", "Mine."));
  // The text is written under a temporary name and then renamed into place, so nothing of it may
  // remain after a success.
  EXPECT_FALSE(fs::exists(folder() / "trip-planning" / "SKILL.tmp"));

  // Taken by another name; in place it succeeds.
  ASSERT_TRUE(save_skill(profile_, std::nullopt, document("other")).has_value());
  EXPECT_EQ(save_skill(profile_, std::nullopt, document("other", "Again.")).error(),
            SkillRefusal(WorkSkillFaultV1::Taken));
  // The second argument is the name being edited. Here it differs from the name in the text, so
  // this is a rename, and it may not land on another own skill.
  EXPECT_EQ(save_skill(profile_, "trip-planning", document("other", "Again.")).error(),
            SkillRefusal(WorkSkillFaultV1::Taken));
  const auto in_place = save_skill(profile_, "other", document("other", "Again."));
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(in_place->description, "Again.");
}

TEST_F(SkillsLibraryTest, SixtyFourOwnSkillsAreFullButASaveInPlaceSucceeds) {
  for (int i = 0; i < 64; ++i)
    write_file(folder() / ("own-" + std::to_string(i)) / "SKILL.md", document("own-" + std::to_string(i)));
  EXPECT_EQ(save_skill(profile_, std::nullopt, document("one-more")).error(), SkillRefusal(WorkSkillFaultV1::Full));
  EXPECT_FALSE(fs::exists(folder() / "one-more"));
  // An edit under the same name adds no folder, so the limit of 64 does not apply to it.
  const auto in_place = save_skill(profile_, "own-7", document("own-7", "Changed."));
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(in_place->description, "Changed.");
}

TEST_F(SkillsLibraryTest, ARenameMovesTheFolderAndTheOffState) {
  ASSERT_TRUE(save_skill(profile_, std::nullopt, document("old-name")).has_value());
  ASSERT_EQ(set_skill_enabled(profile_, "old-name", false), std::nullopt);
  ASSERT_EQ(set_skill_enabled(profile_, "research", false), std::nullopt);
  const auto renamed = save_skill(profile_, "old-name", document("new-name"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "new-name");
  EXPECT_FALSE(renamed->enabled);
  EXPECT_FALSE(fs::exists(folder() / "old-name"));
  EXPECT_EQ(row("old-name"), nullptr);
  // The off entry follows the rename: old-name is replaced by new-name, research is untouched, and
  // the list stays sorted.
  EXPECT_EQ(disabled(), "new-name\nresearch\n");
}

TEST_F(SkillsLibraryTest, DeletingAndSwitchingKeepTheOffList) {
  // A built-in switched off, overridden, then its own version deleted: the built-in returns, still off.
  ASSERT_EQ(set_skill_enabled(profile_, "trip-planning", false), std::nullopt);
  EXPECT_EQ(disabled(), "trip-planning\n");
  ASSERT_TRUE(save_skill(profile_, std::nullopt, document("trip-planning", "Mine.")).has_value());
  ASSERT_EQ(delete_skill(profile_, "trip-planning"), std::nullopt);
  const WorkSkillRowV1* back = row("trip-planning");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->builtin);
  EXPECT_FALSE(back->customized);
  EXPECT_FALSE(back->enabled);
  // Deleting the own version keeps the entry because the built-in still bears that name; dropping
  // it would switch the built-in on unasked.
  EXPECT_EQ(disabled(), "trip-planning\n");
  ASSERT_EQ(set_skill_enabled(profile_, "trip-planning", true), std::nullopt);
  // Switching the last name back on leaves a file with a single line feed; the file is not
  // removed.
  EXPECT_EQ(disabled(), "\n");

  // An own skill that was off leaves the list when deleted.
  ASSERT_TRUE(save_skill(profile_, std::nullopt, document("mine")).has_value());
  ASSERT_EQ(set_skill_enabled(profile_, "research", false), std::nullopt);
  ASSERT_EQ(set_skill_enabled(profile_, "mine", false), std::nullopt);
  ASSERT_EQ(set_skill_enabled(profile_, "explain-code", false), std::nullopt);
  // The names were switched off in the order research, mine, explain-code, so the file is sorted
  // and not appended to.
  EXPECT_EQ(disabled(), "explain-code\nmine\nresearch\n");
  ASSERT_EQ(delete_skill(profile_, "mine"), std::nullopt);
  EXPECT_EQ(disabled(), "explain-code\nresearch\n");

  struct Case {
    std::string label;
    std::optional<SkillRefusal> answer;
  };
  // The calls run here, in order, while the array is filled; the loop below only compares their
  // answers. By now mine is deleted, so switching it finds nothing.
  const Case cases[] = {
      {"delete research", delete_skill(profile_, "research")},
      {"delete unknown", delete_skill(profile_, "nobody")},
      {"delete invalid", delete_skill(profile_, "../research")},
      {"switch unknown", set_skill_enabled(profile_, "nobody", false)},
      {"switch deleted", set_skill_enabled(profile_, "mine", true)},
  };
  // An empty optional would mean success. A built-in without an own version has nothing to delete
  // and answers BuiltIn, not NotFound.
  const std::optional<SkillRefusal> expected[] = {WorkSkillFaultV1::BuiltIn, WorkSkillFaultV1::NotFound,
                                                  WorkSkillFaultV1::NotFound, WorkSkillFaultV1::NotFound,
                                                  WorkSkillFaultV1::NotFound};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(cases[i].answer, expected[i]);
  }
  EXPECT_EQ(disabled(), "explain-code\nresearch\n");
}

TEST(SkillTemporaryNames, ReplaceTheExtensionOrAddOne) {
  // Only the last extension is replaced, so a.b.c gives a.b.tmp. The leading dot of .disabled
  // starts no extension, so there the suffix is added.
  const std::pair<std::string, std::string> cases[] = {
      {"SKILL.md", "SKILL.tmp"}, {".disabled", ".disabled.tmp"}, {"a.b.c", "a.b.tmp"}, {"plain", "plain.tmp"}};
  for (const auto& [name, temporary] : cases) EXPECT_EQ(skill_temporary_name(name), temporary) << name;
}

TEST_F(SkillsLibraryTest, AFailedRenameRemovesTheTemporaryAndKeepsEarlierSteps) {
  // ".disabled" made a folder: the read counts it empty, the write's rename fails.
  fs::create_directories(folder() / ".disabled" / "inside");
  EXPECT_EQ(set_skill_enabled(profile_, "research", false), kUnavailable);
  EXPECT_FALSE(fs::exists(folder() / ".disabled.tmp"));
  // The list could not be written, so the switch did not happen and research still shows as on.
  EXPECT_TRUE(row("research")->enabled);

  // SKILL.md made a folder: the sub-folder made on the way stays, the temporary goes.
  fs::create_directories(folder() / "blocked" / "SKILL.md" / "inside");
  EXPECT_EQ(save_skill(profile_, std::nullopt, document("blocked")).error(), kUnavailable);
  EXPECT_FALSE(fs::exists(folder() / "blocked" / "SKILL.tmp"));
  EXPECT_TRUE(fs::is_directory(folder() / "blocked"));
}

TEST_F(SkillsLibraryTest, AnUnreadableOffListCountsAsEmptyAndIsWrittenAnew) {
  // A pipe in its place cannot be read as a list (and blocks no reader); root reads even a file of mode 0.
  fs::create_directories(folder());
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // blocking open in the library would hang this test.
  ASSERT_EQ(::mkfifo((folder() / ".disabled").c_str(), 0600), 0);
  EXPECT_TRUE(row("research")->enabled);
  EXPECT_TRUE(read_disabled_skills(profile_).empty());
  ASSERT_EQ(set_skill_enabled(profile_, "explain-code", false), std::nullopt);
  // The rename has put a regular file in the pipe's place; otherwise this read would itself wait
  // on the pipe.
  EXPECT_EQ(disabled(), "explain-code\n");
}

TEST_F(SkillsLibraryTest, LinksAreNeverFollowed) {
  const fs::path outside = fs::path(scratch_.path()) / "outside";
  write_file(outside / "SKILL.md", document("linked-dir"));
  write_file(outside / "target.md", document("linked-file"));
  fs::create_directories(folder());
  // The target's front matter bears the link's own name, so nothing but the link itself can be the
  // reason it is not listed.
  fs::create_directory_symlink(outside, folder() / "linked-dir");
  // The placeholder exists only to make linked-file a real folder, in which SKILL.md alone is a
  // link.
  write_file(folder() / "linked-file" / "placeholder", "");
  fs::create_symlink(outside / "target.md", folder() / "linked-file" / "SKILL.md");
  fs::create_directory_symlink(outside, folder() / "research");

  EXPECT_EQ(row("linked-dir"), nullptr);
  EXPECT_EQ(row("linked-file"), nullptr);
  EXPECT_EQ(read_skill_text(profile_, "linked-dir").error(), SkillRefusal(WorkSkillFaultV1::NotFound));
  EXPECT_EQ(read_skill_text(profile_, "linked-file").error(), SkillRefusal(WorkSkillFaultV1::NotFound));
  // The linked sub-folder of a built-in is no own version: the built-in is read.
  EXPECT_TRUE(read_skill_text(profile_, "research")->starts_with("---\nname: research\n"));

  EXPECT_EQ(delete_skill(profile_, "linked-dir"), SkillRefusal(WorkSkillFaultV1::NotFound));
  EXPECT_EQ(delete_skill(profile_, "linked-file"), SkillRefusal(WorkSkillFaultV1::NotFound));
  // The link counts as no own version, so the answer is the one for a plain built-in, and the link
  // is not removed.
  EXPECT_EQ(delete_skill(profile_, "research"), SkillRefusal(WorkSkillFaultV1::BuiltIn));
  // A save into a linked sub-folder writes nothing through it.
  EXPECT_EQ(save_skill(profile_, std::nullopt, document("linked-dir", "Changed.")).error(), kUnavailable);
  // A save beside a linked SKILL.md replaces the link, never its target.
  ASSERT_TRUE(save_skill(profile_, std::nullopt, document("linked-file", "Own now.")).has_value());
  // Renaming the temporary over the link replaces the directory entry itself, which is why
  // target.md keeps its text below.
  EXPECT_FALSE(fs::is_symlink(folder() / "linked-file" / "SKILL.md"));
  // A rename away from a linked sub-folder leaves the link's target alone.
  ASSERT_TRUE(save_skill(profile_, "linked-dir", document("renamed")).has_value());

  // Checked after all the saves and deletes above, so a write through either link at any step
  // would show here.
  EXPECT_EQ(read_file(outside / "SKILL.md"), document("linked-dir"));
  EXPECT_EQ(read_file(outside / "target.md"), document("linked-file"));
  EXPECT_TRUE(fs::is_symlink(folder() / "linked-dir"));
  EXPECT_FALSE(fs::exists(outside / "SKILL.tmp"));
}

TEST(SkillRendering, WritesTheFrontMatterAndParsesBack) {
  Skill bare{"bare", "Plain.", {}, "# Bare\n\nDo it.", false, std::nullopt};
  // Without tools or a role their lines are left out entirely. A blank line parts front matter
  // from body, and one line feed ends the text.
  EXPECT_EQ(render_skill_markdown(bare), "---\nname: bare\ndescription: Plain.\n---\n\n# Bare\n\nDo it.\n");
  Skill full{"full", "All of it.", {"ask", "finish"}, "Body.", false, SkillRole::Page};
  EXPECT_EQ(render_skill_markdown(full),
            "---\nname: full\ndescription: All of it.\ntools: [ask, finish]\nrole: page\n---\n\nBody.\n");
  // Parsing has to drop the blank line and the final line feed that rendering adds, or the body
  // would not equal "Body." again.
  EXPECT_EQ(parse_skill_document(render_skill_markdown(full)), full);

  std::size_t parsed = 0;
  for (const std::string_view text : builtin_skill_documents()) {
    auto skill = parse_skill_document(text);
    ASSERT_TRUE(skill.has_value()) << text.substr(0, 40);
    // Compares the parsed skills, not the texts, so a built-in document may be laid out
    // differently from its rendering.
    EXPECT_EQ(parse_skill_document(render_skill_markdown(*skill)), *skill) << skill->name;
    ++parsed;
  }
  // Fixes the number of built-ins, so adding or removing one means changing this figure; it also
  // keeps an empty set from passing the loop.
  EXPECT_EQ(parsed, 25u);
}

TEST(DisabledSkillsText, OneLineFeedAfterTheLastName) {
  // Even the empty list has its line feed, the same text that .disabled holds after its last name
  // is switched back on.
  EXPECT_EQ(disabled_skills_text({}), "\n");
  const std::vector<std::string> names = {"a", "b"};
  EXPECT_EQ(disabled_skills_text(names), "a\nb\n");
}

}  // namespace skills_library_test
