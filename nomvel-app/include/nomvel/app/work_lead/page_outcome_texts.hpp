#pragma once
// What the lead and the person are told when a page step settles, and the small tests on steps and results that the
// step outcomes, the local steps and the consent questions share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::uint8_t kPageOutcomeNone = 20;
inline constexpr std::string_view kPageAccountContentRule =
    " Never substitute help-center or documentation pages for the person's account content. Page result: ";

// The lead's sentence for a settled page: the guidance of the outcome kind, the account-content rule, the page's text.
std::string page_outcome_guidance(std::string_view result_text, std::uint8_t outcome_kind);

// The one result item of a read step, when it placed cited records or findings.
struct PageReadItem {
  enum class Kind : std::uint8_t { Records, Findings, Other } kind = Kind::Other;
  std::size_t count = 0;
};

// The person's line for a read step with `item_count` items; `only_item` is its item when it has exactly one.
std::string page_read_summary(std::size_t item_count, std::optional<PageReadItem> only_item);

// A source of a page result: the step evidence's identifier and index.
struct PageSourceRef {
  std::array<std::uint64_t, 2> id{};
  std::uint16_t index = 0;
  friend bool operator==(const PageSourceRef&, const PageSourceRef&) = default;
};

inline constexpr std::size_t kInterleavedSourcesMax = 96;
inline constexpr std::size_t kInterleavedDepthMax = 64;

// The first source of every result, then the second of every result, up to the 64th; each reference once; at most
// 96 in all.
std::vector<PageSourceRef> interleave_page_sources(std::span<const std::vector<PageSourceRef>> results);

inline constexpr std::size_t kPrivateRepeatRun = 24;

// Whether a search query repeats a run of 24 consecutive bytes of a private text, ignoring ASCII letter case.
bool repeats_private_text(std::string_view query, std::span<const std::string> private_texts);

// Whether both texts parse as URLs naming the same address once their fragments are dropped.
bool same_address(std::string_view a, std::string_view b);

// What the hand-over and result tests read of one page step of the run's projection.
struct PageStepView {
  std::optional<std::string> address;
  // When the step settled, on the store's clock; none while it runs.
  std::optional<std::int64_t> settled_ms;
  // The frame the step worked in, as its stored frame record's text; none for the top document.
  std::optional<std::string> frame;
  std::optional<core::work::runtime::WorkPageHandoffKindV1> resolved_handoff;
  bool result = false;
};

// Whether `later` settled a hand-over of kind `need` (sign-in or check) on the same page and frame that `earlier`
// left waiting for it; a hand-over of both kinds resolves either need.
bool later_step_resolved(const PageStepView& earlier, const PageStepView& later,
                         core::work::runtime::WorkPageHandoffKindV1 need);

// Whether a page step brought something back: a frame, a sign-in resolved, or a settled result.
bool page_step_has_result(const PageStepView& step);

// Whether a step's arguments are free of a private key block. Only the local file and command steps are screened:
// their arguments go to the person's files and programs, while a search's text is screened by its own tests.
bool arguments_free_of_private_key(const core::work::runtime::WorkStepKindV1& step);

}  // namespace nomvel::app::work_lead
