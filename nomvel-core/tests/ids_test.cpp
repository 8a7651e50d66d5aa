/*
 * Checks the 26-character ULID text form and the identifier types built on it. Two levels of
 * strictness run through the tests: canonical parsing takes upper case alone, while the text and
 * JSON readers of the browser-side identifiers also take lower case and write it back in upper
 * case. The Work identifiers tested here stay canonical when read as text. A refusal names the
 * type that was asked for, and new identifiers are checked for order against a clock value passed
 * in by the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/ids.hpp"

namespace ids_test {

using namespace nomvel::core;
namespace json = nomvel::json;
using ids::ClosedSessionId;
using ids::DownloadId;
using ids::ItemId;
using ids::ProfileId;
using ids::ResourceId;
using ids::SpaceId;
using work::ids::WorkAttemptId;
using work::ids::WorkId;

const std::string kZero(26, '0');
// 26 characters of five bits make 130 bits, two more than the value holds, so the first character
// can carry three bits at most. "7" followed by 25 "Z" is therefore 2^128 − 1.
const std::string kMax = "7" + std::string(25, 'Z');
constexpr const char* kSample = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

TEST(Ulid, TextRoundTripAtTheExtremes) {
  EXPECT_EQ(format_ulid(Ulid{}), kZero);
  EXPECT_EQ(format_ulid(kMaxUlid), kMax);
  EXPECT_EQ(parse_canonical_ulid(kZero), Ulid{});
  EXPECT_EQ(parse_canonical_ulid(kMax), kMaxUlid);
  const auto v = parse_canonical_ulid(kSample);
  // ASSERT ends the test here, before the empty result of a failed parse could be dereferenced.
  ASSERT_TRUE(v);
  EXPECT_EQ(format_ulid(*v), kSample);
}

TEST(Ulid, ReadersRefuseMalformedTexts) {
  struct Case {
    std::string text;
    // The two lenient readers get a column each although they agree in every row, so a change to
    // one of them alone shows up.
    bool lenient_accepts;
    bool identifier_text_accepts;
  };
  const Case cases[] = {
      {"01hzx3k5q8m4n7p2r9s6t1v0wy", true, true},    // lower case
      {"81HZX3K5Q8M4N7P2R9S6T1V0WY", false, false},  // first character above "7"
      {"8" + std::string(25, '0'), false, false},    // the smallest text past 128 bits
      {"Z1HZX3K5Q8M4N7P2R9S6T1V0WY", false, false},
      {"z1hzx3k5q8m4n7p2r9s6t1v0wy", false, false},
      {"01HZX3K5Q8M4N7P2R9S6T1V0WI", false, false},  // I, L, O, U in either case
      {"01HZX3K5Q8M4N7P2R9S6T1V0WL", false, false},
      {"01HZX3K5Q8M4N7P2R9S6T1V0WO", false, false},
      {"01HZX3K5Q8M4N7P2R9S6T1V0Wu", false, false},
      {"01HZX3K5Q8M4N7P2R9S6T1V0W", false, false},    // 25 bytes
      {"01HZX3K5Q8M4N7P2R9S6T1V0WYZ", false, false},  // 27 bytes
      {std::string(65, '0'), false, false},
      {"", false, false},
      {"01HZX3K5Q8M4N7P2R9S6T1V0\xC3\xA9", false, false},  // 26 bytes holding a two-byte character
      {"01HZX3K5Q8M4N7P2R9S6T1V0 Y", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The canonical checks need no column: every text in the table must fail them, the lower-case
    // one included.
    EXPECT_FALSE(parse_canonical_ulid(c.text));
    EXPECT_FALSE(is_canonical_id_text(c.text));
    EXPECT_EQ(parse_lenient_ulid(c.text).has_value(), c.lenient_accepts);
    EXPECT_EQ(parse_identifier_text(c.text).has_value(), c.identifier_text_accepts);
  }
  // Either case names the same value under both readers, and the lower-case letters are the only other text that
  // does: no text past 128 bits wraps onto it.
  EXPECT_EQ(parse_identifier_text("01hzx3k5q8m4n7p2r9s6t1v0wy"), parse_canonical_ulid(kSample));
  // Case may change from letter to letter within one text and the value is still that of the
  // sample.
  EXPECT_EQ(parse_lenient_ulid("01hZx3K5q8M4n7P2r9S6t1V0wY"), parse_canonical_ulid(kSample));
  EXPECT_EQ(parse_lenient_ulid(kMax), kMaxUlid);
  EXPECT_EQ(parse_lenient_ulid(kZero), Ulid{});
}

// Takes the type's name as text because the expected messages are built from it. A failing ASSERT
// returns from this helper alone, so the caller still goes on to the next identifier type.
template <class Id>
void expect_lenient(const char* name) {
  SCOPED_TRACE(name);
  const auto lower = Id::read_text("01hzx3k5q8m4n7p2r9s6t1v0wy");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->to_string(), kSample);
  EXPECT_EQ(*lower, *Id::read_text(kSample));
  // Command arguments are still read canonically.
  EXPECT_FALSE(Id::parse_canonical("01hzx3k5q8m4n7p2r9s6t1v0wy"));
  // Leniency covers letter case and nothing else: 25 characters or a first character above "7"
  // fail in either case.
  for (const char* text : {"01HZX3K5Q8M4N7P2R9S6T1V0W", "81HZX3K5Q8M4N7P2R9S6T1V0WY", "81hzx3k5q8m4n7p2r9s6t1v0wy"}) {
    const auto bad = Id::read_text(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), std::string("invalid ") + name);
  }
  // What a key or a file name is built from: the value's canonical text, whatever case was read.
  const auto read = json::read<Id>(R"("01hzx3k5q8m4n7p2r9s6t1v0wy")", json::front_end);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_string(), kSample);
  EXPECT_EQ(json::write(*read), std::string("\"") + kSample + "\"");
  // The JSON reader has to pass on the type's own message rather than a general one about
  // malformed input.
  EXPECT_EQ(json::read<Id>(R"("81HZX3K5Q8M4N7P2R9S6T1V0WY")", json::front_end).error().message,
            std::string("invalid ") + name);
}

TEST(Identifier, BrowserSideReadersAreLenient) {
  expect_lenient<ProfileId>("ProfileId");
  expect_lenient<SpaceId>("SpaceId");
  expect_lenient<ItemId>("ItemId");
  expect_lenient<ResourceId>("ResourceId");
  expect_lenient<DownloadId>("DownloadId");
  expect_lenient<ClosedSessionId>("ClosedSessionId");
}

TEST(Identifier, WorkReadersAreCanonical) {
  // The first text is the very one the browser-side types accept, so this pins the difference
  // between the two families.
  for (const char* text : {"01hzx3k5q8m4n7p2r9s6t1v0wy", "81HZX3K5Q8M4N7P2R9S6T1V0WY", "01HZX3K5Q8M4N7P2R9S6T1V0W"}) {
    SCOPED_TRACE(text);
    const auto w = WorkId::read_text(text);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "invalid WorkId");
    EXPECT_EQ(WorkAttemptId::read_text(text).error().message(), "invalid WorkAttemptId");
  }
  EXPECT_EQ(WorkId::read_text(kSample)->to_string(), kSample);
  // The text is compared word for word, so rewording it in the type means changing it here too.
  EXPECT_EQ(WorkId::kDoc, "Durable profile-owned Work identity; never an execution capability.");
}

// Turns the result into a plain string, with empty meaning accepted. That gives unrelated
// identifier types one function signature, so they can share a table.
template <class Id>
std::string refusal_of(std::string_view text) {
  const auto read = Id::parse_canonical(text);
  return read ? std::string() : read.error().message();
}

TEST(Identifier, EachTypeRefusesWithItsOwnName) {
  using Refusal = std::string (*)(std::string_view);
  const std::pair<Refusal, const char*> types[] = {
      {refusal_of<ProfileId>, "invalid ProfileId"},
      {refusal_of<SpaceId>, "invalid SpaceId"},
      {refusal_of<ItemId>, "invalid ItemId"},
      {refusal_of<DownloadId>, "invalid DownloadId"},
      {refusal_of<ResourceId>, "invalid ResourceId"},
      {refusal_of<ClosedSessionId>, "invalid ClosedSessionId"},
      {refusal_of<WorkId>, "invalid WorkId"},
      {refusal_of<work::ids::WorkStepId>, "invalid WorkStepId"},
      {refusal_of<work::ids::WorkArtifactId>, "invalid WorkArtifactId"},
      {refusal_of<WorkAttemptId>, "invalid WorkAttemptId"},
      {refusal_of<work::ids::WorkAreaId>, "invalid WorkAreaId"},
      {refusal_of<work::ids::WorkCommandId>, "invalid WorkCommandId"},
      {refusal_of<work::ids::WorkElementId>, "invalid WorkElementId"},
      {refusal_of<work::ids::WorkEnvironmentId>, "invalid WorkEnvironmentId"},
      {refusal_of<work::ids::WorkExecutionId>, "invalid WorkExecutionId"},
      {refusal_of<work::ids::WorkPartId>, "invalid WorkPartId"},
      {refusal_of<work::ids::WorkPlanNodeId>, "invalid WorkPlanNodeId"},
      {refusal_of<work::ids::WorkQuestionId>, "invalid WorkQuestionId"},
      {refusal_of<work::ids::WorkRelationId>, "invalid WorkRelationId"},
  };
  for (const auto& [refusal, message] : types) {
    EXPECT_EQ(refusal("8" + std::string(25, '0')), message);
    EXPECT_EQ(refusal(kSample), "") << message;
  }
}

TEST(Identifier, DiagnosticForm) {
  EXPECT_EQ(ProfileId(Ulid{}).diagnostic(), "ProfileId(" + kZero + ")");
  EXPECT_EQ(ids::ScriptId(kMaxUlid).diagnostic(), "ScriptId(" + kMax + ")");
  EXPECT_EQ(ids::UserscriptId(Ulid{}).diagnostic(), "UserscriptId(" + kZero + ")");
}

TEST(Identifier, NewIdentifiersFollowTheClock) {
  // File times count ticks of 100 nanoseconds. The second argument is in nanoseconds, so
  // 123'000'000 is 123 ms, and 10'000 ticks make the one millisecond by which each round of the
  // loop moves on.
  const std::int64_t t0 = file_time_from_unix(1'700'000'000, 123'000'000);
  for (int i = 0; i < 200; ++i) {
    const auto a = WorkId::generate_at(t0 + i * 10'000);
    const auto b = WorkId::generate_at(t0 + (i + 1) * 10'000);  // one millisecond later
    // The parts after the time are random, so the order has to come from the time, which must fill
    // the highest bits. Text order agrees because the alphabet's characters ascend in ASCII as
    // their values do.
    EXPECT_LT(a, b);
    EXPECT_LT(a.to_string(), b.to_string());
    EXPECT_EQ(a.value().time_ms(), 1'700'000'000'123ull + i);
  }
  // Same millisecond: same time prefix, random rest.
  const auto x = new_ulid_at(t0), y = new_ulid_at(t0);
  EXPECT_EQ(x.time_ms(), y.time_ms());
  EXPECT_NE(x, y);
}

TEST(Identifier, ClockBefore1970GivesTimeZero) {
  // The inputs are file time zero, the last tick before 1970 and one whole day before it. Their
  // Unix time is negative and has to become 0; stored unsigned, it would turn into a huge time
  // that sorts after every real one.
  for (const std::int64_t ft : {std::int64_t{0}, kFileTimeUnixEpochTicks - 1, file_time_from_unix(-86'400, 0)}) {
    const auto text = format_ulid(new_ulid_at(ft));
    // The 48 bits of time fill the first ten characters, so ten zeros mean time zero whatever the
    // random part holds.
    EXPECT_EQ(text.substr(0, 10), std::string(10, '0'));
  }
  const auto now = new_time_ordered_id();
  EXPECT_EQ(now.size(), 26u);
  EXPECT_TRUE(is_canonical_id_text(now));
  EXPECT_NE(now.substr(0, 10), std::string(10, '0'));
}

}  // namespace
