#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <future>
#include <thread>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "admission_stand_ins.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "program_futures.hpp"

namespace work_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fs = std::filesystem;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// Twenty-six upper-case characters. Tests derive bad profiles from it by lower-casing it or by
// dropping the last character, and both forms are refused, so an edit here has to be carried over
// to those literals.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// Ends without a final line break, so that each case can append its own tail and a saved file can
// be compared byte for byte.
const std::string kCalendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR";

// Each row spoils one half of the pair and leaves the other good, so a false result points to one
// rule. The name limit is 120 bytes with the extension: 116 letters plus ".ics" pass, 117 plus
// ".ics" fail.
TEST(CalendarFile, NameAndTextMustBothPass) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // Blank space may follow the end marker, but a further "X" may not, and one bare line feed
  // between lines is enough to fail. Names are judged as UTF-8: C3 BC is a letter and passes, C2
  // 85 encodes a control character, and FF cannot occur in UTF-8. The literals are split after
  // \x85 and \xFF because the "a" that follows is a hex digit and would be read into the escape.
  // In the last row the padding alone is as long as the limit, so the two markers push the text
  // over it.
  const Case cases[] = {
      {"plan.ics", kCalendar, true},
      {"plan.ics", kCalendar + "\r\n\r\n  \n", true},
      {"Plan f\xC3\xBCr Mai.ics", kCalendar, true},
      {"a.ics", kCalendar, true},
      {".ics", kCalendar, false},  // four bytes, but it begins with "."
      {"plan.ICS", kCalendar, false},
      {".plan.ics", kCalendar, false},
      {"dir/plan.ics", kCalendar, false},
      {"c:plan.ics", kCalendar, false},
      {"dir\\plan.ics", kCalendar, false},
      {"pl\tan.ics", kCalendar, false},
      {"pl\xC2\x85" "an.ics", kCalendar, false},
      {"pl\xFF" "an.ics", kCalendar, false},
      {std::string(116, 'a') + ".ics", kCalendar, true},
      {std::string(117, 'a') + ".ics", kCalendar, false},
      {"plan.ics", "BEGIN:VCALENDAR\nVERSION:2.0\r\nEND:VCALENDAR", false},
      {"plan.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR", true},
      {"plan.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDA", false},
      {"plan.ics", kCalendar + "\r\nX", false},
      {"plan.ics", "BEGIN:VCALENDAR\r\n" + std::string(kMaxCalendarTextBytes, ' ') + "END:VCALENDAR", false},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes go into the trace, since the oversized row would otherwise flood a
    // failure message.
    SCOPED_TRACE(c.name + " | " + c.text.substr(0, 40));
    EXPECT_EQ(calendar_file_is_valid(c.name, c.text), c.valid);
  }
}

// A temporary home with real folders, files and links, and the program's own commands on an io_context the test
// polls.
class WorkFolderCommands : public ::testing::Test {
 protected:
  // Builds one tree with both kinds of place: Projects can be admitted, while .config and .local
  // hold protected roots. The three links test resolution: "current" leads to an allowed folder,
  // "settings" into a protected one, and "away" to a sibling of the home folder and so out of it.
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
    // the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "work-commands-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a link. Answers carry resolved paths,
    // so the expected paths must start from a resolved root or they would differ on such a system.
    root_ = fs::canonical(pattern);
    home_ = root_ / "home";
    fs::create_directories(home_ / "Projects" / "site");
    fs::create_directories(home_ / ".config" / "tool");
    fs::create_directories(home_ / ".local" / "share" / "nomvel" / "data");
    fs::create_directories(root_ / "outside");
    std::ofstream(home_ / "notes.txt") << "n";
    fs::create_directory_symlink(home_ / "Projects", home_ / "current");
    fs::create_directory_symlink(home_ / ".config", home_ / "settings");
    fs::create_directory_symlink(root_ / "outside", home_ / "away");
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    // The lambda holds its own copy of the home path as a string and does not refer back to the
    // fixture. The folders it names are the protected roots that the refused rows run into:
    // .config/tool lies below one, and .local is refused although it only contains some.
    host.state().manage(std::make_shared<WorkFolderScreening>([home = home_.string()] {
      app::work_files::KnownFolders known;
      known.profile = home;
      known.local_app_data = {home + "/.local/share", home + "/.local/state"};
      known.local_app_data_low = home + "/.cache";
      known.roaming_app_data = home + "/.config";
      known.program_data = home + "/.local/share/nomvel";
      return known;
    }));
    host.state().manage(coordinator);
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links inside the home
  // folder do not affect how the tree is removed.
  void TearDown() override { fs::remove_all(root_); }

  // Sends one command and runs the io_context on this thread until the first answer arrives, for
  // at most 2,000 rounds of up to 5 ms, about ten seconds. The host is cleared first, so the
  // answer returned belongs to this call and a test can call invoke many times.
  InvokeAnswer invoke(std::string_view command, const std::string& body, std::string_view label = "main") {
    host.clear();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    // Dialogs and writes run on the blocking pool: the runtime waits for them to post back.
    for (int i = 0; i < 2'000 && host.answers().empty(); ++i) {
      // An io_context that ran out of work stays stopped, and later runs would return at once
      // without handling what another thread posts. restart lifts that before each round.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    // Ends the capture and drops the text, which keeps the commands' log lines out of the test
    // output. GoogleTest allows one stderr capture at a time, so it has to be closed before the
    // next invoke.
    static_cast<void>(::testing::internal::GetCapturedStderr());
    // Fails both for a command that did not answer in time and for one that answered twice. An
    // ASSERT cannot be used in a function that returns a value, so the next line guards against
    // reading the front of an empty list.
    EXPECT_EQ(host.answers().size(), 1U) << command;
    return host.answers().empty() ? InvokeAnswer{} : host.answers().front();
  }
  // The path is written as an escaped JSON literal, but the profile is pasted between quotes as it
  // is, so pass only profiles without quotes or backslashes.
  InvokeAnswer admit(const fs::path& path, std::string_view profile = kProfile, std::string_view label = "main") {
    const std::string body = R"({"expectedProfile":")" + std::string(profile) + R"(","path":)" +
                             platform::host::json_string_literal(path.string()) + "}";
    return invoke("work_admit_folder", body, label);
  }

  fs::path root_, home_;
  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  // Declared after io because its initialiser uses io. Members are destroyed in reverse order, so
  // the host also goes before the context that its commands run on.
  platform::host::RecordingInvokeHost host{program_futures::spawn_program_futures(io)};
};

// Expects the resolved path and takes the name from it. For the link "current" the caller passes
// home/Projects, so the expected name is "Projects" and not the name of the link.
InvokeAnswer admitted(const fs::path& path) {
  return InvokeAnswer{true, R"({"kind":"admitted","path":)" + platform::host::json_string_literal(path.string()) +
                                R"(,"name":)" + platform::host::json_string_literal(path.filename().string()) + "}"};
}
// A refusal is an ordinary value: the answer's first field stays true and the kind tells the
// outcome. The flag separates an existing path that is no folder from the other refusals, which
// share one form and give no reason.
const InvokeAnswer kRefused{true, R"({"kind":"refused","not_a_folder":false})"};
const InvokeAnswer kNotAFolder{true, R"({"kind":"refused","not_a_folder":true})"};

TEST_F(WorkFolderCommands, AFolderIsAdmittedByWhereItLeadsInsideHomeAndOutsideTheProtectedRoots) {
  // Created so that the .git row tests the rule about that folder. A missing folder gives the same
  // refusal, and the row would pass for the wrong reason.
  fs::create_directories(home_ / "Projects" / ".git");
  struct Case {
    fs::path path;
    InvokeAnswer answer;
  };
  // The decision follows where a path leads. "current" is admitted under the name of its target,
  // "settings/tool" is refused because it ends in .config/tool, and "away" because it ends outside
  // home. The home folder itself and a relative path are refused too. A missing folder gets the
  // plain refusal, while notes.txt exists and so gets the "not a folder" form.
  const Case cases[] = {
      {home_ / "Projects", admitted(home_ / "Projects")},
      {home_ / "current", admitted(home_ / "Projects")},
      {home_ / "Projects" / "site", admitted(home_ / "Projects" / "site")},
      // One folder has one spelling: a step up is refused even where it would stay inside.
      {home_ / "Projects" / ".." / "Projects" / "site", kRefused},
      {home_ / "Projects" / ".git", kRefused},
      {home_ / "notes.txt", kNotAFolder},
      {home_ / "missing", kRefused},
      {home_ / ".config" / "tool", kRefused},
      {home_ / "settings" / "tool", kRefused},
      {home_ / ".local", kRefused},
      {home_ / ".local" / "share" / "nomvel" / "data", kRefused},
      {home_ / "away", kRefused},
      {home_, kRefused},
      {"Projects", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(admit(c.path), c.answer);
  }
}

// The same good folder is used throughout, so each refusal can only come from the caller, the
// profile or the shutdown flag. The second bad profile is one character short, 25 instead of 26.
TEST_F(WorkFolderCommands, ARefusedCallerABadProfileOrShutdownRefusesBeforeAnyFileIsRead) {
  const fs::path folder = home_ / "Projects";
  EXPECT_EQ(admit(folder, kProfile, "panel"), kRefused);
  EXPECT_EQ(admit(folder, "01hzx3k5q8m4n7p2r9s6t1v0wy"), kRefused);
  EXPECT_EQ(admit(folder, "01HZX3K5Q8M4N7P2R9S6T1V0W"), kRefused);
  // The control: with a good caller and profile this folder is admitted, which gives meaning to
  // the refusals before it and to the one after shutdown begins.
  EXPECT_EQ(admit(folder), admitted(folder));
  coordinator->shutdown_begun = true;
  EXPECT_EQ(admit(folder), kRefused);
}

// The host's save dialog as the person would answer it; it may run on any thread.
class ScriptedSaveDialog final : public SaveFileDialog {
 public:
  std::optional<std::string> choose_save_file(const SaveDialogRequest& request) override {
    const std::scoped_lock lock(mutex);
    requests.push_back(request);
    return answer;
  }
  // Guards the call made by the dialog job. The test body reads and sets the two fields below
  // without it, which relies on doing so only between commands, once invoke has seen the answer.
  std::mutex mutex;
  std::vector<SaveDialogRequest> requests;
  std::optional<std::string> answer;
};

// Reads the whole file as bytes, so CRLF pairs survive for comparison. A file that cannot be
// opened gives an empty string, the same as an empty file, so a caller that expects text fails on
// either.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The name and text are good in every row of the table and only the location from the dialog
// changes. The second half turns this round: a good location and a bad name, text or caller.
TEST_F(WorkFolderCommands, ACalendarIsSavedWhereTheDialogChoseOnlyAfterItsChecks) {
  const auto dialog = std::make_shared<ScriptedSaveDialog>();
  host.state().manage(std::shared_ptr<SaveFileDialog>(dialog));
  const auto save = [&](std::string_view name, const std::string& text, std::string_view label = "main") {
    return invoke("work_save_calendar",
                  R"({"name":)" + platform::host::json_string_literal(name) +
                      R"(,"text":)" + platform::host::json_string_literal(text) + "}",
                  label);
  };
  const InvokeAnswer yes{true, "true"};
  const InvokeAnswer no{true, "false"};
  struct Case {
    std::optional<std::string> chosen;
    InvokeAnswer answer;
    // An empty path means the row expects no file, and the content check is then skipped.
    fs::path written;
  };
  // A chooser may answer with a plain path or a file URI. In a URI the host may be empty or
  // "localhost", and escapes are decoded, so "my%20plan.ics" is written as "my plan.ics". Another
  // host, a query, another scheme, a relative path, a missing parent folder and a cancel each
  // answer false.
  const Case cases[] = {
      {(home_ / "plan.ics").string(), yes, home_ / "plan.ics"},
      {"file://" + (home_ / "my%20plan.ics").string(), yes, home_ / "my plan.ics"},
      {"file://localhost" + (home_ / "local.ics").string(), yes, home_ / "local.ics"},
      {"file://server" + (home_ / "shared.ics").string(), no, {}},
      {"file://" + (home_ / "q.ics").string() + "?x", no, {}},
      {"plan.ics", no, {}},
      {"https://example.org/plan.ics", no, {}},
      {(home_ / "missing" / "plan.ics").string(), no, {}},
      {std::nullopt, no, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("cancelled"));
    dialog->answer = c.chosen;
    EXPECT_EQ(save("plan.ics", kCalendar + "\r\n"), c.answer);
    // The text was sent with a trailing CRLF and has to be found with it, so the command may not
    // trim or normalise what it saves.
    if (!c.written.empty()) EXPECT_EQ(file_text(c.written), kCalendar + "\r\n");
  }
  // One request for each row, also for those answered false: there the dialog was shown and its
  // choice was turned down afterwards.
  EXPECT_EQ(dialog->requests.size(), std::size(cases));
  EXPECT_EQ(dialog->requests.front(), (SaveDialogRequest{"plan.ics", "Calendar", "ics"}));
  // A refused caller or a pair that fails its checks never opens the dialog.
  dialog->requests.clear();
  // A location that was accepted in the first row, so the false answers below cannot be blamed on
  // the dialog's choice.
  dialog->answer = (home_ / "plan.ics").string();
  EXPECT_EQ(save("plan.ICS", kCalendar), no);
  EXPECT_EQ(save("plan.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR"), no);
  EXPECT_EQ(save("plan.ics", kCalendar, "panel"), no);
  EXPECT_TRUE(dialog->requests.empty());
}

// The platform's folder picker as the person would answer it.
class ScriptedFolderPicker final : public ipc::FolderPicker {
 public:
  // Records the request before answering, so a test can check the title and start folder even when
  // the scripted answer is a cancel.
  std::optional<std::string> pick(const ipc::FolderPickRequest& request) override {
    const std::scoped_lock lock(mutex);
    requests.push_back(request);
    return answer;
  }
  std::mutex mutex;
  std::vector<ipc::FolderPickRequest> requests;
  std::optional<std::string> answer;
};

// Keeps two outcomes apart. A folder that was chosen but may not be used gives the same refusal as
// work_admit_folder, while a cancel or a choice that is no local path gives null.
TEST_F(WorkFolderCommands, APickedFolderGoesThroughTheSameAdmissionAndNoChoiceIsNull) {
  const auto picker = std::make_shared<ScriptedFolderPicker>();
  host.state().manage(std::shared_ptr<ipc::FolderPicker>(picker));
  const std::string pick_body = R"({"expectedProfile":")" + std::string(kProfile) + "\"}";
  const InvokeAnswer null{true, "null"};
  struct Case {
    std::optional<std::string> chosen;
    InvokeAnswer answer;
  };
  const Case cases[] = {
      {(home_ / "Projects").string(), admitted(home_ / "Projects")},
      {"file://" + (home_ / "current").string(), admitted(home_ / "Projects")},
      {(home_ / "notes.txt").string(), kNotAFolder},
      {(home_ / ".config").string(), kRefused},
      {"https://example.org/", null},
      {std::nullopt, null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("cancelled"));
    picker->answer = c.chosen;
    EXPECT_EQ(invoke("work_pick_folder", pick_body), c.answer);
  }
  // Fatal on purpose, because reading the last element of an empty vector is undefined.
  ASSERT_FALSE(picker->requests.empty());
  // work_pick_folder sends a fixed title and no start folder. The start is what the
  // work_choose_folder cases below vary.
  EXPECT_EQ(picker->requests.back(), (ipc::FolderPickRequest{"Add a folder to Work", std::nullopt}));

  // The chooser opens at its start folder, or the nearest one above it that exists.
  picker->answer = (home_ / "Projects").string();
  struct Start {
    // A fragment placed right after the profile's closing quote, which is why each non-empty one
    // begins with a comma. The empty one leaves the member out altogether.
    std::string body;
    std::optional<fs::path> start;
  };
  // The start climbs until it meets a folder that exists: Projects/gone/deeper has two missing
  // steps and becomes Projects, and notes.txt is a file and becomes home. Home serves as a start
  // here although it cannot itself be admitted. A relative path, null and an absent member all
  // mean that no start is passed.
  const Start starts[] = {
      {R"(,"start":)" + platform::host::json_string_literal((home_ / "Projects" / "site").string()),
       home_ / "Projects" / "site"},
      {R"(,"start":)" + platform::host::json_string_literal((home_ / "Projects" / "gone" / "deeper").string()),
       home_ / "Projects"},
      {R"(,"start":)" + platform::host::json_string_literal((home_ / "notes.txt").string()), home_},
      {R"(,"start":"relative/place")", std::nullopt},
      {R"(,"start":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.body);
    const std::string body = R"({"expectedProfile":")" + std::string(kProfile) + "\"" + s.body + "}";
    // The picker keeps answering Projects, so the result stays the same and only the start in the
    // recorded request differs between rows.
    EXPECT_EQ(invoke("work_choose_folder", body), admitted(home_ / "Projects"));
    EXPECT_EQ(picker->requests.back().start, s.start);
  }

  // Refused before the picker opens.
  picker->requests.clear();
  // Before a choice is made the refusal is null, as for a cancel, and not the "refused" object
  // that work_admit_folder gives the same caller.
  EXPECT_EQ(invoke("work_pick_folder", pick_body, "panel"), null);
  EXPECT_EQ(invoke("work_pick_folder", R"({"expectedProfile":"nope"})"), null);
  coordinator->shutdown_begun = true;
  EXPECT_EQ(invoke("work_choose_folder", pick_body), null);
  EXPECT_TRUE(picker->requests.empty());
}

// One chooser stands behind both services through two adapters. Its requests therefore land in a
// single list, which lets the end of the test check their order across the two commands.
TEST_F(WorkFolderCommands, TheHostsChooserServesAsTheSaveDialogAndTheFolderPicker) {
  using platform::host::FileDialogRequest;
  const auto chooser = std::make_shared<platform::host::ScriptedFileChooser>();
  host.state().manage(chooser_save_dialog(chooser));
  host.state().manage(chooser_folder_picker(chooser));
  const std::string save_body =
      R"({"name":"plan.ics","text":)" + platform::host::json_string_literal(kCalendar) + "}";
  const std::string choose_body = R"({"expectedProfile":")" + std::string(kProfile) + R"(","start":)" +
                                  platform::host::json_string_literal((home_ / "Projects").string()) + "}";
  // Each queued entry answers one dialog. It has to be queued before the command that uses it, and
  // a command that finds the queue empty sees a chooser that could not be shown.
  chooser->queue((home_ / "plan.ics").string());
  EXPECT_EQ(invoke("work_save_calendar", save_body), (InvokeAnswer{true, "true"}));
  EXPECT_EQ(file_text(home_ / "plan.ics"), kCalendar);
  chooser->queue("file://" + (home_ / "current").string());
  EXPECT_EQ(invoke("work_choose_folder", choose_body), admitted(home_ / "Projects"));
  // A chooser that could not be shown, or a cancel: nothing saved, nothing chosen.
  EXPECT_EQ(invoke("work_save_calendar", save_body), (InvokeAnswer{true, "false"}));
  // An entry that holds no path is a cancel, which is different from queueing nothing.
  chooser->queue(std::optional<std::string>{});
  EXPECT_EQ(invoke("work_choose_folder", choose_body), (InvokeAnswer{true, "null"}));

  // The expected requests, built field by field. What is not set here has to keep its default in
  // the real request as well, such as the title of the save dialog or the filters of the folder
  // dialog.
  FileDialogRequest save;
  save.kind = FileDialogRequest::Kind::Save;
  save.filters = {{"Calendar", {"ics"}}};
  save.default_name = "plan.ics";
  FileDialogRequest folder;
  folder.kind = FileDialogRequest::Kind::Folder;
  folder.title = "Add a folder to Work";
  folder.folder = (home_ / "Projects").string();
  // Four requests for four commands: the two that ended without a choice asked the chooser once
  // each and did not try again.
  EXPECT_EQ(chooser->requests(), (std::vector<FileDialogRequest>{save, folder, save, folder}));
}

// The file manager: records what it was asked to show.
class RecordingReveal final : public FileManagerReveal {
 public:
  // Reports success for any path, so a false answer in the test must come from the command's own
  // checks and not from the file manager.
  bool show_selected(const fs::path& path) override {
    const std::scoped_lock lock(mutex);
    shown.push_back(path);
    return true;
  }
  std::mutex mutex;
  std::vector<fs::path> shown;
};

// Each row checks the answer together with the exact path passed on, so a command that answers
// true but shows an unresolved or different path fails.
TEST_F(WorkFolderCommands, ARevealShowsAPathOfAGrantedFolderSelectedAndNothingElse) {
  const auto reveal = std::make_shared<RecordingReveal>();
  host.state().manage(std::shared_ptr<FileManagerReveal>(reveal));
  std::ofstream(home_ / "Projects" / "site" / "index.html") << "x";
  // A real file, so that it is refused for being under .config and not because it is missing.
  std::ofstream(home_ / ".config" / "tool" / "secret.conf") << "x";
  const InvokeAnswer yes{true, "true"};
  const InvokeAnswer no{true, "false"};
  const auto reveal_of = [&](const fs::path& path, std::string_view label = "main") {
    return invoke("work_reveal_path", R"({"expectedProfile":")" + std::string(kProfile) + R"(","path":)" +
                                          platform::host::json_string_literal(path.string()) + "}",
                  label);
  };
  struct Case {
    fs::path path;
    InvokeAnswer answer;
    fs::path shown;
  };
  // The second row comes in through the link "current", but the file manager is given the resolved
  // path below Projects. The "settings" row is the reverse: its link leads into .config and is
  // refused.
  const Case cases[] = {
      {home_ / "Projects" / "site" / "index.html", yes, home_ / "Projects" / "site" / "index.html"},
      {home_ / "current" / "site" / "index.html", yes, home_ / "Projects" / "site" / "index.html"},
      {home_ / "Projects" / "site", yes, home_ / "Projects" / "site"},
      {home_ / ".config" / "tool" / "secret.conf", no, {}},
      {home_ / "settings" / "tool" / "secret.conf", no, {}},
      {home_ / "notes.txt", no, {}},  // its folder is the home folder itself
      {home_ / "Projects" / "missing.txt", no, {}},
      {"/", no, {}},
      {"index.html", no, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    reveal->shown.clear();
    EXPECT_EQ(reveal_of(c.path), c.answer);
    // Expects exactly one shown path for an accepted row and none for a refused one, so showing a
    // path twice fails too.
    EXPECT_EQ(reveal->shown, c.shown.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{c.shown});
  }
  reveal->shown.clear();
  EXPECT_EQ(reveal_of(home_ / "Projects", "panel"), no);
  coordinator->shutdown_begun = true;
  EXPECT_EQ(reveal_of(home_ / "Projects"), no);
  EXPECT_TRUE(reveal->shown.empty());
}

TEST(FileUris, EveryByteButThePlainOnesIsEncoded) {
  // Slashes, dots, "~", "_" and "-" stay as they are. A space becomes %20, a comma %2c and a
  // percent sign %25, with lower-case hex digits. The comma matters because dbus-send splits array
  // items at commas, so a raw one would cut a path in two.
  EXPECT_EQ(file_uri_of_path("/home/p/a b,c%d.txt"), "file:///home/p/a%20b%2cc%25d.txt");
  // Encoding works on bytes: the accented letter is the two bytes C3 A9 in UTF-8 and becomes two
  // escapes.
  EXPECT_EQ(file_uri_of_path("/home/p/caf\xC3\xA9~_-.md"), "file:///home/p/caf%c3%a9~_-.md");
}

// The desktop's reveal with stand-in programs on PATH: a bus call that succeeds or fails, and the opener.
class DesktopReveal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "work-reveal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    const char* path = std::getenv("PATH");
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(root_);
  }
  // A program that writes its arguments, one a line, to <name>.args and exits with `code`. The file appears whole
  // (written beside it, then renamed), so a reader that waits for it never reads it half written.
  void program(std::string_view name, int code) {
    const fs::path file = root_ / "bin" / name;
    // The record goes beside the bin folder and not into it: the arguments of "xdg-open" end up in
    // root_/xdg-open.args.
    const std::string args = (root_ / name).string() + ".args";
    // "$@" in quotes keeps each argument whole, and printf repeats its format for each one, so an
    // empty argument still gives an empty line. The temporary stream is closed at the end of this
    // statement, so the script is complete before anything runs it. The exit code comes last and
    // does not depend on the recording.
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << ".part' && /bin/mv '" << args << ".part' '"
                        << args << "'\nexit " << code << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  // Waits up to 500 times 10 ms, five seconds, for the record to appear. If it does not, file_text
  // gives an empty string and the caller's comparison fails instead of hanging.
  std::string arguments_of(std::string_view name) {
    const fs::path file = root_ / (std::string(name) + ".args");
    // The opener runs on a thread of its own; its stand-in writes once it ran.
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return file_text(file);
  }
  fs::path root_;
  std::string saved_path_;
};

// Runs both routes with the same path. While the bus call exits with 0 the opener must not run.
// Once it exits with 1 the opener takes over, and the result is still true.
TEST_F(DesktopReveal, TheFileManagerShowsThePathOrTheOpenerShowsItsFolder) {
  program("dbus-send", 0);
  program("xdg-open", 0);
  EXPECT_TRUE(desktop_file_manager_reveal()->show_selected("/home/p/a,b.txt"));
  // One argument a line. The path arrives as a file URI with its comma encoded, so it stays a
  // single array item. The last line is a string argument with no content.
  EXPECT_EQ(arguments_of("dbus-send"),
            "--session\n--print-reply\n--dest=org.freedesktop.FileManager1\n--type=method_call\n"
            "/org/freedesktop/FileManager1\norg.freedesktop.FileManager1.ShowItems\n"
            "array:string:file:///home/p/a%2cb.txt\nstring:\n");
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));

  fs::remove(root_ / "dbus-send.args");
  program("dbus-send", 1);
  EXPECT_TRUE(desktop_file_manager_reveal()->show_selected("/home/p/a,b.txt"));
  // The opener is given the folder that contains the file, as a plain path and not as a URI.
  EXPECT_EQ(arguments_of("xdg-open"), "/home/p\n");
}

TEST_F(DesktopReveal, WithNeitherProgramNothingIsShown) {
  EXPECT_FALSE(desktop_file_manager_reveal()->show_selected("/home/p/a.txt"));
}

// Work's website-data service: records the profiles it cleared and answers as told.
class RecordingWebsiteData final : public WorkWebsiteData {
 public:
  bool clear_work_website_data(core::ids::ProfileId profile) override {
    const std::scoped_lock lock(mutex);
    cleared.push_back(profile);
    return empty_afterwards;
  }
  std::mutex mutex;
  std::vector<core::ids::ProfileId> cleared;
  // Becomes the command's answer. Setting it to false plays a service that ran but still has data
  // left.
  bool empty_afterwards = true;
};

// The command answers false in two different situations: no service is installed, or the service
// reports that data remains. The record of cleared profiles tells them apart.
TEST_F(WorkFolderCommands, WorksWebsiteDataIsClearedForTheNamedProfileOnly) {
  const std::string body = R"({"expectedProfile":")" + std::string(kProfile) + "\"}";
  const InvokeAnswer yes{true, "true"};
  const InvokeAnswer no{true, "false"};
  // No service installed: nothing to clear with.
  EXPECT_EQ(invoke("work_clear_website_data", body), no);
  const auto service = std::make_shared<RecordingWebsiteData>();
  host.state().manage(std::shared_ptr<WorkWebsiteData>(service));
  EXPECT_EQ(invoke("work_clear_website_data", body), yes);
  service->empty_afterwards = false;
  EXPECT_EQ(invoke("work_clear_website_data", body), no);
  // Both calls made after the service was installed reached it, including the one answered false.
  EXPECT_EQ(service->cleared.size(), 2U);
  // The service gets a parsed id. Turning it back into text shows that it is the profile named in
  // the body.
  EXPECT_EQ(service->cleared.front().to_string(), kProfile);
  service->cleared.clear();
  EXPECT_EQ(invoke("work_clear_website_data", body, "panel"), no);
  EXPECT_EQ(invoke("work_clear_website_data", R"({"expectedProfile":"01hzx3k5q8m4n7p2r9s6t1v0wy"})"), no);
  coordinator->shutdown_begun = true;
  EXPECT_EQ(invoke("work_clear_website_data", body), no);
  EXPECT_TRUE(service->cleared.empty());
}

// ---- Skills -------------------------------------------------------------------------------------------------------

namespace personal = ipc::work::personal;

// The skills folder: records each operation it was asked for and lists one skill.
class RecordingSkills final : public WorkSkillsFolder {
 public:
  std::optional<personal::WorkSkillFaultV1> save_skill(core::ids::ProfileId, const std::optional<std::string>& previous,
                                                       std::string_view) override {
    // "-" stands for no previous name, so a new skill is recorded as "save -" and a change to an
    // existing one as "save old".
    return note("save " + previous.value_or("-"));
  }
  std::optional<personal::WorkSkillFaultV1> delete_skill(core::ids::ProfileId, std::string_view name) override {
    return note("delete " + std::string(name));
  }
  std::optional<personal::WorkSkillFaultV1> set_skill_enabled(core::ids::ProfileId, std::string_view name,
                                                              bool enabled) override {
    return note("enable " + std::string(name) + (enabled ? " on" : " off"));
  }
  std::expected<std::string, personal::WorkSkillFaultV1> read_skill_text(core::ids::ProfileId,
                                                                         std::string_view name) override {
    note("read " + std::string(name));
    // Any name but "research" is unknown to this service. That gives the test a fault from the
    // service itself, as opposed to a name turned down before the service is asked.
    if (name != "research") return std::unexpected(personal::WorkSkillFaultV1::NotFound);
    return std::string("---\nname: research\n---\n");
  }
  std::expected<std::vector<personal::WorkSkillRowV1>, ipc::work::WorkFailureV1> scan_skill_folder(
      core::ids::ProfileId) override {
    note("scan");
    // One fixed row, which appears in JSON as the "listed" fragment of the test below. A change to
    // one must be made in the other.
    return std::vector<personal::WorkSkillRowV1>{{"research", "Looks things up", true, false, true, {}, std::nullopt}};
  }
  std::vector<std::string> asked;

 private:
  // Appends the operation under the lock and always returns "no fault", so that a changing
  // operation can record itself and succeed in one return statement.
  std::optional<personal::WorkSkillFaultV1> note(std::string what) {
    const std::scoped_lock lock(mutex_);
    asked.push_back(std::move(what));
    return std::nullopt;
  }
  std::mutex mutex_;
};

TEST(SkillNames, OnlyOneVisibleComponentOfBoundedLengthSelectsAFolder) {
  struct Case {
    std::string name;
    bool passes;
  };
  // The length limit lies between 64 and 65 letters. The name with a zero byte is built with an
  // explicit length of 3, because from a plain literal it would end at the zero, become "a" and
  // pass.
  const Case cases[] = {
      {"research", true},    {"deep-dive-2", true},   {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"", false},           {".", false},            {"..", false},                {"../x", false},
      {"/etc", false},       {"a/b", false},          {"a\\b", false},              {std::string("a\0b", 3), false},
      {".hidden", false},    {"tab\there", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_skill_folder_name(c.name), c.passes);
  }
}

// The recorded operations are the real check. A refused name must leave the record empty, so not
// even the listing is read, while an accepted command performs its operation and then scans.
TEST_F(WorkFolderCommands, SkillCommandsRefuseANameOutsideTheSkillsFolderBeforeAnyFileOperation) {
  const auto skills = std::make_shared<RecordingSkills>();
  host.state().manage(std::shared_ptr<WorkSkillsFolder>(skills));
  const std::string profile = R"({"expectedProfile":")" + std::string(kProfile) + "\"";
  // A piece of JSON without outer braces, so it can be searched for in longer answers and also be
  // joined into a complete one.
  const std::string listed = R"("skills":[{"name":"research","description":"Looks things up","builtin":true,)"
                             R"("customized":false,"enabled":true,"tools":[],"role":null}])";
  struct Case {
    std::string_view command;
    std::string arguments;
    std::vector<std::string> asked;
    bool refused;
  };
  // The name rule covers each way of naming a skill: the text request, a delete, a switch and the
  // previous name of a save. A save with a null previous name has no name to check and goes
  // through.
  const Case cases[] = {
      {"work_skills", "", {"scan"}, false},
      {"work_skill_text", R"(,"name":"research")", {"read research", "scan"}, false},
      {"work_skill_text", R"(,"name":"../x")", {}, true},
      {"work_change_skill", R"(,"change":{"kind":"delete","name":"old"})", {"delete old", "scan"}, false},
      {"work_change_skill", R"(,"change":{"kind":"delete","name":"../../x"})", {}, true},
      {"work_change_skill", R"(,"change":{"kind":"delete","name":"/home/person"})", {}, true},
      {"work_change_skill", R"(,"change":{"kind":"set_enabled","name":"..","enabled":false})", {}, true},
      {"work_change_skill", R"(,"change":{"kind":"set_enabled","name":"old","enabled":false})",
       {"enable old off", "scan"}, false},
      {"work_change_skill", R"(,"change":{"kind":"save","previous":"a/b","text":"t"})", {}, true},
      {"work_change_skill", R"(,"change":{"kind":"save","previous":null,"text":"t"})", {"save -", "scan"}, false},
      {"work_change_skill", R"(,"change":{"kind":"save","previous":"old","text":"t"})", {"save old", "scan"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + c.arguments);
    skills->asked.clear();
    const InvokeAnswer answer = invoke(c.command, profile + c.arguments + "}");
    EXPECT_EQ(skills->asked, c.asked);
    EXPECT_TRUE(answer.ok);
    if (c.refused) {
      // A refused name echoes the profile, since that part of the request was good, and reports
      // "invalid" with an empty list.
      EXPECT_EQ(answer.json, R"({"version":1,"profile":")" + std::string(kProfile) +
                                 R"(","skills":[],"text":null,"fault":null,"error":"invalid"})");
    } else {
      // Looks only for the listing, because the text and fault around it differ between the
      // commands.
      EXPECT_NE(answer.json.find(listed), std::string::npos) << answer.json;
    }
  }
  // "missing" passes the name rule and is turned down by the service instead. The answer then
  // carries the fault together with the usual listing, and error stays null.
  EXPECT_EQ(invoke("work_skill_text", profile + R"(,"name":"missing"})").json,
            R"({"version":1,"profile":")" + std::string(kProfile) + R"(",)" + listed +
                R"(,"text":null,"fault":"not_found","error":null})");

  // A refused caller, a bad profile or shutdown: no listing and no file operation.
  skills->asked.clear();
  // Here the profile is left empty, unlike for a refused name. A refused caller and shutdown
  // report "unavailable", and a malformed profile reports "invalid".
  EXPECT_EQ(invoke("work_skills", profile + "}", "panel").json,
            R"({"version":1,"profile":"","skills":[],"text":null,"fault":null,"error":"unavailable"})");
  EXPECT_EQ(invoke("work_skills", R"({"expectedProfile":"nope"})").json,
            R"({"version":1,"profile":"","skills":[],"text":null,"fault":null,"error":"invalid"})");
  coordinator->shutdown_begun = true;
  EXPECT_EQ(invoke("work_skills", profile + "}").json,
            R"({"version":1,"profile":"","skills":[],"text":null,"fault":null,"error":"unavailable"})");
  EXPECT_TRUE(skills->asked.empty());
}

// ---- Model readiness ----------------------------------------------------------------------------------------------

// The Work models: resolves the routes it was given, and counts its resolutions.
class ScriptedModelRoutes final : public WorkModelRoutes {
 public:
  WorkRoleRoutes resolve_role_routes(core::ids::ProfileId) override {
    const std::scoped_lock lock(mutex);
    ++resolutions;
    return routes;
  }
  std::mutex mutex;
  WorkRoleRoutes routes;
  // Lets the test prove that refused calls did not resolve anything, which the answer alone could
  // not show.
  int resolutions = 0;
};

// Readiness depends on the lead alone: the first case lacks the page role and is still ready,
// while the third lacks the lead and is not. The missing roles are listed in either case.
TEST_F(WorkFolderCommands, ModelReadinessListsTheRolesWithoutARouteAndOnlyALeadBlocks) {
  using core::work::model::WorkModelsFaultV1;
  using core::work::model::WorkSearchReadyV1;
  const auto models = std::make_shared<ScriptedModelRoutes>();
  host.state().manage(std::shared_ptr<WorkModelRoutes>(models));
  const std::string body = R"({"expectedProfile":")" + std::string(kProfile) + "\"}";
  const std::string head = R"({"version":1,"profile":")" + std::string(kProfile) + R"(",)";
  struct Case {
    WorkRoleRoutes routes;
    std::string answer;
  };
  // The three flags stand for lead, page and light in that order. {false, true, false} therefore
  // gives missing_roles ["lead","light"] and ready false. A fault is passed on next to the flags.
  const Case cases[] = {
      {{true, false, true, WorkSearchReadyV1::Native, std::nullopt},
       head + R"("ready":true,"missing_roles":["page"],"search":"native","fault":null})"},
      {{true, true, true, WorkSearchReadyV1::Browser, std::nullopt},
       head + R"("ready":true,"missing_roles":[],"search":"browser","fault":null})"},
      {{false, true, false, WorkSearchReadyV1::OpenAi, WorkModelsFaultV1::KeyRefused},
       head + R"("ready":false,"missing_roles":["lead","light"],"search":"open_ai","fault":"key_refused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    models->routes = c.routes;
    EXPECT_EQ(invoke("work_models_ready", body), (InvokeAnswer{true, c.answer}));
  }
  const std::string refused =
      R"({"version":1,"profile":"","ready":false,"missing_roles":[],"search":"unavailable","fault":null})";
  EXPECT_EQ(invoke("work_models_ready", body, "panel"), (InvokeAnswer{true, refused}));
  EXPECT_EQ(invoke("work_models_ready", R"({"expectedProfile":"01HZX3K5Q8M4N7P2R9S6T1V0W"})"),
            (InvokeAnswer{true, refused}));
  // One resolution for each of the three cases. The two refused calls above added none.
  EXPECT_EQ(models->resolutions, 3);
}

// ---- A provider's further models ----------------------------------------------------------------------------------

// The Work models' listing: answers as told and records who asked.
class ScriptedModelListings final : public WorkModelListings {
 public:
  core::work::model::WorkMoreModelsV1 more_models(core::ids::ProfileId profile,
                                                  core::work::model::WorkModelProvider provider) override {
    const std::scoped_lock lock(mutex);
    asked.emplace_back(profile.to_string(), provider);
    // Works on a copy and overwrites its provider with the one asked for, so the scripted listing
    // stays as the test set it, whatever provider it names.
    auto out = listed;
    out.provider = provider;
    return out;
  }
  std::mutex mutex;
  core::work::model::WorkMoreModelsV1 listed;
  std::vector<std::pair<std::string, core::work::model::WorkModelProvider>> asked;
};

TEST(ModelListings, TwoWireFormsAskForTheWholeListingAndAStrayStatusIsABadRequest) {
  using core::work::model::WorkModelWire;
  EXPECT_EQ(model_listing_query(WorkModelWire::AnthropicMessages), "limit=1000");
  EXPECT_EQ(model_listing_query(WorkModelWire::Gemini), "pageSize=1000");
  EXPECT_EQ(model_listing_query(WorkModelWire::OpenAiResponses), "");
  EXPECT_EQ(model_listing_query(WorkModelWire::ChatCompletions), "");
  // Status codes from 100 to 999 are kept and anything outside becomes 400: 99 and 1000 change,
  // 100 and 999 do not. The first pair is spelled out so that the type of the list can be deduced
  // for the bare braces after it.
  for (const auto& [status, judged] : {std::pair{99L, 400L}, {100L, 100L}, {429L, 429L}, {999L, 999L}, {1000L, 400L},
                                       {-1L, 400L}, {0L, 400L}}) {
    EXPECT_EQ(model_listing_status(status), judged) << status;
  }
}

// Follows each listing twice, in the answer to the caller and in the diagnostic line, so that both
// tell the same outcome.
TEST_F(WorkFolderCommands, MoreModelsAnswersTheProvidersListingAndRecordsItsOutcome) {
  using core::work::model::WorkModelProvider;
  using core::work::model::WorkModelsFaultV1;
  const auto listings = std::make_shared<ScriptedModelListings>();
  host.state().manage(std::shared_ptr<WorkModelListings>(listings));
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it must be taken out again before this test
  // returns.
  base::install_work_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto more = [&](std::string_view profile, std::string_view label = "main") {
    return invoke("work_more_models",
                  R"({"expectedProfile":")" + std::string(profile) + R"(","provider":"open_router"})", label);
  };
  core::work::model::WorkModelEntry entry;
  entry.id = "openrouter/m1";
  entry.model = {WorkModelProvider::OpenRouter, core::work::model::WorkModelWire::ChatCompletions, "m1"};
  entry.display_name = "M1";
  // The same entry twice: the answer and the count in the diagnostic line must both keep two, so
  // entries may not be merged on the way.
  listings->listed.entries = {entry, entry};
  EXPECT_EQ(more(kProfile), (InvokeAnswer{true, json::write(core::work::model::WorkMoreModelsV1{
                                                    WorkModelProvider::OpenRouter, {entry, entry}, std::nullopt})}));
  listings->listed = {WorkModelProvider::OpenAi, {}, WorkModelsFaultV1::RateLimited};
  EXPECT_EQ(more(kProfile),
            (InvokeAnswer{true, R"({"provider":"open_router","entries":[],"fault":"rate_limited"})"}));
  // A listing that succeeded is recorded with its number of entries, one that failed with its
  // fault in place of the number.
  EXPECT_EQ(lines, (std::vector<std::string>{"work: phase=models action=more entries=2",
                                             "work: phase=models action=more fault=rate_limited"}));
  EXPECT_EQ(listings->asked, (std::vector<std::pair<std::string, WorkModelProvider>>{
                                 {std::string(kProfile), WorkModelProvider::OpenRouter},
                                 {std::string(kProfile), WorkModelProvider::OpenRouter}}));

  // Refused before the listing is asked for.
  listings->asked.clear();
  // A refused answer still names the provider from the request. A refused caller and shutdown give
  // "unavailable", and a malformed profile gives "invalid".
  const InvokeAnswer unavailable{true, R"({"provider":"open_router","entries":[],"fault":"unavailable"})"};
  EXPECT_EQ(more(kProfile, "panel"), unavailable);
  EXPECT_EQ(more("01hzx3k5q8m4n7p2r9s6t1v0wy"),
            (InvokeAnswer{true, R"({"provider":"open_router","entries":[],"fault":"invalid"})"}));
  coordinator->shutdown_begun = true;
  EXPECT_EQ(more(kProfile), unavailable);
  EXPECT_TRUE(listings->asked.empty());
  // Removes the sink while the vector it refers to still exists. Left in place, it would write to
  // a destroyed object when a later test records a line.
  base::install_work_diagnostic_sink({});
}

// ---- Memory when idle ---------------------------------------------------------------------------------------------

// The web-view host: records every closure posted and keeps its outcome for the test to report.
class RecordingMemoryTargets final : public WebviewMemoryTargets {
 public:
  // Does not call the closure but stores it, so the test decides when and with what result the
  // change is reported. A post is recorded even when accepting is false, which lets a test see
  // attempts that were turned down.
  bool post_memory_target(std::string_view label, MemoryTargetLevel level,
                          std::move_only_function<void(bool)> applied) override {
    posts.emplace_back(std::string(label), level);
    outcomes.push_back(std::move(applied));
    return accepting;
  }
  std::vector<std::pair<std::string, MemoryTargetLevel>> posts;
  std::vector<std::move_only_function<void(bool)>> outcomes;
  bool accepting = true;
};

// Global because the host is given the address of a plain function, which cannot carry a clock of
// its own. It is only set while a ReleaseMemory fixture exists, and the coroutine below
// dereferences it unchecked.
platform::ManualClock* memory_clock = nullptr;
asio::awaitable<CommandAnswer> manual_release_memory(const CommandCall& call) {
  return run_release_memory<manual_asio_timer::ManualTimer>(call, *memory_clock);
}

class ReleaseMemory : public ::testing::Test {
 protected:
  // Points both the timer's clock source and the command at this fixture's clock before a command
  // can start, so that three seconds pass only when the test says so.
  ReleaseMemory() {
    manual_asio_timer::ManualAsioClock::source = &clock;
    memory_clock = &clock;
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::shared_ptr<WebviewMemoryTargets>(targets));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{1}, false);
  }
  // A destructor's body runs before the members are destroyed, so the global pointers are cleared
  // while the clock they point at still exists.
  ~ReleaseMemory() override {
    manual_asio_timer::ManualAsioClock::source = nullptr;
    memory_clock = nullptr;
  }
  // Runs what is ready and returns without waiting, since poll does not block. The restart is
  // needed because a context without work stays stopped.
  void run_ready() {
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  // Moves time in steps of 10 ms and runs the handlers after each one, so a timer fires close to
  // its own moment and not at the end of one big jump. A total that is no multiple of 10 is
  // rounded up: 25 ms takes three steps.
  void advance(std::chrono::milliseconds total) {
    for (auto moved = std::chrono::milliseconds(0); moved < total; moved += std::chrono::milliseconds(10)) {
      clock.advance(std::chrono::milliseconds(10));
      run_ready();
    }
  }
  // Unlike invoke, it does not wait for an answer. The command may still be pending when it
  // returns, and the test then reports an outcome or moves the clock.
  void release(bool idle, std::string_view label = "main") {
    host.clear();
    ::testing::internal::CaptureStderr();
    host.invoke(label, "work_release_memory", json_body(idle ? R"({"idle":true})" : R"({"idle":false})"));
    run_ready();
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }

  platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<RecordingMemoryTargets> targets = std::make_shared<RecordingMemoryTargets>();
  // Passes the coroutine with the manual timer for this command. It is declared last, so it is
  // built after the clock and the context and destroyed before them.
  platform::host::RecordingInvokeHost host{program_futures::spawn_program_futures(io, &manual_release_memory)};
};

using Posts = std::vector<std::pair<std::string, MemoryTargetLevel>>;

TEST_F(ReleaseMemory, TheCallersLevelIsSetAndAnsweredOnceApplied) {
  release(true);
  EXPECT_EQ(targets->posts, (Posts{{"main", MemoryTargetLevel::Low}}));
  // Posting the change is not enough: the command stays unanswered until the host reports that it
  // was applied.
  EXPECT_TRUE(host.answers().empty());
  targets->outcomes.back()(true);
  advance(std::chrono::milliseconds(20));
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{{true, "true"}}));
  release(false, "browser-1");
  targets->outcomes.back()(true);
  advance(std::chrono::milliseconds(20));
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{{true, "true"}}));
  // Each change goes to the caller's own label, and idle false asks for the normal level.
  EXPECT_EQ(targets->posts, (Posts{{"main", MemoryTargetLevel::Low}, {"browser-1", MemoryTargetLevel::Normal}}));
}

// Covers the three ways a change can fail: no report in time, a report of failure, and a post that
// was not accepted. Each answers false and posts the normal level, so no view is left at the low
// level.
TEST_F(ReleaseMemory, AChangeNotAppliedInThreeSecondsIsUndone) {
  release(true);
  // 2,900 ms lies short of the limit and 200 ms more makes 3,100, so the two checks enclose the
  // three seconds without depending on the exact step.
  advance(std::chrono::milliseconds(2'900));
  EXPECT_TRUE(host.answers().empty());
  advance(std::chrono::milliseconds(200));
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{{true, "false"}}));
  EXPECT_EQ(targets->posts, (Posts{{"main", MemoryTargetLevel::Low}, {"main", MemoryTargetLevel::Normal}}));
  // Its late outcome changes nothing.
  targets->outcomes.front()(true);
  // The stored closure outlived its command and was just called. Giving the handlers time to run
  // shows that it leads to no second answer.
  advance(std::chrono::milliseconds(20));
  EXPECT_EQ(host.answers().size(), 1U);

  // Refused where it ran, or not posted at all: undone at once.
  targets->posts.clear();
  release(true);
  targets->outcomes.back()(false);
  advance(std::chrono::milliseconds(20));
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{{true, "false"}}));
  targets->accepting = false;
  release(true);
  // Checked without moving the clock: when the post is turned down there is nothing to wait for.
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{{true, "false"}}));
  // Two attempts with a low and a normal post each. The last two were recorded although the host
  // turned them down, so the command tries to undo even then.
  EXPECT_EQ(targets->posts, (Posts{{"main", MemoryTargetLevel::Low},
                                   {"main", MemoryTargetLevel::Normal},
                                   {"main", MemoryTargetLevel::Low},
                                   {"main", MemoryTargetLevel::Normal}}));
}

TEST_F(ReleaseMemory, ThePanelIsRefusedAndNothingIsPosted) {
  release(true, "panel");
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{{true, "false"}}));
  EXPECT_TRUE(targets->posts.empty());
}

// ---- Local model servers ------------------------------------------------------------------------------------------

// A real listener on a free loopback port that answers one request with a fixed response. It may wait, before it
// answers, until another listener has received its own request: only probes that run at the same time both answer.
class LoopbackListener {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket already listens when the constructor returns, so a client may connect before serve has
  // started its thread.
  explicit LoopbackListener(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Joins before closing, because the thread still uses the socket. If no client comes, the join
  // ends once the poll in the thread times out after five seconds.
  ~LoopbackListener() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::shared_future<void> requested() const { return requested_future_; }
  // Call it at most once: the thread may already be running, and assigning to a running
  // std::thread ends the program. The future is copied into the thread, so it does not depend on
  // the caller's object.
  void serve(std::optional<std::shared_future<void>> after = std::nullopt) {
    thread_ = std::thread([this, after] {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 5'000) != 1) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      std::string request;
      char buffer[1024];
      // A request may arrive in pieces, so it reads until the empty line that ends the headers. A
      // GET has no body to wait for. A closed connection or an error ends the loop as well.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // Written before the promise is kept and before the response is sent, so a test that has its
      // answer can read the line.
      first_line = request.substr(0, request.find("\r\n"));
      requested_.set_value();
      // Bounded, so a partner that is not asked delays the answer by five seconds instead of
      // blocking the join for good.
      if (after) after->wait_for(std::chrono::seconds(5));
      // A client that gave up may have closed its end already. MSG_NOSIGNAL turns that into an
      // error return, where the signal would end the whole test program.
      static_cast<void>(::send(client, response_.data(), response_.size(), MSG_NOSIGNAL));
      ::close(client);
    });
  }
  std::string first_line;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string response_;
  std::promise<void> requested_;
  // Must stay below the promise, because it is initialised from it. get_future works only once,
  // and the shared form can be copied to as many waiters as needed.
  std::shared_future<void> requested_future_ = requested_.get_future().share();
  std::thread thread_;
};

// Takes the length from the body, so the two cannot disagree, and announces the close that the
// listener performs after its one answer.
std::string http_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  // serve is not called, so there is no thread to join. The port is read before the destructor
  // closes the socket on return.
  LoopbackListener gone(std::string{});
  return gone.port();
}

TEST(LocalServers, AListingIsCountedOnlyWhenItsDataIsAList) {
  struct Case {
    std::string_view body;
    std::optional<std::uint32_t> models;
  };
  // Only the elements of the outer list count, so the nested [1,2] leaves the first row at 2. An
  // empty list is a valid listing of 0 models, which is different from no listing, as for a
  // missing or wrongly typed data member or cut-off text.
  const Case cases[] = {
      {R"({"object":"list","data":[{"id":"a"},{"id":"b","n":[1,2]}]})", 2},
      {R"({"data":[]})", 0},
      {R"({"models":[{"id":"a"}]})", std::nullopt},
      {R"({"data":{"id":"a"}})", std::nullopt},
      {R"({"data":[1,2)", std::nullopt},
      {"<html></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(local_listing_models(c.body), c.models);
  }
  // The probe connects to the numeric loopback address, while the base reported to the caller says
  // "localhost". The two must not be swapped.
  EXPECT_EQ(local_server_probe_base(local_server_endpoints().front().port), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(local_server_reported_base(local_server_endpoints().back().port), "http://localhost:1234/v1");
}

// One probe against a real loopback listener: what it lists, and that every failure gives nothing.
TEST(LocalServers, AProbeListsOnlyAWholeListingAnsweredInTime) {
  using http::testing::BodyFraming;
  using http::testing::Script;
  using core::work::model::WorkLocalServerKindV1;
  const auto answer = [](int status, std::string body, std::chrono::milliseconds late = {}) {
    Script script;
    script.status = status;
    script.headers = {{"Content-Type", "application/json"}};
    script.body = {{std::move(body)}};
    script.head_pause = late;
    return script;
  };
  // A listing of one model padded with spaces to `size` bytes.
  const auto listing_of = [](std::size_t size) {
    // The opening is 20 bytes and the closing brace one more. For a size of 100 it appends 79
    // spaces, which makes 99, and the brace completes 100. A size below 21 would wrap the unsigned
    // subtraction.
    std::string body = R"({"data":[{"id":"m"}])";
    body.append(size - body.size() - 1, ' ');
    return body + "}";
  };
  struct Case {
    const char* name;
    std::optional<Script> script;  // none: nothing listens
    std::optional<std::uint32_t> models;
  };
  // The size limit is inclusive: a body of exactly kMaxLocalListingBytes counts, one byte more
  // gives nothing. An answer that starts after one second is too late, and a good body does not
  // make up for a 404.
  const Case cases[] = {
      {"an empty listing", answer(200, R"({"data": []})"), 0},
      {"no data member", answer(200, R"({"models": [1]})"), std::nullopt},
      {"a body of exactly the limit", answer(200, listing_of(kMaxLocalListingBytes)), 1},
      {"a body one byte over", answer(200, listing_of(kMaxLocalListingBytes + 1)), std::nullopt},
      {"an answer after a second", answer(200, R"({"data": []})", std::chrono::milliseconds(1'000)), std::nullopt},
      {"a 404 with a good body", answer(404, R"({"data": []})"), std::nullopt},
      {"nothing listening", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<http::testing::StandInServer> server;
    // Starts with a port nobody listens on, and a row with a script replaces it with the server's
    // port.
    std::uint16_t port = closed_port();
    if (c.script) port = server.emplace(std::vector<Script>{*c.script}).port();
    ::testing::internal::CaptureStderr();
    asio::io_context io;
    auto probed = asio::co_spawn(io, probe_local_model_server({WorkLocalServerKindV1::LmStudio, port}),
                                 asio::use_future);
    // Returns when the coroutine has finished, since nothing else keeps this context busy, so the
    // get below does not block.
    io.run();
    const auto found = probed.get();
    // A failed probe is an expected result, so it must not write to stderr either.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(found.has_value(), c.models.has_value());
    if (found && c.models) {
      EXPECT_EQ(*found, (core::work::model::WorkLocalServerV1{WorkLocalServerKindV1::LmStudio,
                                                              "http://localhost:" + std::to_string(port) + "/v1",
                                                              *c.models}));
    }
    if (server) {
      const auto seen = server->requests();
      // Exactly one request, so a failed probe does not try again. Fatal, because the next checks
      // read the first element.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, "/v1/models");
      EXPECT_EQ(seen[0].values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
    }
  }
}

TEST_F(WorkFolderCommands, LocalServersAreProbedAtOnceAndAnsweredInTheirOrder) {
  using core::work::model::WorkLocalServerKindV1;
  // The test keeps a pointer to the same object the host holds, so each call can aim the command
  // at new ports before invoking it.
  const auto targets = std::make_shared<LocalServerProbeTargets>();
  host.state().manage(targets);
  const auto answer_for = [&](std::uint16_t ollama, std::uint16_t lm_studio, std::string_view label = "main") {
    targets->endpoints = local_server_endpoints(ollama, lm_studio);
    return invoke("work_local_servers", "{}", label);
  };
  EXPECT_EQ(answer_for(closed_port(), closed_port()), (InvokeAnswer{true, "[]"}));
  {
    // Each listener answers only once the other one was asked: sequential probes would lose the first.
    LoopbackListener ollama(http_answer("200 OK", R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
    LoopbackListener studio(http_answer("200 OK", R"({"object":"list","data":[{"id":"x"}]})"));
    // Each listener waits for the other's request, so neither can answer until both were asked. If
    // the probes ran one after the other, the first would be held back until its time ran out and
    // would be missing from the answer.
    ollama.serve(studio.requested());
    studio.serve(ollama.requested());
    EXPECT_EQ(answer_for(ollama.port(), studio.port()),
              (InvokeAnswer{true, R"([{"kind":"ollama","base":"http://localhost:)" + std::to_string(ollama.port()) +
                                      R"(/v1","models":2},{"kind":"lm_studio","base":"http://localhost:)" +
                                      std::to_string(studio.port()) + R"(/v1","models":1}])"}));
    EXPECT_EQ(ollama.first_line, "GET /v1/models HTTP/1.1");
  }
  {
    // The body is a valid listing, so only the status keeps this server out. The other one is
    // still reported, which shows that one failure does not spoil the rest.
    LoopbackListener failing(http_answer("500 Internal Server Error", R"({"data":[]})"));
    LoopbackListener studio(http_answer("200 OK", R"({"data":[]})"));
    failing.serve();
    studio.serve();
    EXPECT_EQ(answer_for(failing.port(), studio.port()),
              (InvokeAnswer{true, R"([{"kind":"lm_studio","base":"http://localhost:)" + std::to_string(studio.port()) +
                                      R"(/v1","models":0}])"}));
  }
  {
    LoopbackListener not_a_listing(http_answer("200 OK", "<html>hello</html>"));
    not_a_listing.serve();
    EXPECT_EQ(answer_for(not_a_listing.port(), closed_port()), (InvokeAnswer{true, "[]"}));
  }
  // The panel is no caller of this command: nothing is probed.
  LoopbackListener unasked(http_answer("200 OK", R"({"data":[]})"));
  EXPECT_EQ(answer_for(unasked.port(), closed_port(), "panel"), (InvokeAnswer{true, "[]"}));
}

// Every service a Work command hands a blocking job to, failing the way a broken one does: by throwing.
class ThrowingWorkServices final : public SaveFileDialog,
                                   public ipc::FolderPicker,
                                   public FileManagerReveal,
                                   public WorkWebsiteData,
                                   public WorkSkillsFolder,
                                   public WorkModelRoutes,
                                   public WorkModelListings {
 public:
  // fail does not return, so the overrides need no return statement whatever their result type is.
  std::optional<std::string> choose_save_file(const SaveDialogRequest&) override { fail(); }
  std::optional<std::string> pick(const ipc::FolderPickRequest&) override { fail(); }
  bool show_selected(const fs::path&) override { fail(); }
  bool clear_work_website_data(core::ids::ProfileId) override { fail(); }
  std::optional<personal::WorkSkillFaultV1> save_skill(core::ids::ProfileId, const std::optional<std::string>&,
                                                       std::string_view) override {
    fail();
  }
  std::optional<personal::WorkSkillFaultV1> delete_skill(core::ids::ProfileId, std::string_view) override { fail(); }
  std::optional<personal::WorkSkillFaultV1> set_skill_enabled(core::ids::ProfileId, std::string_view, bool) override {
    fail();
  }
  std::expected<std::string, personal::WorkSkillFaultV1> read_skill_text(core::ids::ProfileId,
                                                                         std::string_view) override {
    fail();
  }
  std::expected<std::vector<personal::WorkSkillRowV1>, ipc::work::WorkFailureV1> scan_skill_folder(
      core::ids::ProfileId) override {
    fail();
  }
  WorkRoleRoutes resolve_role_routes(core::ids::ProfileId) override { fail(); }
  core::work::model::WorkMoreModelsV1 more_models(core::ids::ProfileId, core::work::model::WorkModelProvider) override {
    fail();
  }
  // Atomic because a job may run on another thread while the test reads the counter.
  std::atomic<int> calls{0};

 private:
  [[noreturn]] void fail() {
    ++calls;
    throw std::runtime_error("the service broke");
  }
};

// The bodies are valid, so each command gets past its own checks and reaches its service. The
// exception must then end as that command's ordinary refusal value and must not escape or leave
// the caller waiting.
TEST_F(WorkFolderCommands, AJobThatThrowsAnswersTheCommandsRefusalValueOnce) {
  const auto services = std::make_shared<ThrowingWorkServices>();
  // One object is registered seven times, each time as another base. The pointers share ownership,
  // and the single counter covers a call to any of the seven.
  host.state().manage(std::shared_ptr<SaveFileDialog>(services, services.get()));
  host.state().manage(std::shared_ptr<ipc::FolderPicker>(services, services.get()));
  host.state().manage(std::shared_ptr<FileManagerReveal>(services, services.get()));
  host.state().manage(std::shared_ptr<WorkWebsiteData>(services, services.get()));
  host.state().manage(std::shared_ptr<WorkSkillsFolder>(services, services.get()));
  host.state().manage(std::shared_ptr<WorkModelRoutes>(services, services.get()));
  host.state().manage(std::shared_ptr<WorkModelListings>(services, services.get()));
  const std::string profile = R"({"expectedProfile":")" + std::string(kProfile) + "\"";
  const std::string unavailable =
      R"({"version":1,"profile":"","skills":[],"text":null,"fault":null,"error":"unavailable"})";
  const std::string not_ready =
      R"({"version":1,"profile":"","ready":false,"missing_roles":[],"search":"unavailable","fault":null})";
  struct Case {
    std::string_view command;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"work_save_calendar",
       R"({"name":"plan.ics","text":)" + platform::host::json_string_literal(kCalendar) + "}", "false"},
      {"work_pick_folder", profile + "}", "null"},
      {"work_choose_folder", profile + "}", "null"},
      {"work_reveal_path", profile + R"(,"path":)" + platform::host::json_string_literal((home_ / "Projects").string()) +
                               "}",
       "false"},
      {"work_clear_website_data", profile + "}", "false"},
      {"work_skills", profile + "}", unavailable},
      {"work_skill_text", profile + R"(,"name":"research"})", unavailable},
      {"work_change_skill", profile + R"(,"change":{"kind":"delete","name":"old"}})", unavailable},
      {"work_models_ready", profile + "}", not_ready},
      {"work_more_models", profile + R"(,"provider":"groq"})",
       R"({"provider":"groq","entries":[],"fault":"unavailable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const int before = services->calls;
    // `invoke` expects exactly one answer.
    EXPECT_EQ(invoke(c.command, c.body), (InvokeAnswer{true, c.answer}));
    // Exactly one more call: the service was reached, so the refusal value did not come from an
    // earlier check, and nothing was asked again after the throw. For the skill commands this also
    // means that no listing follows a failed operation.
    EXPECT_EQ(services->calls, before + 1);  // the job did run, and threw
  }
}

}  // namespace work_commands_test
