// The store's update service: its request forms and the reading of its answers (tables), and the download through
// the program's HTTP client against a TLS stand-in playing the service and its download host, staged by the
// extension manager the way the store command stages it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crx_test_support.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/extension_store.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::desktop {
namespace {

using http::testing::Script;
using http::testing::SeenRequest;
using http::testing::StandInServer;

// An answer holds the app's id, a status, a version and a hash. The status comes from the app, or
// from its first update check where the app gives none; version and hash come from that update
// check alone and stay empty without one.
TEST(ExtensionUpdateAnswer, AppsAndTheirFirstUpdateCheck) {
  // Thirty-two times one letter makes a valid app id. The table also has 32 times 'z', which is
  // refused although its length is right, so the letters count as well as the length.
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  const std::string c(32, 'c');
  const struct {
    const char* name;
    std::string text;
    std::vector<UpdateAnswer> answers;
  } cases[] = {
      {"self-closing app: its own status, nothing else",
       "<gupdate><app appid='" + a + "' status=\"ok\"/></gupdate>",
       {{a, "ok", std::nullopt, std::nullopt}}},
      {"two update checks: the first counts",
       "<app appid='" + a + "'><updatecheck status='ok' version='2.0' hash_sha256='ab'/>"
                            "<updatecheck status='noupdate' version='3'/></app>",
       {{a, "ok", "2.0", "ab"}}},
      {"an update check outside any app is ignored",
       "<updatecheck status='ok' version='9'/><app appid='" + a + "' status='x'></app>",
       {{a, "x", std::nullopt, std::nullopt}}},
      {"comments and instructions hide their tags",
       "<!-- <app appid='" + b + "'/> --><?xml <app appid='" + c + "'/> ?><app appid='" + a + "'/>",
       {{a, "", std::nullopt, std::nullopt}}},
      {"a comment opener closed at once", "<!-->" "<app appid='" + a + "'/>", {{a, "", std::nullopt, std::nullopt}}},
      {"a CDATA section ends at its first '>'",
       "<![CDATA[ x > <app appid='" + a + "'/> ]]>", {{a, "", std::nullopt, std::nullopt}}},
      {"a quoted '>' does not end a tag",
       "<app appid='" + a + "' note='a>b'><updatecheck status='ok' version='1'/></app>",
       {{a, "ok", "1", std::nullopt}}},
      {"names compare exactly", "<ns:app appid='" + a + "'/><APP appid='" + b + "'/>", {}},
      {"an app without a valid appid yields nothing",
       "<app appid='" + std::string(32, 'z') + "'/><app/><app appid='" + b + "'/>",
       {{b, "", std::nullopt, std::nullopt}}},
      {"a new app start finishes the current one",
       "<app appid='" + a + "'><app appid='" + b + "'><updatecheck status='ok'/>",
       {{a, "", std::nullopt, std::nullopt}, {b, "ok", std::nullopt, std::nullopt}}},
      {"an unterminated quoted value gives none", "<app appid='" + a + "' status='ok", {}},
  };
  // Whole lists are compared, so an additional, missing or reordered answer fails too. The row's
  // name is printed because the text alone would not say which rule broke.
  for (const auto& each : cases) EXPECT_EQ(read_update_answer(each.text), each.answers) << each.name;
}

// A reference that can't be resolved stays as it was written: &nbsp; is not one of XML's five
// names, -38 is no character number and D800 is a surrogate. &#233; comes out as its two UTF-8
// bytes, C3 A9.
TEST(ExtensionUpdateAnswer, AttributeValuesAndTheirReferences) {
  const struct {
    std::string attributes;
    // No value means that the attribute is not there or that its quote is never closed. Text
    // inside another attribute's quotes is not searched, so x='v=no' has no v.
    std::optional<std::string> value;
  } cases[] = {
      {" v='&amp;'", "&"},
      {" v='&#38;'", "&"},
      {" v='&#x26;'", "&"},
      {" v='&#+38;'", "&"},
      {" v='&nbsp;'", "&nbsp;"},
      {" v='&#-38;'", "&#-38;"},
      {" v='&#xD800;'", "&#xD800;"},
      {" v='&lt;&gt;&quot;&apos;&#233;'", "<>\"'\xC3\xA9"},
      {" v='a & b'", "a & b"},
      {" w v='x'", "x"},       // a name without a value never matches, the scan goes on
      {" v = \"y\" v='z'", "y"},  // the first match wins
      {" v=bare next=1", "bare"},
      {" x='v=no'", std::nullopt},
      {" v='open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& each : cases) EXPECT_EQ(xml_attribute(each.attributes, "v"), each.value) << each.attributes;
}

TEST(ExtensionUpdateAnswer, VersionsDigestsAndTheDownloadForm) {
  const struct {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } versions[] = {
      {"1.10", "1.9", std::strong_ordering::greater}, {"1", "1.0.0.0", std::strong_ordering::equal},
      {"1.2.3.4.5", "1.2.3.4", std::strong_ordering::equal}, {"1.a", "1.0", std::strong_ordering::equal},
      {" 2.0 ", "2", std::strong_ordering::equal}, {"99999999999999999999", "0", std::strong_ordering::equal},
      {"+3", "3", std::strong_ordering::equal}, {"-3", "0", std::strong_ordering::equal},
      {"1.0.0.1", "1.0.0.0.9", std::strong_ordering::greater},
  };
  for (const auto& each : versions) {
    EXPECT_EQ(compare_extension_versions(each.a, each.b), each.order) << each.a << " vs " << each.b;
  }

  const std::string package = "package bytes";
  // The digest is put in upper case here and given blanks and a line end below, so the match has
  // to ignore letter case and surrounding white space.
  std::string upper = core::work::sha256_hex(package);
  // std::toupper is only defined for values that fit an unsigned char, hence the cast before the
  // call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(package_matches_hash(package, "  " + upper + " \n"));
  // Without its first digit the digest has 63 digits instead of 64; agreeing in the rest is not
  // enough.
  EXPECT_FALSE(package_matches_hash(package, core::work::sha256_hex(package).substr(1)));
  EXPECT_FALSE(package_matches_hash("other", core::work::sha256_hex(package)));

  const std::string id(32, 'k');
  // The value of x is a small query of its own, so its '=' and '&' are written %3D and %26. Left
  // as they are, they would end x and start new parameters of the outer address.
  EXPECT_EQ(build_package_download_url("https://store.example/service/update2/crx", id, kUpdateCheckBrowserVersion),
            "https://store.example/service/update2/crx?response=redirect&prodversion=152.0.0.0&acceptformat=crx3&x=id%3D" +
                id + "%26installsource%3Dondemand%26uc");
}

TEST(ExtensionStoreRedirects, OnlyIntoTheDownloadDomainsAndAtMostFourInARow) {
  const StoreConfiguration store = default_store_configuration();
  const struct {
    // Counts the addresses asked so far, the first one included. With 4 visited the fourth
    // redirect may still be followed; with 5 visited it would be the fifth, and that is refused.
    std::size_t visited;
    // A host passes when it is a download domain or lies below one at a dot. notgoogle.com merely
    // ends in the same letters and google.com.evil.example merely begins with them; a numeric
    // address and text that is no URL are refused too.
    const char* next;
    bool followed;
  } cases[] = {
      {1, "https://clients2.googleusercontent.com/crx/blobs/x.crx", true},
      {1, "https://google.com/x", true},
      {1, "https://edgedl.me.gvt1.com/edgedl/x.crx", true},
      {1, "https://notgoogle.com/x", false},
      {1, "https://google.com.evil.example/x", false},
      {1, "https://93.184.216.34/x.crx", false},
      {1, "not a url", false},
      {4, "https://google.com/x", true},
      {5, "https://google.com/x", false},
  };
  for (const auto& each : cases) {
    // The last two rows share one address that is acceptable in itself, so there the count alone
    // decides.
    EXPECT_EQ(store_redirect_allowed(store, each.visited, each.next), each.followed) << each.next << " " << each.visited;
  }
}

// The service's host answers the download form with a redirect; the download host serves the package. Both are one
// TLS stand-in the store's client is routed to.
class ExtensionStoreDownload : public ::testing::Test {
 protected:
  // elsewhere.example is routed and certified like the other two although it is no download
  // domain. A redirect to it could therefore succeed, and when it is not followed the redirect
  // rule is the reason.
  inline static const std::vector<std::string> kHosts = {"clients2.google.com", "clients2.googleusercontent.com",
                                                         "elsewhere.example"};
  // Members are built in the order they stand here and later ones read earlier ones: the package
  // needs the directory, the key and the id, and the server needs the certificates. Moving one up
  // would read something not built yet.
  platform::ScratchDirectory scratch;
  crx_test_support::Key key = crx_test_support::rsa_key();
  // The identifier is derived from the public half of the key that signs the package, which is why
  // the package is accepted when it is asked for under this id.
  crx_test_support::Bytes crx_id = crx_test_support::crx_id_of(crx_test_support::public_der(key.get()));
  std::string id = crx_test_support::id_text(crx_id);
  // A zip holding just a manifest, wrapped in a CRX signed with the key. It is kept as a string so
  // that it can be served as a body and compared with the downloaded bytes directly.
  std::string package = [this] {
    const auto archive = crx_test_support::make_zip(
        scratch.path(), {{"manifest.json", R"({"name":"Store Notes","version":"2.0","manifest_version":3})"}});
    const auto bytes = crx_test_support::crx({{key.get(), 2}}, crx_id, archive);
    return std::string(bytes.begin(), bytes.end());
  }();
  // The server reads this at each request, so a test can change it between two downloads.
  std::string redirect_to = "https://clients2.googleusercontent.com/crx/blobs/notes.crx";
  std::optional<Script> service_answer;  // replaces the redirect when set
  http::testing::TestCertificates certificates = *http::testing::make_test_certificates(kHosts);
  // The path decides which part is played; the host is not looked at. A path under the update
  // service gets the redirect or the set answer, anything else gets the package.
  StandInServer server{[this](const SeenRequest& request) {
                         Script script;
                         if (request.target.starts_with("/service/update2/crx")) {
                           if (service_answer) return *service_answer;
                           script.status = 302;
                           script.reason = "Found";
                           script.headers = {{"Location", redirect_to}};
                           return script;
                         }
                         script.body = {package};
                         return script;
                       },
                       certificates};
  // The store uses the program's own client, changed only in where the listed hosts lead and which
  // certificate authority it trusts. The function keeps a pointer to the fixture, so the store and
  // its copies must not be used after it.
  ExtensionStore store{default_store_configuration(), [this] {
                         auto client = build_store_http_client();
                         // A client that could not be built is handed on as null, without being
                         // routed.
                         if (client) http::testing::route_to_stand_in(*client, server, kHosts, certificates.ca_pem);
                         return client;
                       }};
};

TEST_F(ExtensionStoreDownload, TheRedirectedPackageIsStagedAsTheExtensionAskedFor) {
  // The manager takes a shared store, so the fixture's is copied. The copy's client function still
  // points into the fixture, which outlives the local objects of this test.
  auto shared = std::make_shared<const ExtensionStore>(store);
  WebExtensions extensions(std::filesystem::path(scratch.path()) / "extensions", shared);
  const core::ids::ProfileId profile = core::ids::ProfileId(*core::parse_canonical_ulid("01HZY5W5T0M8W4R9ZKX3Q6V7AB"));
  const auto source = extensions.download_store_package(id, profile);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->downloaded, package);
  const auto requests = server.requests();
  // The lines below index the list, so a wrong count has to stop the test here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/service/update2/crx?response=redirect&prodversion=152.0.0.0&acceptformat=crx3&x=id%3D" +
                                    id + "%26installsource%3Dondemand%26uc");
  EXPECT_EQ(requests[1].target, "/crx/blobs/notes.crx");

  // Staging holds the package's signature against the id in signed_as, then reads name and version
  // from the manifest for the review.
  const auto staged = extensions.stage_package_review(*source, profile);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->review.id, id);
  EXPECT_EQ(staged->review.name, "Store Notes");
  EXPECT_FALSE(staged->review.from_file);
  // This has to go before the last check, which expects an empty staging directory.
  extensions.discard_staged_package(*staged);

  // The same bytes asked for as another extension: its signature names another identifier, nothing is staged.
  ExtensionPackageSource other = *source;
  // Nothing but the expected signer changes, and 32 times 'a' is a well-formed id. The refusal
  // thus comes from comparing it with the signature and not from the form of the id.
  other.signed_as = std::string(32, 'a');
  const auto refused = extensions.stage_package_review(other, profile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The package isn't correctly signed by its publisher.");
  std::error_code none;
  // With an error code given, is_empty returns false for a directory that does not exist instead
  // of throwing. The check therefore also demands that the directory is there.
  EXPECT_TRUE(std::filesystem::is_empty(extensions.root() / "staging", none));
}

TEST_F(ExtensionStoreDownload, FailuresAreTheStoresSentences) {
  // A redirect out of the download domains is not followed: the redirect itself is the answer.
  redirect_to = "https://elsewhere.example/notes.crx";
  EXPECT_EQ(store.download_package(id), std::unexpected(std::string("The Chrome Web Store answered 302.")));
  // The other host leads to this server as well, so a followed redirect would show up as a second
  // request.
  EXPECT_EQ(server.requests().size(), 1u);

  // Once set, this answer replaces the redirect for the rest of the test.
  service_answer = Script{};
  service_answer->status = 404;
  service_answer->reason = "Not Found";
  EXPECT_EQ(store.download_package(id), std::unexpected(std::string("The Chrome Web Store answered 404.")));

  // A manager built without a store and a store whose client can't be built give the same
  // sentence.
  WebExtensions without_store(std::filesystem::path(scratch.path()) / "none");
  EXPECT_EQ(without_store.download_store_package(id, core::ids::ProfileId(*core::parse_canonical_ulid("01HZY5W5T0M8W4R9ZKX3Q6V7AB"))),
            std::unexpected(std::string(kDownloadsUnavailableText)));
  ExtensionStore unbuildable(default_store_configuration(), [] { return std::unique_ptr<http::HttpClient>(); });
  EXPECT_EQ(unbuildable.download_package(id), std::unexpected(std::string(kDownloadsUnavailableText)));
  // The default client is used here, since no function to build one is given. A client that exists
  // but gets no connection reports the unreachable sentence, not the one for unavailable
  // downloads.
  ExtensionStore unreachable({"https://127.0.0.1:1/service/update2/crx", {}});
  EXPECT_EQ(unreachable.download_package(id), std::unexpected(std::string(kStoreUnreachableText)));
}

// Without the optional arguments the length is announced and the whole body is sent. Chunked
// framing announces no length, and cut_after ends the body early.
Script body_script(std::vector<http::testing::BodyPiece> body,
                   http::testing::BodyFraming framing = http::testing::BodyFraming::ContentLength,
                   std::optional<std::size_t> cut_after = std::nullopt) {
  Script script;
  script.body = std::move(body);
  script.framing = framing;
  script.cut_after = cut_after;
  return script;
}

TEST_F(ExtensionStoreDownload, BodiesAreReadWithinTheirBound) {
  // A bound of 1,000 bytes keeps the bodies small; the two sentences are those of the real package
  // download.
  const ResponseBound bound{1'000, kPackageDownloadBound.too_large, kPackageDownloadBound.interrupted};
  const std::string target = "https://clients2.google.com/service/update2/crx";
  const struct {
    const char* name;
    Script script;
    // The bound itself is allowed: 1,000 bytes pass and 1,001 do not. Sent in chunks of 300, the
    // excess shows only while reading, in the fourth chunk; with an announced length it is known
    // before the body. A body cut short gives a sentence and not the part that arrived.
    std::expected<std::string, std::string> outcome;
  } cases[] = {
      {"exactly the bound", body_script(http::testing::pieces_of(std::string(1'000, 'x'), 300)),
       std::string(1'000, 'x')},
      {"one byte more, no length announced",
       body_script(http::testing::pieces_of(std::string(1'001, 'x'), 300), http::testing::BodyFraming::Chunked),
       std::unexpected(std::string(bound.too_large))},
      {"an announced length past the bound",
       body_script({std::string(1'001, 'x')}), std::unexpected(std::string(bound.too_large))},
      {"a body cut short",
       body_script({std::string(800, 'x')}, http::testing::BodyFraming::ContentLength, 400), std::unexpected(std::string(bound.interrupted))},
  };
  for (const auto& each : cases) {
    // Set before each fetch, since the server reads it when the request comes in.
    service_answer = each.script;
    EXPECT_EQ(store.fetch(target, bound), each.outcome) << each.name;
  }
}

}  // namespace
}  // namespace nomvel::desktop
