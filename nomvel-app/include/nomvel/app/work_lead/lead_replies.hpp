#pragma once
// The reply a run writes itself when its lead stopped before finishing, and the names a part's hand steps touched,
// which the claim checks hold a headline or a list item against. Both are pure and never fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/claims.hpp"
#include "nomvel/app/work_lead/seams/lead_canvas.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kUnfinishedReplyBodyChars = 480;
inline constexpr std::size_t kUnfinishedReplyListed = 3;

// The headline and body of the reply of a run that ended for `end_reason` without its lead's: what was placed (the
// first three titles), the first three parts' outcomes with their fixes, why the run ended and how to go on; the
// body stops before the first sentence that would take it past 480 characters.
seams::UnfinishedReply unfinished_reply_text(std::span<const std::string> placed_titles,
                                             std::span<const ::nomvel::core::work::parts::WorkPartFactV1> parts,
                                             std::uint8_t end_reason);

// One hand step of a part as the claim checks read it.
struct TouchedStep {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::string target;
  std::optional<std::string> address;
  std::optional<std::string> second;
};
struct TouchedPart {
  ::nomvel::core::work::ids::WorkPartId id;
  std::vector<TouchedStep> steps;
};

// The lower-cased names the part's steps touched (each step's target, the first label of its address after a
// leading "www." and "app.", its second name), sorted and without repeats; a kind-8 step counts only when, of bits
// 1 and 2 of its flags, bit 2 alone is set. An unknown part touched nothing.
ClaimContext part_touched_names(std::span<const TouchedPart> parts, const ::nomvel::core::work::ids::WorkPartId& part,
                                bool cites_sources);

}  // namespace nomvel::app::work_lead
