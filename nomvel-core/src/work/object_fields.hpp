#pragma once
// Field checks that several canvas kinds share, on top of the validation state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/core/work/artifact.hpp"

namespace nomvel::core::work {

// The most criteria a comparison or an evidence matrix weighs.
inline constexpr std::size_t kMaxCriteria = 16;

// An optional index into the object's sources; a Rule fault for rule 132 at `path` when it names none of them.
inline WorkCheck check_source_index(std::optional<std::uint16_t> index, std::string_view path, FieldIndexes at,
                                    WorkObjectValidation& v) {
  if (index && *index >= v.source_count()) return v.refuse_field(path, work_object_rule::kSourceIndex, at);
  return kAccepted;
}

// 1 to `max` elements, or none at all when `may_be_empty`; an Items fault at `path` otherwise.
inline WorkCheck check_list_count(std::size_t count, std::uint32_t max, bool may_be_empty, std::string_view path,
                                  std::uint8_t rule, WorkObjectValidation& v, FieldIndexes at = {}) {
  if ((count == 0 && !may_be_empty) || count > max) return v.refuse_items(path, max, count, rule, at);
  return kAccepted;
}

}  // namespace nomvel::core::work
