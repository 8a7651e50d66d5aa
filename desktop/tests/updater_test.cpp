/*
 * Checks the updater from end to end: what counts as a usable configuration, how signatures and
 * versions are judged, one feed check over a loopback HTTPS server, the file that keeps a release
 * across a restart, and the timed checks. Signer runs the external minisign tool for real keys and
 * signatures, so that tool must be installed. FeedRig joins a server, an Updates state and a
 * checker; a check reads the feed, downloads the package, verifies it and leaves it pending, which
 * the install step then consumes. The server answers on its own thread, so changes to the rig's
 * feed, pause or payload are made under its lock.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "nomvel/desktop/updater.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop::updater_test {
namespace {

namespace fs = std::filesystem;
using http::testing::Script;
using http::testing::SeenRequest;

// The reserved length counts the zero byte that libsodium writes at the end, which the resize
// takes off again. Three input bytes reserve five characters and return four; with the zero left
// in, the text spliced into the JSON would be spoiled.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A file that cannot be opened reads as an empty string rather than failing, so a missing key or
// signature shows up later, as a verification mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the bytes are in the file before a following command or read opens it.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of the test's own, removed with everything in it.
struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a mutable string. The parent folder follows TMPDIR, which one test below redirects.
    std::string pattern = (fs::temp_directory_path() / "nomvel-updater-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
};

// A minisign key pair made by the minisign tool itself, and its signatures.
struct Signer {
  Folder folder;
  std::string key_text;
  // Option -W makes a key without a password, so neither this command nor the later signing stops
  // to ask for one. The key handed on is the whole public key file in Base64, comment line
  // included, which is the form the updater's configuration takes.
  Signer() {
    const auto pub = folder.path / "k.pub", sec = folder.path / "k.sec";
    const std::string command = "minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the minisign tool is needed (scripts/install-deps)";
    key_text = base64(read_file(pub));
  }
  // Returns the tool's whole signature file in Base64, as a feed carries it. Each call overwrites
  // the same payload and signature files in the signer's folder, so calls on one signer must not
  // overlap.
  std::string sign(std::string_view payload, bool legacy = false) const {
    const auto file = folder.path / "payload", signature = folder.path / "payload.minisig";
    write_file(file, payload);
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                                (folder.path / "k.sec").string() + "' -m '" + file.string() + "' -x '" +
                                signature.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64(read_file(signature));
  }
};

// One key pair serves the whole run, made on first use and removed at exit. The configured key and
// the feed's signature both have to come from this signer, or each release would fail
// verification.
const Signer& signer() {
  static const Signer made;
  return made;
}
// A second, unrelated pair, whose key must not verify what signer() signed.
const Signer& other_signer() {
  static const Signer made;
  return made;
}

constexpr std::string_view kFeedPath = "/o/r/releases/latest/download/latest.json";
constexpr std::string_view kFeedUrl = "https://github.com/o/r/releases/latest/download/latest.json";
constexpr std::string_view kDownloadPath = "/o/r/releases/download/v1.2.3/app-1.2.3_x64.exe";
constexpr std::string_view kDownloadUrl = "https://github.com/o/r/releases/download/v1.2.3/app-1.2.3_x64.exe";

// Both arguments go in as raw JSON, so callers bring their own quotes and brackets. That lets a
// case pass 7 as the key and get a number where text is expected.
std::string updater_entry(std::string_view key, std::string_view endpoints) {
  return R"({"endpoints":)" + std::string(endpoints) + R"(,"pubkey":)" + std::string(key) + "}";
}

std::string status_of(Updates& updates) { return update_status_json(updates); }

// ---- Configuration ---------------------------------------------------------------------------------------------

TEST(UpdaterConfiguration, OnlyANonBlankKeyAndReleaseHostFeedsMakeUpdatesAvailable) {
  const std::string good = "\"" + std::string(kFeedUrl) + "\"";
  const struct {
    const char* what;
    std::string entry;
    bool configured;
  } cases[] = {
      {"a key and a feed", updater_entry("\"key\"", "[" + good + "]"), true},
      {"an empty key", updater_entry("\"\"", "[" + good + "]"), false},
      {"a blank key (Unicode spaces)", updater_entry("\" \\u00a0\\u2003\\t\"", "[" + good + "]"), false},
      {"a key that is no text", updater_entry("7", "[" + good + "]"), false},
      {"no endpoint", updater_entry("\"key\"", "[]"), false},
      {"an endpoint with a query", updater_entry("\"key\"", "[\"" + std::string(kFeedUrl) + "?x=1\"]"), false},
      {"two endpoints, one bad",
       updater_entry("\"key\"", "[" + good + ",\"https://github.com/o/r/releases/latest/download/other.json\"]"),
       false},
      {"an owner starting with a dot",
       updater_entry("\"key\"", R"(["https://github.com/.o/r/releases/latest/download/latest.json"])"), false},
      {"another host", updater_entry("\"key\"", R"(["https://example.com/o/r/releases/latest/download/latest.json"])"),
       false},
      {"a port", updater_entry("\"key\"", R"(["https://github.com:8443/o/r/releases/latest/download/latest.json"])"),
       false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, because begin_update_check can change it: an empty answer means
    // a check may now run, a value means none is started.
    Updates updates;
    updates.running_version = "1.0.8";
    configure_updates(updates, c.entry);
    EXPECT_EQ(read_updater_configuration(c.entry).has_value(), c.configured);
    const bool unavailable = status_of(updates) == R"({"state":"unavailable"})";
    EXPECT_EQ(unavailable, !c.configured);
    // An unconfigured updater never even starts a check.
    EXPECT_EQ(begin_update_check(updates).has_value(), !c.configured);
    // The pair is the owner and repository segment of the feed's address. It later limits where a
    // download may come from.
    if (c.configured) EXPECT_EQ(updates.updater_pairs, (std::vector<ReleaseEndpoint>{{"o", "r"}}));
  }
}

TEST(UpdaterConfiguration, TheDownloadMustBeTheConfiguredRepositorysReleaseOfThatVersion) {
  const std::vector<ReleaseEndpoint> pairs{{"o", "r"}};
  // One character over the longest accepted file name; the table also holds a name of exactly 128
  // characters, which passes.
  const std::string long_name(129, 'a');
  const struct {
    std::string url;
    bool expected;
  } cases[] = {
      {std::string(kDownloadUrl), true},
      {"https://github.com:443/o/r/releases/download/v1.2.3/app-1.2.3_x64.exe", true},  // the default port is dropped
      {"https://github.com/o/other/releases/download/v1.2.3/app.exe", false},
      {"https://github.com/o/r/releases/download/1.2.3/app.exe", false},
      {"https://github.com/o/r/releases/download/v1.2.4/app.exe", false},
      {"https://github.com/o/r/releases/download/v1.2.3/app.exe/more", false},
      {"https://github.com/o/r/releases/download/v1.2.3/" + long_name, false},
      {"https://github.com/o/r/releases/download/v1.2.3/" + std::string(128, 'a'), true},
      {"https://github.com/o/r/releases/download/v1.2.3/.app.exe", false},
      {"https://github.com/o/r/releases/download/v1.2.3/app%20x.exe", false},
      {"https://github.com/o/r/releases/download/v1.2.3/app+x.exe", false},
      {"https://github.com:8443/o/r/releases/download/v1.2.3/app.exe", false},
      {"https://github.com/o/r/releases/download/v1.2.3/app.exe?x", false},
      {"https://github.com/o/r/releases/download/v1.2.3/app.exe#x", false},
      {"https://u:p@github.com/o/r/releases/download/v1.2.3/app.exe", false},
      {"http://github.com/o/r/releases/download/v1.2.3/app.exe", false},
  };
  for (const auto& c : cases) {
    // The address must name the configured pair, and its tag must be the version with a leading v:
    // for 1.2.3 both the tag 1.2.3 and the tag v1.2.4 are refused.
    EXPECT_EQ(is_expected_download_location(pairs, c.url, "1.2.3"), c.expected) << c.url;
  }
}

TEST(UpdaterConfiguration, VersionsCompareAsSemanticVersions) {
  const struct {
    const char* candidate;
    const char* running;
    // Empty when the candidate is no semantic version: 1.0 lacks its third number and 01.0.0 has a
    // leading zero. Numeric pre-release parts compare as numbers, so beta.10 is newer than beta.2
    // although it sorts first as text, and a pre-release is older than its release.
    std::optional<bool> newer;
  } cases[] = {
      {"1.2.3", "1.0.8", true},   {"v1.0.9", "1.0.8", true},         {"1.0.8", "1.0.8", false},
      {"1.0.7", "1.0.8", false},  {"1.10.0", "1.9.0", true},         {"1.0.8", "1.0.8-beta.2", true},
      {"1.0.8-beta.10", "1.0.8-beta.2", true}, {"1.0.8-beta", "1.0.8", false}, {"1.0", "1.0.8", std::nullopt},
      {"01.0.0", "1.0.8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.running), c.newer) << c.candidate;
}

// ---- Signatures ------------------------------------------------------------------------------------------------

TEST(UpdateSignature, MinisignSignaturesVerifyAndEveryFaultHasItsMessage) {
  const std::string payload = "the installer package";
  const std::string prehashed = signer().sign(payload), legacy = signer().sign(payload, true);
  // The tool's two signature kinds: "ED" signs the BLAKE2b-512 digest, "Ed" the payload itself.
  const auto algorithm = [](const std::string& text) {
    const auto file = *decode_signature_text(text);
    // Cuts out the second line, which holds the signature itself. In "a\nbcd\ne" the newlines
    // stand at 1 and 5, so the cut starts at 2 and is 5 - 1 - 1 = 3 long, giving "bcd".
    const auto line = file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n') - 1);
    unsigned char bytes[128];
    std::size_t length = 0;
    sodium_base642bin(bytes, sizeof bytes, line.data(), line.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    return std::string(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(length, 2));
  };
  // If the installed tool made the same kind for both calls, the legacy row below would prove
  // nothing new, so the test stops here instead.
  ASSERT_EQ(algorithm(prehashed), "ED");
  ASSERT_EQ(algorithm(legacy), "Ed");
  std::string flipped = payload;
  // Turns the space after "the" into an exclamation mark: the length stays the same and a single
  // bit differs.
  flipped[3] ^= 1;
  // The messages also fix the order of the checks. A text of 4097 characters is not whole Base64
  // either, yet the size message is expected, so length is judged before decoding; after that come
  // the encoding, then UTF-8, then the minisign format, and last the signature itself.
  const struct {
    const char* what;
    std::string payload, key, signature;
    std::optional<std::string> error;
  } cases[] = {
      {"prehashed", payload, signer().key_text, prehashed, std::nullopt},
      {"legacy", payload, signer().key_text, legacy, std::nullopt},
      {"one byte flipped", flipped, signer().key_text, prehashed, "update signature verification failed"},
      {"another key", payload, other_signer().key_text, prehashed, "update signature verification failed"},
      {"a signature text over the limit", payload, signer().key_text, std::string(4'097, 'A'),
       "update signature metadata exceeds the size limit"},
      {"bad Base64", payload, signer().key_text, "not*base64", "invalid update signature encoding"},
      {"bytes that are no UTF-8", payload, signer().key_text, base64("\xff\xfe"), "invalid update signature text"},
      {"a key that is no minisign key", payload, base64("untrusted comment: x\nRWQ\n"), prehashed,
       "invalid update verification key"},
      {"a signature that is no minisign signature", payload, signer().key_text, base64("just text"),
       "invalid update signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verified = verify_update_signature(c.payload, c.key, c.signature);
    EXPECT_EQ(verified.has_value(), !c.error);
    if (c.error && !verified) EXPECT_EQ(verified.error(), *c.error);
  }
  // The trusted comment is covered by the second signature, the untrusted one by nothing.
  const auto changed = [&](std::string_view mark) {
    auto file = *decode_signature_text(prehashed);
    const auto at = file.find(mark) + mark.size();
    // Picks a letter that is sure to differ from the one in place, so the comment really changes
    // whatever the tool wrote there.
    file[at] = file[at] == 'x' ? 'y' : 'x';
    return verify_update_signature(payload, signer().key_text, base64(file));
  };
  // The newline in the mark matters: "untrusted comment: " contains "trusted comment: ", so
  // without it the search would stop at the first line and change the comment that no signature
  // covers.
  EXPECT_EQ(changed("\ntrusted comment: ").error(), "update signature verification failed");
  EXPECT_TRUE(changed("untrusted comment: "));
}

// ---- The feed check over the loopback feed ---------------------------------------------------------------------

std::string feed_json(std::string_view url, std::string_view signature, std::string_view version = "1.2.3") {
  // The arguments are not escaped, so they must hold nothing JSON would need escaped; Base64 and
  // the addresses used here do not. Inside the raw literal the \n stays a JSON escape, so the
  // notes reach the updater as two bullet lines. The build number is there for the
  // retained-release cases, which compare 1 with 1.0.
  return R"({"build":1,"version":")" + std::string(version) + R"(","notes":"- New thing by @x in #12\n- Fixed","url":")" +
         std::string(url) + R"(","signature":")" + std::string(signature) + "\"}";
}

Script ok(std::string body, http::testing::BodyFraming framing = http::testing::BodyFraming::ContentLength) {
  Script script;
  script.headers = {{"Content-Type", "application/octet-stream"}};
  // The body is handed over in pieces of at most 1 MiB, so a package at the size limit reaches the
  // client as a stream of parts.
  script.body = http::testing::pieces_of(body, std::size_t{1} << 20);
  script.framing = framing;
  return script;
}

// A complete updater against a loopback server, set up so that an untouched rig finds release
// 1.2.3, newer than the running 1.0.8, correctly signed. The handlers hold a pointer to the rig,
// so it has to stay where it was built; its mutex already rules out copying and moving.
struct FeedRig {
  Folder folder;
  std::optional<http::testing::TestCertificates> tls = http::testing::make_test_certificates({"github.com"});
  std::mutex lock;
  std::string feed;
  std::chrono::milliseconds feed_pause{0};
  // Called for each download while the lock is held, so a replacement must not take the lock
  // itself.
  std::function<Script()> payload;
  std::unique_ptr<http::testing::StandInServer> server;
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::vector<std::pair<std::string, std::string>> written;
  std::unique_ptr<ReleaseFeedChecker> checker;
  std::string payload_bytes = "the installer package of 1.2.3";

  FeedRig() {
    feed = feed_json(kDownloadUrl, signer().sign(payload_bytes));
    payload = [this] { return ok(payload_bytes); };
    server = std::make_unique<http::testing::StandInServer>(
        [this](const SeenRequest& request) {
          // Runs on the server's side while the test's thread may be changing the feed, the pause
          // or the payload.
          std::lock_guard hold(lock);
          if (request.target == kFeedPath) {
            auto script = ok(feed);
            script.head_pause = feed_pause;
            return script;
          }
          if (request.target == kDownloadPath) return payload();
          Script missing;
          missing.status = 404;
          return missing;
        },
        *tls);
    configure_updates(*updates, updater_entry("\"" + signer().key_text + "\"", "[\"" + std::string(kFeedUrl) + "\"]"));
    updates->running_version = "1.0.8";
    // Nothing exists at this place yet, so a check finds no retained release unless a test writes
    // one first.
    updates->retained_location = (folder.path / "pending-update").string();
    checker = std::make_unique<ReleaseFeedChecker>(ReleaseFeedParts{
        updates,
        [this](std::string_view key, std::string_view value) {
          // The settings writer only records its calls, so a test can compare both the key and the
          // exact text stored.
          std::lock_guard hold(lock);
          written.emplace_back(key, value);
        },
        [this](http::HttpClient& client) {
          http::testing::route_to_stand_in(client, *server, {"github.com"}, tls->ca_pem);
        }});
  }
  // One check, with what it logged.
  std::pair<std::string, std::string> check() {
    ::testing::internal::CaptureStderr();
    auto status = checker->check_for_update();
    return {status, ::testing::internal::GetCapturedStderr()};
  }
  std::size_t requests_for(std::string_view target) const {
    const auto seen = server->requests();
    return static_cast<std::size_t>(std::ranges::count(seen, target, &SeenRequest::target));
  }
};

TEST(UpdateCheck, AReleaseIsDownloadedVerifiedAndReadyWithItsHighlights) {
  FeedRig rig;
  ASSERT_TRUE(rig.tls);
  const auto [status, log] = rig.check();
  EXPECT_EQ(status, R"({"state":"ready","version":"1.2.3"})") << log;
  // The feed's first bullet, "New thing by @x in #12", loses its credit and number; "Fixed" stays
  // as it is. The comparison covers the whole list, so a second write would fail it too.
  EXPECT_EQ(rig.written, (std::vector<std::pair<std::string, std::string>>{
                             {"updates.highlights", R"({"version":"1.2.3","items":["New thing","Fixed"]})"}}));
  ASSERT_TRUE(rig.updates->pending);
  EXPECT_EQ(*verify_staged_update(*rig.updates->pending), rig.payload_bytes);
  // Ready is never replaced by another check, and that one asks the feed nothing.
  const auto before = rig.server->requests().size();
  EXPECT_EQ(rig.check().first, status);
  EXPECT_EQ(rig.server->requests().size(), before);
}

TEST(UpdateCheck, ARefusedReleaseFailsWithItsMessageAndNothingStaged) {
  // The largest package that is still read. It passes the size check and fails on its signature,
  // which was made for other bytes, while one byte more is refused for its size, whether the
  // length is declared or found out while reading a chunked body.
  const std::string limit_body(kUpdatePayloadLimit, 'p');
  const struct {
    const char* what;
    std::string url;
    std::function<Script()> payload;
    std::string logged;
    bool downloads;
  } cases[] = {
      {"another repository", "https://github.com/o/x/releases/download/v1.2.3/app.exe", nullptr,
       "updates: release metadata names an unexpected download location", false},
      {"a tag without v", "https://github.com/o/r/releases/download/1.2.3/app.exe", nullptr,
       "updates: release metadata names an unexpected download location", false},
      {"exactly the limit (it is read, and the signature is what fails)", std::string(kDownloadUrl),
       [&] { return ok(limit_body); }, "updates: update signature verification failed", true},
      {"a declared length one over the limit", std::string(kDownloadUrl),
       [&] {
         Script script;
         // No body is set, so the refusal has to come from the declared length alone, before any
         // package bytes arrive.
         script.headers = {{"Content-Length", std::to_string(kUpdatePayloadLimit + 1)}};
         script.framing = http::testing::BodyFraming::AsScripted;
         script.stall_after = 0;
         return script;
       },
       "updates: update download exceeds the size limit", true},
      {"a chunked body one over the limit", std::string(kDownloadUrl),
       [&] { return ok(limit_body + "p", http::testing::BodyFraming::Chunked); },
       "updates: update download exceeds the size limit", true},
      {"a refused download", std::string(kDownloadUrl),
       [] {
         Script script;
         script.status = 403;
         return script;
       },
       "updates: update server refused the download", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedRig rig;
    // Made before TMPDIR is redirected, like the rig's and the signer's folders, so it starts
    // empty and none of them lies inside it. Whatever the checker puts in the temporary folder and
    // leaves behind is then found here.
    Folder staging;
    ::setenv("TMPDIR", staging.path.c_str(), 1);
    {
      // The server thread reads these.
      std::lock_guard hold(rig.lock);
      rig.feed = feed_json(c.url, signer().sign(rig.payload_bytes));
      if (c.payload) rig.payload = c.payload;
    }
    const auto [status, log] = rig.check();
    ::unsetenv("TMPDIR");
    EXPECT_EQ(status, R"({"state":"failed"})");
    EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << log;
    // Adds up the three addresses the rows use, so a refused location is shown to have had no
    // request at all, not merely none at the usual path.
    EXPECT_EQ(rig.requests_for(kDownloadPath) + rig.requests_for("/o/x/releases/download/v1.2.3/app.exe") +
                  rig.requests_for("/o/r/releases/download/1.2.3/app.exe"),
              c.downloads ? 1u : 0u);
    EXPECT_TRUE(fs::is_empty(staging.path));
    EXPECT_FALSE(rig.updates->pending);
    // After a failure the next check is allowed again.
    EXPECT_FALSE(begin_update_check(*rig.updates).has_value());
  }
}

TEST(UpdateCheck, AHostileFeedIsRefusedWithinItsBounds) {
  // The bounds are counted in requests as well as in messages. The oversized feed wraps a string
  // of the full limit in 12 more characters; the endless redirects end after the first request and
  // five more; and the redirect to plain http is not followed, so its 302 is the final answer.
  const struct {
    const char* what;
    std::function<Script(const SeenRequest&)> answer;
    std::string logged;
    std::size_t requests;
  } cases[] = {
      {"a feed over the metadata bound",
       [](const SeenRequest&) { return ok("{\"notes\":\"" + std::string(kRetainedMetadataLimit, 'n') + "\"}"); },
       "updates: update feed exceeds the size limit", 1},
      {"redirects without end",
       [](const SeenRequest& request) {
         Script script;
         script.status = 302;
         script.reason = "Found";
         // The target's length makes the next address: the feed's path has 41 characters and leads
         // to /hop41, that has 6 and leads to /hop6, that has 5 and leads to /hop5, which then
         // leads to itself for as long as the client follows.
         script.headers = {{"Location", "https://github.com/hop" + std::to_string(request.target.size())}};
         return script;
       },
       "updates: update feed answered status 302", 6},
      {"a redirect to plain http",
       [](const SeenRequest&) {
         Script script;
         script.status = 302;
         script.reason = "Found";
         script.headers = {{"Location", "http://github.com/feed"}};
         return script;
       },
       "updates: update feed answered status 302", 1},
      {"a feed that is no object", [](const SeenRequest&) { return ok("[1,2]"); },
       "updates: update feed is not a JSON object", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedRig rig;
    http::testing::StandInServer hostile(c.answer, *rig.tls);
    // Shares the rig's configured state but sends its requests to the hostile server. There is no
    // settings writer, and none of these cases gets as far as a verified release.
    ReleaseFeedChecker checker(ReleaseFeedParts{rig.updates, nullptr, [&](http::HttpClient& client) {
                                                  http::testing::route_to_stand_in(client, hostile, {"github.com"},
                                                                                   rig.tls->ca_pem);
                                                }});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(checker.check_for_update(), R"({"state":"failed"})");
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << log;
    EXPECT_EQ(hostile.requests().size(), c.requests);
  }
}

TEST(UpdateCheck, StatusesThatStandAreAnsweredWithoutTheFeedAndTwoChecksMakeOneRequest) {
  for (const auto phase : {UpdatePhase::Downloading, UpdatePhase::Ready, UpdatePhase::Checking}) {
    FeedRig rig;
    // The phase is put in place by hand, as if another check had left it there, so the answer can
    // come from nowhere but the stored status.
    set_update_status(*rig.updates, phase, "1.2.0");
    const auto expected = status_of(*rig.updates);
    EXPECT_EQ(rig.check().first, expected);
    EXPECT_TRUE(rig.server->requests().empty());
  }
  FeedRig rig;
  // The feed answers slowly, so both checks are under way at once.
  {
    std::lock_guard hold(rig.lock);
    rig.feed_pause = std::chrono::milliseconds(300);
  }
  std::promise<void> go;
  // A shared future lets both threads wait for the same signal, so neither gets a head start from
  // being created first.
  auto both = go.get_future().share();
  auto first = std::async(std::launch::async, [&] { both.wait(); return rig.checker->check_for_update(); });
  auto second = std::async(std::launch::async, [&] { both.wait(); return rig.checker->check_for_update(); });
  go.set_value();
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(rig.requests_for(kFeedPath), 1u);
  // One call does the work and ends in ready. The other answers with whatever status stands when
  // it arrives, and which thread that is depends on timing, so either result may be the ready one.
  EXPECT_TRUE(a == R"({"state":"ready","version":"1.2.3"})" || b == R"({"state":"ready","version":"1.2.3"})");
}

TEST(UpdateCheck, NoNewerReleaseIsUpToDateAndDropsTheRetainedFile) {
  FeedRig rig;
  rig.updates->running_version = "1.2.3";
  // The content is no valid retained release; being up to date removes the file without needing to
  // read a version from it.
  write_file(*rig.updates->retained_location, "old");
  EXPECT_EQ(rig.check().first, R"({"state":"upToDate"})");
  EXPECT_FALSE(fs::exists(*rig.updates->retained_location));
  EXPECT_EQ(rig.requests_for(kDownloadPath), 0u);
}

// ---- The retained release --------------------------------------------------------------------------------------

TEST(RetainedUpdate, AMatchingRetainedReleaseIsReusedAndAnyOtherFileIsDownloadedOverAndLeftAlone) {
  const struct {
    const char* what;
    std::function<void(FeedRig&, const fs::path&)> prepare;
    std::string status;
    std::size_t downloads;
    bool left_alone;
  } cases[] = {
      {"the same release (1 equals 1.0)",
       [](FeedRig& rig, const fs::path& path) {
         auto raw = rig.feed;
         // Replaces the 9 characters of "build":1 with a spelling that differs as text but is the
         // same JSON number. The match must therefore be made on parsed values, and it saves the
         // download.
         raw.replace(raw.find(R"("build":1)"), 9, R"("build":1.0)");
         ASSERT_TRUE(write_retained_update(path.string(), raw, rig.payload_bytes));
       },
       R"({"state":"ready","version":"1.2.3","retry_reason":"previousInstallIncomplete"})", 0, false},
      {"one field different",
       [](FeedRig& rig, const fs::path& path) {
         auto raw = rig.feed;
         // Changes only the notes. Version, address and signature still agree with the feed, yet
         // the package is downloaded again, because the whole metadata has to match.
         raw.replace(raw.find("New thing"), 3, "Old");
         ASSERT_TRUE(write_retained_update(path.string(), raw, rig.payload_bytes));
       },
       R"({"state":"ready","version":"1.2.3"})", 1, false},
      {"a directory", [](FeedRig&, const fs::path& path) { fs::create_directory(path); },
       R"({"state":"ready","version":"1.2.3"})", 1, true},
      {"a symbolic link",
       [](FeedRig& rig, const fs::path& path) {
         const auto target = path.parent_path() / "elsewhere";
         // What the link points to would match the feed exactly, so the download that follows can
         // only be due to the path being a link.
         ASSERT_TRUE(write_retained_update(target.string(), rig.feed, rig.payload_bytes));
         fs::create_symlink(target, path);
       },
       R"({"state":"ready","version":"1.2.3"})", 1, true},
      {"a file one byte over the limit",
       [](FeedRig&, const fs::path& path) {
         write_file(path, "x");
         // Growing the file by its size reaches one byte over the limit without writing all that
         // data.
         fs::resize_file(path, kRetainedFileLimit + 1);
       },
       R"({"state":"ready","version":"1.2.3"})", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedRig rig;
    const fs::path path = *rig.updates->retained_location;
    c.prepare(rig, path);
    // Looks at the link itself; a call that follows links would report a regular file, and a
    // replaced link would go unnoticed.
    const auto kind = fs::symlink_status(path).type();
    const auto size = kind == fs::file_type::regular ? fs::file_size(path) : 0;
    const auto [status, log] = rig.check();
    EXPECT_EQ(status, c.status) << log;
    EXPECT_EQ(rig.requests_for(kDownloadPath), c.downloads);
    if (c.left_alone) {
      EXPECT_EQ(fs::symlink_status(path).type(), kind);
      if (kind == fs::file_type::regular) EXPECT_EQ(fs::file_size(path), size);
    }
  }
}

TEST(RetainedUpdate, RetainingReplacesTheFileThroughARenameAndStartUpDropsAnInstalledRelease) {
  Folder folder;
  const auto path = folder.path / "pending-update";
  ASSERT_TRUE(write_retained_update(path.string(), R"({"version":"vv1.0.8"})", "old payload"));
  // A second name for the old file: writing in place would change what it shows.
  fs::create_hard_link(path, folder.path / "old");
  ASSERT_TRUE(write_retained_update(path.string(), R"({"version": "vv1.0.8", "n": 1})", "new payload"));
  // The first four bytes are the metadata's length, so the text starts after them. The hard link
  // still shows the old release, which proves that the second write made a new file.
  EXPECT_EQ(read_file(folder.path / "old").substr(4), R"({"version":"vv1.0.8"})" "old payload");
  const auto bytes = read_file(path);
  // The metadata is stored parsed and written anew: blanks gone and keys sorted, so n comes before
  // version. It is 27 bytes long, hence a prefix of 27 followed by three zero bytes, lowest byte
  // first.
  const std::string compact = R"({"n":1,"version":"vv1.0.8"})";
  EXPECT_EQ(bytes.substr(0, 4), std::string({static_cast<char>(compact.size()), '\0', '\0', '\0'}));
  EXPECT_EQ(bytes.substr(4), compact + "new payload");
  // Just the retained file and its second name: the temporary file used for the rename is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator{}), 2);
  EXPECT_EQ(*read_retained_update(path.string(), R"({"version":"vv1.0.8","n":1.0})"), "new payload");
  const struct {
    const char* running;
    // The retained 1.0.8 is still to be installed while 1.0.7 runs, and is done with once 1.0.8
    // runs. The row that removes the file has to come last, as both work on the same one.
    bool kept;
  } starts[] = {{"1.0.7", true}, {"1.0.8", false}};
  for (const auto& s : starts) {
    clean_installed_retained_update(path.string(), s.running);
    EXPECT_EQ(fs::exists(path), s.kept) << s.running;
  }
  const struct {
    // Built with explicit lengths, since a zero byte would otherwise end the literal. The rows are
    // a metadata length of 0, a whole metadata with no payload after it, and a prefix of 0x40001,
    // that is 262145 bytes, with just three following.
    std::string bytes;
    std::string error;
  } broken[] = {
      {std::string("\0\0\0\0x", 5), "invalid retained update metadata size"},
      {std::string("\x02\0\0\0{}", 6), "invalid retained update payload size"},
      {std::string("\x01\0\x04\0{}x", 7), "invalid retained update metadata size"},
  };
  for (const auto& b : broken) {
    write_file(path, b.bytes);
    EXPECT_EQ(read_retained_update(path.string(), "{}").error(), b.error);
  }
  // A bare file name has no parent folder to write the temporary file in, so it is refused, as is
  // an empty payload.
  EXPECT_EQ(write_retained_update("pending-update", "{}", "x").error(), "missing update directory");
  EXPECT_EQ(write_retained_update(path.string(), "{}", "").error(), "invalid retained update size");
}

// ---- Highlights ------------------------------------------------------------------------------------------------

TEST(ReleaseHighlights, BulletLinesBecomePlainShortItems) {
  const std::string long_text(200, 'a');
  // Exactly at the limit and kept whole, while longer text is cut to 120 characters plus an
  // ellipsis. The limit counts characters, not bytes: 119 letters and two accented ones are 121
  // characters, so the first accented letter stays whole and the second gives way to the ellipsis.
  const std::string exact(120, 'b');
  const struct {
    std::string line;
    std::optional<std::string> item;
  } cases[] = {
      {"- Faster tabs by @x in #12", "Faster tabs"},
      {"* See [the guide](https://x.example/g) now.", "See the guide now"},
      {"\xE2\x80\xA2 **New** thing", "New thing"},
      {"  - Padded   words\r", "Padded words"},
      {"- **Full Changelog**: https://x.example/compare", std::nullopt},
      {"* FULL CHANGELOG here", std::nullopt},
      {"- " + long_text, std::string(120, 'a') + "\xE2\x80\xA6"},
      {"- " + exact, exact},
      {"- " + std::string(119, 'c') + "\xC3\xA9\xC3\xA9", std::string(119, 'c') + "\xC3\xA9\xE2\x80\xA6"},
      {"-x", std::nullopt},
      {"1. x", std::nullopt},
      {"# x", std::nullopt},
      {"plain text", std::nullopt},
      {"- [a", "[a"},
      {"- `code` and __under__", "code and under"},
      {"- ...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_release_highlight(c.line), c.item) << c.line;
  // Of seven bullets the first five are kept, and the plain line between them neither counts nor
  // ends the list.
  EXPECT_EQ(update_highlights_record("1.2.3", "- a\n- b\n- c\ntext\n- d\n- e\n- f\n- g"),
            R"({"version":"1.2.3","items":["a","b","c","d","e"]})");
  EXPECT_EQ(update_highlights_record("1.2.3", "no bullets"), R"({"version":"1.2.3","items":[]})");
}

// ---- The hand-over and the automatic checks --------------------------------------------------------------------

struct AcceptingInstaller final : UpdateInstaller {
  // Reports success and leaves the retained file alone, so the test can still read it afterwards.
  std::expected<void, std::string> install(const RetainedUpdate&) override { return {}; }
};

TEST(UpdateRetainStep, TheRelaunchRetainsTheReleaseThenHandsItOverOrLeavesItToThePackageManager) {
  const struct {
    const char* what;
    bool location;
    std::shared_ptr<UpdateInstaller> installer;
    std::string status;
    std::string logged;
    bool retained;
    bool handed_over;
  } cases[] = {
      {"an installer that takes it", true, std::make_shared<AcceptingInstaller>(), R"({"state":"installing"})", "",
       true, true},
      {"the package manager's system", true, std::make_shared<PackageManagedInstaller>(),
       R"({"state":"manualInstall","version":"1.2.3"})",
       "updates: install failed: update installation is handled by the system's package manager", true, false},
      {"no folder to retain it in", false, std::make_shared<AcceptingInstaller>(), R"({"state":"failed"})",
       "updates: install failed: update recovery directory is unavailable", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedRig rig;
    ASSERT_EQ(rig.check().first, R"({"state":"ready","version":"1.2.3"})");
    // The job is entered in the installing state. A successful hand-over leaves it there, and the
    // two other outcomes must move it on.
    set_update_status(*rig.updates, UpdatePhase::Installing);
    // Dropped after the check, so a verified release is waiting but has nowhere to be kept; the
    // job must then fail before it reaches the installer, although that one would accept.
    if (!c.location) rig.updates->retained_location.reset();
    const fs::path path = rig.folder.path / "pending-update";
    platform::ManualClock clock;
    platform::ManualLoop loop{clock};
    host::Builder builder;
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel.updater-test", rig.folder.path.string(), {}, {}});
    ASSERT_TRUE(built && std::holds_alternative<std::unique_ptr<host::Application>>(*built));
    auto& app = *std::get<std::unique_ptr<host::Application>>(*built);
    ::testing::internal::CaptureStderr();
    RetainingInstallJob(rig.updates, c.installer)
        .install(app, ReadyUpdateStatus{"1.2.3", UpdateRetryReason::None}, ReadyUpdateStatus{});
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_of(*rig.updates), c.status);
    if (!c.logged.empty()) EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << log;
    EXPECT_EQ(fs::exists(path), c.retained);
    if (c.retained) EXPECT_EQ(*read_retained_update(path.string(), rig.feed), rig.payload_bytes);
    // The hand-over is held outside the rig, so it has to be taken in each round. Taking also
    // clears it: the second case expects none right after the first one had one.
    const auto handed = take_handed_over_update();
    EXPECT_EQ(handed.has_value(), c.handed_over);
    if (handed) EXPECT_EQ(*handed, (RetainedUpdate{"1.2.3", path.string()}));
    EXPECT_FALSE(rig.updates->pending);
  }
}

// A checker that counts its checks.
struct CountingChecker final : UpdateChecker {
  // Counted on the thread that runs the checks and read on the test's thread.
  std::atomic<int> checks{0};
  std::string check_for_update() override {
    ++checks;
    return "{}";
  }
};

TEST(AutomaticUpdateChecks, TheFirstComesAfterFiveMinutesThenEverySixHoursOnlyWithConsent) {
  for (const bool consent : {true, false}) {
    SCOPED_TRACE(consent);
    platform::ManualClock clock(platform::ManualClock::Sleeps::wait_for_time);
    auto checker = std::make_shared<CountingChecker>();
    std::atomic<bool> exiting{false};
    std::atomic<int> changed{0};
    std::thread loop([&] {
      run_automatic_update_checks(AutomaticUpdateChecks{checker, [&] { return consent; },
                                                        [&] { return exiting.load(); }, [&] { ++changed; }, &clock});
    });
    // Parked in its n-th sleep.
    const auto sleeping = [&](std::size_t n) {
      // Polls for up to about ten seconds of real time. The count shows that the n-th sleep was
      // asked for, and the waiter shows that the thread is parked, so the next advance acts on
      // that sleep.
      for (int i = 0; i < 10'000; ++i) {
        if (clock.sleeps().size() >= n && clock.waiters() >= 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    ASSERT_TRUE(sleeping(1));
    EXPECT_EQ(checker->checks, 0);
    clock.advance(kFirstAutomaticUpdateCheck);
    // Reaching the second sleep means the work after the first is over, so the counter can be read
    // without a race. Without consent the loop still keeps its rhythm and merely skips the check.
    ASSERT_TRUE(sleeping(2));
    EXPECT_EQ(checker->checks, consent ? 1 : 0);
    clock.advance(kAutomaticUpdateCheckEvery);
    ASSERT_TRUE(sleeping(3));
    EXPECT_EQ(checker->checks, consent ? 2 : 0);
    EXPECT_EQ(changed, checker->checks.load());
    // Set before the clock moves, so the thread finds it on waking and ends. In the other order it
    // could go into a fourth sleep and the join would hang.
    exiting = true;
    clock.advance(kAutomaticUpdateCheckEvery);
    loop.join();
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{kFirstAutomaticUpdateCheck,
                                                                      kAutomaticUpdateCheckEvery,
                                                                      kAutomaticUpdateCheckEvery}));
  }
}

}  // namespace
}  // namespace nomvel::desktop::updater_test
