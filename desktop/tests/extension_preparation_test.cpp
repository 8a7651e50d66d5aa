// Stored originals, the preparation pass and its commit on a real root in a scratch folder: packages are signed
// CRX3 files and zips made by the test writer, installed through staging, and the shell is a real mailbox the test
// reads the profile's set from.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "crx_test_support.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/extension_futures.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/fakes.hpp"

namespace extension_preparation_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace cts = crx_test_support;
namespace fs = std::filesystem;

// The fixture parses this text and dereferences the result unchecked, so it must stay a canonical
// ULID of 26 characters.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

std::string text_of(const cts::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// The error_code overload turns a missing folder into an empty list instead of an exception, so an
// empty result means either no children or no folder. Directory order is unspecified, hence the
// sort: expected lists must be written in sorted order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& child : fs::directory_iterator(folder, error)) names.push_back(child.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Each test works on its own scratch root. The usual path is install, then take_sets to drop the
// install's message, then edit to alter the catalog file directly, then a pass, commit or cleanup
// whose effect is read back from the folders, the mailbox and the logged lines. Members are
// initialised in declaration order and build on each other, so root must follow scratch, id must
// follow key and crx_id, and extensions must follow root.
class ExtensionPreparation : public ::testing::Test {
 protected:
  ExtensionPreparation() {
    static_cast<void>(core::work::sha256_digest(""));
    extensions.set_log([this](std::string_view line) { logged.emplace_back(line); });
  }
  ~ExtensionPreparation() override { static_cast<void>(app::close_shell_mailbox(*shell.state)); }

  // The extra text is spliced in just before the closing brace, so it has to begin with a comma,
  // as in `,"key":"..."`. Left empty, the manifest is still valid JSON.
  static std::string manifest(std::string_view version, std::string_view extra = "") {
    return R"({"name":"Notes","manifest_version":3,"version":")" + std::string(version) +
           R"(","permissions":["storage"],"host_permissions":["https://b.example/*"])" + std::string(extra) + "}";
  }
  // The archive holds manifest.json and nothing else, so anything more in a prepared folder was
  // added by the preparation. It is signed with the same key that id is derived from.
  std::string signed_package(std::string_view version) {
    const auto archive = cts::make_zip(scratch.path(), {{"manifest.json", manifest(version)}});
    return text_of(cts::crx({{key.get(), 2}}, crx_id, archive));
  }
  // A store install of the signed package, or a zip the person chose.
  std::string install_store(std::string_view version = "1.0") {
    ExtensionPackageSource source;
    source.downloaded = signed_package(version);
    // The claimed signer has to match the key in the package; both come from the fixture's one
    // key.
    source.signed_as = id;
    return install(source);
  }
  // Runs the three steps in the order they depend on each other: the staged review is needed to
  // register, and both are needed to install. A failed staging is recorded as a test failure and
  // gives an empty id, because a fatal assertion cannot be used in a function that returns a
  // value.
  std::string install(const ExtensionPackageSource& source) {
    auto staged = extensions.stage_package_review(source, profile);
    EXPECT_TRUE(staged) << staged.error();
    if (!staged) return {};
    auto registration = extensions.register_pending_installation(*staged);
    EXPECT_TRUE(registration);
    EXPECT_EQ(extensions.install_reviewed_package(shell.owner, *staged, *registration), std::nullopt);
    return staged->review.id;
  }
  // Reads the catalog afresh and returns it by value, so an entry copied out with at(0) keeps its
  // old values after later edits. On an empty catalog at(0) throws, which fails the test.
  std::vector<ExtensionCatalogEntry> catalog() const { return extensions.load_catalog(profile); }
  // Rewrites the whole catalog file without going through an extension change, which is how tests
  // make an entry stale or simulate a concurrent edit. The folder is created first so that this
  // also works before anything was installed.
  void edit(const std::function<void(std::vector<ExtensionCatalogEntry>&)>& change) {
    auto entries = catalog();
    change(entries);
    fs::create_directories(extensions.catalog_path(profile).parent_path());
    std::ofstream(extensions.catalog_path(profile), std::ios::trunc) << json::write(ExtensionCatalog{entries});
  }
  fs::path folder_of(std::string_view extension) const { return root / "packages" / std::string(extension); }
  // The sets the shell was handed since the last look, in order.
  std::vector<app::ProfileExtensionSet> take_sets() {
    // Drains the mailbox completely and expects each message to be a profile set. A message of
    // another kind fails the test here, so a caller that expects one must receive it before
    // calling this.
    std::vector<app::ProfileExtensionSet> sets;
    while (shell.queued() > 0) {
      app::ShellMessage message = app::recv_shell_message(*shell.state);
      EXPECT_EQ(message.kind(), app::kSetProfileExtensionsKind);
      if (const auto* set = message.attached<app::ProfileExtensionSet>(app::kExtensionSetAt)) sets.push_back(*set);
    }
    return sets;
  }

  platform::ScratchDirectory scratch;
  fs::path root = fs::path(scratch.path()) / "webext";
  core::ids::ProfileId profile{*core::parse_canonical_ulid(kProfile)};
  cts::Key key = cts::rsa_key();
  // The identity is taken from the public key in DER form, so a zip whose manifest carries that
  // same key must arrive at the same id.
  cts::Bytes crx_id = cts::crx_id_of(cts::public_der(key.get()));
  std::string id = cts::id_text(crx_id);
  admission_stand_ins::Shell shell;
  WebExtensions extensions{root};
  std::vector<std::string> logged;
};

// An identity is derived from content and doubles as the file name. Storing is therefore
// repeatable: the same content under its own name succeeds without a second file, and different
// content under that name is an error.
TEST_F(ExtensionPreparation, AnOriginalIsStoredOnceUnderItsIdentityAndNeverReplaced) {
  const fs::path folder = root / "packages" / "store";
  fs::create_directories(folder);
  // The three fields select the kind of original: bytes with the flag set give a crx- identity and
  // a .crx file, bytes without it a .zip file, and no bytes but a folder a src- identity and a
  // .src copy.
  ExtensionPackageOriginal original{std::make_shared<const std::string>(signed_package("1.0")), true, {}};
  const auto identity = source_identity(original);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, "crx-" + core::work::sha256_hex(*original.bytes));

  // Two writers of one package: one file, no failure, nothing transient left.
  std::optional<std::string> first = "unset";
  // Success is reported as nullopt, so both results start with a text; a writer that never
  // assigned its result could not pass for a successful one.
  std::optional<std::string> second = "unset";
  std::thread one([&] { first = store_package_source(folder, *identity, original); });
  std::thread two([&] { second = store_package_source(folder, *identity, original); });
  one.join();
  two.join();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  // Comparing the full listing, not just the file's existence, also catches a temporary file left
  // by the writer that came second.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{*identity + ".crx"});

  // The identity asked for must be the original's; other bytes under its name are refused, not overwritten.
  EXPECT_EQ(store_package_source(folder, "crx-0", original), kReviewedSourceChangedText);
  ExtensionPackageOriginal other{std::make_shared<const std::string>("PK other"), false, {}};
  const std::string other_identity = *source_identity(other);
  // Plants different bytes under exactly the name this original would be stored as, so the name
  // exists but its content does not match the identity.
  std::ofstream(folder / (other_identity + ".zip")) << "PK something else";
  EXPECT_EQ(store_package_source(folder, other_identity, other), kSourceIdentityTakenText);

  // A folder is stored as a copy named by its digest.
  const fs::path chosen = fs::path(scratch.path()) / "chosen";
  fs::create_directories(chosen / "js");
  std::ofstream(chosen / "manifest.json") << manifest("1.0");
  std::ofstream(chosen / "js" / "a.js") << "1";
  const ExtensionPackageOriginal tree{nullptr, false, chosen};
  const auto tree_identity = source_identity(tree);
  ASSERT_TRUE(tree_identity);
  EXPECT_TRUE(tree_identity->starts_with("src-"));
  EXPECT_EQ(store_package_source(folder, *tree_identity, tree), std::nullopt);
  // The second call finds the copy already there and must accept it, so an existing folder with
  // the right digest counts as success.
  EXPECT_EQ(store_package_source(folder, *tree_identity, tree), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(folder / (*tree_identity + ".src") / "js" / "a.js"));
  // Three entries: the .crx from the threads, the planted .zip, and one .src folder despite the
  // two calls.
  EXPECT_EQ(names_in(folder).size(), 3u);
}

// A plain zip has no signature to take an identity from, so its manifest must carry the key; a
// chosen folder is accepted without one. Whatever staging puts on disk has to disappear on failure
// as well as on discard.
TEST_F(ExtensionPreparation, StagingKeepsTheOriginalAndAZipNeedsTheKeyItsIdentityIsMadeOf) {
  const fs::path zip = fs::path(scratch.path()) / "notes.zip";
  // Overwrites the same path each time, so the source stays as it is while the package behind it
  // changes.
  const auto write_zip = [&](const std::string& text) {
    const auto bytes = cts::make_zip(scratch.path(), {{"manifest.json", text}});
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << text_of(bytes);
  };
  ExtensionPackageSource source;
  source.path = zip;
  source.from_file = true;
  write_zip(manifest("1.0"));
  auto keyless = extensions.stage_package_review(source, profile);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), kStablePackageIdentityText);
  // The refused package must leave nothing in staging, since the caller got no staged review it
  // could discard.
  EXPECT_TRUE(names_in(root / "staging").empty());

  const cts::Bytes der = cts::public_der(key.get());
  // The manifest key is the base64 text of the DER public key. It is the key crx_id was computed
  // from, so the review's id must equal the fixture's.
  write_zip(manifest("1.0", R"(,"key":")" + platform::cdp::base64_of(text_of(der)) + "\""));
  auto keyed = extensions.stage_package_review(source, profile);
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(keyed->review.id, id);
  EXPECT_TRUE(keyed->source.starts_with("zip-"));
  extensions.discard_staged_package(*keyed);

  // A folder's original is the staged copy beside the review's folder, gone with the review.
  const fs::path chosen = fs::path(scratch.path()) / "chosen";
  fs::create_directories(chosen);
  std::ofstream(chosen / "manifest.json") << manifest("1.0");
  source.path = chosen;
  auto folder = extensions.stage_package_review(source, profile);
  ASSERT_TRUE(folder) << folder.error();
  // The suffix is appended to the path's text, which names a sibling of the staging folder and not
  // a child. Discarding must therefore remove two folders.
  const fs::path beside = folder->staging.string() + ".src";
  EXPECT_TRUE(fs::is_regular_file(beside / "manifest.json"));
  EXPECT_TRUE(folder->source.starts_with("src-"));
  extensions.discard_staged_package(*folder);
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_TRUE(names_in(root / "staging").empty());
}

TEST_F(ExtensionPreparation, AnInstallStoresItsOriginalAndHandsThePreparedCopyToTheShell) {
  install_store();
  const ExtensionCatalogEntry entry = catalog().at(0);
  EXPECT_TRUE(entry.source.starts_with("crx-"));
  EXPECT_FALSE(entry.prepared_digest.empty());
  // A fresh install has access to all sites, so its key is the one computed for that access. A
  // pass compares against this key to decide whether the entry is stale.
  EXPECT_EQ(entry.compat, extension_compat_key(ExtensionAccessAll{}));
  EXPECT_EQ(entry.started, entry.compat);
  // The folder name is made from the original's identity, the access key and the digest of the
  // prepared content, so a rebuild for another access gets another folder and leaves the one in
  // use alone.
  EXPECT_EQ(entry.package, package_folder_name(entry.source, entry.compat, entry.prepared_digest));
  EXPECT_TRUE(fs::is_regular_file(folder_of(id) / (entry.source + ".crx")));
  EXPECT_TRUE(fs::is_regular_file(folder_of(id) / entry.package / "manifest.json"));
  const auto sets = take_sets();
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].extensions.size(), 1u);
  // The shell is pointed at the prepared folder, not at the stored original.
  EXPECT_EQ(sets[0].extensions[0].package_path, (folder_of(id) / entry.package).string());
  EXPECT_EQ(sets[0].extensions[0].extension_id, id);
  EXPECT_EQ(extensions.preparations_in_flight(), 0u);
}

// Walks one installation through three states: current, stale because its access changed, and
// disabled. The stored original is read only in the second.
TEST_F(ExtensionPreparation, ThePassRebuildsOnlyWhatIsStaleAndDescribesWhatRuns) {
  install_store();
  take_sets();
  const ExtensionCatalogEntry installed = catalog().at(0);

  // Current: nothing is read of the original, which may as well be gone.
  fs::rename(folder_of(id) / (installed.source + ".crx"), fs::path(scratch.path()) / "kept.crx");
  auto current = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(current);
  // With the original moved away a rebuild would have failed, so an unchanged result with one
  // descriptor and no failure shows that none was tried.
  EXPECT_FALSE(current->changed);
  ASSERT_EQ(current->descriptors.size(), 1u);
  EXPECT_FALSE(current->descriptors[0].restart);
  EXPECT_EQ(current->descriptors[0].host_grants, std::vector<std::string>{"https://b.example/*"});
  EXPECT_TRUE(current->failures.empty());
  // A pass counts as in flight for as long as its result object lives, not just while it runs.
  // Dropping the result brings the count back to zero.
  EXPECT_EQ(extensions.preparations_in_flight(), 1u);
  current.reset();
  EXPECT_EQ(extensions.preparations_in_flight(), 0u);
  // The next step rebuilds from the original, so it has to be back under its identity's name.
  fs::rename(fs::path(scratch.path()) / "kept.crx", folder_of(id) / (installed.source + ".crx"));

  // One site instead of all: rebuilt for the new key, restarted, granted that site alone.
  edit([](auto& entries) { entries[0].access = ExtensionAccessSites{{"a.com"}}; });
  auto sites = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(sites);
  EXPECT_TRUE(sites->changed);
  const ExtensionCatalogEntry& rebuilt = sites->entries.at(0);
  EXPECT_EQ(rebuilt.compat, extension_compat_key(ExtensionAccessSites{{"a.com"}}));
  EXPECT_NE(rebuilt.compat, installed.compat);
  EXPECT_EQ(rebuilt.started, rebuilt.compat);
  EXPECT_NE(rebuilt.package, installed.package);
  // Same original, so the source stays; only the key and the package folder derived from it
  // change.
  EXPECT_EQ(rebuilt.source, installed.source);
  EXPECT_TRUE(rebuilt.publisher_verified);
  ASSERT_EQ(sites->descriptors.size(), 1u);
  EXPECT_TRUE(sites->descriptors[0].restart);
  EXPECT_EQ(sites->descriptors[0].host_grants, (std::vector<std::string>{"*://a.com/*", "*://*.a.com/*"}));
  EXPECT_TRUE(fs::is_directory(folder_of(id) / rebuilt.package / "nomvel-windows-host"));
  // A rebuild works in a folder with this prefix, and none may remain once the pass has returned.
  for (const std::string& name : names_in(folder_of(id))) EXPECT_FALSE(name.starts_with(".rebuild-")) << name;
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(logged.empty()) << logged.front();

  // Disabled: neither rebuilt nor described, and a retry restricted to it finds nothing.
  edit([](auto& entries) { entries[0].enabled = false; });
  auto disabled = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->descriptors.empty());
  // Being disabled is not a failure. A pass over the whole profile returns an empty result, while
  // one restricted to this installation returns nullopt.
  EXPECT_TRUE(disabled->failures.empty());
  EXPECT_EQ(extensions.prepare_extension_package(profile, *core::parse_canonical_ulid(installed.install)),
            std::nullopt);
}

// Each case breaks a single thing about an installed package and expects the pass as a whole to
// succeed with one failure. The failure's text is general; the specific reason goes to the log
// alone.
TEST_F(ExtensionPreparation, AnEntryThatCannotBeRebuiltFailsAloneWithItsReasonLogged) {
  install_store();
  take_sets();
  const ExtensionCatalogEntry installed = catalog().at(0);
  const fs::path stored = folder_of(id) / (installed.source + ".crx");
  // A case has two hooks: change alters the catalog entry and files alters the stored original.
  // The reason is the exact end of the expected log line.
  struct Case {
    const char* name;
    std::function<void(ExtensionCatalogEntry&)> change;
    std::function<void()> files;
    std::string reason;
  };
  // Clearing compat makes an entry stale, which forces the pass to open the original. Without it
  // the entry would count as current and the altered file would never be looked at. The first case
  // goes stale through its access instead.
  const Case cases[] = {
      {"on click", [](ExtensionCatalogEntry& e) { e.access = ExtensionAccessClick{}; }, [] {},
       std::string(kClickAccessUnavailableText)},
      {"store zip only", [](ExtensionCatalogEntry& e) { e.compat.clear(); },
       [&] { fs::rename(stored, folder_of(id) / (installed.source + ".zip")); },
       std::string(kStorePackageUnavailableText)},
      {"replaced original", [](ExtensionCatalogEntry& e) { e.compat.clear(); },
       [&] { std::ofstream(stored, std::ios::trunc) << signed_package("1.1"); },
       std::string(kOriginalIdentityChangedText)},
      {"other version",
       [](ExtensionCatalogEntry& e) {
         // The stored package's manifest says 1.0, so the entry's 9.9 contradicts an original
         // whose bytes are otherwise the expected ones.
         e.compat.clear();
         e.version = "9.9";
       },
       [] {}, std::string(kOriginalVersionChangedText)},
  };
  std::string original;
  {
    std::ifstream in(stored, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the installed entry and its stored original.
    fs::remove(folder_of(id) / (installed.source + ".zip"));
    // Also recreates the .crx after the case that renamed it to .zip. Binary mode keeps the bytes
    // exact, as the identity is a digest over them.
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << original;
    edit([&](auto& entries) { entries[0] = installed; });
    c.files();
    edit([&](auto& entries) { c.change(entries[0]); });
    // The log is compared as a whole list, so lines from the previous case must go first.
    logged.clear();
    auto result = extensions.prepare_extension_package(profile);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->descriptors.empty());
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(result->failures[0].text, kPackageNotPreparedText);
    EXPECT_EQ(logged, std::vector<std::string>{"extensions: could not rebuild " + id + ": " + c.reason});
    for (const std::string& name : names_in(folder_of(id))) EXPECT_FALSE(name.starts_with(".rebuild-")) << name;
  }
}

TEST_F(ExtensionPreparation, FailuresBeyondSixtyFourAreOnlyLoggedAndUnsafeNamesAreNeverJoined) {
  edit([](auto& entries) {
    // One entry more than the limit: 65 entries fail, 64 failures are returned and 65 lines are
    // logged. The first three carry a path in the id, the package and the source respectively; the
    // others have no stored original to build from.
    for (int i = 0; i < 65; ++i) {
      ExtensionCatalogEntry entry;
      entry.install = core::new_time_ordered_id();
      entry.id = i == 0 ? "../../outside" : "abcdefghijklmnopabcdefghijklmnop";
      entry.version = "1.0";
      entry.enabled = true;
      entry.package = i == 1 ? ".." : "pkg-a";
      entry.source = i == 2 ? "a/b" : "";
      entries.push_back(entry);
    }
  });
  auto result = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->failures.size(), kMaxPreparationFailures);
  ASSERT_EQ(logged.size(), 65u);
  // The unusable id belongs to the first entry, so this also fixes that failures are logged in
  // catalog order.
  EXPECT_EQ(logged.front(),
            "extensions: could not rebuild ../../outside: the catalog entry names no safe package folder");
  // Joined unchecked, packages/../../outside would resolve to a folder next to the root, which is
  // the path looked at here.
  EXPECT_FALSE(fs::exists(root.parent_path() / "outside"));
}

// The commit compares the catalog with what the pass had read, hands the packages to the shell,
// and records the new entries. The two halves cover a catalog that changed in between and one that
// cannot be written.
TEST_F(ExtensionPreparation, TheCommitHandsOverOnlyAnUnchangedCatalogAndAFailedWriteDefersTheCleanup) {
  install_store();
  take_sets();
  // Edited between pass and commit: nothing handed over, the pass let go of.
  edit([](auto& entries) { entries[0].access = ExtensionAccessSites{{"a.com"}}; });
  auto raced = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(raced);
  // Pinning has no bearing on the package, yet the commit is refused: any difference in the
  // catalog counts, since writing the pass's entries would undo the edit.
  edit([](auto& entries) { entries[0].pinned = true; });
  EXPECT_FALSE(extensions.commit_prepared_packages(shell.owner, profile, std::move(*raced)));
  EXPECT_TRUE(take_sets().empty());
  EXPECT_EQ(extensions.preparations_in_flight(), 0u);

  // The catalog cannot be written: the engine still gets the packages, and the cleanup keeps everything.
  auto result = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(result);
  // The entry must be stale, otherwise the commit would have nothing to write and the blocked path
  // would not matter.
  ASSERT_TRUE(result->changed);
  // A folder now stands where the catalog's .tmp file would be written, and its child keeps a
  // plain remove from clearing it away.
  fs::create_directories(extensions.catalog_path(profile).string() + ".tmp" + "/blocker");
  logged.clear();
  EXPECT_TRUE(extensions.commit_prepared_packages(shell.owner, profile, std::move(*result)));
  EXPECT_EQ(logged, std::vector<std::string>{std::string(kCommitDeferredCleanupLog)});
  EXPECT_EQ(take_sets().size(), 1u);
  EXPECT_TRUE(extensions.cleanup_deferred());
  const std::vector<std::string> before = names_in(folder_of(id));
  fs::create_directories(root / "packages" / "stray");
  // The catalog on disk still names the old package while the shell has been given the new one. A
  // cleanup going by that catalog would delete the folder in use, so even the obvious stray has to
  // survive.
  extensions.clean_packages({});
  EXPECT_EQ(names_in(folder_of(id)), before);
  EXPECT_TRUE(fs::exists(root / "packages" / "stray"));
}

TEST_F(ExtensionPreparation, TheCleanupKeepsPackagesAndOriginalsAndWaitsForPassesInFlight) {
  install_store();
  take_sets();
  const ExtensionCatalogEntry entry = catalog().at(0);
  // An abandoned rebuild, a package the catalog does not name and an unnamed original. All three
  // are made as folders, the .crx name included, so removal cannot assume a file.
  for (const std::string_view stray : {".rebuild-abc123", "pkg-0000000000000000", "crx-old.crx"}) {
    fs::create_directories(folder_of(id) / std::string(stray));
  }
  fs::create_directories(root / "packages" / "abcdefghijklmnopabcdefghijklmnop");
  fs::create_directories(root / "catalog-icons");
  const auto strays = names_in(folder_of(id));

  // Holding the result keeps the pass in flight. Its new package folders might not be in the
  // catalog yet and would look like strays, so the cleanup must remove nothing.
  auto in_flight = extensions.prepare_extension_package(profile);
  ASSERT_TRUE(in_flight);
  extensions.clean_packages({});
  EXPECT_EQ(names_in(folder_of(id)), strays);
  in_flight.reset();

  extensions.clean_packages({});
  // Kept are the original and the prepared folder the entry names: without the original, a later
  // change of access could not be rebuilt.
  EXPECT_EQ(names_in(folder_of(id)), (std::vector<std::string>{entry.source + ".crx", entry.package}));
  EXPECT_EQ(names_in(root / "packages"), std::vector<std::string>{id});
  EXPECT_FALSE(fs::exists(root / "catalog-icons"));
}

TEST_F(ExtensionPreparation, ARetryPreparesExactlyItsInstallationAgainAndRestartsIt) {
  install_store();
  take_sets();
  const ExtensionCatalogEntry entry = catalog().at(0);
  // The prepared copy went missing: the retry builds it again from the stored original.
  fs::remove_all(folder_of(id) / entry.package);
  const core::Ulid install = *core::parse_canonical_ulid(entry.install);
  EXPECT_EQ(extensions.retry_installation(shell.owner, profile, install), std::nullopt);
  const auto sets = take_sets();
  ASSERT_EQ(sets.size(), 1u);
  // The set names the installation to restart along with the packages.
  EXPECT_EQ(sets[0].restart, install);
  ASSERT_EQ(sets[0].extensions.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(sets[0].extensions[0].package_path) / "manifest.json"));
  // A freshly made id matches no entry, which is reported as a changed installation and not as a
  // failed rebuild.
  EXPECT_EQ(
      extensions.retry_installation(shell.owner, profile, *core::parse_canonical_ulid(core::new_time_ordered_id())),
      kInstalledExtensionChangedText);
}

TEST_F(ExtensionPreparation, AnUninstallUnloadsItsPackageFirstAndAPinTellsTheEngineNothing) {
  install_store();
  take_sets();
  const ExtensionCatalogEntry entry = catalog().at(0);
  ExtensionChange pin{ExtensionChangeKind::SetPinned, true, std::nullopt};
  ASSERT_EQ(extensions.apply_extension_change(shell.owner, profile, id, pin), std::nullopt);
  // A pin changes the catalog but neither the package nor its access, so no message may be queued.
  EXPECT_EQ(shell.queued(), 0u);

  ExtensionChange uninstall{ExtensionChangeKind::Uninstall, false, std::nullopt};
  ASSERT_EQ(extensions.apply_extension_change(shell.owner, profile, id, uninstall), std::nullopt);
  // Two messages in a fixed order: the removal record, then the set without the extension. The
  // first is received by hand because take_sets accepts sets only.
  ASSERT_EQ(shell.queued(), 2u);
  app::ShellMessage removed = app::recv_shell_message(*shell.state);
  ASSERT_EQ(removed.kind(), app::kExtensionRemovedKind);
  const auto* record = removed.attached<app::RemovedExtension>(app::kExtensionSetAt);
  ASSERT_NE(record, nullptr);
  // Compared with the entry copied before the uninstall, as the catalog no longer holds it.
  EXPECT_EQ(record->extension.package_path, (folder_of(id) / entry.package).string());
  const auto sets = take_sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0].extensions.empty());
  // The whole folder goes, stored original included.
  EXPECT_FALSE(fs::exists(folder_of(id)));
}

}  // namespace extension_preparation_test
