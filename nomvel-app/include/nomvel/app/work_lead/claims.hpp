#pragma once
// The checks that a placed object presents what was found, never what was not: a figure, pick fact or sheet cell
// that says a value was not found, a headline that calls the work done while a part failed, a recommendation worn as
// a tag. All rest on one phrase test that matches whole words and, for the headline, reads past a negating clause.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/artifact.hpp"

namespace nomvel::app::work_lead {

enum class FailurePhrases : std::uint8_t { NotFound, ValueMissing, Success, Retry, RecommendationTag };

// Whether the lower-cased text holds one of the list's phrases as whole words; negation aware, an occurrence whose
// clause (after its last separator and its last " but ") holds a negating word, "none" or "nothing" does not count.
bool text_admits_failure(std::string_view text, FailurePhrases phrases, bool negation_aware);

// What the object's part touched, lower-cased, sorted and without repeats, and whether the object cites a source.
struct ClaimContext {
  std::vector<std::string> touched_names;
  bool cites_sources = false;
};

// The refusal of the object's first element that claims what was not found, or nothing.
std::optional<std::string> check_object_claims(const ::nomvel::core::work::WorkArtifactDataV1& data,
                                               const ClaimContext& context);

// "{count} values that said they were not found (left empty)".
std::string not_found_values_note(std::size_t count);

struct ClearedObject {
  ::nomvel::core::work::WorkArtifactDataV1 data;
  std::size_t cleared = 0;
  std::string note;
};
// A copy without the figures, pick facts and text cells that said they were not found, when there were some and the
// copy then passes the claim check.
std::optional<ClearedObject> clear_not_found_values(const ::nomvel::core::work::WorkArtifactDataV1& data,
                                                    const ClaimContext& context);

}  // namespace nomvel::app::work_lead
