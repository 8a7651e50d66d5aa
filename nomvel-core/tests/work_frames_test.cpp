/*
 * Checks the stored JSON of a work frame record in both directions. frame() and the text built
 * around kIds hold the same values, so the first test can write one, compare it with the other,
 * and read the text back into an equal record. Reading skips unknown keys but refuses missing or
 * malformed fields with an exact message. The second test covers the size limits that the writer
 * applies.
 */
#include "nomvel/core/work_frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nomvel/json/json.hpp"
#include "refusal_of.hpp"

namespace nomvel::core::work {
namespace work_frames_test {

using json_refusals::refusal_of;

// Ends in a comma, so at least one more field must follow it in each text built from it.
constexpr std::string_view kIds = R"("work":"01HZX3Y8J6W4QK5N2B7C9D0E1F","execution":"01HZX3Y8J6W4QK5N2B7C9D0E1G",)"
                                  R"("attempt":"01HZX3Y8J6W4QK5N2B7C9D0E1H","step":"01HZX3Y8J6W4QK5N2B7C9D0E1J",)";

WorkFrameRecord frame() {
  WorkFrameRecord f;
  f.work = *ids::WorkId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0E1F");
  f.execution = *ids::WorkExecutionId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0E1G");
  f.attempt = *ids::WorkAttemptId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0E1H");
  f.step = *ids::WorkStepId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0E1J");
  f.url = "https://example.com/a";
  f.generation = 4;
  f.width = 1280;
  f.height = 800;
  return f;
}

TEST(WorkFrameRecord, WritesEveryFieldAndSkipsUnknownKeysOnReading) {
  const std::string text = std::string("{") + std::string(kIds) +
                           R"("url":"https://example.com/a","generation":4,"width":1280,"height":800})";
  // The 10 is the image size in bytes, which the writer checks but does not put in the text.
  EXPECT_EQ(write_work_frame_record_json(frame(), 10), text);
  EXPECT_EQ(json::read<WorkFrameRecord>(text, json::persisted), frame());
  const std::string later = std::string("{\"zoom\":1.5,") + std::string(kIds) +
                            R"("url":"https://example.com/a","generation":4,"width":1280,"height":800,"dpi":[1,2]})";
  EXPECT_EQ(json::read<WorkFrameRecord>(later, json::persisted), frame());

  struct Case {
    std::string text;
    const char* message;
  };
  std::string lower = text;
  // The id is 26 characters long and occurs only as the work id, so the refusal names WorkId.
  lower.replace(lower.find("01HZX3Y8J6W4QK5N2B7C9D0E1F"), 26, "01hzx3y8j6w4qk5n2b7c9d0e1f");
  const Case refused[] = {
      {std::string("{") + std::string(kIds) + R"("url":"https://example.com/a","width":1280,"height":800})",
       "missing field `generation`"},
      {lower, "invalid WorkId"},
      {std::string("{") + std::string(kIds) + R"("url":"https://example.com/a","generation":-1,"width":1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(refusal_of(json::read<WorkFrameRecord>(c.text, json::persisted)), c.message) << c.text;
  }
}

TEST(WorkFrameRecord, TheWriterRefusesAnImageOrAddressOverItsLimit) {
  WorkFrameRecord at_limit = frame();
  // The address before the filler is 20 characters long, so the whole comes out exactly at the
  // limit.
  at_limit.url = "https://example.com/" + std::string(kMaxWorkFrameUrlBytes - 20, 'a');
  ASSERT_EQ(at_limit.url.size(), kMaxWorkFrameUrlBytes);
  EXPECT_TRUE(write_work_frame_record_json(at_limit, kMaxWorkFrameImageBytes));
  EXPECT_EQ(write_work_frame_record_json(frame(), kMaxWorkFrameImageBytes + 1), std::unexpected(kWorkFrameOutOfBounds));
  WorkFrameRecord long_url = at_limit;
  long_url.url += 'a';
  EXPECT_EQ(write_work_frame_record_json(long_url, 0), std::unexpected(kWorkFrameOutOfBounds));
}

}  // namespace work_frames_test
}  // namespace nomvel::core::work
