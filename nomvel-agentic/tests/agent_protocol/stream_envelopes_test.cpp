// The reading rules every envelope of a Responses answer stream shares, each row an event's data and what reading
// it gives: the reader's own message, or "" when it reads.

#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace nomvel::agentic::agent_protocol::envelopes {
namespace stream_envelopes_test {

template <class Envelope>
std::string message_of(const std::string& data) {
  const auto read = read_provider_record<Envelope>(data);
  return read ? "" : read.error().message;
}

// A text delta whose members after the type are `rest`.
std::string delta(const std::string& rest) { return R"({"type":"response.output_text.delta",)" + rest + "}"; }
const std::string kDeltaKeys = R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":"")";

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(StreamEnvelopes, SharedReadingRules) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> read;
    std::string data;
    std::string message;
  } rows[] = {
      {"an unlisted key holding an object", message_of<DeltaEnvelope>,
       delta(kDeltaKeys + R"(,"obfuscation":{"a":{"b":[1,{"c":null}]}})"), ""},
      {"the type twice", message_of<DeltaEnvelope>, delta(kDeltaKeys + R"(,"type":"x")"), "duplicate field `type`"},
      {"no item_id", message_of<DeltaEnvelope>, delta(R"("output_index":0,"content_index":0,"delta":"")"),
       "missing field `item_id`"},
      {"a null item_id", message_of<DeltaEnvelope>,
       delta(R"("item_id":null,"output_index":0,"content_index":0,"delta":"")"),
       "invalid type: null, expected a borrowed string"},
      {"output_index -1", message_of<DeltaEnvelope>,
       delta(R"("item_id":"m","output_index":-1,"content_index":0,"delta":"")"),
       "invalid value: integer `-1`, expected u64"},
      {"output_index 1.0", message_of<DeltaEnvelope>,
       delta(R"("item_id":"m","output_index":1.0,"content_index":0,"delta":"")"),
       "invalid type: floating point `1.0`, expected u64"},
      {"output_index 1e3", message_of<DeltaEnvelope>,
       delta(R"("item_id":"m","output_index":1e3,"content_index":0,"delta":"")"),
       "invalid type: floating point `1000.0`, expected u64"},
      {"output_index 2^64 - 1", message_of<DeltaEnvelope>,
       delta(R"("item_id":"m","output_index":18446744073709551615,"content_index":0,"delta":"")"), ""},
      {"output_index 2^64", message_of<DeltaEnvelope>,
       delta(R"("item_id":"m","output_index":18446744073709551616,"content_index":0,"delta":"")"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // The envelope's own object is the first level.
      {"a skipped value 127 levels deep", message_of<DeltaEnvelope>, delta(kDeltaKeys + R"(,"x":)" + nested(126)), ""},
      {"a skipped value 128 levels deep", message_of<DeltaEnvelope>, delta(kDeltaKeys + R"(,"x":)" + nested(127)),
       "recursion limit exceeded"},
      {"arguments without an output_index", message_of<ToolArgumentsDeltaEnvelope>,
       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{"})", ""},
      {"arguments with a null output_index", message_of<ToolArgumentsDeltaEnvelope>,
       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":null,"delta":"{"})", ""},
      {"an error with an empty body", message_of<ErrorEnvelope>, R"({"type":"error","error":{}})", ""},
  };
  for (const auto& row : rows) {
    const std::string message = row.read(row.data);
    if (row.message.empty()) {
      EXPECT_EQ(message, "") << row.name;
    } else {
      EXPECT_TRUE(message.starts_with(row.message)) << row.name << ": " << message;
    }
  }

  // The envelope's names and text point into its data, which must outlive it.
  const std::string data = delta(kDeltaKeys + R"(,"obfuscation":{"a":1})");
  const auto read = read_delta_envelope(data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->delta, "");
  const std::string last_data =
      delta(R"("item_id":"m","output_index":18446744073709551615,"content_index":0,"delta":"")");
  const auto last = read_delta_envelope(last_data);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->output_index, std::numeric_limits<std::uint64_t>::max());
  for (const char* data : {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{"})",
                           R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":null,)"
                           R"("delta":"{"})"}) {
    const auto arguments = read_tool_arguments_delta_envelope(data);
    ASSERT_TRUE(arguments) << data;
    EXPECT_EQ(arguments->output_index, std::nullopt) << data;
  }
}

}  // namespace stream_envelopes_test
}  // namespace nomvel::agentic::agent_protocol::envelopes
