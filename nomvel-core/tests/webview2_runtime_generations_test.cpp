/*
 * Drives open_webview2_generation and retire_webview2_generation against a scratch runtime root
 * and checks what an opening does with the folders it finds there. A test typically leaves state
 * behind through Runtime, by dropping an opened generation or by writing files directly, then
 * opens again and compares the cleanup report, the folder listing and the registry keys. Leftovers
 * of the same boot are judged by their process record, with a BrowserProcessChecker answering for
 * the browsers named in it; after a simulated reboot a validly marked one goes without such
 * questions. A live WebView2Generation holds the root's lifecycle lock, so it has to be destroyed
 * before another opening of that root can succeed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/platform/process.hpp"
#include "webview2_runtime_internal.hpp"
#include "webview2_sandbox.hpp"

namespace webview2_runtime_generations_test {

using namespace nomvel::core;
using namespace nomvel::core::test_support;
using namespace std::chrono_literals;
using nomvel::platform::FsError;
using nomvel::platform::FsOperation;
using Kind = WebView2GenerationKind;
using State = BrowserProcessState;

// Ends each cleanup note the tests expect: such a note reports trouble with a leftover, yet the
// opening itself succeeded. Errors that fail an opening do not carry it.
const std::string kNoted = ". Nomvel started anyway";

// The checker the engine would supply: real processes, named by id and start time.
class ProcessChecker final : public BrowserProcessChecker {
 public:
  State check(const BrowserProcessIdentity& identity) override {
    switch (nomvel::platform::probe_process({identity.process_id, identity.creation_time})) {
      case nomvel::platform::ProcessState::exited: return State::exited;
      case nomvel::platform::ProcessState::running: return State::running;
      // Breaks out to the shared return below, so an unexpected enum value also counts as unknown
      // instead of as exited.
      case nomvel::platform::ProcessState::unknown: break;
    }
    return State::unknown;
  }
  bool end(const BrowserProcessIdentity& identity) override {
    return nomvel::platform::end_process({identity.process_id, identity.creation_time}, 5s);
  }
};

// Answers as told and remembers what it was asked.
class ScriptedChecker final : public BrowserProcessChecker {
 public:
  // Read with at(), which throws for an id that has no entry, so a question about a browser the
  // test did not plan for cannot pass as an ordinary answer.
  std::map<std::uint32_t, std::pair<State, bool>> answers;  // by process id: check answer, end answer
  // Kept in call order, so a test can tell which browsers were reached before cleanup gave up on a
  // generation.
  std::vector<std::uint32_t> checked, ended;
  State check(const BrowserProcessIdentity& identity) override {
    checked.push_back(identity.process_id);
    return answers.at(identity.process_id).first;
  }
  bool end(const BrowserProcessIdentity& identity) override {
    ended.push_back(identity.process_id);
    return answers.at(identity.process_id).second;
  }
};

BrowserProcessIdentity identity_of(const nomvel::platform::SleepingChild& child) {
  return {child.identity().pid, child.identity().start_time};
}

// A runtime root in a scratch folder with its own key store and clock.
struct Runtime {
  std::expected<WebView2Generation, WebView2Error> open(BrowserProcessChecker& checker, Kind kind = Kind::privileged) {
    return open_webview2_generation(root, kind, checker, s.platform);
  }
  std::expected<WebView2Generation, WebView2Error> open() { return open(scripted); }

  // Opens a generation, lets `use` work with it, then drops it without retiring: what a crash leaves.
  std::string leave_generation(const std::function<void(const WebView2Generation&, const WebView2Platform&)>& use = {}) {
    // The local result is destroyed on return, which frees the lifecycle lock for the next
    // opening, while the folder, marker, process record and key stay behind because nothing
    // retired them.
    auto generation = open();
    EXPECT_TRUE(generation);
    if (!generation) return {};
    if (use) use(*generation, s.platform);
    return generation->identifier;
  }

  // A generation folder as an earlier run of boot `s` would have left it, made without opening the root.
  std::string make_leftover(const GenerationRegistryKey& key) {
    // Builds the pieces of a complete leftover by hand: a valid marker, a process record naming no
    // browser and a registry key. In the same boot an opening clears such a folder as empty.
    const Kind kind = key.kind;
    const std::string id = new_time_ordered_id();
    const std::string folder = root + "/" + id;
    EXPECT_TRUE(s.fs.create_directories(folder));
    EXPECT_TRUE(write_webview2_generation_marker(folder, kind, id, s.platform));
    EXPECT_TRUE(create_webview2_process_record(folder, s.platform));
    EXPECT_TRUE(create_provenance_key(key, id));
    return id;
  }

  std::vector<std::string> entries() {
    // A listing that fails comes back as an empty vector. Sorting puts the lock file first, since
    // '.' orders before digits and letters, so expected lists can be written out literally. The
    // limit of 1000 is well above the 200 entries of the largest test.
    auto names = s.fs.list_directory(root, 1000);
    std::vector<std::string> sorted = names ? *names : std::vector<std::string>{};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  bool key_present(const std::string& id, Kind kind = Kind::privileged) {
    // Any state other than present, a failed probe included, reads as false here.
    return probe_provenance_key(s.kind_key(kind), id) == ProvenanceKeyState::present;
  }
  std::vector<std::string> key_files(Kind kind) {
    auto names = s.keys->list_keys(webview2_generation_registry_key(kind));
    return names ? *names : std::vector<std::string>{};
  }

  // Has to be declared before root, whose initializer reads s.dir; members are initialized in
  // declaration order.
  WebView2Sandbox s;
  std::string root = s.dir / "app/privileged-runtime";
  ScriptedChecker scripted;
};

void start_browsers(const WebView2Generation& g, const WebView2Platform& platform,
                    const std::vector<BrowserProcessIdentity>& browsers) {
  // Records a browser in two steps: add notes a start that is still unresolved, reconcile then
  // ties it to an identity. Stopping after the first step leaves a record that cleanup treats as
  // incomplete. A failed ASSERT returns from this helper, not from the test that called it.
  for (const auto& identity : browsers) {
    ASSERT_TRUE(add_webview2_process_to_record(g.address(), platform));
    ASSERT_TRUE(reconcile_webview2_process_record(g.address(), identity, platform));
  }
}

TEST(WebView2Generations, AnEmptyRootGetsOneFreshGeneration) {
  // The sizes are literals on purpose: the content check below compares against
  // format_webview2_generation_marker itself, so a change to that function would slip past it, but
  // not past the byte count.
  for (auto [kind, marker_size] : {std::pair{Kind::privileged, 76u}, std::pair{Kind::raw_private, 77u}}) {
    SCOPED_TRACE(marker_size);
    Runtime r;
    auto generation = r.open(r.scripted, kind);
    ASSERT_TRUE(generation);
    EXPECT_TRUE(is_canonical_id_text(generation->identifier));
    EXPECT_EQ(generation->folder, r.root + "/" + generation->identifier);
    EXPECT_EQ(generation->kind, kind);
    EXPECT_TRUE(generation->lock.is_open());
    // A default report means nothing was cleared, kept or noted, which is right for a root that
    // did not exist before.
    EXPECT_EQ(generation->report, GenerationCleanupReport{});
    EXPECT_EQ(r.entries(), (std::vector<std::string>{".nomvel-lifecycle.lock", generation->identifier}));
    const std::string marker = read_file(generation->folder + "/.nomvel-webview2-generation-v1");
    EXPECT_EQ(marker.size(), marker_size);
    EXPECT_EQ(marker, format_webview2_generation_marker(kind, generation->identifier));
    EXPECT_EQ(read_file(generation->folder + "/.nomvel-webview2-processes-v1"), "");
    EXPECT_EQ(r.key_files(kind), std::vector<std::string>{generation->identifier});
  }
}

TEST(WebView2Generations, ASecondOpenerWaitsTenSecondsThenFails) {
  Runtime r;
  auto first = r.open();
  ASSERT_TRUE(first);
  const auto second = r.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, WebView2ErrorKind::would_block);
  EXPECT_TRUE(second.error().message.starts_with("privileged runtime lifecycle lock: ")) << second.error().message;
  // 100 pauses of 100 ms make up the 10,000 ms limit.
  EXPECT_EQ(r.s.clock.sleeps(), std::vector<std::chrono::milliseconds>(100, 100ms));
  EXPECT_EQ(r.entries().size(), 2u);  // nothing further was created
}

TEST(WebView2Generations, TheWaitEndsWhenTheHolderLetsGoAndItsLastPauseIsShortened) {
  Runtime r;
  // Held in an optional so that the clock callback can destroy it, and with it release the lock,
  // in the middle of the second opener's wait.
  std::optional<WebView2Generation> first(*r.open());
  r.s.clock.on_sleep = [&](std::size_t index) {
    // Pauses are numbered from 0, so the lock is freed during the third one. The opener then
    // succeeds without a fourth, hence the size of 3 below.
    if (index == 2) first.reset();
  };
  ASSERT_TRUE(r.open());
  EXPECT_EQ(r.s.clock.sleeps().size(), 3u);

  // The generation opened just above was a temporary that died with its statement, so this opening
  // gets the lock without waiting. It adds no pause, which is why the next waiter's first pause
  // has index 3.
  auto holder = r.open();
  ASSERT_TRUE(holder);
  r.s.clock.on_sleep = [&](std::size_t index) {
    if (index == 3) r.s.clock.advance(9'830ms);  // the first pause took 9,930 ms in all: 70 ms remain
  };
  EXPECT_FALSE(r.open());
  EXPECT_EQ(r.s.clock.sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 100ms, 100ms, 100ms, 70ms}));
}

TEST(WebView2Generations, ASecondOpenerInAnotherProcessFailsToo) {
  Runtime r;
  // The other kind gets a root of its own name here, and its lock error starts with "private"
  // where the privileged one starts with "privileged".
  r.root = r.s.dir / "private-runtime";
  auto first = r.open(r.scripted, Kind::raw_private);
  ASSERT_TRUE(first);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own descriptor of the lock file and its own clock.
    nomvel::platform::ManualClock clock;
    // With a separate clock the child's pauses count from zero, so the 100 expected below are its
    // own.
    const WebView2Platform platform{r.s.fs, r.s.faulty_keys, clock};
    ScriptedChecker checker;
    auto second = open_webview2_generation(r.root, Kind::raw_private, checker, platform);
    const bool as_expected = !second && second.error().message.starts_with("private runtime lifecycle lock: ") &&
                             clock.sleeps().size() == 100;
    // _exit skips destructors, so the child does not tear down its copies of first and r, which
    // the parent still uses. Test assertions made in the child would not reach the parent either,
    // so the outcome travels as the exit status.
    _exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit status means something only if the child ended normally
  // and was not killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Each row leaves one generation, reopens the root in the same boot and states where the leftover
// must show up. An empty list name means it stays on disk and is mentioned by the note alone.
TEST(WebView2Generations, SameBootLeftoversByWhatTheirRecordSays) {
  using Use = std::function<void(const WebView2Generation&, const WebView2Platform&)>;
  const auto browsers = [](std::vector<BrowserProcessIdentity> ids) -> Use {
    // ids is captured by value because the returned function runs long after the helper's
    // parameter is gone.
    return [ids](const WebView2Generation& g, const WebView2Platform& p) { start_browsers(g, p, ids); };
  };
  const auto add_file = [](std::string relative) -> Use {
    return [relative](const WebView2Generation& g, const WebView2Platform& p) {
      const std::string path = g.folder + "/" + relative;
      // Creates everything up to the last slash. "cache/" therefore yields just an empty folder,
      // "cache/data" yields the folder and then a file in it, and "data" needs no folder beyond
      // the generation's own.
      ASSERT_TRUE(p.fs.create_directories(path.substr(0, path.rfind('/'))));
      if (!relative.ends_with('/')) write_file(path, "data");
    };
  };
  const std::string incomplete = "data from an earlier run has no complete process record";
  struct Case {
    const char* name;
    Use use;
    std::map<std::uint32_t, std::pair<State, bool>> answers;
    std::string list;  // cleared_exited, cleared_ended, cleared_empty, kept_not_ended, kept_unchecked or ""
    std::string note;
    // Process ids cleanup must have tried to end, in that order.
    std::vector<std::uint32_t> ended;
  };
  // Two rows pin the order of work. With 101 not endable, 102 is not tried, so ending stops at the
  // first failure. With 102 unknown, the running 101 is not ended either, so the checks come
  // before any ending. A generation with one exited and one ended browser counts as ended.
  const Case cases[] = {
      {"unresolved start", [](const WebView2Generation& g, const WebView2Platform& p) {
         // A start that was noted but not reconciled: a browser may have been launched whose
         // identity nobody recorded, so the data has to stay.
         ASSERT_TRUE(add_webview2_process_to_record(g.address(), p));
       }, {}, "", incomplete, {}},
      {"invalidated record", [](const WebView2Generation& g, const WebView2Platform& p) {
         ASSERT_TRUE(invalidate_webview2_process_record(g.address(), p));
       }, {}, "", incomplete, {}},
      {"browser exited", browsers({{101, 1}}), {{101, {State::exited, false}}}, "cleared_exited", "", {}},
      {"browser ended", browsers({{101, 1}}), {{101, {State::running, true}}}, "cleared_ended", "", {101}},
      {"one exited, one ended", browsers({{101, 1}, {102, 1}}),
       {{101, {State::exited, false}}, {102, {State::running, true}}}, "cleared_ended", "", {102}},
      {"browser not endable", browsers({{101, 1}, {102, 1}}),
       {{101, {State::running, false}}, {102, {State::running, true}}}, "kept_not_ended",
       "a browser left by an earlier run could not be ended", {101}},
      {"browser unknown", browsers({{101, 1}, {102, 1}}),
       {{101, {State::running, true}}, {102, {State::unknown, true}}}, "kept_unchecked",
       "a browser left by an earlier run could not be checked", {}},
      {"no browser", {}, {}, "cleared_empty", "", {}},
      {"no browser, an empty folder", add_file("cache/"), {}, "cleared_empty", "", {}},
      {"no browser, one more file", add_file("data"), {}, "", incomplete, {}},
      {"no browser, a file further down", add_file("cache/data"), {}, "", incomplete, {}},
      {"no browser, a record's name further down", add_file("cache/.nomvel-webview2-processes-v1"), {}, "",
       incomplete, {}},
      {"no browser, a link", [](const WebView2Generation& g, const WebView2Platform&) {
         // A link counts as content although it is neither a file nor a folder, so a generation
         // holding one is not treated as empty.
         ASSERT_EQ(symlink("/", (g.folder + "/up").c_str()), 0);
       }, {}, "", incomplete, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime r;
    const std::string id = r.leave_generation(c.use);
    // Set after the leftover exists and before the opening that judges it.
    r.scripted.answers = c.answers;
    auto next = r.open();
    ASSERT_TRUE(next);
    const auto& report = next->report;
    // Pairs each report list with its name so the loop can demand the id in the expected one and
    // emptiness in the other four.
    const std::map<std::string, std::vector<std::string>> lists = {
        {"cleared_exited", report.cleared_exited}, {"cleared_ended", report.cleared_ended},
        {"cleared_empty", report.cleared_empty},   {"kept_not_ended", report.kept_not_ended},
        {"kept_unchecked", report.kept_unchecked}};
    for (const auto& [name, list] : lists)
      EXPECT_EQ(list, name == c.list ? std::vector<std::string>{id} : std::vector<std::string>{}) << name;
    EXPECT_EQ(report.first_note, c.note.empty() ? std::nullopt : std::optional(c.note + kNoted));
    EXPECT_EQ(r.scripted.ended, c.ended);
    // Folder and key share one fate: both are gone after clearing and both remain when the
    // generation is kept.
    const bool cleared = c.list.starts_with("cleared");
    EXPECT_EQ(exists(r.root + "/" + id), !cleared);
    EXPECT_EQ(r.key_present(id), !cleared);
  }
}

TEST(WebView2Generations, RealBrowsersAreCheckedAndEndedByIdentity) {
  ProcessChecker checker;
  {
    Runtime r;
    nomvel::platform::SleepingChild browser;
    // Read while the child still runs. It exits before the generation is even recorded, so the
    // record names a process that is already gone when the next opening checks it.
    const auto identity = identity_of(browser);
    ASSERT_NE(identity.process_id, 0u);
    browser.exit_now();
    const std::string id = r.leave_generation([&](const WebView2Generation& g, const WebView2Platform& p) {
      start_browsers(g, p, {identity});
    });
    auto next = r.open(checker);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->report.cleared_exited, std::vector<std::string>{id});
    EXPECT_FALSE(r.key_present(id));
    EXPECT_FALSE(exists(r.root + "/" + id));
  }
  {
    Runtime r;
    nomvel::platform::SleepingChild browser;
    const auto identity = identity_of(browser);
    ASSERT_NE(identity.process_id, 0u);
    const std::string id = r.leave_generation([&](const WebView2Generation& g, const WebView2Platform& p) {
      start_browsers(g, p, {identity});
    });
    auto next = r.open(checker);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->report.cleared_ended, std::vector<std::string>{id});
    // The child was still running when the opening began, and the signal it reports proves that
    // cleanup ended it rather than finding it gone.
    EXPECT_EQ(browser.reap(), SIGKILL);
  }
}

// Leaves an unresolved start, an invalidated record and a browser with extra data beside it. The
// first two would have to stay within one boot; after a reboot no browser of the earlier boot can
// still run, so the records no longer matter.
TEST(WebView2Generations, AfterARebootEveryMarkedGenerationGoesUnlisted) {
  Runtime r;
  std::vector<std::string> left;
  left.push_back(r.leave_generation([](const WebView2Generation& g, const WebView2Platform& p) {
    ASSERT_TRUE(add_webview2_process_to_record(g.address(), p));
  }));
  left.push_back(r.leave_generation([](const WebView2Generation& g, const WebView2Platform& p) {
    ASSERT_TRUE(invalidate_webview2_process_record(g.address(), p));
  }));
  left.push_back(r.leave_generation([](const WebView2Generation& g, const WebView2Platform& p) {
    start_browsers(g, p, {{101, 1}});
    write_file(g.folder + "/more", "data");
  }));
  r.s.reboot("boot-b");
  auto next = r.open();
  ASSERT_TRUE(next);
  // The report stays at its default although three folders were deleted: the lists and notes do
  // not cover removals due to a reboot.
  EXPECT_EQ(next->report, GenerationCleanupReport{});
  // No answer was scripted for 101, so asking about it would also have thrown.
  EXPECT_TRUE(r.scripted.checked.empty());
  EXPECT_EQ(r.entries(), (std::vector<std::string>{".nomvel-lifecycle.lock", next->identifier}));
}

TEST(WebView2Generations, ForeignEntriesAreNeverDeleted) {
  const std::string other_id = new_time_ordered_id();
  struct Case {
    const char* name;
    std::function<std::string(Runtime&)> make;  // returns the entry's name
    std::string note;                           // the path is appended where the note names it
  };
  // Builds a folder whose marker can be wrong in one of three ways: trailing text, the other kind,
  // or another generation's id. The name is canonical and a key exists in each case, which leaves
  // the marker to decide. With "", privileged and false the marker is valid.
  const auto marked = [](std::string text_suffix, Kind kind, bool other) {
    return [=](Runtime& r) {
      const std::string id = new_time_ordered_id();
      const std::string folder = r.root + "/" + id;
      EXPECT_TRUE(r.s.fs.create_directories(folder));
      write_file(folder + "/.nomvel-webview2-generation-v1",
                 format_webview2_generation_marker(kind, other ? new_time_ordered_id() : id) + text_suffix);
      EXPECT_TRUE(create_provenance_key(r.s.kind_key(), id));
      return id;
    };
  };
  const std::string foreign = "a runtime generation's marker is not one Nomvel wrote";
  const std::string unowned = "a leftover WebView2 generation could not be cleared (unowned object at ";
  const Case cases[] = {
      {"marker of the other kind", marked("", Kind::raw_private, false), foreign},
      {"marker naming another generation", marked("", Kind::privileged, true), foreign},
      {"marker with a trailing byte", marked("\n", Kind::privileged, false), foreign},
      {"lower-case name", [](Runtime& r) {
         std::string id = new_time_ordered_id();
         // The lambda takes unsigned char because std::tolower is undefined for negative char
         // values.
         std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::tolower(ch); });
         EXPECT_TRUE(r.s.fs.create_directories(r.root + "/" + id));
         return id;
       }, "a runtime folder holds data Nomvel does not recognise"},
      {"plain file", [](Runtime& r) {
         EXPECT_TRUE(r.s.fs.create_directories(r.root));
         write_file(r.root + "/notes.txt", "x");
         return std::string("notes.txt");
       }, unowned},
      {"link to a generation", [&](Runtime& r) {
         // Makes a properly marked generation, moves it out of the root and puts a link in its
         // place. What the link leads to would pass, so it is the link itself that gets the entry
         // refused.
         const std::string id = marked("", Kind::privileged, false)(r);
         EXPECT_EQ(rename((r.root + "/" + id).c_str(), (r.s.dir / "moved").c_str()), 0);
         EXPECT_EQ(symlink((r.s.dir / "moved").c_str(), (r.root + "/" + id).c_str()), 0);
         return id;
       }, unowned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime r;
    const std::string name = c.make(r);
    // For the plain file this gives "... (unowned object at <root>/notes.txt)" followed by the
    // common ending; the other notes name no path.
    const std::string expected_note =
        c.note == unowned ? unowned + r.root + "/" + name + ")" + kNoted : c.note + kNoted;
    // The second round matters because a reboot is what clears marked generations regardless of
    // their record; a foreign entry must outlast that too.
    for (const char* boot : {"boot-a", "boot-b"}) {
      SCOPED_TRACE(boot);
      r.s.reboot(boot);
      auto next = r.open();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->report.first_note, expected_note);
      EXPECT_TRUE(exists(r.root + "/" + name));
      // Retires this round's own generation, so that the next round finds nothing but the foreign
      // entry and the lock file.
      ASSERT_TRUE(retire_webview2_generation(next->folder, next->identifier, Kind::privileged, r.s.platform));
    }
  }
}

TEST(WebView2Generations, AnUnmarkedFolderWaitsForTheNextReboot) {
  Runtime r;
  const std::string id = new_time_ordered_id();
  ASSERT_TRUE(r.s.fs.create_directories(r.root + "/" + id));
  write_file(r.root + "/" + id + "/data", "x");
  {
    // The block ends this generation's life, and so its hold on the lock, before the next opening.
    auto next = r.open();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->report.first_note, "data from an older Nomvel waits for a reboot" + kNoted);
  }
  // The first opening adopted the folder by writing a marker and a key for it. From then on it
  // follows the rules for marked generations, which is why the second note differs from the first
  // and why the reboot finally clears it.
  EXPECT_EQ(read_file(r.root + "/" + id + "/.nomvel-webview2-generation-v1"),
            format_webview2_generation_marker(Kind::privileged, id));
  EXPECT_TRUE(r.key_present(id));
  {
    // Still this boot: no complete record, so it stays.
    auto next = r.open();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->report.first_note, "data from an earlier run has no complete process record" + kNoted);
  }
  r.s.reboot("boot-b");
  ASSERT_TRUE(r.open());
  EXPECT_FALSE(exists(r.root + "/" + id));
}

TEST(WebView2Generations, InspectsAtMost129EntriesPerOpening) {
  Runtime r;
  const auto key = r.s.kind_key();
  // Made by hand because going through an opening would clear the empty leftovers made before it.
  for (int i = 0; i < 199; ++i) r.make_leftover(key);
  // The returned handle is dropped at once, so the file exists but its lock is free for the
  // opening below.
  ASSERT_TRUE(r.s.fs.open_locked(r.root + "/.nomvel-lifecycle.lock"));  // the 200th entry
  auto next = r.open();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->report.cleared_empty.size(), 128u);  // 129 inspected, the lock file among them
  EXPECT_EQ(next->report.first_note, "the runtime folder holds more entries than one launch inspects" + kNoted);
  // 200 entries less the 128 cleared, plus the new generation, leaves 73.
  EXPECT_EQ(r.entries().size(), 200u - 128u + 1u);
}

TEST(WebView2Generations, ALinkedLockFileFailsTheOpening) {
  Runtime r;
  ASSERT_TRUE(r.s.fs.create_directories(r.root));
  // The target is an ordinary existing file, so following the link would work; the refusal has to
  // come from noticing the link.
  write_file(r.s.dir / "elsewhere", "");
  ASSERT_EQ(symlink((r.s.dir / "elsewhere").c_str(), (r.root + "/.nomvel-lifecycle.lock").c_str()), 0);
  const auto opened = r.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), with_recovery_advice("the WebView2 runtime lifecycle lease is not a direct file"));
  // Spells the message out, since the comparison above goes through with_recovery_advice and would
  // follow any change made there.
  EXPECT_EQ(opened.error().message, "the WebView2 runtime lifecycle lease is not a direct file" + kAdvice);
  // The lock is checked before anything is created: neither a generation folder nor a key may
  // appear when it is refused.
  EXPECT_EQ(r.entries(), std::vector<std::string>{".nomvel-lifecycle.lock"});
  EXPECT_TRUE(r.key_files(Kind::privileged).empty());
}

TEST(WebView2Generations, BudgetNotes) {
  struct Case {
    GenerationCleanupCounters counters;
    std::optional<std::string> note;
  };
  const std::string leftovers = "128 leftover WebView2 generations are waiting" + kNoted;
  const std::string unclean = "32 WebView2 generations from runs that did not close cleanly are waiting" + kNoted;
  const std::string budget = "leftover WebView2 data is over its 2 GiB budget" + kNoted;
  // The rows sit on both sides of the limits: 128 leftovers and 32 unclean runs already trigger a
  // note, while exactly 2 GiB (2,147,483,648 bytes) is still within budget and one byte more is
  // not. When several limits are passed the leftover count wins, then the unclean count, then the
  // size. The flag in the last field gives the budget note even at 0 bytes.
  const Case cases[] = {
      {{127, 31, 0, 2'147'483'648, false}, std::nullopt},
      {{128, 32, 0, 2'147'483'649, true}, leftovers},
      {{0, 32, 0, 2'147'483'649, false}, unclean},
      {{0, 0, 0, 2'147'483'649, false}, budget},
      {{0, 0, 0, 0, true}, budget},
  };
  for (const auto& c : cases) {
    GenerationCleanupReport report;
    // Called directly, as reaching these counts through real openings would take over a hundred
    // leftovers per row.
    webview2_detail::note_cleanup_limits(c.counters, report);
    EXPECT_EQ(report.first_note, c.note);
  }
  // Seen through an opening: the lock file's own size counts, and a sparse one costs no disk.
  for (std::uint64_t size : {2'147'483'648ull, 2'147'483'649ull}) {
    Runtime r;
    ASSERT_TRUE(r.s.fs.create_directories(r.root));
    write_file(r.root + "/.nomvel-lifecycle.lock", "");
    // Extends the empty file to the wanted size without writing data. The opening must accept the
    // existing lock file and leave its length alone for the size to count.
    ASSERT_EQ(truncate((r.root + "/.nomvel-lifecycle.lock").c_str(), static_cast<off_t>(size)), 0);
    auto next = r.open();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->report.first_note, size > 2'147'483'648ull ? std::optional(budget) : std::nullopt);
  }
}

TEST(WebView2Generations, RetireDeletesTheFolderThenTheKey) {
  Runtime r;
  auto generation = r.open();
  ASSERT_TRUE(generation);
  // Makes deleting the folder fail, to show that the key is not touched until the folder is gone.
  // Folder and key then still belong together and retiring can be tried again.
  r.s.fs.fail(FsOperation::remove_tree, generation->folder, FsError::make(WebView2ErrorKind::other, "busy"));
  const auto failed = retire_webview2_generation(generation->folder, generation->identifier, Kind::privileged,
                                                 r.s.platform);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "busy");
  EXPECT_TRUE(exists(generation->folder));
  EXPECT_TRUE(r.key_present(generation->identifier));

  // The trailing 0 lifts the injected failure, so the second attempt gets through to the real
  // deletion.
  r.s.fs.fail(FsOperation::remove_tree, generation->folder, FsError::make(WebView2ErrorKind::other, "busy"), 0);
  ASSERT_TRUE(retire_webview2_generation(generation->folder, generation->identifier, Kind::privileged, r.s.platform));
  EXPECT_FALSE(exists(generation->folder));
  EXPECT_FALSE(r.key_present(generation->identifier));
  EXPECT_EQ(r.entries(), std::vector<std::string>{".nomvel-lifecycle.lock"});
}

// The blocks before the last each provoke one cause that must stop an opening; the last shows a
// failure confined to one leftover, which must not.
TEST(WebView2Generations, OnlyTheNamedCausesFailTheOpening) {
  const FsError injected = FsError::make(WebView2ErrorKind::other, "injected");
  {
    Runtime r;
    EXPECT_EQ(open_webview2_generation("relative/runtime", Kind::privileged, r.scripted, r.s.platform).error().message,
              "WebView2 user-data path must be absolute");
    // The path is rejected before any folder is created, here relative to the working directory.
    EXPECT_FALSE(exists("relative"));
    EXPECT_EQ(r.open().has_value(), true);
  }
  {
    Runtime r;
    ASSERT_TRUE(r.s.fs.create_directories(r.s.dir / "real"));
    // The parent has to exist for the link to be placed at the root's own path.
    ASSERT_TRUE(r.s.fs.create_directories(r.s.dir / "app"));
    ASSERT_EQ(symlink((r.s.dir / "real").c_str(), r.root.c_str()), 0);
    EXPECT_EQ(r.open().error().message, "runtime path is not a direct directory: " + r.root);
  }
  {
    Runtime r;
    r.s.faulty_keys.fail(nomvel::platform::KeyOperation::open_folder, "PrivilegedRuntimeGenerationsV1", injected);
    // The error from the key store must come back unchanged, without added advice or a prefix; the
    // same holds for the failed listing below.
    EXPECT_EQ(r.open().error(), injected);
  }
  {
    Runtime r;
    ASSERT_TRUE(r.s.fs.create_directories(r.root));
    r.s.fs.fail(FsOperation::list_directory, r.root, injected);
    EXPECT_EQ(r.open().error(), injected);
  }
  {
    // A leftover that cannot even be looked at is noted, and the opening goes on.
    Runtime r;
    // This leftover is complete and would be cleared as empty, so its survival is due to the
    // injected failure alone.
    const std::string id = r.make_leftover(r.s.kind_key());
    r.s.fs.fail(FsOperation::status_no_follow, r.root + "/" + id, injected);
    auto next = r.open();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->report.first_note, "a leftover WebView2 generation could not be cleared (injected)" + kNoted);
    EXPECT_TRUE(exists(r.root + "/" + id));
  }
}

}  // namespace
