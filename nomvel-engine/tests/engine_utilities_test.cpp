#include "nomvel/engine/engine_utilities.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_desktop.hpp"
#include "fake_runtime.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "ui_thread.hpp"

namespace engine_utilities_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using nomvel::platform::ProcessIdentity;
using nomvel::platform::SleepingChild;

// ---- text normalisers ----------------------------------------------------------------------------------------------

TEST(ParseHttpUrl, GivesTheSerialisationOfHttpAndHttpsUrlsOnly) {
  const std::string long_url = "https://a.test/" + std::string(kMaxHttpUrlText - 15, 'x');
  ASSERT_EQ(long_url.size(), kMaxHttpUrlText);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTPS://Example.TEST/a b", "https://example.test/a%20b"},
      {"http://example.test", "http://example.test/"},
      {"ftp://example.test/", std::nullopt},
      {"about:blank", std::nullopt},
      {"not a url", std::nullopt},
      {long_url, long_url},
      {long_url + "y", std::nullopt},
  };
  // Failure messages show the first 40 characters, because the two long cases would otherwise
  // flood the output.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_http_url(text), expected) << text.substr(0, 40);
}

TEST(NormalizeLabelText, JoinsWordsWithOneSpaceWithinItsBound) {
  // Besides ASCII blanks, the no-break space, the em space and the ideographic space count as
  // separators and are trimmed at the ends. Text with nothing but blanks, text over the bound and
  // text that is not valid UTF-8 give no label at all, not a shortened or repaired one.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  a \t\n b  ", "a b"},
      {"\u00a0caf\u00e9\u2003ol\u00e9\u3000", "caf\u00e9 ol\u00e9"},
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
      {std::string(kMaxLabelChars, 'x'), std::string(kMaxLabelChars, 'x')},
      {std::string(kMaxLabelChars + 1, 'x'), std::nullopt},
      {"bad \xff byte", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_label_text(text), expected) << text.substr(0, 20);
  // Characters, not bytes, are counted: 1,023 letters and an é make 1,024 characters in 1,025 bytes.
  EXPECT_EQ(normalize_label_text(std::string(kMaxLabelChars - 1, 'x') + "\u00e9")->size(), kMaxLabelChars + 1);
}

// ---- context-menu lookup -----------------------------------------------------------------------------------------

TEST(MenuHasEnabledCommand, FindsAnEnabledCommandInNestedSubmenus) {
  using Kind = EngineMenuItem::Kind;
  // The enabled separator carries id 7 and comes before the command with id 7, which lies three
  // submenus down. A search has to pass over the separator and go on into the next submenu.
  const EngineMenuItem deep{Kind::submenu, 0, true,
                            {{Kind::separator, 7, true, {}},
                             {Kind::submenu, 0, true, {{Kind::submenu, 0, true, {{Kind::command, 7, true, {}}}}}}}};
  // Same nesting, but the command with id 7 is disabled, so neither its depth nor its id can be
  // the reason it is not found.
  const EngineMenuItem disabled_deep{
      Kind::submenu, 0, true, {{Kind::submenu, 0, true, {{Kind::submenu, 0, true, {{Kind::command, 7, false, {}}}}}}}};
  const std::vector<EngineMenuItem> found{{Kind::command, 3, true, {}}, deep};
  // Two near misses for id 7 side by side: a disabled command and an enabled item that is not a
  // command.
  const std::vector<EngineMenuItem> not_found{{Kind::command, 3, true, {}}, disabled_deep, {Kind::separator, 7, true, {}}};
  EXPECT_TRUE(menu_has_enabled_command(found, 7));
  EXPECT_TRUE(menu_has_enabled_command(found, 3));
  EXPECT_FALSE(menu_has_enabled_command(found, 4));
  EXPECT_FALSE(menu_has_enabled_command(not_found, 7));
}

TEST(SelectContextText, TakesTheTextOfTheKind) {
  // The third text is absent on purpose. Kind 3 then gives nothing and does not fall back to the
  // page text, whereas kind 4 is answered with an empty text.
  const ContextTexts texts{"page", "link", std::nullopt};
  EXPECT_EQ(select_context_text(texts, 1), (ContextTextChoice{1, "page"}));
  EXPECT_EQ(select_context_text(texts, 2), (ContextTextChoice{2, "link"}));
  EXPECT_EQ(select_context_text(texts, 3), std::nullopt);
  EXPECT_EQ(select_context_text(texts, 4), (ContextTextChoice{4, ""}));
  // An unknown kind is treated as kind 0, and the answer reports 0 rather than the 9 that was
  // asked for.
  EXPECT_EQ(select_context_text(texts, 9), (ContextTextChoice{0, "page"}));
  EXPECT_EQ(select_context_text({}, 0), std::nullopt);
}

// ---- content-protection request filters ----------------------------------------------------------------------------

struct RecordingWebView22 final : wv::WebView_22 {
  // One entry per call that reached the view, in the form "verb uri context kinds" with both enums
  // as numbers, so a whole exchange can be compared as plain strings.
  std::vector<std::string> calls;
  wv::Hr AddWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, wv::WebResourceContext context,
                                                             wv::WebResourceRequestSourceKinds kinds) override {
    calls.push_back("add " + uri + " " + std::to_string(static_cast<int>(context)) + " " +
                    std::to_string(static_cast<std::uint32_t>(kinds)));
    return wv::S_OK;
  }
  wv::Hr RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, wv::WebResourceContext context,
                                                                wv::WebResourceRequestSourceKinds kinds) override {
    calls.push_back("remove " + uri + " " + std::to_string(static_cast<int>(context)) + " " +
                    std::to_string(static_cast<std::uint32_t>(kinds)));
    return wv::S_OK;
  }
};

TEST(ProtectionFilters, SixteenSlotsOverTwoSchemesAndEightContexts) {
  using C = wv::WebResourceContext;
  // The first eight slots are https and the next eight http, with the contexts in the same order
  // in both. Slot 9 is 8 + 1, the second context under http; slot 14 is 8 + 6, the seventh. Slot
  // 16 is the first one out of range.
  EXPECT_EQ(protection_filter(0), (ProtectionFilter{"https://*", C::STYLESHEET}));
  EXPECT_EQ(protection_filter(7), (ProtectionFilter{"https://*", C::PING}));
  EXPECT_EQ(protection_filter(9), (ProtectionFilter{"http://*", C::IMAGE}));
  EXPECT_EQ(protection_filter(14), (ProtectionFilter{"http://*", C::FETCH}));
  EXPECT_EQ(protection_filter(16), std::nullopt);
  RecordingWebView22 view;
  EXPECT_EQ(add_protection_filter(view, 9), wv::S_OK);
  EXPECT_EQ(remove_protection_filter(view, 9), wv::S_OK);
  // 0x80070057 is the numeric value of E_INVALIDARG; the next line checks the same answer by name.
  EXPECT_EQ(add_protection_filter(view, 16), wv::Hr{0x80070057u});
  EXPECT_EQ(remove_protection_filter(view, 99), wv::E_INVALIDARG);
  // Two entries for four calls: the out-of-range slots were answered without touching the view. In
  // each entry 3 is the image context. Add and remove must pass identical arguments, since
  // WebView2 removes a filter only when they match those it was added with.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"add http://* 3 1", "remove http://* 3 1"}));
}

// ---- history query guard -------------------------------------------------------------------------------------------

TEST(BeginHistoryQuery, EachWebViewIsQueriedOnce) {
  // An ASSERT inside this lambda returns from the lambda alone, so checks that depend on one have
  // to stay in here with it.
  ui_thread::on_ui_thread([] {
    namespace fake = nomvel::platform::webview2::fake;
    fake::FakeWorld world;
    std::shared_ptr<wv::Environment> environment;
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = e; }),
              wv::S_OK);
    // Creation completes through a callback that runs while the fake world is pumped. Until this
    // call returns, environment is still null and must not be dereferenced.
    world.run_until_idle();
    std::vector<std::shared_ptr<wv::Controller>> controllers;
    // Both controllers come from one environment, so the guard has to tell the views apart and
    // cannot go by their environment.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(environment->CreateCoreWebView2Controller(
                    wv::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controllers.push_back(c); }),
                wv::S_OK);
    }
    world.run_until_idle();
    ASSERT_EQ(controllers.size(), 2u);
    const auto first = *controllers[0]->get_CoreWebView2();
    const auto second = *controllers[1]->get_CoreWebView2();
    EXPECT_TRUE(begin_history_query(*first));
    EXPECT_FALSE(begin_history_query(*first));
    // The second view still gets its one query after the first has used up its own, so the mark is
    // held per view and not for the whole process.
    EXPECT_TRUE(begin_history_query(*second));
    EXPECT_FALSE(begin_history_query(*second));
  });
}

// ---- browser processes of an earlier run ---------------------------------------------------------------------------

TEST(ProbeLeftoverProcess, TellsRunningFromEndedAndFromAReusedId) {
  SleepingChild child;
  EXPECT_EQ(probe_leftover_process(child.identity()), kLeftoverRunning);
  // A live process holds this id, but with another start time. That means the id was reused and
  // the recorded process is gone, so the answer is exited and not running.
  EXPECT_EQ(probe_leftover_process({child.identity().pid, child.identity().start_time + 1}), kLeftoverExited);
  child.exit_now();
  EXPECT_EQ(probe_leftover_process(child.identity()), kLeftoverExited);
}

// A process tree of real processes: a root that runs `sleep` with children of its own, each running `sleep` or
// another program. The root is our child; its children are its own.
class ProcessTree {
 public:
  // Forks the root, lets the root fork the children, then waits up to 500 times 10 ms for ready()
  // to accept the tree. If it never does, children_ stays empty, which is why the tests assert the
  // number of children before they rely on the tree.
  explicit ProcessTree(std::vector<const char*> children) {
    root_ = ::fork();
    if (root_ == 0) {
      // The children have to be forked before the root replaces its own image. Exec keeps the
      // process id, so they remain children of the root once it has become `sleep`.
      for (const char* program : children) {
        if (::fork() == 0) {
          // A successful exec does not return. The lines below therefore run for other programs or
          // after a failure, and `_exit` then leaves without running the test program's exit
          // handlers in the forked copy. The `-f /dev/null` arguments keep a program such as
          // `tail` running without output.
          if (std::string_view(program) == "sleep") ::execlp("sleep", "sleep", "100000", nullptr);
          ::execlp(program, program, "-f", "/dev/null", nullptr);
          ::_exit(127);
        }
      }
      ::execlp("sleep", "sleep", "100000", nullptr);
      ::_exit(127);
    }
    // Ready once the root runs `sleep` and has all its children.
    for (int i = 0; i < 500 && !ready(children.size()); ++i) std::this_thread::sleep_for(10ms);
  }
  ~ProcessTree() {
    // The children belong to the root, so this process cannot reap them with waitpid. They are
    // ended by identity, which keeps a reused id from being hit after a test has already ended
    // them.
    for (const ProcessIdentity& child : children_) nomvel::platform::end_process(child, 2s);
    // When fork fails, root_ is -1, and kill(-1, SIGKILL) would signal every process this user may
    // signal. The check must stay.
    if (root_ > 0) {
      ::kill(root_, SIGKILL);
      ::waitpid(root_, nullptr, 0);
    }
  }
  ProcessIdentity root() const { return root_identity_; }
  const std::vector<ProcessIdentity>& children() const { return children_; }
  // True when the root and each child still run under their recorded start times. The tests use it
  // to show that a refused ending touched no part of the tree.
  bool all_running() const {
    if (nomvel::platform::probe_process(root_identity_) != nomvel::platform::ProcessState::running) return false;
    for (const ProcessIdentity& child : children_) {
      if (nomvel::platform::probe_process(child) != nomvel::platform::ProcessState::running) return false;
    }
    return true;
  }
  // Not the opposite of all_running(): with one of two children ended, both return false. A test
  // that expects the whole tree gone needs this one.
  bool none_running() const {
    if (nomvel::platform::probe_process(root_identity_) == nomvel::platform::ProcessState::running) return false;
    for (const ProcessIdentity& child : children_) {
      if (nomvel::platform::probe_process(child) == nomvel::platform::ProcessState::running) return false;
    }
    return true;
  }

 private:
  // Accepts the tree once the root has become `sleep`, has `count` children and none of them still
  // runs the test program's image. Any failed read means "not yet", and the constructor asks
  // again.
  bool ready(std::size_t count) {
    const auto identity = nomvel::platform::read_process_identity(static_cast<std::uint32_t>(root_));
    if (!identity) return false;
    auto held = nomvel::platform::ProcessHandle::open(*identity);
    // A failed open is passed on as a failed image path, so the next line handles both cases.
    const auto image = held ? held->image_path() : std::unexpected(held.error());
    // Before its exec the root still shows the test program's path. It execs after its fork loop,
    // so seeing `sleep` here also means that the forking is over.
    if (!image || !image->ends_with("/sleep")) return false;
    auto listed = nomvel::platform::list_child_processes(identity->pid);
    if (!listed || listed->size() != count) return false;
    for (const ProcessIdentity& child : *listed) {
      auto child_handle = nomvel::platform::ProcessHandle::open(child);
      const auto child_image = child_handle ? child_handle->image_path() : std::unexpected(child_handle.error());
      // The text must match the file name of the test executable. If that target is renamed, this
      // has to change with it, or a child that is still a copy of the test program would pass as
      // ready.
      if (!child_image || child_image->ends_with("/nomvel_engine_tests")) return false;  // not yet executed
    }
    // Stored after all checks have passed, so root() and children() never expose a half-started
    // tree.
    root_identity_ = *identity;
    children_ = *listed;
    return true;
  }
  // -1 until the fork and whenever it failed; the destructor relies on this.
  pid_t root_ = -1;
  ProcessIdentity root_identity_;
  std::vector<ProcessIdentity> children_;
};

// The open descriptors of this process: every handle an opener took must be closed again.
std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator holds a descriptor of its own on this folder and counts it too. That adds the
  // same amount to each call, so comparing two counts stays valid.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A process list of our own beside the system's, for the entries the system never shows: a status that cannot be
// read, or one without a start time. Real processes are listed in it by a copy of their status.
class ProcessList {
 public:
  ProcessList() : root_(std::filesystem::temp_directory_path() / ("process-list-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~ProcessList() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }
  // Takes over the real status line unchanged, with parent id and start time, so the entry still
  // agrees with the live process when a handle to it is opened.
  void copy(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    write(pid, text.str());
  }
  // Lays the text out as `<root>/<pid>/stat`, the same shape as /proc, so a function that takes
  // the list's folder as a parameter can read it.
  void write(std::uint32_t pid, const std::string& stat) {
    std::filesystem::create_directories(root_ / std::to_string(pid));
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the caller goes on.
    std::ofstream(root_ / std::to_string(pid) / "stat") << stat;
  }
  // A status that is a folder: opened, never read.
  void unreadable(std::uint32_t pid) { std::filesystem::create_directories(root_ / std::to_string(pid) / "stat"); }

 private:
  std::filesystem::path root_;
};

TEST(OpenRecordedProcess, FoundOnlyForTheRecordedStartGoneForAnotherAndUnknownWhenUncheckable) {
  SleepingChild child;
  const ProcessIdentity live = child.identity();
  ProcessList list;
  list.unreadable(live.pid);
  ProcessList no_start;
  // Field 22 of a stat line is the start time. Here it is 0, which is taken as having none.
  no_start.write(live.pid, std::to_string(live.pid) + " (sleep) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0 1 1");
  SleepingChild ended;
  // The identity is taken while the process still runs; after exit_now() it names an id without a
  // process.
  const ProcessIdentity reaped = ended.identity();
  ended.exit_now();
  struct Case {
    const char* name;
    ProcessIdentity recorded;
    std::string process_list;
    RecordedProcessState state;
  };
  // The start time is compared for equality: one less and one more than the live value both give
  // gone. Unknown is kept apart from gone because a status that gives no answer does not prove
  // that the process has ended.
  const Case cases[] = {
      {"the recorded process", live, std::string(kProcessListRoot), RecordedProcessState::found},
      {"its id held by a process started later",
       {live.pid, live.start_time - 1},
       std::string(kProcessListRoot),
       RecordedProcessState::gone},
      {"its id held by a process started earlier",
       {live.pid, live.start_time + 1},
       std::string(kProcessListRoot),
       RecordedProcessState::gone},
      {"no process with the id", reaped, std::string(kProcessListRoot), RecordedProcessState::gone},
      {"a status that cannot be read", live, list.root(), RecordedProcessState::unknown},
      {"a status without a start time", live, no_start.root(), RecordedProcessState::unknown},
  };
  // Counted after the children and the case table are set up, so a difference at the end can come
  // only from the loop.
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a handle it holds is closed before the next case and before
    // the final count.
    const RecordedProcess opened = open_recorded_process(c.recorded, c.process_list);
    EXPECT_EQ(opened.state, c.state);
    // A handle comes with found and with no other state, so callers may test either one.
    EXPECT_EQ(opened.handle.has_value(), c.state == RecordedProcessState::found);
    if (opened.handle) EXPECT_EQ(opened.handle->identity(), live);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(IsBrowserImage, TheExecutablesLastComponentIsTheBrowsersNameInAnyAsciiCase) {
  struct Case {
    std::string_view path;
    bool browser;
  };
  // The last path component has to equal the name in full, apart from ASCII case. A folder called
  // chromium does not help: "/usr/lib/chromium/" has an empty last component and is refused, as
  // are names one letter short or with something appended.
  constexpr Case cases[] = {
      {"/usr/lib/chromium/chromium", true},
      {"/usr/lib/chromium/CHROMIUM", true},
      {"chromium", true},
      {"/usr/lib/chromium/chromium-sandbox", false},  // longer, beginning with the name
      {"/usr/lib/chromium/chromiu", false},
      {"/usr/lib/chromium/chrome_crashpad_handler", false},
      {"/usr/lib/chromium/", false},
      {"/opt/chromium/bin/chromium.real", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_browser_image(c.path), c.browser) << c.path;
}

TEST(EndLeftoverProcessTree, EndsATreeOfBrowserProcessesAndProvesItGoneWithinTwoSeconds) {
  ProcessTree tree({"sleep", "sleep"});
  ASSERT_EQ(tree.children().size(), 2u);
  ASSERT_TRUE(tree.all_running());
  const auto started = std::chrono::steady_clock::now();
  // The upper-case name shows that image names are matched without regard to case here as well,
  // since the processes run `sleep`.
  EXPECT_TRUE(end_leftover_process_tree(tree.root(), "SLEEP"));
  // Two seconds for the ending itself, plus half a second of slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_TRUE(tree.none_running());
  // Gone already: nothing to end.
  EXPECT_TRUE(end_leftover_process_tree(tree.root(), "sleep"));
}

TEST(EndLeftoverProcessTree, EndsNothingWhenTheRootOrAChildIsNotABrowserProcess) {
  {
    ProcessTree tree({"sleep", "tail"});
    ASSERT_EQ(tree.children().size(), 2u);
    // One child that does not match is enough to refuse. The root and the other child do match,
    // yet they keep running, so the whole tree has to be checked before the first process is
    // ended.
    EXPECT_FALSE(end_leftover_process_tree(tree.root(), "sleep"));
    EXPECT_TRUE(tree.all_running());
  }
  {
    ProcessTree tree({"sleep"});
    ASSERT_EQ(tree.children().size(), 1u);
    // Here the root itself has the wrong image: it is `sleep`, compared with the browser's real
    // name.
    EXPECT_FALSE(end_leftover_process_tree(tree.root(), kBrowserImageName));
    EXPECT_TRUE(tree.all_running());
  }
  // Another instance under the recorded id is not ours: nothing is ended and nothing is left to prove.
  SleepingChild child;
  // True means that nothing of the recorded process is left, not that something was ended. The
  // next line shows that the process now holding the id was left alone.
  EXPECT_TRUE(end_leftover_process_tree({child.identity().pid, child.identity().start_time + 1}, "sleep"));
  EXPECT_EQ(probe_leftover_process(child.identity()), kLeftoverRunning);
}

TEST(FindChildProcesses, ListsTheParentsChildrenHeldOrUnknownAndNothingWithoutAList) {
  ProcessTree tree({"sleep", "sleep"});
  ASSERT_EQ(tree.children().size(), 2u);
  // The blocks below limit the lifetime of the returned handles. They are closed at the end of
  // each block, before the count is compared in the last line.
  const std::size_t descriptors = open_descriptors();
  {
    const auto found = find_child_processes(tree.root());
    ASSERT_TRUE(found);
    std::vector<ProcessIdentity> held;
    for (const ChildProcess& child : *found) {
      // For readable processes a missing handle would mean unknown, and the identity could not be
      // read from it on the next line.
      ASSERT_TRUE(child.handle) << child.pid;
      held.push_back(child.handle->identity());
    }
    std::vector<ProcessIdentity> expected = tree.children();
    // The order in which children are listed is not part of the contract, so both lists are sorted
    // by id before they are compared.
    const auto by_pid = [](const ProcessIdentity& a, const ProcessIdentity& b) { return a.pid < b.pid; };
    std::sort(held.begin(), held.end(), by_pid);
    std::sort(expected.begin(), expected.end(), by_pid);
    EXPECT_EQ(held, expected);
  }
  // The parent's id recorded for a process that started after these children: none of them is its child.
  {
    // The added amount puts the parent's start well after that of both children. A child cannot be
    // older than its parent, so they must have belonged to an earlier holder of the id.
    const auto found = find_child_processes({tree.root().pid, tree.children()[0].start_time + 1'000'000});
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
  // A process whose status cannot be read beside a real child: the child held, the other unknown.
  {
    ProcessList list;
    list.copy(tree.children()[0].pid);
    list.unreadable(tree.children()[1].pid);
    list.write(1, "1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1 1");  // another parent: skipped
    // Three entries, two results. The one with another parent is dropped, but the unreadable one
    // is reported without a handle, because its parent cannot be ruled out.
    const auto found = find_child_processes(tree.root(), list.root());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    for (const ChildProcess& child : *found) {
      EXPECT_EQ(child.handle.has_value(), child.pid == tree.children()[0].pid) << child.pid;
    }
  }
  // A list that cannot be opened gives no result at all, unlike the empty result above, which says
  // that the parent has no children.
  EXPECT_FALSE(find_child_processes(tree.root(), "/nonexistent/process-list"));
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(LeftoverProcessChecker, AnswersTheGenerationCodeWithThePair) {
  // The image name is a parameter, so a `sleep` process can play the browser.
  const auto checker = leftover_process_checker("sleep");
  SleepingChild child;
  // The core library has its own type for the pair of id and start time; both values have to be
  // carried over for the checker to recognise the process.
  const nomvel::core::BrowserProcessIdentity recorded{child.identity().pid, child.identity().start_time};
  EXPECT_EQ(checker->check(recorded), nomvel::core::BrowserProcessState::running);
  EXPECT_TRUE(checker->end(recorded));
  // The same pair that was running before end() is now exited, so the check looks at the process
  // anew and does not repeat its first answer.
  EXPECT_EQ(checker->check(recorded), nomvel::core::BrowserProcessState::exited);
}

TEST(ReportGenerationCleanup, OneLinePerKindClearedOrKeptInOrderThenTheOverdueNote) {
  using nomvel::core::GenerationCleanupReport;
  struct Case {
    const char* name;
    GenerationCleanupReport report;
    std::string_view label;
    std::vector<std::string> lines;
  };
  // The number in a line is the count of names in its list: two names in cleared_ended make the 2,
  // and the other lists hold one name each. The names themselves do not appear in the output.
  GenerationCleanupReport every_kind;
  every_kind.kept_unchecked = {"e"};
  every_kind.kept_not_ended = {"d"};
  every_kind.cleared_empty = {"c"};
  every_kind.cleared_ended = {"b1", "b2"};
  every_kind.cleared_exited = {"a"};
  every_kind.first_note = "the runtime folder could not be listed. Nomvel started anyway";
  GenerationCleanupReport note_only;
  note_only.first_note = "x";
  // The second case fills the report by position, and its first list must be cleared_exited to
  // give the expected text. All five lists take the same kind of value, so reordering the members
  // would still compile and change what this case tests.
  const Case cases[] = {
      {"nothing to tell", {}, kPrivateGenerationLabel, {}},
      {"three cleared after unclean quits",
       GenerationCleanupReport{{"1", "2", "3"}, {}, {}, {}, {}, std::nullopt},
       kPrivateGenerationLabel,
       {"privacy: 3 private WebView2 generation(s) left by unclean quits were cleared; their browsers had exited"}},
      {"every kind, in the table's order",
       every_kind,
       kPrivilegedGenerationLabel,
       {"privacy: 1 privileged WebView2 generation(s) left by unclean quits were cleared; their browsers had exited",
        "privacy: 2 privileged WebView2 generation(s) were cleared after ending their orphaned browsers",
        "privacy: 1 privileged WebView2 generation(s) holding no browsing data were cleared",
        "privacy: 1 privileged WebView2 generation(s) stay until a reboot; their orphaned browsers could not be ended",
        "privacy: 1 privileged WebView2 generation(s) stay until a reboot; a browser they recorded could not be checked",
        "privacy: privileged WebView2 cleanup is overdue: the runtime folder could not be listed. Nomvel started "
        "anyway"}},
      {"only the note", note_only, kPrivateGenerationLabel, {"privacy: private WebView2 cleanup is overdue: x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_generation_cleanup(c.label, c.report), c.lines);
  }
}

// ---- view utilities ------------------------------------------------------------------------------------------------

namespace fake = nomvel::platform::webview2::fake;
namespace w32 = nomvel::platform::win32;

// Two views of one browser and one of another, each with its environment.
struct TwoBrowsers {
  fake::FakeWorld world;
  // Must stay above the controllers. Members are initialised in declaration order, and the
  // initialisers of first and elsewhere write these pointers; declared later, they would be reset
  // to null afterwards.
  std::shared_ptr<wv::Environment> own, other;
  std::shared_ptr<wv::Controller> first = fake_runtime::make_fake_controller(world, "/profiles/own", &own);
  // The same profile folder as first puts this view in the same browser, so own serves for both.
  std::shared_ptr<wv::Controller> second = fake_runtime::make_fake_controller(world, "/profiles/own");
  std::shared_ptr<wv::Controller> elsewhere = fake_runtime::make_fake_controller(world, "/profiles/other", &other);
  std::shared_ptr<wv::WebView> view(const std::shared_ptr<wv::Controller>& controller) {
    return *controller->get_CoreWebView2();
  }
};

TEST(SameComIdentity, TwoInterfacesOfOneObjectAreItAndNothingIsNothing) {
  TwoBrowsers b;
  ASSERT_TRUE(b.first && b.second && b.elsewhere);
  const auto view = b.view(b.first);
  wv::WebView_2* two = *view->as_WebView_2();
  wv::WebView_22* filters = *view->as_WebView_22();
  // If the two pointers were equal, the check below would pass by comparing addresses and would
  // prove nothing about identity.
  ASSERT_NE(static_cast<const void*>(two), static_cast<const void*>(filters)) << "distinct interface pointers";
  EXPECT_TRUE(same_com_identity(two, filters));
  EXPECT_TRUE(same_com_identity(view.get(), filters));
  // The same pair of interfaces as in the matching case, but taken from two views, so only the
  // object differs.
  EXPECT_FALSE(same_com_identity(two, *b.view(b.second)->as_WebView_22()));
  EXPECT_FALSE(same_com_identity(static_cast<wv::WebView_2*>(nullptr), filters));
  EXPECT_FALSE(same_com_identity(two, static_cast<wv::WebView_22*>(nullptr)));
}

TEST(ViewCookieStore, OnlyAViewOfTheExpectedEnvironmentRecordedForItGivesItsStore) {
  TwoBrowsers b;
  ASSERT_TRUE(b.first && b.elsewhere && b.own && b.other);
  struct Case {
    const char* name;
    bool view_own;
    int recorded;  // 0 none, 1 own, 2 other
    bool found;
  };
  // The view's own environment and the recorded one must both be the expected one. Each failing
  // row breaks one of these conditions and leaves the other intact.
  const Case cases[] = {
      {"own view, recorded own", true, 1, true},
      {"a view of another browser", false, 1, false},
      {"recorded in another browser", true, 2, false},
      {"nothing recorded", true, 0, false},
  };
  for (const Case& c : cases) {
    const auto view = b.view(c.view_own ? b.first : b.elsewhere);
    const wv::Environment* recorded = c.recorded == 0 ? nullptr : (c.recorded == 1 ? b.own : b.other).get();
    // The expected environment is own in each row; only the view and the recorded pointer vary.
    const auto store = view_cookie_store(*view, recorded, *b.own);
    if (!c.found) {
      EXPECT_EQ(store, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(store, nullptr) << c.name;
    EXPECT_EQ(store.get(), cookie_manager_of(*view).get()) << c.name;
  }
}

TEST(ApplyContentViewSettings, SetsTheThreeInOrderAndStopsAtTheFirstFailure) {
  const std::vector<std::string> order{"put_AreDefaultContextMenusEnabled", "put_AreDefaultScriptDialogsEnabled",
                                       "put_IsBuiltInErrorPageEnabled"};
  // The value is the index of the setter that fails; the last round, with 3, lets all of them
  // succeed.
  for (std::size_t failing = 0; failing <= order.size(); ++failing) {
    SCOPED_TRACE(failing);
    fake::FakeWorld world;
    const auto controller = fake_runtime::make_fake_controller(world);
    ASSERT_NE(controller, nullptr);
    const auto settings = *(*controller->get_CoreWebView2())->get_Settings();
    // Both start as false, so the true read back at the end must come from the function under
    // test. These calls also count as the first call of their setters.
    ASSERT_EQ(settings->put_AreDefaultContextMenusEnabled(false), wv::S_OK);
    ASSERT_EQ(settings->put_AreDefaultScriptDialogsEnabled(false), wv::S_OK);
    const wv::Hr refused{0x80070005u};
    // The call number to fail is 2 for the first two setters, whose first call was made during
    // setup, and 1 for the third, which has not been called yet.
    if (failing < order.size())
      world.fail_call(order[failing], 2 - (failing == 2 ? 1 : 0), refused, fake::FailAt::call);
    // Marks the end of the setup calls in the world's log, so only what the function does is
    // compared.
    const std::size_t before = world.calls().size();
    const wv::Hr answer = apply_content_view_settings(*settings);
    std::vector<std::string> made(world.calls().begin() + static_cast<std::ptrdiff_t>(before), world.calls().end());
    std::erase_if(made, [](const std::string& call) { return !call.starts_with("put_"); });
    // The failing call is logged too. With failing at 1 there are two calls, and the third setter
    // is never reached.
    const std::size_t reached = failing < order.size() ? failing + 1 : order.size();
    EXPECT_EQ(made, std::vector<std::string>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(reached)));
    // The refusal has to come back as the very code the setter gave, not as a general failure.
    EXPECT_EQ(answer, failing < order.size() ? refused : wv::S_OK);
    if (failing == order.size()) {
      EXPECT_TRUE(*settings->get_AreDefaultContextMenusEnabled());
      EXPECT_TRUE(*settings->get_AreDefaultScriptDialogsEnabled());
      EXPECT_FALSE(*settings->get_IsBuiltInErrorPageEnabled());
    }
  }
}

TEST(FaultOutcomeClass, FortyCodesByTheTableAndNoneBeyond) {
  // Expected classes for codes 0 to 17, by index. With the 21 codes from 18 to 38 and the single
  // code 39 this makes 40, so 40 is the first without a class and 255 the largest the type can
  // hold.
  const std::uint8_t first[] = {12, 1, 1, 11, 0, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 11, 1};
  for (std::uint8_t code = 0; code < std::size(first); ++code)
    EXPECT_EQ(fault_outcome_class(code), first[code]) << int(code);
  for (std::uint8_t code = 18; code <= 38; ++code) EXPECT_EQ(fault_outcome_class(code), 7) << int(code);
  EXPECT_EQ(fault_outcome_class(39), 12);
  EXPECT_EQ(fault_outcome_class(40), std::nullopt);
  EXPECT_EQ(fault_outcome_class(255), std::nullopt);
}

TEST(CanonicalUrlText, KeepsOnlyATextThatParsingLeavesAsItIs) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.test/a?b#c", true},
      {"https://example.test", false},      // parsing adds the path
      {"HTTPS://Example.test/", false},     // and lower-cases scheme and host
      {"https://example.test/a b", false},  // and escapes the space
      {"about:blank", true},
      {"not a url", false},
      {"", false},
  };
  // A text is either returned exactly as it was or refused; the parsed form is never handed back
  // in its place.
  for (const auto& [text, kept] : cases) {
    EXPECT_EQ(canonical_url_text(text), kept ? std::optional<std::string>(std::string(text)) : std::nullopt) << text;
  }
}

// The observation window of a work view, on the fake display at 144 DPI, with its controller.
struct ObservationWindow : fake_desktop::FakeDesktop {
  fake::FakeWorld world;
  std::shared_ptr<wv::Controller> controller = fake_runtime::make_fake_controller(world);
  ObservationWindowPlacement record;
  // Counts how often the callback passed by clip() was asked, which shows whether a refusal came
  // before or after that question.
  int placement_checks = 0;

  ObservationWindow() {
    // 144 DPI is 1.5 times the base of 96, a factor that gives halves for odd numbers and so
    // brings out the rounding.
    display.set_dpi(144);
    // Created without the visible style and disabled right after, so being shown and enabled later
    // can be told from the starting state.
    record.window = windows.CreateWindowExW(0, u"FakeDesktopWindow", u"", w32::WS_POPUP, 0, 0, 10, 10, w32::kNoWindow);
    windows.EnableWindow(record.window, w32::FALSE);
    record.x = 11;
    record.y = -3;
    record.width = 640;
    record.height = 361;
    // Measured on the fake clock, which moves only when a test advances it, so a slow run cannot
    // pass the deadline.
    record.deadline = clock.now() + 2s;
    if (controller) static_cast<void>(controller->put_IsVisible(false));
  }
  // Clips with a callback that counts the question and always agrees, so a false answer from here
  // has another cause.
  bool clip() {
    return clip_owner_window(record, windows, *controller, clock, [this] {
      ++placement_checks;
      return true;
    });
  }
};

TEST(ClipOwnerWindow, ShowsTheWindowOnceBeforeItsDeadlineScaledToItsDpi) {
  ObservationWindow w;
  ASSERT_NE(w.controller, nullptr);
  ASSERT_TRUE(w.clip());
  w32::RECT placed{};
  ASSERT_EQ(w.windows.GetWindowRect(w.record.window, &placed), w32::TRUE);
  // 11 x 1.5 = 16.5 and -3 x 1.5 = -4.5 round away from zero; 361 x 1.5 = 541.5 likewise.
  EXPECT_EQ(placed, (w32::RECT{17, -5, 17 + 960, -5 + 542}));
  // The controller's bounds are relative to its window, so they start at 0, 0 and share only the
  // scaled size: 640 x 1.5 = 960 by 542.
  EXPECT_EQ(*w.controller->get_Bounds(), (w32::RECT{0, 0, 960, 542}));
  EXPECT_TRUE(*w.controller->get_IsVisible());
  EXPECT_EQ(w.windows.IsWindowVisible(w.record.window), w32::TRUE);
  EXPECT_EQ(w.windows.IsWindowEnabled(w.record.window), w32::TRUE);
  EXPECT_TRUE(w.record.shown);
  EXPECT_EQ(w.placement_checks, 1);
  // The record is marked as shown by now. The second attempt is refused before the callback is
  // asked, so the count stays at 1.
  EXPECT_FALSE(w.clip()) << "a second time";
  EXPECT_EQ(w.placement_checks, 1);
}

TEST(ClipOwnerWindow, DoesNothingAfterItsDeadlineOrUnderAClipOwner) {
  // Advancing by exactly 2 s lands on the deadline itself, which already counts as too late.
  const std::pair<const char*, void (*)(ObservationWindow&)> cases[] = {
      {"at the deadline", [](ObservationWindow& w) { w.clock.advance(2s); }},
      {"the clip owner's property present",
       [](ObservationWindow& w) { w.windows.SetPropW(w.record.window, kObservationClipProperty, 0x5eed); }},
  };
  for (const auto& [name, change] : cases) {
    // A new window for each case, since a change made by one must not reach the next.
    ObservationWindow w;
    change(w);
    EXPECT_FALSE(w.clip()) << name;
    EXPECT_FALSE(w.record.shown) << name;
    EXPECT_EQ(w.windows.IsWindowVisible(w.record.window), w32::FALSE) << name;
    EXPECT_EQ(w.windows.IsWindowEnabled(w.record.window), w32::FALSE) << name;
    EXPECT_FALSE(*w.controller->get_IsVisible()) << name;
    // Both refusals come before the placement question, and the checks above show that window,
    // controller and record were left as they were.
    EXPECT_EQ(w.placement_checks, 0) << name;
  }
}

}  // namespace engine_utilities_test
