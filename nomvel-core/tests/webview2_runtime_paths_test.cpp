/*
 * Covers the WebView2 version reader, the assessment built on it, the failure sentences and the
 * checks on user-data and runtime paths. The version tests are tables: text goes in, and an error
 * code, a set of flags or a sentence comes out, with the clock passed as plain seconds. The path
 * tests work on real files in a scratch folder: the fixture lays out a directory, a symbolic link
 * to it and a plain file, then hands the sandbox's platform to each check.
 */
#include <gtest/gtest.h>
#include <unistd.h>


#include "nomvel/core/webview2_runtime.hpp"
#include "webview2_sandbox.hpp"

namespace webview2_runtime_paths_test {

using namespace nomvel::core;
using namespace nomvel::core::test_support;
using E = WebView2VersionError;

TEST(WebView2Version, ReaderCodesInOrder) {
  struct Case {
    std::string text;
    // An empty optional means the text must parse.
    std::optional<E> error;
  };
  // Six bytes of prefix, 57 zeros and the final 4 make 64. The leading zeros leave the last part
  // at 4, so one more zero (value 40) can fail on length alone.
  const std::string sixty_four = "1.2.3." + std::string(57, '0') + "4";  // 64 bytes
  ASSERT_EQ(sixty_four.size(), 64u);
  // The table also fixes which code wins when a text has several faults. A part may be empty and
  // still count: "1..3.4" and "1.2.3." both split into four parts, so they report not_a_number and
  // not wrong_count.
  const Case cases[] = {
      {"", E::empty},
      {sixty_four, std::nullopt},
      {sixty_four + "0", E::too_long},
      {" 1.2.3.4", E::malformed},
      {"1.2.3.4 ", E::malformed},
      {"1.2.3.4\xC2\xA0", E::malformed},  // no-break space is white space too
      {"1.2\t.3.4", E::malformed},
      {"1.2.3.4\rx", E::malformed},
      {"1.2.3.4  beta", E::malformed},
      {"1.2.3.4 beta x", E::malformed},
      {"1.2.3.4 gamma", E::unknown_channel},
      {"1.2.3.4 Beta", E::unknown_channel},
      {"1.2.3 gamma", E::unknown_channel},  // the word is judged before the numbers
      {"1.2.3", E::wrong_count},
      {"1.2.3.4.5", E::wrong_count},
      {"1..3.4", E::not_a_number},
      {"+1.2.3.4", E::not_a_number},
      {"1.2.3.", E::not_a_number},
      {"4294967296.x.3.4", E::not_a_number},  // every part is checked for digits first
      {"4294967296.2.3.4", E::too_large},
      {"1.2.3.99999999999999999999", E::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_webview2_version(c.text);
    if (c.error) {
      // error() may be read only from a failed result, so a row that parses by mistake has to stop
      // the test here.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      EXPECT_TRUE(parsed);
    }
  }
  // 4294967295 is the largest 32-bit unsigned value, one below the too_large row above. "007" must
  // read as 7, so leading zeros are accepted.
  const auto max = parse_webview2_version("4294967295.0.007.1 canary");
  ASSERT_TRUE(max);
  // The outer parentheses keep the commas in the template arguments and braces from splitting the
  // macro's arguments.
  EXPECT_EQ(max->numbers, (std::array<std::uint32_t, 4>{4294967295u, 0, 7, 1}));
  EXPECT_EQ(max->channel, WebView2Channel::canary);
}

TEST(WebView2Version, Assessment) {
  struct Case {
    const char* text;
    bool below_minimum;
    bool newer_major;
  };
  const Case cases[] = {
      {"157.0.4341.42", false, false}, {"157.0.4341.41", true, false}, {"157.0.4340.99", true, false},
      {"156.9.9999.9999", true, false}, {"157.1.0.0", false, false},   {"158.0.1.1", false, true},
      {"0.0.0.0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Zero seconds lies long before the expiry date, so the version alone decides the flags.
    const auto a = assess_webview2_runtime_version(c.text, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->below_minimum, c.below_minimum);
    EXPECT_EQ(a->newer_major, c.newer_major);
    EXPECT_FALSE(a->expiry_reached);
    EXPECT_FALSE(a->version.channel);
  }
  // 2027-01-17 00:00:00 UTC is 1,800,144,000 seconds after the epoch.
  EXPECT_FALSE(assess_webview2_runtime_version("157.0.4341.42", 1'800'143'999)->expiry_reached);
  // The limit is inclusive: one second earlier gives false, the exact second gives true.
  EXPECT_TRUE(assess_webview2_runtime_version("157.0.4341.42", 1'800'144'000)->expiry_reached);
  // A newer major version does not escape the expiry date.
  EXPECT_TRUE(assess_webview2_runtime_version("158.0.1.1", 1'900'000'000)->expiry_reached);
}

TEST(WebView2Version, PreReleaseAndUnreadableFailures) {
  // The numbers equal the accepted minimum, so the suffix alone causes each refusal.
  const std::pair<const char*, WebView2Channel> channels[] = {{"157.0.4341.42 beta", WebView2Channel::beta},
                                                              {"157.0.4341.42 dev", WebView2Channel::dev},
                                                              {"157.0.4341.42 canary", WebView2Channel::canary}};
  for (const auto& [text, channel] : channels) {
    SCOPED_TRACE(text);
    // The failure holds either a reader code or a pre-release channel. Comparing the whole value
    // checks both which kind it is and the channel inside.
    EXPECT_EQ(assess_webview2_runtime_version(text, 0).error(), WebView2VersionFailure(WebView2PreRelease{channel}));
  }
  EXPECT_EQ(assess_webview2_runtime_version("157.0.4341.42 gamma", 0).error(), WebView2VersionFailure(E::unknown_channel));
  EXPECT_EQ(parse_stable_webview2_version("").error(), WebView2VersionFailure(E::empty));
  EXPECT_EQ(parse_webview2_channel("canary"), WebView2Channel::canary);
  // Channel words match by exact case.
  EXPECT_EQ(parse_webview2_channel("CANARY"), std::nullopt);
}

// Every reason and every channel, as start-up shows them: no full stop, no line break, nothing between the pieces.
TEST(WebView2Version, FailureReasons) {
  const std::pair<WebView2VersionFailure, std::string_view> cases[] = {
      {E::empty, "invalid reported version: version is empty"},
      {E::too_long, "invalid reported version: version is longer than 64 bytes"},
      {E::malformed, "invalid reported version: version contains unsupported whitespace"},
      {E::unknown_channel, "invalid reported version: version has an unknown browser channel suffix"},
      {E::wrong_count, "invalid reported version: version must contain exactly four numeric components"},
      {E::not_a_number, "invalid reported version: version component is not an unsigned ASCII integer"},
      {E::too_large, "invalid reported version: version component exceeds u32"},
      {WebView2PreRelease{WebView2Channel::beta}, "the beta browser channel is not an Evergreen WebView2 Runtime"},
      {WebView2PreRelease{WebView2Channel::dev}, "the dev browser channel is not an Evergreen WebView2 Runtime"},
      {WebView2PreRelease{WebView2Channel::canary}, "the canary browser channel is not an Evergreen WebView2 Runtime"},
  };
  for (const auto& [failure, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(webview2_version_failure_reason(failure), text);
  }
  // The codes are the values callers report.
  EXPECT_EQ(static_cast<int>(E::too_large), 6);
  // These numbers would shift if an enumerator were inserted ahead of them without explicit
  // values.
  EXPECT_EQ(static_cast<int>(WebView2Channel::canary), 2);
  // The readers' refusals reach the same texts.
  EXPECT_EQ(webview2_version_failure_reason(parse_stable_webview2_version(std::string(65, '1')).error()),
            "invalid reported version: version is longer than 64 bytes");
}

// Googletest builds a new fixture for each test, so files or faults added by one test never reach
// another.
class WebView2PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running on a half-built folder.
    ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(s.dir / "real/child"));
    ASSERT_EQ(symlink((s.dir / "real").c_str(), (s.dir / "link").c_str()), 0);
    write_file(s.dir / "file", "x");
  }
  WebView2Sandbox s;
};

TEST_F(WebView2PathTest, RefusalsNameTheirCause) {
  struct Case {
    std::string path;
    WebView2ErrorKind kind;
    std::string message;  // empty: not checked
  };
  // The offending component follows this prefix, not the whole path: "link/child" is reported as
  // "link". In the rows below, / binds tighter than +, so the joined path is appended as one
  // piece.
  const std::string redirect = "WebView2 user-data path has a redirecting/non-directory component: ";
  // The rows with ".." and "." lead to directories that exist, so they are refused for their
  // spelling.
  const Case cases[] = {
      {"", WebView2ErrorKind::invalid_input, "WebView2 user-data path must be absolute"},
      {"real/child", WebView2ErrorKind::invalid_input, "WebView2 user-data path must be absolute"},
      {s.dir / "real/../real", WebView2ErrorKind::invalid_input,
       "WebView2 user-data path contains relative traversal components"},
      {s.dir / "real/./child", WebView2ErrorKind::invalid_input,
       "WebView2 user-data path contains relative traversal components"},
      {s.dir / "link/child", WebView2ErrorKind::invalid_data, redirect + s.dir / "link"},
      {s.dir / "link", WebView2ErrorKind::invalid_data, redirect + s.dir / "link"},
      {s.dir / "file", WebView2ErrorKind::invalid_data, redirect + s.dir / "file"},
      {s.dir / "missing", WebView2ErrorKind::not_found, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = check_webview2_user_data_path(c.path, s.platform);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST_F(WebView2PathTest, RuntimeDirectoryMustItselfBeADirectory) {
  // A trailing slash makes a normal lookup follow the link, yet "link/" must be refused just like
  // "link". The message repeats the path exactly as passed in.
  for (const std::string& path : {s.dir / "link", s.dir / "link/", s.dir / "file"}) {
    SCOPED_TRACE(path);
    const auto checked = check_webview2_runtime_directory(path, s.platform);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, WebView2ErrorKind::invalid_data);
    EXPECT_EQ(checked.error().message, "runtime path is not a direct directory: " + path);
  }
  // On success the result is the tidied path, with doubled and trailing slashes gone.
  EXPECT_EQ(check_webview2_runtime_directory(s.dir / "real//child/", s.platform), s.dir / "real/child");
}

TEST_F(WebView2PathTest, MessagesShowBytesThatAreNotUtf8AsReplacementCharacters) {
  // The byte FF never occurs in valid UTF-8. The expected message carries EF BF BD instead, the
  // encoding of the replacement character U+FFFD.
  write_file(s.dir / "bad\xFF", "");
  const auto checked = check_webview2_user_data_path(s.dir / "bad\xFF", s.platform);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "WebView2 user-data path has a redirecting/non-directory component: " + s.dir / "bad\xEF\xBF\xBD");
}

TEST_F(WebView2PathTest, CanonicalFormComparesSpellingsOfOneFolder) {
  EXPECT_EQ(check_webview2_user_data_path(s.dir.path() + "//real/child/", s.platform), s.dir / "real/child");
  // Extra slashes do not make two folders out of one.
  EXPECT_EQ(check_webview2_path_pair(s.dir / "real", s.dir.path() + "///real//", s.platform), true);
  EXPECT_EQ(check_webview2_path_pair(s.dir / "real", s.dir / "real/child", s.platform), false);
  // The link leads to the very same folder, but it is an error, not a match.
  EXPECT_EQ(check_webview2_path_pair(s.dir / "real", s.dir / "link", s.platform).error().kind,
            WebView2ErrorKind::invalid_data);
  // Both paths are bad here, and the first one's failure is the one reported.
  EXPECT_EQ(check_webview2_path_pair(s.dir / "missing", s.dir / "link", s.platform).error().kind,
            WebView2ErrorKind::not_found);
  // A folder that the kernel reports elsewhere (moved or remounted) is compared where it really is.
  s.fs.report_final_path(s.dir / "real/child", s.dir / "real");
  // The same pair gave false above; only the reported final path has changed.
  EXPECT_EQ(check_webview2_path_pair(s.dir / "real", s.dir / "real/child", s.platform), true);
}

}  // namespace
