#include "nomvel/app/work_commands/output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_commands {
// Sets the byte count as after a stream no test could write.
struct CommandOutputRecorderAccess {
  static void set_total(CommandOutputRecorder& capture, std::uint64_t total) { capture.total_ = total; }
};
}  // namespace nomvel::app::work_commands

namespace output_test {

using namespace nomvel::app::work_commands;
namespace core = nomvel::core;

std::string pattern_bytes(std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return out;
}

CommandOutputRecorder captured(std::string_view bytes) {
  CommandOutputRecorder capture;
  append_command_output(capture, bytes);
  return capture;
}

TEST(CommandOutputCapture, KeepsTheHeadTheLastTailBytesTheCountAndTheDigestOfEverything) {
  const std::string stream = pattern_bytes(300'000);
  CommandOutputRecorder bytewise;
  for (char c : stream) append_command_output(bytewise, std::string_view(&c, 1));
  EXPECT_EQ(bytewise.head(), stream.substr(0, 2'048));
  EXPECT_EQ(bytewise.tail(), stream.substr(300'000 - 260'096));
  EXPECT_EQ(bytewise.total(), 300'000u);
  EXPECT_EQ(bytewise.sha256(), core::work::sha256_digest(stream));

  // Chunks of every shape keep the same: within the ring, across its end, larger than it.
  for (const std::size_t chunk : {1'000u, 8'192u, 259'999u, 270'000u}) {
    SCOPED_TRACE(chunk);
    CommandOutputRecorder chunked;
    for (std::size_t at = 0; at < stream.size(); at += chunk) append_command_output(chunked, stream.substr(at, chunk));
    EXPECT_EQ(chunked.head(), bytewise.head());
    EXPECT_EQ(chunked.tail(), bytewise.tail());
    EXPECT_EQ(chunked.sha256(), bytewise.sha256());
  }

  CommandOutputRecorder empty;
  EXPECT_EQ(empty.sha256(), core::work::sha256_digest(""));
  CommandOutputRecorderAccess::set_total(empty, std::numeric_limits<std::uint64_t>::max() - 1);
  append_command_output(empty, "abc");
  EXPECT_EQ(empty.total(), std::numeric_limits<std::uint64_t>::max());
}

TEST(CommandOutputCollection, KeepsAShortTextWholeAndJoinsTheHeadToTheEndOfALongOne) {
  const std::string text = pattern_bytes(16'385);
  // "é" (two bytes) at 2,047 and "€" (three bytes) where the tail would start split a character each.
  std::string split = pattern_bytes(20'000);
  split.replace(2'047, 2, "\xC3\xA9");
  // With the head ending at 2,047 the tail would start at 5,663, inside the euro sign at 5,662.
  split.replace(5'662, 3, "\xE2\x82\xAC");
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::uint32_t count;
    bool truncated;
  } cases[] = {
      {"carriage return", "a\r\nb", "a \nb", 4, false},
      {"controls", std::string("t\tx\x1b\x7f\xC2\x85y", 8), "t\tx   y", 8, false},
      {"exactly the bound", pattern_bytes(16'384), pattern_bytes(16'384), 16'384, false},
      {"one more", text, text.substr(0, 2'048) + text.substr(16'385 - 14'336), 16'385, true},
      {"split characters", split, split.substr(0, 2'047) + split.substr(5'665), 20'000, true},
      {"empty", "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = collect_command_output(captured(c.bytes));
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.bytes, c.count);
    EXPECT_EQ(out.truncated, c.truncated);
    EXPECT_EQ(out.elapsed_ms, 0u);
  }
}

TEST(CommandOutputCollection, InvalidBytesGrowTheTextAndBoundsHoldForEveryCapture) {
  // Each bad byte is three bytes of U+FFFD: 6,000 of them pass the text bound though the output was short.
  const auto invalid = collect_command_output(captured(std::string(6'000, '\xFF')));
  EXPECT_EQ(invalid.bytes, 6'000u);
  EXPECT_TRUE(invalid.truncated);
  EXPECT_LE(invalid.text.size(), 16'384u);
  EXPECT_TRUE(invalid.text.starts_with("\xEF\xBF\xBD"));

  // Output that shrinks below the bound as its controls become spaces keeps each byte once, never its head twice.
  std::string shrinking;
  for (int i = 0; i < 9'000; ++i) shrinking += "\xC2\x85";
  const auto shrunk = collect_command_output(captured(shrinking));
  EXPECT_TRUE(shrunk.truncated);
  EXPECT_EQ(shrunk.text, std::string(9'000, ' '));

  CommandOutputRecorder huge = captured("done");
  CommandOutputRecorderAccess::set_total(huge, 5'000'000'000ull);
  EXPECT_EQ(collect_command_output(huge).bytes, std::numeric_limits<std::uint32_t>::max());

  // What is stored with the step and read by the model is screened like every other text.
  const auto key = collect_command_output(captured("log\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n"));
  EXPECT_EQ(key.text, kCollectedWithheldText);
  EXPECT_FALSE(key.truncated);
}

TEST(CommandOutputText, AcceptsCleanTextOnlyAndLooksForKeysFirst) {
  struct Case {
    std::string output;
    std::optional<RunnerFailure> failure;
  } cases[] = {
      {"M f.txt\r\n\tok\n", std::nullopt},
      {"", std::nullopt},
      {"colour \x1b[31m", RunnerFailure::OperationFailed},
      {"del \x7f", RunnerFailure::OperationFailed},
      {"c1 \xC2\x9B", RunnerFailure::OperationFailed},
      {"bad \xFF", RunnerFailure::OperationFailed},
      {"\x1b -----BEGIN RSA PRIVATE KEY-----\nMIIB\n", RunnerFailure::CredentialWithheld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto text = command_output_text(c.output);
    if (c.failure) {
      EXPECT_EQ(text, std::unexpected(*c.failure));
    } else {
      EXPECT_EQ(text, c.output);
    }
  }
}

}  // namespace output_test
