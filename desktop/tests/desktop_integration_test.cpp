// The default browser and the login item on a temporary home: real mimeapps.list and autostart files, the commands
// on an io_context the test runs, their blocking jobs on the process's real blocking pool.

#include "nomvel/desktop/desktop_integration.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace desktop_integration_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fs = std::filesystem;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// The path is absolute and holds no character that needs escaping, so the tests can build the
// expected Exec value by putting plain quotes around it.
constexpr std::string_view kProgram = "/opt/nomvel/nomvel";

// Makes the parent folders first, so a case can name a file in a folder nobody has made yet.
// Opening truncates, so a second call replaces the text, and the temporary stream closes at the
// end of the statement, before any reader opens the file.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// A missing file reads as empty text, so a test that must tell the two apart asks fs::exists as
// well.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a fresh folder and a path for commands like the program's own: the host hands a
// call to its callback, which finds the command in the process's table and spawns its coroutine on
// `io`. Nothing runs until the test runs `io`, and the host then records the answer. A test may
// change `integration` directly, since the host's state manages the same object.
class DesktopFiles : public ::testing::Test {
 protected:
  DesktopFiles() {
    // mkdtemp writes the unique name over the X's in place, so it needs a string it can change.
    // canonical then resolves links in the temporary path, so `root` itself is reached through
    // none.
    std::string pattern = (fs::temp_directory_path() / "nomvel-integration-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    integration->config_home = (root / "config").string();
    integration->data_home = (root / "data").string();
    integration->program = std::string(kProgram);
    integration->registration_name = "Nomvel";
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(integration);
  }
  ~DesktopFiles() override {
    // This body runs before the members are destroyed, so `io` still exists here, and the folder
    // goes only after the call. The error code keeps remove_all from throwing out of a destructor,
    // which would end the process.
    future_invokes::release_blocking_jobs(io);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path user_list() const { return root / "config" / "mimeapps.list"; }
  fs::path older_list() const { return root / "data" / "applications" / "mimeapps.list"; }
  // The file name is the registration name plus ".desktop", the same entry name the handler lists
  // must hold.
  fs::path autostart() const { return root / "config" / "autostart" / "Nomvel.desktop"; }

  // Sends the call and runs the io_context until the host holds `answers` answers in all.
  void invoke(std::string_view label, std::string_view command, std::string body = "{}", std::size_t answers = 0) {
    ::testing::internal::CaptureStderr();
    // gtest allows one capture of standard error at a time, so it is begun and ended within this
    // call. The callback only queues the coroutine, so no new answer exists yet when the next line
    // counts: with 2 answers held it waits for the 3rd.
    host.invoke(label, command, json_body(std::move(body)));
    run_until(answers == 0 ? host.answers().size() + 1 : answers);
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
  void run_until(std::size_t answers) {
    // An io_context that ran out of work stays stopped, and run_one would return 0 at once without
    // this restart. run_one blocks while a job is outstanding and returns 0 when no work is left,
    // so a command that never answers ends the loop with too few answers.
    io.restart();
    while (host.answers().size() < answers && io.run_one() > 0) {
    }
  }

  fs::path root;
  // Declared before `host`, so it is destroyed after it; the host's callback uses it.
  asio::io_context io;
  std::shared_ptr<DesktopIntegration> integration = std::make_shared<DesktopIntegration>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    const CommandEntry* entry = process_command_table().find(invoke.command);
    if (entry == nullptr) return false;
    // The coroutine runs after this callback has returned and `invoke` is gone, so the call is
    // held in a shared_ptr. With asio::detached nobody sees the coroutine's result: the answer
    // comes through the resolver, and an exception would show only as a missing answer.
    auto call =
        std::make_shared<const AsyncCommandCall>(AsyncCommandCall{entry, invoke.context, invoke.body, invoke.resolver});
    asio::co_spawn(io, run_command_future(call, command_future_body(invoke.command)), asio::detached);
    return true;
  }};
};

// The leading true does not mean the caller was admitted: a refused caller's null comes with it
// too.
const InvokeAnswer kNotDefault{true, R"({"is_default":false,"can_request":true})"};
const InvokeAnswer kDefault{true, R"({"is_default":true,"can_request":true})"};

TEST_F(DesktopFiles, TheProgramIsTheDefaultOnlyWhenBothWebSchemesNameItsEntry) {
  const std::string long_handler(kMaxHandlerBytes + 1, 'n');
  // Each scheme is looked up on its own, through the lists in order. In the case with an empty
  // http handler, http comes from the older list and https from the user's; both name
  // Nomvel.desktop, so the answer is true. A handler naming another program ends the search for
  // its scheme.
  const struct {
    const char* what;
    std::string user;   // the user's list; empty: no file
    std::string older;  // the list under the data folder; empty: no file
    bool is_default;
  } cases[] = {
      {"both schemes", "[Default Applications]\nx-scheme-handler/http=Nomvel.desktop\nx-scheme-handler/https=Nomvel.desktop\n", "", true},
      {"https with another browser",
       "[Default Applications]\nx-scheme-handler/http=Nomvel.desktop\nx-scheme-handler/https=other.desktop\n", "", false},
      {"the first of several handlers counts",
       "[Default Applications]\nx-scheme-handler/http = Nomvel.desktop;other.desktop;\n"
       "x-scheme-handler/https=Nomvel.desktop;\n",
       "", true},
      {"an empty handler falls back to the older list",
       "[Default Applications]\nx-scheme-handler/http=\nx-scheme-handler/https=Nomvel.desktop\n",
       "[Default Applications]\nx-scheme-handler/http=Nomvel.desktop\n", true},
      {"a present handler is not overridden by the older list",
       "[Default Applications]\nx-scheme-handler/http=other.desktop\nx-scheme-handler/https=Nomvel.desktop\n",
       "[Default Applications]\nx-scheme-handler/http=Nomvel.desktop\n", false},
      {"only added associations", "[Added Associations]\nx-scheme-handler/http=Nomvel.desktop\n"
       "x-scheme-handler/https=Nomvel.desktop\n", "", false},
      {"names differ in case", "[Default Applications]\nx-scheme-handler/http=nomvel.desktop\n"
       "x-scheme-handler/https=nomvel.desktop\n", "", false},
      {"a handler over the bound", "[Default Applications]\nx-scheme-handler/http=" + long_handler +
       "\nx-scheme-handler/https=Nomvel.desktop\n", "", false},
      {"no list", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Both lists go first, because a case with an empty text writes no file and would otherwise
    // read the one before it.
    fs::remove(user_list(), ignored);
    fs::remove(older_list(), ignored);
    if (!c.user.empty()) write_text(user_list(), c.user);
    if (!c.older.empty()) write_text(older_list(), c.older);
    // The same files are read twice, by the function and through the command, and both must agree.
    EXPECT_EQ(read_default_browser_status(*integration), (DefaultBrowserStatus{c.is_default, true}));
    invoke("main", "default_browser_status");
    EXPECT_EQ(host.last(), c.is_default ? kDefault : kNotDefault);
  }
  // A refused caller gets null and the files are not read.
  invoke("panel", "default_browser_status");
  // The last case left no list, for which an admitted caller gets an object with false; null
  // therefore shows the refusal.
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
}

TEST_F(DesktopFiles, TheCurrentDesktopsOwnListsComeFirstInEachFolder) {
  integration->config_dirs = {(root / "etc").string()};
  integration->data_dirs = {(root / "share").string()};
  integration->desktops = {"gnome"};
  // Four folders with two lists each: the even index is the desktop's own list, the odd one after
  // it the plain list. The configuration folders come before the data folders, and in each pair
  // the user's comes before the system's.
  const std::vector<std::string> order = {
      (root / "config/gnome-mimeapps.list").string(),           (root / "config/mimeapps.list").string(),
      (root / "etc/gnome-mimeapps.list").string(),              (root / "etc/mimeapps.list").string(),
      (root / "data/applications/gnome-mimeapps.list").string(), (root / "data/applications/mimeapps.list").string(),
      (root / "share/applications/gnome-mimeapps.list").string(), (root / "share/applications/mimeapps.list").string(),
  };
  // None of these files exists yet, so the order comes from the settings alone.
  EXPECT_EQ(mimeapps_lists(*integration), order);

  const std::string ours = "[Default Applications]\nx-scheme-handler/http=Nomvel.desktop\nx-scheme-handler/https=Nomvel.desktop\n";
  const std::string theirs = "[Default Applications]\nx-scheme-handler/http=other.desktop\nx-scheme-handler/https=other.desktop\n";
  const std::string empty = "[Default Applications]\nx-scheme-handler/http=\nx-scheme-handler/https=\n";
  const struct {
    const char* what;
    std::vector<std::pair<std::size_t, std::string>> files;  // index into `order`, text
    bool is_default;
  } cases[] = {
      {"the desktop's list wins over the plain one", {{0, ours}, {1, theirs}}, true},
      {"and over it the other way round", {{0, theirs}, {1, ours}}, false},
      {"an empty entry of the desktop's list falls back", {{0, empty}, {1, ours}}, true},
      {"the system's lists come after the user's", {{1, theirs}, {2, ours}}, false},
      {"a system list decides when the user has none", {{7, ours}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove returns false for a missing file without throwing, so all eight can be cleared
    // whatever the last case wrote.
    for (const auto& path : order) fs::remove(path);
    for (const auto& [at, text] : c.files) write_text(order[at], text);
    EXPECT_EQ(read_default_browser_status(*integration), (DefaultBrowserStatus{c.is_default, true}));
  }

  // The environment's names: lower case, a name that would leave the folder skipped, relative folders dropped.
  platform::ScopedEnvironmentVariable desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME:../x");
  platform::ScopedEnvironmentVariable config_dirs("XDG_CONFIG_DIRS", "/etc/xdg:relative");
  // With no value for the variable, the two usual system folders are expected in its place.
  platform::ScopedEnvironmentVariable data_dirs("XDG_DATA_DIRS", nullptr);
  const auto read = desktop_integration_from_environment(std::string(kProgram), "Nomvel");
  EXPECT_EQ(read.desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
  EXPECT_EQ(read.config_dirs, std::vector<std::string>{"/etc/xdg"});
  EXPECT_EQ(read.data_dirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
}

TEST_F(DesktopFiles, TwoRequestsAtOnceRegisterOnceAndBothAnswerTheStatus) {
  // Counted on a thread of the blocking pool and read by the test's thread, hence atomic.
  std::atomic<int> registrations{0};
  std::promise<void> started;
  std::promise<void> release;
  // A shared future can be waited on again: the last request of this test runs the same function,
  // finds the value set and goes straight through.
  std::shared_future<void> released = release.get_future().share();
  integration->register_browser = [&, released] {
    // Only the first registration may set the promise; a second set_value would throw.
    if (registrations.fetch_add(1) == 0) started.set_value();
    released.wait();
    write_text(user_list(),
               "[Default Applications]\nx-scheme-handler/http=Nomvel.desktop\nx-scheme-handler/https=Nomvel.desktop\n");
    return true;
  };
  ::testing::internal::CaptureStderr();
  // Sent without the fixture's invoke, which would wait for an answer that cannot come before the
  // release.
  host.invoke("main", "default_browser_request", json_body("{}"));
  io.restart();
  // poll runs what is ready and returns. Waiting for the answer here would hang, as the job blocks
  // until `release` is set.
  io.poll();
  started.get_future().wait();
  // The second one finds the registration under way: it only reads the status, which is not the default yet.
  host.invoke("main", "default_browser_request", json_body("{}"));
  run_until(1);
  // The first answer recorded is the second request's, since the first request is still inside its
  // registration. The ASSERT keeps the index below in range.
  ASSERT_EQ(host.answers().size(), 1u);
  EXPECT_EQ(host.answers()[0], kNotDefault);
  release.set_value();
  run_until(2);
  static_cast<void>(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(host.answers().size(), 2u);
  EXPECT_EQ(host.answers()[1], kDefault);
  EXPECT_EQ(registrations.load(), 1);
  // The permit went back: a later request registers again.
  invoke("main", "default_browser_request");
  // Two registrations over three requests: the one that came during the first registration started
  // none.
  EXPECT_EQ(registrations.load(), 2);
  EXPECT_EQ(host.last(), kDefault);
}

TEST_F(DesktopFiles, TheLoginItemIsEnabledOnlyForTheQuotedProgramNotSwitchedOff) {
  const std::string quoted = "\"" + std::string(kProgram) + "\"";
  // The Exec value must equal the quoted path exactly, inside the [Desktop Entry] group. Either
  // switch can turn the entry off, and of two Hidden lines the later one counts.
  const struct {
    const char* what;
    std::string entry;  // empty: no file
    bool enabled;
  } cases[] = {
      {"the quoted path", "[Desktop Entry]\nType=Application\nExec=" + quoted + "\n", true},
      {"switched on explicitly", "[Desktop Entry]\nExec=" + quoted + "\nHidden=false\nX-GNOME-Autostart-enabled=true\n",
       true},
      {"the path without quotes", "[Desktop Entry]\nExec=" + std::string(kProgram) + "\n", false},
      {"the path with an argument", "[Desktop Entry]\nExec=" + quoted + " --hidden\n", false},
      {"another program", "[Desktop Entry]\nExec=\"/usr/bin/other\"\n", false},
      {"hidden by the user", "[Desktop Entry]\nExec=" + quoted + "\nHidden=true\n", false},
      {"switched off in the session", "[Desktop Entry]\nExec=" + quoted + "\nX-GNOME-Autostart-enabled=false\n", false},
      {"switched off by a later line", "[Desktop Entry]\nExec=" + quoted + "\nHidden=false\nHidden=true\n", false},
      {"outside the entry's group", "[Desktop Action New]\nExec=" + quoted + "\n", false},
      {"no entry", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(autostart(), ignored);
    if (!c.entry.empty()) write_text(autostart(), c.entry);
    // The first field stays true even without a file: a missing or switched-off entry is still one
    // the program could write.
    EXPECT_EQ(read_login_item_status(*integration), (LoginItemStatus{true, c.enabled, false}));
  }
  // A command over the bound is not read, even the program's own.
  DesktopIntegration long_path = *integration;
  // The path alone is one byte over the bound, before any quotes. The entry written next names
  // exactly this program, so only the bound can make the answer false.
  long_path.program = "/" + std::string(kMaxLoginCommandBytes, 'n');
  write_text(autostart(), "[Desktop Entry]\nExec=" + login_item_command(long_path.program) + "\n");
  EXPECT_EQ(read_login_item_status(long_path), (LoginItemStatus{true, false, false}));
  // Without the program's own path nothing is supported.
  DesktopIntegration unknown = *integration;
  unknown.program.clear();
  EXPECT_EQ(read_login_item_status(unknown), LoginItemStatus{});
}

TEST_F(DesktopFiles, SettingTheLoginItemWritesOrRemovesTheAutostartEntry) {
  const InvokeAnswer enabled{true, R"({"supported":true,"enabled":true,"needs_approval":false})"};
  const InvokeAnswer disabled{true, R"({"supported":true,"enabled":false,"needs_approval":false})"};
  invoke("main", "login_item_status");
  EXPECT_EQ(host.last(), disabled);

  invoke("main", "login_item_set", R"({"enabled":true})");
  EXPECT_EQ(host.last(), enabled);
  // Kept so that the switched-off entry below is the program's own text with one line added.
  const std::string entry = read_text(autostart());
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
  // The line breaks on both sides make this the whole line, so an argument or missing quotes would
  // fail.
  EXPECT_NE(entry.find("\nExec=\"/opt/nomvel/nomvel\"\n"), std::string::npos) << entry;
  // Nothing in the test made this folder, so the mode is the one the command gave it: 0700.
  EXPECT_EQ(fs::status(autostart().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Written whole: nothing beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart().parent_path()), fs::directory_iterator{}), 1);

  // An entry the user switched off is written again whole by a later true.
  write_text(autostart(), entry + "Hidden=true\n");
  invoke("main", "login_item_status");
  EXPECT_EQ(host.last(), disabled);
  invoke("main", "login_item_set", R"({"enabled":true})");
  EXPECT_EQ(host.last(), enabled);

  invoke("main", "login_item_set", R"({"enabled":false})");
  EXPECT_EQ(host.last(), disabled);
  EXPECT_FALSE(fs::exists(autostart()));
  // Switching off what is already off succeeds with the same answer.
  invoke("main", "login_item_set", R"({"enabled":false})");
  EXPECT_EQ(host.last(), disabled);

  // A refused caller changes nothing and reads all false.
  const InvokeAnswer nothing{true, R"({"supported":false,"enabled":false,"needs_approval":false})"};
  // The entry was removed just above, so a file found afterwards could only come from this refused
  // call.
  invoke("panel", "login_item_set", R"({"enabled":true})");
  EXPECT_EQ(host.last(), nothing);
  EXPECT_FALSE(fs::exists(autostart()));
  invoke("panel", "login_item_status");
  EXPECT_EQ(host.last(), nothing);
  // A program path the entry cannot hold writes nothing.
  integration->program = "relative/nomvel";
  invoke("main", "login_item_set", R"({"enabled":true})");
  EXPECT_EQ(host.last(), nothing);
  EXPECT_FALSE(fs::exists(autostart()));
}

}  // namespace desktop_integration_test
