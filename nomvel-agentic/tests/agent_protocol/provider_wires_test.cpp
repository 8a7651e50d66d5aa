// The provider wire records against their rows. Each file under tests/fixtures/provider/ holds rows of one event's
// data or one answer body, the reader it goes to, and what reading it gives: the record written back compactly (so a
// row shows every member the reader kept, in declaration order), a stretch of that, or the start of the reader's
// failure. The rows a one-line text cannot carry (a value nested 100,000 levels, white space after a body, where the
// names of an envelope point) follow as tests of their own.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"
#include "nomvel/agentic/provider_transport/planning_call.hpp"
#include "nomvel/agentic/provider_transport/search_response.hpp"
#include "nomvel/agentic/wires/model_output.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel_test_paths.hpp"

namespace nomvel::agentic::agent_protocol::envelopes {
namespace provider_wires_test {

namespace fs = std::filesystem;

// What reading gave: the written record, or the failure message.
struct Outcome {
  bool read = false;
  std::string text;
};
using ReadRow = std::function<Outcome(std::string_view)>;

std::string failure_text(const json::ReadError& error) { return error.message; }
std::string failure_text(const std::string& error) { return error; }

template <class Read>
ReadRow row_reader(Read read) {
  return [read](std::string_view data) {
    const auto got = read(data);
    if (!got) return Outcome{false, failure_text(got.error())};
    return Outcome{true, json::write(*got)};
  };
}

template <class Record>
ReadRow record_reader() {
  return row_reader([](std::string_view data) { return read_provider_record<Record>(data); });
}

const std::map<std::string, ReadRow, std::less<>>& readers() {
  static const std::map<std::string, ReadRow, std::less<>> all = {
      {"EventType", row_reader(read_event_type)},
      {"response", row_reader(read_response_envelope)},
      {"output_item", row_reader(read_output_item_envelope)},
      {"content_part", row_reader(read_content_part_envelope)},
      {"delta", row_reader(read_delta_envelope)},
      {"done", row_reader(read_done_envelope)},
      {"tool_arguments_delta", row_reader(read_tool_arguments_delta_envelope)},
      {"tool_arguments_done", row_reader(read_tool_arguments_done_envelope)},
      {"terminal", row_reader(read_terminal_envelope)},
      {"error", row_reader(read_error_envelope)},
      {"message_start", row_reader(read_message_start_envelope)},
      {"content_block_start", row_reader(read_content_block_start_envelope)},
      {"content_block_delta", row_reader(read_content_block_delta_envelope)},
      {"indexed", row_reader(read_indexed_envelope)},
      {"message_delta", row_reader(read_message_delta_envelope)},
      {"messages_error", row_reader(read_messages_error_envelope)},
      {"TerminalResponse", record_reader<TerminalResponse>()},
      {"TerminalOutputItem", record_reader<TerminalOutputItem>()},
      {"OpenAiUsage", record_reader<OpenAiUsage>()},
      {"OpenAiInputDetails", record_reader<OpenAiInputDetails>()},
      {"OpenAiOutputDetails", record_reader<OpenAiOutputDetails>()},
      {"Usage", record_reader<provider_transport::search::Usage>()},
      {"InputDetails", record_reader<provider_transport::search::InputTokensDetails>()},
      {"OutputDetails", record_reader<provider_transport::search::OutputTokensDetails>()},
      {"AnthropicStartUsage", record_reader<AnthropicStartUsage>()},
      {"AnthropicDeltaUsage", record_reader<AnthropicDeltaUsage>()},
      {"AnthropicOutputDetails", record_reader<AnthropicOutputDetails>()},
      {"MessageStartHead", record_reader<MessageStartHead>()},
      {"ContentBlockDelta", record_reader<ContentBlockDelta>()},
      {"MessageDelta", record_reader<MessageDelta>()},
      {"search_response", row_reader(provider_transport::search::read_search_response)},
      {"planning_response", row_reader(provider_transport::planning::read_planning_response)},
      {"annotation", row_reader([](std::string_view data) {
         return wires::read_annotation(core::work::lead::BlockJsonValue{std::string(data)});
       })},
  };
  return all;
}

struct Row {
  std::string where;  // file:line of its name
  std::string name;
  std::string reader;
  std::string data;
  char expect = 0;  // '=' written whole, '~' written holding, '!' failing with
  std::string expected;
};

std::vector<Row> rows_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Row> rows;
  std::string line;
  int number = 0;
  int step = 0;  // 0: before a name, 1: after it, 2: after the data
  while (std::getline(in, line)) {
    ++number;
    if (step == 0) {
      if (line.starts_with("## ")) {
        rows.push_back({.where = file.filename().string() + ":" + std::to_string(number),
                        .name = line.substr(3),
                        .reader = {},
                        .data = {},
                        .expect = 0,
                        .expected = {}});
        step = 1;
      }
      continue;
    }
    Row& row = rows.back();
    if (step == 1) {
      const auto space = line.find(' ');
      row.reader = line.substr(0, space);
      row.data = space == std::string::npos ? "" : line.substr(space + 1);
      step = 2;
      continue;
    }
    row.expect = line.empty() ? 0 : line[0];
    row.expected = line.size() > 2 ? line.substr(2) : "";
    step = 0;
  }
  return rows;
}

TEST(ProviderWires, RowsOfEveryFixture) {
  const fs::path folder = fs::path(NOMVEL_SOURCE_DIR) / "tests/fixtures/provider";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".rows") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  ASSERT_FALSE(files.empty()) << folder;
  for (const fs::path& file : files) {
    const std::vector<Row> rows = rows_of(file);
    // A file whose rows do not parse would pass vacuously.
    ASSERT_FALSE(rows.empty()) << file;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.where + " " + row.name);
      const auto reader = readers().find(row.reader);
      ASSERT_NE(reader, readers().end()) << "no reader named " << row.reader;
      const Outcome got = reader->second(row.data);
      switch (row.expect) {
        case '=':
          EXPECT_TRUE(got.read) << got.text;
          EXPECT_EQ(got.text, row.expected);
          break;
        case '~':
          EXPECT_TRUE(got.read) << got.text;
          EXPECT_NE(got.text.find(row.expected), std::string::npos) << got.text;
          break;
        case '!':
          EXPECT_FALSE(got.read) << got.text;
          EXPECT_TRUE(got.text.starts_with(row.expected)) << got.text;
          break;
        default:
          ADD_FAILURE() << "a row without its result line";
      }
    }
  }
}

// Names and unescaped texts are the event's own bytes; only a text that held an escape is a copy.
TEST(ProviderWires, EnvelopesPointIntoTheirData) {
  const std::string data =
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi"})";
  const auto inside = [&](std::string_view view) {
    return view.data() >= data.data() && view.data() + view.size() <= data.data() + data.size();
  };
  const auto plain = read_delta_envelope(data);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(inside(plain->type));
  EXPECT_TRUE(inside(plain->item_id));
  EXPECT_FALSE(plain->delta.owned());
  EXPECT_TRUE(inside(plain->delta.view()));
  // Read again (the declarations are built on the first read), it takes nothing from the heap.
  const std::uint64_t before = platform::allocations_on_this_thread();
  const auto again = read_delta_envelope(data);
  EXPECT_EQ(platform::allocations_on_this_thread() - before, 0u);
  EXPECT_TRUE(again);

  const std::string escaped_data =
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"a\tb"})";
  const auto escaped = read_delta_envelope(escaped_data);
  ASSERT_TRUE(escaped);
  EXPECT_TRUE(escaped->delta.owned());
  EXPECT_EQ(escaped->delta, "a\tb");
}

TEST(ProviderWires, TextsAReaderCannotCarryOnOneLine) {
  const std::string body =
      R"({"id":"resp_1","object":"response","status":"completed","model":"m","service_tier":"default","output":[],)"
      R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2,"input_tokens_details":{"cached_tokens":0},)"
      R"("output_tokens_details":{"reasoning_tokens":0}}})";
  EXPECT_TRUE(provider_transport::search::read_search_response(body + " \r\n\t "));

  // The nesting budget bounds the skip itself: a deep value fails at its 128th level without walking the rest.
  const std::string deep = R"({"type":"ping","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  const auto read = read_event_type(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "recursion limit exceeded");

  // The end of a Responses stream is told apart before any JSON is read; a JSON reader refuses it.
  EXPECT_TRUE(is_done_data("[DONE]"));
  EXPECT_FALSE(is_done_data(" [DONE]"));
  EXPECT_FALSE(read_event_type("[DONE]"));
}

// A skipped value nested far past the budget is refused on a small stack too: the skip stops descending at the
// budget, so its depth never becomes the stack's.
TEST(ProviderWires, ADeepSkippedValueFailsOnASmallThreadStack) {
  struct Reading {
    std::string text;
    std::optional<std::string> message;
  } reading{R"({"type":"ping","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", std::nullopt};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread{};
  const auto body = [](void* argument) -> void* {
    auto& r = *static_cast<Reading*>(argument);
    const auto read = read_event_type(r.text);
    r.message = read ? std::string("read") : read.error().message;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &reading), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(reading.message, "recursion limit exceeded");
}

}  // namespace provider_wires_test
}  // namespace nomvel::agentic::agent_protocol::envelopes
