// libFuzzer target over the framing of a streamed answer into server-sent events. The first byte picks the decoder:
// even, the lead model client's (its bounds, an open event delivered at the end); odd, the agent turn's (its
// stricter bounds, the blank line wanted after the last event), with the event bound taken from the second byte and
// the byte bound from the third. The rest is the body. It is decoded three times: whole, in two chunks split where the
// fourth byte says (its share of 255), and byte by byte. Each must end in events or one fault and give back the same
// fault on every later call; within the byte bound all three give the same events and the same fault, since a line's
// framing may not depend on where the network cut the body. Past the byte bound all three refuse.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_sse
//   build/fuzz/nomvel-agentic/fuzz_agentic_sse -max_len=65536 -dict=nomvel-agentic/fuzz/fuzz_agentic_sse.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/sse.hpp"

namespace {

namespace pt = nomvel::agentic::provider_transport;

struct Decoded {
  std::vector<pt::SseEvent> events;
  std::optional<pt::SseFault> fault;
};

bool same(const Decoded& a, const Decoded& b) {
  if (a.fault != b.fault || a.events.size() != b.events.size()) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    if (a.events[i].event != b.events[i].event || a.events[i].data != b.events[i].data) return false;
  }
  return true;
}

// Every event stays within the decoder's bounds, and a fault is sticky.
void check_decoder(pt::SseDecoder& decoder, const Decoded& decoded) {
  if (decoded.events.size() > decoder.limits.max_events) std::abort();
  for (const pt::SseEvent& event : decoded.events) {
    if (event.data.size() > decoder.limits.max_data_bytes || event.event.size() > decoder.limits.max_name_bytes) {
      std::abort();
    }
  }
  if (!decoded.fault) return;
  std::vector<pt::SseEvent> more;
  const auto fed = pt::feed_sse_bytes(decoder, "data: x\n\n", more);
  const auto finished = pt::finish_sse_decoder(decoder, more);
  if (fed || finished || fed.error() != *decoded.fault || finished.error() != *decoded.fault || !more.empty()) {
    std::abort();
  }
}

template <class Chunks>
Decoded decode(pt::SseDecoder decoder, const Chunks& chunks) {
  Decoded out;
  for (const std::string_view chunk : chunks) {
    if (auto fed = pt::feed_sse_bytes(decoder, chunk, out.events); !fed) {
      out.fault = fed.error();
      break;
    }
  }
  if (!out.fault) {
    if (auto finished = pt::finish_sse_decoder(decoder, out.events); !finished) out.fault = finished.error();
  }
  check_decoder(decoder, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  pt::SseDecoder decoder;
  if ((data[0] & 1) != 0) {
    const std::uint32_t max_events = 1 + data[1];
    const std::uint32_t max_bytes = data[2] == 0 ? pt::kMaxAgentSseStreamBytes : 16u * data[2];
    auto agent = pt::new_sse_decoder(max_events, max_bytes);
    if (!agent) std::abort();
    decoder = std::move(*agent);
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::size_t split = body.size() * data[3] / 255;

  const Decoded whole = decode(decoder, std::vector<std::string_view>{body});
  const Decoded halves = decode(decoder, std::vector<std::string_view>{body.substr(0, split), body.substr(split)});
  std::vector<std::string_view> bytes;
  bytes.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  const Decoded single = decode(decoder, bytes);

  if (body.size() <= decoder.limits.max_stream_bytes) {
    if (!same(whole, halves) || !same(whole, single)) std::abort();
  } else if (!whole.fault || !halves.fault || !single.fault) {
    std::abort();
  }
  return 0;
}
