// libFuzzer target over the readers of a model's whole (not streamed) answers: the first byte picks the reader — the
// planning call's response and the web search call's response, each as its call reads the answer bytes, or a
// schema-driven extraction answer read as a strict record on the work-conventions, stored-text and front-end roads —
// and the rest is the answer. Any answer must end in one value or one failure text, never a crash, a sanitizer report
// or unbounded recursion, and reading it again gives the same value or the same failure.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_model_answers
//   build/fuzz/nomvel-agentic/fuzz_agentic_model_answers -max_len=65536 \
//     -dict=nomvel-agentic/fuzz/fuzz_agentic_model_answers.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nomvel/agentic/provider_transport/planning_call.hpp"
#include "nomvel/agentic/provider_transport/search_response.hpp"
#include "nomvel/agentic/wires/extracted_values.hpp"
#include "nomvel/json/json.hpp"

namespace {

namespace pt = nomvel::agentic::provider_transport;
namespace json = nomvel::json;

template <class Read>
void read_twice(std::string_view answer, Read&& read) {
  const auto first = read(answer);
  const auto again = read(answer);
  if (first.has_value() != again.has_value()) std::abort();
  if (first ? !(*first == *again) : !(first.error() == again.error())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      read_twice(answer, pt::planning::read_planning_response);
      break;
    case 1:
      read_twice(answer, pt::search::read_search_response);
      break;
    default:
      for (const json::ReadOptions road : {json::work_conventions, json::persisted, json::front_end}) {
        read_twice(answer, [road](std::string_view text) {
          return json::read<nomvel::agentic::wires::RawExtraction>(text, road);
        });
      }
  }
  return 0;
}
