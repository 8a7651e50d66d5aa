// libFuzzer target over the page runtime's replies: the first byte picks the reader. Bit 0 clear: the reply to an
// observation command, read as the command's reply is (a runtime fault word after "E1:", or the wire read into a
// frame) against the command asked — invocation 7, generation 8, the top document of a shop origin — where bit 1 lets
// links keep their query, bit 4 sets the command's reply budget to its least (1,024 bytes) instead of its most
// (262,144), and bit 2 pads the reply with leading white space to the budget, bit 3 to one byte past it. Bit 0 set:
// the short reply to an action, read into an evidence record or a fault code against pending action 99 of the same
// command. The rest is the reply. Any reply must end in one value or one refusal, never a crash, a sanitizer report
// or unbounded recursion; reading it again gives the same result, a frame keeps to the node bound and answers exactly
// the command asked, and an evidence record keeps its numbers within the ranges the reader states.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_page_wires
//   build/fuzz/nomvel-agentic/fuzz_agentic_page_wires -max_len=65536 \
//     -dict=nomvel-agentic/fuzz/fuzz_agentic_page_wires.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/url/url.hpp"

namespace {

namespace obs = nomvel::agentic::observation;

obs::PageContextIdentity page() {
  obs::PageContextKey key{};
  key.ids[0][0] = 1;
  key.kind = 1;
  key.counters = {3, 1, 4, 1, 5};
  return obs::PageContextIdentity{.key = key,
                                  .frame_number = obs::kTopFrameNumber,
                                  .second_frame_number = 10,
                                  .origin = *nomvel::url::parse("https://shop.example/"),
                                  .trust = obs::PageTrust::Same};
}

void read_observation_reply(std::string_view reply, const obs::RuntimeReadBudget& budget) {
  const obs::PendingObservation pending{.budget = budget, .identity = page(), .invocation = 7, .generation = 8};
  const obs::RuntimeReply frame = obs::read_runtime_reply(pending, reply);
  if (frame != obs::read_runtime_reply(pending, reply)) std::abort();
  if (!frame) return;
  if (frame->nodes.size() > obs::kMaxSnapshotNodes || reply.size() > budget.wire_bytes) std::abort();
  const obs::PendingReplyIdentity asked{.identity = pending.identity, .invocation = 7, .generation = 8};
  if (!obs::pair_reply_with_request(asked, frame)) std::abort();
}

void read_action_reply(std::string_view reply) {
  const obs::PendingAction pending{.identity = page(), .action_number = 99, .invocation = 7, .generation = 8};
  const obs::ActionVerdict verdict = obs::action_verdict_from_relay(pending, reply);
  if (verdict != obs::action_verdict_from_relay(pending, reply)) std::abort();
  if (const auto* code = std::get_if<std::uint8_t>(&verdict)) {
    if (*code >= 40 && *code != obs::kVerdictTooLong && *code != obs::kVerdictUnknownFault &&
        *code != obs::kVerdictUnreadable && *code != obs::kVerdictOtherCommand && *code != obs::kVerdictOutOfRange) {
      std::abort();
    }
    return;
  }
  const auto& evidence = std::get<obs::RuntimeActionEvidence>(verdict);
  const bool viewport = evidence.vw >= 1 && evidence.vw <= 32'768 && evidence.vh >= 1 && evidence.vh <= 32'768;
  const bool point = evidence.px >= 0 && static_cast<std::uint32_t>(evidence.px) < evidence.vw && evidence.py >= 0 &&
                     static_cast<std::uint32_t>(evidence.py) < evidence.vh;
  if (!viewport || !point || evidence.w < 1 || evidence.h < 1 || reply.size() > obs::kMaxActionReplyBytes) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const obs::RuntimeReadBudget budget{.nodes = 512,
                                        .text_bytes = 131'072,
                                        .wire_bytes = (data[0] & 16) != 0 ? 1'024u : 262'144u,
                                        .visits = 32'768,
                                        .link_queries = (data[0] & 2) != 0};
    const std::size_t padded_to = budget.wire_bytes + ((data[0] & 8) != 0 ? 1 : 0);
    if ((data[0] & 12) != 0 && reply.size() < padded_to) {
      std::string padded(padded_to - reply.size(), ' ');
      padded.append(reply);
      read_observation_reply(padded, budget);
    } else {
      read_observation_reply(reply, budget);
    }
  } else {
    read_action_reply(reply);
  }
  return 0;
}
