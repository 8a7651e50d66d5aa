/*
 * Words what the lead reads about page steps and answers small questions about them: whether a
 * later step got past a hand-over, whether a step counts as having a result, whether a query
 * repeats private text. No function here keeps state; each answer depends on its arguments and the
 * library's limits. Address checks meet in same_address, which later_step_resolved calls last,
 * once the cheaper tests on time, frame and hand-over have passed.
 */
#include "nomvel/app/work_lead/page_outcome_texts.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {
namespace {

// Kinds 10, 11 and 13 have wording of their own and return from the switch. Kinds 0 to 7 and 16
// put the failure on Work itself. What is left, such as 8, 12 or 17, gets the general text about
// the unfinished assignment, so a new kind lands there unless it is added above.
std::string_view guidance_for(std::uint8_t kind) {
  switch (kind) {
    case 10:
      return "The person needs to sign in on the requested site. Keep the sign-in need visible and wait for that "
             "handoff; do not retry blindly.";
    case 11:
      return "The person needs to pass the check on the requested site. Keep that need visible and wait for the "
             "handoff; do not try other URLs on the site.";
    case 13:
      return "The page task needs manual interaction. State what could not be completed automatically; this outcome "
             "does not establish a sign-in or human-check wall.";
    default:
      break;
  }
  if (kind <= 7 || kind == 16)
    return "Work could not execute this page step. Report the recorded failure accurately; do not blame the site or "
           "claim the task completed.";
  return "Keep the unfinished assignment explicit. Continue independent work where possible, without claiming this "
         "task completed.";
}

// Works byte by byte and keeps the length, so size checks made on the original text still hold for
// the lowered copy. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 127 can be where char is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

}  // namespace

std::string page_outcome_guidance(std::string_view result_text, std::uint8_t outcome_kind) {
  std::string out(guidance_for(outcome_kind));
  // Nothing is put between the three pieces, so any spacing has to come from the pieces
  // themselves.
  out += kPageAccountContentRule;
  out += result_text;
  return out;
}

std::string page_read_summary(std::size_t item_count, std::optional<PageReadItem> only_item) {
  if (item_count == 0) return "Read the page";
  // A count is named only for a single item whose kind is known. Two items, or one item passed
  // without its details, fall through to the general sentence about notes.
  if (item_count == 1 && only_item) {
    if (only_item->kind == PageReadItem::Kind::Records)
      return "Placed " + std::to_string(only_item->count) + " cited records on the canvas";
    if (only_item->kind == PageReadItem::Kind::Findings)
      return "Placed " + std::to_string(only_item->count) + " cited findings on the canvas";
  }
  return "Read the page and kept notes";
}

std::vector<PageSourceRef> interleave_page_sources(std::span<const std::vector<PageSourceRef>> results) {
  std::vector<PageSourceRef> out;
  // Takes the first source of each result, then each second one, and so on, so no single result
  // fills the list. With results [a, b] and [c, a] the order is a, c, b: the repeated a is
  // skipped, and nothing takes its place in that round.
  for (std::size_t depth = 0; depth < kInterleavedDepthMax; ++depth) {
    for (const auto& sources : results) {
      if (depth >= sources.size() || std::ranges::find(out, sources[depth]) != out.end()) continue;
      out.push_back(sources[depth]);
      if (out.size() == kInterleavedSourcesMax) return out;
    }
  }
  return out;
}

bool repeats_private_text(std::string_view query, std::span<const std::string> private_texts) {
  if (query.size() < kPrivateRepeatRun || private_texts.empty()) return false;
  // The query's runs are few (at most its length); each private text is passed over once against them.
  const std::string needle = lowered(query);
  // The set holds views into `needle`, which must therefore stay alive and unchanged for as long
  // as the set is used.
  std::unordered_set<std::string_view> runs;
  // Adding on the left avoids an unsigned subtraction that could wrap. A text exactly
  // kPrivateRepeatRun bytes long gives one run, and each further byte gives one more.
  for (std::size_t at = 0; at + kPrivateRepeatRun <= needle.size(); ++at)
    runs.insert(std::string_view(needle).substr(at, kPrivateRepeatRun));
  for (const auto& text : private_texts) {
    if (text.size() < kPrivateRepeatRun) continue;
    const std::string haystack = lowered(text);
    for (std::size_t at = 0; at + kPrivateRepeatRun <= haystack.size(); ++at)
      if (runs.contains(std::string_view(haystack).substr(at, kPrivateRepeatRun))) return true;
  }
  return false;
}

bool same_address(std::string_view a, std::string_view b) {
  const std::optional<url::Url> left = url::parse(a);
  // An address that does not parse equals nothing, not even an identical string.
  if (!left) return false;
  const std::optional<url::Url> right = url::parse(b);
  return right && left->href_without_fragment() == right->href_without_fragment();
}

bool later_step_resolved(const PageStepView& earlier, const PageStepView& later,
                         core::work::runtime::WorkPageHandoffKindV1 need) {
  using core::work::runtime::WorkPageHandoffKindV1;
  if (!earlier.address || !later.address || !earlier.settled_ms || !later.settled_ms) return false;
  // The later step must have settled strictly later; equal times do not count.
  if (*later.settled_ms <= *earlier.settled_ms || earlier.frame != later.frame) return false;
  if (!later.resolved_handoff) return false;
  // SignInAndCheck covers either single need, but a plain SignIn does not cover a Check, nor the
  // combined need.
  if (*later.resolved_handoff != need && *later.resolved_handoff != WorkPageHandoffKindV1::SignInAndCheck) return false;
  return same_address(*earlier.address, *later.address);
}

bool page_step_has_result(const PageStepView& step) {
  using core::work::runtime::WorkPageHandoffKindV1;
  if (!step.address) return false;
  // A frame is enough even before the step settles. Without one the step must have settled, and
  // then a resolved sign-in counts with no result, while a resolved check alone does not.
  if (step.frame) return true;
  if (!step.settled_ms) return false;
  const bool signed_in = step.resolved_handoff && (*step.resolved_handoff == WorkPageHandoffKindV1::SignIn ||
                                                   *step.resolved_handoff == WorkPageHandoffKindV1::SignInAndCheck);
  return signed_in || step.result;
}

bool arguments_free_of_private_key(const core::work::runtime::WorkStepKindV1& step) {
  // Only local requests are written out as JSON and searched; other steps return true without
  // being serialized.
  if (!is_local_request(step)) return true;
  return !core::contains_private_key_block(nomvel::json::write(step));
}

}  // namespace nomvel::app::work_lead
