/*
 * Follows folders from the words of a request to the text the model is given about them. Mentions
 * are picked out of the request, named folders are resolved against the home folder, and answers
 * to folder questions pass a screening before they count. Folders of earlier requests are then
 * kept apart from those of the current one, and both lists are written into the prompt block.
 * Tests that depend on what exists, on links or on project markers build a scratch directory; the
 * others use made-up paths. The last test covers the chips that sum up the sources a run has read.
 */
#include "nomvel/app/work_lead/project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/context_sources.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/fakes.hpp"

namespace work_lead_project_test {

using namespace nomvel::app::work_lead;
using nomvel::platform::ScratchDirectory;
using seams::FolderRequestOutcome;
using seams::FolderRequestResult;
namespace fs = std::filesystem;
namespace ids = nomvel::core::work::ids;
namespace rt = nomvel::core::work::runtime;

// Parent folders are made first, because opening an output stream creates a file but not the
// folders above it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Grants every absolute folder outside "/private", under its canonical spelling.
class PrefixScreening final : public seams::FolderScreening {
 public:
  // Each path goes unchanged into one of the two lists by its prefix alone. The disk is not read,
  // so made-up folders such as "/w/one" can be granted. A relative path would be granted here as
  // well, so when one is refused in these tests, the caller did it.
  seams::ScreenedFolders screen_work_folder_grants(const std::vector<std::string>& paths) override {
    seams::ScreenedFolders out;
    for (const std::string& path : paths) (path.starts_with("/private") ? out.refused : out.granted).push_back(path);
    return out;
  }
};

TEST(WorkLeadProjectTest, FoldersNamedInTheRequest) {
  struct Row {
    std::string request;
    std::optional<std::string> home;
    std::vector<std::string> folders;
  };
  // A mention needs at least two parts below the root, so "/srv" is passed over and "/srv/a" is
  // taken. Closing punctuation, quotes, brackets and a trailing slash are removed before repeats
  // are compared. Text with "://" in it is no folder, "~" needs a known home, and the em space
  // separates words like a plain one.
  const std::vector<Row> rows = {
      {"look at ~/code/site, please.", "/home/p", {"/home/p/code/site"}},
      {"look at ~/code/site, please.", std::nullopt, {}},
      {"check /srv and //x and /a/b?u=x://y", "/home/p", {}},
      {"https://example.com/a/b/c", "/home/p", {}},
      {"/srv/a/b and /srv/a/b/ again", "/home/p", {"/srv/a/b"}},
      {"(\"/srv/a\") <~/x/y> [/w/v]\t`/q/r`", "/home/p", {"/srv/a", "/home/p/x/y", "/w/v", "/q/r"}},
      {"see\xE2\x80\x83/srv/a/b!?", "/home/p", {"/srv/a/b"}},
      // The home folder itself is named; the screening, not this, keeps it out.
      {"~/", "/home/p", {"/home/p"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(request_folder_mentions(row.request, row.home), row.folders) << row.request;
  }
}

// Everything here works on one small tree that grows during the test, so the order matters: the
// ".git" and project files are added only after the named folders have been resolved.
TEST(WorkLeadProjectTest, FolderHelpersOnRealFolders) {
  const ScratchDirectory scratch;
  const fs::path home = scratch / "home";
  fs::create_directories(home / "documents");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", home / "Linked");
  // Gives the lookup of "Linked/x" near the end a real file to reach through the link.
  touch(home / "elsewhere" / "x");
  const std::string h = home.string();

  struct Named {
    std::string text;
    std::optional<std::string> folder;
  };
  // Lowercase "my" in front and "folder" behind are removed, even when repeated; "My" is kept as
  // part of the name. "Documents" takes the spelling of the real folder "documents", but "linked"
  // does not take that of "Linked", which is a symbolic link. A relative path with a slash, or a
  // text with nothing left after the removal, names no folder.
  const std::vector<Named> named = {
      {"my Documents folder", h + "/documents"},
      {"My Documents folder", h + "/My Documents"},
      {"  my my notes folder folder ", h + "/notes"},
      {"~/code/site/", h + "/code/site"},
      {"/srv/x/", "/srv/x"},
      {"my linked folder", h + "/linked"},
      {"a/b", std::nullopt},
      {"my  folder", std::nullopt},
  };
  for (const Named& row : named) EXPECT_EQ(resolve_named_folder(row.text, h), row.folder) << row.text;
  // Without a home folder to look in, the name is joined to it as written. This function does not
  // demand that its result exists.
  EXPECT_EQ(resolve_named_folder("Documents", scratch / "missing-home"), scratch / "missing-home/Documents");

  PrefixScreening screening;
  // None of these is an absolute path. The screening used here would let them through, so they
  // have to be turned away before it is asked.
  for (const std::string answer : {"Not now", "Choose folder\u2026", "Allow for this work", "code/site", ""}) {
    EXPECT_EQ(granted_folder_of_answer(answer, screening), std::nullopt) << answer;
  }
  EXPECT_EQ(granted_folder_of_answer(h + "/documents", screening), h + "/documents");
  EXPECT_EQ(granted_folder_of_answer("/private/x", screening), std::nullopt);

  // A project: the marker in its root is found from a file two folders down; the boundary's own marker never counts.
  touch(home / ".git");
  touch(home / "loose.txt");
  touch(home / "app" / "Cargo.toml");
  touch(home / "app" / "src" / "deep" / "main.rs");
  touch(home / "plain" / "notes" / "a.txt");
  struct Project {
    fs::path path;
    std::optional<fs::path> folder;
  };
  // A file with no marker between it and the home folder gets its own parent: "plain/notes/a.txt"
  // gives "plain/notes" although the home folder holds ".git". A folder is returned as it is, so
  // "app/src" does not climb to "app". A path that does not exist gives nothing.
  const std::vector<Project> projects = {
      {home / "loose.txt", home},
      {home / "app" / "src" / "deep" / "main.rs", home / "app"},
      {home / "plain" / "notes" / "a.txt", home / "plain" / "notes"},
      {home / "app" / "src", home / "app" / "src"},
      {home / "absent.txt", std::nullopt},
  };
  for (const Project& row : projects) {
    const std::optional<std::string> got = project_folder_for_path(row.path.string(), h);
    EXPECT_EQ(got, row.folder ? std::optional<std::string>(row.folder->string()) : std::nullopt) << row.path;
  }

  // The grant is returned as it was written, trailing slash included. Whole path parts are
  // compared, so "documents" does not cover "documents-old", and links are followed first, which
  // is why "Linked/x" lies inside "elsewhere".
  const std::vector<std::string> grants = {h + "/app/", h + "/documents"};
  EXPECT_EQ(granted_folder_containing(h + "/app/src/deep/main.rs", grants), h + "/app/");
  EXPECT_EQ(granted_folder_containing(h + "/documents", grants), h + "/documents");
  EXPECT_EQ(granted_folder_containing(h + "/documents-old/x", grants), std::nullopt);
  EXPECT_EQ(granted_folder_containing(h + "/Linked/x", std::vector<std::string>{h + "/elsewhere"}), h + "/elsewhere");

  struct Display {
    std::string path;
    std::string name;
  };
  // A trailing slash does not empty the name, the root is shown as itself, and a byte that is not
  // valid UTF-8 becomes the replacement character, so the result can be shown as text.
  for (const Display& row : std::vector<Display>{
           {"/", "/"}, {"/home/p/site", "site"}, {"/home/p/site/", "site"}, {"", ""}, {"rel", "rel"},
           {"/x/\xFFname", "\xEF\xBF\xBDname"}}) {
    EXPECT_EQ(folder_display_name(row.path), row.name) << row.path;
  }
}

TEST(WorkLeadProjectTest, EarlierRequestsAndTheSplit) {
  PrefixScreening screening;
  std::vector<rt::WorkExecutionFact> requests(3);
  const ids::WorkExecutionId current = ids::WorkExecutionId::generate();
  // The current id is set before the loop, which passes over it and gives the other two requests
  // ids of their own.
  requests[2].id = current;
  for (rt::WorkExecutionFact& request : requests) {
    if (request.id != current) request.id = ids::WorkExecutionId::generate();
  }
  const auto folder_question = [](std::optional<std::string> answer) {
    rt::WorkStepFact step;
    step.kind = rt::step_kind::Ask{"Read site?", {}, std::move(answer), rt::WorkAskPurposeV1::Folder};
    return step;
  };
  // Only the first answer yields a folder; "Not now" is a refusal and the last question is still
  // unanswered.
  requests[0].steps = {folder_question("/w/chosen"), folder_question("Not now"), folder_question(std::nullopt)};
  rt::WorkStepFact plain;
  // The answer looks like a folder, but the purpose is a plain question, so it must not count as a
  // choice.
  plain.kind =
      rt::step_kind::Ask{"Which?", {}, std::string("/w/not-a-folder-question"), rt::WorkAskPurposeV1::Question};
  requests[1].steps = {plain, folder_question("/w/chosen"), folder_question("/private/no")};
  requests[2].steps = {folder_question("/w/current-only")};
  // Puts the folders into the grant of a single agent node, the place from which earlier grants
  // are read back.
  const auto grant_folders = [](rt::WorkExecutionFact& request, std::vector<std::string> folders) {
    rt::WorkAgentGrantV1 grant;
    grant.folders = std::move(folders);
    request.spec.nodes = {{ids::WorkPlanNodeId::generate(), std::nullopt, rt::capability::Agent{std::move(grant)},
                           request.spec.limits}};
  };
  grant_folders(requests[0], {"/w/one", "/w/two"});
  grant_folders(requests[1], {"/w/two", "/w/three"});
  grant_folders(requests[2], {"/w/current"});
  const EarlierRequestFolders earlier = earlier_request_folders(requests, current, screening);
  // Repeats such as "/w/two" and "/w/chosen" are listed once, in the order first met. The current
  // request adds neither its grant nor its answer, and "/private/no" falls to the screening.
  EXPECT_EQ(earlier.granted, (std::vector<std::string>{"/w/one", "/w/two", "/w/three"}));
  EXPECT_EQ(earlier.chosen, std::vector<std::string>{"/w/chosen"});

  struct Row {
    std::string label;
    std::vector<std::string> run, granted, chosen;
    SplitRequestFolders split;
  };
  // The first list of a split holds what is new in this run, the second what came from earlier
  // requests. In the second row "/a" belongs to the run but was chosen before, so it moves to the
  // second list, ahead of "/c", and is not repeated. In the third row "/z" is in neither list: an
  // earlier grant that the run does not have is not brought back.
  const std::vector<Row> rows = {
      {"a run folder granted earlier is only an earlier one", {"/a", "/b"}, {"/b"}, {}, {{"/a"}, {"/b"}}},
      {"chosen earlier follow the run's own", {"/a"}, {}, {"/c", "/a"}, {{}, {"/a", "/c"}}},
      {"nothing earlier", {"/a", "/b"}, {"/z"}, {}, {{"/a", "/b"}, {}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(split_request_folders(row.run, row.granted, row.chosen), row.split) << row.label;
  }
}

TEST(WorkLeadProjectTest, TheFoldersBlock) {
  // Five outcomes give only three sentences. GrantedNow and AlreadyReadable add no line of their
  // own.
  const std::vector<FolderRequestResult> outcomes = {
      {FolderRequestOutcome::GrantedNow, "/g", std::nullopt},
      {FolderRequestOutcome::Declined, "/d", std::nullopt},
      {FolderRequestOutcome::NotFound, "/m", std::nullopt},
      {FolderRequestOutcome::NotAllowed, "/o", std::nullopt},
      {FolderRequestOutcome::AlreadyReadable, "/r", std::string("/")},
  };
  const std::string outcome_lines =
      "The person chose not to share /d: answer without it, and say in one sentence what reading it would add.\n"
      "/m does not exist on this Mac: say so in one sentence.\n"
      "/o is outside the folders Nomvel may read (the home folder itself or private folders): say so in one "
      "sentence.\n";
  const std::vector<std::string> chosen = {"a", "b"};
  const std::vector<std::string> initial = {"e"};
  EXPECT_EQ(render_folders_block(chosen, initial, outcomes),
            "\nFolders for this request (read them to answer): a, b\n"
            "Folders from earlier requests, readable but not part of this request; use one only when the request is "
            "about it: e\n" +
                outcome_lines);
  EXPECT_EQ(render_folders_block({}, {}, {}), "");
  EXPECT_EQ(render_folders_block({}, {}, outcomes), outcome_lines);

  // Through the run handle, whose folder state holds the lists.
  WorkRunSetup setup;
  setup.chosen_folders = chosen;
  setup.initial_folders = initial;
  const auto run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                       ids::WorkPlanNodeId::generate(), "reply",
                                       nomvel::core::work::WorkOutputReview::Mechanical, nullptr, std::move(setup));
  // The method takes only the outcomes as an argument and reads both folder lists from the run, so
  // the lists moved into the setup must reach the handle.
  FileSystemRequestFolders folders;
  EXPECT_EQ(folders.render_folders_block(*run, {outcomes[2]}),
            "\nFolders for this request (read them to answer): a, b\n"
            "Folders from earlier requests, readable but not part of this request; use one only when the request is "
            "about it: e\n/m does not exist on this Mac: say so in one sentence.\n");
}

TEST(WorkLeadProjectTest, TheRunAsksOnlyAboutFoldersThatExist) {
  const ScratchDirectory scratch;
  const fs::path home = scratch / "home";
  fs::create_directories(home / "code" / "site");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", home / "linked");
  FileSystemRequestFolders folders;
  const std::string h = home.string();
  // Picking mentions out of the text does not look at the disk, so the missing "gone" is still
  // returned. It is dropped one step later, when the name is resolved.
  EXPECT_EQ(folders.extract_request_folders("open ~/code/site and ~/code/gone", h),
            (std::vector<std::string>{h + "/code/site", h + "/code/gone"}));
  EXPECT_TRUE(folders.extract_request_folders("open ~/code/site", "").empty());
  EXPECT_EQ(folders.resolve_named_folder(h + "/code/site", h), h + "/code/site");
  // Stricter than the free function of the same name, which returns missing folders too: here a
  // missing folder and a symbolic link both give nothing, so the person is not asked about them.
  EXPECT_EQ(folders.resolve_named_folder(h + "/code/gone", h), std::nullopt);
  EXPECT_EQ(folders.resolve_named_folder(h + "/linked", h), std::nullopt);
  EXPECT_EQ(folders.folder_display_name(h + "/code/site"), "site");
}

TEST(WorkLeadContextSourcesTest, SummaryGroupsAndCounts) {
  // Longer than the 40 characters a chip allows, so the row below sees a clipped name.
  const std::string long_name(60, 'n');
  struct Row {
    std::string label;
    std::vector<std::uint8_t> kinds;
    std::uint64_t tabs;
    std::vector<std::string> folders;
    std::vector<ContextSourceChip> chips;
  };
  // Kind 3 joins the open tabs, and the larger of the two counts is used, not their sum: 3 items
  // and 5 tabs give 5, 3 items and 1 tab give 3. The other eight kinds fall into two groups, 2 and
  // 6. A single folder is shown by its name, several only by their number.
  const std::vector<Row> rows = {
      {"nothing", {}, 0, {}, {}},
      {"tabs: the larger count", {3, 3, 3}, 5, {}, {{"Open tabs", std::nullopt, true, 5, 4}}},
      {"tab items outnumber the open tabs", {3, 3, 3}, 1, {}, {{"Open tabs", std::nullopt, true, 3, 4}}},
      {"notes and the work's own",
       {0, 1, 2, 4, 5, 6, 7, 8},
       0,
       {},
       {{"Notes", std::nullopt, true, 2, 3}, {"From this work", std::nullopt, true, 6, 7}}},
      {"one folder by its clipped name",
       {},
       0,
       {"/home/p/" + long_name},
       {{nomvel::core::utf8::clip_with_ellipsis(long_name, 40), std::nullopt, true, 1, 5}}},
      {"two folders", {}, 0, {"/a/b", "/c/d"}, {{"Folders", std::nullopt, true, 2, 5}}},
      {"the root as a folder", {}, 0, {"/"}, {{"/", std::nullopt, true, 1, 5}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(summarize_context_sources(row.kinds, row.tabs, row.folders), row.chips) << row.label;
  }
  const std::vector<std::uint8_t> many(65'536, 0);
  const auto chips = summarize_context_sources(many, 0, {});
  ASSERT_EQ(chips.size(), 1u);
  // 65,536 is one more than sixteen bits can hold, so the chip stays but carries no count; 65,535
  // is still given exactly.
  EXPECT_FALSE(chips[0].count_present);
  const std::vector<std::uint8_t> most(65'535, 2);
  EXPECT_EQ(summarize_context_sources(most, 0, {}).at(0).count, 65'535);
}

}  // namespace work_lead_project_test
