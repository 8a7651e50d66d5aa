// libFuzzer target over the strict records of the agent wires: the low three bits of the first byte pick the record
// (a page action, a look's scope, the wait tool's condition, a verification, an extraction answer, an archived
// value, field or source), or with bit 5 set the lowest bit picks a model answer's output item of either call family
// (planning and decision, web search); bits 3 and 4 pick the road it is read on (work conventions, stored text,
// front end); the rest is the text. Any text must end in one value or one failure, never a crash, a sanitizer report or
// unbounded recursion; reading it again gives the same, and a value that reads writes back to a text that reads, on the
// same road, to the same value.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_wire_records
//   build/fuzz/nomvel-agentic/fuzz_agentic_wire_records -max_len=65536 \
//     -dict=nomvel-agentic/fuzz/fuzz_agentic_wire_records.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nomvel/agentic/wires/extracted_values.hpp"
#include "nomvel/agentic/wires/model_output.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"
#include "nomvel/json/json.hpp"

namespace {

namespace json = nomvel::json;
namespace wires = nomvel::agentic::wires;

template <class T>
void read_record(std::string_view text, json::ReadOptions road) {
  const auto value = json::read<T>(text, road);
  const auto again = json::read<T>(text, road);
  if (value.has_value() != again.has_value()) std::abort();
  if (!value) {
    if (!(value.error() == again.error())) std::abort();
    return;
  }
  if (!(*value == *again)) std::abort();
  const auto back = json::read<T>(json::write(*value), road);
  if (!back || !(*back == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr json::ReadOptions kRoads[] = {json::work_conventions, json::persisted, json::front_end};
  const json::ReadOptions road = kRoads[(data[0] >> 3) % 3];
  using Reader = void (*)(std::string_view, json::ReadOptions);
  static constexpr Reader kReaders[] = {
      read_record<wires::ActionWire>,         read_record<wires::ScopeWire>,
      read_record<wires::StandaloneWaitWire>, read_record<wires::VerificationWire>,
      read_record<wires::RawExtraction>,      read_record<wires::ArchivedValue>,
      read_record<wires::ArchivedField>,      read_record<wires::ArchivedSourceContent>};
  static constexpr Reader kOutputReaders[] = {read_record<wires::DecisionOutput>, read_record<wires::SearchOutput>};
  if (data[0] & 0x20) {
    kOutputReaders[data[0] & 1](text, road);
  } else {
    kReaders[data[0] & 7](text, road);
  }
  return 0;
}
