// The bounded texts made of what a server says: cleaning, rendered tool results, kept tools and allowed addresses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nomvel/mcp/client.hpp"

namespace peer_text_test {

using namespace nomvel::mcp;
using json = nlohmann::json;

TEST(CleanPeerText, ControlCharactersBecomeSpacesAndTheCountIsInCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // The C0 row passes a length of 7 because its zero byte would otherwise end the string early.
  // The literals are split so that a hex escape does not take in the letter "b" after it as
  // another digit. U+00E9 takes two bytes, so a limit of 2 keeps four bytes there.
  const Case cases[] = {
      {"carriage return, leading spaces kept", "  Demo\rServer", 80, "  Demo Server"},
      {"tab and line feed kept", "a\tb\nc", 80, "a\tb\nc"},
      {"C0 and DEL", std::string("a\x01" "b\x7f" "c\0d", 7), 80, "a b c d"},
      {"C1 (U+0085, U+009F)", "a\u0085b\u009Fc", 80, "a b c"},
      {"U+00A0 passes", "a\u00A0b", 80, "a\u00A0b"},
      {"cut at n characters, not bytes", "\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
      {"no UTF-8 becomes U+FFFD", "a\xFF" "b", 80, "a\uFFFDb"},
      {"n of zero", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean_peer_text(c.text, c.n), c.expected);
  }
}

TEST(RenderMcpToolResult, ItemsJoinWithLineFeedsAndStructuredContentStandsInForNone) {
  struct Case {
    const char* what;
    json content;
    json structured;
    std::string expected;
  };
  // A null structured value stands for none given. Images, audio and blobs leave a bracketed label
  // and none of their data. A skipped item adds no separator either: an empty text, an unknown
  // type and "c" give "c", with no line feed before it. Structured content is used when the items
  // yield no text, and it goes through the same cleaning.
  const Case cases[] = {
      {"two text items", json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), nullptr, "a\nb"},
      {"image", json::parse(R"([{"type":"image","mimeType":"image/png","data":"AAAA"}])"), nullptr,
       "[image, image/png]"},
      {"audio", json::parse(R"([{"type":"audio","mimeType":"audio/wav","data":"AAAA"}])"), nullptr,
       "[audio, audio/wav]"},
      {"resource with text", json::parse(R"([{"type":"resource","resource":{"uri":"file:///a","text":"body"}}])"),
       nullptr, "[file:///a]\nbody"},
      {"resource with blob", json::parse(R"([{"type":"resource","resource":{"uri":"file:///a","blob":"AA"}}])"),
       nullptr, "[file:///a]"},
      {"link", json::parse(R"([{"type":"resource_link","uri":"file:///a","name":"A"}])"), nullptr, "[file:///a] A"},
      {"empty and unknown items skipped", json::parse(R"([{"type":"text","text":""},{"type":"x"},{"type":"text","text":"c"}])"),
       nullptr, "c"},
      {"piece cleaned", json::parse(R"([{"type":"text","text":"a\rb"}])"), nullptr, "a b"},
      {"structured stands in", json::array(), json::parse(R"({"x":1})"), R"({"x":1})"},
      {"structured null", json::array(), nullptr, ""},
      {"structured cleaned", json::array(), json::parse(R"({"s":"a\u0085b"})"), R"({"s":"a b"})"},
      {"structured ignored beside text", json::parse(R"([{"type":"text","text":"t"}])"), json::parse(R"({"x":1})"),
       "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rendered = render_mcp_tool_result(c.content, c.structured);
    EXPECT_EQ(rendered.text, c.expected);
    // These texts are far below the limit, so a flag set here would mean that cleaning or skipping
    // an item was taken for a cut.
    EXPECT_FALSE(rendered.truncated);
  }
}

TEST(RenderMcpToolResult, TheBufferHoldsSixteenKibibytesCutAtACharacter) {
  const auto letters = render_mcp_tool_result(json::array({{{"type", "text"}, {"text", std::string(20'000, 'a')}}}),
                                              nullptr);
  EXPECT_EQ(letters.text, std::string(16'384, 'a'));
  EXPECT_TRUE(letters.truncated);

  // The limit counts bytes: 8,000 characters of two bytes make 16,000, under 16,384, so nothing is
  // cut.
  std::string two_byte;
  for (int i = 0; i < 8'000; ++i) two_byte += "\u00E9";
  const auto fits = render_mcp_tool_result(json::array({{{"type", "text"}, {"text", two_byte}}}), nullptr);
  EXPECT_EQ(fits.text.size(), 16'000u);
  EXPECT_FALSE(fits.truncated);

  // 16,383 bytes, then a separator that fits and a two-byte character that does not: cut to nothing of it.
  const auto edge = render_mcp_tool_result(
      json::array({{{"type", "text"}, {"text", std::string(16'382, 'a')}}, {{"type", "text"}, {"text", "\u00E9z"}}}),
      nullptr);
  // The "z" after the two-byte character would fit into the one byte left. Its absence shows that
  // the first character that does not fit ends the text and is not merely skipped.
  EXPECT_EQ(edge.text, std::string(16'382, 'a') + "\n");
  EXPECT_TRUE(edge.truncated);

  // Written out, the object takes 20,008 bytes. The cut falls inside the string value, so a
  // truncated structured text is no longer JSON that can be parsed.
  const auto structured = render_mcp_tool_result(json::array(), json{{"s", std::string(20'000, 'b')}});
  EXPECT_EQ(structured.text.size(), 16'384u);
  EXPECT_TRUE(structured.truncated);
}

TEST(McpToolSpec, ListedToolsAreCleanedCutAndTitledFromTheirAnnotations) {
  // The name is over its limit of 64, so the carriage return at its end goes with the cut. With no
  // title of its own, the tool takes the one in its annotations, where the control character turns
  // into a space.
  const json listed = {{"name", std::string(70, 'n') + "\r"},
                       {"description", std::string(1'100, 'd')},
                       {"annotations", {{"title", "Ann\x01otated"}, {"readOnlyHint", true}, {"destructiveHint", false}}},
                       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
  const auto spec = mcp_tool_spec(listed);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->name, std::string(64, 'n'));
  EXPECT_EQ(spec->description, std::string(1'024, 'd'));
  EXPECT_EQ(spec->title, "Ann otated");
  // The default nlohmann object keeps its members sorted by key, so "properties" comes before
  // "type" although the listing named them the other way round.
  EXPECT_EQ(spec->schema, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(spec->read_only, true);
  EXPECT_EQ(spec->destructive, false);

  // A title on the tool itself wins over the one in the annotations, and it is cut to 80
  // characters.
  const auto titled = mcp_tool_spec({{"name", "t"}, {"title", std::string(90, 't')}, {"annotations", {{"title", "x"}}}});
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, std::string(80, 't'));
  // A name is enough for a tool. A missing schema becomes the text "null", and a missing hint
  // stays unset, so "not said" can be told from a declared false.
  const auto bare = mcp_tool_spec({{"name", "b"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->title, std::nullopt);
  EXPECT_EQ(bare->description, "");
  EXPECT_EQ(bare->schema, "null");
  EXPECT_EQ(bare->read_only, std::nullopt);
  // A tool is dropped when its name is missing or is no string, or when the entry is no object.
  EXPECT_FALSE(mcp_tool_spec({{"title", "no name"}}));
  EXPECT_FALSE(mcp_tool_spec({{"name", 3}}));
  EXPECT_FALSE(mcp_tool_spec(json::array()));
}

TEST(IsAllowedMcpUrl, HttpsOrLoopbackHttpWithoutCredentials) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:9", true},
      {"http://[::1]:1", true},
      {"https://mcp.example.com/v1", true},
      {"http://example.com", false},
      {"http://127.0.0.2", false},
      {"http://localhost.example.com", false},
      {"https://user@mcp.example.com", false},
      {"https://:secret@mcp.example.com", false},
      {"ftp://localhost", false},
      {"not a url", false},
      {"https://mcp.example.com/" + std::string(2'048 - 24, 'a'), true},
      {"https://mcp.example.com/" + std::string(2'049 - 24, 'a'), false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the two long addresses do not flood a failure message.
    SCOPED_TRACE(c.url.substr(0, 60));
    EXPECT_EQ(is_allowed_mcp_url(c.url), c.allowed);
  }
}

TEST(McpClientInfo, TheProgramAnnouncesItselfAndMapsEveryKindToAnOutcome) {
  const auto info = mcp_client_info();
  EXPECT_EQ(info.name, "nomvel");
  EXPECT_EQ(info.title, "Nomvel");
  EXPECT_EQ(info.version, "0.1.0");
  EXPECT_EQ(info.protocol_version, "2025-11-25");
  // The list names the main protocol version again. Comparing whole vectors makes the order part
  // of the check.
  EXPECT_EQ(info.further_versions, (std::vector<std::string_view>{"2026-07-28", "2025-11-25"}));
  using Outcome = nomvel::ipc::work::connections::WorkServerOutcomeV1;
  // A missing program, a timeout and a needed sign-in have outcomes of their own; the other kinds
  // tried here come out as Failed.
  EXPECT_EQ(mcp_outcome_of(McpFailureKind::ProgramNotFound), Outcome::NotFound);
  EXPECT_EQ(mcp_outcome_of(McpFailureKind::TimedOut), Outcome::Timeout);
  EXPECT_EQ(mcp_outcome_of(McpFailureKind::NeedsSignIn), Outcome::SignIn);
  EXPECT_EQ(mcp_outcome_of(McpFailureKind::OAuthUnavailable), Outcome::Failed);
  EXPECT_EQ(mcp_outcome_of(McpFailureKind::Unreachable), Outcome::Failed);
  EXPECT_EQ(mcp_outcome_of(static_cast<McpFailureKind>(3)), Outcome::Failed);
}

}  // namespace peer_text_test
