// libFuzzer target over the compiled-blocker file reader, the one a start uses on its cache file. The first byte
// picks what the rest is: a whole file (header and body), or a body that is given a header whose digests hold, as a
// file written by someone who recomputed them would carry, so that the body's own checks are what stands between it
// and the matcher. Every input must end in lists or a refusal, never in a crash, a sanitizer report or a hang; lists
// that read answer the page engine's questions, read the same twice, and written again read back to the same rules.
//
//   NOMVEL_JOBS=2 nice taskset -c 2-14 scripts/fuzz 300 fuzz_core_compiled_blocker

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "blocker/sha256.hpp"
#include "blocker_answers.hpp"
#include "nomvel/core/blocker/compiled_blocker_file.hpp"

namespace {

using namespace nomvel::core::blocker;

std::string with_header(std::string_view body) {
  CompiledBlockerHeader header;
  header.body_bytes = body.size();
  header.limits = blocker_limits_digest(BlockerLimits{});
  header.body = detail::sha256(body);
  header.artifact = compiled_blocker_artifact_digest(header.sources, header.limits, header.body);
  const auto head = encode_compiled_blocker_header(header);
  return std::string(reinterpret_cast<const char*>(head.data()), head.size()) + std::string(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = (data[0] & 1) != 0 ? with_header(rest) : std::string(rest);
  const auto lists = decode_compiled_blocker_file(file);
  const auto again = decode_compiled_blocker_file(file);
  if (lists.has_value() != again.has_value()) std::abort();
  if (!lists) return 0;
  const std::string answers = fuzzing::answers_of(*lists);
  if (!fuzzing::same_lists(*lists, *again) || fuzzing::answers_of(*again) != answers) std::abort();
  const auto written = decode_compiled_blocker_file(encode_compiled_blocker_file(*lists, BlockerLimits{}));
  if (!written || !fuzzing::same_lists(*written, *lists) || fuzzing::answers_of(*written) != answers) std::abort();
  return 0;
}
