/*
 * Pins down the JSON text of the stored session records: the exact bytes written, what reads back
 * from them and the message given for each refused input. Most checks go through write_checked or
 * json::read with the persisted options and compare whole strings, so a changed key order, number
 * format or error wording fails here. The tests build their records from closed_tab() or from
 * literal JSON and share only the identifier constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/item_section.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core {
namespace session_records_test {

// The three identifiers differ only in their last letter, so a field written under the wrong key
// shows up in the text comparison.
constexpr const char* kP = "01HZX3K5Q8M4N7P2R9S6T1V0WA";
constexpr const char* kS = "01HZX3K5Q8M4N7P2R9S6T1V0WB";
constexpr const char* kC = "01HZX3K5Q8M4N7P2R9S6T1V0WC";

// Gives the error message of a failed read. A successful read gives "(read)" instead, so an input
// that is wrongly accepted fails the comparison with readable text.
template <class T>
std::string refusal(std::string_view text, json::ReadOptions options = nomvel::json::persisted) {
  auto r = json::read<T>(text, options);
  return r ? std::string("(read)") : r.error().message;
}

// Fills both optional fields and puts quotes in the title, so escaping and the full key list are
// exercised. The identifiers are dereferenced unchecked, so the constants must stay well formed.
BoundedClosedTab closed_tab() {
  BoundedClosedTab t;
  t.profile = *ids::ProfileId::read_text(kP);
  t.space = *ids::SpaceId::read_text(kS);
  t.url = "https://example.com/a?b=1";
  t.title = "Say \"hi\" now";
  t.zoom = 1;
  t.session_id = *ids::ClosedSessionId::read_text(kC);
  t.closed_at_ms = 1712345678901;
  return t;
}

TEST(BoundedClosedTab, WorkedExampleByteForByte) {
  auto tab = closed_tab();
  const std::string text = std::string(R"({"profile":")") + kP + R"(","space":")" + kS +
                           R"(","url":"https://example.com/a?b=1","title":"Say \"hi\" now","zoom":1.0,"session_id":")" +
                           kC + R"(","closed_at_ms":1712345678901})";
  EXPECT_EQ(json::write_checked(tab).value(), text);
  // The read result is compared directly with the tab, so a failed read counts as a mismatch too.
  EXPECT_EQ(json::read<BoundedClosedTab>(text, nomvel::json::persisted), tab);

  // Without a closed-session identifier and close time the two keys are left out, not written as null.
  tab.session_id.reset();
  tab.closed_at_ms.reset();
  const std::string short_text = std::string(R"({"profile":")") + kP + R"(","space":")" + kS +
                                 R"(","url":"https://example.com/a?b=1","title":"Say \"hi\" now","zoom":1.0})";
  EXPECT_EQ(json::write_checked(tab).value(), short_text);
  EXPECT_EQ(json::read<BoundedClosedTab>(short_text, nomvel::json::persisted), tab);
}

TEST(BoundedClosedTab, TitlesThatAreNotUtf8AreWrittenSoTheyReadBack) {
  // A snapshot holding a title of ill-formed bytes must still read back: each ill-formed sequence is written as
  // U+FFFD.
  const struct {
    const char* title;
    // Title expected after writing and reading back. A lead byte without its continuation is
    // replaced but the "(" behind it survives, and the cut-off pair E2 82 becomes one replacement
    // character, not two.
    const char* written;
  } cases[] = {
      {"abc\xff", "abc\xEF\xBF\xBD"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto tab = closed_tab();
    tab.title = c.title;
    auto back = json::read<BoundedClosedTab>(json::write_checked(tab).value(), json::persisted);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->title, c.written);
  }
}

TEST(BoundedClosedTab, RealsAndEscapes) {
  const struct {
    double zoom;
    // Number text expected after the key, or null when the write must be refused. Whole values
    // keep ".0" and a positive exponent carries its plus sign.
    const char* text;
  } zooms[] = {{1.0, "1.0"}, {std::nan(""), nullptr}, {1.5e22, "1.5e+22"}, {1e-7, "1e-7"}, {0.3, "0.3"},
               {-std::numeric_limits<double>::infinity(), nullptr}};
  for (const auto& z : zooms) {
    auto tab = closed_tab();
    tab.zoom = z.zoom;
    const auto text = json::write_checked(tab);
    // A zoom that is not a number has no text that reads back: the tab is refused, never written with a null.
    if (z.text == nullptr) {
      ASSERT_FALSE(text.has_value()) << *text;
      EXPECT_EQ(text.error().message, "non-finite real in field `zoom`");
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().message;
    // The comma after the number makes the match cover all its digits. It is there because
    // closed_tab() sets a session identifier, which is written after the zoom.
    EXPECT_NE(text->find(std::string(R"("zoom":)") + z.text + ","), std::string::npos) << *text;
  }
  auto tab = closed_tab();
  // The literal is split after \x1F and \x7F because e and f are hex digits and would join the
  // escape.
  tab.title = "a\tb\"c\\d\x1F" "e\x7F" "f\xC3\xA9";
  const auto text = json::write_checked(tab).value();
  EXPECT_NE(text.find(R"("title":"a\tb\"c\\d\u001fe)" "\x7F" "f\xC3\xA9\""), std::string::npos) << text;
  EXPECT_EQ(json::read<BoundedClosedTab>(text, nomvel::json::persisted), tab);
}

TEST(Identifiers, BrowserTextsLenientWorkTextsCanonical) {
  std::string lower = kP;
  // The cast matters because std::tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto upper_item = json::read<ids::ItemId>(std::string("\"") + kP + "\"", nomvel::json::persisted);
  const auto lower_item = json::read<ids::ItemId>("\"" + lower + "\"", nomvel::json::persisted);
  ASSERT_TRUE(upper_item && lower_item);
  EXPECT_EQ(*upper_item, *lower_item);
  // Written back in upper case.
  EXPECT_EQ(json::write(*lower_item), std::string("\"") + kP + "\"");
  EXPECT_TRUE(json::read<work::ids::WorkId>(std::string("\"") + kP + "\"", nomvel::json::persisted));
  EXPECT_EQ(refusal<work::ids::WorkId>("\"" + lower + "\""), "invalid WorkId");
  for (const char* bad : {"01HZX3K5Q8M4N7P2R9S6T1V0W", "01HZX3K5Q8M4N7P2R9S6T1V0WAA", "01HZX3K5Q8M4N7P2R9S6T1V0WI",
                          "01HZX3K5Q8M4N7P2R9S6T1V0WU"}) {
    EXPECT_EQ(refusal<ids::ItemId>(std::string("\"") + bad + "\""), "invalid ItemId") << bad;
  }
  EXPECT_EQ(refusal<ids::ClosedSessionId>("null"), "invalid type: null, expected a string");
}

TEST(V1Session, BoundedTabList) {
  // Builds a session with the given number of tabs. Only the last one takes last_title, so an
  // oversized title is met after valid elements.
  auto session_text = [](std::size_t tabs, const std::string& last_title) {
    std::string s = R"({"tabs":[)";
    for (std::size_t i = 0; i < tabs; ++i) {
      if (i) s += ',';
      s += R"({"url":"https://e.example/","title":")" + (i + 1 == tabs ? last_title : std::string("t")) + "\"}";
    }
    return s + R"(],"active":0})";
  };
  auto full = json::read<V1Session>(session_text(1024, "t"), nomvel::json::persisted);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->tabs.size(), 1024u);
  EXPECT_EQ(refusal<V1Session>(session_text(1025, "t")), "array exceeds persistence limit");
  // The title bound is inclusive: 2048 characters read, 2049 are refused with the element's
  // message and not the array's.
  EXPECT_EQ(refusal<V1Session>(session_text(3, std::string(2049, 'x'))), "array element exceeds persistence limit");
  EXPECT_TRUE(json::read<V1Session>(session_text(3, std::string(2048, 'x')), nomvel::json::persisted));
  // The array form, one element short.
  EXPECT_EQ(refusal<V1Session>("[[]]"), "invalid length 1, expected struct V1Session with 2 elements");
  // Records also read from arrays in field order: the tab list and then the active index, and
  // within a tab the URL and then the title.
  EXPECT_EQ(json::read<V1Session>(R"([[["u","t"]],0])", nomvel::json::persisted), (V1Session{{{"u", "t"}}, 0}));
  EXPECT_EQ(refusal<V1Session>(R"({"tabs":{},"active":0})"),
            "invalid type: map, expected an array with at most 1024 bounded elements");
}

TEST(ItemSection, BareNameOrObjectWithNull) {
  EXPECT_EQ(json::read<ItemSection>(R"("Pinned")", nomvel::json::persisted), ItemSection::Pinned);
  // An object with a null value reads the same as the bare name, but writing produces the bare
  // name.
  EXPECT_EQ(json::read<ItemSection>(R"({"Pinned":null})", nomvel::json::persisted), ItemSection::Pinned);
  EXPECT_EQ(json::read<ItemSection>(R"("Today")", nomvel::json::persisted), ItemSection::Today);
  EXPECT_EQ(json::write(ItemSection::Today), R"("Today")");
  EXPECT_EQ(refusal<ItemSection>(R"("x")"), "unknown variant `x`, expected `Pinned` or `Today`");
  EXPECT_EQ(refusal<ItemSection>(R"("pinned")"), "unknown variant `pinned`, expected `Pinned` or `Today`");
  EXPECT_EQ(refusal<ItemSection>(R"({})"), "expected value");
}

}  // namespace
}  // namespace nomvel::core
