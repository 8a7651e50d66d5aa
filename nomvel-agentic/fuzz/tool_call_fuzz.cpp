// libFuzzer target over the decoding of a page model's browser tool call: the low four bits of the first byte pick the
// tool (its index in the tool table; 14 and 15 name no tool), bit 4 pads the arguments with leading white space to
// their bound of 32,768 bytes and bit 5 to one byte past it; the rest is the call's arguments, decoded as a turn's call
// is, with the page model's text checks (model-safe fill text, visible query texts) and every action admitted. Any call
// must end in a typed call of that tool or one refusal, never a crash, a sanitizer report or unbounded recursion;
// decoding it again gives the same result, and the refusal sentence is given exactly when the call is refused.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_tool_call
//   build/fuzz/nomvel-agentic/fuzz_agentic_tool_call -max_len=65536 \
//     -dict=nomvel-agentic/fuzz/fuzz_agentic_tool_call.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "page_model_checks.hpp"

namespace {

namespace ap = nomvel::agentic::agent_protocol;
using nomvel::agentic::fuzzing::page_model_checks;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t index = data[0] & 15;
  const std::string_view tool =
      index < ap::kBrowserToolCount ? ap::browser_tool_name(static_cast<ap::BrowserTool>(index)) : "no_such_tool";
  std::string arguments(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t padded_to = ap::kMaxToolArgumentBytes + ((data[0] & 32) != 0 ? 1 : 0);
  if ((data[0] & 48) != 0 && arguments.size() < padded_to) arguments.insert(0, padded_to - arguments.size(), ' ');

  const auto call = ap::decode_tool_call(tool, arguments, page_model_checks());
  const auto again = ap::decode_tool_call(tool, arguments, page_model_checks());
  if (call != again) std::abort();
  if (call && ap::typed_call_tool(*call) != static_cast<ap::BrowserTool>(index)) std::abort();
  if (call && arguments.size() > ap::kMaxToolArgumentBytes) std::abort();
  const auto sentence = ap::explain_refused_call(tool, arguments, nullptr, page_model_checks());
  if (index < ap::kBrowserToolCount && sentence.has_value() == call.has_value()) std::abort();
  return 0;
}
