// The folder tools of a run on real files: a folder granted through the granted-folder layer's own screening, and a
// folder beside it that the run was never given, reached through "..", links and absolute paths.

#include "nomvel/app/work_lead/local_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_local_tools_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
using nomvel::platform::ScratchDirectory;
namespace fs = std::filesystem;
namespace ids = cw::ids;
namespace rt = cw::runtime;
namespace pt = nomvel::agentic::provider_transport;
namespace seams = nomvel::app::work_lead::seams;
using namespace std::chrono_literals;

void local_tools_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A granted folder with notes, a nested file and one too large to read, and beside it a folder the run was never
// given, which links inside the granted folder point at.
struct LocalFolders {
  LocalFolders() {
    local_tools_write(granted / "notes.txt", "alpha\nbeta\n");
    local_tools_write(granted / "sub" / "deep.txt", "gamma beta\n");
    local_tools_write(granted / "big.txt", std::string((1u << 20) + 1, 'a'));
    local_tools_write(outside / "secret.txt", "outside words\n");
    fs::create_symlink(outside / "secret.txt", granted / "link-out");
    fs::create_directory_symlink(outside, granted / "dir-out");
  }
  ScratchDirectory scratch;
  // Folders may be granted only inside the person's home folder, which the screening looks up on every call.
  nomvel::platform::ScopedEnvironmentVariable home{"HOME", scratch.path().c_str()};
  fs::path granted = fs::path(scratch.path()) / "granted";
  fs::path outside = fs::path(scratch.path()) / "outside";
};

// A run on the folders; with `asks`, its provider can hold changes for the person through a scripted store whose
// change notices the test plays on the manual clock.
struct LocalRun {
  // With `road`, the run's execution is cancelled through a scripted store road.
  explicit LocalRun(std::vector<std::string> folders, bool asks = false, bool with_road = false)
      : provider(asks ? std::shared_ptr<seams::LeadStoreCalls>(store) : nullptr) {
    WorkRunSetup setup;
    if (with_road) setup.store_road = road;
    setup.limits.operations = 48;
    setup.folders = std::make_shared<FileSystemFolderScreening>();
    setup.chosen_folders = std::move(folders);
    setup.clock = &clock;
    setup.control = control;
    setup.observer = [this](const WorkRunEvent& event) { events.push_back(event); };
    handle = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, steps,
                                 std::move(setup));
  }

  ToolCallResult call(std::string name, json arguments) {
    asio::io_context io;
    std::optional<ToolCallResult> out;
    asio::co_spawn(io, provider.call(pt::LeadToolCall{"c1", std::move(name), std::move(arguments)}, handle),
                   [&](std::exception_ptr failure, ToolCallResult result) {
                     EXPECT_EQ(failure, nullptr);
                     out = std::move(result);
                   });
    io.run();
    return out.value_or(ToolCallResult{"the call did not end", true});
  }

  // One local step of a part's hands on this run.
  HandStepAnswer hand_step(PartHands& hands, HandStepRequest request) {
    asio::io_context io;
    std::optional<HandStepAnswer> out;
    asio::co_spawn(io, run_local_step(handle, *store, hands, std::move(request)),
                   [&](std::exception_ptr failure, HandStepAnswer answer) {
                     EXPECT_EQ(failure, nullptr);
                     out = answer;
                   });
    io.run();
    return out.value_or(HandStepAnswer{true, 255});
  }

  void use_steps(std::uint32_t used) {
    handle->with_core([&](WorkRunCore& core) { core.steps_used = used; });
  }

  // Every look at the held step finds `after` passed on the run's clock; the person's decision shows from the look
  // after `undecided` looks.
  void decide_after(std::chrono::seconds after, std::optional<bool> decision, int undecided = 0) {
    store->on_change = [this, after, decision, undecided, looks = 0]() mutable {
      clock.advance(after);
      if (steps->sent.empty()) return;
      seams::WorkSnapshot snapshot = base_snapshot;
      snapshot.changes.push_back({steps->sent.back().step.id, looks++ < undecided ? std::nullopt : decision});
      store->otherwise = snapshot;
    };
  }

  nomvel::platform::ManualClock clock;
  std::shared_ptr<work_run_seams::ScriptedRunControl> control = std::make_shared<work_run_seams::ScriptedRunControl>();
  std::shared_ptr<lead_run_seams::ScriptedLeadStore> store = std::make_shared<lead_run_seams::ScriptedLeadStore>(clock);
  std::shared_ptr<work_run_seams::ScriptedStoreRoad> road = std::make_shared<work_run_seams::ScriptedStoreRoad>(clock);
  // What every read of the run's Work shows beside the held step.
  seams::WorkSnapshot base_snapshot;
  std::shared_ptr<lead_run_seams::RecordingStepStore> steps = std::make_shared<lead_run_seams::RecordingStepStore>();
  std::vector<WorkRunEvent> events;
  std::shared_ptr<WorkRunHandle> handle;
  LocalToolProvider provider;
};

std::string local_tools_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> tool_names(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> names;
  for (const ToolSpec& tool : tools) names.push_back(tool.name);
  return names;
}

TEST(LocalTools, TheReadOnlyToolsAreOfferedToTheLeadAndComputerPartsOnlyWhileAFolderIsGranted) {
  const LocalFolders folders;
  LocalRun granted({folders.granted.string()});
  const std::vector<std::string> read_only = {"list", "read_file", "search_files"};
  EXPECT_EQ(tool_names(granted.provider.tools(ToolCallerKind::Lead, *granted.handle)), read_only);
  EXPECT_EQ(tool_names(granted.provider.tools(ToolCallerKind::Computer, *granted.handle)), read_only);
  EXPECT_TRUE(granted.provider.tools(ToolCallerKind::Browser, *granted.handle).empty());
  EXPECT_TRUE(granted.provider.tools(ToolCallerKind::Research, *granted.handle).empty());
  // Where the person can be asked, the changes and the command are offered too.
  LocalRun asks({folders.granted.string()}, true);
  EXPECT_EQ(tool_names(asks.provider.tools(ToolCallerKind::Lead, *asks.handle)),
            (std::vector<std::string>{"list", "read_file", "search_files", "write_file", "edit_file", "run_command"}));
  LocalRun none({}, true);
  EXPECT_TRUE(none.provider.tools(ToolCallerKind::Lead, *none.handle).empty());
  // A folder the screening refuses (the filesystem root holds every protected folder) grants nothing.
  LocalRun refused({"/"});
  EXPECT_TRUE(refused.provider.tools(ToolCallerKind::Lead, *refused.handle).empty());

  const std::vector<ToolSpec> catalogue = local_tool_catalog();
  EXPECT_EQ(tool_names(catalogue),
            (std::vector<std::string>{"list", "read_file", "search_files", "write_file", "edit_file", "run_command"}));
  EXPECT_EQ(catalogue[5].parameters.at("required"), json::array({"cwd", "command"}));
  EXPECT_EQ(catalogue[1].parameters.at("properties").at("limit").at("maximum"), 2000);
}

TEST(LocalTools, APathNeverLeavesTheGrantedFolder) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  const std::string o = folders.outside.string();
  struct Row {
    const char* what;
    std::string path;
    std::string failure;  // empty: read
  };
  const std::string unavailable = "The path is not available to Work";
  const Row rows[] = {
      {"a granted file", g + "/notes.txt", ""},
      {"a nested file", g + "/sub/deep.txt", ""},
      {"a dot step, which the layer takes from no model", g + "/./sub/deep.txt", unavailable},
      {"up and out through ..", g + "/../outside/secret.txt", unavailable},
      {"up and back in through ..: no step up is taken at all", g + "/sub/../notes.txt", unavailable},
      {"an absolute path outside", o + "/secret.txt", unavailable},
      {"a relative path", "notes.txt", unavailable},
      {"the root", "/", unavailable},
      {"a file link pointing out", g + "/link-out", unavailable},
      {"a folder link pointing out", g + "/dir-out/secret.txt", unavailable},
      {"a file too large to read", g + "/big.txt", "Larger than the read limit"},
      {"a missing file", g + "/missing.txt", "No such file or folder"},
      {"a folder", g + "/sub", "Not a file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LocalRun run({g});
    const ToolCallResult result = run.call("read_file", {{"path", row.path}});
    EXPECT_FALSE(result.text.contains("outside words")) << result.text;
    // One step begun, one settled; what it disclosed is kept only for a read.
    ASSERT_EQ(run.steps->sent.size(), 2u);
    const StepRequest& settled = run.steps->sent[1];
    if (row.failure.empty()) {
      EXPECT_FALSE(result.is_error) << result.text;
      EXPECT_TRUE(result.text.ends_with("\n(source s1)")) << result.text;
      EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Succeeded);
      ASSERT_TRUE(settled.file.has_value());
      EXPECT_TRUE(settled.file->file.path.starts_with(fs::canonical(folders.granted).string()));
      EXPECT_EQ(settled.file->attempt, run.handle->attempt);
      EXPECT_EQ(settled.step.evidence, std::optional(settled.file->id));
      EXPECT_EQ(source_for_key(*run.handle, "s1")->read_id, settled.file->id);
    } else {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, row.path + ": " + row.failure);
      EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Failed);
      EXPECT_EQ(settled.step.note, std::optional<std::string>(row.failure));
      EXPECT_FALSE(settled.file.has_value());
    }
  }
}

TEST(LocalTools, TheThreeReadsSettleWithTheirCountsAndTheirDisclosure) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  struct Row {
    const char* tool;
    json arguments;
    std::string note;
    cw::WorkFileKindV1 kind;
    std::string shows;
  };
  const Row rows[] = {
      // The two links are left out of the listing.
      {"list", {{"path", g}, {"depth", 2}}, "4 entries", cw::WorkFileKindV1::Directory, "sub/"},
      {"read_file", {{"path", g + "/notes.txt"}, {"offset", 2}}, "11 bytes", cw::WorkFileKindV1::Text, "2: beta"},
      {"search_files", {{"path", g}, {"query", "beta"}}, "2 hits", cw::WorkFileKindV1::Search, "deep.txt:1:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    LocalRun run({g});
    const ToolCallResult result = run.call(row.tool, row.arguments);
    EXPECT_FALSE(result.is_error) << result.text;
    EXPECT_TRUE(result.text.contains(row.shows)) << result.text;
    EXPECT_FALSE(result.text.contains("-out")) << result.text;
    ASSERT_EQ(run.steps->sent.size(), 2u);
    EXPECT_EQ(run.steps->sent[0].step.status, rt::WorkStepStatus::Running);
    const StepRequest& settled = run.steps->sent[1];
    EXPECT_EQ(settled.step.id, run.steps->sent[0].step.id);
    EXPECT_EQ(settled.step.note, std::optional<std::string>(row.note));
    ASSERT_TRUE(settled.file.has_value());
    EXPECT_EQ(settled.file->file.kind, row.kind);
    EXPECT_EQ(run.handle->with_core([](WorkRunCore& core) { return core.steps_used; }), 1u);
  }
}

TEST(LocalTools, ScreeningGrantsAndBudgetComeBeforeAnyStep) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  struct Row {
    const char* what;
    bool granted;
    std::uint32_t used;
    std::string tool;
    json arguments;
    std::optional<std::string> refusal;
  };
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
  const Row rows[] = {
      {"a key in an argument", true, 0, "search_files", {{"path", g}, {"query", key}},
       std::string(kLocalStepWithheldText)},
      {"a key in a run without folders: the screen comes first", false, 0, "read_file", {{"path", key}},
       std::string(kLocalStepWithheldText)},
      {"no folder granted", false, 0, "list", {{"path", g}}, std::string(kNoFolderGrantedText)},
      {"a path that is not UTF-8", true, 0, "read_file", {{"path", g + "/\xff.txt"}}, "path must be UTF-8 text"},
      {"8 of 10 steps taken", true, 8, "list", {{"path", g}}, std::nullopt},
      {"9 of 10 steps taken", true, 9, "list", {{"path", g}}, std::string(kStepBudgetUsedText)},
      {"a depth beyond 3", true, 0, "list", {{"path", g}, {"depth", 4}}, "depth must be between 1 and 3"},
      {"a blank query", true, 0, "search_files", {{"path", g}, {"query", "  "}},
       "search_files needs query, a phrase of 1 to 256 bytes"},
      {"no path", true, 0, "read_file", json::object(),
       "read_file needs path, an absolute path inside a granted folder"},
      {"a changing tool this provider never offered", true, 0, "write_file", {{"path", g + "/n"}, {"content", "x"}},
       "write_file is not a tool"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LocalRun run(row.granted ? std::vector<std::string>{g} : std::vector<std::string>{});
    run.handle->with_core([](WorkRunCore& core) { core.limits.operations = 10; });
    run.use_steps(row.used);
    const ToolCallResult result = run.call(row.tool, row.arguments);
    if (row.refusal) {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, *row.refusal);
      EXPECT_TRUE(run.steps->sent.empty()) << "nothing is begun or stored";
    } else {
      EXPECT_FALSE(result.is_error) << result.text;
      EXPECT_EQ(run.steps->sent.size(), 2u);
    }
  }
}

TEST(LocalTools, AStepTheStoreRefusesIsNotReadAndASettleItRefusesIsToldToTheObserver) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  LocalRun begin_refused({g});
  begin_refused.steps->refusals = {cw::WorkRefusal::Invalid};
  EXPECT_EQ(begin_refused.call("read_file", {{"path", g + "/notes.txt"}}),
            (ToolCallResult{std::string(kLocalStepNotRecordedText), true}));
  EXPECT_EQ(begin_refused.steps->sent.size(), 1u);

  LocalRun settle_refused({g});
  settle_refused.steps->refusals = {std::nullopt, cw::WorkRefusal::Invalid};
  const ToolCallResult result = settle_refused.call("read_file", {{"path", g + "/notes.txt"}});
  EXPECT_EQ(result, (ToolCallResult{std::string(kLocalStepNotRecordedText), true}));
  EXPECT_FALSE(source_for_key(*settle_refused.handle, "s1").has_value()) << "an unrecorded read is no source";
  const bool told = std::ranges::any_of(settle_refused.events, [](const WorkRunEvent& event) {
    const auto* refused = std::get_if<run_event::CommitRefused>(&event);
    return refused != nullptr && refused->kind == "settle_file";
  });
  EXPECT_TRUE(told);
}


TEST(LocalTools, AChangeIsHeldForThePersonAndWrittenOnlyWhenAllowed) {
  const std::string g = "{granted}";
  const std::string unavailable =
      "File changes are unavailable until confined writes and recoverable deletion are supported";
  struct Row {
    const char* what;
    std::string tool;
    json arguments;
    std::optional<bool> decision;
    // The step's settled note; empty when it was refused before anyone was asked.
    std::string settled;
    std::string refused;
    std::string file;  // below the granted folder
    std::string after;  // the file's content after the call
  };
  const Row rows[] = {
      {"a new file, allowed", "write_file", {{"path", g + "/new.txt"}, {"content", "hello\n"}}, true, "Applied", "",
       "new.txt", "hello\n"},
      {"a file replaced, declined", "write_file", {{"path", g + "/notes.txt"}, {"content", "gone\n"}}, false,
       "Declined by the person", "", "notes.txt", "alpha\nbeta\n"},
      {"an edit, allowed", "edit_file", {{"path", g + "/notes.txt"}, {"old", "beta"}, {"new", "delta"}}, true,
       "Applied", "", "notes.txt", "alpha\ndelta\n"},
      {"an edit of a missing file", "edit_file", {{"path", g + "/missing.txt"}, {"old", "a"}, {"new", "b"}}, true, "",
       "No such file or folder", "missing.txt", ""},
      {"an edit whose passage occurs twice", "edit_file", {{"path", g + "/sub/deep.txt"}, {"old", "a"}, {"new", "o"}},
       true, "", "The passage to replace is missing or not unique", "sub/deep.txt", "gamma beta\n"},
      {"a write through a link out", "write_file", {{"path", g + "/link-out"}, {"content", "x"}}, true, "",
       "The path is not available to Work", "link-out", "outside words\n"},
      {"a write up and out", "write_file", {{"path", g + "/../outside/secret.txt"}, {"content", "x"}}, true, "",
       "The path is not available to Work", "dir-out/secret.txt", "outside words\n"},
      {"a write into a folder link", "write_file", {{"path", g + "/dir-out/new.txt"}, {"content", "x"}}, true, "",
       "The path is not available to Work", "dir-out/new.txt", ""},
      {"a write of a protected name", "write_file", {{"path", g + "/.env"}, {"content", "A=1"}}, true, "",
       "The path is not available to Work", ".env", ""},
      {"a move", "move_file", {{"from", g + "/notes.txt"}, {"to", g + "/moved.txt"}}, true, "", unavailable,
       "notes.txt", "alpha\nbeta\n"},
      {"a deletion", "delete_file", {{"path", g + "/notes.txt"}}, true, "", unavailable, "notes.txt", "alpha\nbeta\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row runs on folders of its own, which its paths name by "{granted}".
    const LocalFolders fresh;
    json arguments = row.arguments;
    for (auto& [name, value] : arguments.items()) {
      std::string text = value.get<std::string>();
      if (text.starts_with(g)) value = fresh.granted.string() + text.substr(g.size());
    }
    LocalRun run({fresh.granted.string()}, true);
    run.decide_after(30s, row.decision);
    const ToolCallResult result = run.call(row.tool, arguments);
    EXPECT_EQ(fs::exists(fresh.granted / row.file) ? local_tools_read(fresh.granted / row.file) : "", row.after);
    if (!row.refused.empty()) {
      EXPECT_EQ(result, (ToolCallResult{row.refused, true}));
      ASSERT_EQ(run.steps->sent.size(), 1u) << "one failed step, nothing asked";
      EXPECT_EQ(run.steps->sent[0].step.status, rt::WorkStepStatus::Failed);
      EXPECT_EQ(run.steps->sent[0].step.note, std::optional(row.refused));
      EXPECT_EQ(run.store->subscriptions, 0);
      EXPECT_TRUE(run.store->statuses.empty());
      continue;
    }
    ASSERT_EQ(run.steps->sent.size(), 2u);
    const StepRequest& held = run.steps->sent[0];
    EXPECT_EQ(held.step.status, rt::WorkStepStatus::Running);
    ASSERT_TRUE(held.step.local && held.step.local->proposal);
    const std::string& preview = *held.step.local->proposal;
    EXPECT_TRUE(preview.starts_with(fs::canonical(fresh.granted).string())) << preview;
    EXPECT_EQ(cw::runtime::step_change_decision(held.step.kind),
              std::optional<std::optional<bool>>(std::optional<bool>{}))
        << "the model never decides";
    EXPECT_EQ(run.store->statuses, std::vector<std::uint8_t>{kRunStatusWaitingForPerson});
    EXPECT_EQ(run.store->deadline_moves, std::vector<std::chrono::steady_clock::duration>{30s});
    EXPECT_EQ(run.handle->with_core([](WorkRunCore& core) { return core.open_person_waits; }), 0u);
    const StepRequest& settled = run.steps->sent[1];
    EXPECT_EQ(settled.step.id, held.step.id);
    EXPECT_EQ(settled.step.note, std::optional(row.settled));
    EXPECT_EQ(result.is_error, row.decision != true) << result.text;
    if (row.decision == true) {
      EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Succeeded);
      ASSERT_TRUE(settled.file.has_value());
      EXPECT_EQ(settled.file->file.kind, cw::WorkFileKindV1::Written);
      EXPECT_EQ(settled.file->file.after_digest, std::optional(cw::sha256_hex(row.after)));
      EXPECT_EQ(settled.step.evidence, std::optional(settled.file->id));
    } else {
      EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Failed);
      EXPECT_FALSE(settled.file.has_value());
    }
  }
}

// A call destroyed while its change waits for the person (its executor torn down with it) still ends the wait: the
// run counts no open wait, the store is not reached for a deadline move, and nothing is written.
TEST(LocalTools, ACallDestroyedWhileItsChangeWaitsEndsTheWait) {
  const LocalFolders folders;
  LocalRun run({folders.granted.string()}, true);
  // No change notices: the wait sleeps on its five-second look timer, which this test never lets fire.
  run.store->sends_changes = false;
  const auto open_waits = [&] {
    return run.handle->with_core([](WorkRunCore& core) { return core.open_person_waits; });
  };
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        run.provider.call(
            pt::LeadToolCall{"c1", "write_file", {{"path", (folders.granted / "new.txt").string()}, {"content", "x"}}},
            run.handle),
        asio::detached);
    io.poll();
    ASSERT_EQ(open_waits(), 1u) << "the change is held for the person";
  }
  EXPECT_EQ(open_waits(), 0u);
  EXPECT_TRUE(run.store->deadline_moves.empty());
  EXPECT_FALSE(fs::exists(folders.granted / "new.txt"));
}

TEST(LocalTools, AFileChangedSinceTheRunReadItOrWhileThePersonDecidedIsNotWritten) {
  const LocalFolders folders;
  const fs::path notes = folders.granted / "notes.txt";
  {
    // Changed after this run read it: refused before anything is asked.
    LocalRun run({folders.granted.string()}, true);
    ASSERT_FALSE(run.call("read_file", {{"path", notes.string()}}).is_error);
    const cw::WorkFileEvidenceV1 read = run.steps->sent.back().file.value().file;
    run.base_snapshot.file_digests.push_back({read.path, read.digest});
    run.store->otherwise = run.base_snapshot;
    local_tools_write(notes, "alpha\nbeta\nedited elsewhere\n");
    const ToolCallResult result = run.call("edit_file", {{"path", notes.string()}, {"old", "alpha"}, {"new", "omega"}});
    EXPECT_EQ(result, (ToolCallResult{"The file changed since it was read", true}));
    EXPECT_EQ(run.steps->sent.back().step.status, rt::WorkStepStatus::Failed);
    EXPECT_EQ(run.store->subscriptions, 0);
    EXPECT_EQ(local_tools_read(notes), "alpha\nbeta\nedited elsewhere\n");
  }
  {
    // Changed while the person decided: allowed, yet the other content stays.
    LocalRun run({folders.granted.string()}, true);
    run.decide_after(1s, true);
    const auto decide = run.store->on_change;
    run.store->on_change = [&notes, decide] {
      local_tools_write(notes, "written meanwhile\n");
      decide();
    };
    const ToolCallResult result = run.call("write_file", {{"path", notes.string()}, {"content", "mine\n"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.text.ends_with("The file changed since it was read")) << result.text;
    EXPECT_EQ(run.steps->sent.back().step.status, rt::WorkStepStatus::Failed);
    EXPECT_EQ(local_tools_read(notes), "written meanwhile\n");
  }
}

TEST(LocalTools, AHeldChangeEndsWithTheRunsStopOrAfterHalfAnHourAndALateDecisionStillCounts) {
  const LocalFolders folders;
  struct Row {
    const char* what;
    std::chrono::seconds per_look;
    std::optional<bool> decision;
    int undecided;
    bool stop;
    std::optional<std::string> settled;  // none: the hands stop with nothing settled
    rt::WorkStepStatus status;
    bool written;
  };
  const Row rows[] = {
      {"stopped by the person", 1s, std::nullopt, 0, true, "Stopped by you", rt::WorkStepStatus::Cancelled, false},
      {"no decision for 1,800 s", 600s, std::nullopt, 0, false, "Waiting for your decision",
       rt::WorkStepStatus::Cancelled, false},
      // The run's own deadline passes after a minute; the person's time does not count against it.
      {"allowed after 1,500 s", 500s, true, 2, false, "Applied", rt::WorkStepStatus::Succeeded, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path target = folders.granted / (std::string(row.what).substr(0, 7) + ".txt");
    LocalRun run({folders.granted.string()}, true);
    run.control->deadline = run.clock.now() + 60s;
    run.decide_after(row.per_look, row.decision, row.undecided);
    if (row.stop) {
      const auto decide = run.store->on_change;
      run.store->on_change = [&run, decide] {
        decide();
        run.handle->with_core([](WorkRunCore& core) { core.stop_cause = kStopByPerson; });
      };
    }
    const ToolCallResult result = run.call("write_file", {{"path", target.string()}, {"content", "x\n"}});
    EXPECT_EQ(fs::exists(target), row.written);
    ASSERT_EQ(run.steps->sent.size(), 2u);
    EXPECT_EQ(run.steps->sent[1].step.status, row.status);
    EXPECT_EQ(run.steps->sent[1].step.note, row.settled);
    EXPECT_EQ(result.is_error, !row.written);
    const bool suspended = std::ranges::any_of(
        run.events, [](const WorkRunEvent& event) { return std::holds_alternative<run_event::Suspended>(event); });
    EXPECT_EQ(suspended, row.settled == std::optional<std::string>("Waiting for your decision"));
  }

  // A cancellation the store refuses is told to the observer; the step still ends waiting for the person.
  LocalRun refused({folders.granted.string()}, true, true);
  refused.road->states = {std::nullopt};
  refused.decide_after(1'800s, std::nullopt);
  const fs::path late = folders.granted / "late.txt";
  EXPECT_TRUE(refused.call("write_file", {{"path", late.string()}, {"content", "x"}}).is_error);
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(refused.steps->sent.back().step.note, std::optional<std::string>(kChangeWaitExpiredText));
  const bool told = std::ranges::any_of(refused.events, [](const WorkRunEvent& event) {
    return event ==
           WorkRunEvent{run_event::CommitRefused{"suspend", static_cast<std::uint8_t>(cw::WorkRefusal::Unavailable)}};
  });
  EXPECT_TRUE(told);

  // The step gone from the Work: the hands stop, nothing written.
  LocalRun gone({folders.granted.string()}, true);
  gone.store->otherwise = std::nullopt;
  const fs::path target = folders.granted / "gone.txt";
  EXPECT_EQ(gone.call("write_file", {{"path", target.string()}, {"content", "x"}}),
            (ToolCallResult{std::string(kLocalStepNotRecordedText), true}));
  EXPECT_FALSE(fs::exists(target));
}

TEST(LocalTools, ACommandIsRecordedWithItsPolicyAndNeverRun) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  const std::string root = fs::canonical(folders.granted).string();
  struct Row {
    const char* what;
    json arguments;
    bool approved_root;
    // None: refused with the folder note before any step.
    std::optional<cw::WorkCommandClassV1> verdict;
    cw::WorkCommandApprovalScopeV1 scope;
  };
  using C = cw::WorkCommandClassV1;
  using S = cw::WorkCommandApprovalScopeV1;
  const Row rows[] = {
      {"a folder outside", {{"cwd", folders.outside.string()}, {"command", "ls"}}, false, std::nullopt, S::None},
      {"a file, not a folder", {{"cwd", g + "/notes.txt"}, {"command", "ls"}}, false, std::nullopt, S::None},
      {"a folder link out", {{"cwd", g + "/dir-out"}, {"command", "ls"}}, false, std::nullopt, S::None},
      {"a read", {{"cwd", g}, {"command", "ls"}, {"timeout_secs", 1}}, false, C::Read, S::None},
      {"a write in an unapproved folder", {{"cwd", g + "/sub"}, {"command", "cp deep.txt made.txt"}}, false, C::Write,
       S::Folder},
      {"a write in an approved folder", {{"cwd", g}, {"command", "cp notes.txt made.txt"}}, true, C::Write, S::None},
      {"a program nobody knows", {{"cwd", g}, {"command", "frobnicate --all > made.txt"}}, false, C::Ask, S::Command},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LocalRun run({g}, true);
    if (row.approved_root) run.base_snapshot.folder_approvals.push_back(root);
    run.store->otherwise = run.base_snapshot;
    const ToolCallResult result = run.call("run_command", row.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_FALSE(fs::exists(folders.granted / "made.txt")) << "nothing runs";
    EXPECT_FALSE(fs::exists(folders.granted / "sub" / "made.txt")) << "nothing runs";
    if (!row.verdict) {
      EXPECT_EQ(result.text, kCommandFolderText);
      EXPECT_TRUE(run.steps->sent.empty());
      continue;
    }
    EXPECT_EQ(result.text, kCommandsUnavailableText);
    ASSERT_EQ(run.steps->sent.size(), 1u);
    const rt::WorkStepFact& step = run.steps->sent[0].step;
    EXPECT_EQ(step.status, rt::WorkStepStatus::Failed);
    EXPECT_EQ(step.note, std::optional<std::string>(kCommandsUnavailableText));
    ASSERT_TRUE(step.local && step.local->policy);
    EXPECT_EQ(step.local->policy->root, root);
    EXPECT_EQ(step.local->policy->class_, *row.verdict);
    EXPECT_EQ(step.local->policy->scope, row.scope);
    EXPECT_TRUE(cw::check_local_step_record(*step.local, "run_command")) << "the store takes the record";
  }
}

// A part's hands take the same road with typed steps: every refusal before the person is asked is one of the hands'
// notes and lets them go on; only a store failure stops them.
TEST(LocalTools, APartsHandsRunLocalStepsAndGoOnUnlessTheStoreFails) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
  const std::string moves = "File changes are unavailable until confined writes and recoverable deletion are supported";
  namespace sk = rt::step_kind;
  using R = cw::WorkRefusal;
  struct Row {
    const char* what;
    HandStepRequest step;
    bool granted = true;
    std::uint32_t taken = 0;
    std::uint8_t budget = 20;
    std::deque<std::optional<R>> refusals = {};
    std::optional<bool> decision = std::nullopt;
    HandStepAnswer answer = {false, 5};
    // The hands' one note; empty: none.
    std::string note = "";
    // The texts of the steps sent to the store, in order.
    std::vector<std::optional<std::string>> sent = {};
    std::vector<std::uint8_t> statuses = {};
  };
  const Row rows[] = {
      {.what = "a key in a write's content",
       .step = sk::WriteFile{g + "/k.txt", key, std::nullopt},
       .note = std::string(kLocalStepWithheldText)},
      {.what = "a key with no folder granted: the screen comes first",
       .step = sk::ReadFile{key, {}, {}},
       .granted = false,
       .note = std::string(kLocalStepWithheldText)},
      {.what = "a key in a command",
       .step = sk::RunCommand{g, "echo " + key, {}, {}},
       .note = std::string(kLocalStepWithheldText)},
      {.what = "no folder granted",
       .step = sk::List{g, {}},
       .granted = false,
       .note = std::string(kNoFolderGrantedText)},
      {.what = "8 of 10 steps taken",
       .step = sk::List{g, {}},
       .taken = 8,
       .budget = 10,
       .sent = {std::nullopt, "3 entries"},
       .statuses = {3}},
      {.what = "8 of 9 steps taken",
       .step = sk::List{g, {}},
       .taken = 8,
       .budget = 9,
       .note = std::string(kStepBudgetUsedText)},
      {.what = "a file read",
       .step = sk::ReadFile{g + "/notes.txt", {}, {}},
       .sent = {std::nullopt, "11 bytes"},
       .statuses = {3}},
      {.what = "a search",
       .step = sk::SearchFiles{g, "beta", {}, {}},
       .sent = {std::nullopt, "2 hits"},
       .statuses = {2}},
      {.what = "a missing file",
       .step = sk::ReadFile{g + "/missing.txt", {}, {}},
       .sent = {std::nullopt, "No such file or folder"},
       .statuses = {3}},
      {.what = "a begin the store refuses",
       .step = sk::List{g, {}},
       .refusals = {R::Capacity},
       .answer = {true, static_cast<std::uint8_t>(R::Capacity)},
       .sent = {std::nullopt}},
      {.what = "a settle the store refuses",
       .step = sk::List{g, {}},
       .refusals = {std::nullopt, R::Invalid},
       .answer = {true, static_cast<std::uint8_t>(R::Invalid)},
       .sent = {std::nullopt, "3 entries"},
       .statuses = {3}},
      {.what = "a move",
       .step = sk::MoveFile{g + "/notes.txt", g + "/moved.txt", std::nullopt},
       .note = moves,
       .sent = {moves}},
      {.what = "a deletion", .step = sk::DeleteFile{g + "/notes.txt", std::nullopt}, .note = moves, .sent = {moves}},
      {.what = "an edit of a missing file",
       .step = sk::EditFile{g + "/missing.txt", "a", "b", {}, std::nullopt},
       .note = "No such file or folder",
       .sent = {"No such file or folder"}},
      {.what = "a write allowed",
       .step = sk::WriteFile{g + "/new.txt", "made\n", std::nullopt},
       .decision = true,
       .sent = {std::nullopt, "Applied"},
       .statuses = {kRunStatusWaitingForPerson}},
      {.what = "a write declined",
       .step = sk::WriteFile{g + "/new.txt", "made\n", std::nullopt},
       .decision = false,
       .sent = {std::nullopt, "Declined by the person"},
       .statuses = {kRunStatusWaitingForPerson}},
      {.what = "a command outside the grants",
       .step = sk::RunCommand{folders.outside.string(), "ls", {}, {}},
       .note = std::string(kCommandFolderText)},
      {.what = "a command that would make a file",
       .step = sk::RunCommand{g, "touch made.txt", 1, true},
       .note = std::string(kCommandsUnavailableText),
       .sent = {std::string(kCommandsUnavailableText)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const LocalFolders fresh;
    // Each row's paths name the shared folders; they run on folders of their own.
    HandStepRequest step = row.step;
    const auto here = [&](std::string& path) {
      if (path.starts_with(g)) path = fresh.granted.string() + path.substr(g.size());
    };
    std::visit(
        [&](auto& kind) {
          if constexpr (requires { kind.path; }) here(kind.path);
          if constexpr (requires { kind.cwd; }) here(kind.cwd);
          if constexpr (requires { kind.from; }) here(kind.from), here(kind.to);
        },
        step);
    LocalRun run(row.granted ? std::vector<std::string>{fresh.granted.string()} : std::vector<std::string>{}, true);
    run.steps->refusals = row.refusals;
    run.decide_after(10s, row.decision);
    PartHands hands;
    hands.steps_taken = row.taken;
    hands.step_budget = row.budget;

    EXPECT_EQ(run.hand_step(hands, step), row.answer);
    EXPECT_EQ(hands.notes, row.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.note});
    std::vector<std::optional<std::string>> sent;
    for (const StepRequest& request : run.steps->sent) sent.push_back(request.step.note);
    EXPECT_EQ(sent, row.sent);
    const bool begun = !row.sent.empty() && (row.refusals.empty() || !row.refusals.front());
    EXPECT_EQ(hands.steps_taken, row.taken + (begun ? 1 : 0)) << "a begun step counts";
    EXPECT_EQ(run.store->statuses, row.statuses);
    EXPECT_EQ(fs::exists(fresh.granted / "new.txt"), row.decision == true);
    EXPECT_FALSE(fs::exists(fresh.granted / "made.txt")) << "no command runs";
    EXPECT_TRUE(fs::exists(fresh.granted / "notes.txt"));
    const bool settle_told = std::ranges::any_of(run.events, [](const WorkRunEvent& event) {
      const auto* refused = std::get_if<run_event::CommitRefused>(&event);
      return refused != nullptr && refused->kind == "settle_file";
    });
    EXPECT_EQ(settle_told, row.refusals.size() == 2);
  }

  // The held step gone from the Work: the hands stop.
  const LocalFolders gone_folders;
  LocalRun gone({gone_folders.granted.string()}, true);
  gone.store->snapshots = {seams::WorkSnapshot{}};
  gone.store->otherwise = std::nullopt;
  PartHands hands;
  hands.step_budget = 20;
  const HandStepAnswer answer =
      gone.hand_step(hands, sk::WriteFile{(gone_folders.granted / "g.txt").string(), "x", std::nullopt});
  EXPECT_TRUE(answer.stop);
  EXPECT_FALSE(fs::exists(gone_folders.granted / "g.txt"));
}

}  // namespace work_lead_local_tools_test
