// The background update pass against a TLS stand-in playing the store's update service and its download host, over
// real catalogs: an update that asks for nothing more is installed keeping the person's choices, one that asks for
// more is held, and every failure is a log line that changes nothing.

#include "nomvel/desktop/extension_updates.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "crx_test_support.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/extension_store.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::desktop {
namespace {

namespace cts = crx_test_support;
using http::testing::Script;
using http::testing::SeenRequest;

class ExtensionUpdatePass : public ::testing::Test {
 protected:
  inline static const std::vector<std::string> kHosts = {"clients2.google.com", "clients2.googleusercontent.com"};

  // Each package is signed with the fixture's one key, so all versions share one identifier. That
  // is what makes version 2.0 an update of the installed 1.0 and not another extension.
  std::string package_of(const std::string& manifest) {
    const auto archive = cts::make_zip(scratch.path(), {{"manifest.json", manifest}});
    const auto bytes = cts::crx({{key.get(), 2}}, crx_id, archive);
    return std::string(bytes.begin(), bytes.end());
  }
  // hosts is pasted into the JSON list as it stands, so the caller writes the quotes and commas.
  // The default leaves the list empty.
  static std::string manifest(const char* version, const char* hosts = "") {
    return std::string(R"({"name":"Notes","manifest_version":3,"permissions":["storage"],"version":")") + version +
           R"(","host_permissions":[)" + hosts + "]}";
  }
  // The installed copy of version 1.0 in `profile`, its site access set to one site by the person.
  void install_first_version(core::ids::ProfileId profile) {
    // The copy goes through the steps of a reviewed installation: staged, registered as pending,
    // then installed with both results. The ASSERT macros return from the function they stand in,
    // which is why this one returns nothing.
    ExtensionPackageSource source;
    source.downloaded = package_of(manifest("1.0", R"("https://a.example/*")"));
    source.signed_as = id;
    auto staged = extensions.stage_package_review(source, profile);
    ASSERT_TRUE(staged) << staged.error();
    auto registration = extensions.register_pending_installation(*staged);
    ASSERT_TRUE(registration);
    ASSERT_EQ(extensions.install_reviewed_package(shell.owner, *staged, *registration), std::nullopt);
    // Site access is a change to a catalog entry, so it can only follow the installation. It gives
    // the update a choice of the person's to keep or lose.
    ExtensionChange access;
    access.kind = ExtensionChangeKind::SetAccess;
    access.sites = std::vector<std::string>{"a.example"};  // as the site-access command stores it: the host
    ASSERT_EQ(extensions.apply_extension_change(shell.owner, profile, id, access), std::nullopt);
  }
  std::string answer_for(const char* version, const std::string& hash = "") const {
    std::string text = "<?xml version='1.0'?><gupdate><app appid='" + id + "' status='ok'><updatecheck status='ok' "
                       "version='" + version + "'";
    // An empty hash leaves the attribute out altogether, so the answer carries no digest to check.
    if (!hash.empty()) text += " hash_sha256='" + hash + "'";
    return text + "/></app></gupdate>";
  }
  // The tests read the catalogs and the log directly after this call, so the pass must have
  // finished its work when it returns.
  void run_pass() {
    // Consent is asked through a function and not passed as a value, so a test can withdraw it
    // between two passes.
    ExtensionUpdatePorts ports{[this] { return network_allowed; },
                               [this](std::string_view line) { logged.emplace_back(line); }};
    run_extension_update_pass(extensions, store, shell.owner, ports);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    // Forty characters reach ten past "response=", enough to tell an update check from a download
    // without repeating the rest. A shorter target such as /crx/u.crx is kept whole.
    for (const SeenRequest& request : server.requests()) seen.push_back(request.target.substr(0, 40));
    return seen;
  }
  // This runs before the members are destroyed, so the mailbox is closed while the objects of the
  // test still exist.
  void TearDown() override { static_cast<void>(app::close_shell_mailbox(*shell.state)); }

  // The order of the members matters: the manager's directory lies in the scratch directory, the
  // id comes from the key, and the server needs the certificates.
  platform::ScratchDirectory scratch;
  admission_stand_ins::Shell shell;
  cts::Key key = cts::rsa_key();
  cts::Bytes crx_id = cts::crx_id_of(cts::public_der(key.get()));
  std::string id = cts::id_text(crx_id);
  core::ids::ProfileId first = core::ids::ProfileId(*core::parse_canonical_ulid("01HZY5W5T0M8W4R9ZKX3Q6V7AA"));
  core::ids::ProfileId second = core::ids::ProfileId(*core::parse_canonical_ulid("01HZY5W5T0M8W4R9ZKX3Q6V7AB"));
  bool network_allowed = true;
  std::vector<std::string> logged;
  // Read anew at each update check, so a test can put in another answer between passes.
  std::string update_answer;
  Script check_script;  // used when its status is not 200
  std::string update_package;
  std::function<void()> while_downloading;  // what the person does while the package downloads
  http::testing::TestCertificates certificates = *http::testing::make_test_certificates(kHosts);
  http::testing::StandInServer server{[this](const SeenRequest& request) {
                                        Script script;
                                        // This test has to come first: the target of an update
                                        // check also begins with the shorter path tested next, and
                                        // would be answered with a redirect.
                                        if (request.target.starts_with("/service/update2/crx?response=updatecheck")) {
                                          // Any status but 200 sends the prepared script instead
                                          // of update_answer; that is how a test makes the check
                                          // itself fail.
                                          if (check_script.status != 200) return check_script;
                                          script.body = {update_answer};
                                        } else if (request.target.starts_with("/service/update2/crx")) {
                                          script.status = 302;
                                          script.headers = {
                                              {"Location", "https://clients2.googleusercontent.com/crx/u.crx"}};
                                        } else {
                                          // Called once the package is asked for and before it is
                                          // sent. What it changes thus falls between the pass's
                                          // choice of profiles and its installation.
                                          if (while_downloading) while_downloading();
                                          script.body = {update_package};
                                        }
                                        return script;
                                      },
                                      certificates};
  ExtensionStore store{default_store_configuration(), [this] {
                         auto client = build_store_http_client();
                         if (client) http::testing::route_to_stand_in(*client, server, kHosts, certificates.ca_pem);
                         return client;
                       }};
  // Built without a store of its own, since the pass is handed the store as a separate argument.
  WebExtensions extensions{std::filesystem::path(scratch.path()) / "extensions"};
};

TEST_F(ExtensionUpdatePass, AnUpdateAskingForNothingMoreIsInstalledInEveryProfileKeepingTheChoices) {
  install_first_version(first);
  install_first_version(second);
  // Kept from before the pass, because an update must leave each profile's install value as it
  // was.
  const std::map<core::ids::ProfileId, std::string> old_installs{
      {first, extensions.load_catalog(first).front().install},
      {second, extensions.load_catalog(second).front().install}};
  // Version 2.0 names the same host and permission as 1.0, so nothing new is asked for and no
  // review stands in its way.
  update_package = package_of(manifest("2.0", R"("https://a.example/*")"));
  update_answer = answer_for("2.0", core::work::sha256_hex(update_package));
  run_pass();
  // The message is only evaluated when the check fails, so front() is not called on an empty log.
  EXPECT_TRUE(logged.empty()) << logged.front();
  for (const core::ids::ProfileId& profile : {first, second}) {
    const auto catalog = extensions.load_catalog(profile);
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].version, "2.0");
    // Besides the version nothing may move: the install value, the enabled state and the one
    // allowed site are those from before.
    EXPECT_EQ(catalog[0].install, old_installs.at(profile));
    EXPECT_TRUE(catalog[0].enabled);
    EXPECT_EQ(catalog[0].access, ExtensionAccess(ExtensionAccessSites{{"a.example"}}));
    EXPECT_EQ(catalog[0].held_update, std::nullopt);
  }
  // One check carrying the extension once, then one download for both profiles.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/service/update2/crx?response=updatechec",
                                                 "/service/update2/crx?response=redirect&p", "/crx/u.crx"}));
  // Decoded, x reads id=…&v=1.0&uc: the check names the version that is installed, not the one
  // offered.
  EXPECT_NE(server.requests()[0].target.find("x=id%3D" + id + "%26v%3D1.0%26uc"), std::string::npos);

  // Nothing newer: no download.
  run_pass();
  // Three requests came from the first pass. The second sends just its check, because the catalogs
  // now hold 2.0 and the answer still offers 2.0.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ExtensionUpdatePass, AProfileThatRemovedTheExtensionDuringTheDownloadGetsNoUpdate) {
  install_first_version(first);
  install_first_version(second);
  update_package = package_of(manifest("2.0", R"("https://a.example/*")"));
  update_answer = answer_for("2.0", core::work::sha256_hex(update_package));
  // The removal is played by writing an empty catalog over the second profile's file. The unnamed
  // stream is closed at the end of the statement, so the file is complete before the package goes
  // out.
  while_downloading = [&] {
    std::ofstream(extensions.root() / "profiles" / (second.to_string() + ".json")) << R"({"extensions":[]})";
  };
  run_pass();
  EXPECT_TRUE(logged.empty()) << logged.front();
  ASSERT_EQ(extensions.load_catalog(first).size(), 1u);
  // The change in one profile must not stop the update in the other, though both wait for the same
  // download.
  EXPECT_EQ(extensions.load_catalog(first)[0].version, "2.0");
  EXPECT_TRUE(extensions.load_catalog(second).empty()) << "the removed extension is not installed again";
}

TEST_F(ExtensionUpdatePass, AnUpdateAskingForAnotherHostIsHeldAndTheInstalledFilesStay) {
  install_first_version(first);
  const auto before = extensions.load_catalog(first);
  // One host more than the installed copy has, which is enough to need the person's decision.
  update_package = package_of(manifest("2.0", R"("https://a.example/*", "https://b.example/*")"));
  // No digest is given, and the package is still taken as far as being held.
  update_answer = answer_for("2.0");
  run_pass();
  EXPECT_TRUE(logged.empty()) << logged.front();
  auto after = extensions.load_catalog(first);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].held_update, "2.0");
  // With the held version cleared, the entry must equal the old one in full. This shows in one
  // comparison that version, files' install value and site access were left alone.
  after[0].held_update.reset();
  EXPECT_EQ(after, before);
}

TEST_F(ExtensionUpdatePass, FailuresAreLoggedAndChangeNothing) {
  install_first_version(first);
  const auto before = extensions.load_catalog(first);
  // This package could be installed without a review, so in the first case below nothing but the
  // digest stands against it.
  update_package = package_of(manifest("2.0", R"("https://a.example/*")"));

  // Sixty-four zeros have the form of a SHA-256 digest but are not that of the package, so the
  // download is made and then rejected.
  update_answer = answer_for("2.0", std::string(64, '0'));
  run_pass();
  // The whole log is compared: exactly one line, naming the extension and the reason.
  EXPECT_EQ(logged, std::vector<std::string>{"extensions: could not update " + id + ": " +
                                             std::string(kPackageHashMismatchText)});
  EXPECT_EQ(extensions.load_catalog(first), before);

  // The log only grows, so each part of the test starts it empty.
  logged.clear();
  check_script.status = 500;
  check_script.reason = "Server Error";
  run_pass();
  // A failed check is reported without an extension's id, unlike a failed update, since the
  // request did not get as far as a single extension.
  EXPECT_EQ(logged, std::vector<std::string>{"extensions: update check failed: The Chrome Web Store answered 500."});

  // Answers that download nothing: not "ok", no version, not newer.
  logged.clear();
  // With status 200 the server goes back to sending update_answer.
  check_script.status = 200;
  const std::size_t seen = server.requests().size();
  // Each row fails one condition: a status other than ok although 2.0 is newer, no version, the
  // installed version 1.0 itself, and the older 0.9.
  for (const std::string& answer :
       {"<app appid='" + id + "'><updatecheck status='noupdate' version='2.0'/></app>",
        "<app appid='" + id + "'><updatecheck status='ok'/></app>", answer_for("1.0"), answer_for("0.9")}) {
    update_answer = answer;
    run_pass();
  }
  // Four passes add four requests, one check each. A download would have added two more, the
  // redirect and the package.
  EXPECT_EQ(server.requests().size(), seen + 4);
  EXPECT_TRUE(logged.empty());

  // Without the network consent nothing is asked at all.
  network_allowed = false;
  // A newer version is offered again, so the missing consent is the only thing that can keep the
  // pass quiet.
  update_answer = answer_for("2.0");
  run_pass();
  EXPECT_EQ(server.requests().size(), seen + 4);
  EXPECT_EQ(extensions.load_catalog(first), before);
}

TEST_F(ExtensionUpdatePass, ExtensionsFromFilesAreNeverAsked) {
  // A zip carries the key its identity is made of.
  std::string keyed = manifest("1.0");
  // Position 1 is just after the opening brace, so the key becomes the first member of the
  // manifest, with its own comma before the rest.
  keyed.insert(1, R"("key":"bm9tdmVsLXRlc3Qta2V5",)");
  const auto archive = cts::make_zip(scratch.path(), {{"manifest.json", keyed}});
  const std::filesystem::path file = std::filesystem::path(scratch.path()) / "notes.zip";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }
  ExtensionPackageSource source;
  // A package from a file is given by its path and the from_file mark; there are no downloaded
  // bytes and no expected signer.
  source.path = file;
  source.from_file = true;
  auto staged = extensions.stage_package_review(source, first);
  ASSERT_TRUE(staged) << staged.error();
  auto registration = extensions.register_pending_installation(*staged);
  ASSERT_TRUE(registration);
  ASSERT_EQ(extensions.install_reviewed_package(shell.owner, *staged, *registration), std::nullopt);
  // Without this mark the empty request list below would prove nothing about extensions from
  // files.
  ASSERT_TRUE(extensions.load_catalog(first).front().sideloaded);
  run_pass();
  // Not even a check is sent, as this profile holds no other extension to ask about.
  EXPECT_TRUE(server.requests().empty());

  // A sideloaded copy always needs a review; a stored copy needs one only for what it lacks.
  ExtensionCatalogEntry installed;
  // The installed copy has one permission more than the update asks for. Asking for less needs no
  // review.
  installed.permissions = {"storage", "nativeMessaging"};
  installed.hosts = {"https://a.example/*"};
  PendingExtensionReview update;
  update.permissions = {"storage"};
  update.hosts = {"https://a.example/*"};
  EXPECT_FALSE(update_needs_review(installed, update));
  update.permissions.push_back("nativeMessaging");
  // The installed copy already lists nativeMessaging, and still an update that asks for it needs a
  // review. Having it before is not enough for this permission.
  EXPECT_TRUE(update_needs_review(installed, update));
  // Back to the list that passed without a review, so that the sideloaded mark alone decides the
  // last check.
  update.permissions = {"storage"};
  installed.sideloaded = true;
  EXPECT_TRUE(update_needs_review(installed, update));
}

}  // namespace
}  // namespace nomvel::desktop
