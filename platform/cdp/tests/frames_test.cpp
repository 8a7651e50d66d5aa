#include "nomvel/platform/cdp/frames.hpp"

#include <gtest/gtest.h>

#include "nomvel/platform/cdp/browser_arguments.hpp"

namespace frames_test {

using namespace nomvel::platform::cdp;
using namespace std::string_literals;

TEST(FrameSplitter, CutsTheStreamAtEachNul) {
  FrameSplitter splitter(16);
  std::vector<std::string> frames;
  // One text over two reads, then two in one read, then one of exactly the bound.
  ASSERT_TRUE(splitter.feed("{\"id\":", frames));
  EXPECT_TRUE(frames.empty());
  ASSERT_TRUE(splitter.feed("1}\0{}\0[1]\0"s, frames));
  EXPECT_EQ(frames, (std::vector<std::string>{"{\"id\":1}", "{}", "[1]"}));
  frames.clear();
  const std::string at_bound(16, 'x');
  ASSERT_TRUE(splitter.feed(at_bound + '\0', frames));
  EXPECT_EQ(frames, (std::vector<std::string>{at_bound}));
  EXPECT_EQ(splitter.buffered(), 0u);
  // One byte more breaks the stream for good.
  frames.clear();
  EXPECT_FALSE(splitter.feed(std::string(17, 'y'), frames));
  EXPECT_FALSE(splitter.feed("{}\0"s, frames));
  EXPECT_TRUE(frames.empty());
}

TEST(Envelope, ReadsRepliesEventsAndErrors) {
  const std::string reply = R"({"id":7,"sessionId":"S1","result":{"a":[1,{"b":null}]}})";
  auto r = read_envelope(reply);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->session_id, "S1");
  EXPECT_EQ(r->result, R"({"a":[1,{"b":null}]})");

  auto e = read_envelope(R"({"method":"Target.targetCreated","params":{"targetInfo":{"url":"x"}}})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->id);
  EXPECT_EQ(e->method, "Target.targetCreated");
  EXPECT_EQ(e->params, R"({"targetInfo":{"url":"x"}})");

  auto f = read_envelope(R"({"id":3,"error":{"code":-32601,"message":"'Nope.x' wasn't found","data":"d"}})");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_error);
  EXPECT_EQ(f->error_code, -32601);
  EXPECT_EQ(f->error_message, "'Nope.x' wasn't found");
}

TEST(Envelope, RefusesWhatIsNotAProtocolMessage) {
  for (const char* text : {"", "not json", "[1,2]", R"({"id":"7"})", R"({"id":-1})", R"({"method":5})",
                           R"({"id":1} trailing)", R"({"id":1,"result":{)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_envelope(text));
  }
  // Deep payloads are passed on, not refused: the browser bounds its own nesting.
  std::string deep = R"({"id":1,"result":)";
  for (int i = 0; i < 300; ++i) deep += '[';
  for (int i = 0; i < 300; ++i) deep += ']';
  deep += '}';
  EXPECT_TRUE(read_envelope(deep));
}

struct VersionCase {
  const char* text;
  const char* version;  // null: refused
};

constexpr VersionCase kVersionTexts[] = {
    {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)", "156.0.8078.149"},
    {"Chromium 156.0.8078.149 \n", "156.0.8078.149"},
    {"Chromium 156.0.8078 built on Debian", nullptr},
    {"Chromium 156.0.8078.149a", nullptr},
    {"", nullptr},
};

TEST(BrowserVersions, TheVersionIsTakenFromTheTextOnly) {
  for (const auto& c : kVersionTexts) {
    SCOPED_TRACE(c.text);
    const auto version = version_of_version_text(c.text);
    if (c.version == nullptr) {
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error(), VersionTextError::no_version);
    } else {
      EXPECT_EQ(version.value_or(""), c.version);
    }
  }
  const auto long_text = version_of_version_text("Chromium 1.2.3.4 " + std::string(250, 'x'));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), VersionTextError::too_long);
  EXPECT_EQ(version_of_product("Chrome/156.0.8078.149").value_or(""), "156.0.8078.149");
  EXPECT_EQ(version_of_product("HeadlessChrome/156.0.8078.149").value_or(""), "156.0.8078.149");
  EXPECT_FALSE(version_of_product("Chrome"));
  EXPECT_EQ(major_of_version("156.0.8078.149").value_or(0), 156u);
  EXPECT_FALSE(major_of_version(".1"));
}

TEST(BrowserArguments, FeatureSwitchesMergeIntoOneOfEach) {
  const auto merged = merge_browser_arguments(
      "--disable-features=msWebOOUI,msPdfOOUI,SpareRendererForSitePerProcess "
      "--enable-features=NetworkServiceInProcess2 --proxy-server=socks5://[::1]:1080",
      {"TouchpadOverscrollHistoryNavigation"});
  EXPECT_EQ(merged, (std::vector<std::string>{
                        "--disable-features=SpareRendererForSitePerProcess,TouchpadOverscrollHistoryNavigation",
                        "--enable-features=NetworkServiceInProcess2", "--proxy-server=socks5://[::1]:1080"}));
  // Repeated switches and names; platform names alone leave no switch.
  EXPECT_EQ(merge_browser_arguments("--disable-features=A --autoplay-policy=no-user-gesture-required "
                                    "--disable-features=B,A --enable-features=msX",
                                    {}),
            (std::vector<std::string>{"--disable-features=A,B", "--autoplay-policy=no-user-gesture-required"}));
  EXPECT_EQ(merge_browser_arguments("", {"TouchpadOverscrollHistoryNavigation"}),
            (std::vector<std::string>{"--disable-features=TouchpadOverscrollHistoryNavigation"}));
}

}  // namespace frames_test
