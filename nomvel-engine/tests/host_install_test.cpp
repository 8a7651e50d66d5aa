/*
 * Installs an engine host on a fresh UI thread over a scratch directory, then reads back what that
 * left in the thread's cells (the host, its queue, the installing and closed flags) and on disk.
 * `Sandbox` owns the fakes and builds the inputs; a test adjusts them first and then installs
 * inside `on_ui_thread`, because the cells belong to one thread and a new thread starts with no
 * host in them. Tests that need no disk put a bare host straight into the cell or build one on the
 * stack. The later tests drive the synchronous gate, the completed constructions, the tear-down
 * and the whole engine build over the same per-thread state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/thread_cells.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_gate.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"
#include "ui_thread.hpp"

namespace host_install_test {

using namespace nomvel::engine;
using nomvel::core::BrowserProcessIdentity;
using nomvel::core::BrowserProcessState;
using nomvel::core::UserContentSet;
using nomvel::platform::FsError;
using nomvel::platform::FsErrorKind;
using nomvel::platform::FsOperation;
using ui_thread::on_ui_thread;

// No earlier run left a browser behind.
class NoLeftovers final : public nomvel::core::BrowserProcessChecker {
 public:
  // The answer is the same for any identity, so what happens to an earlier generation turns on its
  // record and not on a live process.
  BrowserProcessState check(const BrowserProcessIdentity&) override { return BrowserProcessState::exited; }
  bool end(const BrowserProcessIdentity&) override { return true; }
};

// Answers the problems it was given (for the styles when `styles` is set), and runs `during` on every call.
class ScriptedScopes final : public ReservedScopeCheck {
 public:
  // Copied out on each call, so a repeated check within one installation gets the same answer.
  std::vector<ReservedScopeProblem> for_scripts;
  std::vector<ReservedScopeProblem> for_styles;
  // May stay empty. The nested-installation test sets it to get control in the middle of an
  // installation.
  std::function<void()> during;

  std::vector<ReservedScopeProblem> find_reserved_scope_problems(
      std::span<const nomvel::core::UserScriptEntry> scripts,
      std::span<const nomvel::core::UserStyleEntry> styles) override {
    if (during) during();
    std::vector<ReservedScopeProblem> problems;
    // A list counts only when entries of its kind were passed in: an installation without styles
    // never sees `for_styles`. With both kinds present the script problems come first.
    if (!scripts.empty()) problems = for_scripts;
    if (!styles.empty()) problems.insert(problems.end(), for_styles.begin(), for_styles.end());
    return problems;
  }
};

nomvel::core::SharedSource text(std::size_t bytes) { return std::make_shared<const std::string>(bytes, 'x'); }
// The number goes into the low word of the id, so it shows up in the last digits of the printed
// form: 9 ends in "09", 10 in "0A" and 11 in "0B". The expected failure texts below rely on this.
nomvel::core::ids::ScriptId script_id(std::uint64_t n) { return nomvel::core::ids::ScriptId(nomvel::core::Ulid{0, n}); }
// The high word is 1 here and 0 in `script_id`, so an owner's id and a script's id differ even for
// the same number.
nomvel::core::UserScriptOwner owner(std::uint64_t n) {
  return nomvel::core::UserScriptOwner::userscript(nomvel::core::ids::UserscriptId(nomvel::core::Ulid{1, n}));
}

// `scripts` scripts and `styles` styles over four owners, within every per-owner bound.
UserContentSet content(std::size_t scripts, std::size_t styles) {
  UserContentSet set;
  // The owners take turns, so 256 scripts make 64 for each of the four. That leaves the total as
  // the bound a test reaches first.
  for (std::size_t i = 0; i < scripts; ++i) {
    set.scripts.push_back({owner(i % 4), owner(i % 4), text(10), script_id(i), nomvel::core::all_urls_injection_grant(),
                           kRunAtDocumentCreated});
  }
  // Style ids start at 1,000, clear of the script ids, which reach 256 at most in these tests; a
  // duplicate id would bring in a second reason for refusal.
  for (std::size_t i = 0; i < styles; ++i)
    set.styles.push_back({owner(i % 4), text(10), script_id(1'000 + i), nomvel::core::all_urls_injection_grant()});
  return set;
}

// A scratch profile root with its own key store and a clock that moves only when slept.
struct Sandbox {
  // The member order matters. The directory exists before `keys` and `root` take their paths from
  // it, and `fs`, `keys` and `clock` exist before `platform` is built on them; destruction runs
  // the other way, so the directory goes last.
  nomvel::platform::ScratchDirectory dir;
  nomvel::platform::registry::BootScopedKeyStore keys{dir / "state/nomvel", "boot-a"};
  nomvel::platform::FaultInjectingFileSystem fs;
  nomvel::platform::ManualClock clock;
  nomvel::core::WebView2Platform platform{fs, keys, clock};
  NoLeftovers leftovers;
  ScriptedScopes scopes;
  // Not created here: a test either makes the folder itself or leaves that to the installation.
  std::string root = dir / "web-content";

  // Reads `root` at the moment of the call, so a test that moves the root must do so before asking
  // for the inputs. The 7 is the number the first test finds again as the generation of the
  // installed content.
  EngineHostInstall inputs(UserContentSet initial = {}) {
    return EngineHostInstall{root, std::move(initial), 7, {}, leftovers, scopes, platform, {}, {}};
  }
};

std::uint32_t mode_of(const std::string& path) {
  // `lstat` does not follow a link, so a link in place of a folder would show its own mode. The
  // mask drops the file type and keeps the permission, set-id and sticky bits. If the call fails,
  // the test is marked failed and the zeroed struct gives mode 0.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool host_cell_empty() { return check_host_cell_empty().has_value(); }

TEST(EngineHostInstall, InstallsOnceWithItsContentRootAndPrivateGeneration) {
  Sandbox sandbox;
  // The root is made beforehand with wider permissions, so the 0700 found later for the empty
  // suffix, which is the root itself, shows that installation tightens a folder that already
  // exists.
  ASSERT_EQ(::mkdir(sandbox.root.c_str(), 0755), 0);
  on_ui_thread([&] {
    // 256 of each kind is the largest content that passes; the failure table below shows 257 of
    // either being refused.
    const auto installed = install_engine_host(sandbox.inputs(content(256, 256)));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_FALSE(host_installing());
    EXPECT_FALSE(host_closed());
    for (const char* folder : {"", "/profiles", "/private-runtime", "/private"})
      EXPECT_EQ(mode_of(sandbox.root + folder), 0700u) << folder;

    std::optional<std::uint64_t> generation, entries;
    std::string private_folder;
    // The host is free, so the task runs before the post returns, and the locals it fills by
    // reference can be read straight afterwards.
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      const auto it = host.user_content().find(UserContentOwnerKey::global());
      ASSERT_NE(it, host.user_content().end());
      generation = it->second.generation;
      // Scripts and styles of all four owners end up under the one global key: 256 + 256 = 512
      // entries.
      entries = it->second.entries.size();
      ASSERT_TRUE(host.private_generation().has_value());
      private_folder = host.private_generation()->folder;
    }));
    EXPECT_EQ(generation, 7u);
    EXPECT_EQ(entries, 512u);
    // `rfind` with position 0 can only match at the start, so this asks whether the folder lies
    // below the private root without fixing the name it was given there.
    EXPECT_EQ(private_folder.rfind(sandbox.root + "/private-runtime/", 0), 0u) << private_folder;

    // A second installation leaves the host, the queue and the closed flag as they were.
    std::size_t ran = 0;
    {
      // While this borrow lasts the host counts as in use, so the post queues its task and does
      // not run it. The second installation then has a waiting task that it could lose.
      auto held = host_cells::host().try_borrow();
      EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&ran](EngineHost&) { ++ran; }));
    }
    // Set only after the post above, since a closed thread would have refused that task.
    set_host_closed();
    const auto again = install_engine_host(sandbox.inputs());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "engine host is already installed on this thread");
    EXPECT_FALSE(host_installing());
    EXPECT_TRUE(host_closed());
    // Length 1 together with `ran` at 0 means the waiting task was neither dropped nor run.
    EXPECT_EQ(host_cells::queue().try_borrow()->size(), 1u);
    EXPECT_EQ(host_cells::host().try_borrow()->value().private_generation()->folder, private_folder);
    EXPECT_EQ(ran, 0u);
  });
}

TEST(EngineHostInstall, AnInstallationEnteredFromItselfFailsAndTheOuterOneGoesOn) {
  Sandbox sandbox;
  std::vector<std::string> nested;
  // The scope check is called from within the outer installation, so the inner call arrives while
  // the installing flag is up. Its failure must not lower that flag, which still belongs to the
  // outer call; hence the same expectation before and after.
  sandbox.scopes.during = [&] {
    EXPECT_TRUE(host_installing());
    const auto inner = install_engine_host(sandbox.inputs());
    nested.push_back(inner ? "installed" : inner.error());
    EXPECT_TRUE(host_installing());
  };
  on_ui_thread([&] {
    // One script and one style give the check something to look at.
    const auto installed = install_engine_host(sandbox.inputs(content(1, 1)));
    EXPECT_TRUE(installed.has_value()) << installed.error();
    EXPECT_FALSE(host_installing());
    EXPECT_FALSE(host_cell_empty());
  });
  // Without this, the loop below would pass with nothing to compare if the callback had never run.
  // The loop allows for more than one call of the check.
  ASSERT_FALSE(nested.empty());
  for (const auto& text : nested) EXPECT_EQ(text, "engine host installation is already active on this thread");
}

// The first four spoil the content, the next two the file system, and the last three keep a thread
// cell borrowed during the call.
enum class Fault : std::uint8_t {
  TooManyScripts,
  TooManyStyles,
  ReservedScope,
  SiteLimitedStyle,
  ProfileFolder,
  PrivateGeneration,
  HostHeldExclusively,
  QueueHeld,
  HostHeldShared,
};

// `closed_after` shows how far an installation got. The flag is set before the call, so false
// means the failure came after the step that reopens the thread.
struct FailureCase {
  const char* name;
  Fault fault;
  const char* text;  // the failure text, or its beginning when `prefix` is set
  bool prefix;
  bool closed_after;  // `host_closed` afterwards, having been set before
};

// An exclusive borrow of the host stops the installation while the closed flag still stands. A
// shared one gets past the reopening and the emptying of the queue, and fails only when the host
// is to be stored. A held queue lies between the two: the thread is reopened, but the queue keeps
// its task.
constexpr FailureCase kFailureCases[] = {
    {"257 scripts", Fault::TooManyScripts, "invalid initial user-content generation: TooManyScripts", false, true},
    {"257 styles", Fault::TooManyStyles, "invalid initial user-content generation: TooManyStyles", false, true},
    {"reserved scope", Fault::ReservedScope,
     "invalid initial user-content generation: Scripts([UserScriptRefusal { registration: UserScriptKey { owner: "
     "Builtin, id: ScriptId(00000000000000000000000009) }, reason: InvalidScope }, UserScriptRefusal { "
     "registration: UserScriptKey { owner: Builtin, id: ScriptId(0000000000000000000000000A) }, reason: "
     "ProtectedRegistration }])",
     false, true},
    // Every view would install it on every page.
    {"a style for one site", Fault::SiteLimitedStyle,
     "invalid initial user-content generation: Scripts([UserScriptRefusal { registration: UserScriptKey { owner: "
     "Builtin, id: ScriptId(0000000000000000000000000B) }, reason: UnsupportedMatchSet }])",
     false, true},
    {"profile folder", Fault::ProfileFolder, "cannot secure engine profile root: disk full", false, true},
    {"private generation", Fault::PrivateGeneration, "cannot create private WebView2 generation: ", true, true},
    {"host held exclusively", Fault::HostHeldExclusively, "engine host is re-entrantly borrowed during install",
     false, true},
    {"queue held", Fault::QueueHeld, "engine host pending queue is re-entrantly borrowed", false, false},
    {"host held at the last step", Fault::HostHeldShared, "engine host is re-entrantly borrowed during install",
     false, false},
};

TEST(EngineHostInstall, FailuresStoreNoHostAndEndTheInstallation) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // Two of each is within the bounds and leaves neither kind empty, so the scripted problems of
    // both kinds are reported unless a case replaces the content.
    UserContentSet initial = content(2, 2);
    if (c.fault == Fault::TooManyScripts) initial = content(257, 0);
    if (c.fault == Fault::TooManyStyles) initial = content(0, 257);
    if (c.fault == Fault::ReservedScope) {
      const auto builtin = nomvel::core::UserScriptOwner::builtin();
      // One problem comes from the scripts and one from the styles, and the expected text lists
      // both in a single refusal, with the ids 9 and 10 printed as "09" and "0A".
      sandbox.scopes.for_scripts = {{{builtin, script_id(9)}, "page-runtime", nomvel::core::UserScriptRefusalReason::InvalidScope}};
      sandbox.scopes.for_styles = {
          {{builtin, script_id(10)}, "content-style", nomvel::core::UserScriptRefusalReason::ProtectedRegistration}};
    }
    // The grant itself compiles, which the dereference depends on; what gets refused is a style
    // limited to one site. The scripted scopes stay empty here, so the refusal comes from the
    // installation's own check.
    if (c.fault == Fault::SiteLimitedStyle) {
      const std::array<std::string_view, 1> site{"https://one.test/*"};
      initial.styles.push_back({nomvel::core::UserScriptOwner::builtin(), text(10), script_id(11),
                                *nomvel::core::compile_injection_grant(site, {}, false, false)});
    }
    // The fault is tied to one operation on one path, so the steps before it run normally. Its
    // text comes back at the end of the expected message.
    if (c.fault == Fault::ProfileFolder)
      sandbox.fs.fail(FsOperation::create_directories, sandbox.root + "/private",
                      FsError::make(FsErrorKind::storage_full, "disk full"));
    // The wording after the fixed beginning comes from the code that opens generations, so this
    // case compares the prefix alone.
    if (c.fault == Fault::PrivateGeneration)
      sandbox.fs.fail(FsOperation::list_directory, sandbox.root + "/private-runtime",
                      FsError::make(FsErrorKind::other, "unlisted"));

    // Outlives the thread: a task still queued is dropped unrun when the thread ends.
    bool left_unrun = false;
    on_ui_thread([&] {
      // Set before the call, so the test can tell an installation that cleared the flag from one
      // that never reached that step.
      set_host_closed();
      struct Sentinel {
        bool* unrun;
        explicit Sentinel(bool* flag) : unrun(flag) {}
        // Moving a task moves its captures as well. The source gives up its pointer, so only the
        // last holder reports its destruction and the moves into and inside the queue go
        // unnoticed.
        Sentinel(Sentinel&& other) noexcept : unrun(std::exchange(other.unrun, nullptr)) {}
        ~Sentinel() {
          if (unrun) *unrun = true;
        }
      };
      HostTask waiting{std::nullopt, [sentinel = Sentinel(&left_unrun)](EngineHost&) {}, HostTaskClass::Ordinary};
      // Pushed straight into the queue, because a post would be refused on a thread that is closed
      // and has no host.
      ASSERT_TRUE(host_cells::queue().try_borrow_mut()->push_back(waiting));

      std::expected<std::uint8_t, std::string> installed;
      {
        // At most one of these is filled, and the faults outside the cells leave all three empty.
        // The block ends right after the call, so the borrows are gone before the checks below
        // borrow the same cells.
        std::optional<BorrowCell<std::optional<EngineHost>>::Mut> host_mut;
        std::optional<BorrowCell<std::optional<EngineHost>>::Ref> host_ref;
        std::optional<BorrowCell<HostQueue>::Ref> queue_ref;
        if (c.fault == Fault::HostHeldExclusively) host_mut.emplace(host_cells::host().try_borrow_mut());
        if (c.fault == Fault::HostHeldShared) host_ref.emplace(host_cells::host().try_borrow());
        // A shared borrow is enough to stop the emptying, which has to change the queue.
        if (c.fault == Fault::QueueHeld) queue_ref.emplace(host_cells::queue().try_borrow());
        installed = install_engine_host(sandbox.inputs(std::move(initial)));
      }
      ASSERT_FALSE(installed.has_value());
      if (c.prefix) {
        EXPECT_EQ(installed.error().rfind(c.text, 0), 0u) << installed.error();
      } else {
        EXPECT_EQ(installed.error(), c.text);
      }
      EXPECT_FALSE(host_installing());
      EXPECT_TRUE(host_cell_empty());
      EXPECT_EQ(host_closed(), c.closed_after);
      // The queue is emptied, its task dropped unrun, once the failure comes after that step.
      const bool emptied = c.fault == Fault::HostHeldShared;
      EXPECT_EQ(host_cells::queue().try_borrow()->size(), emptied ? 0u : 1u);
      EXPECT_EQ(left_unrun, emptied);
    });
    // Holds in each case: the task went either when the installation emptied the queue or with the
    // queue at the end of the thread.
    EXPECT_TRUE(left_unrun);
  }
}

// The data path is secured from the root down: a link among its ancestors is named, and nothing is installed.
TEST(EngineHostInstall, ALinkedAncestorOfTheDataPathIsNamedAndRefused) {
  Sandbox sandbox;
  const std::string real = sandbox.dir / "real";
  const std::string link = sandbox.dir / "link";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The link is an ancestor of the root and not the root itself, and the message must name the
  // link.
  sandbox.root = link + "/web-content";
  on_ui_thread([&] {
    const auto installed = install_engine_host(sandbox.inputs());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "cannot secure engine profile root: engine data path has a redirecting/non-directory ancestor: " + link);
    EXPECT_TRUE(host_cell_empty());
  });
  // The folder is made where the path said before the link is found, but no generation is opened in it.
  EXPECT_FALSE(std::filesystem::exists(real + "/web-content/private-runtime"));
}

// A generation an unclean quit left is cleared as the private one is opened, and installation writes what that
// cleared; a cleanup that met a problem (a record that names a browser it never resolved) is overdue: its note is
// written too, and installation answers 1.
TEST(EngineHostInstall, WritesWhatOpeningThePrivateGenerationClearedAndAnswersWhetherItIsOverdue) {
  struct Case {
    const char* name;
    bool unresolved_browser;
    // The expected answer of the installation: 1 when the cleanup is overdue, otherwise 0.
    std::uint8_t overdue;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"cleared", false, 0, {"privacy: 1 private WebView2 generation(s) holding no browsing data were cleared"}},
      {"kept with a note",
       true,
       1,
       {"privacy: private WebView2 cleanup is overdue: data from an earlier run has no complete process record. "
        "Nomvel started anyway"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the generation left by one case is not found by the next.
    Sandbox sandbox;
    {
      // An earlier run's generation, never retired.
      auto earlier = nomvel::core::open_webview2_generation(sandbox.root + "/private-runtime",
                                                            nomvel::core::WebView2GenerationKind::raw_private,
                                                            sandbox.leftovers, sandbox.platform);
      ASSERT_TRUE(earlier) << earlier.error().message;
      // This step alone separates the cases: with it, the record names a process that has no
      // identity to look up.
      if (c.unresolved_browser)
        ASSERT_TRUE(nomvel::core::add_webview2_process_to_record(earlier->address(), sandbox.platform));
    }
    on_ui_thread([&] {
      testing::internal::CaptureStderr();
      const auto installed = install_engine_host(sandbox.inputs());
      // The capture ends before the first assertion. An assertion that returned early would
      // otherwise leave it running and swallow the failure text.
      const std::string written = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(*installed, c.overdue);
      std::vector<std::string> reported;
      EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
        // The report stays with the host, so formatting it again must give the lines that
        // installation wrote.
        reported = report_generation_cleanup(kPrivateGenerationLabel, host.private_generation()->report);
      }));
      EXPECT_EQ(reported, c.lines);
      std::string joined;
      for (const std::string& line : c.lines) joined += line + "\n";
      // Compared as a whole, so anything else written to stderr during installation fails the test
      // too.
      EXPECT_EQ(written, joined);
    });
  }
}

// The synchronous operations' gate: they run only on a free installed host; refused, they answer 3, run nothing,
// queue nothing and let go of both objects they carry, once.
TEST(HostGate, AnOperationRunsOnlyOnAFreeInstalledHost) {
  enum class State : std::uint8_t { free, installing, closing, borrowed, absent };
  struct Case {
    const char* name;
    State state;
    std::uint8_t status;
    bool ran;
  };
  const Case cases[] = {
      {"a free host runs it", State::free, 7, true},
      {"while the host is installed", State::installing, kHostOperationRefused, false},
      {"once a closing task was admitted", State::closing, kHostOperationRefused, false},
      {"while the host is in use", State::borrowed, kHostOperationRefused, false},
      {"without a host", State::absent, kHostOperationRefused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      // Empty prepared inputs put a host in the cell without touching the disk.
      if (c.state != State::absent) ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
      int released = 0;
      // A `shared_ptr` built from a null pointer and a deleter still owns a control block and
      // calls the deleter once, when its last copy goes. That counts releases without any real
      // object.
      const auto counted = [&released] { return std::shared_ptr<void>(nullptr, [&released](void*) { ++released; }); };
      bool ran = false;
      HostOperation operation{[&ran](EngineHost&) {
                                ran = true;
                                return std::uint8_t{7};
                              },
                              {counted(), counted()}};
      // Raised by hand with a host already in the cell, so the refusal can only come from the
      // flag.
      if (c.state == State::installing) host_cells::installing = true;
      if (c.state == State::closing) set_host_closed();
      // 0 is neither the operation's own 7 nor the refusal's 3, so a status that was never
      // assigned would show.
      std::uint8_t status = 0;
      {
        std::optional<BorrowCell<std::optional<EngineHost>>::Ref> held;
        if (c.state == State::borrowed) held.emplace(host_cells::host().try_borrow());
        status = run_with_engine_host(std::move(operation));
      }
      host_cells::installing = false;
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(ran, c.ran);
      // Both objects are gone whether the operation ran or not: the gate took it over with its
      // captures and kept nothing.
      EXPECT_EQ(released, 2);
      EXPECT_EQ(host_cells::queue().try_borrow()->size(), 0u);
    });
  }
}

// A finished construction of `view` with nothing further in it.
CompletedConstruction for_view(ViewKey view) {
  CompletedConstruction construction;
  construction.view = view;
  return construction;
}

TEST(CompletedConstructions, TheHandOffListIsTakenWholeOrNotAtAll) {
  on_ui_thread([] {
    hand_off_completed_construction(for_view(ViewKey{0, 1}));
    hand_off_completed_construction(for_view(ViewKey{0, 2}));
    {
      // The borrow stops the list from being emptied. The take gives nothing and marks the list as
      // failed, but both entries stay and come out in order once the borrow ends.
      auto held = host_cells::constructions().try_borrow();
      EXPECT_TRUE(take_completed_constructions().empty());
      EXPECT_TRUE(construction_list_failed());
    }
    EXPECT_EQ(take_completed_constructions(),
              (std::vector<CompletedConstruction>{for_view(ViewKey{0, 1}), for_view(ViewKey{0, 2})}));
    EXPECT_TRUE(take_completed_constructions().empty());
  });
  on_ui_thread([] {
    // Filling the list exactly to its limit is no failure. The next entry is dropped and sets the
    // mark, and the earlier ones can still be taken. The new thread also starts without the mark
    // set above.
    for (std::uint64_t i = 0; i < kCompletedConstructionLimit; ++i) hand_off_completed_construction(for_view(ViewKey{0, i}));
    EXPECT_FALSE(construction_list_failed());
    hand_off_completed_construction(for_view(ViewKey{0, 99}));
    EXPECT_TRUE(construction_list_failed());
    EXPECT_EQ(take_completed_constructions().size(), kCompletedConstructionLimit);
  });
}

TEST(CompletedConstructions, EveryTaskThatRanSettlesThemIntoTheHost) {
  on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    std::vector<CompletedConstruction> accepted;
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost&) {
      // Handed over while a task has the host, so it cannot go into the host at once. It is
      // settled after that task, and the second post finds it there.
      hand_off_completed_construction(for_view(ViewKey{3, 4}));
    }));
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                    [&accepted](EngineHost& host) { accepted = host.accepted_constructions(); }));
    EXPECT_EQ(accepted, (std::vector<CompletedConstruction>{for_view(ViewKey{3, 4})}));
    EXPECT_FALSE(host_closed());

    // A hand-off that failed takes the host down at the end of that same drain.
    for (std::uint64_t i = 0; i <= kCompletedConstructionLimit; ++i) hand_off_completed_construction(for_view(ViewKey{0, i}));
    // The task does nothing; it is there to cause a drain. The post still succeeds, because its
    // own task ran before the failed list closed the host.
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost&) {}));
    EXPECT_TRUE(host_closed());
  });
}

// The host's own tear-down: every profile its tables know is blocked, without events, and the host takes no more
// work; a second one changes nothing.
TEST(HostTearDown, BlocksEveryKnownProfileAndClosesTheHostOnce) {
  on_ui_thread([] {
    int events = 0;
    PreparedHostInputs inputs;
    inputs.wiring.events = [&events](EngineEvent, std::optional<ViewLiveFlag>) { ++events; };
    EngineHost host{std::move(inputs)};
    ViewConstructionTables& tables = host.view_construction();
    // The two profiles are known through different tables, one by its native state and one by a
    // pending teardown, and the tear-down has to gather both.
    tables.native_state[ViewKey{1, 1}] = 2;
    tables.pending_teardowns.push_back(PendingTeardown{ViewKey{2, 2}, {}, {}});
    host.accepted_constructions().push_back(for_view(ViewKey{0, 1}));
    for (int twice = 0; twice < 2; ++twice) {
      tear_down_engine_host(host);
      EXPECT_TRUE(tables.torn_down);
      EXPECT_TRUE(host_closed());
      EXPECT_TRUE(host.accepted_constructions().empty());
      // The accepted construction's key {0, 1} is absent: its entry is discarded and its profile
      // is not quarantined.
      EXPECT_EQ(tables.quarantined, (std::unordered_set<ViewKey, ViewKeyHash>{{1, 1}, {2, 2}}));
      EXPECT_EQ(tables.releasing, tables.quarantined);
      // No table mentions this key. After the tear-down the block covers unknown profiles as well.
      EXPECT_TRUE(profile_is_blocked(tables, ViewKey{3, 3}));
      EXPECT_EQ(events, 0);
    }
  });
}

// The desktop's engine build: the host it installs and the port it makes share one registry, sink and router.
TEST(EngineBuild, TheHostAndThePortShareTheCallersRecords) {
  on_ui_thread([] {
    Sandbox sandbox;
    std::vector<EngineEventKind> delivered;
    std::vector<std::string> failures;
    auto build = build_engine([&](EngineEvent event) { delivered.push_back(event.kind()); }, nullptr,
                              [&](std::string_view text) { failures.emplace_back(text); }, nullptr,
                              sandbox.inputs());
    ASSERT_FALSE(build.install_failure) << *build.install_failure;
    EXPECT_EQ(build.port->engine_capabilities(), kEngineHostInstalled);
    bool ran = false;
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      ran = true;
      EXPECT_EQ(host.wiring().registry, build.wiring.registry);
      EXPECT_EQ(host.wiring().sink, build.wiring.sink);
      // Sent through the host's wiring and expected in the callbacks given to the build, which
      // shows that both ends are connected. Delivery is direct, so nothing has to be waited for.
      host.wiring().events(EngineEvent::of<EngineEventKind::RuntimeRestartRequired>(), std::nullopt);
      host.wiring().failure("engine: test failure");
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(delivered, std::vector<EngineEventKind>{EngineEventKind::RuntimeRestartRequired});
    EXPECT_EQ(failures, std::vector<std::string>{"engine: test failure"});
  });
  on_ui_thread([] {
    Sandbox sandbox;
    EngineHostInstall install = sandbox.inputs();
    install.profile_root = "";
    // A failed installation still yields a port, so the caller has something to hold; it reports
    // no capabilities.
    auto build = build_engine([](EngineEvent) {}, nullptr, nullptr, nullptr, std::move(install));
    EXPECT_TRUE(build.install_failure);
    EXPECT_EQ(build.port->engine_capabilities(), 0);
  });
}

}  // namespace host_install_test
