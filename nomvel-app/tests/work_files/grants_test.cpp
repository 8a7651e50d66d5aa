#include "nomvel/app/work_files/grants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/scoped_environment.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_files {
namespace {

using testing::WorkTree;

TEST(ProtectedNames, CredentialStoresKeyFilesAndTheProgramsOwnNamesAreProtectedWhereverTheyLie) {
  struct Case {
    std::string name;
    bool protected_name;
  };
  const Case cases[] = {
      {".env", true},
      {".env.prod", true},
      {".environment", true},
      {"ID_RSA", true},
      {"key.PEM", true},
      {"a:b", true},
      {"x.", true},
      {"x ", true},
      {".nomvel-work-recovery", true},
      {"secrets.yaml", true},
      {"app.nomvel.dev", true},
      {"App.Nomvel", true},
      {"app.calvorn-data", true},
      {"Web Data", true},
      {"store.KEYCHAIN-DB", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"..-----begin rsa private key-----", true},
      {std::string("bad\xff", 4), true},
      {"my.env", false},
      {"environment", false},
      {"Build", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_has_protected_component("/home/p/" + c.name), c.protected_name);
    EXPECT_EQ(path_has_protected_component("/home/p/" + c.name + "/inner"), c.protected_name);
  }
  // Only names are examined: the root and an empty path hold none.
  EXPECT_FALSE(path_has_protected_component("/"));
  EXPECT_FALSE(path_has_protected_component(""));
}

TEST(OrdinalPaths, ComponentsCompareByteForByteAndRepeatedSeparatorsCountOnce) {
  struct Case {
    std::string_view prefix;
    std::string_view path;
    bool starts;
  };
  const Case cases[] = {
      {"/home/p/Docs", "/home/p/Docs/x", true},
      {"/home/p/Docs", "/home/p/Docs", true},
      {"/home/p/Docs/", "//home//p/Docs", true},
      {"/home/p/Docs", "/home/p/docs/x", false},
      {"/home/p/Docs", "/home/p/Docsx", false},
      {"/home/p/Docs/x", "/home/p/Docs", false},
      {"/", "/anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " | " + std::string(c.path));
    EXPECT_EQ(path_starts_with_ordinal(c.prefix, c.path), c.starts);
  }
}

class Screening : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.link(tree.at("home/Projects"), "home/current");
    tree.link(tree.at("home/.ssh"), "home/keys");
    tree.link(tree.at("outside"), "home/away");
    tree.write("home/notes.txt", "n");
  }
  bool accepted(const std::string& text) const {
    const std::vector<std::string> one{text};
    return !screen_work_folder_grants(one, tree.known()).roots.empty();
  }
  WorkTree tree;
};

TEST_F(Screening, OnlyFoldersInsideTheAllowedRootsAndClearOfEveryProtectedRootAreAccepted) {
  KnownFolders redirected = tree.known();
  redirected.documents = tree.at("elsewhere/Documents");
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {tree.home(), false},
      {tree.home() + "/", false},
      {tree.at("home/AppData"), false},
      {tree.at("home/AppData/Local"), false},
      {tree.root(), false},
      {"/", false},
      {tree.at("home/Library"), false},  // it would contain Library/Keychains
      {tree.at("home/Other"), true},
      {tree.at("home/Docs"), true},
      {tree.at("home/Docs/sub"), true},
      {tree.at("home/.local"), false},   // it contains the data and state folders
      {tree.at("home/.cache"), false},
      {tree.at("home/program-data/media"), false},
      {tree.at("home/keys"), false},     // a link is judged by its target
      {tree.at("home/away"), false},
      {tree.at("home/current"), true},
      {tree.at("home/notes.txt"), false},
      {tree.at("home/missing"), false},
      {tree.at("home/Docs/../Other"), false},
      {"home/Docs", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(accepted(c.text), c.accepted);
  }
  // A Documents folder redirected outside the profile is an allowed root of its own, and so is what it holds.
  const std::vector<std::string> outside{tree.at("elsewhere/Documents"), tree.at("elsewhere/Documents/inner"),
                                         tree.at("elsewhere")};
  const auto grants = screen_work_folder_grants(outside, redirected);
  EXPECT_EQ(grants.roots, (std::vector<std::string>{tree.at("elsewhere/Documents"),
                                                    tree.at("elsewhere/Documents/inner")}));
  EXPECT_EQ(grants.refused, std::vector<std::string>{tree.at("elsewhere")});
}

TEST_F(Screening, OneFolderByTwoSpellingsIsOneRootAndRefusalsKeepTheirOrder) {
  const std::vector<std::string> requested{tree.at("home/missing"), tree.at("home/Projects"), tree.at("home/.ssh"),
                                           tree.at("home/current"), tree.home()};
  const auto grants = screen_work_folder_grants(requested, tree.known());
  EXPECT_EQ(grants.roots, std::vector<std::string>{tree.at("home/Projects")});
  EXPECT_EQ(grants.named, (std::vector<std::string>{tree.at("home/Projects"), tree.at("home/current")}));
  EXPECT_EQ(grants.refused,
            (std::vector<std::string>{tree.at("home/missing"), tree.at("home/.ssh"), tree.home()}));

  // Without a profile nothing can be granted.
  KnownFolders none = tree.known();
  none.profile.reset();
  const auto refused = screen_work_folder_grants(requested, none);
  EXPECT_TRUE(refused.roots.empty());
  EXPECT_EQ(refused.refused, requested);
}

TEST_F(Screening, TheProtectedRootsHoldEachFolderInItsGivenAndItsCanonicalSpelling) {
  KnownFolders known = tree.known();
  tree.link(tree.at("home/.local/share"), "home/data-link");
  known.local_app_data = {tree.at("home/data-link")};
  const auto roots = protected_work_roots(known);
  for (const std::string& expected :
       {tree.at("home/.ssh"), tree.at("home/.gnupg"), tree.at("home/.config/gcloud"), tree.at("home/Library/Keychains"),
        tree.at("home/Library/Application Support/app.nomvel"), tree.at("home/Library/Application Support/app.calvorn.dev"),
        tree.at("home/AppData"), tree.at("home/.nomvel-native-v1"), tree.at("home/data-link"),
        tree.at("home/.local/share"), tree.at("home/.cache"), tree.at("home/.config")}) {
    EXPECT_NE(std::find(roots.begin(), roots.end(), expected), roots.end()) << expected;
  }
  // The link named as a data folder protects where it leads.
  const std::vector<std::string> target{tree.at("home/.local/share")};
  EXPECT_EQ(screen_work_folder_grants(target, known).refused, target);
}

class Resolution : public Screening {
 protected:
  void SetUp() override {
    Screening::SetUp();
    tree.write("home/Docs/a.txt", "a");
    tree.write("outside/secret.txt", "s");
    tree.link(tree.at("outside/secret.txt"), "home/Docs/escape.txt");
    tree.link(tree.at("home/Docs"), "home/docs-link");
    const std::vector<std::string> requested{tree.at("home/docs-link")};
    grants = screen_work_folder_grants(requested, tree.known());
    ASSERT_EQ(grants.roots, std::vector<std::string>{tree.at("home/Docs")});
  }
  WorkFolderGrants grants;
};

TEST_F(Resolution, APathResolvesToOneCanonicalPathInsideAGrantOrIsRefusedWithoutSayingWhy) {
  using E = WorkFileError;
  struct Case {
    std::string path;
    bool allow_missing;
    std::expected<std::string, WorkFileError> result;
  };
  const Case cases[] = {
      {tree.at("home/Docs/a.txt"), false, tree.at("home/Docs/a.txt")},
      {tree.at("home/docs-link/a.txt"), false, tree.at("home/Docs/a.txt")},
      {tree.at("home/Docs/./a.txt"), false, std::unexpected(E::PathNotAvailable)},
      {tree.at("home/Docs/sub/../a.txt"), false, std::unexpected(E::PathNotAvailable)},
      {tree.at("home/Docs/new.txt"), true, tree.at("home/Docs/new.txt")},
      {tree.at("home/docs-link/new.txt"), true, tree.at("home/Docs/new.txt")},
      {tree.at("home/Docs/new.txt"), false, std::unexpected(E::NotFound)},
      {tree.at("home/Docs/gone/new.txt"), true, std::unexpected(E::NotFound)},
      {tree.at("home/Docs/gone/new.txt"), false, std::unexpected(E::NotFound)},
      {tree.at("home/Docs/escape.txt"), false, std::unexpected(E::PathNotAvailable)},
      {tree.at("home/docs/x"), true, std::unexpected(E::PathNotAvailable)},
      {tree.at("home/Docs/.env"), true, std::unexpected(E::PathNotAvailable)},
      {tree.at("home/Other/a.txt"), true, std::unexpected(E::PathNotAvailable)},
      {tree.at("home/Docs"), false, tree.at("home/Docs")},
      {"Docs/a.txt", false, std::unexpected(E::PathNotAvailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_granted_path(grants, c.path, c.allow_missing), c.result);
  }
}

TEST(SystemKnownFolders, XdgFoldersAreTakenWhereTheyWereMovedAndTheirDefaultsOtherwise) {
  WorkTree tree;
  using platform::ScopedEnvironmentVariable;
  const std::string state = tree.at("outside/state");
  std::optional<ScopedEnvironmentVariable> home(std::in_place, "HOME", tree.home().c_str());
  const ScopedEnvironmentVariable moved_state("XDG_STATE_HOME", state.c_str());
  const ScopedEnvironmentVariable relative_config("XDG_CONFIG_HOME", "relative/config");  // ignored, as it must be
  const ScopedEnvironmentVariable no_data("XDG_DATA_HOME", nullptr);
  const ScopedEnvironmentVariable no_cache("XDG_CACHE_HOME", nullptr);
  tree.write("home/.config/user-dirs.dirs",
             "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n  XDG_DESKTOP_DIR=\"" +
                 tree.at("elsewhere/Documents") + "\"\nXDG_DOWNLOAD_DIR=\"relative\"\n");
  const KnownFolders known = system_known_folders();
  EXPECT_EQ(known.profile, tree.home());
  EXPECT_EQ(known.documents, tree.at("home/Docs"));
  EXPECT_EQ(known.desktop, tree.at("elsewhere/Documents"));
  EXPECT_EQ(known.downloads, tree.at("home/Downloads"));
  EXPECT_EQ(known.local_app_data, (std::vector<std::string>{tree.at("home/.local/share"), tree.at("outside/state")}));
  EXPECT_EQ(known.local_app_data_low, tree.at("home/.cache"));
  EXPECT_EQ(known.roaming_app_data, tree.at("home/.config"));

  home.reset();
  const ScopedEnvironmentVariable relative_home("HOME", "relative/home");
  EXPECT_EQ(system_known_folders().profile, std::nullopt);
}

TEST(FileErrors, EveryCodeHasItsOneMessage) {
  EXPECT_EQ(work_file_error_text(WorkFileError::PathNotAvailable), "The path is not available to Work");
  EXPECT_EQ(work_file_error_text(WorkFileError::OverReadLimit), "Larger than the read limit");
  EXPECT_EQ(work_file_error_text(WorkFileError::CredentialContent),
            "Recognizable credential content is not available to Work");
  EXPECT_EQ(work_file_error_text(WorkFileError::ChangesUnavailable),
            "File changes are unavailable until confined writes and recoverable deletion are supported");
  EXPECT_EQ(file_change_error_text(file_change_error(WorkFileError::ChangedSinceRead)),
            "The file changed since it was read");
  EXPECT_EQ(file_change_error_text(FileChangeError::RecoverableChangesUnavailable),
            "Recoverable file changes are not available on this system");
  EXPECT_EQ(file_change_error_text(FileChangeError::OperationTimedOut),
            "The file operation exceeded its time limit and stopped before changing the file");
}

}  // namespace
}  // namespace nomvel::app::work_files
