#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/sse.hpp"

namespace sse_test {

using namespace nomvel::agentic::provider_transport;

struct Event {
  std::string event;
  std::string data;
  friend bool operator==(const Event&, const Event&) = default;
};

std::vector<Event> plain(const std::vector<SseEvent>& events) {
  std::vector<Event> out;
  for (const SseEvent& e : events) out.push_back({e.event, e.data});
  return out;
}

// The events of a body fed in the given pieces and then finished; `Protocol` shows as nothing.
std::optional<std::vector<Event>> decode(const std::vector<std::string_view>& pieces) {
  SseDecoder decoder;
  std::vector<SseEvent> events;
  for (const std::string_view piece : pieces) {
    if (!sse_feed(decoder, piece, events)) return std::nullopt;
  }
  if (!sse_finish(decoder, events)) return std::nullopt;
  return plain(events);
}

std::string with_line_ends(std::string_view lf_text, std::string_view end) {
  std::string out;
  for (const char c : lf_text) {
    if (c == '\n') {
      out.append(end);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool refused(const std::expected<void, LeadModelFailure>& result) {
  return !result && result.error().kind == LeadModelFailureKind::Protocol;
}

TEST(SseDecoder, EveryLineEndAndEverySplitGiveTheSameEvents) {
  // A comment and an "id" line, two "data" lines, a "data" line without a colon, an event name without data (which
  // emits nothing and is forgotten), and a last event without its blank line.
  const std::string_view body =
      ": keep-alive\nid: 7\ndata: a\n\nevent: delta\ndata: x\ndata:y\nretry: 10\n\ndata: p\ndata\n\n"
      "event: lonely\n\ndata: last";
  const std::vector<Event> expected = {{"", "a"}, {"delta", "x\ny"}, {"", "p\n"}, {"", "last"}};
  for (const std::string_view end : {"\n", "\r\n", "\r"}) {
    const std::string text = with_line_ends(body, end);
    EXPECT_EQ(decode({text}), expected) << "whole, line end " << testing::PrintToString(std::string(end));
    for (std::size_t split = 0; split <= text.size(); ++split) {
      const std::string_view view(text);
      EXPECT_EQ(decode({view.substr(0, split), view.substr(split)}), expected)
          << "split at " << split << ", line end " << testing::PrintToString(std::string(end));
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EXPECT_EQ(decode(bytes), expected) << "byte by byte";
  }
}

TEST(SseDecoder, ACrThenAnLfInTheNextChunkEndOneLineOnly) {
  // Were the LF taken for a second line end, the empty line would dispatch "a" before "b" joined it.
  EXPECT_EQ(decode({"data: a\r", "\ndata: b\r", "\n\r", "\n"}), (std::vector<Event>{{"", "a\nb"}}));
  // An empty chunk between them changes nothing.
  EXPECT_EQ(decode({"data: a\r", "", "\ndata: b\n\n"}), (std::vector<Event>{{"", "a\nb"}}));
}

TEST(SseDecoder, ALineAndTheDataUpToTheirBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool passes;
  };
  const std::string prefix = "data: ";
  const std::string longest_line = prefix + std::string(kMaxSseLineBytes - prefix.size(), 'x');
  const std::string half(2'097'152, 'y');
  const Case cases[] = {
      {"a line of 4,194,304 bytes", {longest_line + "\n\n"}, true},
      {"the same line over many chunks",
       {longest_line.substr(0, 1'000'000), longest_line.substr(1'000'000, 3'000'000), longest_line.substr(4'000'000),
        "\n\n"},
       true},
      {"one byte more", {longest_line + "x\n\n"}, false},
      {"one byte more in a later chunk", {longest_line, "x"}, false},
      {"one byte more at the end of the body", {longest_line + "x"}, false},
      {"data of 4,194,304 bytes over two lines",
       {prefix + half + "\n", prefix + half.substr(1) + "\n\n"}, true},
      {"data of 4,194,305 bytes", {prefix + half + "\n", prefix + half + "\n\n"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    const auto events = decode(views);
    EXPECT_EQ(events.has_value(), c.passes) << c.name;
  }
  const auto longest = decode({longest_line + "\n\n"});
  ASSERT_TRUE(longest);
  ASSERT_EQ(longest->size(), 1u);
  EXPECT_EQ(longest->front().data.size(), kMaxSseLineBytes - prefix.size());
}

TEST(SseDecoder, TheEventsAndBytesOfOneStreamAreBounded) {
  {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    std::string many;
    for (std::uint64_t i = 0; i < kMaxSseEvents; ++i) many += "data: x\n\n";
    ASSERT_TRUE(sse_feed(decoder, many, events));
    EXPECT_EQ(events.size(), kMaxSseEvents);
    // Lines that dispatch nothing are not events.
    ASSERT_TRUE(sse_feed(decoder, "event: none\n\n: comment\n\n", events));
    EXPECT_TRUE(refused(sse_feed(decoder, "data: one too many\n\n", events)));
  }
  {
    // The 200,001st event as the body ends.
    SseDecoder decoder;
    std::vector<SseEvent> events;
    std::string many;
    for (std::uint64_t i = 0; i < kMaxSseEvents; ++i) many += "data: x\n\n";
    ASSERT_TRUE(sse_feed(decoder, many + "data: last", events));
    EXPECT_TRUE(refused(sse_finish(decoder, events)));
  }
  {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    // Comment lines of 1 MiB: 48 of them are the largest stream.
    const std::string mebibyte = ":" + std::string((1u << 20) - 2, 'c') + "\n";
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(sse_feed(decoder, mebibyte, events)) << i;
    EXPECT_EQ(decoder.bytes, kMaxSseStreamBytes);
    EXPECT_TRUE(refused(sse_feed(decoder, "\n", events)));
  }
}

TEST(SseDecoder, ALineThatIsNotUtf8IsRefused) {
  const std::string_view refused_lines[] = {"data: \xff\n\n", ": \xc3\n", "event: \xed\xa0\x80\n", "id\xfe\n"};
  for (const std::string_view line : refused_lines) {
    EXPECT_FALSE(decode({line})) << testing::PrintToString(std::string(line));
  }
  // A character split over two chunks is read whole.
  EXPECT_EQ(decode({"data: \xc3", "\xa9\n\n"}), (std::vector<Event>{{"", "\xc3\xa9"}}));
}

}  // namespace sse_test
