/*
 * Checks the two ways compact_lead_conversation shrinks a lead's messages in place, and how
 * message_size and request_sizes count bytes. The first way swaps long old tool results for a
 * short note once they add up to 12,000 bytes; the second cuts the oldest results while the
 * conversation is over the budget passed in. Tests build conversations with results_of and read
 * them back with result_text, comparing whole strings, so the wording of the notes is part of what
 * is checked.
 */
#include "nomvel/app/work_lead/conversation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/core/utf8.hpp"

namespace lead_conversation_test {

using namespace nomvel::app::work_lead;
namespace pt = nomvel::agentic::provider_transport;
namespace u8 = nomvel::core::utf8;

pt::LeadMessage results_of(std::vector<std::string> texts) {
  pt::LeadToolResultsMessage message;
  for (std::size_t i = 0; i < texts.size(); ++i) message.results.push_back({"c" + std::to_string(i), texts[i], false});
  return message;
}

pt::LeadMessage user_text(std::string text) { return pt::LeadUserMessage{{pt::LeadText{std::move(text)}}}; }

// Throws when the message holds something other than tool results or has no result i, so a wrong
// shape ends the test. The reference points into the message: take it after compaction, not
// before.
const std::string& result_text(const pt::LeadMessage& message, std::size_t i = 0) {
  return std::get<pt::LeadToolResultsMessage>(message).results.at(i).content;
}

// A read's result: a first line, then source lines, padded to `bytes`.
std::string read_result(std::size_t bytes) {
  // The last header line has its marker in mid-line, and kNote leaves out [s3]: a marker counts
  // just at the start of a line.
  std::string text = "Read https://a.example/page\n[s1] Hotel A\n[s2] Hotel B\nnot a [s3] line\n";
  text.resize(bytes, 'x');
  return text;
}

constexpr const char* kNote =
    "[Used; dropped to keep the conversation small. It began: Read https://a.example/page Its sources: [s1] [s2]. "
    "Search, read or read_canvas again if you need it.]";

TEST(LeadCompaction, LongOldResultsBecomeNotesPastTwelveThousandBytes) {
  // If this text of over 6,000 bytes were counted, its row would pass 12,000 and be replaced.
  const std::string note_already = std::string(kNote) + std::string(6'000, 'y');
  struct Row {
    const char* name;
    std::vector<pt::LeadMessage> messages;
    bool replaced;
  } rows[] = {
      {"two tool-results messages are never replaced",
       {results_of({read_result(20'000)}), results_of({read_result(20'000)})},
       false},
      {"12,000 long bytes before the last two",
       {results_of({read_result(6'000), read_result(6'000), std::string(1'200, 's')}), results_of({"a"}),
        results_of({"b"})},
       true},
      {"11,999 change nothing",
       {results_of({read_result(6'000), read_result(5'999)}), results_of({"a"}), results_of({"b"})},
       false},
      {"a note already there is not counted",
       {results_of({read_result(6'000), note_already}), results_of({"a"}), results_of({"b"})},
       false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<pt::LeadMessage> before = row.messages;
    // The budget is far above these sizes, so shortening by budget plays no part here.
    compact_lead_conversation(row.messages, 10'000'000);
    const std::string& first = result_text(row.messages[0]);
    EXPECT_EQ(first == kNote, row.replaced) << first.substr(0, 200);
    if (!row.replaced) EXPECT_EQ(first, result_text(before[0]));
    // The last two tool-results messages and short results stay.
    EXPECT_EQ(result_text(row.messages.back()), result_text(before.back()));
    if (row.replaced) EXPECT_EQ(result_text(row.messages[0], 2), std::string(1'200, 's'));
  }

  // At most twelve source markers, each up to its "]".
  std::string many = "First line\n";
  // Fourteen markers are two past the limit; the padding then takes this one result past 12,000
  // bytes.
  for (int i = 1; i <= 14; ++i) many += "[s" + std::to_string(i) + "] item\n";
  many.resize(12'500, 'x');
  std::vector<pt::LeadMessage> messages{results_of({many}), results_of({"a"}), results_of({"b"})};
  compact_lead_conversation(messages, 10'000'000);
  // The full stop closes the note's list, so finding it right after [s12] shows that the twelfth
  // marker is the last.
  EXPECT_NE(result_text(messages[0]).find("[s11] [s12]."), std::string::npos) << result_text(messages[0]);
  EXPECT_EQ(result_text(messages[0]).find("[s13]"), std::string::npos);
}

TEST(LeadCompaction, OverBudgetTheOldestResultsAreShortenedButNeverTheLastSix) {
  const std::string big(1'000, 'r');
  // 380 bytes plus a 51-byte tail leave about 430 of 1,000, so a cut saves about 570: one cut
  // leaves roughly 9,430, still over 9,000, and two leave about 8,860.
  const std::string shortened =
      u8::clip_with_ellipsis(big, 380) + " [shortened; read_canvas or search again if needed]";
  std::vector<pt::LeadMessage> messages;
  for (int i = 0; i < 4; ++i) messages.push_back(results_of({big}));
  for (int i = 0; i < 6; ++i) messages.push_back(results_of({big}));
  // Ten messages of 1,000 bytes: cutting the first two saves enough for a budget of 9,000.
  compact_lead_conversation(messages, 9'000);
  EXPECT_EQ(result_text(messages[0]), shortened);
  EXPECT_EQ(result_text(messages[1]), shortened);
  EXPECT_EQ(result_text(messages[2]), big);
  for (std::size_t i = 4; i < messages.size(); ++i) EXPECT_EQ(result_text(messages[i]), big);

  // However far over, the last six stay: and a conversation of six is never shortened.
  compact_lead_conversation(messages, 0);
  // The first two come through a second pass unchanged: a shortened text is not cut again.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result_text(messages[i]), shortened);
  for (std::size_t i = 4; i < messages.size(); ++i) EXPECT_EQ(result_text(messages[i]), big);
  std::vector<pt::LeadMessage> six(6, results_of({big}));
  compact_lead_conversation(six, 0);
  for (const auto& message : six) EXPECT_EQ(result_text(message), big);
}

TEST(LeadCompaction, SizesCountCompactArgumentsAndOtherPartsAs256) {
  pt::LeadAssistantMessage answer;
  answer.items.push_back(pt::LeadText{"abc"});
  answer.items.push_back(pt::LeadToolCall{"id", "read", nlohmann::json{{"url", "https://a.example/"}}});
  pt::LeadUserMessage shown{{pt::LeadText{"hi"}, pt::LeadImage{"image/png", std::string(10'000, 'p')}}};
  // The call counts by its arguments as JSON without spaces; its id and name add nothing.
  EXPECT_EQ(message_size(answer), 3 + std::string(R"({"url":"https://a.example/"})").size());
  EXPECT_EQ(message_size(shown), 2u + 256u);
  EXPECT_EQ(message_size(results_of({"ab", "cde"})), 5u);

  pt::LeadRequest request;
  request.system = {{"system", false}, {"more", true}};
  request.tools = {{"read", "Reads", nlohmann::json{{"type", "object"}}, false}};
  request.messages = {user_text("context"), answer, results_of({"ab"})};
  // System is 6 + 4 = 10; a tool is its name, its description and 17 bytes of schema; the first
  // message, 7 bytes, is counted apart from the two after it.
  EXPECT_EQ(request_sizes(request),
            (RequestSizes{10, 4 + 5 + 17, 7, static_cast<std::uint32_t>(message_size(answer) + 2)}));
}

}  // namespace lead_conversation_test
