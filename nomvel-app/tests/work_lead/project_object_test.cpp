// The project object built from a scan, its digest, and the describe_project tool on real folders granted through
// the granted-folder layer's own screening, with a recording step store and a scripted Work.

#include "nomvel/app/work_lead/project_object.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_project_object_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace fs = std::filesystem;
namespace cw = nomvel::core::work;
namespace ids = cw::ids;
namespace rt = cw::runtime;
namespace pt = nomvel::agentic::provider_transport;
namespace seams = nomvel::app::work_lead::seams;

// The aggregate takes its values by position: name, version, role, then two more optional fields.
// Only name and role are set here, so no version can reach an expected summary.
cw::WorkProjectStackV1 item(std::string name, std::string role) {
  return {std::move(name), std::nullopt, std::move(role), std::nullopt, std::nullopt};
}

// The tree gets one README.md entry whatever `files` says, so the count in a "folder of 5 files"
// summary can only come from `file_count`.
ProjectScan scan_with(std::optional<std::string> description, std::optional<std::string> readme,
                      std::vector<cw::WorkProjectStackV1> stack = {}, std::size_t files = 0) {
  ProjectScan scan;
  scan.description = std::move(description);
  scan.readme = std::move(readme);
  scan.stack = std::move(stack);
  scan.file_count = files;
  scan.tree.push_back({"README.md", cw::WorkProjectEntryKindV1::File, std::nullopt});
  return scan;
}

// The sources are tried in order: description, README, stack, then the file count. A text that is
// a stock placeholder or shorter than eight characters passes the turn on: "Tiny" (4) fails, while
// "Tiny too" (exactly 8) is accepted. In the stack, a desktop shell leads the phrase, a framework
// is preferred to a UI library beside it, and a stack of only a container gives no phrase, so the
// file count answers.
TEST(ProjectObject, TheSummaryComesFromTheFirstSourceThatYieldsASentence) {
  const std::string two_sentences = "The shop sells maps. It ships worldwide.\n";
  // Each row carries both a description and a README where precedence matters, so a wrong choice
  // gives a visibly different sentence. The README row with a title also uses CRLF, a linked
  // badge, an image and an HTML line. These are skipped, emphasis and code marks are dropped, and
  // the sentence is joined across its line break.
  struct Row {
    const char* what;
    ProjectScan scan;
    std::string summary;
  } rows[] = {
      {"placeholder description", scan_with("Add your description here", two_sentences), "The shop sells maps."},
      {"placeholder in other case", scan_with("  a tauri app ", two_sentences), "The shop sells maps."},
      {"a real description", scan_with("Maps for walkers", two_sentences), "Maps for walkers"},
      {"a README opening with a title, a badge and an image",
       scan_with(std::nullopt,
                 "# Shop\r\n[![build](https://ci.example/b.svg)](https://ci.example)\n![shot](shot.png)\n<p>x</p>\n\n"
                 "The **shop** runs on `vite` and\nships maps. More here.\n"),
       "The shop runs on vite and ships maps."},
      {"headings only, then the stack", scan_with(std::nullopt, "# Shop\n## Usage\n---\n", {item("Go", "Language")}),
       "A Go project"},
      {"too short, then the README", scan_with("Tiny", "Tiny too"), "Tiny too"},
      {"under eight characters everywhere", scan_with("Tiny", "Short", {}, 5), "A folder of 5 files"},
      {"shell and UI", scan_with(std::nullopt, std::nullopt, {item("Tauri", "Desktop shell"), item("React", "UI")}),
       "A Tauri desktop app with React"},
      {"framework before UI",
       scan_with(std::nullopt, std::nullopt,
                 {item("Tauri", "Desktop shell"), item("React", "UI"), item("Next.js", "Framework")}),
       "A Tauri desktop app with Next.js"},
      {"shell alone", scan_with(std::nullopt, std::nullopt, {item("Tauri", "Desktop shell")}), "A Tauri desktop app"},
      {"framework alone", scan_with(std::nullopt, std::nullopt, {item("Next.js", "Framework")}), "A Next.js app"},
      {"nothing with five files", scan_with(std::nullopt, std::nullopt, {item("Docker", "Container")}, 5),
       "A folder of 5 files"},
  };
  // The rows are taken by non-const reference because each scan is moved into the builder; a row's
  // scan is used up after its single pass.
  for (Row& row : rows) {
    EXPECT_EQ(build_project_object(std::move(row.scan), "/home/a/shop", std::nullopt).summary, row.summary) << row.what;
  }
  // 50 words of 4 letters and a space make 250 characters with no sentence end, so the excerpt has
  // to be cut. 32 words take 32 * 5 - 1 = 159 characters without the trailing space, and a 33rd
  // would reach 164. A size of 159 therefore shows a cut at a word boundary with neither a blank
  // nor an ellipsis after it.
  std::string long_readme;
  for (int i = 0; i < 50; ++i) long_readme += "word ";
  const auto clipped = first_sentence_excerpt(long_readme);
  ASSERT_TRUE(clipped.has_value());
  EXPECT_EQ(clipped->size(), 159u);
}

// The product name found by the scan wins over the folder name, and both pass through the same
// limit. Clipping prefers a word boundary and adds an ellipsis only when the first word alone is
// too long.
TEST(ProjectObject, TheNameIsTheProductNameOrTheFolderWithinSixtyCharacters) {
  std::string seventy;
  for (int i = 0; i < 10; ++i) seventy += "Produce ";  // 8 characters a word
  // The text is already 80 characters long, so this shortens it to 70 and the fill character is
  // not used. What remains is eight whole words and the start of a ninth.
  seventy.resize(70, 'x');
  ProjectScan named = scan_with(std::nullopt, std::nullopt);
  named.name = seventy;
  const std::string name = build_project_object(std::move(named), "/home/a/shop", std::nullopt).name;
  EXPECT_LE(name.size(), 60u);
  // Seven words take 7 * 8 - 1 = 55 characters without the trailing space. An eighth would end at
  // 63, beyond the limit of 60.
  EXPECT_EQ(name, seventy.substr(0, 55));

  // Without a product name the last component of the root becomes the name, while the root itself
  // is kept whole.
  auto folder = build_project_object(scan_with(std::nullopt, std::nullopt), "/home/a/shop", std::nullopt);
  EXPECT_EQ(folder.name, "shop");
  EXPECT_EQ(folder.root, "/home/a/shop");

  // One word of 64 characters cannot be clipped at a word: it keeps 59 characters and an ellipsis.
  const std::string word(64, 'w');
  const std::string clipped =
      build_project_object(scan_with(std::nullopt, std::nullopt), "/home/a/" + word, std::nullopt).name;
  // The limit counts characters, not bytes: the ellipsis takes three bytes in UTF-8, so this name
  // is 60 characters but 62 bytes long. A check on size() against 60 would fail here although the
  // name is right.
  EXPECT_EQ(clipped, std::string(59, 'w') + "\u2026");
}

// The digest is the text the model gets about a placed object, so its exact layout is pinned here,
// line by line, for both a full and a nearly empty project.
TEST(ProjectObject, TheDigestListsWhatTheObjectHolds) {
  cw::WorkProjectData project;
  project.name = "Shop";
  project.summary = "A TypeScript project";
  project.root = "/home/a/shop";
  // A version follows the name and the role stands in brackets. The manifest a stack entry came
  // from is held in the object but does not appear in the digest.
  project.stack = {{"TypeScript", "5.4.0", "Language", std::nullopt, "package.json"},
                   {"Vite", std::nullopt, "Build", std::nullopt, std::nullopt},
                   {"Docker", std::nullopt, "Container", std::nullopt, std::nullopt}};
  // The nested src/main.ts is there to be left out: the top-level line lists only paths without a
  // parent folder, and marks folders with a trailing slash.
  project.tree = {{"src", cw::WorkProjectEntryKindV1::Folder, std::nullopt},
                  {"src/main.ts", cw::WorkProjectEntryKindV1::File, std::nullopt},
                  {"README.md", cw::WorkProjectEntryKindV1::File, std::nullopt}};
  project.scripts = {{"dev", "vite", "package.json"}, {"build", "vite build", "package.json"}};
  const std::string closing(kProjectDigestClosing);
  EXPECT_EQ(describe_project_object(project, "s4"),
            "[s4] Shop: A TypeScript project\n"
            "Stack: TypeScript 5.4.0 (Language), Vite (Build), Docker (Container)\n"
            "Top level: src/, README.md\n"
            "Scripts: dev (vite); build (vite build)\n"
            "Git state unavailable\n" +
                closing);
  // The closing text is the last thing in the digest, so a line break at its end would become a
  // trailing line break in the tool's answer.
  EXPECT_FALSE(closing.ends_with("\n"));

  // The copy keeps name, summary and root, and strips the rest. An entry without version and role
  // shrinks to its bare name, and one with only a version prints "Lib 2" without brackets. An
  // empty tree still prints its label followed by a blank, whereas empty scripts drop their whole
  // line.
  cw::WorkProjectData bare = project;
  bare.stack = {{"Odd", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                {"Lib", "2", std::nullopt, std::nullopt, std::nullopt}};
  bare.tree.clear();
  bare.scripts.clear();
  // The values are branch, changed, ahead and behind. A missing branch reads as "detached", and a
  // missing ahead or behind count is left out, but a changed count of 0 is still printed. This
  // differs from having no Git state at all, which gives the "unavailable" line above.
  struct Git {
    std::optional<cw::WorkProjectGitV1> git;
    std::string line;
  } gits[] = {
      {cw::WorkProjectGitV1{"main", 2, 1, 3}, "Git: main, 2 changed, 1 ahead, 3 behind\n"},
      {cw::WorkProjectGitV1{std::nullopt, 0, std::nullopt, std::nullopt}, "Git: detached, 0 changed\n"},
      {cw::WorkProjectGitV1{"dev", 1, 4, std::nullopt}, "Git: dev, 1 changed, 4 ahead\n"},
      {cw::WorkProjectGitV1{"dev", 1, std::nullopt, 5}, "Git: dev, 1 changed, 5 behind\n"},
  };
  for (const Git& row : gits) {
    bare.git = row.git;
    EXPECT_EQ(describe_project_object(bare, "s1"),
              "[s1] Shop: A TypeScript project\nStack: Odd, Lib 2\nTop level: \n" + row.line + closing);
  }
  // Objects of another kind give an empty string rather than an error.
  EXPECT_EQ(describe_project_object(cw::WorkDocumentData{}, "s1"), "");
}

// ---- the tool ----

void project_write(const fs::path& path, const std::string& text) {
  // An output stream does not create missing folders, so they are made first. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk before a scan can
  // start.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The Work as the tool reads it: every object the run's publish steps carried, in one request; the scan on a real
// blocking pool.
class ScriptedProjectWork final : public ProjectToolWork {
 public:
  // The step store is the same one the run's handle writes to. That is how an object published by
  // one call becomes readable by the next call of the same run.
  explicit ScriptedProjectWork(std::shared_ptr<lead_run_seams::RecordingStepStore> steps) : steps_(std::move(steps)) {}
  asio::awaitable<std::optional<std::vector<rt::WorkExecutionFact>>> read_work_requests() override {
    // An empty optional stands for a Work that could not be read, which differs from a Work with
    // no requests.
    if (canvas_fails) co_return std::nullopt;
    rt::WorkExecutionFact request;
    request.id = execution;
    for (const StepRequest& sent : steps_->sent) {
      // Reading a folder also sends steps, without objects. They are left out so that only
      // publications are rebuilt, in the order they were sent.
      if (sent.objects.empty()) continue;
      rt::WorkStepFact publish;
      publish.kind = rt::step_kind::Publish{};
      // The step names its objects by id while the request holds the objects themselves, so both
      // lists are filled.
      for (const auto& object : sent.objects) {
        publish.artifacts.push_back(object.id);
        request.artifacts.push_back(object);
      }
      request.steps.push_back(std::move(publish));
    }
    co_return std::vector<rt::WorkExecutionFact>{std::move(request)};
  }
  asio::awaitable<std::optional<ProjectScan>> scan_folder(std::string root) override {
    // The failure switch comes before the scripted scan, so it wins if both are set. The scripted
    // scan is copied out and stays in place for a later call.
    if (scan_fails) co_return std::nullopt;
    if (scripted_scan) co_return scripted_scan;
    // The id is taken before the await so that it can be compared afterwards with the thread the
    // coroutine resumed on.
    const std::thread::id caller = std::this_thread::get_id();
    auto scan = co_await scan_project_on(pool.get_executor(), std::move(root));
    // The call goes on where it was: the pool's thread only scanned.
    resumed_on_caller = std::this_thread::get_id() == caller;
    co_return scan;
  }
  bool canvas_fails = false;
  bool scan_fails = false;
  // What the scan finds instead of reading the folder.
  std::optional<ProjectScan> scripted_scan;
  // Stays false when a scan is failed or scripted, so a true value also proves that the folder on
  // disk was really scanned.
  bool resumed_on_caller = false;
  ids::WorkExecutionId execution;
  // The pool's thread is a different one from the test's, which is what makes the comparison of
  // thread ids meaningful.
  asio::thread_pool pool{1};

 private:
  std::shared_ptr<lead_run_seams::RecordingStepStore> steps_;
};

// Builds two folders under a scratch directory: a small project, and one holding nothing but
// node_modules. HOME points at the scratch directory for as long as the fixture lives, so it must
// outlive the runs made from it.
struct ProjectFolders {
  ProjectFolders() {
    // The manifest has no product name, so runs on this folder take the name "shop" from the
    // folder. The description supplies the summary "A map shop".
    project_write(shop / "package.json",
                  R"({"description": "A map shop", "dependencies": {"vite": "^5.1.0"}, "scripts": {"dev": "vite"}})");
    project_write(shop / "src" / "main.ts", "export {}\n");
    project_write(shop / "notes.txt", "notes\n");
    // With only node_modules inside, a scan of this folder succeeds but has no entries to report.
    fs::create_directories(modules / "node_modules" / "left");
  }
  // Declaration order matters: the variable and both paths are initialised from the scratch
  // directory, so it has to come first. Destruction runs in reverse, so HOME is restored before
  // the scratch directory goes.
  nomvel::platform::ScratchDirectory scratch;
  nomvel::platform::ScopedEnvironmentVariable home{"HOME", scratch.path().c_str()};
  fs::path shop = fs::path(scratch.path()) / "shop";
  fs::path modules = fs::path(scratch.path()) / "modules";
};

// One run with its stores, clock and tool provider. The handle keeps the address of the clock and
// a callback holding `this`, so a ProjectRun must stay where it was built and must not be copied
// or moved.
struct ProjectRun {
  ProjectRun(std::vector<std::string> chosen, std::vector<std::string> initial = {}) {
    WorkRunSetup setup;
    setup.limits.operations = 48;
    setup.folders = std::make_shared<FileSystemFolderScreening>();
    setup.chosen_folders = std::move(chosen);
    setup.initial_folders = std::move(initial);
    setup.clock = &clock;
    setup.observer = [this](const WorkRunEvent& event) { events.push_back(event); };
    handle = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, steps,
                                 std::move(setup));
    // The id exists only once the handle is made. The scripted Work reports its request under it,
    // so the tool finds the published objects in its own execution.
    work->execution = handle->execution;
  }

  // Runs one tool call to its end, synchronously. Each call has its own io_context, so several
  // calls on the same run follow one another and share only the run's state.
  ToolCallResult call(json arguments = json::object()) {
    asio::io_context io;
    std::optional<ToolCallResult> out;
    asio::co_spawn(io, provider.call(pt::LeadToolCall{"c1", "describe_project", std::move(arguments)}, handle),
                   [&](std::exception_ptr failure, ToolCallResult result) {
                     // An exception from the coroutine is reported as a test failure here instead
                     // of escaping from the completion handler.
                     EXPECT_EQ(failure, nullptr);
                     out = std::move(result);
                   });
    // The coroutine runs on the calling thread, and run() returns only after the pool's scan has
    // come back and the handler has stored its result. If the handler did not run, the fallback
    // below gives an error result instead of reading an empty optional.
    io.run();
    return out.value_or(ToolCallResult{"the call did not end", true});
  }

  // Members are initialised in this order, before the constructor body: the store needs the clock,
  // the scripted Work needs the steps, and the provider needs both the store and the Work.
  nomvel::platform::ManualClock clock;
  std::shared_ptr<lead_run_seams::ScriptedLeadStore> store = std::make_shared<lead_run_seams::ScriptedLeadStore>(clock);
  std::shared_ptr<lead_run_seams::RecordingStepStore> steps = std::make_shared<lead_run_seams::RecordingStepStore>();
  std::shared_ptr<ScriptedProjectWork> work = std::make_shared<ScriptedProjectWork>(steps);
  std::vector<WorkRunEvent> events;
  std::shared_ptr<WorkRunHandle> handle;
  ProjectToolProvider provider{store, work};
};

// The offer depends on two things: the kind of caller, and whether the run has a folder, chosen or
// initial. Without a folder not even the lead gets the tool.
TEST(ProjectTool, OfferedToTheLeadAndComputerPartsOfARunWithAFolder) {
  const ProjectFolders folders;
  ProjectRun chosen({folders.shop.string()});
  for (const ToolCallerKind caller : {ToolCallerKind::Lead, ToolCallerKind::Computer}) {
    const auto specs = chosen.provider.tools(caller, *chosen.handle);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].name, "describe_project");
    EXPECT_FALSE(specs[0].strict);
    // No "required" list is present, which is what lets a call omit the path. Comparing parsed
    // JSON makes the order of keys and the white space irrelevant.
    EXPECT_EQ(specs[0].parameters,
              json::parse(R"({"type": "object", "additionalProperties": false, "properties": {"path": {"type":
                  "string", "description": "The folder's absolute path; the request's folder when omitted."}}})"));
  }
  for (const ToolCallerKind caller : {ToolCallerKind::Browser, ToolCallerKind::Connection, ToolCallerKind::Research}) {
    EXPECT_TRUE(chosen.provider.tools(caller, *chosen.handle).empty());
  }
  ProjectRun initial({}, {folders.shop.string()});
  EXPECT_EQ(initial.provider.tools(ToolCallerKind::Lead, *initial.handle).size(), 1u);
  ProjectRun none({});
  EXPECT_TRUE(none.provider.tools(ToolCallerKind::Lead, *none.handle).empty());
  EXPECT_TRUE(describe_project_tool_spec().description.starts_with("Reads a granted folder exactly"));
}

// The path is trimmed of blanks and trailing slashes before use. "/" thus shrinks to nothing and
// counts as omitted, falling back to the first chosen folder, or to the first initial one if none
// was chosen.
TEST(ProjectTool, ThePathTheCallNamesOrTheRunsFirstFolder) {
  const ProjectFolders folders;
  const std::string shop = folders.shop.string();
  const std::string other = (fs::path(folders.scratch.path()) / "other").string();
  fs::create_directories(other);
  const std::string outside = "/etc";
  // The rows are built so that a wrong folder would show: in the first, a different folder is
  // second among the chosen and first among the initial ones; in the trailing slash row the wanted
  // folder is second, so the fallback would miss it. `stepped` tells whether any step was sent:
  // the refused paths are answered before a step begins.
  struct Row {
    const char* what;
    std::vector<std::string> chosen;
    std::vector<std::string> initial;
    json arguments;
    std::string answer_start;  // the answer begins with it
    bool error;
    bool stepped;
  } rows[] = {
      {"no arguments: the first chosen folder", {shop, other}, {other}, json::object(), "Placed project ", false, true},
      {"no arguments: the first initial folder", {}, {shop}, json::object(), "Placed project ", false, true},
      {"the folder with a trailing /",
       {other, shop},
       {},
       {{"path", " " + shop + "/ "}},
       "Placed project ",
       false,
       true},
      {"/ falls back", {shop}, {}, {{"path", "/"}}, "Placed project ", false, true},
      {"no folder at all", {}, {}, json::object(), "No folder is readable in this run", true, false},
      {"outside the grants",
       {shop},
       {},
       {{"path", outside}},
       outside + ": The path is not available to Work",
       true,
       false},
      {"a file", {shop}, {}, {{"path", shop + "/notes.txt "}}, shop + "/notes.txt is not a folder", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ProjectRun run(row.chosen, row.initial);
    const ToolCallResult result = run.call(row.arguments);
    EXPECT_TRUE(result.text.starts_with(row.answer_start)) << result.text;
    EXPECT_EQ(result.is_error, row.error) << result.text;
    EXPECT_EQ(!run.steps->sent.empty(), row.stepped);
    // A refused row has sent no step, so there is no first element to look at.
    if (!row.error) {
      const auto& list = std::get<rt::step_kind::List>(run.steps->sent[0].step.kind);
      // The step records the resolved path. The expected value is made canonical too, because a
      // temporary directory may itself be reached through a symbolic link.
      EXPECT_EQ(list.path, fs::canonical(folders.shop).string());
      EXPECT_TRUE(run.work->resumed_on_caller);
    }
  }
}

// A full call sends three requests: the begin of the list step, its settlement, and the
// publication. The recording store answers them from `refusals` in order, an empty entry letting
// the request through.
TEST(ProjectTool, TheReadingIsARecordedListStep) {
  const ProjectFolders folders;
  ProjectRun begin_refused({folders.shop.string()});
  begin_refused.steps->refusals = {cw::WorkRefusal::Invalid};
  EXPECT_EQ(begin_refused.call().text, kProjectNotRecordedText);
  // A refused begin ends the call at once: no settlement and no publication follow.
  EXPECT_EQ(begin_refused.steps->sent.size(), 1u);

  ProjectRun settle_refused({folders.shop.string()});
  // The begin passes and the settlement is refused. The folder has been scanned by then, but a
  // reading that could not be recorded is not handed to the model.
  settle_refused.steps->refusals = {std::nullopt, cw::WorkRefusal::Invalid};
  const ToolCallResult refused = settle_refused.call();
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, kProjectNotRecordedText);

  ProjectRun read({folders.shop.string()});
  const ToolCallResult placed = read.call();
  ASSERT_FALSE(placed.is_error) << placed.text;
  ASSERT_EQ(read.steps->sent.size(), 3u);
  const StepRequest& settled = read.steps->sent[1];
  EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Succeeded);
  EXPECT_EQ(settled.step.note, "Read the project");
  // The settled step carries a file record, and the step's evidence, the source key s1 and the
  // digest's "[s1]" all lead back to it. If those ids came apart, a citation of s1 would no longer
  // point at the reading.
  ASSERT_TRUE(settled.file.has_value());
  EXPECT_EQ(settled.step.evidence, std::optional(settled.file->id));
  EXPECT_EQ(source_for_key(*read.handle, "s1")->read_id, settled.file->id);
  EXPECT_EQ(source_for_key(*read.handle, "s1")->item, 1);
  EXPECT_TRUE(placed.text.contains(". [s1] shop: A map shop\n")) << placed.text;
}

TEST(ProjectTool, ScanAndPlacementFailures) {
  const ProjectFolders folders;
  ProjectRun scan_fails({folders.shop.string()});
  scan_fails.work->scan_fails = true;
  EXPECT_EQ(scan_fails.call().text, kProjectReadFailedText);

  // An empty folder is a successful reading: the list step is settled with the usual note, and
  // only then does the tool answer with an error. Hence two requests and no publication.
  ProjectRun empty({folders.modules.string()});
  const ToolCallResult nothing = empty.call();
  EXPECT_TRUE(nothing.is_error);
  EXPECT_EQ(nothing.text, folders.modules.string() + " has no readable project entries");
  ASSERT_EQ(empty.steps->sent.size(), 2u);
  EXPECT_EQ(empty.steps->sent[1].step.note, "Read the project");

  ProjectRun refused_object({folders.shop.string()});
  // The ".." in the path makes the object invalid. A scripted scan is used because a walk of a
  // real folder would not yield such an entry.
  ProjectScan climbing;
  climbing.tree.push_back({"src/../etc", cw::WorkProjectEntryKindV1::Folder, std::nullopt});
  refused_object.work->scripted_scan = climbing;
  const ToolCallResult undescribed = refused_object.call();
  EXPECT_TRUE(undescribed.is_error);
  EXPECT_TRUE(undescribed.text.starts_with("The project could not be described: ")) << undescribed.text;
  // The answer must go on after the fixed prefix, so that the model is given a reason.
  EXPECT_GT(undescribed.text.size(), std::string_view("The project could not be described: ").size());
  EXPECT_EQ(refused_object.steps->sent.size(), 2u);  // read, and nothing placed

  ProjectRun canvas_fails({folders.shop.string()});
  canvas_fails.work->canvas_fails = true;
  EXPECT_EQ(canvas_fails.call().text, kProjectCanvasUnreadText);

  ProjectRun publish_refused({folders.shop.string()});
  // Two empty entries let the list step begin and settle, so the refusal falls on the publication.
  publish_refused.steps->refusals = {std::nullopt, std::nullopt, cw::WorkRefusal::Invalid};
  const ToolCallResult not_placed = publish_refused.call();
  EXPECT_TRUE(not_placed.is_error);
  EXPECT_EQ(not_placed.text, kProjectNotPlacedText);
  // No status reaches the lead store for an object that was not placed; a successful placement
  // adds one.
  EXPECT_TRUE(publish_refused.store->statuses.empty());

  // A name that clips to nothing by words still gets a name: the folder is placed.
  const fs::path long_name = fs::path(folders.scratch.path()) / std::string(64, 'w');
  project_write(long_name / "main.go", "package main\n");
  ProjectRun one_word({long_name.string()});
  const ToolCallResult named = one_word.call();
  ASSERT_FALSE(named.is_error) << named.text;
  // Reached through the tool, the single 64-letter word gets the same name as in the builder's own
  // test: 59 letters and an ellipsis.
  const auto& object = one_word.steps->sent.back().objects.at(0);
  EXPECT_EQ(std::get<cw::WorkProjectData>(object.data).name, std::string(59, 'w') + "\u2026");
}

TEST(ProjectTool, ControlCharactersInManifestsDoNotKeepTheFolderFromBeingPlaced) {
  const ProjectFolders folders;
  project_write(folders.shop / "package.json",
                R"({"description": "A map\u0007shop", "dependencies": {"vite": "5.1.0\u0001"},
                    "scripts": {"dev": "vite\u0007--host"}})");
  project_write(folders.shop / "tauri.conf.json", R"({"productName": "Map\u001bShop"})");
  ProjectRun run({folders.shop.string()});
  const ToolCallResult placed = run.call();
  ASSERT_FALSE(placed.is_error) << placed.text;
  const auto& project = std::get<cw::WorkProjectData>(run.steps->sent.back().objects.at(0).data);
  EXPECT_EQ(project.name, "Map Shop");
  EXPECT_EQ(project.summary, "A map shop");
}

// Two calls on one run give two objects, the second revising the first. The source key moves on
// from s1 to s2, because each reading is a source of its own.
TEST(ProjectTool, ASecondReadingOfAFolderUpdatesItsObject) {
  const ProjectFolders folders;
  ProjectRun run({folders.shop.string()});
  const ToolCallResult first = run.call();
  ASSERT_FALSE(first.is_error) << first.text;
  // Copied, not referenced: the second call appends to the same vector of requests, which may move
  // its elements.
  const auto first_object = run.steps->sent.back().objects.at(0);
  EXPECT_EQ(first.text,
            "Placed project " + first_object.id.to_string() + ". " + describe_project_object(first_object.data, "s1"));
  EXPECT_EQ(run.steps->sent.back().step.note, "Placed the project");
  EXPECT_EQ(run.store->statuses, (std::vector<std::uint8_t>{9}));

  run.clock.advance(std::chrono::milliseconds(5));
  const ToolCallResult second = run.call();
  ASSERT_FALSE(second.is_error) << second.text;
  const auto second_object = run.steps->sent.back().objects.at(0);
  EXPECT_NE(second_object.id, first_object.id);
  // The link to the earlier object is what makes this an update. The tool can find that object
  // because the scripted Work returns what the first call published.
  EXPECT_EQ(second_object.revises, std::optional(first_object.id));
  EXPECT_EQ(run.steps->sent.back().step.note, "Updated the project");
  EXPECT_TRUE(second.text.starts_with("Updated project " + second_object.id.to_string() + ". [s2] shop: "))
      << second.text;
  EXPECT_EQ(run.store->statuses, (std::vector<std::uint8_t>{9, 9}));

  std::vector<rt::WorkExecutionFact> requests;
  asio::io_context io;
  // The Work is read again the way the tool reads it. The optional can be dereferenced because
  // `canvas_fails` is left false in this run.
  asio::co_spawn(io, run.work->read_work_requests(), [&](std::exception_ptr, auto read) { requests = *read; });
  io.run();
  std::vector<ids::WorkArtifactId> current;
  // Both objects are in the request, but the first has been revised, so only the second counts as
  // current. Without that the canvas would show the same folder twice.
  for (const CanvasEntry& entry : collect_canvas_entries(requests, run.handle->execution)) {
    if (entry.current) current.push_back(entry.object.id);
  }
  EXPECT_EQ(current, (std::vector<ids::WorkArtifactId>{second_object.id}));
}

}  // namespace work_lead_project_object_test
