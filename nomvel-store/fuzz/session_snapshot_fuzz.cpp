// libFuzzer target over the stored session texts as the store reads them at start: the bounded JSON check first, then
// the snapshot reader with the nesting budget off and the conversion of the stored form, and the older forms and the
// legacy split layout behind the same check. Any input must end in a session or one refusal, never in a crash, a
// sanitizer report or unbounded recursion; a snapshot that decodes must write back to a text that decodes to it.
//
//   scripts/fuzz 60    (or build the target fuzz_store_session_snapshot in a -DNOMVEL_FUZZ=ON tree)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nomvel/core/session.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/session_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nomvel::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::int64_t version : {std::int64_t{1}, kCurrentSessionSchemaVersion}) {
    const auto session = decode_session_snapshot(text, version);
    if (!session) continue;
    const auto written = write_session_state_json(*session).value();
    const auto again = decode_session_snapshot(written, kCurrentSessionSchemaVersion);
    if (!again || !(*again == *session)) std::abort();
  }
  if (check_bounded_json(text, kRecordJsonStringLimit)) {
    (void)read_stored_session_json(text);
    (void)read_v1_session_json(text);
    (void)read_legacy_split_pane_json(text);
  }
  return 0;
}
