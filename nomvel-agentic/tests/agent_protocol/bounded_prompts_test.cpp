/*
 * Holds two long model prompts to an exact byte length and SHA-256 digest, so a one-character edit
 * fails here. Structural checks on line feeds, sentence order, openings and endings then help to
 * show where a text moved. The remaining tests cover the optional addendum after the planning
 * prompt and the lookup of effort words by index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"

namespace bounded_prompts_test {

using namespace nomvel::agentic::agent_protocol;
using agent_protocol_testing::hex;
using agent_protocol_testing::sha256;

// Restarts one byte after each hit, so overlapping matches count: three spaces in a row hold two
// double spaces.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

TEST(BoundedPrompts, PlanningPromptIsPinned) {
  const std::string_view prompt = browser_planning_prompt;
  EXPECT_EQ(prompt.size(), 8'213u);
  EXPECT_EQ(hex(sha256(prompt)), "947e448961af50751660ea38d105cd4ca2dda821dc53b516a4955f34c390175f");
  // The one line feed opens the host-facts paragraph; the one empty quoted value follows "value=".
  EXPECT_EQ(count(prompt, "\n"), 1u);
  // If either text were missing the two sides could not agree, because npos + 1 wraps to 0.
  EXPECT_EQ(prompt.find('\n') + 1, prompt.find("Host facts arrive"));
  EXPECT_EQ(count(prompt, "\"\""), 1u);
  // The 6 is the length of "value=", so the empty quotes must follow the equals sign directly.
  EXPECT_EQ(prompt.find("\"\""), prompt.find("value=") + 6);
  EXPECT_EQ(count(prompt, "\r"), 0u);
  EXPECT_NE(prompt.back(), '\n');
  EXPECT_TRUE(prompt.starts_with("You are Nomvel's bounded browser-planning model."));
  EXPECT_TRUE(prompt.ends_with("without it act has no admitted target."));
}

TEST(BoundedPrompts, MapperPromptIsOneLineOfSpaceJoinedPieces) {
  const std::string_view prompt = extraction_mapper_prompt;
  EXPECT_EQ(prompt.size(), 3'102u);
  EXPECT_EQ(hex(sha256(prompt)), "d155bd0b9dfee54ac852bc58bcdfed7f897109f920746f5c68b98f1cdf32e5f4");
  EXPECT_EQ(std::ranges::count_if(prompt, [](char c) { return c == '\n' || c == '\r'; }), 0);
  // Guards the joins between pieces: a piece ending in a space before one that starts with a space
  // would show up as a double space.
  EXPECT_EQ(count(prompt, "  "), 0u);
  // The sentence that tells the model the host copies an exact fragment stands between the first two pieces.
  const std::size_t copy = prompt.find("the host copies that field's complete text or form value");
  ASSERT_NE(copy, std::string_view::npos);
  EXPECT_LT(prompt.find("return only k=text and one sources ref;"), copy);
  EXPECT_GT(prompt.find("Choose the precise value fragment"), copy);
  EXPECT_TRUE(prompt.ends_with("This output is an untrusted mapping that Nomvel validates again."));
}

TEST(BoundedPrompts, PlanningSystemTextAddsTheAddendumAfterOneLineFeed) {
  // No addendum gives no text at all, while an empty addendum still gives the prompt plus its line
  // feed, so callers must keep nullopt and "" apart.
  EXPECT_EQ(planning_system_text(std::nullopt), std::nullopt);
  EXPECT_EQ(planning_system_text("X"), std::string(browser_planning_prompt) + "\nX");
  EXPECT_EQ(planning_system_text(""), std::string(browser_planning_prompt) + "\n");
}

TEST(BoundedPrompts, EffortWordsByIndex) {
  // The array position is the index under test; position 6, the first past "max", expects no word.
  const std::optional<std::string_view> words[] = {"none", "low", "medium", "high", "xhigh", "max", std::nullopt};
  for (std::uint8_t index = 0; index < std::size(words); ++index) {
    SCOPED_TRACE(int{index});
    EXPECT_EQ(reasoning_effort_word(index), words[index]);
  }
  // 255 is the largest value of the index type, so the upper end of the range is covered as well
  // as the first index past the words.
  EXPECT_EQ(reasoning_effort_word(255), std::nullopt);
}

}  // namespace bounded_prompts_test
