// libFuzzer target over a stored execution fact as the store reads it: a text the bounded checker admits must end in
// a record or one failure, never in a crash, a sanitizer report or unbounded recursion, the same twice; a record that
// reads must write back to a text that reads to the same record. (The written text is not put through the checker
// again: the writer's object form spends more structure tokens than an array form that was read.)
//
//   bash scripts/fuzz 60    (builds every fuzz_* target and runs each for 60 seconds)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/bounded_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nomvel::core::work::runtime::WorkExecutionFact;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!nomvel::store::check_bounded_json(text, nomvel::core::work::kWorkExecutionStringBytes)) return 0;
  const auto fact = nomvel::json::read<WorkExecutionFact>(text, nomvel::json::persisted);
  if (fact != nomvel::json::read<WorkExecutionFact>(text, nomvel::json::persisted)) std::abort();
  if (!fact) return 0;
  const std::string written = nomvel::json::write(*fact);
  const auto again = nomvel::json::read<WorkExecutionFact>(written, nomvel::json::persisted);
  if (!again || !(*again == *fact)) std::abort();
  return 0;
}
