/*
 * Pins the canonical bytes that DigestWriter feeds to a digest, and the fixed tags that keep
 * digests of different things apart. The first test runs single writes through a recording sink
 * and compares them with bytes spelled out by hand. The second sends a long mixed sequence through
 * one writer, then hashes the same sequence with digest_of and expects the SHA-256 of the
 * hand-built string. The last checks the tag constants themselves. The expected bytes are never
 * produced by the writer, so a change in framing cannot pass by agreeing with itself.
 */
#include "observation/digest_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "observation/digest_recording.hpp"

namespace {

using namespace nomvel::agentic::observation;
using digest_recording::recorded_bytes;

// Takes ints so that values such as 0xF0 can stand in a braced list without a narrowing error; the
// cast keeps the low eight bits.
std::string writer_bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(DigestWriter, FramesEachKindOfField) {
  Id128 id{};
  // The id runs from 0xF0 to 0xFF: sixteen different bytes, all above 0x7F, so a swapped or
  // sign-extended byte would show.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xF0 + i);
  const std::string id_bytes(reinterpret_cast<const char*>(id.data()), id.size());
  const std::string length_16 = writer_bytes({0, 0, 0, 0, 0, 0, 0, 16});

  // Integers are expected with the high byte first, and -2 as its two's complement FF FF FF FE.
  // Texts and id128 carry an eight-byte length in front, while bare_id128, raw and domain_tag do
  // not. An absent optional text is the single byte 0 and an empty one is 1 followed by a zero
  // length, so the two cannot be confused.
  const std::vector<std::pair<std::function<void(DigestWriter&)>, std::string>> cases = {
      {[](DigestWriter& w) { w.u8(0xAB); }, writer_bytes({0xAB})},
      {[](DigestWriter& w) { w.u16(0x0102); }, writer_bytes({1, 2})},
      {[](DigestWriter& w) { w.u32(0x01020304); }, writer_bytes({1, 2, 3, 4})},
      {[](DigestWriter& w) { w.u64(0x0102030405060708); }, writer_bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {[](DigestWriter& w) { w.i32(-2); }, writer_bytes({0xFF, 0xFF, 0xFF, 0xFE})},
      {[&](DigestWriter& w) { w.id128(id); }, length_16 + id_bytes},
      {[&](DigestWriter& w) { w.bare_id128(id); }, id_bytes},
      {[](DigestWriter& w) { w.text("ab"); }, writer_bytes({0, 0, 0, 0, 0, 0, 0, 2}) + "ab"},
      {[](DigestWriter& w) { w.text(""); }, writer_bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {[](DigestWriter& w) { w.optional_text(std::optional<std::string>{}); }, writer_bytes({0})},
      {[](DigestWriter& w) { w.optional_text(std::optional<std::string>{""}); },
       writer_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {[](DigestWriter& w) { w.optional_text(std::optional<std::string_view>{"x"}); },
       writer_bytes({1, 0, 0, 0, 0, 0, 0, 0, 1}) + "x"},
      {[](DigestWriter& w) { w.presence(true); w.presence(false); }, writer_bytes({1, 0})},
      {[](DigestWriter& w) { w.marker(251); }, writer_bytes({251})},
      {[](DigestWriter& w) { w.domain_tag("tag"); }, std::string("tag") + writer_bytes({0})},
      {[](DigestWriter& w) { w.raw("raw"); }, "raw"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorded_bytes(cases[i].first), cases[i].second) << "case " << i;
  }
}

// Small fields are gathered and large texts pass straight through; neither may change or reorder a byte, and the
// hash must be that of exactly the bytes written.
TEST(DigestWriter, HashesExactlyTheBytesWrittenAcrossItsBlock) {
  const std::string long_text(1500, 'q');
  const auto write = [&](DigestWriter& w) {
    for (int i = 0; i < 300; ++i) w.u16(static_cast<std::uint16_t>(i));
    w.text(long_text);
    w.u8(7);
    w.raw(std::string(511, 'r'));
    w.u64(9);
  };
  // The inner scope ends the writer before the recording is read, so the trailing small fields are
  // looked for only once it is gone.
  digest_recording::RecordingDigestSink sink;
  {
    DigestWriter writer(sink);
    write(writer);
  }
  std::string expected;
  // The high byte comes first: i = 299 gives 1 and 43.
  for (int i = 0; i < 300; ++i) expected += writer_bytes({i >> 8, i & 0xFF});
  // The length in front of the long text is 1500, which is 0x05DC.
  expected += writer_bytes({0, 0, 0, 0, 0, 0, 0x05, 0xDC}) + long_text + writer_bytes({7}) + std::string(511, 'r') +
              writer_bytes({0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(sink.recorded, expected);
  // The closure makes 304 writes, so fewer than ten pieces shows that small fields reach the sink
  // gathered.
  EXPECT_LT(sink.pieces, 10u);
  // The closure keeps no state between runs, so this second run writes the same bytes as the
  // recorded one.
  EXPECT_EQ(digest_of(write), agent_protocol_testing::sha256(expected));
  EXPECT_EQ(digest_of([](DigestWriter&) {}), agent_protocol_testing::sha256(""));
}

TEST(DigestTags, EachHasItsLengthAndNoTwoAreEqual) {
  const std::vector<std::pair<std::string_view, std::size_t>> tags = {
      {kObservationAckDigestTag, 35},    {kSnapshotDiffDigestTag, 23},       {kReadGuardDigestTag, 29},
      {kReadGuardLinkDigestTag, 19},     {kReadGuardImageDigestTag, 15},     {kReadGuardUnprovenMarker, 17},
      {kSubtreeReadDigestTag, 37},       {kTargetReadDigestTag, 30},         {kRetainedReadDigestTag, 23},
      {kExtractionResultDigestTag, 37},  {kRecordMediaDigestTag, 23},        {kExtractionSchemaDigestTag, 37},
      {kFrameContentDigestTag, 31},      {kPreparedActionDigestTag, 37},     {kActionGuardDigestTag, 40},
      {kApprovalProofDigestTag, 27},     {kTargetGuardDigestTag, 31},        {kLocateResultDigestTag, 32},
      {kRunManifestDigestTag, 28},       {kScopeRoutesDigestTag, 33},        {kScopeDiscoveryDigestTag, 36},
      {kPublicWebScopeDigestTag, 29},    {kSiteScopeDigestTag, 22},          {kProductionNavigationDigestTag, 37},
      {kDelegationTopologyDigestTag, 35}, {kSupervisorExecutionDigestTag, 36},
  };
  std::set<std::string_view> distinct;
  for (const auto& [tag, length] : tags) {
    EXPECT_EQ(tag.size(), length) << tag;
    // Printable ASCII without spaces also rules out a zero byte, which domain_tag writes as the
    // end of a tag.
    for (const char c : tag) EXPECT_TRUE(c > 0x20 && c < 0x7F) << tag;
    // insert reports false in second when an equal tag is already in the set.
    EXPECT_TRUE(distinct.insert(tag).second) << tag;
  }
}

}  // namespace
