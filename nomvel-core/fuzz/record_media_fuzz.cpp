// libFuzzer target over a Work record media reference read from bytes, as a media request's path hands it over:
// any input must end in a reference or one failure, the same twice, never in a crash or a sanitizer report; a
// reference that reads
// is then judged by its check, and writes back to bytes that read to the same reference.
//
//   bash scripts/fuzz 60    (builds every fuzz_* target and runs each for 60 seconds)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nomvel::core::work::WorkRecordMediaRefV1;
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto ref = nomvel::json::read_bytes<WorkRecordMediaRefV1>(bytes, nomvel::json::persisted);
  if (ref != nomvel::json::read_bytes<WorkRecordMediaRefV1>(bytes, nomvel::json::persisted)) std::abort();
  if (!ref) return 0;
  (void)nomvel::core::work::record_media_ref_is_valid(*ref);
  const std::string written = nomvel::json::write(*ref);
  const auto again = nomvel::json::read_bytes<WorkRecordMediaRefV1>(std::as_bytes(std::span(written)),
                                                                    nomvel::json::persisted);
  if (!again || !(*again == *ref)) std::abort();
  return 0;
}
