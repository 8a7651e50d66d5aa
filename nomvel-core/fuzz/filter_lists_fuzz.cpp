// libFuzzer target over the filter-list compiler, fed as the program feeds it the lists of its folder: the first byte
// picks the program's default limits or tight ones (so that every refusal is reached with small inputs), and the rest
// is split at each zero byte into lists. Every input must end in compiled lists or one of the stated refusals, never
// in a crash, a sanitizer report or a hang; compiling it again must give the same lists and the same answers, and the
// lists written as a compiled-blocker file must read back to the same rules, counts and answers.
//
//   NOMVEL_JOBS=2 nice taskset -c 2-14 scripts/fuzz 300 fuzz_core_filter_lists

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "blocker_answers.hpp"
#include "nomvel/core/blocker/compiled_blocker_file.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"

namespace {

using namespace nomvel::core::blocker;

// Consistent limits small enough for libFuzzer's inputs to pass each of them.
BlockerLimits tight_limits() {
  BlockerLimits limits;
  limits.max_sources = 4;
  limits.max_source_bytes = 2'048;
  limits.max_total_source_bytes = 4'096;
  limits.max_line_bytes = 256;
  limits.max_rules = 64;
  limits.max_physical_lines = 256;
  limits.max_webkit_rules = 64;
  limits.max_request_url_bytes = 1'024;
  limits.max_source_url_bytes = 1'024;
  return limits;
}

std::vector<FilterSource> sources_of(std::string_view text) {
  std::vector<FilterSource> sources;
  while (true) {
    const auto end = text.find('\0');
    sources.push_back({"list-" + std::to_string(sources.size()) + ".txt", std::string(text.substr(0, end))});
    if (end == std::string_view::npos) return sources;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const BlockerLimits kTight = tight_limits();
  const BlockerLimits& limits = (data[0] & 1) != 0 ? kTight : BlockerLimits{};
  const auto sources = sources_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const auto compiled = compile_filter_lists(sources, limits);
  const auto again = compile_filter_lists(sources, limits);
  if (compiled.has_value() != again.has_value()) std::abort();
  if (!compiled) {
    if (compiled.error() != again.error() || filter_compile_failure_text(compiled.error()).empty()) std::abort();
    return 0;
  }
  if (!fuzzing::same_lists(*compiled, *again) || compiled->digest != filter_sources_digest(sources)) std::abort();
  const std::string answers = fuzzing::answers_of(*compiled);
  if (fuzzing::answers_of(*again) != answers) std::abort();
  const auto read = decode_compiled_blocker_file(encode_compiled_blocker_file(*compiled, limits));
  if (!read || !fuzzing::same_lists(*read, *compiled) || fuzzing::answers_of(*read) != answers) std::abort();
  return 0;
}
