// libFuzzer target over the stored session texts as the store reads them at start: the bounded JSON check first, then
// the snapshot reader with the nesting budget off and the conversion of the stored form, and the older forms and the
// legacy split layout behind the same check. Any input must end in a session or one refusal, never in a crash, a
// sanitizer report or unbounded recursion; reading it again gives the same session or the same refusal, and a
// snapshot that decodes must write back to a text that decodes to it.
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

namespace {

// The stored forms hold no equality of their own: the same text must at least read, or refuse alike, twice.
template <class Read>
void read_twice(Read read, std::string_view text) {
  const auto once = read(text);
  const auto again = read(text);
  if (once.has_value() != again.has_value() || (!once && !(once.error() == again.error()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nomvel::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::int64_t version : {std::int64_t{1}, kCurrentSessionSchemaVersion}) {
    const auto session = decode_session_snapshot(text, version);
    if (session != decode_session_snapshot(text, version)) std::abort();
    if (!session) continue;
    const auto written = write_session_state_json(*session).value();
    const auto again = decode_session_snapshot(written, kCurrentSessionSchemaVersion);
    if (!again || !(*again == *session)) std::abort();
  }
  if (check_bounded_json(text, kRecordJsonStringLimit)) {
    read_twice(read_stored_session_json, text);
    read_twice(read_v1_session_json, text);
    read_twice(read_legacy_split_pane_json, text);
  }
  return 0;
}
