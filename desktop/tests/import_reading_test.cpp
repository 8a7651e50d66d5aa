/*
 * Lays out browser profiles on disk in scratch folders, runs the import readers over them and
 * compares what comes back with whole expected lists and trees. The first part covers profile
 * discovery, history, bookmarks, snapshots, session files and icons for each family of browsers;
 * the later part runs the import task, which reads one kind after another, hands each batch to a
 * recording shell and reports progress views. The fixtures point the environment at a scratch home
 * and TMPDIR at a scratch folder, so a test can check that no snapshot folder is left behind.
 * Databases are mostly filled inside a block, so that the writing connection is gone before a
 * reader copies the file.
 */
#include "nomvel/desktop/import_reading.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::desktop::import_reading {
namespace import_reading_test {

using app::ImportedBookmark;
using app::ImportedVisit;
using ipc::desktop::browser_import::ImportJobView;
using ipc::desktop::browser_import::ImportKindView;
using ipc::desktop::browser_import::ImportProblemView;
using ipc::desktop::browser_import::ImportStateView;

// A fixed present, so that the window of history can be tested to the second: a visit at kCutOff
// is the oldest one still read, and one at kCutOff - 1 is already too old.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kCutOff = kNow - kHistoryWindowSeconds;

// Creates the folders above the file and replaces what was there. The stream is a temporary, so it
// is flushed and closed by the end of the statement and a reader called next sees the whole text.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads bytes as they are, zero bytes included, so that two states of a database file can be
// compared exactly.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opens or creates the database and runs the schema on it, so a second call on the same file adds
// to what is already there. The connection is handed to the caller, who decides how long the file
// stays open: a call whose result is dropped only leaves the tables behind.
store::Connection database(const fs::path& path, std::string_view schema) {
  fs::create_directories(path.parent_path());
  auto connection = store::Connection::open(path.string());
  EXPECT_TRUE(connection) << path;
  EXPECT_TRUE(connection->execute_script(schema));
  return std::move(*connection);
}

// Only the tables and columns that the history statement names, which is all a reader can depend
// on here.
constexpr std::string_view kChromiumSchema =
    "CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT, title TEXT);"
    "CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER, visit_time INTEGER);";
// One database holds both history and bookmarks: the visits and the bookmarks each point into
// moz_places for their address.
constexpr std::string_view kPlacesSchema =
    "CREATE TABLE moz_places(id INTEGER PRIMARY KEY, url TEXT, title TEXT);"
    "CREATE TABLE moz_historyvisits(id INTEGER PRIMARY KEY, place_id INTEGER, visit_date INTEGER);"
    "CREATE TABLE moz_bookmarks(id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER, position INTEGER,"
    " title TEXT, guid TEXT);";

// A visit at `at` Unix seconds, written as the browser family stores its times.
void add_chromium_visit(store::Connection& db, std::int64_t id, std::string_view url, std::optional<std::string> title,
                        std::int64_t at) {
  ASSERT_TRUE(db.execute("INSERT INTO urls(id, url, title) VALUES (?1, ?2, ?3)", {id, url, title}));
  // Microseconds counted from the Windows epoch. The extra 123 microseconds give each time a
  // fraction, so a reader that does not cut to whole seconds cannot return `at` exactly.
  ASSERT_TRUE(db.execute("INSERT INTO visits(url, visit_time) VALUES (?1, ?2)",
                         {id, (at + kWindowsEpochOffsetSeconds) * 1'000'000 + 123}));
}
// The same visit in the Places form: microseconds from the Unix epoch, without an offset, and
// again with a fraction that has to be dropped.
void add_places_visit(store::Connection& db, std::int64_t id, std::string_view url, std::optional<std::string> title,
                      std::int64_t at) {
  ASSERT_TRUE(db.execute("INSERT INTO moz_places(id, url, title) VALUES (?1, ?2, ?3)", {id, url, title}));
  ASSERT_TRUE(db.execute("INSERT INTO moz_historyvisits(place_id, visit_date) VALUES (?1, ?2)",
                         {id, at * 1'000'000 + 456}));
}
// Adds one row of the bookmark table. Type 1 is a link, 2 a folder and 3 a separator; a link gets
// its address through a row in moz_places. Without a url the fk stays NULL, which is right for a
// folder and makes a link without a place. The guid matters only for the special folders; others
// get one made from the id, such as "item10".
void add_places_item(store::Connection& db, std::int64_t id, std::optional<std::int64_t> parent, std::int64_t type,
                     std::int64_t position, std::string_view title, std::optional<std::string> url,
                     std::optional<std::string> guid = std::nullopt) {
  std::optional<std::int64_t> fk;
  if (url) {
    // The place takes the item's id plus 10,000, so item 10 owns place 10010. That keeps places
    // made here apart from the small ids and lets a test name a place directly.
    ASSERT_TRUE(db.execute("INSERT INTO moz_places(id, url, title) VALUES (?1, ?2, '')", {id + 10'000, *url}));
    fk = id + 10'000;
  }
  const std::string own_guid = guid.value_or("item" + std::to_string(id));
  ASSERT_TRUE(db.execute("INSERT INTO moz_bookmarks(id, type, fk, parent, position, title, guid) VALUES "
                         "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         {id, type, fk, parent, position, title, own_guid}));
}

// A node with a url is a link and one without is a folder; link and folder build exactly these two
// forms, and shown relies on the same distinction.
ImportedBookmark link(std::string title, std::string url) { return {std::move(title), std::move(url), {}}; }
ImportedBookmark folder(std::string title, std::vector<ImportedBookmark> children) {
  return {std::move(title), std::nullopt, std::move(children)};
}

// The tree as one line, to compare whole trees and show them on a failure.
std::string shown(const std::vector<ImportedBookmark>& tree) {
  std::string out;
  for (const ImportedBookmark& node : tree) {
    if (!out.empty()) out += ' ';
    out += node.url ? node.title + "<" + *node.url + ">" : node.title + "[" + shown(node.children) + "]";
  }
  return out;
}

// Lists what is left of snapshots in the temporary folder. It goes through TMPDIR, which the
// fixture has redirected, so an empty result means that this test's own snapshots have been
// removed.
std::vector<std::string> snapshot_folders() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("nomvel-import-")) out.push_back(entry.path().string());
  }
  return out;
}

// A home folder of the person, with the browser folders each test lays out in it.
class ImportReading : public ::testing::Test {
 protected:
  // Snapshots go to a temporary folder of the test's own, so that nothing else's copies are counted.
  ImportReading() : environment{home.path()} {
    // The old value is kept only when there was one, so that the destructor can tell an unset
    // variable from one to be restored.
    if (const char* before = std::getenv("TMPDIR")) saved_tmpdir = before;
    ::setenv("TMPDIR", temp.path().c_str(), 1);
  }
  // The variable is restored in the body, before the members are destroyed and the folder it
  // points to goes away.
  ~ImportReading() override {
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path chrome_root() const { return environment.home / ".config/google-chrome"; }
  fs::path firefox_root() const { return environment.home / ".mozilla/firefox"; }

  // Must stay declared before environment, which is initialised from its path; members are
  // constructed in the order of their declaration.
  platform::ScratchDirectory home;
  // A second folder apart from the home, used as the target of links and absolute paths that must
  // not be followed, and for databases that belong to no profile.
  platform::ScratchDirectory outside;
  platform::ScratchDirectory temp;
  std::optional<std::string> saved_tmpdir;
  ImportEnvironment environment;
};

// Maps error codes to import errors and these to the problems shown. The category counts as well
// as the number: a sharing violation is Busy in the Windows file category, while the same number
// in the generic category is Unreadable, as is this system's own "device or resource busy".
TEST(ImportErrors, EachFileErrorIsShownAsItsProblem) {
  const struct {
    std::error_code error;
    ImportError expected;
    ImportProblemView shown;
  } cases[] = {
      {std::make_error_code(std::errc::no_such_file_or_directory), ImportError::Missing, ImportProblemView::Missing},
      {std::make_error_code(std::errc::not_a_directory), ImportError::Missing, ImportProblemView::Missing},
      {std::make_error_code(std::errc::permission_denied), ImportError::Permission, ImportProblemView::Permission},
      {std::make_error_code(std::errc::operation_not_permitted), ImportError::Permission,
       ImportProblemView::Permission},
      {{kWindowsSharingViolation, windows_file_error_category()}, ImportError::Busy, ImportProblemView::Busy},
      {{kWindowsLockViolation, windows_file_error_category()}, ImportError::Busy, ImportProblemView::Busy},
      // The same numbers from this system are other faults.
      {{kWindowsSharingViolation, std::generic_category()}, ImportError::Unreadable, ImportProblemView::Unreadable},
      {std::make_error_code(std::errc::device_or_resource_busy), ImportError::Unreadable,
       ImportProblemView::Unreadable},
      {std::make_error_code(std::errc::io_error), ImportError::Unreadable, ImportProblemView::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(import_error_of(c.error), c.expected);
    // The second mapping starts from the expected error, not from the result above, so a fault in
    // the first mapping does not hide one in the second.
    EXPECT_EQ(import_problem(c.expected), c.shown);
  }
  std::string texts;
  for (const ImportProblemView problem : {ImportProblemView::Missing, ImportProblemView::Permission,
                                          ImportProblemView::Busy, ImportProblemView::Unreadable}) {
    // Appends without a separator, so the four wire names stand side by side in one text and are
    // compared at once.
    json::append(texts, problem);
  }
  EXPECT_EQ(texts, R"("missing""permission""busy""unreadable")");
}

// Changes variables of the whole process, so both are read first and put back at the end; the
// checks in between are EXPECTs, which do not leave the test before that.
TEST(ImportEnvironmentOfTheProcess, TheHomeIsHomeElseUserProfile) {
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto home = saved("HOME");
  const auto profile = saved("USERPROFILE");
  // No value means unset, which is not the same as an empty variable.
  const auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // HOME wins when both are usable. A HOME that is not an absolute path counts as none, so
  // "relative" falls through to USERPROFILE, and without either there is no environment at all.
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> expected;
  } cases[] = {{"/home/a", "/home/b", "/home/a"},
               {std::nullopt, "/home/b", "/home/b"},
               {"relative", "/home/b", "/home/b"},
               {std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    const auto environment = ImportEnvironment::from_process();
    EXPECT_EQ(environment ? std::optional(environment->home.string()) : std::nullopt, c.expected);
  }
  set("HOME", home);
  set("USERPROFILE", profile);
}

TEST_F(ImportReading, TheLinuxFoldersOfEachBrowserAreFoundAndEachProfileListedOnce) {
  const fs::path& home = environment.home;
  // The same profile is laid out under both places for Firefox. The count below expects one
  // profile for the source, so the second place must not add it again.
  for (const fs::path& root : {home / ".mozilla/firefox", home / ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
    write_file(root / "profiles.ini", "[Profile0]\nName=default\nPath=x.default\n");
    database(root / "x.default/places.sqlite", kPlacesSchema);
  }
  write_file(chrome_root() / "Default/History", "");
  // The first Chromium folder holds no profile: the snap one is the browser's.
  fs::create_directories(home / ".config/chromium/Default");
  // The earlier ~/.config/chromium/Default exists but is empty; a folder alone does not make a
  // profile, so the search has to go on to this one.
  write_file(home / "snap/chromium/common/chromium/Default/Bookmarks", "{}");
  // Folders named like the browsers that keep no data on this system.
  for (const char* name : {".config/dia", ".config/opera-gx", ".config/comet"}) {
    write_file(home / name / "Default/History", "");
  }
  std::vector<std::string> found;
  // Goes through every source by its number, so the found ids come in the order of the source
  // table; a browser that turned up unexpectedly would show in the list as well.
  for (std::uint8_t value = 0; value < kImportSources.size(); ++value) {
    const auto profiles = list_source_profiles(environment, *import_source_kind(value));
    if (profiles.empty()) continue;
    found.emplace_back(kImportSources[value].id);
    EXPECT_EQ(profiles.size(), 1u) << found.back();
  }
  EXPECT_EQ(found, (std::vector<std::string>{"chrome", "firefox", "chromium"}));
  const auto chromium = profile_folder(environment, ImportSourceKind::Chromium, "Default");
  ASSERT_TRUE(chromium);
  // Both sides are made canonical, since the scratch home may itself be reached through a link and
  // the texts could differ for the same folder.
  EXPECT_EQ(fs::weakly_canonical(*chromium), fs::weakly_canonical(home / "snap/chromium/common/chromium/Default"));
}

TEST_F(ImportReading, ChromiumProfilesComeFromLocalStateAndStayInsideTheBrowsersFolder) {
  // Six entries, of which three may be listed. "Profile 2" has a blank name and "Profile 4" a
  // number for a name; "../escape" leaves the browser's folder, "Profile 3" has no files and
  // "Linked" will be a link out of the folder.
  write_file(chrome_root() / "Local State",
             R"({"profile":{"info_cache":{"Profile 2":{"name":"  "},"Default":{"name":"Person 1"},)"
             R"("../escape":{"name":"Up"},"Profile 3":{"name":"No files"},"Linked":{"name":"Elsewhere"},)"
             R"("Profile 4":{"name":7}}},"other":[1,2]})");
  write_file(chrome_root() / "Default/Bookmarks", "{}");
  write_file(chrome_root() / "Profile 2/History", "");
  fs::create_directories(chrome_root() / "Profile 3");
  // The account's bookmark file is enough on its own for a profile to be listed.
  write_file(chrome_root() / "Profile 4/AccountBookmarks", "{}");
  // Gives the escaping entry a real file to find, so that it can be left out only for where it
  // lies and not for being empty.
  write_file(environment.home / ".config/escape/History", "");
  // A profile folder that is a link out of the browser's folder, and a file that is a link out of its profile.
  write_file(fs::path(outside.path()) / "History", "");
  fs::create_directory_symlink(outside.path(), chrome_root() / "Linked");
  // "Default" is still listed through its bookmark file; only its history is withheld, because the
  // file behind the link lies outside the profile.
  fs::create_symlink(fs::path(outside.path()) / "History", chrome_root() / "Default/History");

  const auto profiles = list_source_profiles(environment, ImportSourceKind::Chrome);
  // "Profile 2" comes first in the JSON text, yet "Default" is expected first: the order of the
  // list is not that of the file.
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].id, "Default");
  EXPECT_EQ(profiles[0].name, "Person 1");
  EXPECT_TRUE(profiles[0].has_bookmarks);
  EXPECT_FALSE(profiles[0].has_history);  // its History leads outside the profile
  EXPECT_EQ(profiles[1].id, "Profile 2");
  EXPECT_EQ(profiles[1].name, "Profile 2");  // a blank name gives the key
  EXPECT_TRUE(profiles[1].has_history);
  EXPECT_FALSE(profiles[1].has_bookmarks);
  EXPECT_EQ(profiles[2].id, "Profile 4");
  EXPECT_EQ(profiles[2].name, "Profile 4");  // a name that is no text gives the key
  for (const SourceProfile& profile : profiles) EXPECT_FALSE(profile.has_essentials);
  // Asking for a folder by id repeats the check that listing makes. An id that leads outside gives
  // the same error as one that does not exist, even though both targets here hold a history file.
  EXPECT_EQ(profile_folder(environment, ImportSourceKind::Chrome, "../escape"), std::unexpected(ImportError::Missing));
  EXPECT_EQ(profile_folder(environment, ImportSourceKind::Chrome, "Linked"), std::unexpected(ImportError::Missing));
  EXPECT_EQ(profile_folder(environment, ImportSourceKind::Chrome, "Profile 2"),
            fs::canonical(chrome_root() / "Profile 2"));
}

// When Local State names no profile that can be used, "Default" is tried, and after it the root
// itself under the id "." with the name "Default".
TEST_F(ImportReading, AChromiumRootWithoutUsableProfilesIsTriedAsAProfileOfItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> local_state;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> expected;  // id, name
  };
  // The first three rows reach "Default" by different ways: no file, broken JSON, and a list where
  // an object belongs. In the last row the profile exists but holds only a file that no reader
  // uses, so nothing is listed.
  const Case cases[] = {
      {"no Local State: Default", std::nullopt, {"Default/History"}, {{"Default", "Default"}}},
      {"not JSON: Default", "{\"profile\":", {"Default/Bookmarks"}, {{"Default", "Default"}}},
      {"another shape: Default", R"({"profile":{"info_cache":[]}})", {"Default/History"}, {{"Default", "Default"}}},
      {"History in the root", R"({"profile":{"info_cache":{}}})", {"History"}, {{".", "Default"}}},
      {"nothing to read", R"({"profile":{"info_cache":{"Default":{}}}})", {"Default/Preferences"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root; otherwise the files of the case before would still make
    // a profile.
    fs::remove_all(chrome_root());
    fs::create_directories(chrome_root());
    if (c.local_state) write_file(chrome_root() / "Local State", *c.local_state);
    for (const std::string& file : c.files) write_file(chrome_root() / file, "");
    std::vector<std::pair<std::string, std::string>> listed;
    for (const SourceProfile& p : list_source_profiles(environment, ImportSourceKind::Chrome)) {
      listed.emplace_back(p.id, p.name);
    }
    EXPECT_EQ(listed, c.expected);
  }
  // The Flatpak folder is the second place looked at.
  fs::remove_all(chrome_root());
  // The usual folder has just been removed, so the one profile found has to come from here.
  write_file(environment.home / ".var/app/com.google.Chrome/config/google-chrome/Default/History", "");
  EXPECT_EQ(list_source_profiles(environment, ImportSourceKind::Chrome).size(), 1u);
}

// Each way of naming a profile is laid out at once: sections of profiles.ini in mixed order, and
// the databases under "Profile Groups". The expected list keeps only folders inside the browser's
// root that hold a places database, each once.
TEST_F(ImportReading, PlacesProfilesFollowProfilesIniAndNeverLeaveTheBrowsersFolder) {
  // Profile1 stands before Profile0, yet Profile0 is listed first. The lines also carry a carriage
  // return and spaces around a key and its value, which must not end up in the path or name.
  // Absolute and upward paths are refused, and a section without a name shows its path instead.
  write_file(firefox_root() / "profiles.ini",
             "[General]\nStartWithLastProfile=1\n\n"
             "[Profile1]\nName=Second\nIsRelative=1\nPath=Profiles/b.second\r\n"
             "[Profile0]\nName = Main one \nIsRelative=1\nPath=Profiles/a.main\n"
             "[Profile2]\nName=Absolute\nIsRelative=0\nPath=" + std::string(outside.path()) + "\n"
             "[Profile3]\nName=Up\nPath=../escape\n"
             "[Profile4]\nName=Empty\nPath=Profiles/c.empty\n"
             "[Profile5]\nPath=Profiles/d.unnamed\n"
             "[Install4F96D1932A9F858E]\nDefault=Profiles/a.main\nLocked=1\n");
  for (const char* profile : {"Profiles/a.main", "Profiles/b.second", "Profiles/d.unnamed", "grouped"}) {
    database(firefox_root() / profile / "places.sqlite", kPlacesSchema);
  }
  fs::create_directories(firefox_root() / "Profiles/c.empty");
  // The refused paths get real databases, so they drop out because of where they lie.
  // Profiles/c.empty is the opposite: well placed, but without a database.
  database(fs::path(outside.path()) / "places.sqlite", kPlacesSchema);
  database(environment.home / ".mozilla/escape/places.sqlite", kPlacesSchema);
  {
    auto groups = database(firefox_root() / "Profile Groups/one.sqlite",
                           "CREATE TABLE Profiles(id INTEGER PRIMARY KEY, path TEXT, name TEXT);");
    // Only the first row adds a profile. The second is absolute and the third repeats one from
    // profiles.ini, which keeps its name from there; the TEXT column stores the 7 of the fourth as
    // '7', and no such folder was made.
    ASSERT_TRUE(groups.execute("INSERT INTO Profiles(id, path, name) VALUES (1, 'grouped', 'Grouped'),"
                               "(2, '/abs', 'Root'), (3, 'Profiles/a.main', 'Again'), (4, 7, 'Number')"));
  }
  // A group file that is no database must cost only itself: "Grouped" from the other one is still
  // expected.
  write_file(firefox_root() / "Profile Groups/broken.sqlite", "not a database");

  std::vector<std::pair<std::string, std::string>> listed;
  for (const SourceProfile& p : list_source_profiles(environment, ImportSourceKind::Firefox)) {
    EXPECT_TRUE(p.has_bookmarks && p.has_history && !p.has_essentials) << p.id;
    listed.emplace_back(p.id, p.name);
  }
  // The profiles of profiles.ini come first in the order of their section numbers, then those of
  // the group databases.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Profiles/a.main", "Main one"}, {"Profiles/b.second", "Second"},
      {"Profiles/d.unnamed", "Profiles/d.unnamed"}, {"grouped", "Grouped"}};
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(snapshot_folders().empty());
  // A root without profiles.ini is not looked at.
  fs::remove(firefox_root() / "profiles.ini");
  EXPECT_TRUE(list_source_profiles(environment, ImportSourceKind::Firefox).empty());
}

// profiles.ini has no profile section here, so all that is listed comes from the group databases.
// Nine are written and the ninth by name, with its profile g9, is not opened.
TEST_F(ImportReading, OnlyTheFirstEightProfileGroupDatabasesByNameAreRead) {
  write_file(firefox_root() / "profiles.ini", "[General]\nStartWithLastProfile=1\n");
  for (int n = 1; n <= 9; ++n) {
    const std::string id = "g" + std::to_string(n);
    auto groups = database(firefox_root() / ("Profile Groups/" + std::to_string(n) + ".sqlite"),
                           "CREATE TABLE Profiles(id INTEGER PRIMARY KEY, path TEXT, name TEXT);");
    // The parameter is used three times. The second row names the same folder by a detour, such as
    // Profiles/../g1; it must be refused, or "Up" would show as a further profile.
    ASSERT_TRUE(groups.execute("INSERT INTO Profiles(path, name) VALUES (?1, ?1), ('Profiles/../' || ?1, 'Up')", {id}));
    database(firefox_root() / id / "places.sqlite", kPlacesSchema);
  }
  std::vector<std::string> listed;
  for (const SourceProfile& p : list_source_profiles(environment, ImportSourceKind::Firefox)) listed.push_back(p.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8"}));
}

// Runs the same three visits through both readers: one second too old, exactly on the edge, and
// recent. The first is left out and the edge is included.
TEST_F(ImportReading, HistoryIsTheLastHundredAndEightyDaysNewestFirst) {
  const fs::path chrome = chrome_root() / "Default";
  const fs::path places = firefox_root() / "p";
  {
    auto db = database(chrome / "History", kChromiumSchema);
    add_chromium_visit(db, 1, "https://old.example/", "Old", kCutOff - 1);
    add_chromium_visit(db, 2, "https://edge.example/", "Edge", kCutOff);
    add_chromium_visit(db, 3, "https://new.example/", std::nullopt, kNow - 10);
    auto ff = database(places / "places.sqlite", kPlacesSchema);
    add_places_visit(ff, 1, "https://old.example/", "Old", kCutOff - 1);
    add_places_visit(ff, 2, "https://edge.example/", "Edge", kCutOff);
    add_places_visit(ff, 3, "https://new.example/", std::nullopt, kNow - 10);
  }
  struct Case {
    const char* name;
    ImportResult<std::vector<ImportedVisit>> read;
  };
  // Both files are read before the loop; the checks are then the same, since the readers turn
  // their different time formats into the same Unix seconds.
  const Case cases[] = {{"chromium", read_chromium_history(chrome, kNow)},
                        {"places", read_places_history(places, kNow)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.read);
    ASSERT_EQ(c.read->size(), 2u);
    EXPECT_EQ((*c.read)[0].url, "https://new.example/");
    // A title that is NULL in the database arrives as an empty text, not as an error.
    EXPECT_EQ((*c.read)[0].title, "");
    // The row was stored with a fraction of a second, so an exact match shows that it was cut off.
    EXPECT_EQ((*c.read)[0].visited_at, kNow - 10);
    EXPECT_EQ((*c.read)[1].url, "https://edge.example/");
    EXPECT_EQ((*c.read)[1].title, "Edge");
    EXPECT_EQ((*c.read)[1].visited_at, kCutOff);
  }
  EXPECT_TRUE(snapshot_folders().empty());
}

// All 60,000 visits lie within the last 17 hours and so inside the window; only the bound on the
// number of rows can cut them.
TEST_F(ImportReading, TheNewestFiftyThousandVisitsAreRead) {
  const fs::path chrome = chrome_root() / "Default";
  {
    auto db = database(chrome / "History", kChromiumSchema);
    // One transaction around all inserts; otherwise each would be committed to disk on its own.
    ASSERT_TRUE(db.execute("BEGIN"));
    ASSERT_TRUE(db.execute("INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A')"));
    auto insert = db.prepare("INSERT INTO visits(url, visit_time) VALUES (1, ?1)");
    ASSERT_TRUE(insert);
    for (std::int64_t i = 0; i < 60'000; ++i) {
      // Visit i is i seconds old and newer rows are inserted first. Keeping the newest 50,000
      // leaves i from 0 to 49,999, which are the two ends checked below.
      ASSERT_TRUE(insert->execute({(kNow - i + kWindowsEpochOffsetSeconds) * 1'000'000}));
    }
    ASSERT_TRUE(db.execute("COMMIT"));
  }
  const auto read = read_chromium_history(chrome, kNow);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 50'000u);
  EXPECT_EQ(read->front().visited_at, kNow);
  EXPECT_EQ(read->back().visited_at, kNow - 49'999);
}

// Reads a database that another connection still has open, with its newest row only in the
// write-ahead log, and checks that the copy shows the row, refuses writes and leaves the original
// files as they were.
TEST_F(ImportReading, ASnapshotReadsACopyWithItsLogAndRefusesWrites) {
  const fs::path live = fs::path(home.path()) / "History";
  // This connection has to stay open during the whole test: closing the last connection moves the
  // log into the database and removes it, and the case would be gone.
  auto browser = database(live, std::string(kChromiumSchema) + "PRAGMA journal_mode=WAL;");
  ASSERT_TRUE(browser.execute("INSERT INTO urls(id, url, title) VALUES (1, 'https://in-the-log.example/', 'L')"));
  fs::path wal = live;
  wal += "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);  // the row is still only in the other browser's log
  // Both files are kept byte by byte. Merely opening the original with its log could change either
  // of them, and the comparison after the block would show it.
  const std::string live_before = read_whole(live);
  const std::string wal_before = read_whole(wal);
  {
    auto snapshot = open_snapshot(live);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->folder().filename().string().starts_with("nomvel-import-"));
    // The prefix is followed by six more characters, so snapshots open at the same time can have
    // folders of their own.
    EXPECT_EQ(snapshot->folder().filename().string().size(), std::string("nomvel-import-").size() + 6);
    auto statement = snapshot->connection().prepare("SELECT url FROM urls");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(statement->row().read_text(0).value_or(""), "https://in-the-log.example/");
    statement->reset();
    // The statements are valid for the copied schema, so a failure comes from the connection
    // refusing to write.
    EXPECT_FALSE(snapshot->connection().execute("INSERT INTO urls(id, url, title) VALUES (2, 'x', 'y')"));
    EXPECT_FALSE(snapshot->connection().execute("DELETE FROM urls"));
    // Nothing the copied schema holds is trusted.
    auto trusted = snapshot->connection().prepare("PRAGMA trusted_schema");
    ASSERT_TRUE(trusted);
    ASSERT_TRUE(trusted->step().value_or(false));
    EXPECT_EQ(trusted->row().read_i64(0).value_or(-1), 0);
    trusted->reset();
  }
  // The block has ended and the snapshot with it, which must take the copy and its folder away.
  EXPECT_TRUE(snapshot_folders().empty());
  EXPECT_EQ(read_whole(live), live_before);
  EXPECT_EQ(read_whole(wal), wal_before);

  EXPECT_EQ(open_snapshot(fs::path(home.path())).error(), ImportError::Missing);  // a folder
  // A pipe in the database's place is no database, and reading it would wait for a writer that never comes.
  const fs::path pipe = fs::path(outside.path()) / "History";
  // Lies outside the home, and nothing opens it for writing; a reader that opened it as a file
  // would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_EQ(open_snapshot(pipe).error(), ImportError::Missing);
  fs::remove(pipe);
  EXPECT_EQ(open_snapshot(fs::path(home.path()) / "none").error(), ImportError::Missing);
  write_file(fs::path(home.path()) / "garbage", std::string(4096, 'x'));
  {
    auto garbage = open_snapshot(fs::path(home.path()) / "garbage");
    // Either outcome will do: the refusal may come when the copy is opened or when the first
    // statement needs the file's header. It must not be possible to read from it.
    EXPECT_TRUE(!garbage || !garbage->connection().prepare("SELECT 1 FROM urls"));
  }
  EXPECT_TRUE(snapshot_folders().empty());
}

// The two files are merged root by root. Entries of the bookmark bar stand at the top level, those
// of the local file before those of the account, while "other" of both files ends up in one
// folder; a root with nothing in it gives no folder.
TEST_F(ImportReading, ChromiumBookmarkFilesBecomeOneTree) {
  const fs::path profile = chrome_root() / "Default";
  // Only entries that are clearly a link or a folder survive: a url entry without an address or
  // with a number for one, a separator, bare values and an entry without a type are dropped, and
  // their neighbours are still read.
  write_file(profile / "Bookmarks", R"({"checksum":"x","roots":{
      "bookmark_bar":{"name":"Bar","type":"folder","children":[
        {"name":"One","type":"url","url":"https://one.example/"},
        {"name":"Box","type":"folder","children":[{"type":"url","name":"Two","url":"https://two.example/"},
                                                 {"type":"url","name":"No address"},
                                                 {"type":"url","name":"Number","url":7}]},
        {"name":"Odd","type":"separator"}, 5, "text",
        {"name":"Typeless","url":"https://typeless.example/"}]},
      "other":{"name":"  ","children":[{"name":"Three","type":"url","url":"https://three.example/"}]},
      "synced":{"name":"Phone","children":[]}},"version":1})");
  // The name of "other" is blank in the first file, so the one given here is used for the joint
  // folder. A title that is a number becomes an empty title, and the link stays; a root that is a
  // list is ignored.
  write_file(profile / "AccountBookmarks", R"({"roots":{
      "bookmark_bar":{"children":[{"name":"Four","type":"url","url":"https://four.example/"}]},
      "other":{"name":"Account other","children":[{"name":5,"type":"url","url":"https://five.example/"}]},
      "synced":[]}})");
  const auto tree = read_chromium_bookmarks(profile);
  ASSERT_TRUE(tree);
  EXPECT_EQ(shown(*tree),
            shown({link("One", "https://one.example/"), folder("Box", {link("Two", "https://two.example/")}),
                   link("Four", "https://four.example/"),
                   folder("Account other", {link("Three", "https://three.example/"), link("", "https://five.example/")})}));

  // Only the account file: its tree alone; an "other" root with a name of its own names its folder.
  fs::remove(profile / "Bookmarks");
  const auto account = read_chromium_bookmarks(profile);
  ASSERT_TRUE(account);
  EXPECT_EQ(shown(*account), shown({link("Four", "https://four.example/"),
                                    folder("Account other", {link("", "https://five.example/")})}));
  // "synced" has no name at all here, so its folder gets the built-in "Mobile bookmarks".
  write_file(profile / "AccountBookmarks",
             R"({"roots":{"other":{"name":"","children":[{"name":"S","type":"url","url":"https://s.example/"}]},)"
             R"("synced":{"children":[{"name":"M","type":"url","url":"https://m.example/"}]}}})");
  // A failed read becomes an empty tree, so it shows as a mismatch of texts and not as access to a
  // value that is not there.
  EXPECT_EQ(shown(read_chromium_bookmarks(profile).value_or(std::vector<ImportedBookmark>{})),
            shown({folder("Other bookmarks", {link("S", "https://s.example/")}),
                   folder("Mobile bookmarks", {link("M", "https://m.example/")})}));
}

// Tells the errors apart: Missing when there is nothing to read, Unreadable when the content
// cannot be used, Permission when the system denies it. A partly good input gives no partial
// result.
TEST_F(ImportReading, MalformedOrMissingInputIsRefusedWithItsError) {
  const fs::path profile = chrome_root() / "Default";
  const std::string good = R"({"roots":{"bookmark_bar":{"children":[]}}})";
  struct Case {
    const char* name;
    std::optional<std::string> bookmarks;
    std::optional<std::string> account;
    ImportError expected;
  };
  // The second file counts too: a valid "Bookmarks" beside a broken "AccountBookmarks" is refused
  // as a whole. The last row is well-formed JSON, 300 lists deep, and is refused for its depth
  // alone.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, ImportError::Missing},
      {"not JSON", std::string("{\"roots\":{"), std::nullopt, ImportError::Unreadable},
      {"trailing text", good + "x", std::nullopt, ImportError::Unreadable},
      {"an array", std::string("[]"), std::nullopt, ImportError::Unreadable},
      {"no roots", std::string(R"({"version":1})"), std::nullopt, ImportError::Unreadable},
      {"a bad second file spoils a good first one", good, std::string("nope"), ImportError::Unreadable},
      {"nesting beyond the reader's depth", "{\"roots\":{\"other\":{\"children\":[" +
                                                std::string(300, '[') + std::string(300, ']') + "]}}}",
       std::nullopt, ImportError::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile);
    fs::create_directories(profile);
    if (c.bookmarks) write_file(profile / "Bookmarks", *c.bookmarks);
    if (c.account) write_file(profile / "AccountBookmarks", *c.account);
    const auto read = read_chromium_bookmarks(profile);
    ASSERT_FALSE(read) << shown(*read);
    EXPECT_EQ(read.error(), c.expected);
  }

  // Sizes: 32 MiB is read (here: refused only for its content), one byte more is refused before it is read.
  fs::remove_all(profile);
  write_file(profile / "Bookmarks", good);
  fs::resize_file(profile / "Bookmarks", kMaxBookmarkFileBytes + 1);
  EXPECT_EQ(read_chromium_bookmarks(profile).error(), ImportError::Unreadable);
  std::string padded = good;
  // Spaces are allowed after a JSON value, so the file stays valid while it grows to exactly the
  // bound.
  padded.resize(kMaxBookmarkFileBytes, ' ');
  write_file(profile / "Bookmarks", padded);
  EXPECT_TRUE(read_chromium_bookmarks(profile));

  // History databases that cannot be read.
  write_file(profile / "History", std::string(8192, 'x'));
  EXPECT_EQ(read_chromium_history(profile, kNow).error(), ImportError::Unreadable);
  fs::remove(profile / "History");
  EXPECT_EQ(read_chromium_history(profile, kNow).error(), ImportError::Missing);
  // A proper database without the tables that the statement needs: the file opens, and the failure
  // comes from the statement.
  database(profile / "History", "CREATE TABLE other(x);");
  EXPECT_EQ(read_chromium_history(profile, kNow).error(), ImportError::Unreadable);
  fs::remove(profile / "History");
  {
    auto db = database(profile / "History", kChromiumSchema);
    // Written in its own block, so that the database is complete on disk before it is read. The
    // visit lies inside the window, or the row would not be selected and the NULL address not
    // noticed.
    ASSERT_TRUE(db.execute("INSERT INTO urls(id, url, title) VALUES (1, NULL, 'x')"));
    ASSERT_TRUE(db.execute("INSERT INTO visits(url, visit_time) VALUES (1, ?1)",
                           {(kNow + kWindowsEpochOffsetSeconds) * 1'000'000}));
  }
  EXPECT_EQ(read_chromium_history(profile, kNow).error(), ImportError::Unreadable);  // a row without its address
  const fs::path places = firefox_root() / "p";
  {
    auto db = database(places / "places.sqlite", kPlacesSchema);
    ASSERT_TRUE(db.execute("INSERT INTO moz_bookmarks(id, type, parent, position, title, guid) "
                           "VALUES (1, 2, NULL, 0, 'root', NULL)"));
  }
  EXPECT_EQ(read_places_bookmarks(places).error(), ImportError::Unreadable);  // a row without its guid
  EXPECT_TRUE(snapshot_folders().empty());

  // The superuser is not held back by permission bits, so the check would fail when the tests run
  // as root.
  if (::geteuid() != 0) {
    fs::remove_all(profile);
    write_file(profile / "Bookmarks", good);
    ::chmod((profile / "Bookmarks").c_str(), 0);
    EXPECT_EQ(read_chromium_bookmarks(profile).error(), ImportError::Permission);
    ::chmod((profile / "Bookmarks").c_str(), 0600);
  }
}

// The special folders are recognised by their guids, not by their titles. The toolbar's children
// come first at the top level, then the menu and the unfiled folder under shown names of their
// own; the mobile folder is empty here and leaves nothing.
TEST_F(ImportReading, PlacesBookmarksAreTheToolbarThenTheThreeFolders) {
  const fs::path places = firefox_root() / "p";
  {
    auto db = database(places / "places.sqlite", kPlacesSchema);
    // Parentless, with the four special folders below it. It gives no folder of its own in the
    // result.
    add_places_item(db, 1, std::nullopt, 2, 0, "", std::nullopt, "root________");
    add_places_item(db, 2, 1, 2, 0, "menu", std::nullopt, "menu________");
    add_places_item(db, 3, 1, 2, 1, "toolbar", std::nullopt, "toolbar_____");
    add_places_item(db, 4, 1, 2, 2, "unfiled", std::nullopt, "unfiled_____");
    add_places_item(db, 5, 1, 2, 3, "mobile", std::nullopt, "mobile______");
    // Inserted before "First" but with the higher position, so the expected order can come only
    // from the position column.
    add_places_item(db, 10, 3, 1, 1, "Second", "https://second.example/");
    add_places_item(db, 11, 3, 1, 0, "First", "https://first.example/");
    add_places_item(db, 12, 3, 3, 2, "", std::nullopt);  // a separator
    // A link without a place has no address and is dropped, while the separator above and the
    // folder below show that each kind of row is handled on its own.
    add_places_item(db, 13, 3, 1, 3, "No place", std::nullopt);
    add_places_item(db, 14, 3, 2, 4, "Folder", std::nullopt);
    add_places_item(db, 15, 14, 1, 0, "Inner", "https://inner.example/");
    add_places_item(db, 20, 2, 1, 0, "Menu item", "https://menu.example/");
    add_places_item(db, 30, 4, 1, 0, "Unfiled item", "https://unfiled.example/");
    // A damaged table: a folder that names itself as its own child, and one item under two parents.
    add_places_item(db, 40, 4, 2, 1, "Loop", std::nullopt);
    // Points at place 10010, which belongs to "Second", so the item has a valid address and could
    // be left out only because of where it hangs.
    ASSERT_TRUE(db.execute("INSERT INTO moz_bookmarks(id, type, fk, parent, position, title, guid) "
                           "VALUES (41, 1, 10010, 40, 0, 'Twice', 'twice')"));
    // Item 40 leaves the unfiled folder and becomes its own parent. Neither it nor item 41 can be
    // reached from a special folder any more, so the walk neither loops nor shows them.
    ASSERT_TRUE(db.execute("UPDATE moz_bookmarks SET parent = 40 WHERE id = 40"));
  }
  const auto tree = read_places_bookmarks(places);
  ASSERT_TRUE(tree);
  EXPECT_EQ(shown(*tree), shown({link("First", "https://first.example/"), link("Second", "https://second.example/"),
                                 folder("Folder", {link("Inner", "https://inner.example/")}),
                                 folder("Bookmarks Menu", {link("Menu item", "https://menu.example/")}),
                                 folder("Other Bookmarks", {link("Unfiled item", "https://unfiled.example/")})}));
}

// Builds a chain of 60 folders and walks down the result to find where the reader stopped.
TEST_F(ImportReading, APlacesFolderFortyNineLevelsDownComesBackEmpty) {
  const fs::path places = firefox_root() / "p";
  {
    auto db = database(places / "places.sqlite", kPlacesSchema);
    ASSERT_TRUE(db.execute("BEGIN"));
    add_places_item(db, 1, std::nullopt, 2, 0, "", std::nullopt, "menu________");
    for (std::int64_t depth = 0; depth < 60; ++depth) {
      // Folder number `depth` has the id 100 + depth and hangs under 99 + depth; the first one
      // hangs under the menu folder with id 1.
      add_places_item(db, 100 + depth, depth == 0 ? 1 : 99 + depth, 2, 0, "f" + std::to_string(depth), std::nullopt);
      // Each folder also holds a link, at position 1 and so behind the next folder. If the cut-off
      // folder came back with any of its content, the link would be there.
      add_places_item(db, 1000 + depth, 100 + depth, 1, 1, "l" + std::to_string(depth),
                      "https://l" + std::to_string(depth) + ".example/");
    }
    ASSERT_TRUE(db.execute("COMMIT"));
  }
  const auto tree = read_places_bookmarks(places);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  // Starts at the menu folder with depth 0, so "f0" is reached at 1 and "f48" at 49. The walk goes
  // on as long as the first child is a folder.
  const ImportedBookmark* node = &(*tree)[0];
  int depth = 0;
  while (!node->children.empty() && !node->children[0].url) {
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kPlacesFolderDepthLimit);  // "f48" is built at depth 49, without children
  EXPECT_EQ(node->title, "f48");
  EXPECT_TRUE(node->children.empty());
}

// Compares the SQL texts exactly and also prepares each against its schema, so a table or column
// that the statement names and the schema lacks fails here too.
TEST_F(ImportReading, TheReadersStatementsAreTheTextsTheDatabaseIsAskedWith) {
  // Joins the parts with a line break and nine spaces, which is how the statements are laid out;
  // the whitespace is part of the comparison.
  const auto lines = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out += (out.empty() ? "" : "\n         ") + std::string(part);
    return out;
  };
  const struct {
    std::string_view statement;
    std::string_view schema;
    std::string expected;
    int parameters;
  } cases[] = {
      {kPlacesHistorySql, kPlacesSchema,
       lines({"SELECT p.url, coalesce(p.title, ''), v.visit_date",
              "FROM moz_historyvisits v JOIN moz_places p ON p.id = v.place_id",
              "WHERE v.visit_date >= ?1 ORDER BY v.visit_date DESC LIMIT ?2"}),
       2},
      {kPlacesBookmarksSql, kPlacesSchema,
       lines({"SELECT b.id, b.parent, b.type, coalesce(b.title, ''), p.url, b.guid",
              "FROM moz_bookmarks b LEFT JOIN moz_places p ON p.id = b.fk", "ORDER BY b.parent, b.position"}),
       0},
      {kChromiumHistorySql, kChromiumSchema,
       lines({"SELECT u.url, u.title, v.visit_time FROM visits v JOIN urls u ON u.id = v.url",
              "WHERE v.visit_time >= ?1 ORDER BY v.visit_time DESC LIMIT ?2"}),
       2},
      {kSafariHistorySql,
       "CREATE TABLE history_items(id INTEGER PRIMARY KEY, url TEXT);"
       "CREATE TABLE history_visits(id INTEGER PRIMARY KEY, history_item INTEGER, visit_time REAL, title TEXT);",
       lines({"SELECT i.url, coalesce(v.title, ''), v.visit_time",
              "FROM history_visits v JOIN history_items i ON i.id = v.history_item",
              "WHERE v.visit_time >= ?1 ORDER BY v.visit_time DESC LIMIT ?2"}),
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case gets a file with a number of its own, because two of them use the same schema and
    // creating the tables twice in one file would fail.
    auto db = database(fs::path(outside.path()) / ("schema" + std::to_string(n++) + ".sqlite"), c.schema);
    auto statement = db.prepare(c.statement);
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->sql(), c.expected);
    // The number of parameters is what the callers have to bind: the history statements take the
    // start of the window and the row limit, the bookmark statement none.
    EXPECT_EQ(statement->parameter_count(), static_cast<std::size_t>(c.parameters));
  }
}

TEST_F(ImportReading, PlacesBookmarkRowsAreReadUpToTheirBound) {
  // The toolbar root, then one bookmark more than the bound leaves room for.
  auto db = database(firefox_root() / "p/places.sqlite", kPlacesSchema);
  // Writes the toolbar folder and 100,001 links under it with recursive SQL, which is far quicker
  // than single inserts. Link i has the id i + 1, because 1 is taken by the folder, and the
  // position i, so that the order of reading is known.
  ASSERT_TRUE(
      db.execute_script("INSERT INTO moz_bookmarks(id, type, fk, parent, position, title, guid) "
                        "VALUES (1, 2, NULL, NULL, 0, '', 'toolbar_____');"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
                        "INSERT INTO moz_places(id, url, title) SELECT i, 'https://b' || i || '.example/', '' FROM n;"
                        "INSERT INTO moz_bookmarks(id, type, fk, parent, position, title, guid) "
                        "SELECT id + 1, 1, id, 1, id, 'b', 'g' || id FROM moz_places;"));
  const auto tree = read_places_bookmarks(firefox_root() / "p");
  ASSERT_TRUE(tree);
  // The folder's row counts towards the bound as well, which leaves one row fewer for links: the
  // last one read is number 100,000 and number 100,001 is cut.
  ASSERT_EQ(tree->size(), kMaxPlacesBookmarkRows - 1);
  EXPECT_EQ(tree->back().url, "https://b100000.example/");
}

// Checks the two kinds of change that sanitation makes: dropping or lifting nodes, which does not
// count as truncation, and cutting at the node budget, which does.
TEST(ImportSanitation, PublicWebBookmarksAreKeptWithinTheNodeBudget) {
  struct Case {
    const char* name;
    std::vector<ImportedBookmark> tree;
    std::string expected;
    bool truncated;
  };
  std::vector<ImportedBookmark> deep = {link("deep", "https://deep.example/")};
  // Built from the inside out: the link is wrapped by d49 first and by d0 last, so d0 is the
  // outermost of 50 folders.
  for (int level = 49; level >= 0; --level) deep = {folder("d" + std::to_string(level), std::move(deep))};
  std::string deep_expected = "deep<https://deep.example/>";
  // The folders d0 to d47 stay. d48 and d49 are dissolved and the link moves up into d47, so it is
  // kept although its folders are not.
  for (int level = 47; level >= 0; --level) deep_expected = "d" + std::to_string(level) + "[" + deep_expected + "]";
  // Only http and https addresses without a user name or password stay. The folder "empty" held
  // nothing else than a dropped link and goes with it.
  const Case cases[] = {
      {"links that are no public web page go, and folders left empty",
       {link("ok", "https://ok.example/"), link("file", "file:///etc/passwd"), link("js", "javascript:alert(1)"),
        link("user", "https://u:p@x.example/"), folder("empty", {link("settings", "nomvel://settings")}),
        folder("kept", {link("http", "http://plain.example/")})},
       "ok<https://ok.example/> kept[http<http://plain.example/>]", false},
      {"folders deeper than 47 give their children to their parent", deep, deep_expected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto readout = sanitize_bookmarks(c.tree);
    EXPECT_EQ(shown(readout.tree), c.expected);
    EXPECT_EQ(readout.truncated, c.truncated);
  }

  std::vector<ImportedBookmark> many;
  for (int i = 0; i < 30'000; ++i) many.push_back(link("a", "https://a.example/" + std::to_string(i)));
  std::vector<ImportedBookmark> more;
  for (int i = 0; i < 30'000; ++i) more.push_back(link("b", "https://b.example/" + std::to_string(i)));
  // The sum passes the budget inside this folder: 30,000 links and the folder itself make 30,001
  // nodes, so 19,999 of its children still fit, and the link added after it does not.
  many.push_back(folder("more", std::move(more)));
  many.push_back(link("after", "https://after.example/"));
  const auto readout = sanitize_bookmarks(std::move(many));
  EXPECT_TRUE(readout.truncated);
  ASSERT_EQ(readout.tree.size(), 30'001u);  // the folder costs one node, its children the rest of the budget
  EXPECT_EQ(readout.tree.back().children.size(), 50'000u - 30'001u);
  // Only links are counted, so of the 50,000 nodes kept the one folder is left out.
  EXPECT_EQ(count_bookmarks(readout.tree), 50'000u - 1u);
}

// ---- Zen sessions ----------------------------------------------------------------------------------------------

std::string mozlz4_header(std::uint32_t size) {
  // The length is given because the magic ends in a zero byte, which a plain C string would lose.
  std::string out("mozLz40\0", 8);
  // The decoded size in four bytes, lowest first: 300, or 0x12C, becomes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out;
}
// The text as one LZ4 block of literals only, in its container.
std::string mozlz4(std::string_view text) {
  std::string out = mozlz4_header(static_cast<std::uint32_t>(text.size()));
  // The upper half of the first byte holds the number of literals. Up to 14 fit there directly; 15
  // announces that more length bytes follow.
  if (text.size() < 15) {
    out += static_cast<char>(text.size() << 4);
  } else {
    out += static_cast<char>(0xF0);
    std::size_t rest = text.size() - 15;
    // Each byte of 255 says that another follows, and the first smaller one ends the length. A
    // text of 300 leaves 285 after the 15 and is written as 255 and 30; with a rest of exactly 255
    // the closing byte is 0.
    for (; rest >= 255; rest -= 255) out += static_cast<char>(0xFF);
    out += static_cast<char>(rest);
  }
  return out + std::string(text);
}

// Hand-made blocks for the decoder, each with one property of the format or one fault in it. Any
// fault gives Unreadable, and no partly decoded text is returned.
TEST(MozLz4, TheContainerDecodesOnlyWhenEveryCheckHolds) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> decoded;  // none: unreadable
  };
  // The first byte of a block holds the literal count and the match length less 4. 0x32 is three
  // literals and a match of 6: "abc" with offset 3 gives nine characters. 0x13 with offset 1
  // repeats one letter 7 times, 8 in all, by reading bytes it has just written. 0x1F takes a
  // length byte: 15 + 5 + 4 is 24, and with the literal 25.
  const Case cases[] = {
      {"literals only", mozlz4("hello"), "hello"},
      {"literals with extension bytes", mozlz4(std::string(300, 'x')), std::string(300, 'x')},
      {"a block ending with a match", mozlz4_header(9) + "\x32"s + "abc" + "\x03\x00"s, "abcabcabc"},
      {"a match overlapping what it writes", mozlz4_header(8) + "\x13"s + "a" + "\x01\x00"s, "aaaaaaaa"},
      {"a long match", mozlz4_header(25) + "\x1F"s + "a" + "\x01\x00\x05"s, std::string(25, 'a')},
      {"a match then literals", mozlz4_header(6) + "\x10"s + "a" + "\x01\x00"s + "\x10"s + "b", "aaaaab"},
      {"nothing in a 12-byte file", mozlz4_header(0), ""},
      {"a match offset of 0", mozlz4_header(8) + "\x13"s + "a" + "\x00\x00"s, std::nullopt},
      {"a match offset beyond the output", mozlz4_header(8) + "\x13"s + "a" + "\x02\x00"s, std::nullopt},
      {"a match past the decoded size", mozlz4_header(5) + "\x13"s + "a" + "\x01\x00"s, std::nullopt},
      {"half an offset", mozlz4_header(4) + "\x13"s + "a" + "\x01"s, std::nullopt},
      {"literals past the input", mozlz4_header(5) + "\x50"s + "abc", std::nullopt},
      {"literals past the decoded size", mozlz4_header(2) + "\x30"s + "abc", std::nullopt},
      {"an extension past the input", mozlz4_header(300) + "\xF0\xFF"s, std::nullopt},
      {"one byte short of the size", mozlz4_header(6) + "\x50"s + "hello", std::nullopt},
      {"a size beyond 64 MiB", mozlz4_header(kMaxMozLz4DecodedBytes + 1) + "\x10"s + "a", std::nullopt},
      {"another magic", "mozLz41\0"s + mozlz4("x").substr(8), std::nullopt},
      {"shorter than the header", std::string("mozLz40\0\1", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_mozlz4(c.file);
    if (c.decoded) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded) << *decoded;
      EXPECT_EQ(decoded.error(), ImportError::Unreadable);
    }
  }
}

// Blocks as the reference compressor makes them, at its fastest and its strongest settings.
TEST(MozLz4, BlocksOfTheReferenceCompressorDecodeToTheirInput) {
  // A list of many similar entries, 37 different addresses in turn, which gives the compressor
  // plenty of matches at varied distances.
  std::string session = R"({"tabs":[)";
  for (int i = 0; i < 2'000; ++i)
    session += R"({"entries":[{"url":"https://site)" + std::to_string(i % 37) + R"(.example/"}]},)";
  session += "{}]}";
  std::string mixed;
  // Takes the top byte of a product that wraps around in 32 bits, for bytes that look irregular
  // but are the same in each run.
  for (std::uint32_t i = 0; i < 100'000; ++i) mixed.push_back(static_cast<char>((i * 2'654'435'761u) >> 24));
  for (const std::string& input : {session, mixed, std::string(1'000'000, 'z')}) {
    for (const bool strong : {false, true}) {
      // The library's upper bound for this input size, so that neither compressor can run out of
      // room even when the data does not shrink.
      std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))), '\0');
      const int made = strong ? LZ4_compress_HC(input.data(), block.data(), static_cast<int>(input.size()),
                                                static_cast<int>(block.size()), LZ4HC_CLEVEL_MAX)
                              : LZ4_compress_default(input.data(), block.data(), static_cast<int>(input.size()),
                                                     static_cast<int>(block.size()));
      ASSERT_GT(made, 0);
      // The block is cut to the bytes really written. The rest of the buffer is zeros and would be
      // taken as further block content.
      const auto decoded = decode_mozlz4(mozlz4_header(static_cast<std::uint32_t>(input.size())) +
                                         block.substr(0, static_cast<std::size_t>(made)));
      ASSERT_TRUE(decoded) << input.size() << (strong ? " strong" : " fast");
      // Compared inside EXPECT_TRUE, so that a failure prints the size and the setting instead of
      // two texts of up to a million characters.
      EXPECT_TRUE(*decoded == input) << input.size() << (strong ? " strong" : " fast");
    }
  }
}

// A home with one Zen profile, "main", whose places database holds the bookmark "Kept". The tests
// add the session file, so each can also see what remains without it.
class ZenImport : public ImportReading {
 protected:
  ZenImport() {
    write_file(root() / "profiles.ini", "[Profile0]\nName=Zen\nPath=main\nDefault=1\n");
    auto db = database(root() / "main/places.sqlite", kPlacesSchema);
    add_places_item(db, 1, std::nullopt, 2, 0, "", std::nullopt, "toolbar_____");
    add_places_item(db, 2, 1, 1, 0, "Kept", "https://kept.example/");
  }
  fs::path root() const { return environment.home / ".zen"; }
  // Wraps the JSON in the compressed container that the session reader expects; text written
  // directly would be refused.
  void write_session(std::string_view json) { write_file(root() / "main/zen-sessions.jsonlz4", mozlz4(json)); }
};

// One session file carries both results: tabs marked as essential become the essentials, and the
// other pinned tabs become folders by space and group behind the profile's own bookmarks.
TEST_F(ZenImport, EssentialsAndPinnedTabsComeFromTheSessionFile) {
  // The address a tab was pinned with goes before its current one, and a static label before the
  // title. A pinned address that is not a web page drops the tab, without falling back to its
  // current one. Without a usable index the last entry is taken, as for 2.5, -1 and 1e0; an index
  // of 0, or one beyond the entries, gives none. "pinned" has to be a true boolean, so "yes" does
  // not count.
  write_session(R"({"tabs":[
      {"pinned":true,"zenEssential":true,"_zenPinnedInitialState":{"entry":{"url":"https://e1.example/","title":"E1"}},
       "entries":[{"url":"https://other.example/"}]},
      {"pinned":true,"zenEssential":true,"entries":[{"url":"https://e1.example/","title":"Again"}]},
      {"pinned":true,"zenEssential":true,"zenStaticLabel":"Static","entries":[{"url":"http://e2.example/","title":"Two"}],"index":1},
      {"pinned":true,"zenEssential":true,"_zenPinnedInitialState":{"entry":{"url":"file:///x"}},
       "entries":[{"url":"https://current.example/"}]},
      {"pinned":true,"zenWorkspace":"w1","groupId":"g2","index":2.5,
       "entries":[{"url":"https://first.example/"},{"url":"https://p1.example/","title":"P1"}]},
      {"pinned":true,"zenWorkspace":"w1","groupId":"g1","entries":[{"url":"https://p2.example/","title":"P2"}]},
      {"pinned":true,"entries":[{"url":"https://p3.example/","title":"P3"}]},
      {"pinned":true,"zenWorkspace":"w2","groupId":"loopA","entries":[{"url":"https://p4.example/","title":"P4"}]},
      {"pinned":true,"index":0,"entries":[{"url":"https://zero.example/"}]},
      {"pinned":true,"index":18446744073709551616,"entries":[{"url":"https://wide.example/"}]},
      {"pinned":true,"index":-1,"entries":[{"url":"https://first.example/"},{"url":"https://p5.example/","title":"P5"}]},
      {"pinned":true,"index":1e0,"entries":[{"url":"https://first.example/"},{"url":"https://p6.example/","title":"P6"}]},
      {"pinned":"yes","entries":[{"url":"https://not-pinned.example/"}]},
      5],
    "folders":[{"id":"g1","name":"Outer"},{"id":"g2","name":"Inner","parentId":"g1"},
               {"id":"loopA","name":"A","parentId":"loopB"},{"id":"loopB","name":7,"parentId":"loopA"},{"name":"no id"}],
    "spaces":[{"uuid":"w1","name":"Work"},{"uuid":"w2","name":"   "},{"uuid":"w3"}]})");
  const auto profiles = list_source_profiles(environment, ImportSourceKind::Zen);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].has_essentials);

  const auto essentials = read_essentials(environment, ImportSourceKind::Zen, "main");
  ASSERT_TRUE(essentials);
  // Four tabs are marked essential. The second repeats the first address and the fourth was pinned
  // to a file, so two are left.
  ASSERT_EQ(essentials->size(), 2u);
  EXPECT_EQ((*essentials)[0].url, "https://e1.example/");
  EXPECT_EQ((*essentials)[0].title, "E1");
  EXPECT_EQ((*essentials)[1].url, "http://e2.example/");
  EXPECT_EQ((*essentials)[1].title, "Static");

  const auto bookmarks = read_bookmarks(environment, ImportSourceKind::Zen, "main");
  ASSERT_TRUE(bookmarks);
  // "Inner" names "Outer" as its parent, so the two are nested inside the space "Work". Tabs
  // without a space and those of a space with a blank name fall into separate folders called
  // "Space". loopA and loopB name each other: the climb stops once it comes round, and loopB,
  // whose name is a number, shows as "Folder".
  EXPECT_EQ(shown(bookmarks->tree),
            shown({link("Kept", "https://kept.example/"),
                   folder("Work", {folder("Outer", {folder("Inner", {link("P1", "https://p1.example/")}),
                                                    link("P2", "https://p2.example/")})}),
                   folder("Space", {link("P3", "https://p3.example/"), link("P5", "https://p5.example/"),
                                    link("P6", "https://p6.example/")}),
                   folder("Space", {folder("Folder", {folder("A", {link("P4", "https://p4.example/")})})})}));

  // Each distinct address once, and no more than 64 essentials.
  std::string many = R"({"tabs":[)";
  for (int i = 0; i < 70; ++i) {
    many += (i ? "," : "") + std::string(R"({"pinned":true,"zenEssential":true,"entries":[{"url":"https://e)") +
            std::to_string(i) + R"(.example/"}]})";
  }
  write_session(many + "]}");
  const auto capped = read_essentials(environment, ImportSourceKind::Zen, "main");
  ASSERT_TRUE(capped);
  // The 70 addresses differ, so only the bound cuts them; it keeps the first 64, e0 to e63.
  ASSERT_EQ(capped->size(), kMaxImportedEssentials);
  EXPECT_EQ(capped->back().url, "https://e63.example/");
}

// Tells an absent session from a broken one. Without the file there are no essentials to give, but
// the bookmarks are still read; a file that is there and cannot be used fails both kinds, so an
// incomplete result is not taken for a full one.
TEST_F(ZenImport, ASessionFileThatCannotBeReadFailsBothKinds) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<ImportError> essentials;  // none: read, with no essentials
    std::optional<ImportError> bookmarks;
  };
  // Depth 127 is the last one parsed and 128 is refused. The allowed one holds no tabs, just like
  // "[1,2]", and both count as a session with nothing in it.
  const Case cases[] = {
      {"no session file", std::nullopt, ImportError::Missing, std::nullopt},
      {"another kind of file", std::string("{\"tabs\":[]}"), ImportError::Unreadable, ImportError::Unreadable},
      {"not JSON inside", mozlz4("{\"tabs\":["), ImportError::Unreadable, ImportError::Unreadable},
      {"JSON too deep", mozlz4(std::string(128, '[') + std::string(128, ']')), ImportError::Unreadable,
       ImportError::Unreadable},
      {"JSON of another shape", mozlz4("[1,2]"), std::nullopt, std::nullopt},
      {"JSON as deep as allowed", mozlz4(std::string(127, '[') + std::string(127, ']')), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Does nothing when the file is not there, as in the first case; later it clears what the case
    // before has written.
    fs::remove(root() / "main/zen-sessions.jsonlz4");
    if (c.file) write_file(root() / "main/zen-sessions.jsonlz4", *c.file);
    const auto essentials = read_essentials(environment, ImportSourceKind::Zen, "main");
    EXPECT_EQ(essentials ? std::nullopt : std::optional(essentials.error()), c.essentials);
    if (essentials) EXPECT_TRUE(essentials->empty());
    const auto bookmarks = read_bookmarks(environment, ImportSourceKind::Zen, "main");
    EXPECT_EQ(bookmarks ? std::nullopt : std::optional(bookmarks.error()), c.bookmarks);
    // With no pinned tabs to add, the tree is just what the places database holds.
    if (bookmarks) EXPECT_EQ(shown(bookmarks->tree), "Kept<https://kept.example/>");
  }
  // Only Zen reads essentials: another source has none, without looking.
  const auto other = read_essentials(environment, ImportSourceKind::Firefox, "nothing");
  // The profile "nothing" does not exist, so an attempt to look it up would have given an error
  // here.
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// ---- Favicons ----------------------------------------------------------------------------------------------------

constexpr std::string_view kChromiumFaviconSchema =
    "CREATE TABLE icon_mapping(id INTEGER PRIMARY KEY, page_url LONGVARCHAR NOT NULL, icon_id INTEGER);"
    "CREATE TABLE favicon_bitmaps(id INTEGER PRIMARY KEY, icon_id INTEGER NOT NULL, image_data BLOB,"
    " width INTEGER DEFAULT 0, height INTEGER DEFAULT 0);";
// Pages and icons are joined through a table of pairs, so one page can have several icons, and
// width stands with the icon itself.
constexpr std::string_view kPlacesFaviconSchema =
    "CREATE TABLE moz_icons(id INTEGER PRIMARY KEY, icon_url TEXT, width INTEGER NOT NULL DEFAULT 0, data BLOB);"
    "CREATE TABLE moz_pages_w_icons(id INTEGER PRIMARY KEY, page_url TEXT NOT NULL);"
    "CREATE TABLE moz_icons_to_pages(page_id INTEGER NOT NULL, icon_id INTEGER NOT NULL,"
    " PRIMARY KEY(page_id, icon_id)) WITHOUT ROWID;";

store::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Each icon of a page is one bitmap row of its own icon, so the rows come back in the order they were added.
void add_chromium_icon(store::Connection& db, std::string_view page, std::int64_t width, const store::Bytes& image) {
  // Static, so the ids go on rising over all calls in the process; two icons of one database
  // cannot share an id.
  static std::int64_t next = 0;
  const std::int64_t icon = ++next;
  ASSERT_TRUE(db.execute("INSERT INTO icon_mapping(page_url, icon_id) VALUES (?1, ?2)", {page, icon}));
  // The third parameter is used for both width and height: all icons here are square.
  ASSERT_TRUE(db.execute("INSERT INTO favicon_bitmaps(icon_id, image_data, width, height) VALUES (?1, ?2, ?3, ?3)",
                         {icon, image, width}));
}
void add_places_icon(store::Connection& db, std::string_view page, std::int64_t width, const store::Bytes& image) {
  ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO moz_pages_w_icons(page_url) VALUES (?1)", {page}));
  ASSERT_TRUE(db.execute("INSERT INTO moz_icons(icon_url, width, data) VALUES ('i', ?1, ?2)", {width, image}));
  // last_insert_rowid() is the icon inserted by the statement before, so nothing may be inserted
  // between the two.
  ASSERT_TRUE(
      db.execute("INSERT INTO moz_icons_to_pages(page_id, icon_id) SELECT p.id, last_insert_rowid() "
                 "FROM moz_pages_w_icons p WHERE p.page_url = ?1",
                 {page}));
}

std::string shown(const std::vector<ImportedFavicon>& icons) {
  std::string out;
  for (const ImportedFavicon& icon : icons) out += (out.empty() ? "" : " ") + icon.site + "=" + text_of(icon.image);
  return out;
}

// Makes a Chrome and a Firefox profile that count as such, but writes no icon database; each test
// adds its own or shows what happens without one.
class FaviconImport : public ImportReading {
 protected:
  FaviconImport() {
    write_file(chrome_root() / "Default/History", "");
    write_file(firefox_root() / "profiles.ini", "[Profile0]\nName=Main\nPath=main\nDefault=1\n");
    database(firefox_root() / "main/places.sqlite", kPlacesSchema);
  }
};

// The key is the origin in normal form: the host in lower case and the default port 443 left out,
// so the first two rows give the same key, while port 8443 stays part of it. Path, query and
// fragment do not count, and other schemes or text that is no address have no key.
TEST(FaviconSiteKey, OnlyHttpsPagesHaveTheirOriginAsKey) {
  const struct {
    std::string_view page;
    std::optional<std::string> key;
  } cases[] = {
      {"https://a.example/one?x#y", "https://a.example"},
      {"HTTPS://A.Example:443/two", "https://a.example"},
      {"https://a.example:8443/", "https://a.example:8443"},
      {"http://a.example/", std::nullopt},
      {"wss://a.example/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site_key(c.page), c.key) << c.page;
}

// Sites are answered in the order in which they were asked for, not in that of the database. A
// site without a usable icon is left out, so the result can be shorter than the list.
TEST_F(FaviconImport, EachWantedSiteGetsItsBestSizedIconInWantedOrder) {
  auto db = database(chrome_root() / "Default/Favicons", kChromiumFaviconSchema);
  // Three pages of one origin compete for the same site. 32 is preferred to the smaller 16 and
  // also to the larger 64; "two" has no 32, and there 64 goes before 16.
  add_chromium_icon(db, "https://three.example/a", 16, bytes_of("3-16"));
  add_chromium_icon(db, "https://three.example/b", 32, bytes_of("3-32"));
  add_chromium_icon(db, "https://three.example/c", 64, bytes_of("3-64"));
  add_chromium_icon(db, "https://two.example/", 16, bytes_of("2-16"));
  add_chromium_icon(db, "https://two.example/", 64, bytes_of("2-64"));
  add_chromium_icon(db, "https://same.example/", 48, bytes_of("first"));
  // The same size as the row before: on a tie the first row found is kept.
  add_chromium_icon(db, "https://same.example/", 48, bytes_of("second"));
  add_chromium_icon(db, "http://plain.example/", 32, bytes_of("plain"));
  add_chromium_icon(db, "https://empty.example/", 32, {});
  add_chromium_icon(db, "https://kept.example/", 32, store::Bytes(kMaxFaviconImageBytes, 'k'));
  // One byte over the bound, while "kept" is exactly on it. The site then has no icon, as it has
  // no other candidate.
  add_chromium_icon(db, "https://large.example/", 32, store::Bytes(kMaxFaviconImageBytes + 1, 'l'));
  add_chromium_icon(db, "https://last.example/", 32, bytes_of("last"));
  // There is an icon but nobody asked for the site, so it must not be in the result.
  add_chromium_icon(db, "https://unwanted.example/", 32, bytes_of("unwanted"));

  std::vector<std::string> wanted{"https://two.example",  "https://three.example", "https://same.example",
                                  "http://plain.example", "https://empty.example", "https://large.example",
                                  "https://kept.example"};
  while (wanted.size() < kMaxWantedFaviconSites) wanted.push_back("https://filler" + std::to_string(wanted.size()));
  wanted.push_back("https://last.example");  // the 513th

  const auto icons = read_favicons(environment, ImportSourceKind::Chrome, "Default", wanted);
  ASSERT_TRUE(icons);
  // Of the seven real sites, "plain" is not https, "empty" has no image data and "large" is too
  // big, which leaves four. "last" has a good icon but stands behind the bound on wanted sites.
  ASSERT_EQ(icons->size(), 4u) << shown(*icons);
  EXPECT_EQ(icons->at(0).site, "https://two.example");
  EXPECT_EQ(text_of(icons->at(0).image), "2-64");
  EXPECT_EQ(icons->at(1).site, "https://three.example");
  EXPECT_EQ(text_of(icons->at(1).image), "3-32");
  EXPECT_EQ(icons->at(2).site, "https://same.example");
  EXPECT_EQ(text_of(icons->at(2).image), "first");
  EXPECT_EQ(icons->at(3).site, "https://kept.example");
  EXPECT_EQ(icons->at(3).image.size(), kMaxFaviconImageBytes);
  EXPECT_TRUE(snapshot_folders().empty());
}

// A width of 65535 marks an icon that is passed over whatever its data. For "fox" the 32 row has
// no data either, so the 16 one wins although it would rank lower; "only" has just a marked icon
// and drops out.
TEST_F(FaviconImport, PlacesIconsOfTheFullSizeMarkOrWithoutDataAreNeverCandidates) {
  auto db = database(firefox_root() / "main/favicons.sqlite", kPlacesFaviconSchema);
  add_places_icon(db, "https://fox.example/", 65535, bytes_of("rich"));
  add_places_icon(db, "https://fox.example/", 32, {});
  add_places_icon(db, "https://fox.example/", 16, bytes_of("small"));
  add_places_icon(db, "https://only.example/", 65535, bytes_of("rich only"));

  const auto icons =
      read_favicons(environment, ImportSourceKind::Firefox, "main", {"https://fox.example", "https://only.example"});
  ASSERT_TRUE(icons);
  EXPECT_EQ(shown(*icons), "https://fox.example=small");
}

TEST_F(FaviconImport, TheQueriesAreTheTextsTheDatabaseIsAskedWith) {
  const auto lines = [](std::initializer_list<std::string_view> parts, std::size_t indent) {
    std::string out;
    for (const std::string_view part : parts)
      out += (out.empty() ? "" : "\n" + std::string(indent, ' ')) + std::string(part);
    return out;
  };
  const struct {
    // Refers to the query constants themselves, so each row ties a family's texts to the schema
    // they have to run on.
    const FaviconQueries& queries;
    std::string_view schema;
    std::string list;
    std::string_view image;
  } cases[] = {
      {kPlacesFaviconQueries, kPlacesFaviconSchema,
       lines({"SELECT p.page_url, i.id, i.width FROM moz_pages_w_icons p",
              "JOIN moz_icons_to_pages t ON t.page_id = p.id", "JOIN moz_icons i ON i.id = t.icon_id",
              "WHERE i.width <> 65535 AND length(i.data) > 0"},
             13),
       "SELECT data FROM moz_icons WHERE id = ?1"},
      {kChromiumFaviconQueries, kChromiumFaviconSchema,
       lines({"SELECT m.page_url, b.id, b.width FROM icon_mapping m", "JOIN favicon_bitmaps b ON b.icon_id = m.icon_id",
              "WHERE length(b.image_data) > 0"},
             9),
       "SELECT image_data FROM favicon_bitmaps WHERE id = ?1"},
  };
  for (const auto& c : cases) {
    // Both rounds use the same file. That works because the two schemas share no table name, so
    // the second adds its tables beside those of the first.
    auto db = database(fs::path(outside.path()) / "schema.sqlite", c.schema);
    auto list = db.prepare(c.queries.icon_list);
    auto image = db.prepare(c.queries.image);
    ASSERT_TRUE(list && image);
    EXPECT_EQ(list->sql(), c.list);
    EXPECT_EQ(image->sql(), c.image);
    EXPECT_EQ(image->parameter_count(), 1u);
  }
}

// Separates having no icons, which is a success with an empty list, from a fault, which is an
// error. Which one it is depends on whether anything was asked for and on what lies in the
// profile.
TEST_F(FaviconImport, NothingWantedOrNothingThereGivesNoIconsAndAFaultGivesItsError) {
  const auto failure = [](const ImportResult<std::vector<ImportedFavicon>>& read) {
    return read ? std::nullopt : std::optional(read.error());
  };
  // Not a database: it fails once it is opened, so an empty wanted list shows it was never opened.
  write_file(chrome_root() / "Default/Favicons", "not a database");
  EXPECT_EQ(read_favicons(environment, ImportSourceKind::Chrome, "Default", {}), std::vector<ImportedFavicon>{});
  EXPECT_EQ(failure(read_favicons(environment, ImportSourceKind::Chrome, "Default", {"https://a.example"})),
            ImportError::Unreadable);
  // Success even though no Safari folder exists: this source gives no icons and does not report
  // that as an error.
  EXPECT_EQ(read_favicons(environment, ImportSourceKind::Safari, "Default", {"https://a.example"}),
            std::vector<ImportedFavicon>{});
  // The first of the two has no such profile; the one after it has the profile but no icon
  // database in it. Both are Missing.
  EXPECT_EQ(failure(read_favicons(environment, ImportSourceKind::Chrome, "Profile 9", {"https://a.example"})),
            ImportError::Missing);
  EXPECT_EQ(failure(read_favicons(environment, ImportSourceKind::Firefox, "main", {"https://a.example"})),
            ImportError::Missing);
  EXPECT_TRUE(snapshot_folders().empty());
}

// ---- Arc ---------------------------------------------------------------------------------------------------------

using nlohmann::json;

// Arc as it lays itself out on Windows, under a local application-data folder of the test's home.
class ArcImport : public ImportReading {
 protected:
  // The platform and the application-data folder are set by hand, so the Windows layout can be
  // tested on any system. packages() dereferences the folder and relies on this.
  ArcImport() {
    environment.platform = ImportPlatform::Windows;
    environment.local_app_data = environment.home / "AppData/Local";
  }
  fs::path packages() const { return *environment.local_app_data / "Packages"; }
  fs::path arc_root() const { return packages() / "TheBrowserCompany.Arc_ttt/LocalCache/Local/Arc"; }
  void write_sidebar(const json& document) { write_file(arc_root() / "StorableSidebar.json", document.dump()); }
  // A sidebar of one container with these items (id → item), spaces and top apps.
  void write_container(const json& items, const json& spaces, const json& top_apps = json::array(),
                       const json& synced_top_apps = nullptr) {
    // The sidebar keeps its items as one flat list in which each id stands directly before its
    // item, and the item repeats the id inside.
    json list = json::array();
    for (const auto& [id, item] : items.items()) {
      json with_id = item;
      with_id["id"] = id;
      list.push_back(id);
      list.push_back(with_id);
    }
    // The first container has neither spaces nor items and has to be skipped: the reader looks for
    // the one with both keys, not for the first.
    json document = {{"sidebar",
                      {{"containers",
                        json::array({json{{"global", json::object()}},
                                     json{{"spaces", spaces}, {"items", list}, {"topAppsContainerIDs", top_apps}}})}}}};
    // Without a value the whole synchronisation part is left out, which is different from writing
    // it with an empty list.
    if (!synced_top_apps.is_null()) {
      document["sidebarSyncState"] = {{"container", {{"value", {{"topAppsContainerIDs", synced_top_apps}}}}}};
    }
    write_sidebar(document);
  }
};

// The title and the saved title lie in different places: the first on the item, the second inside
// its tab data and only when given.
json arc_tab(std::string_view url, std::string_view title = "", std::optional<std::string> saved = std::nullopt) {
  json tab = {{"savedURL", url}};
  if (saved) tab["savedTitle"] = *saved;
  return {{"title", title}, {"data", {{"tab", tab}}}};
}
json arc_list(std::string_view title, std::vector<std::string> children) {
  return {{"title", title}, {"data", {{"list", json::object()}}}, {"childrenIds", children}};
}
// An item with children but no data: neither a tab nor a folder, just a holder for what a space or
// the top apps point to.
json arc_group(std::vector<std::string> children) { return {{"childrenIds", children}}; }
// The marker that names a profile by its folder, used both on a space and between the entries of
// the top apps.
json custom_profile(std::string_view folder) { return {{"custom", {{"_0", {{"directoryBasename", folder}}}}}}; }

std::string shown(const std::vector<app::KeptSite>& sites) {
  std::string out;
  for (const app::KeptSite& site : sites) out += (out.empty() ? "" : " ") + site.title + "<" + site.url + ">";
  return out;
}

TEST_F(ArcImport, ProfilesComeFromUserDataBesideTheSidebarAndOnlyOnWindowsOrMacOs) {
  // "Profile 1" carries the name of Arc's own system profile. It has a history file like the
  // others, so it is only the name that keeps it out of the list.
  write_file(arc_root() / "User Data/Local State",
             R"({"profile":{"info_cache":{"Default":{"name":"Me"},"Profile 1":{"name":"__ARC_SYSTEM_PROFILE"},)"
             R"("Profile 2":{"name":"Work"}}}})");
  for (const std::string_view profile : {"Default", "Profile 1", "Profile 2"}) {
    write_file(arc_root() / "User Data" / profile / "History", "");
  }
  // A package of the same name without the data folder comes first and is passed over; another name never counts.
  fs::create_directories(packages() / "TheBrowserCompany.Arc_aaa/LocalCache");
  // Begins with the same text but goes on without the underscore, so it is another package
  // although it has a complete data folder.
  fs::create_directories(packages() / "TheBrowserCompany.ArcBeta/LocalCache/Local/Arc");
  EXPECT_EQ(arc_data_root(environment), arc_root());

  // One text per state: the id and name of each profile, then b, e and h for the bookmarks,
  // essentials and history it offers.
  const auto shown_profiles = [this] {
    std::string out;
    for (const SourceProfile& p : list_arc_profiles(environment)) {
      out += p.id + "=" + p.name + (p.has_bookmarks ? " b" : "") + (p.has_essentials ? " e" : "") +
             (p.has_history ? " h" : "") + ";";
    }
    return out;
  };
  EXPECT_EQ(shown_profiles(), "Default=Me h;Profile 2=Work h;");
  // The sidebar is one file for all profiles, so its presence alone switches on bookmarks and
  // essentials for both. Listing does not look inside: reading the same file fails further down,
  // because it has no container to read.
  write_sidebar({{"sidebar", {{"containers", json::array()}}}});
  EXPECT_EQ(shown_profiles(), "Default=Me b e h;Profile 2=Work b e h;");
  // A profile that is not listed cannot be read by naming it, nor by a path that leads back to a
  // listed one.
  EXPECT_EQ(read_arc_sidebar(environment, "Profile 1").error(), ImportError::Missing);
  EXPECT_EQ(read_arc_sidebar(environment, "../Profile 2").error(), ImportError::Missing);
  EXPECT_EQ(read_arc_sidebar(environment, "Profile 2").error(), ImportError::Unreadable);

  fs::remove_all(arc_root() / "User Data");
  // With no Chromium data at all, the sidebar still stands for one profile, named after the
  // browser.
  EXPECT_EQ(shown_profiles(), "Default=Arc b e;");

  // Only the home is given, so platform keeps its default, which is neither Windows nor macOS; Arc
  // has no data folder there.
  ImportEnvironment linux_home{environment.home};
  EXPECT_EQ(arc_data_root(linux_home), std::nullopt);
  EXPECT_TRUE(list_source_profiles(linux_home, ImportSourceKind::Arc).empty());
  ImportEnvironment mac{environment.home, ImportPlatform::MacOs};
  // On macOS the folder has to exist before it is given as the root; it is created only after this
  // check.
  EXPECT_EQ(arc_data_root(mac), std::nullopt);
  fs::create_directories(environment.home / "Library/Application Support/Arc");
  EXPECT_EQ(arc_data_root(mac), environment.home / "Library/Application Support/Arc");
}

// Top apps are one flat list in which a marker says whose the entries after it are. Entries before
// the first marker belong to the default profile, so "before" and "B" are its own and "A" is that
// of "Profile 2".
TEST_F(ArcImport, TopAppsBelongToTheProfileTheirMarkerNames) {
  write_file(arc_root() / "User Data/Local State",
             R"({"profile":{"info_cache":{"Default":{"name":"Me"},"Profile 2":{"name":"Work"}}}})");
  write_file(arc_root() / "User Data/Default/History", "");
  write_file(arc_root() / "User Data/Profile 2/History", "");
  json items = {{"before", arc_group({"b0"})},
                {"b0", arc_tab("https://before.example/", "Before")},
                {"A", arc_group({"a0"})},
                {"a0", arc_tab("https://a.example/", "A")},
                {"B", arc_group({"nest"})},
                {"nest", arc_list("Folder", {"b1", "b1again"})},
                {"b1", arc_tab("https://before.example/", "Again")}};
  // A second item with an address that "before" has already given. Neither it nor b1 may appear
  // again, so what follows "before" in the result is m0.
  items["b1again"] = items["b1"];
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) {
    const std::string id = "m" + std::to_string(i);
    items[id] = arc_tab("https://m" + std::to_string(i) + ".example/", id);
    many.push_back(id);
  }
  // The tabs hang in a folder inside "B", not in "B" itself, so they are found only if folders are
  // searched as well.
  for (const std::string& id : many) items["nest"]["childrenIds"].push_back(id);
  const json synced = json::array({"before", custom_profile("Profile 2"), "A", {{"default", true}}, "B"});
  // The container's own list is empty, so the synchronised one is taken.
  write_container(items, json::array(), json::array(), synced);

  const auto mine = read_arc_sidebar(environment, "Default");
  ASSERT_TRUE(mine);
  // "before" takes the first of the 64 places, so m0 to m62 fill the rest and m63 to m69 are cut.
  ASSERT_EQ(mine->top_apps.size(), kMaxImportedEssentials) << shown(mine->top_apps);
  EXPECT_EQ(mine->top_apps.front().url, "https://before.example/");
  EXPECT_EQ(mine->top_apps.front().title, "Before");
  EXPECT_EQ(mine->top_apps[1].url, "https://m0.example/");
  EXPECT_EQ(mine->top_apps.back().url, "https://m62.example/");
  const auto work = read_arc_sidebar(environment, "Profile 2");
  ASSERT_TRUE(work);
  EXPECT_EQ(shown(work->top_apps), "A<https://a.example/>");

  // Essentials of an Arc profile are its top apps.
  const auto essentials = read_essentials(environment, ImportSourceKind::Arc, "Profile 2");
  ASSERT_TRUE(essentials);
  EXPECT_EQ(shown(*essentials), "A<https://a.example/>");
}

// Follows a space to its pinned containers and builds one folder from what they hold. Unpinned
// containers, spaces of another profile and spaces left with nothing are not shown.
TEST_F(ArcImport, EachSpaceOfTheProfileBecomesAFolderOfItsPinnedContainers) {
  write_file(arc_root() / "User Data/Default/History", "");
  // "loop" lists itself as a child and must come back empty the second time instead of going on
  // without end. "nodata" and "nourl" give nothing. "splice" is of no known kind, so its children
  // take its place; of these the number 7 is ignored. "bare" has no title and becomes "Folder".
  const json items = {
      {"P", arc_group({"t1", "loop", "bare", "nodata", "nourl", "splice"})},
      {"U", arc_group({"u1"})},
      {"t1", arc_tab("https://one.example/", "", "Saved one")},
      {"loop", arc_list("Loop", {"l1", "loop"})},
      {"l1", arc_tab("https://loop.example/", "In loop")},
      {"bare", arc_list("", {})},
      {"nodata", {{"title", "No data"}}},
      {"nourl", {{"title", "No url"}, {"data", {{"tab", {{"savedTitle", "x"}}}}}}},
      {"splice", {{"data", {{"other", 1}}}, {"childrenIds", {"s1", 7}}}},
      {"s1", arc_tab("https://spliced.example/", "Spliced")},
      {"u1", arc_tab("https://unpinned.example/", "Unpinned")},
  };
  // The newer key of container ids goes before the older one and marks its sections with objects
  // instead of texts. "Skipped" shows that an unusable value under the newer key is not made up
  // for by the older one. "Theirs" belongs to another profile, and "Empty" points to an item that
  // does not exist.
  const json spaces = json::array({
      "space-id",
      {{"title", " Work "}, {"containerIDs", {"pinned", "P", "unpinned", "U"}}},
      {{"title", "   "}, {"newContainerIDs", json::array({{{"pinned", 1}}, "P", {{"unpinned", 1}}, "U"})}},
      {{"title", "Skipped"}, {"newContainerIDs", "P"}, {"containerIDs", {"pinned", "P"}}},
      {{"title", "Theirs"}, {"profile", custom_profile("Profile 2")}, {"containerIDs", {"pinned", "P"}}},
      {{"title", "Empty"}, {"containerIDs", {"pinned", "U2"}}},
  });
  write_container(items, spaces);
  const std::string pinned =
      "Saved one<https://one.example/> Loop[In loop<https://loop.example/> Loop[]] Folder[] "
      "Spliced<https://spliced.example/>";

  const auto sidebar = read_arc_sidebar(environment, "Default");
  ASSERT_TRUE(sidebar);
  // The title " Work " keeps its spaces as written, but one made only of spaces is replaced by
  // "Space". Both folders hold the same items, so what was visited in one space does not count in
  // the next.
  EXPECT_EQ(shown(sidebar->spaces), " Work [" + pinned + "] Space[" + pinned + "]");
  EXPECT_TRUE(sidebar->top_apps.empty());
}

TEST_F(ArcImport, ASidebarWithoutItsContainerOrTooDeepIsUnreadable) {
  write_file(arc_root() / "User Data/Default/History", "");
  // The text around the brackets already has five levels: the outer object, the sidebar, the list
  // of containers, the container and its items. nested(127) thus adds 122 lists.
  const auto nested = [](std::size_t levels) {
    return R"({"sidebar":{"containers":[{"spaces":[],"items":[)" + std::string(levels - 5, '[') +
           std::string(levels - 5, ']') + "]}]}}";
  };
  const struct {
    std::string_view name;
    std::optional<std::string> file;
    std::optional<ImportError> error;
  } cases[] = {
      {"no file", std::nullopt, ImportError::Missing},
      {"not JSON", "{\"sidebar\":", ImportError::Unreadable},
      {"text after the value", R"({"sidebar":{"containers":[{"spaces":[],"items":[]}]}} x)", ImportError::Unreadable},
      {"an array", "[]", ImportError::Unreadable},
      {"no container with both keys", R"({"sidebar":{"containers":[{"spaces":[]},{"items":[]}]}})",
       ImportError::Unreadable},
      {"127 levels", nested(127), std::nullopt},
      {"128 levels", nested(128), ImportError::Unreadable},
  };
  for (const auto& c : cases) {
    fs::remove(arc_root() / "StorableSidebar.json");
    if (c.file) write_file(arc_root() / "StorableSidebar.json", *c.file);
    const auto read = read_arc_sidebar(environment, "Default");
    EXPECT_EQ(read ? std::nullopt : std::optional(read.error()), c.error) << c.name;
  }
}

// A walk that called itself for each item would need one stack frame per link of the chain. The
// chain alternates between folders and items that only pass on their children, so both ways down
// are covered.
TEST_F(ArcImport, AChainOfItemsAsLongAsTheVisitedSetEndsWithoutExhaustingTheStack) {
  write_file(arc_root() / "User Data/Default/History", "");
  json items = json::object();
  constexpr int kChain = 60'000;
  for (int i = 0; i < kChain; ++i) {
    const std::string next = "i" + std::to_string(i + 1);
    // Even numbers are folders that hold the next item; odd ones have data of no known kind, and
    // their child is taken in their place.
    items["i" + std::to_string(i)] = i % 2 == 0 ? arc_list("F", {next}) : json{{"data", 1}, {"childrenIds", {next}}};
  }
  items["i" + std::to_string(kChain)] = arc_tab("https://deep.example/", "Deep");
  items["root"] = arc_group({"i0", "tail"});
  items["tail"] = arc_tab("https://tail.example/", "Tail");
  write_container(items, json::array({{{"containerIDs", {"pinned", "root"}}}}));

  const auto sidebar = read_arc_sidebar(environment, "Default");
  ASSERT_TRUE(sidebar);
  ASSERT_EQ(sidebar->spaces.size(), 1u);
  // The visited set runs out before the deep tab; the walk still returns to the root's next child.
  const auto& nodes = sidebar->spaces[0].children;
  // The first node is the folder the chain starts with, the second the tab beside it.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].url, "https://tail.example/");
  // Counts links only. The one is "Tail"; had the walk reached the end of the chain, "Deep" would
  // make it two.
  EXPECT_EQ(count_bookmarks(nodes), 1u);
}

// ---- Safari ------------------------------------------------------------------------------------------------------

class SafariImport : public ImportReading {
 protected:
  // Safari is looked for only under macOS, so the platform is set for each test here, whatever
  // system runs it.
  SafariImport() { environment.platform = ImportPlatform::MacOs; }
  fs::path folder() const { return environment.home / "Library/Safari"; }
};

// A property list built node by node, owned by the test.
struct Plist {
  plist_t node;
  // Frees the whole tree: a node set in a dictionary or appended to a list belongs to it from then
  // on. Only a root may be held here, and the struct must not be copied, or the tree would be
  // freed twice.
  ~Plist() { plist_free(node); }
};
// Passing no url or no title leaves the key out altogether, which the reader has to tell from an
// empty text.
plist_t leaf(const char* url, const char* title) {
  plist_t node = plist_new_dict();
  plist_dict_set_item(node, "WebBookmarkType", plist_new_string("WebBookmarkTypeLeaf"));
  if (url != nullptr) plist_dict_set_item(node, "URLString", plist_new_string(url));
  if (title != nullptr) {
    plist_t uri = plist_new_dict();
    plist_dict_set_item(uri, "title", plist_new_string(title));
    plist_dict_set_item(node, "URIDictionary", uri);
  }
  return node;
}
plist_t list(const char* title, std::vector<plist_t> children, const char* type = "WebBookmarkTypeList") {
  plist_t node = plist_new_dict();
  plist_dict_set_item(node, "WebBookmarkType", plist_new_string(type));
  if (title != nullptr) plist_dict_set_item(node, "Title", plist_new_string(title));
  plist_t array = plist_new_array();
  // The list takes over each child, so a child must not be used in a second tree or freed on its
  // own.
  for (plist_t child : children) plist_array_append_item(array, child);
  plist_dict_set_item(node, "Children", array);
  return node;
}

// Safari counts seconds from its own epoch and stores them as a floating-point number. The reader
// has to move both the window into that count and the results out of it.
TEST_F(SafariImport, HistoryIsTheWindowBeforeNowInUnixSecondsNewestFirst) {
  fs::create_directories(folder());
  auto db = database(folder() / "History.db",
                     "CREATE TABLE history_items(id INTEGER PRIMARY KEY, url TEXT);"
                     "CREATE TABLE history_visits(id INTEGER PRIMARY KEY, history_item INTEGER, visit_time REAL,"
                     " title TEXT);");
  const auto visit = [&db](std::int64_t id, std::string_view url, double safari_time,
                           std::optional<std::string> title) {
    ASSERT_TRUE(db.execute("INSERT INTO history_items(id, url) VALUES (?1, ?2)", {id, url}));
    ASSERT_TRUE(db.execute("INSERT INTO history_visits(history_item, visit_time, title) VALUES (?1, ?2, ?3)",
                           {id, safari_time, title}));
  };
  const double cut_off = static_cast<double>(kCutOff - kSafariEpochOffsetSeconds);
  visit(1, "https://edge.example/", cut_off, "Edge");
  visit(2, "https://old.example/", cut_off - 1, "Old");
  // The fraction of .75 is cut and not rounded: the visit is expected at kCutOff + 100, not at
  // 101.
  visit(3, "https://new.example/", cut_off + 100.75, std::nullopt);
  visit(4, "https://epoch.example/", 0, "Epoch");

  const auto read = read_history(environment, ImportSourceKind::Safari, "Default", kNow);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  const auto shown_visit = [](const ImportedVisit& v) {
    return v.url + " " + v.title + " " + std::to_string(v.visited_at);
  };
  // Two spaces stand side by side because the NULL title has become an empty text between them.
  EXPECT_EQ(shown_visit((*read)[0]), "https://new.example/  " + std::to_string(kCutOff + 100));
  EXPECT_EQ(shown_visit((*read)[1]), "https://edge.example/ Edge " + std::to_string(kCutOff));
  // With the present set ten seconds after the epoch, the window reaches back before it and the
  // visit at time 0 is read. The other visits lie later than that present and are not cut off,
  // hence the look at the oldest entry only.
  const auto at_epoch = read_safari_history(environment, kSafariEpochOffsetSeconds + 10);
  ASSERT_TRUE(at_epoch);
  ASSERT_FALSE(at_epoch->empty());
  EXPECT_EQ(shown_visit(at_epoch->back()), "https://epoch.example/ Epoch " + std::to_string(kSafariEpochOffsetSeconds));

  ASSERT_TRUE(db.execute_script("BEGIN"));
  // One visit a second from cut_off + 10 on. The newest 50,000 of the 60,000 are i from 10,000 to
  // 59,999; the visits added earlier are all older than that and fall out.
  for (std::int64_t i = 0; i < 60'000; ++i) visit(100 + i, "https://many.example/", cut_off + 10 + i, "Many");
  ASSERT_TRUE(db.execute_script("COMMIT"));
  const auto many = read_safari_history(environment, kNow);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), static_cast<std::size_t>(kMaxImportedVisits));
  EXPECT_EQ(many->front().visited_at, kCutOff + 10 + 59'999);
  EXPECT_EQ(many->back().visited_at, kCutOff + 10 + 10'000);
}

// One tree is written in both forms and has to be read the same. It holds a title for each special
// folder, entries without an address or title, a type that is not read and a chain of folders
// deeper than the reader goes.
TEST_F(SafariImport, BookmarksReadFromBinaryAndXmlPropertyListsAlike) {
  plist_t deepest = list("F50", {leaf("https://deep.example/", "Deep")});
  // Wraps the chain from the inside, so that F1 is the outermost. Each list owns the one before
  // it, and the root below takes over the whole chain.
  for (int level = 49; level >= 1; --level) deepest = list(("F" + std::to_string(level)).c_str(), {deepest});
  Plist root{list(nullptr, {
                               leaf("https://first.example/", "First"),
                               list("BookmarksBar", {leaf("https://a.example/", "A"), leaf("https://b.example/", "B"),
                                                     leaf("https://c.example/", nullptr)}),
                               list("BookmarksMenu", {leaf(nullptr, "No url"), leaf("https://m.example/", "M")}),
                               list("com.apple.ReadingList", {}),
                               list(nullptr, {leaf("https://untitled.example/", "U")}),
                               list("Proxy", {leaf("https://p.example/", "P")}, "WebBookmarkTypeProxy"),
                               deepest,
                           })};
  std::string deep;
  // Folders are shown down to F49, which comes back empty: F50 and the link inside it are below
  // the limit.
  for (int level = 1; level <= 49; ++level) deep += "F" + std::to_string(level) + "[";
  deep += std::string(49, ']');
  const std::string expected =
      "First<https://first.example/> A<https://a.example/> B<https://b.example/> <https://c.example/> "
      "Bookmarks Menu[M<https://m.example/>] Folder[U<https://untitled.example/>] " +
      deep;

  char* data = nullptr;
  std::uint32_t length = 0;
  // The library allocates the buffer. Each form has its own function to release it, called once
  // the text is on disk, as write_file only looks at the memory.
  plist_to_bin(root.node, &data, &length);
  write_file(folder() / "Bookmarks.plist", std::string_view(data, length));
  plist_to_bin_free(data);
  // Sanitation drops the empty folder at the bottom of the chain, and so every folder above it.
  const auto kept = read_bookmarks(environment, ImportSourceKind::Safari, "Default");
  ASSERT_TRUE(kept);
  // Takes off the chain and the space before it. The rest of the tree passes through unchanged, as
  // its addresses are all public ones.
  EXPECT_EQ(shown(kept->tree), expected.substr(0, expected.size() - deep.size() - 1));
  const auto raw = read_safari_bookmarks(environment);
  ASSERT_TRUE(raw);
  EXPECT_EQ(shown(*raw), expected);

  plist_to_xml(root.node, &data, &length);
  write_file(folder() / "Bookmarks.plist", std::string_view(data, length));
  plist_to_xml_free(data);
  const auto xml = read_safari_bookmarks(environment);
  ASSERT_TRUE(xml);
  EXPECT_EQ(shown(*xml), expected);

  // A full reading list keeps its folder under its shown name.
  Plist reading{list(nullptr, {list("com.apple.ReadingList", {leaf("https://later.example/", "Later")})})};
  plist_to_xml(reading.node, &data, &length);
  write_file(folder() / "Bookmarks.plist", std::string_view(data, length));
  plist_to_xml_free(data);
  EXPECT_EQ(shown(read_safari_bookmarks(environment).value_or(std::vector<ImportedBookmark>{})),
            "Reading List[Later<https://later.example/>]");
}

// Listing depends only on the platform and on the folder being there, and the profile then claims
// bookmarks and history. Whether the files can be read shows only when they are opened, which the
// second half tests.
TEST_F(SafariImport, OnlyMacOsListsSafariAndABadFileIsRefused) {
  EXPECT_TRUE(list_source_profiles(environment, ImportSourceKind::Safari).empty());
  fs::create_directories(folder());
  const auto profiles = list_source_profiles(environment, ImportSourceKind::Safari);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].id, "Default");
  EXPECT_EQ(profiles[0].name, "Safari");
  EXPECT_TRUE(profiles[0].has_bookmarks && profiles[0].has_history && !profiles[0].has_essentials);
  EXPECT_TRUE(list_source_profiles(ImportEnvironment{environment.home}, ImportSourceKind::Safari).empty());

  const auto failure = [this] {
    const auto read = read_safari_bookmarks(environment);
    return read ? std::nullopt : std::optional(read.error());
  };
  EXPECT_EQ(failure(), ImportError::Missing);
  EXPECT_EQ(read_safari_history(environment, kNow).error(), ImportError::Missing);
  write_file(folder() / "Bookmarks.plist", "neither form");
  EXPECT_EQ(failure(), ImportError::Unreadable);
  // Nesting far past any bookmark file's, which the parser would follow until the stack ran out, in either form.
  std::string deep_xml = R"(<?xml version="1.0"?><plist version="1.0">)";
  // The lists are not closed. A check for depth has to refuse the text before it is parsed, since
  // a parser that goes down level by level would exhaust the stack before it noticed the missing
  // ends.
  for (int i = 0; i < 1'000'000; ++i) deep_xml += "<array>";
  write_file(folder() / "Bookmarks.plist", deep_xml + "</plist>");
  EXPECT_EQ(failure(), ImportError::Unreadable);
  plist_t chain = plist_new_array();
  // The binary form cannot be checked by looking for tags, so its depth has to be found in another
  // way. Here 601 lists lie inside one another.
  for (int i = 0; i < 600; ++i) {
    plist_t outer = plist_new_array();
    plist_array_append_item(outer, chain);
    chain = outer;
  }
  Plist deep{chain};
  char* data = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(deep.node, &data, &length);
  write_file(folder() / "Bookmarks.plist", std::string_view(data, length));
  plist_to_bin_free(data);
  EXPECT_EQ(failure(), ImportError::Unreadable);
  // An XML list padded to one byte past the bound.
  const std::string body = R"(<?xml version="1.0"?><plist version="1.0"><dict></dict></plist>)";
  // Padded with spaces to exactly the bound, which is still read; the empty dictionary gives an
  // empty tree and no error.
  write_file(folder() / "Bookmarks.plist", body + std::string(kMaxBookmarkFileBytes - body.size(), ' '));
  EXPECT_EQ(failure(), std::nullopt);
  write_file(folder() / "Bookmarks.plist", body + std::string(kMaxBookmarkFileBytes + 1 - body.size(), ' '));
  EXPECT_EQ(failure(), ImportError::Unreadable);
}

// ---- The import task -------------------------------------------------------------------------------------------

// The shell's side of message 40, recorded: each record and the answer it gave.
struct RecordingShell {
  app::ImportAnswer answer_for(const app::BrowserImportRecord& record) {
    // Guards the records while they are written. The hook runs under the same lock, so it may set
    // flags but must not call answer_for again.
    std::lock_guard lock(mutex);
    records.push_back(record);
    if (on_record) on_record(record);
    if (record.favicons) {
      // Icon batches are answered before the kinds are looked at, so refuse_kind and partial_kind
      // do not affect them.
      return refuse_favicons
                 ? app::ImportAnswer{0, app::kImportRefused}
                 : app::ImportAnswer{static_cast<std::uint32_t>(record.favicons->size()), app::kImportApplied};
    }
    if (refuse_kind && record.kind == *refuse_kind) return {0, app::kImportRefused};
    // Visits and links are counted, folders are not. Kept sites are not counted either, so a batch
    // of essentials is answered with 0.
    const auto added = static_cast<std::uint32_t>(record.history.size() + count_bookmarks(record.bookmarks));
    // Answers one fewer than it was given, so it needs a batch with at least one entry; with none,
    // the unsigned count would wrap around.
    if (partial_kind && record.kind == *partial_kind) return {added - 1, app::kImportPartial};
    return {added, app::kImportApplied};
  }
  std::mutex mutex;
  std::vector<app::BrowserImportRecord> records;
  std::optional<ImportKindView> refuse_kind;
  std::optional<ImportKindView> partial_kind;
  bool refuse_favicons = false;
  std::function<void(const app::BrowserImportRecord&)> on_record;
};

// A Chrome home with two listed profiles, of which only "Default" holds data that can be read,
// together with a fixed clock and a recording shell. The members after run are switches that a
// test sets before it starts the job.
class ImportTask : public ImportReading {
 protected:
  ImportTask() {
    // The visits are dated from kNow, so the job's clock has to say the same, or they could fall
    // outside the window.
    clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    write_file(chrome_root() / "Local State",
               R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 2":{"name":"Work"}}}})");
    // The second link is a local file. Sanitation drops it, so this profile gives exactly one
    // bookmark.
    write_file(chrome_root() / "Default/Bookmarks",
               R"({"roots":{"bookmark_bar":{"children":[)"
               R"({"type":"url","name":"A","url":"https://a.example/"},)"
               R"({"type":"url","name":"Local","url":"file:///home/x"}]}}})");
    auto db = database(chrome_root() / "Default/History", kChromiumSchema);
    add_chromium_visit(db, 1, "https://a.example/", "A", kNow - 60);
    add_chromium_visit(db, 2, "https://b.example/", "B", kNow - 120);
    // An empty file is enough for the profile to be listed, but it has no tables, so reading its
    // history fails.
    write_file(chrome_root() / "Profile 2/History", "");
  }

  // Runs one job to its end on the calling thread and returns each view in the order it was
  // reported. Source 2 is Chrome.
  std::vector<ImportJobView> run(std::vector<ImportKindView> kinds, std::string profile = "Default",
                                 std::uint8_t source = 2) {
    std::vector<ImportJobView> views;
    const EnvironmentSource home = [this] {
      // Fails in the home lookup itself, before any kind is read.
      if (environment_fails) throw std::bad_alloc();
      return std::optional(environment);
    };
    FolderBrowserImportTask task(
        home, clock,
        [this, &views](const ImportJobView& view) {
          views.push_back(view);
          // The hook runs between two steps of the job, so a test can raise the cancel flag at an
          // exact point.
          if (on_view) on_view(view);
        },
        reader);
    BrowserImportRequest request{source, std::move(profile), std::move(kinds), 1, {}, {}};
    request.apply = [this](app::BrowserImportRecord record) { return shell.answer_for(record); };
    task.run(request, cancel);
    return views;
  }

  platform::ManualClock clock;
  RecordingShell shell;
  std::atomic<bool> cancel{false};
  std::function<void(const ImportJobView&)> on_view;
  // The real reader unless a test puts another in its place; the task calls it once for each kind.
  ImportKindReader reader = read_import_kind;
  bool environment_fails = false;
};

TEST_F(ImportTask, EachKindIsReadAndHandedToTheShellInTurn) {
  const auto views = run({ImportKindView::Essentials, ImportKindView::Bookmarks, ImportKindView::History});
  // One record for each kind and one more for the icons.
  ASSERT_EQ(shell.records.size(), 4u);
  // The profile keeps no icon database: the icon batch after the kinds is empty.
  EXPECT_EQ(shell.records[3].favicons, std::optional(std::vector<app::ImportedSiteIcon>{}));
  EXPECT_EQ(shell.records[0].kind, ImportKindView::Essentials);
  EXPECT_TRUE(shell.records[0].kept_sites.empty());
  EXPECT_EQ(shell.records[1].kind, ImportKindView::Bookmarks);
  // The profile's name is added in brackets because Chrome has two profiles here.
  EXPECT_EQ(shell.records[1].bookmark_folder, "Imported from Chrome (Person 1)");  // two profiles
  EXPECT_EQ(shown(shell.records[1].bookmarks), "A<https://a.example/>");
  EXPECT_EQ(shell.records[2].kind, ImportKindView::History);
  ASSERT_EQ(shell.records[2].history.size(), 2u);
  EXPECT_EQ(shell.records[2].history[0].visited_at, kNow - 60);

  // Start, then running and ended for each kind, then the end.
  ASSERT_EQ(views.size(), 8u);
  EXPECT_EQ(views.front().source, "chrome");
  EXPECT_EQ(views.front().profile, "Default");
  for (const auto& kind : views.front().kinds) EXPECT_EQ(kind.state, ImportStateView::Queued);
  // Views 1 and 2 belong to the essentials, so view 3 is the start of the bookmarks.
  EXPECT_EQ(views[3].kinds[1].state, ImportStateView::Running);
  const ImportJobView& last = views.back();
  EXPECT_TRUE(last.finished);
  EXPECT_FALSE(last.cancelled);
  // Each kind carries what was stored and what was read. Chrome has no essentials, which still
  // ends as done with 0 of 0 and not as a failure.
  const std::vector<ipc::desktop::browser_import::ImportKindProgressView> expected = {
      {ImportKindView::Essentials, ImportStateView::Done, 0, 0u, std::nullopt},
      {ImportKindView::Bookmarks, ImportStateView::Done, 1, 1u, std::nullopt},
      {ImportKindView::History, ImportStateView::Done, 2, 2u, std::nullopt}};
  EXPECT_EQ(last.kinds, expected);
}

// Each kind ends for itself: a failure is written into its own entry, and the next kind is still
// read and handed over.
TEST_F(ImportTask, AFailedKindIsReportedAndTheNextOneStillRuns) {
  struct Case {
    const char* name;
    std::string profile;
    std::optional<ImportKindView> refused;
    std::optional<ImportProblemView> bookmarks_problem;
    std::optional<ImportProblemView> history_problem;
    bool history_stored_in_part = false;
  };
  // The first row fails in two ways: "Profile 2" has no bookmark file, while its history file
  // exists but holds no tables. A refusal by the shell shows as Storage, a problem of keeping and
  // not of reading. An unlisted profile is Missing for both kinds.
  const Case cases[] = {
      {"a profile without bookmark files", "Profile 2", std::nullopt, ImportProblemView::Missing,
       ImportProblemView::Unreadable},
      {"the shell refuses the bookmarks", "Default", ImportKindView::Bookmarks, ImportProblemView::Storage,
       std::nullopt},
      {"a profile the browser does not list", "Profile 9", std::nullopt, ImportProblemView::Missing,
       ImportProblemView::Missing},
      {"storage keeps part of the history", "Default", std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.records.clear();
    // Both switches are set anew in each round, so that a refusal does not carry over into the
    // next case.
    shell.refuse_kind = c.refused;
    shell.partial_kind = c.history_stored_in_part ? std::optional(ImportKindView::History) : std::nullopt;
    const auto views = run({ImportKindView::Bookmarks, ImportKindView::History}, c.profile);
    ASSERT_FALSE(views.empty());
    const auto& kinds = views.back().kinds;
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0].kind, ImportKindView::Bookmarks);
    EXPECT_EQ(kinds[0].problem, c.bookmarks_problem);
    EXPECT_EQ(kinds[0].state, c.bookmarks_problem ? ImportStateView::Failed : ImportStateView::Done);
    EXPECT_EQ(kinds[1].problem, c.history_problem);
    EXPECT_EQ(kinds[1].state, c.history_problem          ? ImportStateView::Failed
                              : c.history_stored_in_part ? ImportStateView::Partial
                                                         : ImportStateView::Done);
    // The answered count is what was done, whatever was read.
    if (c.history_stored_in_part) EXPECT_EQ(kinds[1].done, 1u);
    // Two visits were read and the shell answered one, so the entry ends as 1 of 2.
    if (c.history_stored_in_part) EXPECT_EQ(kinds[1].total, 2u);
    EXPECT_TRUE(views.back().finished);
  }
}

// A reader or a home lookup that cannot finish fails what it was to give as "unreadable"; the job still ends.
TEST_F(ImportTask, AWorkerStepThatThrowsFailsItsKindsAsUnreadable) {
  // Makes a reader that throws a copy of the given object for one kind and passes any other kind
  // on to the real reader, so the rest of the job works with real data.
  const auto throwing_on = [](ImportKindView failing, auto thrown) {
    return [failing, thrown](const ImportEnvironment& home, ImportSourceKind source, std::string_view profile,
                             ImportKindView kind, std::int64_t now) {
      if (kind == failing) throw thrown;
      return read_import_kind(home, source, profile, kind, now);
    };
  };
  struct Case {
    const char* name;
    ImportKindReader reader;
    bool environment_fails;
    std::vector<ImportStateView> states;  // bookmarks, then history
    std::vector<ImportKindView> shell_got;
  };
  // One row throws an ordinary exception and one std::bad_alloc, as both must be caught. In the
  // last row no kind can be read without a home, so each of them fails and the shell gets nothing.
  const Case cases[] = {
      {"the bookmarks reader throws",
       throwing_on(ImportKindView::Bookmarks, std::runtime_error("disk")),
       false,
       {ImportStateView::Failed, ImportStateView::Done},
       {ImportKindView::History}},
      {"the history reader runs out of memory",
       throwing_on(ImportKindView::History, std::bad_alloc()),
       false,
       {ImportStateView::Done, ImportStateView::Failed},
       {ImportKindView::Bookmarks}},
      {"the home folder cannot be looked up",
       read_import_kind,
       true,
       {ImportStateView::Failed, ImportStateView::Failed},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.records.clear();
    reader = c.reader;
    environment_fails = c.environment_fails;
    std::vector<ImportJobView> views;
    // The exception must end inside the task; if it came out, the caller would be left without a
    // final view.
    ASSERT_NO_THROW(views = run({ImportKindView::Bookmarks, ImportKindView::History}));
    ASSERT_FALSE(views.empty());
    const ImportJobView& last = views.back();
    EXPECT_TRUE(last.finished);
    EXPECT_FALSE(last.cancelled);
    ASSERT_EQ(last.kinds.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(last.kinds[i].state, c.states[i]) << i;
      const bool failed = c.states[i] == ImportStateView::Failed;
      // The thrown object leaves no trace in the view: whatever it was, the problem is Unreadable
      // and there is no total.
      EXPECT_EQ(last.kinds[i].problem, failed ? std::optional(ImportProblemView::Unreadable) : std::nullopt) << i;
      if (failed) EXPECT_EQ(last.kinds[i].total, std::nullopt) << i;
    }
    // Each kind still reported its start and end.
    EXPECT_EQ(views.size(), 6u);
    std::vector<ImportKindView> kinds_sent;
    for (const app::BrowserImportRecord& record : shell.records) {
      // An icon batch belongs to no kind, so it is left out of the comparison.
      if (!record.favicons) kinds_sent.push_back(record.kind);
    }
    EXPECT_EQ(kinds_sent, c.shell_got);
  }
}

// The flag is looked at between kinds and again after a read, so the two halves raise it at
// different points and expect different traces.
TEST_F(ImportTask, CancellingDuringAReadSkipsThatKindAndEveryLaterOne) {
  // Raised once the essentials are handed over: the later kinds are not read at all.
  shell.on_record = [this](const app::BrowserImportRecord& record) {
    if (record.kind == ImportKindView::Essentials) cancel = true;
  };
  auto views = run({ImportKindView::Essentials, ImportKindView::Bookmarks, ImportKindView::History});
  // Not even the icon batch follows: it is a step of the same job and is given up with it.
  ASSERT_EQ(shell.records.size(), 1u);  // nothing after the essentials reached the shell
  const auto& last = views.back();
  EXPECT_TRUE(last.finished);
  EXPECT_TRUE(last.cancelled);
  EXPECT_EQ(last.kinds[1].state, ImportStateView::Skipped);
  EXPECT_EQ(last.kinds[2].state, ImportStateView::Skipped);

  // Raised while the kind is read: the kind is skipped with its total, and its batch is dropped.
  cancel = false;
  shell.records.clear();
  shell.on_record = nullptr;
  std::vector<ImportJobView> seen;
  BrowserImportRequest request{2, "Default", {ImportKindView::History}, 1, {}, {}};
  request.apply = [this](app::BrowserImportRecord record) { return shell.answer_for(record); };
  // The view of a running kind is reported just before its read starts, on the reading thread.
  FolderBrowserImportTask watching([this] { return std::optional(environment); }, clock,
                                   [&](const ImportJobView& view) {
                                     seen.push_back(view);
                                     // The view is reported before the read, so the flag is up
                                     // while the kind is read and is noticed only afterwards.
                                     if (view.kinds[0].state == ImportStateView::Running) cancel = true;
                                   });
  watching.run(request, cancel);
  EXPECT_TRUE(shell.records.empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kinds[0].state, ImportStateView::Skipped);
  // The two visits were read and counted before the flag was seen; what is left out is handing
  // them to the shell.
  EXPECT_EQ(seen.back().kinds[0].total, 2u);
  EXPECT_TRUE(seen.back().cancelled);
}

// All 60,000 links have public addresses, so only the node budget cuts the tree. The shell then
// stores all it was given, and the kind still ends as partial because the source had more.
TEST_F(ImportTask, ATreeCutToItsBudgetEndsPartialWithWhatTheShellAdded) {
  std::string children;
  for (int n = 0; n < 60'000; ++n) {
    children += (n ? "," : "") + std::string(R"({"type":"url","name":"P","url":"https://p)") + std::to_string(n) +
                R"(.example/"})";
  }
  write_file(chrome_root() / "Profile 2/Bookmarks", R"({"roots":{"bookmark_bar":{"children":[)" + children + "]}}}");
  const auto views = run({ImportKindView::Bookmarks}, "Profile 2");
  ASSERT_FALSE(views.empty());
  const auto& bookmarks = views.back().kinds.at(0);
  EXPECT_EQ(bookmarks.state, ImportStateView::Partial);
  // The kept nodes are all links at the top level, so their number equals the budget; a folder
  // would have used up a node without being counted.
  EXPECT_EQ(bookmarks.total, kBookmarkNodeBudget);
  EXPECT_EQ(bookmarks.done, kBookmarkNodeBudget);
}

// Encodes a square picture in which each byte, alpha included, has the value `fill`. If encoding
// fails, it reports that and returns nothing, so the icon is left out later and not taken for a
// good one.
std::vector<std::uint8_t> png_of(std::uint32_t side, std::uint8_t fill) {
  const std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4, fill);
  const auto png = image::encode_png_rgba(rgba, side, side);
  EXPECT_TRUE(png);
  return png ? std::vector<std::uint8_t>(png->begin(), png->end()) : std::vector<std::uint8_t>{};
}

// The job collects the sites of what it has handed over and sends one batch with their icons at
// the end. These cases show when that batch is sent, what is in it and that it does not change the
// result of the kinds.
TEST_F(ImportTask, TheIconsOfTheImportedSitesFollowTheLastKindUnlessCancelled) {
  {
    auto icons = database(chrome_root() / "Default/Favicons", kChromiumFaviconSchema);
    add_chromium_icon(icons, "https://a.example/", 16, png_of(16, 0x40));
    add_chromium_icon(icons, "https://b.example/page", 64, png_of(64, 0x80));
    add_chromium_icon(icons, "https://c.example/", 32, bytes_of("not a picture"));
    // Opened without the schema helper, because the tables are already there and creating them
    // again would fail.
    auto history = store::Connection::open((chrome_root() / "Default/History").string());
    ASSERT_TRUE(history);
    add_chromium_visit(*history, 3, "https://c.example/", "C", kNow - 180);
  }
  // The only link is plain http, so no site has a key and there is nothing to ask icons for. In
  // that case no batch is sent, not even an empty one.
  write_file(chrome_root() / "Profile 2/Bookmarks",
             R"({"roots":{"bookmark_bar":{"children":[{"type":"url","name":"P","url":"http://plain.example/"}]}}})");
  struct Case {
    const char* name;
    std::string profile;
    std::vector<ImportKindView> kinds;
    bool cancel_in_bookmarks = false;
    bool refuse_favicons = false;
    // The sites of the icon batch; none when no batch is handed over.
    std::optional<std::vector<std::string>> icon_sites;
  };
  // In the first row c.example is a visited site with an icon row, but its bytes are no picture,
  // so it is missing from the batch. In the cancelled row the flag goes up with the first view of
  // the bookmarks.
  const Case cases[] = {
      {"bookmarked site first, then visited ones by key; an icon that does not decode is left out",
       "Default",
       {ImportKindView::Bookmarks, ImportKindView::History},
       false,
       false,
       std::vector<std::string>{"https://a.example", "https://b.example"}},
      {"cancelled while the bookmarks are read",
       "Default",
       {ImportKindView::Bookmarks, ImportKindView::History},
       true,
       false,
       std::nullopt},
      {"the shell refusing the icons changes nothing",
       "Default",
       {ImportKindView::History},
       false,
       true,
       std::vector<std::string>{"https://a.example", "https://b.example"}},
      {"no https site at all", "Profile 2", {ImportKindView::Bookmarks}, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.records.clear();
    shell.refuse_favicons = c.refuse_favicons;
    cancel = false;
    // Replaced in each round, because it refers to the case of that round.
    on_view = [&](const ImportJobView& view) {
      if (c.cancel_in_bookmarks && view.kinds[0].state == ImportStateView::Running) cancel = true;
    };
    const auto views = run(c.kinds, c.profile);
    const auto with_icons = std::ranges::find_if(shell.records, [](const auto& r) { return r.favicons.has_value(); });
    if (!c.icon_sites) {
      EXPECT_EQ(with_icons, shell.records.end());
    } else {
      ASSERT_NE(with_icons, shell.records.end());
      // Exactly one batch, in the last place: no kind may come after it.
      EXPECT_EQ(with_icons, shell.records.end() - 1) << "the icons come after every kind";
      std::vector<std::string> sites;
      for (const app::ImportedSiteIcon& icon : *with_icons->favicons) {
        sites.push_back(icon.site);
        // Icons of 16 and of 64 pixels both arrive with the same number of bytes, so they have
        // been decoded and brought to one size before they are handed over.
        EXPECT_EQ(icon.pixels.size(), image::kFaviconPixelBytes);
      }
      EXPECT_EQ(sites, *c.icon_sites);
    }
    // The icon step reports nothing: a start, each kind's start and end, and the end.
    const std::size_t kinds_reported = c.cancel_in_bookmarks ? 2 : 2 * c.kinds.size();
    EXPECT_EQ(views.size(), kinds_reported + 2);
    ASSERT_FALSE(views.empty());
    EXPECT_TRUE(views.back().finished);
    EXPECT_EQ(views.back().cancelled, c.cancel_in_bookmarks);
    for (const auto& kind : views.back().kinds) {
      EXPECT_EQ(kind.state, c.cancel_in_bookmarks ? ImportStateView::Skipped : ImportStateView::Done);
    }
  }
}

// Sites of essentials and bookmarks come in the order they are first seen, then the visited ones
// by their number of visits. Equal numbers are ordered by key.
TEST(ImportSiteCollector, BookmarkedSitesComeFirstThenVisitedOnesByCountUpToFiveHundredTwelve) {
  app::BrowserImportRecord essentials;
  essentials.kept_sites = {{"https://kept.example/x", "K"}, {"http://plain.example/", "P"}};
  app::BrowserImportRecord bookmarks;
  bookmarks.bookmarks = {folder("F", {link("B", "https://b.example/1"), link("K", "https://kept.example/2")}),
                         link("C", "https://c.example:8443/"), link("Bad", "no address")};
  app::BrowserImportRecord history;
  for (const auto& [url, times] : std::vector<std::pair<std::string, int>>{{"https://z.example/", 1},
                                                                           {"https://y.example/a", 2},
                                                                           {"https://x.example/", 2},
                                                                           {"https://b.example/seen", 5},
                                                                           {"http://y.example/", 9}}) {
    for (int i = 0; i < times; ++i) history.history.push_back({url, "", 0});
  }
  SiteCollector sites;
  for (const auto* record : {&essentials, &bookmarks, &history}) sites.add(*record);
  EXPECT_EQ(sites.sites(),
            (std::vector<std::string>{"https://kept.example", "https://b.example", "https://c.example:8443",
                                      "https://x.example", "https://y.example", "https://z.example"}));

  // The cut at 512 keeps the first-seen sites before any visited one.
  const struct {
    std::size_t bookmarked;
    std::size_t visited;
    std::string last;
  } cuts[] = {{600, 0, "https://b511.example"}, {500, 100, "https://v19.example"}, {0, 600, "https://v559.example"}};
  // 600 bookmarked sites end at the 512th, b511. With 500 of them 12 places are left: v0, v1 and
  // v10 to v19. With visits only, byte order puts 501 keys up to v549 and then v55 and v550 to
  // v559, which makes v559 the 512th.
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.last);
    app::BrowserImportRecord many;
    for (std::size_t i = 0; i < cut.bookmarked; ++i)
      many.bookmarks.push_back(link("", "https://b" + std::to_string(i) + ".example/"));
    // Equal counts: byte order of the keys, so "v10" before "v2".
    for (std::size_t i = 0; i < cut.visited; ++i)
      many.history.push_back({"https://v" + std::to_string(i) + ".example/", "", 0});
    SiteCollector collector;
    collector.add(many);
    const auto list = collector.sites();
    ASSERT_EQ(list.size(), kMaxWantedFaviconSites);
    if (cut.bookmarked > 0) EXPECT_EQ(list.front(), "https://b0.example");
    EXPECT_EQ(list.back(), cut.last);
  }
}

// Discovery returns only sources that have a profile, in the order of their numbers, each with
// what its profiles offer.
TEST_F(ImportTask, DiscoveryListsEachBrowserWithProfilesInSourceOrder) {
  database(firefox_root() / "Profiles/x.default/places.sqlite", kPlacesSchema);
  // Adds a Firefox profile to the Chrome ones that the fixture has already made.
  write_file(firefox_root() / "profiles.ini", "[Profile0]\nName=default\nPath=Profiles/x.default\nDefault=1\n");
  FolderImportDiscovery discovery([this] { return std::optional(environment); });
  const auto found = discovery.discover();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].source, 2);  // chrome
  ASSERT_EQ(found[0].profiles.size(), 2u);
  EXPECT_EQ(found[0].profiles[0].id, "Default");
  EXPECT_TRUE(found[0].profiles[0].bookmarks);
  EXPECT_TRUE(found[0].profiles[0].history);
  EXPECT_EQ(found[0].profiles[1].id, "Profile 2");
  EXPECT_FALSE(found[0].profiles[1].bookmarks);
  EXPECT_EQ(found[1].source, 7);  // firefox
  EXPECT_EQ(found[1].profiles[0].id, "Profiles/x.default");
  EXPECT_FALSE(found[0].needs_permission);
  FolderImportDiscovery homeless([] { return std::optional<ImportEnvironment>(); });
  // No home folder means that no browsers are found, and not an error.
  EXPECT_TRUE(homeless.discover().empty());
}

// The progress goes to the main window's web view through the real projection; without that view the job runs on
// unchanged, and the view's absence is passed over without a word.
TEST_F(ImportTask, WithoutAMainWebViewTheJobStillRunsToItsEnd) {
  struct Case {
    const char* name;
    bool ui_thread;
    bool script_runner;
    bool silent;  // nothing is written to the log
  };
  const Case cases[] = {
      {"no web view carries the label", true, true, true},
      {"the web views' script runner is not installed", true, false, true},
      {"the UI thread takes no work", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.records.clear();
    std::vector<std::string> asked;
    // The program's runner answers false for a label no web view has.
    auto scripts = std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[&](std::string_view label, std::string) {
      asked.emplace_back(label);
      return false;
    }});
    // Runs the task at once on the calling thread, so all calls to the script runner have happened
    // by the time the job returns.
    auto ui = std::make_shared<MainThreadRunner>(MainThreadRunner{[](std::move_only_function<void()> task) {
      task();
      return true;
    }});
    // Both parts are given as functions that may return null, which is how a part that is not
    // there looks to the progress function.
    const ImportProgress progress = import_progress_to_main([&] { return c.ui_thread ? ui : nullptr; },
                                                            [&] { return c.script_runner ? scripts : nullptr; });
    FolderBrowserImportTask task([this] { return std::optional(environment); }, clock, progress);
    BrowserImportRequest request{2, "Default", {ImportKindView::Bookmarks, ImportKindView::History}, 1, {}, {}};
    request.apply = [this](app::BrowserImportRecord record) { return shell.answer_for(record); };
    ::testing::internal::CaptureStderr();
    task.run(request, cancel);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Both kinds, then the icons: the step after the last kind, so the job went all the way.
    ASSERT_EQ(shell.records.size(), 3u);
    EXPECT_EQ(shell.records[0].kind, ImportKindView::Bookmarks);
    EXPECT_EQ(shell.records[1].kind, ImportKindView::History);
    EXPECT_TRUE(shell.records[2].favicons.has_value());
    if (c.silent) EXPECT_EQ(logged, "");
    // Start, each kind's start and end, the end: every view was offered to "main" and only to it.
    const std::vector<std::string> expected_asks(c.ui_thread && c.script_runner ? 6 : 0, "main");
    EXPECT_EQ(asked, expected_asks);
  }
}

// Keeps the posted tasks in a list instead of running them, so the test can see that the script is
// not evaluated where the view is reported but only when the main thread takes the task.
TEST(ImportProgress, EachViewBecomesTheMainWindowsEventOnTheMainThread) {
  std::vector<std::move_only_function<void()>> posted;
  std::vector<std::pair<std::string, std::string>> evaluated;
  auto main_thread = std::make_shared<MainThreadRunner>(MainThreadRunner{[&](std::move_only_function<void()> task) {
    posted.push_back(std::move(task));
    return true;
  }});
  auto scripts = std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[&](std::string_view label, std::string script) {
    evaluated.emplace_back(label, std::move(script));
    return true;
  }});
  // The function is built while the main thread's runner is not there yet. It has to look for the
  // runner at each view, or it would stay without one after this flag changes.
  bool installed = false;
  const ImportProgress progress = import_progress_to_main(
      [&] { return installed ? main_thread : nullptr; }, [&] { return scripts; });
  const ImportJobView view{"edge", "Default", {{ImportKindView::History, ImportStateView::Running, 0, {}, {}}}, false,
                           false};
  progress(view);  // nothing to post to yet
  EXPECT_TRUE(posted.empty());
  installed = true;
  progress(view);
  // One and not two: the view reported before the runner was there is dropped and not delivered
  // later.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(evaluated.empty()) << "evaluated off the main thread";
  posted[0]();
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(evaluated[0].first, "main");
  // The exact text the page receives: an event whose detail is the view as JSON. A total and a
  // problem that are not set are written as null and not left out.
  EXPECT_EQ(evaluated[0].second,
            "window.dispatchEvent(new CustomEvent(\"nomvel:import-progress\",{detail:"
            R"({"source":"edge","profile":"Default","kinds":[{"kind":"history","state":"running","done":0,)"
            R"("total":null,"problem":null}],"finished":false,"cancelled":false}}));)");
}

}  // namespace import_reading_test
}  // namespace nomvel::desktop::import_reading
