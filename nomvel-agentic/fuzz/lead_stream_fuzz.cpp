// libFuzzer target over the reading of a streamed lead turn, as the lead model client reads an answer's body: the
// first byte picks the wire family (Responses, Messages, Gemini, chat completions), the second the size of the body
// chunks the network hands over (1 to 256 bytes); the rest is the body. Each chunk is framed by the lead decoder and
// its events read by the family's reader, until an event reports the end; then the body is finished and the turn
// answer built. Any body must end in an answer or one failure, never a crash, a sanitizer report or unbounded
// growth; every text delta is non-empty, the answer keeps to 64 tool calls and to the text bound, and reading the
// same body again gives the same answer, deltas and failure.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_lead_stream
//   build/fuzz/nomvel-agentic/fuzz_agentic_lead_stream -max_len=65536 \
//     -dict=nomvel-agentic/fuzz/fuzz_agentic_lead_stream.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace {

namespace pt = nomvel::agentic::provider_transport;

struct Read {
  std::expected<pt::LeadTurnAnswer, pt::LeadModelFailure> answer = std::unexpected(pt::LeadModelFailure{});
  std::vector<pt::LeadStreamDelta> deltas;
};

// The lead client's order: a chunk's events are read before the next chunk is framed; a failure ends the turn.
Read read_body(pt::WireFamily family, std::string_view body, std::size_t chunk_bytes) {
  Read read;
  const pt::LeadStreamObserver observer = [&read](pt::LeadStreamDelta&& delta) {
    read.deltas.push_back(std::move(delta));
  };
  pt::LeadBodyReading reading(family);
  pt::SseDecoder decoder;
  std::vector<pt::SseEvent> events;
  for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
    events.clear();
    if (auto fed = pt::sse_feed(decoder, body.substr(at, chunk_bytes), events); !fed) {
      read.answer = std::unexpected(fed.error());
      return read;
    }
    auto done = pt::read_lead_body_chunk(reading, events, observer);
    if (!done) {
      read.answer = std::unexpected(done.error());
      return read;
    }
    if (*done) break;
  }
  events.clear();
  if (!reading.done) {
    if (auto finished = pt::sse_finish(decoder, events); !finished) {
      read.answer = std::unexpected(finished.error());
      return read;
    }
  }
  read.answer = pt::finish_lead_body(std::move(reading), events, observer);
  return read;
}

bool same_answer(const pt::LeadTurnAnswer& a, const pt::LeadTurnAnswer& b) {
  return a.usage == b.usage && a.cost == b.cost && a.items == b.items && a.cache_write_tokens == b.cache_write_tokens &&
         a.web_searches == b.web_searches && a.stop_reason == b.stop_reason;
}

void check_bounds(const Read& read) {
  for (const pt::LeadStreamDelta& delta : read.deltas) {
    if (const auto* text = std::get_if<pt::LeadText>(&delta); text && text->text.empty()) std::abort();
  }
  if (!read.answer) return;
  std::size_t calls = 0;
  for (const pt::LeadAnswerItem& item : read.answer->items) {
    if (std::holds_alternative<pt::LeadToolCall>(item)) ++calls;
    if (const auto* text = std::get_if<pt::LeadText>(&item); text && text->text.size() > pt::kMaxLeadTextBytes) {
      std::abort();
    }
  }
  if (calls > pt::kMaxLeadToolCalls) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto family = static_cast<pt::WireFamily>(data[0] % 4);
  const std::size_t chunk_bytes = std::size_t{data[1]} + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Read first = read_body(family, body, chunk_bytes);
  check_bounds(first);
  const Read again = read_body(family, body, chunk_bytes);
  if (first.answer.has_value() != again.answer.has_value() || first.deltas != again.deltas) std::abort();
  if (first.answer ? !same_answer(*first.answer, *again.answer) : first.answer.error() != again.answer.error()) {
    std::abort();
  }
  return 0;
}
