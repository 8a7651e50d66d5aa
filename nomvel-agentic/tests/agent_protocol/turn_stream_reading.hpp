#pragma once
// Reads a body through the turn stream reader of a route, chunk by chunk, and checks on the way that a fault is
// sticky: the next feed and the finish give it back unread.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "page_check_fakes.hpp"

namespace turn_stream_reading {

using namespace nomvel::agentic::agent_protocol;

template <class T, class E>
E fault_or(const std::expected<T, E>& result, E otherwise) {
  return result ? otherwise : result.error();
}

struct Read {
  std::vector<std::string> deltas;
  std::expected<TurnOutcome, StreamFaultValue> outcome = std::unexpected(StreamFaultValue{23});
  OpenAiEventKind kind = OpenAiEventKind::None;
};

inline Read read_route_chunks(const std::vector<std::string_view>& chunks, const ModelRoute& route) {
  Read read;
  auto reader = open_turn_stream(route, nullptr, page_check_fakes::fake_call_checks());
  if (!reader) {
    read.outcome = std::unexpected(reader.error());
    return read;
  }
  for (const std::string_view chunk : chunks) {
    auto progress = feed_turn_stream(**reader, chunk);
    if (!progress) {
      read.kind = last_event_kind(**reader);
      EXPECT_EQ(fault_or(feed_turn_stream(**reader, "garbage"), StreamFaultValue{0}), progress.error());
      read.outcome = finish_turn_stream(std::move(*reader));
      EXPECT_EQ(fault_or(read.outcome, StreamFaultValue{0}), progress.error());
      return read;
    }
    for (std::string& delta : progress->deltas) read.deltas.push_back(std::move(delta));
  }
  read.kind = last_event_kind(**reader);
  read.outcome = finish_turn_stream(std::move(*reader));
  return read;
}

inline std::uint32_t fault_of(const Read& read) { return read.outcome ? 23u : read.outcome.error(); }

}  // namespace turn_stream_reading
