/*
 * Checks the text layer under the connection, with no pipes or loop: cutting the byte stream into
 * messages, finding the id in an answer too long to keep, and reading a message's outer members
 * while its payload stays text. The rest covers taking version numbers out of browser texts,
 * merging browser arguments, and telling the program's own browsers by those arguments. Most tests
 * run a table of rows, with SCOPED_TRACE or a streamed message naming the row that failed.
 */
#include "nomvel/platform/cdp/frames.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "nomvel/platform/cdp/browser_arguments.hpp"

namespace frames_test {

using namespace nomvel::platform::cdp;
using namespace std::string_literals;

TEST(FrameSplitter, CutsTheStreamAtEachNul) {
  // The bound counts the text without its NUL: 16 bytes pass, 17 do not.
  FrameSplitter splitter(16);
  std::vector<std::string> frames;
  std::vector<DroppedFrame> dropped;
  // One text over two reads, then two in one read, then one of exactly the bound.
  splitter.feed("{\"id\":", frames, &dropped);
  EXPECT_TRUE(frames.empty());
  // The `s` suffix keeps the embedded NULs; as a plain C string the text would end at the first
  // one.
  splitter.feed("1}\0{}\0[1]\0"s, frames, &dropped);
  EXPECT_EQ(frames, (std::vector<std::string>{"{\"id\":1}", "{}", "[1]"}));
  frames.clear();
  const std::string at_bound(16, 'x');
  splitter.feed(at_bound + '\0', frames, &dropped);
  EXPECT_EQ(frames, (std::vector<std::string>{at_bound}));
  EXPECT_EQ(splitter.buffered(), 0u);
  EXPECT_TRUE(dropped.empty());
  // Longer texts are dropped up to their NUL, over several reads, with the command they answer; the stream goes on.
  frames.clear();
  // These 27 bytes are already over the bound of 16, so nothing of them stays buffered. The id has
  // to be picked up as the bytes go by.
  splitter.feed(R"({"id":42,"result":{"data":")", frames, &dropped);
  splitter.feed(std::string(40, 'y'), frames, &dropped);
  EXPECT_EQ(splitter.buffered(), 0u);
  // The first three bytes and their NUL finish the long text; `{}` then comes through whole, the
  // 20 z's are dropped in their turn, and the last message passes.
  splitter.feed("\"}}\0{}\0"s + std::string(20, 'z') + "\0{\"id\":2}\0"s, frames, &dropped);
  EXPECT_EQ(frames, (std::vector<std::string>{"{}", "{\"id\":2}"}));
  ASSERT_EQ(dropped.size(), 2u);
  // The size covers the whole text over its three reads: 27 + 40 + 3 = 70.
  EXPECT_EQ(dropped[0].bytes, 70u);
  EXPECT_EQ(dropped[0].id, 42u);
  EXPECT_EQ(dropped[1].bytes, 20u);
  EXPECT_FALSE(dropped[1].id);
}

struct AnswerIdCase {
  const char* text;
  // Empty where the text has no usable id at its top level.
  std::optional<std::uint64_t> id;
};

// The near misses are an `id` inside a nested object, one inside a string behind escaped quotes, a
// key that merely starts with the same letters, and an array element. Negative numbers and those
// past 64 bits give no id; 18446744073709551615, the largest unsigned 64-bit value, still does.
const AnswerIdCase kAnswerIds[] = {
    {R"({"id":12,"result":{"a":1}})", 12},
    {R"({"result":{"id":3,"s":"}"},"id" : 4 ,"sessionId":"S"})", 4},
    {R"({"sessionId":"a\",\"id\":9","id":2})", 2},
    {R"({"method":"Runtime.consoleAPICalled","params":{"id":5}})", std::nullopt},
    {R"({"identity":7})", std::nullopt},
    {R"(["id",1])", std::nullopt},
    {R"({"id":-1})", std::nullopt},
    {R"({"id":99999999999999999999})", std::nullopt},
    {R"({"id":18446744073709551615})", 18446744073709551615u},
};

TEST(AnswerIdScan, FindsTheTopLevelIdOnly) {
  for (const auto& c : kAnswerIds) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(answer_id_of(c.text), c.id);
    // The same, a byte at a time.
    AnswerIdScan scan;
    // Each byte is a piece of its own, so the scan has to carry its state across a cut inside a
    // key, an escape or a number, as reads from a pipe may cut anywhere.
    for (const char byte : std::string_view(c.text)) scan.feed(std::string_view(&byte, 1));
    EXPECT_EQ(scan.id(), c.id);
  }
}

TEST(Envelope, ReadsRepliesEventsAndErrors) {
  const std::string reply = R"({"id":7,"sessionId":"S1","result":{"a":[1,{"b":null}]}})";
  auto r = read_envelope(reply);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->session_id, "S1");
  // The payload comes back exactly as it was written, nested values included.
  EXPECT_EQ(r->result, R"({"a":[1,{"b":null}]})");

  auto e = read_envelope(R"({"method":"Target.targetCreated","params":{"targetInfo":{"url":"x"}}})");
  ASSERT_TRUE(e);
  // Having no id is what tells an event from a reply.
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
  // The rows fail in different ways: no JSON at all, JSON that is not an object, a member of the
  // wrong type or range, text after the object, and an object cut short.
  for (const char* text : {"", "not json", "[1,2]", R"({"id":"7"})", R"({"id":-1})", R"({"method":5})",
                           R"({"id":1} trailing)", R"({"id":1,"result":{)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_envelope(text));
  }
  // Deep payloads are passed on, not refused: the browser bounds its own nesting.
  std::string deep = R"({"id":1,"result":)";
  // The brackets balance, so depth is the only unusual thing about this text.
  for (int i = 0; i < 300; ++i) deep += '[';
  for (int i = 0; i < 300; ++i) deep += ']';
  deep += '}';
  EXPECT_TRUE(read_envelope(deep));
}

struct VersionCase {
  const char* text;
  const char* version;  // null: refused
};

// A version is four numbers joined by dots. Three numbers, or a letter straight after the fourth,
// are refused, while a space or a line end after it is fine.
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
      // A refusal becomes an empty string here, so the comparison fails and prints it.
      EXPECT_EQ(version.value_or(""), c.version);
    }
  }
  // The text begins with a good version but is 17 + 250 = 267 characters long, and its length
  // alone gets it refused.
  const auto long_text = version_of_version_text("Chromium 1.2.3.4 " + std::string(250, 'x'));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), VersionTextError::too_long);
  EXPECT_EQ(version_of_product("Chrome/156.0.8078.149").value_or(""), "156.0.8078.149");
  // The name before the slash does not matter, but without a slash there is no version to take.
  EXPECT_EQ(version_of_product("HeadlessChrome/156.0.8078.149").value_or(""), "156.0.8078.149");
  EXPECT_FALSE(version_of_product("Chrome"));
  EXPECT_EQ(major_of_version("156.0.8078.149").value_or(0), 156u);
  // With no digits before the first dot there is no major number.
  EXPECT_FALSE(major_of_version(".1"));
}

TEST(BrowserArguments, FeatureSwitchesMergeIntoOneOfEach) {
  // The names starting with `ms` are taken out, the remaining one keeps its place, and the name
  // from the second argument is added behind it. The proxy switch passes unchanged.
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
  // A name to add is enough to create the switch, even when the text has none.
  EXPECT_EQ(merge_browser_arguments("", {"TouchpadOverscrollHistoryNavigation"}),
            (std::vector<std::string>{"--disable-features=TouchpadOverscrollHistoryNavigation"}));
}

// Only a switched-off spare renderer marks the program's own browsers; a name that merely contains it, an enabled
// one or a page browser's arguments do not.
TEST(BrowserArguments, TheProgramsOwnBrowsersAreKnownByTheirSpareRendererSwitchedOff) {
  // In the second row the name stands in the later of two `--disable-features` switches, so one
  // look at the first is not enough. The row ending in X shows that names are compared whole.
  const std::vector<std::pair<const char*, bool>> rows = {
      {"--disable-features=msWebOOUI,msPdfOOUI,SpareRendererForSitePerProcess "
       "--enable-features=NetworkServiceInProcess2",
       true},
      {"--proxy-server=socks5://[::1]:1080 --disable-features=A --disable-features=SpareRendererForSitePerProcess",
       true},
      {"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection", false},
      {"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required",
       false},
      {"--enable-features=SpareRendererForSitePerProcess", false},
      {"--disable-features=SpareRendererForSitePerProcessX", false},
      {"", false},
  };
  for (const auto& [arguments, own] : rows) EXPECT_EQ(serves_program_documents(arguments), own) << arguments;
}

}  // namespace frames_test
