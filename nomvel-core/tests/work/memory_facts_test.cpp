/*
 * Pins how a candidate memory text is judged, which message goes with each verdict, which kind
 * names parse and which personal requests are well formed. A text is first turned into a verdict,
 * and the verdict is then turned into a reason, which is empty for an accepted text. Requests that
 * store a text refuse secret, blank or overlong ones in the same way. The request table also tries
 * page numbers, counts and word lengths at both ends of their ranges.
 */
#include "nomvel/core/work/memory_facts.hpp"

#include <gtest/gtest.h>

#include "work/repeat.hpp"

namespace nomvel::core::work::personal {
namespace work_memory_facts_test {

using testing_util::repeat;
using V = MemoryTextVerdict;

// Length is counted in characters after trimming: 280 two-byte characters are 560 bytes and still
// pass, and spaces around 280 letters don't count. A line feed or tab inside the text is refused,
// but at the ends it is trimmed away. Secret phrases are matched without regard to case, beyond
// ASCII as well.
TEST(MemoryTextVerdict, ShortPlainFactsOnly) {
  const struct {
    const char* name;
    // Digits have two limits: 12 in groups of four look secret, while scattered ones are tolerated
    // up to 15 and refused at 16. An unbroken word looks secret from 20 bytes on if it mixes
    // letters and digits. Digits that only follow the letters don't count as mixing, and the
    // address with a dot passes although it is 28 bytes long.
    std::string text;
    MemoryTextVerdict expected;
  } cases[] = {
      {"empty", "", V::Empty},
      {"blank", " \t\n ", V::Empty},
      {"plain", "Prefers aisle seats", V::Accepted},
      {"280 two-byte characters", repeat("\xC3\xA9", 280), V::Accepted},
      {"281 characters", repeat("\xC3\xA9", 281), V::TooLong},
      {"280 after trimming", "  " + repeat("a", 280) + "\n", V::Accepted},
      {"line feed", "line one\nline two", V::ControlCharacter},
      {"tab", "tea\tcoffee", V::ControlCharacter},
      {"C1 control",
       "tea\xC2\x85"
       "coffee",
       V::ControlCharacter},
      {"password", "The wifi password is on the fridge", V::LooksSecret},
      {"phrase in capitals", "My PIN CODE is my birthday", V::LooksSecret},
      {"non-ASCII phrase in capitals", "HAS\xC5\x81O do poczty jest w szufladzie", V::LooksSecret},
      {"bearer needs its space", "Mentions a bearer", V::Accepted},
      {"bearer with its space", "Use bearer abc", V::LooksSecret},
      {"11-digit phone number", "Call mum at +1 555 123 4567", V::Accepted},
      {"12 digits in groups of four", "1234 5678 9012", V::LooksSecret},
      {"11 digits with hyphens", "1234-5678-901", V::Accepted},
      {"15 digits spread out", "Rooms 1234, 5678, 9012 and 345", V::Accepted},
      {"16 digits spread out", "Rooms 1234, 5678, 9012 and 3456", V::LooksSecret},
      {"long word of letters", "Supercalifragilisticexpialidocious", V::Accepted},
      {"long word mixing digits and letters", "token abc123def456ghi789jkl", V::LooksSecret},
      {"19 bytes mixing", "a1b2c3d4e5f6g7h8i9j", V::Accepted},
      {"20 bytes mixing", "a1t5p9c9b5s4o1v9k3ir", V::LooksSecret},
      {"digits only after the letters", "abcdefghijklmnopqrst12", V::Accepted},
      {"long address with a dot", "example.com/a1b2c3d4e5f6g7h8", V::Accepted},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_text_verdict(c.text), c.expected) << c.name;
}

// The model reads these when a fact it tried to keep is refused, so they are part of what it is told.
TEST(MemoryText, EachRefusalHasItsReasonAndAnAcceptedTextNone) {
  using V = MemoryTextVerdict;
  // The tab row gets the message about line breaks because tabs and line feeds share the
  // ControlCharacter verdict.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  ", "text is empty"},
      {std::string_view("tab\there"), "text has a line break; keep one fact on one line"},
      {"card 4111 1111 1111 1111", "text looks like a password, key, card or account number; never remember secrets"},
      {"Prefers aisle seats", ""},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(memory_text_reason(memory_text_verdict(text)), reason) << text;
  // Passes the verdict directly instead of deriving it from a long text. The 280 in the message
  // repeats the limit tried in the verdict table, so the two have to change together.
  EXPECT_EQ(memory_text_reason(V::TooLong), "text is longer than 280 characters; keep one short fact");
}

TEST(WorkMemoryKind, ParsesOnlyExactTexts) {
  EXPECT_EQ(parse_work_memory_kind("preference"), WorkMemoryKindV1::Preference);
  EXPECT_EQ(parse_work_memory_kind("person"), WorkMemoryKindV1::Person);
  EXPECT_EQ(parse_work_memory_kind("project"), WorkMemoryKindV1::Project);
  EXPECT_EQ(parse_work_memory_kind("fact"), WorkMemoryKindV1::Fact);
  // Parsing neither folds case nor trims, so a capital letter or a trailing space yields no kind
  // at all.
  EXPECT_EQ(parse_work_memory_kind("Fact"), std::nullopt);
  EXPECT_EQ(parse_work_memory_kind("fact "), std::nullopt);
}

TEST(PersonalRequest, ShapeChecks) {
  using namespace personal_request;
  const std::string id = "01J9ZQ0000000000000000MEM1";
  // The same id in lower case, so a row that uses it can differ from an accepted one by letter
  // case alone.
  const std::string lower = "01j9zq0000000000000000mem1";
  const ids::WorkId work = ids::WorkId::generate();
  // Both lists repeat one valid id. That makes the count the only difference between 64, which
  // passes, and 65, which doesn't, and it shows that repeated ids are not refused.
  std::vector<std::string> ids64(64, id);
  std::vector<std::string> ids65(65, id);
  // Page sizes start at 1 and end at a different maximum for each request: 500 for a list, 12 for
  // a recall and 40 for a window. Search words may take 256 bytes in a list or recall but 4,096 in
  // recent history, and blank words are refused for recall and history. A window may start below
  // zero, but its start must be strictly before its end, so 3 to 3 is refused.
  const struct {
    const char* name;
    // One field holds any of the request types, so a single table and a single call cover them
    // all.
    PersonalRequest request;
    WorkCheck expected;
  } cases[] = {
      {"list, page 1", ListMemories{std::nullopt, 1, std::nullopt}, kAccepted},
      {"list, page 500 with 256 bytes of words", ListMemories{repeat("w", 256), 500, std::nullopt}, kAccepted},
      {"list, page 0", ListMemories{std::nullopt, 0, std::nullopt}, kInvalid},
      {"list, page 501", ListMemories{std::nullopt, 501, std::nullopt}, kInvalid},
      {"list, 257 bytes of words", ListMemories{repeat("w", 257), 10, std::nullopt}, kInvalid},
      {"remember", Remember{id, "Prefers aisle seats", WorkMemoryKindV1::Preference, work, std::nullopt}, kAccepted},
      {"remember, lower-case id",
       Remember{lower, "Prefers aisle seats", WorkMemoryKindV1::Fact, std::nullopt, std::nullopt}, kInvalid},
      {"remember, secret", Remember{id, "api key sk-123", WorkMemoryKindV1::Fact, std::nullopt, std::nullopt},
       kInvalid},
      {"remember, blank", Remember{id, "  ", WorkMemoryKindV1::Fact, std::nullopt, std::nullopt}, kInvalid},
      {"edit", EditMemory{id, "Lives in Kraków", WorkMemoryKindV1::Fact}, kAccepted},
      {"edit, too long", EditMemory{id, repeat("a", 281), WorkMemoryKindV1::Fact}, kInvalid},
      {"forget", ForgetMemory{id}, kAccepted},
      {"forget, lower-case id", ForgetMemory{lower}, kInvalid},
      {"forget all", ForgetAllMemories{}, kAccepted},
      {"mark 64 used", MarkMemoriesUsed{ids64}, kAccepted},
      {"mark 65 used", MarkMemoriesUsed{ids65}, kInvalid},
      {"mark one bad id", MarkMemoriesUsed{{id, lower}}, kInvalid},
      {"consent", ContextConsent{work, WorkContextConsentSource::Tabs, true}, kAccepted},
      {"recall, page 12", RecallMemories{"flights", 12}, kAccepted},
      {"recall, page 13", RecallMemories{"flights", 13}, kInvalid},
      {"recall, page 0", RecallMemories{"flights", 0}, kInvalid},
      {"recall, blank words", RecallMemories{" \t", 5}, kInvalid},
      {"recall, 257 bytes of words", RecallMemories{repeat("w", 257), 5}, kInvalid},
      {"window", WindowQuery{-5, 3, 40}, kAccepted},
      {"window, start at end", WindowQuery{3, 3, 10}, kInvalid},
      {"window, start after end", WindowQuery{4, 3, 10}, kInvalid},
      {"window, page 41", WindowQuery{1, 3, 41}, kInvalid},
      {"recent history", RecentHistory{"flights to rome", 5}, kAccepted},
      {"recent history, count 0", RecentHistory{"flights", 0}, kInvalid},
      {"recent history, blank words", RecentHistory{" \t", 5}, kInvalid},
      {"recent history, 4,096 bytes of words", RecentHistory{repeat("w", 4'096), 5}, kAccepted},
      {"recent history, 4,097 bytes of words", RecentHistory{repeat("w", 4'097), 5}, kInvalid},
  };
  // The result is a WorkCheck and not a bool, so a refused row must give exactly kInvalid; another
  // kind of refusal would fail the test.
  for (const auto& c : cases) EXPECT_EQ(personal_request_is_valid(c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace nomvel::core::work::personal
