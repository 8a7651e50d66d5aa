// libFuzzer target over the readers of stored JSON: any input must end in a value or one failure, never in a crash,
// a sanitizer report or unbounded recursion, and the same value or failure when read again. A session snapshot that
// reads must also write back to a text that reads to the same snapshot.
//
//   NOMVEL_JOBS=2 nice taskset -c 2-14 scripts/fuzz 300 fuzz_core_persisted_json

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nomvel/core/session.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/json.hpp"

namespace {

constexpr nomvel::json::ReadOptions kSessionFamily{nomvel::json::Rules::Persisted, false};

void read_any_value(std::string_view text) {
  nomvel::json::Reader reader(text, nomvel::json::persisted);
  if (reader.skip_value()) reader.finish();
}

void read_session(std::string_view text) {
  using nomvel::core::BoundedSessionState;
  const auto session = nomvel::json::read<BoundedSessionState>(text, kSessionFamily);
  if (session != nomvel::json::read<BoundedSessionState>(text, kSessionFamily)) std::abort();
  if (!session) return;
  // A session holds reals (zooms, ratios): what read is finite, so the checked writer must take it.
  const auto written = nomvel::json::write_checked(*session);
  if (!written) std::abort();
  const auto again = nomvel::json::read<BoundedSessionState>(*written, kSessionFamily);
  if (!again || !(*again == *session)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_any_value(text);
  read_session(text);
  using nomvel::core::work::runtime::WorkExecutionFact;
  const auto fact = nomvel::json::read<WorkExecutionFact>(text, nomvel::json::persisted);
  if (fact != nomvel::json::read<WorkExecutionFact>(text, nomvel::json::persisted)) std::abort();
  return 0;
}
