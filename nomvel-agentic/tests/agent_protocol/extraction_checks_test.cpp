#include "nomvel/agentic/agent_protocol/extraction_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

namespace extraction_checks_test {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
using obs::ExtractionRefusal;

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";

TEST(ExtractionChecks, CollapseWhitespaceKeepsOnlyInnerSingleSpaces) {
  EXPECT_EQ(collapse_whitespace("  a\tb\n"), "a b");
  EXPECT_EQ(collapse_whitespace("a\u3000\u00A0b"), "a b");
  EXPECT_EQ(collapse_whitespace(" \t\n"), "");
}

TEST(ExtractionChecks, SingleLineTextTakesOneVisibleLineOfAtMost256Bytes) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"256 bytes", std::string(256, 'x'), true},
      {"257 bytes", std::string(257, 'x'), false},
      {"one word", "Price", true},
      {"a space inside", "two words", true},
      {"empty", "", false},
      {"zero-width space", "a\u200Bb", false},
      {"next line U+0085", "a\u0085b", false},
      {"delete", "a\x7F", false},
      {"tab", "a\tb", false},
      {"byte-order mark", "\uFEFFa", false},
      {"tag character", "a\U000E0041", false},
      {"not UTF-8", "a\xC3", false},
      {"spaces only", "   ", false},
      {"no-break spaces only", "\u00A0\u00A0", false},
      {"PEM begin line", std::string(kPemBegin), false},
  };
  for (const Case& c : cases) {
    const auto checked = check_single_line_text(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (checked) {
      EXPECT_EQ(*checked, c.text) << c.name;
    } else {
      EXPECT_EQ(checked.error(), kSingleLineTextRefused) << c.name;
    }
  }
}

TEST(ExtractionChecks, FieldTextLetsTabAndLineFeedThroughAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::uint8_t expected;
  };
  const std::vector<Case> cases{
      {"at the limit", "abcd", 4, kFieldTextAccepted},
      {"over the limit", "abcde", 4, kFieldTextTooLong},
      {"secret over the limit reads as too long", std::string(kPemBegin), 4, kFieldTextTooLong},
      {"tab and line feed", "a\tb\nc", 64, kFieldTextAccepted},
      {"carriage return", "a\r\nb", 64, kFieldTextUnsafe},
      {"C1 control", "a\u0085b", 64, kFieldTextUnsafe},
      {"secret", std::string(kPemBegin) + "\nMIIB", 64, kFieldTextUnsafe},
      {"not UTF-8", "a\xC3", 64, kFieldTextUnsafe},
      {"empty", "", 0, kFieldTextAccepted},
  };
  for (const Case& c : cases) EXPECT_EQ(check_field_text(c.text, c.limit), c.expected) << c.name;
}

std::expected<std::string, ExtractionRefusal> read_as_given(std::string_view text) { return std::string(text); }

TEST(ExtractionChecks, BoundedSpanChecksInOrderAndCountsOnlyWhatPassed) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t byte_limit;
    ReadBudget before;
    ExtractionRefusal expected;
  };
  const std::vector<Case> cases{
      {"longer than its limit", "abcdef", 5, {}, ExtractionRefusal::TextLimit},
      {"the 257th span", "a", 8, {.spans = 256, .bytes = 10}, ExtractionRefusal::ValueLimit},
      {"bytes would reach 65,537", "ab", 8, {.spans = 3, .bytes = 65'535}, ExtractionRefusal::TextLimit},
      {"a secret before the byte total",
       std::string(kPemBegin),
       64,
       {.spans = 3, .bytes = 65'535},
       ExtractionRefusal::SecretValue},
      {"a control character", "a\tb", 8, {}, ExtractionRefusal::InvalidText},
      {"a control character before the span count", "a\nb", 8, {.spans = 256}, ExtractionRefusal::InvalidText},
  };
  for (const Case& c : cases) {
    ReadBudget budget = c.before;
    const auto span = read_bounded_span(c.text, c.byte_limit, budget, read_as_given);
    ASSERT_FALSE(span.has_value()) << c.name;
    EXPECT_EQ(span.error(), c.expected) << c.name;
    EXPECT_EQ(budget, c.before) << c.name;
  }

  ReadBudget budget{.spans = 255, .bytes = 65'534};
  const auto last = read_bounded_span("ab", 2, budget, read_as_given);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, "ab");
  EXPECT_EQ(budget, (ReadBudget{.spans = 256, .bytes = 65'536}));
}

TEST(ExtractionChecks, BoundedSpanPassesTheCitedReadsRefusalOnAfterTakingItsPlace) {
  ReadBudget budget{.spans = 1, .bytes = 10};
  const auto refused =
      read_bounded_span("abc", 8, budget, [](std::string_view) -> std::expected<int, ExtractionRefusal> {
        return std::unexpected(ExtractionRefusal::VerbatimMismatch);
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ExtractionRefusal::VerbatimMismatch);
  EXPECT_EQ(budget, (ReadBudget{.spans = 2, .bytes = 10}));
}

obs::SemanticNode node(obs::SemanticRole role, std::optional<std::uint16_t> parent, const char* destination) {
  obs::SemanticNode n;
  n.role = role;
  n.parent = parent;
  if (destination) n.destination = nomvel::url::parse(destination);
  return n;
}

TEST(ExtractionChecks, LinkTargetOnlyForABareLinkWithAnAddress) {
  obs::SemanticFrame frame{.identity = {.origin = *nomvel::url::parse("https://a.example/")}};
  frame.nodes = {
      node(obs::SemanticRole::Group, std::nullopt, nullptr),
      node(obs::SemanticRole::Link, 0, "https://a.example/bare"),
      node(obs::SemanticRole::Link, 0, "https://a.example/wrapping"),
      node(obs::SemanticRole::Image, 2, nullptr),
      node(obs::SemanticRole::Link, 0, nullptr),
      node(obs::SemanticRole::Button, 0, "https://a.example/button"),
  };
  EXPECT_EQ(link_target_of_node(frame, 1), std::optional<std::string_view>("https://a.example/bare"));
  EXPECT_EQ(link_target_of_node(frame, 2), std::nullopt) << "a link with a child";
  EXPECT_EQ(link_target_of_node(frame, 4), std::nullopt) << "a link without an address";
  EXPECT_EQ(link_target_of_node(frame, 5), std::nullopt) << "not a link";
  EXPECT_EQ(link_target_of_node(frame, 6), std::nullopt) << "past the frame";
}

TEST(ExtractionChecks, FinishStepRecordKeepsAnOutcomeElseClosesWithEightAndNoPayload) {
  const StepRecordDraft done{.outcome = StepOutcome{.code = 2, .payload = "kept"}, .pending_payload = "draft"};
  EXPECT_EQ(finish_step_record(done), done);

  const StepRecordDraft finished = finish_step_record(StepRecordDraft{.pending_payload = "draft"});
  EXPECT_EQ(finished, (StepRecordDraft{.outcome = StepOutcome{.code = kStepOutcomeUnfinished}}));
}

}  // namespace extraction_checks_test
